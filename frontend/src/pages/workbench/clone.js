// The video clone's shot timeline editor: the shots cut from the source
// video, their edges and prompts, each shot's regeneration, and the question
// asked before unsaved shot adjustments are left.
import { showToast } from '../../frame/main.js';
import { keyed, setUsable } from '../../shared/focus.js';
import ctx from '../../shared/context.js';
import { askLeaving } from '../../shared/edits.js';
import { FOCUS_MARKS, PLAN_LOCKED, partOf, shotTitle } from './rules.js';
import { button, byID, call, confirmDialog, el, player, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, hasActive, isClone, mediaAddress, mediaReady, planEdits, profileAvailable, refresh, renderMainButton,
  savedForStep, storyboards, syncLocks
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export function cloneSource() {
  return st.inputs.source_asset_id ? st.inputs.source_asset_id.value : '';
}

export function buildCloneDraft() {
  const source = cloneSource();
  const revision = st.data.clone_revision || '';
  const c = st.clone;
  if (c && c.source === source && (st.cloneDirty || c.revision === revision)) return c;
  st.cloneDirty = false;
  st.clone = {
    source,
    revision,
    shots: storyboards()
      .filter((s) => source && s.source_asset_id === source)
      .sort((a, b) => a.sequence_num - b.sequence_num)
      .map((s) => {
        const start = Math.round(Number(s.source_start_seconds || 0) * 1000);
        return {
          id: s.id,
          start_ms: start,
          end_ms: Math.round((Number(s.source_start_seconds || 0) + Number(s.source_duration_seconds || 0)) * 1000),
          prompt: s.prompt || '',
          generated: s.status === 'generated' && !!s.video_path,
        };
      }),
  };
  return st.clone;
}

export function markDirty() {
  st.cloneDirty = true;
  const label = byID('wb-clone-label');
  if (label) label.textContent = '有未保存的镜头调整';
  document.querySelectorAll('#wb-storyboards [data-regenerate]').forEach((b) => {
    b.disabled = true;
  });
  // A generated clip is previewed only while the shots are as saved.
  document.querySelectorAll('#wb-storyboards [data-clone-preview]').forEach((b) => b.classList.add('hidden'));
  renderMainButton();
}

// light: only the enabled states change (the draft and the fields stay).
export function renderClone(light) {
  const box = byID('wb-storyboards');
  if (!box || !st.data || !isClone()) return;
  if (light && box.dataset.cloneDrawn === 'true') {
    updateCloneStates();
    return;
  }
  const previous = box.querySelector('video[data-clone-source]');
  const keepTime = previous ? previous.currentTime : 0;
  const focus = cloneFocus(box);
  box.querySelectorAll('video').forEach((v) => v.pause());
  box.replaceChildren();
  box.dataset.cloneDrawn = 'true';
  try {
    drawClone(box, keepTime);
  } finally {
    refocusClone(box, focus);
  }
}

// Where the focus is in the timeline editor: the control (by its mark, or
// its tag and text) in its shot card, and the caret, to be found again
// once the editor is drawn anew.
export function cloneFocus(box) {
  const a = document.activeElement;
  if (!a || a === box || !box.contains(a)) return null;
  const card = a.closest('[data-shot-index]');
  const mark = FOCUS_MARKS.find(([k]) => a.dataset[k] === 'true');
  let caret = null;
  try {
    if (typeof a.selectionStart === 'number') caret = [a.selectionStart, a.selectionEnd, a.selectionDirection];
  } catch (e) {
    caret = null;
  }
  return { shot: card ? card.dataset.shotIndex : null, mark: mark ? mark[1] : '', tag: a.tagName, text: a.textContent, caret };
}

export function refocusClone(box, f) {
  if (!f || box.contains(document.activeElement)) return;
  const within = f.shot === null ? box : box.querySelector(`[data-shot-index="${f.shot}"]`);
  if (!within) return;
  const mine = (n) => (f.shot === null ? !n.closest('[data-shot-index]') : true);
  const found = f.mark
    ? within.querySelector(`[${f.mark}="true"]`)
    : [...within.querySelectorAll(f.tag)].find((n) => mine(n) && n.textContent === f.text && !n.disabled);
  // A control of a shot gone with the redraw (a merge took the last
  // boundary): the shot's prompt. A control of the timeline's own that
  // changed (检测镜头, now 重新检测镜头) is found by its key, never in a field.
  const target = found || (f.shot !== null ? within.querySelector('[data-clone-prompt="true"]') : null);
  if (!target) return;
  target.focus({ preventScroll: true });
  if (f.caret && target.value !== undefined) {
    const end = String(target.value).length;
    try {
      target.setSelectionRange(Math.min(f.caret[0], end), Math.min(f.caret[1], end), f.caret[2] || 'none');
    } catch (e) {
      // a field without a caret
    }
  }
}

export function drawClone(box, keepTime) {
  const draft = buildCloneDraft();
  if (!draft.source) {
    box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '请先导入并选择原片'));
    renderMainButton();
    return;
  }
  const video = player(mediaAddress('asset', draft.source));
  video.dataset.cloneSource = 'true';
  if (keepTime) video.currentTime = keepTime;
  box.appendChild(video);

  const detect = button(draft.shots.length ? '重新检测镜头' : '检测镜头', async () => {
    if (storyboards().length && !(await confirmDialog('检测镜头', '检测会替换此项目已保存的镜头时间轴和分镜设置。继续吗？', { destructive: true }))) return;
    await cloneAction((d) => call('DetectCloneTimeline', st.projectId, d.revision));
  });
  detect.dataset.cloneDetect = 'true';
  keyed(detect, 'clone-detect');
  box.appendChild(planEdits().guard(detect));
  if (!draft.shots.length) {
    box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '检测原片场景切换后即可调整镜头边界'));
    updateCloneStates();
    renderMainButton();
    return;
  }

  const total = draft.shots.reduce((n, s) => n + Math.max(1, s.end_ms - s.start_ms), 0);
  const bar = el('div', 'flex h-8 w-full overflow-hidden rounded-lg');
  draft.shots.forEach((s, i) => {
    const b = el('button', 'border-r border-white bg-blue-500 text-xs text-white last:border-r-0');
    b.type = 'button';
    b.textContent = String(i + 1);
    b.title = shotTitle(i, s);
    b.style.width = (Math.max(1, s.end_ms - s.start_ms) / total) * 100 + '%';
    b.addEventListener('click', () => {
      video.currentTime = s.start_ms / 1000;
    });
    bar.appendChild(b);
  });
  box.appendChild(bar);

  const head = el('div', 'flex flex-wrap items-center gap-2');
  const label = el('span', 'text-sm');
  label.id = 'wb-clone-label';
  label.textContent = st.cloneDirty ? '有未保存的镜头调整' : `${draft.shots.length} 个镜头`;
  const save = button('保存镜头调整', saveCloneTimeline, 'primary');
  save.dataset.cloneSave = 'true';
  planEdits().guard(save);
  const drop = button('放弃未保存调整', () => {
    st.clone = null;
    st.cloneDirty = false;
    renderClone(false);
    renderMainButton();
  });
  head.append(save, planEdits().guard(drop), label);
  box.appendChild(head);

  draft.shots.forEach((s, i) => box.appendChild(shotCard(draft, s, i, video)));
  updateCloneStates();
  renderMainButton();
}

