// The page of a mode: the purposes to choose from, then the editor.
import { btn, el, labelled, statusLine } from '../../shared/drafts.js';
import { paintImageResult, paintVideoResult, schedulePoll } from './generation.js';
import { account, calls, currentDraft, isCurrent, modePurposes, section, state } from './page.js';
import { copyPrompt, openPromptDialog, organize, saveDraft } from './prompt.js';
import { applyRestore, touch } from './record.js';
import { renderReferences } from './references.js';
import { changePurpose, editDraft } from '../../shared/creation-drafts.js';

// The view opens a mode through its entry, which imports the editor.
const open = (...args) => calls.open(...args);

const RATIOS = ['16:9', '9:16', '1:1'];
const STYLES = [['realistic', '自然写实'], ['illustrated', '动漫插画'], ['reference', '由参考图决定']];
const DURATIONS = [5, 10];

const purposeNotes = {
  'commerce-image': '产品主图、场景与展示',
  'design-image': '角色、场景与视觉灵感',
  'edit-image': '背景、细节与局部调整',
  'animate-image': '把照片制成动态镜头',
  'show-product': '产品运动与展示镜头',
  'creative-shot': '角色动作与镜头表现',
};

// Repaints everything of the editor except the idea box; the draft's
// record takes what changed (saved at once when save is set).
export function refresh(draft, save = false) {
  if (!isCurrent(draft) || !draft.picked) return;
  touch(draft, save);
  renderReferences(draft);
  const organizeButton = document.getElementById('creation-organize');
  if (organizeButton) {
    organizeButton.textContent = draft.organizing ? '整理中' : draft.confirmation ? '重新整理' : '整理提示词';
    organizeButton.disabled = draft.organizing;
  }
  const copy = document.getElementById('creation-copy-prompt');
  if (copy) copy.disabled = !draft.confirmation;
  const notice = document.getElementById('creation-notice');
  if (notice) {
    notice.textContent = draft.notice ? draft.notice.text : '';
    if (draft.notice && draft.notice.error) notice.dataset.error = 'true';
    else delete notice.dataset.error;
  }
  const confirmed = document.getElementById('creation-confirmed');
  if (confirmed) {
    confirmed.replaceChildren();
    confirmed.classList.toggle('hidden', !draft.confirmation && !draft.prompt);
    confirmed.appendChild(el('p', 'mb-1 text-xs text-slate-500', draft.confirmation ? '已确认的提示词' : '提示词（未确认）'));
    confirmed.appendChild(el('p', 'whitespace-pre-wrap', draft.confirmation ? draft.confirmation.prompt : draft.prompt));
  }
  if (draft.mode === 'image') paintImageResult(draft);
  else paintVideoResult(draft);
}

export function render() {
  const root = section();
  if (!root) return;
  state.account = account();
  root.replaceChildren();
  root.classList.add('creation-page');
  const title = state.mode === 'image' ? '生图' : '生视频';
  if (!state.options) {
    const box = el('div', 'design-card creation-loading');
    box.appendChild(el('h2', 'text-xl font-semibold', title));
    if (state.loadFailed && !state.loading) {
      box.appendChild(el('p', 'mt-2 text-sm text-rose-600', '无法加载创作用途，请重试'));
      box.appendChild(btn('重试', () => open(state.mode), 'primary', 'creation-retry-options'));
    } else {
      box.appendChild(el('p', 'mt-2 text-sm text-slate-500', '正在加载创作用途'));
    }
    root.appendChild(box);
    return;
  }
  if (state.restore && state.restore.kind === state.mode) {
    applyRestore(state.restore);
    state.restore = null;
  }
  const draft = currentDraft();
  if (!draft.picked) renderPurposes(root, draft);
  else renderEditor(root, draft);
  schedulePoll(draft);
}

function renderPurposes(root, draft) {
  const head = el('div', 'mb-5');
  head.appendChild(el('h2', 'text-2xl font-semibold', state.mode === 'image' ? '这次，想做什么样的图？' : '这次，想做什么样的视频？'));
  head.appendChild(el('p', 'mt-1 text-sm text-slate-500', '先选一个用途，再填写创作需求。'));
  root.appendChild(head);
  const grid = el('div', 'grid grid-cols-1 gap-4 md:grid-cols-3');
  grid.id = 'creation-purposes';
  for (const p of modePurposes(state.mode)) {
    const card = el('button', 'home-card creation-purpose-card');
    card.type = 'button';
    card.dataset.purpose = p.id;
    // The idea box takes the focus once the purpose is chosen.
    card.dataset.focusKey = 'creation-purpose';
    card.appendChild(el('span', 'home-card-title', p.label));
    card.appendChild(el('span', 'home-card-note', purposeNotes[p.id] || ''));
    card.addEventListener('click', () => {
      changePurpose(draft, p);
      touch(draft, true);
      render();
    });
    grid.appendChild(card);
  }
  root.appendChild(grid);
}

