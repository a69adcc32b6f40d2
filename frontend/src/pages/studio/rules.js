// The studio's rules, without the page: the kinds and their stages, what
// each stage shows, the text sent to Doubao, the tab a project starts on and
// the inputs as saved. Nothing here draws; what reads the browser's storage
// does so when called.

export const ZOOM_KEY = 'tavio-doubao-zoom';
const MODE_KEY = 'tavio-studio-mode:';
export const PROMPTS_KEY = 'tavio-studio-prompts:';
export const TARGET = 'studio';
export const POLL_MS = 2000;
export const PROMPTS_RUNNING = 'AI 正在看图写提示词…';
export const SAVE_DELAY_MS = 600;

export function isCreationVideo(detail) {
  const p = detail && detail.project;
  const items = (((detail && detail.document) || {}).prompts || {}).items || [];
  return !!p && p.category === 'img-to-video' && items.length > 0 && items[0].type === 'creation-video';
}

export function isReplacement(category) {
  return category === 'char-replace' || category === 'prod-replace';
}

function assetOf(detail, id) {
  if (!id) return null;
  return ((detail && detail.assets) || []).find((a) => a.id === id) || null;
}

// The document's ratio, else derived from the source, then the picture asset.
export function studioRatio(detail) {
  const doc = (detail && detail.document) || {};
  if (doc.ratio) return doc.ratio;
  for (const id of [doc.source_asset_id, doc.image_asset_id]) {
    const a = assetOf(detail, id);
    if (!a || !(a.width > 0) || !(a.height > 0)) continue;
    const r = a.width / a.height;
    if (r > 1.2) return '16:9';
    if (r < 0.85) return '9:16';
    return '1:1';
  }
  return '9:16';
}

// The seconds the video should last: the range for replacements, the wanted
// duration otherwise; 5 when unknown.
export function wantedSeconds(detail) {
  const doc = (detail && detail.document) || {};
  const category = ((detail && detail.project) || {}).category;
  if (isReplacement(category)) {
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    return has ? doc.end_seconds - doc.start_seconds : 5;
  }
  return doc.duration_seconds > 0 ? doc.duration_seconds : 5;
}

export function chosenPrompt(detail) {
  const doc = (detail && detail.document) || {};
  const items = (doc.prompts || {}).items || [];
  return items.find((i) => i.id === doc.chosen_prompt) || items[0] || null;
}

function shapeOf(ratio) {
  if (ratio === '16:9') return '横屏 16:9';
  if (ratio === '1:1') return '方形 1:1';
  return '竖屏 9:16';
}

// The text sent to Doubao: the prompt, a line break and the tail.
export function studioPromptText(detail, edited) {
  const item = chosenPrompt(detail);
  const text = String(edited !== undefined && edited !== null ? edited : (item && item.prompt) || '').trim();
  const shape = shapeOf(studioRatio(detail));
  const length = Math.max(1, Math.round(wantedSeconds(detail)));
  const category = ((detail && detail.project) || {}).category;
  const tail = isReplacement(category)
    ? `画幅 ${shape}，视频约 ${length} 秒，保持原视频的动作、镜头和节奏，画面连贯，不要字幕和水印。`
    : `${shape}，视频约 ${length} 秒，画面连贯自然，不要字幕和水印。`;
  return text ? text + '\n' + tail : tail;
}

const one = (n) => Number(n).toFixed(1);

