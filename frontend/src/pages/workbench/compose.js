// The category's main action (compose, generate, replace or the offline
// plan) and the finished video's panel.
import { showToast } from '../../frame/main.js';
import { setUsable } from '../../shared/focus.js';
import * as kit from '../../shared/kit.js';
import { EXPORTS, REFERENCES, RESULT_KINDS, partOf, seconds } from './rules.js';
import { button, byID, call, el, player, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, category, cloneAction, hasActive, isClone, isImage, isLong, isReplace, mediaAddress, mediaReady,
  profileAvailable, refresh, savedForStep, settingsEdits, storyboards, syncLocks, takeSettings, taskTotals,
  tasks
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export function renderMainButton() {
  const b = byID('wb-main-action');
  if (!b || !st.data) return;
  const active = hasActive();
  const acting = st.taskActions.size > 0;
  const media = mediaReady();
  let text = '准备离线任务';
  let disabled = false;
  if (isClone()) {
    text = active ? '处理中…' : '合成复刻视频';
    disabled = !media || st.cloneBusy || st.cloneDirty || acting || active || !(st.clone && st.clone.shots.length);
  } else if (isReplace()) {
    text = st.composeSubmitting ? '正在提交…' : active ? '正在替换…' : '生成替换视频';
    disabled = !(st.imageVideoStatus && st.imageVideoStatus.video_edit) || !media || st.composeSubmitting || acting || active;
  } else if (isImage()) {
    text = st.composeSubmitting ? '正在提交…' : active ? '处理中…' : '生成视频';
    disabled = !profileAvailable() || !media || st.composeSubmitting || acting || active;
  } else if (isLong()) {
    text = st.composeSubmitting ? '正在提交…' : active ? '正在合成…' : '合成视频';
    disabled = !media || st.composeSubmitting || acting || active;
  }
  kit.setText(b, text);
  // Pressed and running, it keeps the focus until it can be pressed again.
  setUsable(b, !disabled);
}

export function mainAction() {
  if (isClone()) return cloneAction(async (draft) => {
    const task = await call('ComposeCloneTimeline', st.projectId, draft.revision);
    if (task && task.id) st.resultTask = task.id;
  });
  if (isReplace()) return startReplacement();
  if (isImage()) return startImageVideo();
  return offlinePlan();
}

export function busy() {
  return st.composeSubmitting || st.taskActions.size > 0 || hasActive() || !mediaReady();
}

// A step on the project: what was typed is saved first, then the
// storyboards and settings stay locked until the step and its tasks end.
export async function submit(run) {
  st.composeSubmitting = true;
  renderMainButton();
  try {
    if (await savedForStep()) await run();
  } catch (err) {
    toast(err);
  } finally {
    st.composeSubmitting = false;
    renderMainButton();
  }
  await refresh(false);
  syncLocks();
}

// The settings as shown: stored, with what was typed on top.
export function shownSettings() {
  takeSettings();
  return settingsEdits().work;
}

export function startImageVideo() {
  if (busy() || !profileAvailable()) return undefined;
  const s = shownSettings();
  if (!s.image_asset_id || !s.motion_prompt) return showToast('请选择参考图并填写动作提示词');
  const d = Number(s.generation_duration_seconds ?? 5);
  if (!Number.isInteger(d) || d < 4 || d > 12) return showToast('生成时长应为 4 到 12 秒的整数');
  return submit(async () => {
    const task = await call('StartImageVideo', st.projectId);
    if (task && task.id) st.resultTask = task.id;
    showToast('生成任务已提交');
  });
}

export function startReplacement() {
  if (busy() || !(st.imageVideoStatus && st.imageVideoStatus.video_edit)) return undefined;
  const s = shownSettings();
  const ref = REFERENCES[category()];
  const start = s.replace_start_seconds;
  const end = s.replace_end_seconds;
  if (!s.source_asset_id || !s[ref.key] || !s.target_description || start === undefined || end === undefined)
    return showToast('请选择原片、参考图、替换区间并填写目标描述');
  const span = Number(end) - Number(start);
  if (!Number.isFinite(span) || span < 4 - 1e-9 || span > 30 + 1e-9) return showToast('替换区间需为 4 到 30 秒');
  return submit(async () => {
    const task = await call('StartReplacement', st.projectId);
    if (task && task.id) st.resultTask = task.id;
    showToast('替换任务已提交');
  });
}

export function offlinePlan() {
  if (isLong()) {
    if (busy()) return undefined;
    const boards = storyboards();
    if (!boards.length) return showToast('请先添加分镜并绑定视频');
    const missing = boards.find((s) => !s.video_path);
    if (missing) return showToast('请给分镜 ' + missing.sequence_num + ' 绑定视频');
  }
  return submit(async () => {
    const task = await call('CreateOfflinePlan', st.projectId);
    if (isLong()) {
      if (task && task.id) st.resultTask = task.id;
      showToast('合成任务已提交');
    } else {
      showToast('离线任务已创建');
    }
  });
}

export function renderResult() {
  const box = byID('wb-result');
  const p = st.data.project || {};
  if (!p.output_path || (!isReplace() && hasActive())) {
    if (st.resultKey) {
      box.querySelectorAll('video').forEach((v) => v.pause());
      box.replaceChildren();
      st.resultKey = '';
    }
    return;
  }
  const kind = RESULT_KINDS[category()];
  const latest = tasks().find((t) => t.id === st.resultTask && t.kind === kind && t.status === 'succeeded') || taskTotals().latest(kind, true);
  const key = [st.projectId, p.output_path, latest ? latest.id : '', latest ? latest.updated_at : ''].join('|');
  if (key === st.resultKey) return;
  st.resultKey = key;
  box.querySelectorAll('video').forEach((v) => v.pause());
  box.replaceChildren(el('h4', 'font-medium', '成片预览'));
  const video = player(mediaAddress('output', 'final') + '?v=' + encodeURIComponent(key));
  const line = el('p', 'text-xs', '正在读取成片…');
  line.dataset.resultInfo = 'true';
  video.addEventListener('loadedmetadata', () => {
    line.textContent = `${seconds(video.duration, 2)} 秒 · ${video.videoWidth} × ${video.videoHeight}`;
  });
  video.addEventListener('error', () => {
    line.textContent = '成片无法播放，请检查成片文件或重新合成。';
  });
  const [exportMethod, folderMethod] = EXPORTS[category()];
  const row = el('div', 'flex flex-wrap gap-1');
  row.append(
    button('导出 MP4', async () => {
      const path = await call(exportMethod, st.projectId);
      if (path) showToast('已导出：' + path);
    }),
    button('打开成片目录', () => call(folderMethod, st.projectId)),
  );
  box.append(video, line, row);
}
