// The series home's stages as data: the five stages from import to the
// first video, their states, notes and share of the way as the series'
// stored states and the page's own running steps give them, and what locks
// the series' controls. Nothing here touches the page.
import * as kit from '../../shared/kit.js';
import { formatDuration, speechProgress } from '../../shared/state.js';
import { capabilityMessage } from '../../shared/series.js';

export const homeStages = [
  { key: 'import', title: '导入视频', description: '读取视频，准备素材', weight: 8 },
  { key: 'speech', title: '识别台词', description: '本机离线识别，逐句定位时间', weight: 42 },
  { key: 'plot', title: '分析剧情', description: 'AI 梳理剧情时间线、人物关系和冲突', weight: 25 },
  { key: 'cast', title: '识别人物', description: 'AI 从画面中认出主要人物', weight: 18 },
  { key: 'draft', title: '进入写梗概', description: '创建视频项目，带入剧情和人物', weight: 7 },
];
export const castEpisodeLimit = 3;
export const castLimit = 8;

export const FINISHED = ['done', 'skip', 'off'];
// The stages whose next step a stage's button is: 分析剧情 once 识别台词 is done.
export const NEXT_STEP_OF = { plot: ['speech'] };
const RUNNING_SPEECH = ['extracting', 'uploading', 'submitting', 'recognizing'];
export const POLL_MS = 1800;
// The program's answers when a series' uploaded video or folder, asked again, was not chosen.
export const NOT_CHOSEN = ['未选择视频', '未选择文件夹'];
export const guides = {
  import: '可以一次选多集，按文件名顺序排成第 1、2、3 集。',
  speech: '台词识别在这台电脑上离线运行，不上传音频；识别后可以在「台词」里搜索每一句。',
  plot: 'AI 读完台词后整理每集剧情、人物关系和冲突，结果可以在「剧情」里修改。',
  cast: 'AI 从画面里截出主要人物，写剧本时会带上他们的名字和样貌。',
  draft: '剧情和人物会带进新的视频项目，接着写梗概、出分镜。',
};

// Episode recognition state, "" when the episode has no recognition row.
export function asrState(ep) {
  return (ep && ep.asr && ep.asr.state) || '';
}

function episodeDone(ep) {
  const s = asrState(ep);
  return s === 'completed' || s === 'no_audio';
}

export function speechFraction(episodes) {
  const list = Array.isArray(episodes) ? episodes : [];
  if (!list.length) return 0;
  let sum = 0;
  for (const ep of list) {
    if (episodeDone(ep)) sum += 1;
    else if (RUNNING_SPEECH.includes(asrState(ep))) sum += 0.5;
  }
  return sum / list.length;
}

// The portraits worth adding: named, with a frame, not seen before.
export function pickPortraits(portraits, seen, room) {
  const out = [];
  for (const p of Array.isArray(portraits) ? portraits : []) {
    if (out.length >= room) break;
    const name = String((p && p.name) || '').trim();
    if (!name || !p.frame_id) continue;
    const key = name.replace(/\s+/g, '');
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ ...p, name });
  }
  return out;
}

export const SERIES_IMPORTING = 'importing';
const SERIES_RECOGNISING = 'asr_running';
// The model steps the program says run on the series (its detail's "step",
// whichever tab started them), by the stage they show as running.
export const PLOT_LOCK = '正在分析剧情，完成后才能修改梗概';
const modelSteps = {
  analyze: ['plot', 'AI 正在阅读台词…', '正在分析剧情'],
  portraits: ['cast', 'AI 正在辨认画面中的人物…', '正在识别人物'],
};
// The stages the page's own model steps show as running, by their reasons.
const ownModelStages = { plot: '正在分析剧情', cast: '正在识别人物' };
// The program's answer for a series that is no longer there.
export const SERIES_GONE = '剧集不存在';
// How often a loop of the page renews its hold of the series (the program
// lets a hold that is not renewed lapse, so a page that is gone holds nothing).
export const STEP_RENEW_MS = 15000;
const storedReasons = {
  [SERIES_IMPORTING]: '正在导入视频',
  [SERIES_RECOGNISING]: '正在识别台词',
  ...Object.fromEntries(Object.entries(modelSteps).map(([k, v]) => [k, v[2]])),
};

// The reasons of the steps the series' stored states say run: an import or
// a recognition (its status), a model step (its "step").
export function seriesRunning(data) {
  const d = data || {};
  return kit.runningReasons(storedReasons, { stages: [d.series && d.series.analysis_status, d.step] });
}

// The model steps that run on a video, by what the program calls them.
const videoSteps = { outline: '正在生成梗概与剧本', storyboard: '正在生成分镜', rewrite: '正在修改本段分镜', risk: '正在检查分镜风险' };

// Why the series' characters, videos and the series itself cannot be
// changed or deleted now: a model step runs on it (whichever tab started
// it, the program says so in "step"), or one of the page's own, or a model
// step on one of its videos ("video_steps"); of one video (videoID), a step
// on that video only.
export function seriesLockReasons(data, running, videoID) {
  const d = data || {};
  const out = [];
  const step = modelSteps[d.step || ''];
  if (step) out.push(step[2]);
  for (const key of running || []) if (ownModelStages[key] && !out.includes(ownModelStages[key])) out.push(ownModelStages[key]);
  for (const [id, kind] of Object.entries(d.video_steps || {})) {
    const reason = videoSteps[kind] || '正在处理';
    if ((videoID === undefined || id === videoID) && !out.includes(reason)) out.push(reason);
  }
  return out.map((r) => r + '，完成后才能修改');
}