function selectField(label, id, values, current, onChange) {
  const s = el('select', 'design-input');
  s.id = id;
  for (const [value, text] of values) {
    const o = el('option', '', text);
    o.value = String(value);
    if (String(value) === String(current)) o.selected = true;
    s.appendChild(o);
  }
  s.addEventListener('change', () => onChange(s.value));
  return labelled(label, s);
}

function renderEditor(root, draft) {
  const o = state.options;
  const p = draft.purpose;
  const head = el('div', 'mb-4 flex items-start justify-between gap-4');
  const titles = el('div');
  titles.appendChild(el('h2', 'text-2xl font-semibold', p.label)).id = 'creation-title';
  titles.appendChild(el('p', 'mt-1 text-sm text-slate-500', '描述你的想法并确认提示词。'));
  head.appendChild(titles);
  head.appendChild(
    btn('重新选择用途', () => {
      draft.picked = false;
      render();
    }, 'secondary', 'creation-repick'),
  );
  root.appendChild(head);

  const card = el('div', 'design-card space-y-4');
  const idea = el('textarea', 'design-input h-28');
  idea.id = 'creation-idea';
  idea.dataset.focusKey = 'creation-idea creation-purpose';
  idea.maxLength = o.max_description;
  idea.placeholder = p.example || '';
  idea.value = draft.idea;
  draft.record.bind(idea, 'idea');
  idea.addEventListener('input', () => {
    editDraft(draft, (d) => {
      d.idea = idea.value;
    });
    refresh(draft);
  });
  card.appendChild(labelled('创作想法', idea));

  const refs = el('div', 'space-y-2');
  refs.id = 'creation-references';
  card.appendChild(refs);

  const settings = el('div', 'grid grid-cols-2 gap-3 md:grid-cols-3');
  const setSetting = (key, value) => {
    editDraft(draft, (d) => {
      d.settings = { ...d.settings, [key]: key === 'duration' ? Number(value) : value };
    });
    refresh(draft);
  };
  const bound = (wrap, field, options) => {
    draft.record.bind(wrap.querySelector('select'), field, options);
    return wrap;
  };
  settings.appendChild(bound(selectField('画幅', 'creation-ratio', RATIOS.map((r) => [r, r]), draft.settings.ratio, (v) => setSetting('ratio', v)), 'ratio'));
  if (draft.mode === 'image') {
    settings.appendChild(bound(selectField('画面风格', 'creation-style', STYLES, draft.settings.style, (v) => setSetting('style', v)), 'style'));
  } else {
    settings.appendChild(bound(
      selectField('视频时长', 'creation-duration', DURATIONS.map((d) => [d, d + ' 秒']), draft.settings.duration, (v) => setSetting('duration', v)),
      'duration', { parse: Number, format: (v) => String(v) },
    ));
  }
  card.appendChild(settings);

  const actions = el('div', 'flex flex-wrap gap-2');
  actions.appendChild(btn('整理提示词', () => organize(draft), 'primary', 'creation-organize'));
  actions.appendChild(btn('编辑提示词', () => openPromptDialog(draft), 'secondary', 'creation-edit-prompt'));
  actions.appendChild(btn('复制提示词', () => copyPrompt(draft), 'secondary', 'creation-copy-prompt'));
  actions.appendChild(btn('保存草稿', () => saveDraft(draft), 'secondary', 'creation-save-draft'));
  actions.appendChild(draft.record.status());
  actions.classList.add('items-center');
  card.appendChild(actions);
  card.appendChild(statusLine('creation-notice'));
  const confirmed = el('div', 'creation-confirmed hidden rounded-xl bg-slate-50 p-3 text-sm dark:bg-ink-800');
  confirmed.id = 'creation-confirmed';
  card.appendChild(confirmed);
  root.appendChild(card);

  const result = el('div', 'design-card mt-4 space-y-3');
  result.id = 'creation-result';
  root.appendChild(result);
  refresh(draft);
}
