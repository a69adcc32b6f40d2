// The long video's rules: its steps and their texts, the project's stored
// settings and mode, and what its tasks say of the composition. Pure: no
// page work, nothing drawn.
import * as kit from '../../shared/kit.js';
import { storageGet } from '../../frame/main.js';
import { longClips, longShots, boundShots } from '../../shared/shots.js';

export const longStages = [
  { key: 'plan', title: '规划分镜', description: '添加分镜，写清每段的画面和台词' },
  { key: 'clips', title: '导入片段', description: '给每个分镜放入一段视频' },
  { key: 'compose', title: '合成成片', description: '统一画幅、加字幕，按顺序拼接' },
  { key: 'export', title: '导出发布', description: '导出 MP4，或加入批量发布' },
];
export const stageKeys = longStages.map((s) => s.key);

export const longGuides = {
  plan: '一个分镜对应成片里的一段。先按故事顺序把分镜列出来，台词和字幕可以之后再补。',
  clips: '一次可以导入多段视频，再在每个分镜里选用哪一段；也可以把视频拖到「片段」里。',
  compose: '合成在这台电脑上进行，不会上传你的视频。开启「提取尾帧」后，每段的最后一帧会留给下一段做参考。',
  export: '导出 MP4 保存到你选的位置，或者一键加入批量发布的草稿。',
};

export const MODE_KEY = 'tavio-long-mode:';
export const EXPORTED_KEY = 'tavio-long-exported:';
export const ACTIVE = ['pending', 'running', 'retry_wait'];
export const POLL_MS = 2000;
export const FINISHED = ['done', 'skip'];
export const COMPOSING_REFUSAL = '正在合成，请等合成结束后再修改分镜和片段';
export const SUBMITTING_REFUSAL = '正在提交合成，请等合成结束后再修改分镜和片段';
// The settings tab names what is locked there.
export const SETTINGS_COMPOSING_REFUSAL = '正在合成，请等合成结束后再修改成片设置';
export const SETTINGS_SUBMITTING_REFUSAL = '正在提交合成，请等合成结束后再修改成片设置';