export function shotCard(draft, s, i, video) {
  const card = el('div', 'space-y-2 rounded-lg border border-slate-200 p-3 text-sm dark:border-slate-700');
  card.dataset.shotIndex = String(i);
  card.appendChild(el('h4', 'font-medium', shotTitle(i, s)));
  const next = draft.shots[i + 1];
  if (next) {
    const wrap = document.createElement('label');
    wrap.className = 'block';
    wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', '与下一镜头的分界（秒）'));
    const edge = document.createElement('input');
    edge.type = 'number';
    edge.step = '0.001';
    edge.className = 'design-input';
    edge.min = String((s.start_ms + 100) / 1000);
    edge.max = String((next.end_ms - 100) / 1000);
    edge.value = String(s.end_ms / 1000);
    edge.dataset.cloneEdge = 'true';
    planEdits().guard(edge);
    edge.addEventListener('change', () => {
      const ms = Math.round(Number(edge.value) * 1000);
      if (ms === s.end_ms) return;
      if (!Number.isFinite(ms) || ms < s.start_ms + 100 || ms > next.end_ms - 100) {
        edge.value = String(s.end_ms / 1000);
        showToast('分界点须在两镜头范围内，每个镜头至少 0.1 秒');
        return;
      }
      s.end_ms = ms;
      next.start_ms = ms;
      s.generated = false;
      next.generated = false;
      st.cloneDirty = true;
      // Drawn once the focus has gone where the user sent it (Tab, a click),
      // which the new drawing keeps.
      setTimeout(() => renderClone(false));
    });
    wrap.appendChild(edge);
    card.appendChild(wrap);
  }
  const promptWrap = document.createElement('label');
  promptWrap.className = 'block';
  promptWrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', '镜头提示词'));
  const prompt = document.createElement('textarea');
  prompt.className = 'design-input h-20';
  prompt.value = s.prompt;
  prompt.dataset.clonePrompt = 'true';
  planEdits().guard(prompt);
  prompt.addEventListener('input', () => {
    s.prompt = prompt.value;
    markDirty();
  });
  promptWrap.appendChild(prompt);
  card.appendChild(promptWrap);

  const length = s.end_ms - s.start_ms;
  const row = el('div', 'flex flex-wrap gap-1');
  const locate = button('定位原片', () => {
    video.currentTime = s.start_ms / 1000;
  });
  const split = button('拆分镜头', () => {
    const at = Math.round(video.currentTime * 1000);
    const cut = at >= s.start_ms + 100 && at <= s.end_ms - 100 ? at : Math.floor((s.start_ms + s.end_ms) / 2);
    const second = { id: '', start_ms: cut, end_ms: s.end_ms, prompt: s.prompt, generated: false };
    s.end_ms = cut;
    s.generated = false;
    draft.shots.splice(i + 1, 0, second);
    st.cloneDirty = true;
    renderClone(false);
  });
  split.dataset.cloneSplit = 'true';
  split.dataset.short = length < 200 || draft.shots.length >= 100 ? 'true' : '';
  const regenerate = button('重生成此镜头', () => cloneAction(async (d) => {
    const task = await call('StartCloneShot', st.projectId, s.id, d.revision);
    if (task && task.id) showToast('镜头重生成已提交');
  }));
  regenerate.dataset.regenerate = 'true';
  regenerate.dataset.shotReady = s.id && s.prompt.trim() && length <= 12000 ? 'true' : '';
  row.append(locate, planEdits().guard(split), planEdits().guard(regenerate));
  if (next) {
    row.appendChild(planEdits().guard(button('与下一镜合并', () => {
      s.end_ms = next.end_ms;
      s.generated = false;
      draft.shots.splice(i + 1, 1);
      st.cloneDirty = true;
      renderClone(false);
    })));
  }
  card.appendChild(row);
  if (length > 12000) card.appendChild(el('p', 'text-xs text-amber-600 dark:text-amber-300', '重生成支持最长 12 秒，可先拆分镜头'));
  if (s.generated && !st.cloneDirty && s.id) {
    const previewButton = button('预览生成片段', () => {
      if (card.querySelector('video[data-generated]')) return;
      const v = player(mediaAddress('clone-shot', s.id));
      v.dataset.generated = 'true';
      card.appendChild(v);
    });
    previewButton.dataset.clonePreview = 'true';
    card.appendChild(previewButton);
  }
  return card;
}

