// The copywriting page ("写文案"): a creator's idea becomes a spoken video
// script in shootable scenes, or an illustrated note, for one platform. One
// generation at a time; an answer that arrives after an edit or after another
// account signed in is dropped.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import { btn, copyText, draftRecord, el, errorText, labelled, paintCreationProgress, statusLine } from '../../shared/drafts.js';
import { appState, readErrorMessage } from '../../frame/main.js';

const PLATFORMS = [['douyin', '抖音'], ['xiaohongshu', '小红书'], ['wechat-video', '视频号']];
const FORMATS = [['script', '口播脚本'], ['note', '图文笔记']];
const TONES = [['natural', '自然表达'], ['practical', '实用分享'], ['story', '故事叙述']];
const TOPIC_MAX = 1200;
const DRAFT_MAX = 12000;
const SECONDS = 60;
const TYPICAL_SECONDS = 30;
const TICK_MS = 250;

// The share of a model step that has probably passed after t seconds.
export function aiFraction(t, typical) {
  return 0.92 * (1 - Math.exp(-t / Math.max(5, 0.6 * typical)));
}

// The draft as editable text.
export function formatCopywriting(draft) {
  const title = draft && typeof draft.title === 'string' ? draft.title.trim() : '';
  if (title && draft.note && String(draft.note).trim()) return title + '\n\n' + draft.note;
  const scenes = draft && Array.isArray(draft.scenes) ? draft.scenes : [];
  if (!title || !scenes.length) throw new Error('未收到可用的拍摄稿');
  const total = scenes.reduce((sum, s) => sum + (Number(s.seconds) || 0), 0);
  const blocks = [title, '预计总时长 ' + total + ' 秒'];
  scenes.forEach((s, i) => {
    blocks.push('第 ' + (i + 1) + ' 段 · ' + s.seconds + ' 秒\n口播\u3000' + s.spoken + '\n画面\u3000' + s.visual);
  });
  return blocks.join('\n\n');
}

const SAVED_NOTE = '草稿已保存到「我的作品」。';

const page = {
  built: false,
  busy: false,
  edits: 0,
  account: null,
  draft: null,
  timer: null,
};

// The draft as one record of the works list: its fields follow another
// tab's save, and once the draft is in 「我的作品」 each change is saved there
// (onto the entry as stored now).
const BLANK = { platform: 'douyin', topic: '', format: 'script', tone: 'natural', draft: '' };

function fieldsOf(data) {
  const d = data || {};
  return {
    platform: PLATFORMS.some(([id]) => id === d.platform) ? d.platform : 'douyin',
    topic: typeof d.topic === 'string' ? d.topic : '',
    format: d.format === 'note' ? 'note' : 'script',
    tone: TONES.some(([id]) => id === d.tone) ? d.tone : 'natural',
    draft: typeof d.draft === 'string' ? d.draft : '',
  };
}

function titleOf(fields) {
  return String(fields.topic || '').trim() || String(fields.draft || '').trim();
}

function record() {
  return page.draft.edits({ blank: BLANK, fields: fieldsOf, title: titleOf, empty: '请输入选题或稿件。', onChange: repaint, adopted: repaint });
}

// What a change of the record shows beyond its bound fields.
function repaint() {
  if (!page.built || !page.draft) return;
  paintPlatforms();
  syncCopyButton();
  const s = $('copy-status');
  if (s && s.textContent === SAVED_NOTE && record().unsaved) status('');
}

function account() {
  return appState.authenticated && appState.phone ? appState.phone : '';
}

function $(id) {
  return document.getElementById(id);
}

function choice(id, label, values) {
  const s = el('select', 'design-input');
  s.id = id;
  for (const [value, text] of values) {
    const o = el('option', '', text);
    o.value = value;
    s.appendChild(o);
  }
  s.addEventListener('change', edited);
  return labelled(label, s);
}

function status(text, error = false) {
  const s = $('copy-status');
  if (!s) return;
  s.textContent = text || '';
  if (error) s.dataset.error = 'true';
  else delete s.dataset.error;
}

function edited() {
  page.edits += 1;
  syncCopyButton();
}

function syncCopyButton() {
  const b = $('copy-copy');
  if (b) b.disabled = !$('copy-draft').value.trim();
}

function platform() {
  return page.draft ? record().work.platform : 'douyin';
}

function paintPlatforms() {
  const chosen = platform();
  document.querySelectorAll('#copy-platforms [data-platform]').forEach((b) => {
    b.setAttribute('aria-pressed', b.dataset.platform === chosen ? 'true' : 'false');
  });
}

