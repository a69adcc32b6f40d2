// The video editor's rules as data: the limits of a segment and its shots,
// the labels of a composition's states and of the model steps, the fresh
// segment and shot, and the zoom and prompt edits kept on this computer.
// Nothing here touches the page.
export const POLL_MS = 1800;
export const VIDEO_GONE = '视频项目不存在';
const ZOOM_KEY = 'tavio-doubao-zoom';
export const SEGMENT = 15;
const MAX_SHOTS = 50;
export const ACTIVE = ['pending', 'running', 'retry_wait'];
export const taskLabels = {
  pending: '等待本地合成', running: '正在合成', retry_wait: '等待重试', succeeded: '合成完成', failed: '合成失败', canceled: '合成已取消',
};
export const WORKING_STATUS = ['浏览器启动中', '视频下载中', '下载完成，正在保存片段'];
// The model steps the program says run on the video (its detail's "step",
// whichever tab started them), as the page names its own.
export const modelSteps = { outline: '正在生成梗概与剧本', storyboard: '正在生成分镜', rewrite: '正在修改本段分镜', risk: '正在检查分镜风险' };
export const COMPOSING = '正在合成本地成片，完成后才能修改';
// What the label says once the draft typed here was put onto a newer stored one.
export const KEPT_ON_NEWER = '你的修改已保留在最新内容之上，保存后生效';

function randomHex() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// A fresh segment: no clip, five shots of 3 seconds.
export function freshSegment() {
  const shots = [];
  for (let i = 0; i < 5; i += 1) {
    shots.push({ id: 'shot_' + randomHex(), start_seconds: i * 3, end_seconds: i * 3 + 3, speaker: '', dialogue: '', prompt: '' });
  }
  return { id: 'segment_' + randomHex(), summary: '', shots, video_asset_id: '' };
}

// The segments of a new target length: later ones dropped, fresh ones added.
export function resizeSegments(segments, seconds) {
  const want = Math.max(1, Math.round(seconds / SEGMENT));
  const out = segments.slice(0, want);
  while (out.length < want) out.push(freshSegment());
  return out;
}

// The shot added after the last one, or null when no time is left.
export function nextShot(shots) {
  const last = shots[shots.length - 1];
  const end = last ? Number(last.end_seconds) || 0 : 0;
  if (end >= SEGMENT || shots.length >= MAX_SHOTS) return null;
  return { id: 'shot_' + randomHex(), start_seconds: end, end_seconds: SEGMENT, speaker: '', dialogue: '', prompt: '' };
}

export function readZoom() {
  try {
    const z = Number(localStorage.getItem(ZOOM_KEY));
    return z > 0 ? z : 0.75;
  } catch (e) {
    return 0.75;
  }
}

export function writeZoom(z) {
  try {
    localStorage.setItem(ZOOM_KEY, String(z));
  } catch (e) {
    // the zoom is kept for this visit only
  }
}

// The prompts the user edited with "修改", kept with the video on this
// computer per segment, with the generated prompt each was made from: an
// edit outlives leaving the page while that prompt is unchanged.
const PROMPTS_KEY = 'tavio-drama-prompts:';

export function readPromptEdits(id) {
  try {
    const v = JSON.parse(localStorage.getItem(PROMPTS_KEY + id) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

export function writePromptEdits(id, edits) {
  try {
    if (Object.keys(edits).length) localStorage.setItem(PROMPTS_KEY + id, JSON.stringify(edits));
    else localStorage.removeItem(PROMPTS_KEY + id);
  } catch (e) {
    // kept for this visit only
  }
}