// The stage states of the detail: {key: {state, note, progress?}}.
export function deriveStudioStages(detail) {
  const doc = (detail && detail.document) || {};
  const project = (detail && detail.project) || {};
  const replacement = isReplacement(project.category);
  const clips = doc.clips || [];
  const batch = doc.prompts && (doc.prompts.items || []).length ? doc.prompts : null;
  const out = {};
  const picture = !!doc.image_asset_id;
  const source = !!doc.source_asset_id;
  if (replacement) {
    if (picture && source) out.material = { state: 'done', note: '原视频和参考图已就绪' };
    else out.material = { state: 'ready', note: picture ? '还差原视频' : source ? '还差参考图' : '导入原视频和参考图' };
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    if (out.material.state !== 'done') out.range = { state: 'wait', note: '素材就绪后选择区间' };
    else if (has && String(doc.target || '').trim())
      out.range = {
        state: 'done',
        note: `${one(doc.start_seconds)} – ${one(doc.end_seconds)} 秒 · 共 ${one(doc.end_seconds - doc.start_seconds)} 秒`,
      };
    else out.range = { state: 'ready', note: typeof doc.start_seconds === 'number' ? '还差替换目标的描述' : '选出要替换的一段' };
  } else {
    out.material = picture ? { state: 'done', note: '图片已选择' } : { state: 'ready', note: '选择一张图片' };
  }
  const canWrite = replacement ? out.range.state === 'done' : out.material.state === 'done';
  if (!canWrite) out.prompts = { state: 'wait', note: replacement ? '设置好区间后可写提示词' : '选好图片后可写提示词' };
  // Written now, from this page or another tab.
  else if (detail.prompts_running) out.prompts = { state: 'run', note: PROMPTS_RUNNING, progress: 0.3 };
  else if (batch && detail.prompts_fresh) out.prompts = { state: 'done', note: `${batch.items.length} 种提示词` };
  else out.prompts = { state: 'ready', note: batch ? '素材有变化，建议重新生成' : '' };
  if (out.prompts.state === 'wait') out.generate = { state: 'wait', note: '先完成前面的步骤' };
  else if (clips.length) out.generate = { state: 'done', note: `已有 ${clips.length} 个视频` };
  else out.generate = { state: 'ready', note: batch ? '还没有生成视频' : '可以先让 AI 写提示词' };
  if (replacement) {
    const job = detail.job || {};
    if (!clips.length) out.compose = { state: 'wait', note: '生成视频后可合成' };
    else if (job.running) out.compose = { state: 'run', note: job.message || '正在合成…', progress: job.progress || 0.1 };
    else if (job.error) out.compose = { state: 'error', note: job.error };
    else if (detail.result_fresh) out.compose = { state: 'done', note: '成片已生成' };
    else if (project.output_path) out.compose = { state: 'ready', note: '视频或区间有更新，可以重新合成' };
    else out.compose = { state: 'ready', note: '可以合成成片' };
  } else if (!clips.length) out.result = { state: 'wait', note: '生成视频后可导出' };
  else if (project.status === '已出片') out.result = { state: 'done', note: '已导出' };
  else out.result = { state: 'ready', note: doc.selected ? '选好视频后导出' : '请先选择一个视频' };
  return out;
}

// Why the project cannot be deleted now: its prompts are written or its
// result composed, whichever tab started it.
export function deleteLockReasons(detail) {
  const out = [];
  if (detail && detail.job && detail.job.running) out.push('正在合成成片，完成后才能删除项目');
  if (detail && detail.prompts_running) out.push('正在写提示词，完成后才能删除项目');
  return out;
}

// The inputs the page saves, as the document holds them.
export function inputsOf(doc) {
  const d = doc || {};
  return {
    idea: d.idea || '',
    target: d.target || '',
    start_seconds: typeof d.start_seconds === 'number' ? d.start_seconds : null,
    end_seconds: typeof d.end_seconds === 'number' ? d.end_seconds : null,
    ratio: d.ratio || '',
    duration_seconds: d.duration_seconds || 0,
  };
}

// ---- the kinds ----

const REPLACEMENT_STAGES = (material) => [
  ['material', '准备素材', material],
  ['range', '替换区间', '选出要替换的一段，描述替换成什么'],
  ['prompts', 'AI 写提示词', '按多种侧重各写一条，一键发到豆包'],
  ['generate', '豆包生成', '上传素材、发送提示词，生成并下载视频'],
  ['compose', '合成成片', '把生成的视频放回原片，导出完整成片'],
];
const REPLACEMENT_TABS = [['material', '素材'], ['range', '替换区间'], ['generate', '生成'], ['result', '成片']];