function build() {
  const root = document.getElementById('page-copywriting');
  if (!root) return false;
  root.replaceChildren();
  const head = el('div', 'mb-4');
  head.appendChild(el('h2', 'text-2xl font-semibold', '写文案'));
  head.appendChild(el('p', 'mt-1 text-sm text-slate-500', '说清楚想写什么，生成可以直接拍摄或发布的稿件。'));
  root.appendChild(head);

  const card = el('div', 'design-card space-y-4');
  const platforms = el('div', 'flex gap-2');
  platforms.id = 'copy-platforms';
  for (const [id, label] of PLATFORMS) {
    const b = btn(label, () => {
      if (!record().set('platform', id)) return;
      page.draft.changed();
      edited();
    }, 'secondary', 'copy-platform-' + id);
    b.dataset.platform = id;
    platforms.appendChild(b);
  }
  card.appendChild(platforms);

  const topic = el('textarea', 'design-input h-24');
  topic.id = 'copy-topic';
  topic.maxLength = TOPIC_MAX;
  topic.placeholder = '比如：上班族十分钟做好一份早餐';
  topic.addEventListener('input', edited);
  card.appendChild(labelled('选题或想法', topic));

  const row = el('div', 'grid grid-cols-2 gap-3');
  row.append(choice('copy-format', '稿件形式', FORMATS), choice('copy-tone', '表达语气', TONES));
  card.appendChild(row);
  card.appendChild(btn('确认创作描述', review, 'primary', 'copy-review'));

  const progress = el('div', 'hidden space-y-1');
  progress.id = 'copy-progress';
  const bar = el('div', 'creation-progress');
  bar.id = 'copy-progress-bar';
  bar.setAttribute('role', 'progressbar');
  bar.appendChild(el('div', 'creation-progress-fill'));
  const note = el('p', 'text-xs text-slate-500');
  note.id = 'copy-progress-note';
  progress.append(bar, note);
  card.appendChild(progress);
  card.appendChild(statusLine('copy-status'));

  const draft = el('textarea', 'design-input h-80');
  draft.id = 'copy-draft';
  draft.maxLength = DRAFT_MAX;
  draft.addEventListener('input', edited);
  card.appendChild(labelled('稿件', draft));
  const tools = el('div', 'flex items-center gap-2');
  tools.id = 'copy-tools';
  tools.append(btn('复制稿件', copyDraft, 'secondary', 'copy-copy'), btn('保存草稿', save, 'secondary', 'copy-save'));
  card.appendChild(tools);
  root.appendChild(card);

  const dialog = el('div', 'fixed inset-0 z-[65] hidden place-items-center bg-slate-900/50');
  dialog.id = 'copy-dialog';
  const box = el('div', 'w-[520px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const heading = el('h2', 'text-lg font-semibold', '创作要求');
  heading.id = 'copy-dialog-title';
  box.setAttribute('aria-labelledby', heading.id);
  box.appendChild(heading);
  const ask = el('textarea', 'design-input mt-3 h-32');
  ask.id = 'copy-dialog-text';
  ask.setAttribute('aria-labelledby', heading.id);
  ask.maxLength = TOPIC_MAX;
  box.appendChild(ask);
  const actions = el('div', 'mt-4 flex justify-end gap-2');
  actions.append(btn('返回修改', closeDialog, 'secondary', 'copy-dialog-back'), btn('确认并生成', generate, 'primary', 'copy-dialog-generate'));
  box.appendChild(actions);
  dialog.appendChild(box);
  root.appendChild(dialog);
  ctx.bindDialog(dialog, closeDialog, box);
  page.built = true;
  return true;
}

function closeDialog() {
  const d = $('copy-dialog');
  if (d) {
    d.classList.add('hidden');
    d.classList.remove('grid');
  }
}

// Puts the page on a draft: a fresh one, or one saved in the works list.
function wire(saved) {
  if (page.draft) page.draft.drop();
  page.draft = draftRecord('copy', saved);
  const e = record();
  e.adopt(saved ? fieldsOf(saved.data) : BLANK);
  for (const [id, field] of [['copy-topic', 'topic'], ['copy-format', 'format'], ['copy-tone', 'tone'], ['copy-draft', 'draft']]) {
    const input = $(id);
    input.value = e.work[field];
    page.draft.bind(input, field);
  }
  const tools = $('copy-tools');
  for (const old of tools.querySelectorAll('.draft-status')) old.remove();
  tools.appendChild(page.draft.status());
}

function reset(saved) {
  if (!page.built && !build()) return;
  stopTimer();
  closeDialog();
  page.busy = false;
  wire(saved);
  $('copy-review').disabled = false;
  $('copy-progress').classList.add('hidden');
  status('');
  paintPlatforms();
  page.edits += 1;
  syncCopyButton();
}

function open() {
  const who = account();
  if (page.built && page.account === who) return;
  page.account = who;
  reset();
}

function restore(saved) {
  page.account = account();
  reset(saved && saved.id ? saved : null);
}

function review() {
  if (page.busy) return;
  const topic = $('copy-topic');
  if (!topic.value.trim()) {
    status('请输入选题或想法。', true);
    topic.focus();
    return;
  }
  $('copy-dialog-text').value = topic.value;
  const d = $('copy-dialog');
  d.classList.remove('hidden');
  d.classList.add('grid');
  $('copy-dialog-text').focus();
}

function stopTimer() {
  if (page.timer) clearInterval(page.timer);
  page.timer = null;
}

function paintProgress(value, note, state = 'running') {
  $('copy-progress').classList.remove('hidden');
  paintCreationProgress($('copy-progress-bar'), { state, percent: value });
  $('copy-progress-note').textContent = note;
}

async function generate() {
  if (page.busy) return;
  const ask = $('copy-dialog-text');
  const text = ask.value.trim();
  if (!text) {
    ask.focus();
    return;
  }
  const e = record();
  if (!e.set('topic', text)) return;
  $('copy-topic').value = text;
  const format = $('copy-format').value;
  const input = { platform: platform(), topic: text, format, tone: $('copy-tone').value, seconds: SECONDS };
  const kind = format === 'note' ? '图文笔记' : '拍摄稿';
  const who = account();
  const draft = page.draft;
  page.busy = true;
  $('copy-review').disabled = true;
  closeDialog();
  status('');
  // The page stays editable while the text is written: an edit made
  // meanwhile is kept and the answer dropped.
  const edits = page.edits;
  const started = Date.now();
  const elapsed = () => '已用 ' + Math.floor((Date.now() - started) / 1000) + ' 秒';
  const tick = () => {
    const value = Math.round(100 * aiFraction((Date.now() - started) / 1000, TYPICAL_SECONDS));
    paintProgress(value, '正在生成' + kind + ' · 估算进度 ' + value + '% · ' + elapsed());
  };
  tick();
  stopTimer();
  page.timer = setInterval(tick, TICK_MS);
  try {
    const answer = await ctx.api().GenerateCopywriting(input);
    if (account() !== who) return;
    stopTimer();
    if (page.edits !== edits || page.draft !== draft) {
      status('输入或稿件已编辑，保留当前内容。');
      paintProgress(null, '保留当前稿件 · ' + elapsed(), 'paused');
      return;
    }
    if (format === 'note' && !(answer && answer.note && String(answer.note).trim())) throw new Error('未收到可用的图文笔记');
    const text = formatCopywriting(answer);
    $('copy-draft').value = text;
    e.set('draft', text);
    draft.changed();
    page.edits += 1;
    syncCopyButton();
    status('稿件已生成，可以编辑或复制。');
    paintProgress(100, kind + '已生成 · ' + elapsed(), 'done');
  } catch (err) {
    if (account() !== who) return;
    stopTimer();
    status(err && err.message ? readErrorMessage(err) : '生成失败，请重试', true);
    paintProgress(null, '处理失败 · ' + elapsed(), 'failed');
  } finally {
    if (account() === who) {
      page.busy = false;
      $('copy-review').disabled = false;
    }
  }
}

async function copyDraft() {
  const text = $('copy-draft').value;
  if (!text.trim()) return;
  try {
    await copyText(text);
    status('稿件已复制。');
  } catch (e) {
    status('复制失败，可选中稿件手动复制。', true);
  }
}

async function save() {
  if (!titleOf(record().work)) {
    status('请输入选题或稿件。', true);
    return;
  }
  const draft = page.draft;
  const failure = await draft.save();
  if (page.draft !== draft) return;
  if (failure) status(errorText(failure, '草稿保存失败'), true);
  else if (!record().unsaved) status(SAVED_NOTE);
}

window.addEventListener('tavio-capabilities-changed', () => open());

registerView({ id: 'copywriting', title: '写文案', page: 'page-copywriting', shown: () => open(), api: { open, restore } });

export const copywriting = { open, restore };
