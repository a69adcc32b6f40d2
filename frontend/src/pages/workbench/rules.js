// The workbench's fixed tables and pure helpers: the texts of roles, tasks
// and states, each category's methods, and the readers of stored values.
// Nothing here touches the page, so it loads without a document.


export const VIEW = 'project-workbench';

export const REFRESH_MS = 2000;
export const PROJECT_GONE = '项目不存在';
export const CHARACTER_GONE = '人物不存在';
// The pages of one record, which a page going back never lands on.
export const RECORD_VIEWS = [VIEW, 'drama-series', 'drama-video', 'hot-home', 'studio-home', 'long-home', 'clone-home'];
export const ACTIVE = ['pending', 'running', 'retry_wait'];
export const CLOUD_KINDS = ['video_replacement', 'image_to_video', 'clone_shot_video'];
export const ROLES = [
  'source-video', 'reference-image', 'voice-sample', 'character-reference', 'product-reference',
  'storyboard-video', 'storyboard-audio', 'storyboard-first-frame', 'subtitle',
];
export const ROLE_LABELS = {
  'source-video': '原片视频', 'reference-image': '参考图', 'voice-sample': '声音样本', 'character-reference': '人物参考图',
  'product-reference': '产品参考图', 'storyboard-video': '分镜视频', 'storyboard-audio': '分镜音频',
  'storyboard-first-frame': '分镜首帧', subtitle: '字幕',
  // A character's picture, added with the character.
  character: '人物图片',
};
export const REFERENCES = {
  'char-replace': { key: 'character_asset_id', label: '人物参考图', role: 'character-reference' },
  'prod-replace': { key: 'product_asset_id', label: '产品参考图', role: 'product-reference' },
};
export const TASK_LABELS = {
  media_probe: '读取媒体信息',
  extract_audio: '提取音频',
  scene_frames: '提取镜头画面',
  cut_segment: '截取片段',
  normalize_segment: '标准化片段',
  extract_last_frame: '提取尾帧',
  compose_normalized: '合成视频',
  image_to_video: '图生视频',
  clone_shot_video: '镜头重生成',
  clone_compose: '复刻成片合成',
  video_replacement: '生成替换视频',
};
// An asset as the user knows it: the name of the file imported, or, for a
// file the program made and named by an id, what it is.
export const assetName = (a) => (a.original_name && !/[0-9a-f]{16}/i.test(a.original_name) ? a.original_name : ROLE_LABELS[a.kind] || '素材');
// A file's size as the user reads it: KB below one MB, else MB.
export const sizeText = (bytes) => {
  const n = Math.max(0, Number(bytes) || 0);
  return n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`;
};
export const SLOT_LABELS = { source: '原片', video: '视频', audio: '音频', first_frame: '首帧', end_frame: '尾帧' };
export const STEP_LABELS = { completed: '已完成', pending: '未开始', running: '进行中', failed: '失败', canceled: '已取消' };
export const STATUS_LABELS = {
  pending: '等待中',
  running: '处理中',
  retry_wait: '等待重试',
  succeeded: '已完成',
  failed: '失败',
  canceled: '已取消',
};
export const EXPORTS = {
  'long-video': ['ExportLongVideoOutput', 'OpenLongVideoOutputFolder'],
  'img-to-video': ['ExportImageVideoOutput', 'OpenImageVideoOutputFolder'],
  'video-clone': ['ExportCloneOutput', 'OpenCloneOutputFolder'],
  'char-replace': ['ExportReplacementOutput', 'OpenReplacementOutputFolder'],
  'prod-replace': ['ExportReplacementOutput', 'OpenReplacementOutputFolder'],
};
export const RESULT_KINDS = {
  'long-video': 'compose_normalized',
  'img-to-video': 'image_to_video',
  'video-clone': 'clone_compose',
  'char-replace': 'video_replacement',
  'prod-replace': 'video_replacement',
};
export const PREFIXES = {
  'img-to-video': '图片参考视频',
  'long-video': '长视频',
  'video-clone': '镜头参考',
  'char-replace': '人物参考',
  'prod-replace': '产品参考',
  'viral-drama': '剧集项目',
};
export const DURATIONS = [
  ['15 秒', '15 秒（高密度卡点）'],
  ['30 秒', '30 秒（短片目标）'],
  ['60 秒', '60 秒（黄金完播剧情）'],
  ['180 秒', '180 秒（中长叙事剧集）'],
  ['300 秒', '300 秒（5分钟完整故事）'],
];

export const isActive = (t) => !!t && ACTIVE.includes(t.status);
export const json = (v) => JSON.stringify(v === undefined ? null : v);

export function parseSettings(project) {
  try {
    const v = JSON.parse((project && project.settings_json) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

export function clamp01(n) {
  const v = Number(n);
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

export function seconds(n, digits) {
  return String(Number(Number(n).toFixed(digits)));
}

// The locks of the edited records while a video task runs, and the keys
// of the records' fields.
export const PLAN_LOCKED = '请等待当前视频任务结束后再修改分镜和素材';
export const SETTINGS_LOCKED = '请等待当前视频任务结束后再修改设置';
export const editsPrefix = (pid) => `wb:${pid}:`;
export const BOARD_TEXTS = ['scene_description', 'voiceover_text', 'subtitle_text'];
export const BOARD_NUMBERS = ['duration_seconds'];
// Every field of a storyboard the plan's record may hold.
export const PLAN_KEYS = BOARD_NUMBERS.concat(BOARD_TEXTS, ['source_asset_id', 'source_start_seconds', 'source_duration_seconds']);

export const characterRecord = (c) => ({ name: String((c && c.name) || ''), description: String((c && c.description) || '') });

export const PREVIEW_READS = 4;
export const isImageAsset = (a) => String(a.mime_type || '').startsWith('image/');

export function slotsOf(kind) {
  if (kind === 'source-video') return ['source'];
  if (kind === 'storyboard-video') return ['video'];
  if (kind === 'storyboard-audio' || kind === 'voice-sample') return ['audio'];
  return ['first_frame', 'end_frame'];
}

// The unfinished tasks of the project's offline plan: one press stops them all.
export const PLAN_KINDS = ['media_probe', 'extract_audio', 'extract_last_frame', 'scene_frames', 'cut_segment', 'normalize_segment', 'compose_normalized'];
export const shotTitle = (i, s) => `镜头 ${i + 1} · ${(s.start_ms / 1000).toFixed(3)}–${(s.end_ms / 1000).toFixed(3)} 秒`;

// The marks by which the timeline editor finds a focused control again.
export const FOCUS_MARKS = [['cloneEdge', 'data-clone-edge'], ['clonePrompt', 'data-clone-prompt']];

// A part's hold on the workbench: destructured, each name but `attach` is a
// call of the step of that name on the workbench as it stands when called
// (the parts reach each other through it, not through their imports);
// `attach(workbench)` hands the workbench over, once, from its entry, and
// gives it to `took` (where a part keeps the state it works on). A name the
// workbench lacks is refused at once, when the page loads.
export function partOf(took = () => {}) {
  let view = null;
  const asked = new Set();
  const attach = (workbench) => {
    const lacking = [...asked].filter((name) => typeof workbench[name] !== 'function');
    if (lacking.length) throw new Error(`the workbench has no ${lacking.join(', ')}`);
    view = workbench;
    took(workbench);
  };
  return new Proxy({}, {
    get: (_, name) => {
      if (name === 'attach') return attach;
      asked.add(name);
      return (...args) => view[name](...args);
    },
  });
}