export const studioKinds = {
  'img-to-video': {
    name: '图生爆款视频',
    picture: '要变成视频的图片',
    stages: [
      ['material', '选择图片', '选一张要变成视频的图片，写下想法'],
      ['prompts', 'AI 写提示词', '按多种风格各写一条，一键发到豆包'],
      ['generate', '豆包生成', '上传图片、发送提示词，生成并下载视频'],
      ['result', '选片导出', '挑出满意的视频，导出成片'],
    ],
    tabs: [['material', '素材'], ['generate', '生成'], ['result', '成片']],
    presets: ['更有电影感', '更搞笑夸张', '温柔治愈', '制造悬念', '适合带货展示'],
    ideaHint: '想让画面怎么动？比如：人物慢慢回头，微风吹动头发',
    hero: '一张图片，变成一段会动的爆款视频',
    guides: {
      material: '先选一张图片，写下你想让它怎么动。',
      prompts: '让 AI 看图写几种风格的提示词，挑一条发到豆包。',
      generate: '在右边的豆包里发送提示词，下载的视频会自动回到这里。',
      result: '挑一个满意的视频，导出成 MP4。',
    },
  },
  'char-replace': {
    name: '人物替换',
    picture: '人物参考图',
    stages: REPLACEMENT_STAGES('导入原视频和人物参考图'),
    tabs: REPLACEMENT_TABS,
    presets: ['保持原来的动作', '表情更自然', '光线和原片一致', '保留原片服装'],
    ideaHint: '还有什么要求？比如：保持原来的动作，表情更自然',
    targetHint: '要替换成谁？比如：把画面里的男生换成参考图里穿红衣的女生',
    hero: '把原片里的人物，换成你的参考人物',
    guides: {
      material: '导入原视频和一张清晰的人物参考图。',
      range: '播放原视频，选出要替换的一段，再写清楚换成谁。',
      prompts: '让 AI 按几种侧重写提示词，挑一条发到豆包。',
      generate: '把素材拖进豆包、发送提示词，下载的视频会自动回到这里。',
      compose: '把生成的视频放回原片的区间，得到完整成片。',
    },
  },
  'prod-replace': {
    name: '产品替换',
    picture: '产品参考图',
    stages: REPLACEMENT_STAGES('导入原视频和产品参考图'),
    tabs: REPLACEMENT_TABS,
    presets: ['手势保持不变', '让产品更醒目', '光影和原片一致', '产品文字要清晰'],
    ideaHint: '还有什么要求？比如：手势保持不变，让产品更醒目',
    targetHint: '要替换成什么？比如：把手里的杯子换成参考图里的蓝色保温杯',
    hero: '把原片里的产品，换成你要推的产品',
    guides: {
      material: '导入原视频和一张清晰的产品参考图。',
      range: '播放原视频，选出要替换的一段，再写清楚换成什么。',
      prompts: '让 AI 按几种侧重写提示词，挑一条发到豆包。',
      generate: '把素材拖进豆包、发送提示词，下载的视频会自动回到这里。',
      compose: '把生成的视频放回原片的区间，得到完整成片。',
    },
  },
};

export const FINISHED = ['done', 'skip'];
export const STATE_LABELS = { done: '已完成', ready: '可开始', wait: '等待中', run: '进行中', error: '出错了', skip: '已跳过' };
export const RATIOS = [['9:16', '竖屏 9:16'], ['16:9', '横屏 16:9'], ['1:1', '方形 1:1']];
export const LENGTHS = [5, 8, 10, 12, 15];
export const round1 = (n) => Math.round(Number(n) * 10) / 10;

// The mode of a project: "auto" or "manual" (creation videos are always manual).
export function studioMode(id) {
  try {
    return localStorage.getItem(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
  } catch (e) {
    return 'manual';
  }
}

export function storeMode(id, mode) {
  try {
    localStorage.setItem(MODE_KEY + id, mode);
  } catch (e) {
    // kept for this opening only
  }
}

// The next unfinished stage key of a kind, or '' when all are finished.
export function nextStage(kind, stages) {
  for (const [key] of kind.stages) if (!FINISHED.includes((stages[key] || {}).state)) return key;
  return '';
}

// The tab a project page starts on.
export function startTab(detail) {
  const doc = (detail && detail.document) || {};
  const replacement = isReplacement(((detail && detail.project) || {}).category);
  if (isCreationVideo(detail)) return doc.selected ? 'result' : 'generate';
  if ((doc.clips || []).length) return replacement ? 'result' : 'generate';
  if (((doc.prompts || {}).items || []).length) return 'generate';
  if (replacement && deriveStudioStages(detail).material.state === 'done') return 'range';
  return 'material';
}

// The inputs to save: a range with one end only keeps the document's range
// (the other end is still being chosen).
export function inputsToSave(form, doc) {
  const out = { ...form, idea: String(form.idea || '').trim(), target: String(form.target || '').trim() };
  if ((out.start_seconds === null) !== (out.end_seconds === null)) {
    const saved = inputsOf(doc);
    out.start_seconds = saved.start_seconds;
    out.end_seconds = saved.end_seconds;
  }
  return out;
}

export const kindOf = (detail) => studioKinds[((detail && detail.project) || {}).category] || studioKinds['img-to-video'];

// The key of a project's inputs record.
export const inputsKey = (id) => `studio:${id}:inputs`;

// Back to where the project came from: the creation workshop, or the kind's library.
export const backView = (detail) => (isCreationVideo(detail) ? 'creation-video' : detail.project.category);