export function updateCloneStates() {
  const box = byID('wb-storyboards');
  const active = hasActive();
  const media = mediaReady();
  const profile = profileAvailable();
  const blocked = st.cloneBusy || st.taskActions.size > 0 || active;
  // A control locked with the storyboards comes back when they are unlocked.
  const mine = (selector, fn) => box.querySelectorAll(selector).forEach((b) => {
    if (b.dataset.recordLocked !== 'true') fn(b);
  });
  mine('[data-clone-detect]', (b) => {
    b.disabled = blocked || st.cloneDirty || !media;
  });
  mine('[data-clone-split]', (b) => {
    b.disabled = active || b.dataset.short === 'true';
  });
  mine('[data-regenerate]', (b) => {
    setUsable(b, !(blocked || st.cloneDirty || !profile || !media || b.dataset.shotReady !== 'true'));
  });
  // Locked, the save keeps the focus (marked unavailable) while it holds it.
  mine('[data-clone-save]', (b) => setUsable(b, !blocked));
}

// One clone action at a time, never beside a task action or an active task.
// Answers whether it ran to its end.
export async function cloneAction(run) {
  if (st.cloneBusy || st.taskActions.size > 0 || hasActive() || !cloneSource()) return false;
  const session = st.session;
  const draft = st.clone;
  st.cloneBusy = true;
  updateCloneStates();
  renderMainButton();
  try {
    // What was typed in the settings is saved first.
    if (!(await savedForStep())) return false;
    await run(draft || { revision: st.data.clone_revision || '', source: cloneSource(), shots: [] });
    if (session !== st.session) return false;
    st.clone = null;
    st.cloneDirty = false;
  } catch (err) {
    if (session === st.session) toast(err);
    return false;
  } finally {
    if (session === st.session) {
      st.cloneBusy = false;
      // A refused save leaves the page as it was, usable again.
      syncLocks();
      updateCloneStates();
      renderMainButton();
    }
  }
  if (session !== st.session) return true;
  await refresh(false);
  renderClone(false);
  renderMainButton();
  return true;
}

export const saveCloneTimeline = () => cloneAction(async (d) => {
  await call('SaveCloneTimeline', st.projectId, d.revision, d.source, d.shots.map((s) => ({ id: s.id || '', start_ms: s.start_ms, end_ms: s.end_ms, prompt: s.prompt })));
  showToast('镜头时间轴已保存');
});

// Shot adjustments not saved are asked about before the project is left;
// answers whether to go on.
export async function cloneLeft() {
  if (!st.projectId || !isClone() || !st.cloneDirty) return true;
  const choice = await askLeaving(ctx.dialog, () => {
    if (st.cloneBusy || st.taskActions.size > 0 || hasActive()) {
      showToast(PLAN_LOCKED);
      return false;
    }
    return saveCloneTimeline();
  });
  if (choice === 'drop') {
    st.clone = null;
    st.cloneDirty = false;
  }
  return choice !== 'stay';
}