// The running import's note and fraction: past the page's 0.4 of reading
// the videos, the files done of those found move it on.
function importRun(progress) {
  const total = Number(progress && progress.total) || 0;
  if (!total) return ['正在导入视频…', 0.5];
  const done = Math.min(total, Number(progress.done) || 0);
  return ['正在导入视频… ' + done + '/' + total, 0.4 + (0.6 * done) / total];
}

export function deriveStages(data, models, live = {}, skipped = {}) {
  const d = data || {};
  const status = (d.series && d.series.analysis_status) || '';
  const episodes = Array.isArray(d.episodes) ? d.episodes : [];
  const analysis = d.analysis || {};
  const m = models || {};
  const out = {};
  const stage = (key, state, note, fraction) => {
    const base = homeStages.find((s) => s.key === key);
    out[key] = { ...base, state, note: note || '', fraction: fraction ?? (FINISHED.includes(state) ? 1 : 0) };
    // Once the program says the import runs, its count of files shows, not the page's own note.
    if (live[key] && !(key === 'import' && status === 'importing')) Object.assign(out[key], live[key]);
  };
  const skipNote = (key) => (typeof skipped[key] === 'string' && skipped[key]) || '已跳过';

  if (status === 'importing') stage('import', 'run', ...importRun(d.import));
  else if (status === 'import_failed') stage('import', 'error', '导入没有完成');
  else if (episodes.length) {
    const total = episodes.reduce((s, e) => s + (Number(e.duration_seconds) || 0), 0);
    stage('import', 'done', episodes.length + ' 集 · 共 ' + formatDuration(total));
  } else stage('import', 'ready', '还没有导入视频');
  const imported = out.import.state === 'done';

  const progress = speechProgress(episodes);
  const fraction = speechFraction(episodes);
  if (!imported) stage('speech', 'wait', '', 0);
  else if (status === 'asr_running') stage('speech', 'run', '正在识别 · ' + progress.text, fraction);
  else if (episodes.every(episodeDone)) stage('speech', 'done', progress.text);
  else if (skipped.speech) stage('speech', 'skip', skipNote('speech'));
  else if (progress.failed) stage('speech', 'error', progress.failed + ' 集台词识别失败', fraction);
  else stage('speech', 'ready', progress.completed ? '已完成 ' + progress.text : '点击开始识别台词', fraction);

  const entries = Array.isArray(analysis.episodes) ? analysis.episodes : [];
  const good = entries.filter((e) => !e.error).length;
  if (analysis.plot && !analysis.error && episodes.length && good >= episodes.length) stage('plot', 'done', episodes.length + ' 集剧情已整理');
  else if (skipped.plot) stage('plot', 'skip', skipNote('plot'));
  else if (out.speech.state === 'skip') stage('plot', 'skip', '需要先识别台词');
  else if (out.speech.state !== 'done') stage('plot', 'wait', '识别台词后可分析');
  else if (!m.text) stage('plot', 'off', capabilityMessage(m, 'text') || '云端文字能力暂不可用');
  else if (analysis.error) stage('plot', 'error', analysis.error);
  else stage('plot', 'ready', '点击开始分析剧情', episodes.length ? good / episodes.length : 0);

  const characters = Array.isArray(d.characters) ? d.characters : [];
  if (characters.length) stage('cast', 'done', '已有 ' + characters.length + ' 位人物');
  else if (skipped.cast) stage('cast', 'skip', skipNote('cast'));
  else if (!imported) stage('cast', 'wait', '');
  else if (!m.vision) stage('cast', 'off', capabilityMessage(m, 'vision') || '视觉识别暂不可用，可手动添加人物');
  else stage('cast', 'ready', '点击识别画面中的人物');

  // A model step another tab started shows as running here too.
  const step = modelSteps[d.step || ''];
  if (step && !live[step[0]]) stage(step[0], 'run', step[1], out[step[0]].fraction);

  const videos = Array.isArray(d.videos) ? d.videos : [];
  if (videos.length) stage('draft', 'done', '已有 ' + videos.length + ' 个视频项目');
  else if (!imported) stage('draft', 'wait', '');
  else stage('draft', 'ready', '创建视频项目并进入写梗概');
  return homeStages.map((s) => out[s.key]);
}

export function homePercent(stages) {
  const list = Array.isArray(stages) ? stages : [];
  const before = list.filter((s) => s.key !== 'draft');
  const allBefore = before.length > 0 && before.every((s) => FINISHED.includes(s.state));
  let sum = 0;
  for (const s of list) {
    const finished = FINISHED.includes(s.state) || (s.key === 'draft' && allBefore);
    const share = finished ? 1 : Math.min(1, Math.max(0, Number(s.fraction) || 0));
    sum += s.weight * share;
  }
  return Math.round(sum);
}

export function nextStage(stages) {
  return (stages || []).find((s) => !FINISHED.includes(s.state) && s.state !== 'wait') || null;
}

// A stage that ended without an error but did not run (the next may follow).
export class SkipStage extends Error {}
// The page was left while a step ran.
export class PageGone extends Error {}