export function readLongMode(id) {
  return storageGet(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
}

export function readLongExported(id) {
  return storageGet(EXPORTED_KEY + id) || '';
}

export function readLongSettings(workspace) {
  try {
    const v = JSON.parse((workspace && workspace.project && workspace.project.settings_json) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}


export function shotClip(shot, clips) {
  return shot && shot.video_path ? clips.find((c) => c.path === shot.video_path) || null : null;
}

// The newest composition: of the summary of every task, or of the rows held
// when the newest is one of them.
export function latestCompose(workspace) {
  return kit.taskTotals(workspace).latest('compose_normalized');
}

export const composing = (workspace) => kit.taskTotals(workspace).active;

// The unfinished tasks of the project's offline plan: one press stops them all.
const PLAN_KINDS = ['media_probe', 'extract_audio', 'extract_last_frame', 'scene_frames', 'cut_segment', 'normalize_segment', 'compose_normalized'];
export function planUnfinished(workspace) {
  const s = workspace && workspace.task_summary;
  if (s && s.active_kinds) return PLAN_KINDS.reduce((n, k) => n + (Number(s.active_kinds[k]) || 0), 0);
  return ((workspace && workspace.tasks) || []).filter((t) => ACTIVE.includes(t.status) && PLAN_KINDS.includes(t.kind)).length;
}

export function composeProgress(workspace) {
  const s = workspace && workspace.task_summary;
  let active;
  let done;
  let sum;
  if (s) {
    const totals = kit.taskTotals(workspace);
    active = totals.activeCount;
    done = Number(totals.counts.succeeded) || 0;
    sum = Number(s.active_progress) || 0;
  } else {
    const list = (workspace && workspace.tasks) || [];
    const running = list.filter((t) => ACTIVE.includes(t.status));
    active = running.length;
    done = list.filter((t) => t.status === 'succeeded').length;
    sum = running.reduce((n, t) => n + Math.min(1, Math.max(0, Number(t.progress) || 0)), 0);
  }
  if (!active) return 0;
  return Math.min(0.95, Math.max(0.05, (done + sum) / Math.max(1, active + done)));
}

export function totalSeconds(shots) {
  return shots.reduce((n, s) => n + (Number(s.duration_seconds) || 0), 0);
}

// The task engine's text for a task that ended because one it waited on failed.
const DEPENDENCY_FAILED = '依赖任务失败或取消';

// Why the latest composition failed: its own error, or, when it only waited
// on a task that failed, that task's error with the storyboard and clip it
// worked on. "" when the latest composition did not fail.
export function composeFailure(workspace) {
  const last = latestCompose(workspace);
  if (!last || last.status !== 'failed') return '';
  const own = last.error_message || '';
  if (own !== DEPENDENCY_FAILED) return own || '合成失败';
  // The task upstream of it that failed of itself, as the summary names it;
  // else one of the same plan among the rows held (made no earlier than the
  // composition before it).
  const tasks = (workspace && workspace.tasks) || [];
  const at = String(last.created_at || '');
  const before = tasks.filter((t) => t.kind === 'compose_normalized' && t.id !== last.id && String(t.created_at || '') < at)
    .reduce((m, t) => (String(t.created_at) > m ? String(t.created_at) : m), '');
  const cause = kit.taskTotals(workspace).cause(last.id) || tasks.find((t) => t.id !== last.id && t.status === 'failed' && t.error_message && t.error_message !== DEPENDENCY_FAILED
    && String(t.created_at || '') <= at && String(t.created_at || '') > before);
  if (!cause) return own;
  let payload = {};
  try {
    payload = JSON.parse(cause.payload_json || '{}') || {};
  } catch (e) {
    payload = {};
  }
  const shot = longShots(workspace).find((x) => x.id === payload.storyboard_id);
  const clip = longClips(workspace).find((c) => c.path === payload.input_path || (shot && c.path === shot.video_path));
  const where = [shot ? '分镜 ' + shot.sequence_num : '', clip ? '片段「' + (clip.original_name || clip.id) + '」' : ''].filter((x) => x).join(' 的');
  return (where ? where + '：' : '') + cause.error_message;
}

// The four steps' states, notes and fractions.
export function deriveLongStages(workspace, exported) {
  const shots = longShots(workspace);
  const clips = longClips(workspace);
  const out = {};
  out.plan = shots.length
    ? { state: 'done', note: `${shots.length} 个分镜 · 共 ${kit.formatDuration(totalSeconds(shots))}`, fraction: 1 }
    : { state: 'ready', note: '还没有分镜', fraction: 0 };
  const bound = boundShots(workspace);
  if (!shots.length) {
    out.clips = clips.length
      ? { state: 'ready', note: `已导入 ${clips.length} 段视频，添加分镜后放入`, fraction: 0 }
      : { state: 'wait', note: '添加分镜后导入片段', fraction: 0 };
  } else if (bound === shots.length) {
    out.clips = { state: 'done', note: `${shots.length} 个分镜都有视频`, fraction: 1 };
  } else {
    out.clips = { state: 'ready', note: `已放入 ${bound} / ${shots.length}`, fraction: bound / shots.length };
  }
  const last = latestCompose(workspace);
  const output = (workspace && workspace.project && workspace.project.output_path) || '';
  if (out.clips.state !== 'done') out.compose = { state: 'wait', note: '每个分镜都有视频后可合成', fraction: 0 };
  else if (composing(workspace)) out.compose = { state: 'run', note: '正在本地合成…', fraction: composeProgress(workspace) };
  else if (last && last.status === 'failed') out.compose = { state: 'error', note: composeFailure(workspace), fraction: 0 };
  else if (output) out.compose = { state: 'done', note: '成片已生成', fraction: 1 };
  else out.compose = { state: 'ready', note: '可以合成成片', fraction: 0 };
  if (out.compose.state !== 'done') out.export = { state: 'wait', note: '合成后可导出', fraction: 0 };
  else if (exported && exported === output) out.export = { state: 'done', note: '已导出', fraction: 1 };
  else out.export = { state: 'ready', note: '导出 MP4 或加入发布', fraction: 0 };
  return out;
}

export function json(v) {
  return JSON.stringify(v);
}

export function clipLabel(c) {
  const d = Number(c.duration_seconds);
  return (c.original_name || c.id) + (Number.isFinite(d) && d > 0 ? ` · ${d.toFixed(1)} 秒` : '');
}

export const stageIcon = (state, n) => (state === 'done' ? '✓' : state === 'skip' ? '–' : state === 'error' ? '!' : String(n));

// The view's parts call one another through the view: each name taken from
// it answers a function that calls the part's own as the view holds it when
// called, so a part may name one assembled after it.
export function through(view) {
  return new Proxy({}, { get: (_, name) => (...args) => view[name](...args) });
}
