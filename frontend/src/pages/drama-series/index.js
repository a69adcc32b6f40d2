// The series home (view "drama-series"): the five stages from import to the
// first video with their progress, the automatic run, the run log and the
// tabs of lines, plot, characters and videos; and the new-video dialog.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { recordEdits, dropEdits, formWork, CHANGED_SINCE_READ } from '../../shared/edits.js';
import { durations, formatDuration, timecode, episodePlotView, speechStateLabels, speechProgress } from '../../shared/state.js';
import { createSpeechSettings } from './speech.js';
import { openFrames, capabilityMessage } from './frames.js';
import { library, seriesStatusLabel, saveMode } from '../drama-library/index.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { keyed } from '../../shared/focus.js';

export { saveMode };

export const homeStages = [
  { key: 'import', title: '导入视频', description: '读取视频，准备素材', weight: 8 },
  { key: 'speech', title: '识别台词', description: '本机离线识别，逐句定位时间', weight: 42 },
  { key: 'plot', title: '分析剧情', description: 'AI 梳理剧情时间线、人物关系和冲突', weight: 25 },
  { key: 'cast', title: '识别人物', description: 'AI 从画面中认出主要人物', weight: 18 },
  { key: 'draft', title: '进入写梗概', description: '创建视频项目，带入剧情和人物', weight: 7 },
];
export const castEpisodeLimit = 3;
export const castLimit = 8;

const FINISHED = ['done', 'skip', 'off'];
// The stages whose next step a stage's button is: 分析剧情 once 识别台词 is done.
const NEXT_STEP_OF = { plot: ['speech'] };
const RUNNING_SPEECH = ['extracting', 'uploading', 'submitting', 'recognizing'];
const POLL_MS = 1800;
// The program's answers when a series' uploaded video or folder, asked again, was not chosen.
const NOT_CHOSEN = ['未选择视频', '未选择文件夹'];
const guides = {
  import: '可以一次选多集，按文件名顺序排成第 1、2、3 集。',
  speech: '台词识别在这台电脑上离线运行，不上传音频；识别后可以在「台词」里搜索每一句。',
  plot: 'AI 读完台词后整理每集剧情、人物关系和冲突，结果可以在「剧情」里修改。',
  cast: 'AI 从画面里截出主要人物，写剧本时会带上他们的名字和样貌。',
  draft: '剧情和人物会带进新的视频项目，接着写梗概、出分镜。',
};

export function readMode(id) {
  try {
    return localStorage.getItem('tavio-drama-mode:' + id) === 'auto' ? 'auto' : 'manual';
  } catch (e) {
    return 'manual';
  }
}

// Episode recognition state, "" when the episode has no recognition row.
function asrState(ep) {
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


const SERIES_IMPORTING = 'importing';
const SERIES_RECOGNISING = 'asr_running';
// The model steps the program says run on the series (its detail's "step",
// whichever tab started them), by the stage they show as running.
const PLOT_LOCK = '正在分析剧情，完成后才能修改梗概';
const modelSteps = {
  analyze: ['plot', 'AI 正在阅读台词…', '正在分析剧情'],
  portraits: ['cast', 'AI 正在辨认画面中的人物…', '正在识别人物'],
};
// The stages the page's own model steps show as running, by their reasons.
const ownModelStages = { plot: '正在分析剧情', cast: '正在识别人物' };
// The program's answer for a series that is no longer there.
const SERIES_GONE = '剧集不存在';
// How often a loop of the page renews its hold of the series (the program
// lets a hold that is not renewed lapse, so a page that is gone holds nothing).
const STEP_RENEW_MS = 15000;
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
class SkipStage extends Error {}
// The page was left while a step ran.
class PageGone extends Error {}

function pageRoot() {
  return document.getElementById('page-drama-series');
}

function publishedDuration(offered) {
  const ui = window.CloudUI;
  const v = ui ? Number(ui.projectValue('drama-video', 'duration_seconds', NaN)) : NaN;
  if (Number.isFinite(v) && v > 0) return v;
  if (!offered || offered.includes(30)) return 30;
  return offered[0];
}

// CreateDramaVideo, then the chosen characters, then the figures.
export async function makeVideo(series, title, seconds, characters) {
  let video = await ctx.api().CreateDramaVideo(series.id, title, seconds);
  if (Array.isArray(characters) && characters.length) {
    video = await ctx.api().SaveDramaVideo({ ...video, character_ids: characters.map((c) => c.id) });
  }
  await ctx.refreshStats();
  return video;
}

// The new-video dialog; the new video, or null.
export async function createVideo(series, characters) {
  const ui = window.CloudUI;
  const offered = (ui ? ui.options('drama-video', 'duration_seconds', durations) : durations).map(Number).filter((n) => n > 0);
  const name = ctx.field('视频名称', ui ? ui.projectValue('drama-series', 'video_title', series.title) : series.title);
  name.input.maxLength = 120;
  if (ui) ui.bindField(name.input, 'drama-series', 'video_title', false);
  const wrap = ctx.el('label', 'block text-sm');
  wrap.appendChild(ctx.el('span', 'mb-1 block text-slate-600 dark:text-slate-300', '目标时长'));
  const select = document.createElement('select');
  select.className = 'design-input';
  const chosen = publishedDuration(offered);
  for (const s of offered) {
    const o = document.createElement('option');
    o.value = String(s);
    o.textContent = formatDuration(s) + ' · ' + s / 15 + ' 段';
    o.selected = s === chosen;
    select.appendChild(o);
  }
  if (ui) ui.bindField(select, 'drama-video', 'duration_seconds', false);
  wrap.appendChild(select);
  const body = ctx.el('div', 'space-y-3');
  body.append(name.wrap, ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', '目标时长，每段按 15 秒编写分镜'), wrap);
  let made = null;
  await ctx.dialog('新建视频', body, [
    { text: '取消', value: null, kind: 'secondary' },
    {
      text: '开始创作',
      kind: 'primary',
      run: async () => {
        made = await makeVideo(series, name.input.value.trim() || series.title, Number(select.value), characters);
        return true;
      },
    },
  ]);
  return made;
}

export function createSeriesHome(context) {
  let s = null; // the live page's state

  function live(mine) {
    return s && s === mine && ctx.epoch === mine.epoch && appState.currentView === 'drama-series';
  }

  function guard(mine) {
    if (!live(mine)) throw new PageGone();
  }

  // A wait that the page's clean-up releases at once.
  function wait(mine, ms) {
    return new Promise((resolve) => {
      const t = setTimeout(() => { mine.waits.delete(done); resolve(); }, ms);
      const done = () => { clearTimeout(t); resolve(); };
      mine.waits.add(done);
    }).then(() => guard(mine));
  }

  // The series' plot as a record, saved on the user's word; locked while
  // the plot is analysed. It goes beside the plot the user began from: one
  // another tab stored since is not overwritten, the save is refused with
  // the typing kept, and saved again it goes over.
  const plotKey = (mine) => `series:${mine.id}:plot`;
  function plotEdits(mine) {
    return recordEdits(plotKey(mine), {
      save: async (changes, known, onto, sent) => {
        await context.api().SaveDramaPlot(mine.id, { text: changes.plot, from: String(sent.from.plot ?? '') });
        if (mine.data) mine.data.series.plot = changes.plot;
        return { plot: changes.plot };
      },
      // Read after a refusal: the plot it stood against.
      reload: async () => {
        const d = await context.api().GetDramaSeries(mine.id);
        if (live(mine) && d && mine.data) mine.data.series.plot = (d.series && d.series.plot) || '';
        return { plot: (d && d.series && d.series.plot) || '' };
      },
    });
  }
  const plotEdited = (mine) => plotEdits(mine).unsaved;
  // The series' own controls that change or delete it or its items (a
  // character's 编辑 and 删除, a video's 删除, 删除剧集): locked while a model
  // step runs on it, the reason in view.
  const lockKey = (mine) => `series:${mine.id}:steps`;
  const seriesLock = (mine) => recordEdits(lockKey(mine));
  // A video's 删除: locked as the series, but of the steps on its videos only by its own.
  const videoLock = (mine, videoID) => recordEdits(`${lockKey(mine)}:video:${videoID}`);
  const followLock = (mine) => {
    for (const v of (mine.data && mine.data.videos) || []) kit.followSteps(videoLock(mine, v.id), seriesLockReasons(mine.data, mine.running, v.id));
    return kit.followSteps(seriesLock(mine), seriesLockReasons(mine.data, mine.running));
  };
  const plotText = (mine) => String(plotEdits(mine).work.plot || '');

  // The series as stored once the caller asked (a read made after its step).
  // A poll names the revision it last got: an unchanged series answers only
  // that, and the read gives the series already held; a changed one answers
  // what changed since, put into the series held (read whole when the page
  // took another series meanwhile).
  function fetchData(mine, polled) {
    return kit.freshRead(mine, async () => {
      const base = mine.data;
      let d = await context.api().GetDramaSeries(mine.id, polled && base ? base.revision || null : null);
      if (d && d.unchanged) return mine.data;
      if (d && d.changes) d = mine.data === base ? kit.mergePatched(base, d) : await context.api().GetDramaSeries(mine.id);
      if (live(mine) && d) {
        mine.data = d;
        plotEdits(mine).adopt({ plot: (d.series && d.series.plot) || '' });
        // The plot is locked while it is analysed, whichever tab started it.
        kit.followSteps(plotEdits(mine), d.step === 'analyze' ? [PLOT_LOCK] : []);
        followLock(mine);
      }
      return d;
    });
  }

  async function readModels(mine) {
    try {
      mine.models = (await context.api().GetDramaModelStatus()) || {};
    } catch (e) {
      mine.models = {};
    }
  }

  const stagesOf = (mine) => deriveStages(mine.data, mine.models, mine.live, mine.skipped);
  const stageOf = (mine, key) => stagesOf(mine).find((x) => x.key === key);
  // A step the series' stage states say runs (an import or a recognition,
  // started in another tab or before a reload) keeps the stages' buttons
  // away as the page's own steps do.
  const storedRuns = (mine) => seriesRunning(mine.data).length > 0;
  const busy = (mine) => mine.running.size > 0 || mine.autoBusy || storedRuns(mine);
  const setLive = (mine, key, state, note, fraction) => {
    mine.live[key] = { state, note, fraction: fraction ?? 0 };
    paint(mine);
  };

  // ---- steps ----

  async function doImport(mine, retryDownload) {
    const api = context.api();
    let t = (await api.GetMediaToolsDownload()) || {};
    if (t.state === 'idle' || (retryDownload && (t.state === 'failed' || t.state === 'cancelled'))) {
      await api.RetryMediaToolsDownload();
      t = (await api.GetMediaToolsDownload()) || {};
    }
    while (['checking', 'downloading', 'verifying'].includes(t.state)) {
      let note = '正在校验和安装媒体工具…';
      if (t.state === 'checking') note = '正在检查 FFmpeg 和 FFprobe…';
      if (t.state === 'downloading') {
        note = '正在下载 FFmpeg 和 FFprobe…';
        if (Number(t.total_bytes) > 0) note += ' ' + Math.min(100, Math.floor((Number(t.completed_bytes) * 100) / Number(t.total_bytes))) + '%';
      }
      setLive(mine, 'import', 'run', note, 0.2);
      await wait(mine, 1000);
      t = (await api.GetMediaToolsDownload()) || {};
    }
    guard(mine);
    if (t.state === 'waiting_activation') throw new Error('请登录后准备媒体工具，再重试导入');
    if (t.state === 'idle') throw new Error('媒体工具尚未开始准备，请重试导入');
    if (t.state === 'failed') throw new Error(t.message || '媒体工具下载失败，请重试导入');
    if (t.state === 'cancelled') throw new Error(t.message || '媒体工具下载已暂停，请重试导入以继续下载');
    setLive(mine, 'import', 'run', '正在读取视频…', 0.4);
    const d = await api.ImportDramaEpisodes(mine.id);
    guard(mine);
    if (!d || !Array.isArray(d.episodes) || !d.episodes.length) throw new Error('没有找到可导入的视频');
    mine.data = d;
  }

  async function doSpeech(mine) {
    const api = context.api();
    if (mine.data.series.analysis_status !== 'asr_running') {
      const settings = (await api.GetSpeechSettings()) || {};
      guard(mine);
      if (!settings.configured) {
        setLive(mine, 'speech', 'run', (settings.runtime_available === false && settings.message) || '首次使用需要下载约 229 MiB 本地语音模型');
        const ready = await context.speechSettings(true);
        guard(mine);
        if (!ready) throw new Error('语音模型还没有下载完成');
      }
      if ((mine.data.episodes || []).some((e) => asrState(e) === 'failed')) await api.RestartFailedDramaTranscription(mine.id);
      else await api.StartDramaTranscription(mine.id);
      guard(mine);
      await fetchData(mine);
    }
    delete mine.live.speech;
    paint(mine);
    while (mine.data.series.analysis_status === 'asr_running') {
      await wait(mine, 1500);
      try {
        await fetchData(mine);
      } catch (e) {
        // the next read tries again
      }
      guard(mine);
      paint(mine);
    }
    const p = speechProgress(mine.data.episodes);
    if (p.completed < p.total) throw new Error(p.failed ? p.failed + ' 集台词识别失败' : '台词识别已暂停');
  }

  async function doPlot(mine) {
    const m = mine.models || {};
    if (!m.text) throw new SkipStage(capabilityMessage(m, 'text') || '云端文字能力暂不可用');
    const analysed = () => {
      const eps = (mine.data.episodes || []).length;
      const good = ((mine.data.analysis && mine.data.analysis.episodes) || []).filter((e) => !e.error).length;
      return eps ? Math.min(1, good / eps) : 0;
    };
    setLive(mine, 'plot', 'run', 'AI 正在阅读台词…', analysed());
    // What was typed into the plot is saved first; then it waits for the analysis.
    const plot = plotEdits(mine);
    if (!(await plot.lock(PLOT_LOCK))) {
      plot.unlock(PLOT_LOCK);
      throw new Error(plot.failure || '梗概没有保存');
    }
    const timer = setInterval(async () => {
      try {
        await fetchData(mine);
      } catch (e) {
        return;
      }
      if (!live(mine) || !mine.running.has('plot')) return;
      const events = (mine.data.events || []).filter((e) => String(e.message || '').includes('分析'));
      const last = events[events.length - 1];
      setLive(mine, 'plot', 'run', last ? last.message : 'AI 正在阅读台词…', analysed());
    }, 1200);
    try {
      await context.api().AnalyzeDramaSeries(mine.id);
      guard(mine);
      await fetchData(mine);
      const a = mine.data.analysis || {};
      if (!String(mine.data.series.plot || '').trim() && a.plot) {
        // Only over the empty plot read: one another tab stored meanwhile stays.
        await context.api().SaveDramaPlot(mine.id, { text: a.plot, from: mine.data.series.plot || '' }).catch((e) => {
          if (readErrorMessage(e) !== CHANGED_SINCE_READ) throw e;
        });
        await fetchData(mine);
      }
    } finally {
      clearInterval(timer);
      plot.unlock(PLOT_LOCK);
    }
  }

  async function doCast(mine) {
    const m = mine.models || {};
    if (!m.vision) throw new SkipStage(capabilityMessage(m, 'vision') || '视觉识别暂不可用');
    const api = context.api();
    const episodes = [...(mine.data.episodes || [])].sort((a, b) => a.sequence - b.sequence).slice(0, castEpisodeLimit);
    const seen = new Set((mine.data.characters || []).map((c) => String(c.name || '').replace(/\s+/g, '')));
    let added = 0;
    let lastError = null;
    // The series names the step for the whole loop, between its model calls too.
    const hold = await holdSeries(mine, 'portraits');
    try {
      for (const ep of episodes) {
        if (added >= castLimit) break;
        hold.check();
        setLive(mine, 'cast', 'run', '正在查看第 ' + ep.sequence + ' 集画面…', added / castLimit);
        try {
          if (!(mine.data.frames || []).some((f) => f.episode_id === ep.id)) await api.ExtractDramaFrames(mine.id, ep.id);
          guard(mine);
          setLive(mine, 'cast', 'run', 'AI 正在辨认第 ' + ep.sequence + ' 集人物…', added / castLimit);
          const portraits = await api.SuggestDramaCharacters(mine.id, ep.id);
          guard(mine);
          for (const p of pickPortraits(portraits, seen, castLimit - added)) {
            try {
              await api.AddDramaFrameCharacter(mine.id, p.frame_id, p.name, p.description || '',
                p.crop && p.crop.width > 0 ? p.crop : { x: 0, y: 0, width: 1, height: 1 });
              added += 1;
            } catch (err) {
              lastError = err;
            }
          }
        } catch (err) {
          if (err instanceof PageGone) throw err;
          lastError = err;
        }
        await fetchData(mine).catch(() => {});
        guard(mine);
      }
    } finally {
      await hold.end();
    }
    if (!added && !(mine.data.characters || []).length) {
      if (lastError) throw lastError;
      throw new SkipStage('未识别到明确人物，可手动添加');
    }
  }

  // Holds the series for a step the page runs as a loop of calls: the
  // program names the step on it for every tab until end(), renewed while
  // the loop runs; check() throws once the hold was lost (it lapsed and
  // another step took the series).
  async function holdSeries(mine, step) {
    const api = context.api();
    if (!('BeginDramaSeriesStep' in api)) return { check() {}, end: async () => {} };
    const token = await api.BeginDramaSeriesStep(mine.id, step);
    let lost = null;
    const timer = setInterval(() => {
      api.RenewDramaSeriesStep(token).catch((err) => { lost = lost || err; });
    }, STEP_RENEW_MS);
    return {
      check() {
        if (lost) throw lost;
      },
      // Resolves once the program let the series go (a failure: it lapses).
      end() {
        clearInterval(timer);
        return api.EndDramaSeriesStep(token).catch(() => {});
      },
    };
  }

  async function doDraft(mine) {
    await fetchData(mine);
    guard(mine);
    const d = mine.data;
    let video = (d.videos || [])[0];
    if (!video) {
      const ui = window.CloudUI;
      const seconds = Number(ui ? ui.projectValue('drama-video', 'duration_seconds', 30) : 30) || 30;
      video = await makeVideo(d.series, d.series.title, seconds, d.characters || []);
    }
    guard(mine);
    await context.openVideo(video.id);
  }

  const steps = { import: doImport, speech: doSpeech, plot: doPlot, cast: doCast, draft: doDraft };

  // Runs one stage; true when the next stage may follow.
  async function runStage(mine, key, retryDownload) {
    if (mine.running.has(key)) return false;
    delete mine.skipped[key];
    mine.running.add(key);
    setLive(mine, key, 'run', '正在处理…');
    try {
      await steps[key](mine, retryDownload);
      mine.running.delete(key);
      delete mine.live[key];
      if (!live(mine)) return false;
      await fetchData(mine).catch(() => {});
      paint(mine);
      drawTab(mine, true);
      return true;
    } catch (err) {
      mine.running.delete(key);
      delete mine.live[key];
      if (err instanceof PageGone || !live(mine)) return false;
      if (err instanceof SkipStage) {
        mine.skipped[key] = err.message || '已跳过';
        paint(mine);
        return true;
      }
      // A video or folder asked again and not chosen leaves the stage as it was.
      if (NOT_CHOSEN.includes(readErrorMessage(err))) {
        paint(mine);
        return false;
      }
      // Refused because another step runs on the series (started in another
      // tab): the stages show that step, not a failure of this one.
      const refused = await kit.refusedWhileRunning(async () => {
        await fetchData(mine);
        return storedRuns(mine) ? [readErrorMessage(err)] : [];
      });
      if (!live(mine)) return false;
      if (refused) {
        context.toast(refused);
        paint(mine);
        return false;
      }
      mine.live[key] = { state: 'error', note: readErrorMessage(err), fraction: 0 };
      paint(mine);
      drawTab(mine, false);
      return false;
    }
  }

  async function autoRun(mine) {
    if (mine.autoBusy) return;
    mine.autoBusy = true;
    paint(mine);
    try {
      for (const key of ['import', 'speech', 'plot', 'cast']) {
        while (live(mine) && mine.mode === 'auto' && stageOf(mine, key).state === 'run') {
          await wait(mine, 1000);
          await fetchData(mine).catch(() => {});
        }
        if (!live(mine) || mine.mode !== 'auto') return;
        const st = stageOf(mine, key);
        if (FINISHED.includes(st.state)) continue;
        if (st.state === 'wait') return;
        if (!(await runStage(mine, key))) return;
      }
    } catch (err) {
      if (!(err instanceof PageGone)) throw err;
    } finally {
      mine.autoBusy = false;
      if (live(mine)) paint(mine);
    }
  }

  async function pressStage(mine, key, retryDownload) {
    const ok = await runStage(mine, key, retryDownload);
    if (ok && mine.mode === 'auto' && key !== 'draft' && live(mine)) autoRun(mine);
  }

  function skipStage(mine, key) {
    mine.skipped[key] = '已跳过';
    delete mine.live[key];
    paint(mine);
    if (mine.mode === 'auto') autoRun(mine);
  }

  // ---- drawing ----

  function stageButtons(mine, st) {
    const out = [];
    const status = mine.data.series.analysis_status;
    if (st.key === 'speech' && st.state === 'run' && status === 'asr_running') {
      const pause = context.button('暂停识别', async () => {
        await context.api().PauseDramaTranscription(mine.id);
        await fetchData(mine);
        paint(mine);
      }, 'secondary');
      // Pausing stops what 识别台词 started: neither takes the focus after the other.
      out.push(keyed(pause, 'stage-speech-pause', '!stage-speech'));
      return out;
    }
    if (busy(mine)) return out;
    // A stage's own button keeps one key through its names (识别台词, then
    // 重试); the next stage's takes the focus when it is done.
    const stageKey = (b, key) => keyed(b, 'stage-' + key, ...(NEXT_STEP_OF[key] || []).map((k) => 'stage-' + k));
    const run = (text, retry, kind = 'primary') => stageKey(context.button(text, () => pressStage(mine, st.key, retry), kind), st.key);
    const skip = () => context.button('跳过', () => skipStage(mine, st.key), 'secondary');
    const tab = (text, name) => context.button(text, () => { mine.tab = name; drawTab(mine, true); pageRoot().querySelector('.drama-tabs')?.scrollIntoView({ block: 'start' }); }, 'secondary');
    switch (st.key) {
      case 'import':
        if (st.state === 'error') out.push(run('重试导入', true));
        if (st.state === 'ready') out.push(run('导入视频'));
        if (st.state === 'done') out.push(run('扫描新增', false, 'secondary'));
        break;
      case 'speech':
        if (st.state === 'ready') out.push(run(speechProgress(mine.data.episodes).completed ? '继续识别' : '识别台词'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        break;
      case 'plot':
        if (st.state === 'ready') out.push(run('分析剧情'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        if (st.state === 'done') out.push(stageKey(tab('查看剧情', 'plot'), 'plot'));
        break;
      case 'cast':
        if (st.state === 'ready') out.push(run('识别人物'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'done' && mine.models.vision) out.push(run('再识别一次', false, 'secondary'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        if (['done', 'off', 'skip'].includes(st.state)) out.push(tab('管理人物', 'cast'));
        break;
      case 'draft':
        if (['ready', 'done', 'error'].includes(st.state)) out.push(run('进入写梗概'));
        break;
      default:
    }
    return out;
  }

  const icon = (st, i) => {
    if (st.state === 'done') return '✓';
    if (st.state === 'skip' || st.state === 'off') return '–';
    if (st.state === 'error') return '!';
    return String(i + 1);
  };

  function paintStages(mine, stages) {
    const list = mine.nodes.stages;
    stages.forEach((st, i) => {
      let card = list.querySelector(`[data-stage="${st.key}"]`);
      if (!card) {
        card = context.el('li', 'drama-stage');
        card.dataset.stage = st.key;
        const mark = context.el('span', 'drama-stage-icon');
        const text = context.el('div', 'min-w-0 flex-1');
        text.append(context.el('h4', 'font-semibold', st.title), context.el('p', 'text-xs text-slate-500 dark:text-slate-400', st.description),
          context.el('p', 'drama-stage-note mt-1 text-sm'));
        const bar = context.el('div', 'drama-stage-bar');
        bar.appendChild(context.el('span'));
        const actions = context.el('div', 'drama-stage-actions flex flex-wrap gap-2');
        card.append(mark, text, bar, actions);
        list.appendChild(card);
      }
      card.dataset.state = st.state;
      card.querySelector('.drama-stage-icon').textContent = icon(st, i);
      card.querySelector('.drama-stage-note').textContent = st.note;
      card.querySelector('.drama-stage-bar span').style.width = Math.round(100 * (FINISHED.includes(st.state) ? 1 : Math.min(1, Math.max(0, st.fraction || 0)))) + '%';
      const sig = JSON.stringify([st.state, st.note, mine.mode, !!mine.models.vision, mine.data.series.analysis_status, busy(mine)]);
      if (card.dataset.sig !== sig) {
        card.dataset.sig = sig;
        card.querySelector('.drama-stage-actions').replaceChildren(...stageButtons(mine, st));
      }
    });
  }

  function paintHero(mine, stages) {
    const n = mine.nodes;
    const runningStage = stages.find((x) => x.state === 'run');
    const failed = stages.find((x) => x.state === 'error');
    const next = nextStage(stages);
    const pct = homePercent(stages);
    const idle = !busy(mine) && !runningStage;
    if (idle && next && next.key === 'draft') n.orb.set(pct, 'done', '可以写梗概');
    else if (failed) n.orb.set(pct, 'error', '需要处理');
    else if (runningStage) n.orb.set(pct, 'run', runningStage.title);
    else n.orb.set(pct, '', '下一步');
    const keys = homeStages.map((x) => x.key);
    n.kicker.textContent = mine.autoBusy ? '自动制作中' : kit.stepKicker(keys, next ? next.key : '', !next);
    let headline = '全部完成';
    if (runningStage) headline = '正在' + runningStage.title;
    else if (failed) headline = failed.title + '没有完成';
    else if (next && next.key === 'draft') headline = '准备完成，可以开始写梗概';
    else if (next) headline = '下一步：' + next.title;
    n.headline.textContent = headline;
    let note = mine.mode === 'auto' ? '自动制作会依次完成各步，最后由你进入写梗概。' : '按顺序点击各步的按钮，每步完成后可以先检查结果。';
    if (runningStage) note = runningStage.note || guides[runningStage.key];
    else if (failed) note = failed.note;
    else if (next) note = guides[next.key];
    n.note.textContent = note;
    const videos = mine.data.videos || [];
    const showDraft = idle && ((next && next.key === 'draft') || videos.length > 0);
    const sig = String(showDraft);
    if (n.actions.dataset.sig !== sig) {
      n.actions.dataset.sig = sig;
      n.actions.replaceChildren(...(showDraft ? [context.button('进入写梗概', () => pressStage(mine, 'draft'), 'primary')] : []));
    }
    const eps = mine.data.episodes || [];
    const p = speechProgress(eps);
    n.panel.set([
      ['集数', eps.length + ' 集'],
      ['台词', p.completed + ' / ' + p.total + ' 集'],
      ['人物', (mine.data.characters || []).length + ' 位'],
      ['视频项目', videos.length + ' 个'],
    ]);
    const lines = [];
    if (mine.data.series.analysis_status === 'asr_running') {
      for (const ep of eps) for (const c of ep.transcript || []) lines.push({ ep, c });
      lines.sort((a, b) => a.ep.sequence - b.ep.sequence || a.c.start_seconds - b.c.start_seconds);
    }
    const newest = lines.slice(-3);
    const tsig = JSON.stringify(newest.map((l) => [l.ep.id, l.c.start_seconds, l.c.text]));
    if (n.ticker.dataset.sig !== tsig) {
      n.ticker.dataset.sig = tsig;
      n.ticker.replaceChildren(...newest.map((l) => context.el('p', 'truncate text-xs', '第' + l.ep.sequence + '集 ' + timecode(l.c.start_seconds) + ' ' + l.c.text)));
      n.ticker.hidden = !newest.length;
    }
  }

  function paintLog(mine) {
    const box = mine.nodes.log;
    const events = mine.data.events || [];
    const sig = JSON.stringify(events.map((e) => e.id));
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 35;
    box.replaceChildren(...events.map((e) => {
      const t = new Date(e.created_at);
      const time = Number.isFinite(t.getTime()) ? t.toLocaleTimeString('zh-CN', { hour12: false }) : '';
      const row = context.el('p', e.level === 'error' ? 'text-rose-600 dark:text-rose-300' : '', time + ' ' + (e.message || ''));
      if (e.level === 'error') row.dataset.level = 'error';
      return row;
    }));
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  function paint(mine) {
    if (!live(mine) || !mine.nodes) return;
    followLock(mine);
    const stages = stagesOf(mine);
    mine.nodes.title.textContent = mine.data.series.title || '';
    // While the page's own import runs the series reads as importing, not as ready with no episode.
    const importing = stages.some((x) => x.key === 'import' && x.state === 'run');
    mine.nodes.status.textContent = seriesStatusLabel(importing ? SERIES_IMPORTING : mine.data.series.analysis_status);
    paintStages(mine, stages);
    paintHero(mine, stages);
    paintLog(mine);
    for (const b of mine.nodes.modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mine.mode));
  }

  // ---- tabs ----

  const tabs = [
    { key: 'lines', title: '台词' },
    { key: 'plot', title: '剧情' },
    { key: 'cast', title: '人物' },
    { key: 'videos', title: '视频项目' },
  ];

  async function refreshHome(mine) {
    await fetchData(mine);
    paint(mine);
    drawTab(mine, true);
  }

  function linePlayer(mine, ep, cue) {
    const body = context.el('div', 'space-y-3');
    const video = document.createElement('video');
    video.className = 'w-full rounded-lg bg-black';
    video.controls = true;
    video.src = context.media(mine.id, 'asset', ep.asset_id);
    video.addEventListener('loadedmetadata', () => {
      video.currentTime = Number(cue.start_seconds) || 0;
      video.play().catch(() => {});
    }, { once: true });
    body.append(video, context.el('p', 'text-sm', cue.text));
    return context.dialog('第 ' + ep.sequence + ' 集 · 台词定位', body, [{ text: '关闭', value: null, kind: 'secondary' }]).then(() => {
      video.pause();
      video.removeAttribute('src');
      video.load();
    });
  }

  // The lines tab as blocks: the search bar and one per episode shown. A poll
  // redraws only the blocks whose data changed, and the search field the user
  // types in stays the same element.
  function linesBlocks(mine) {
    const eps = [...(mine.data.episodes || [])].sort((a, b) => a.sequence - b.sequence);
    const bar = () => {
      const row = context.el('div', 'flex flex-wrap gap-3');
      const search = document.createElement('input');
      search.className = 'design-input max-w-xs';
      search.placeholder = '搜索台词';
      search.setAttribute('aria-label', '搜索台词');
      search.value = mine.search;
      const filter = document.createElement('select');
      filter.className = 'design-input max-w-xs';
      filter.setAttribute('aria-label', '集数');
      filter.appendChild(new Option('全部集数', ''));
      for (const ep of eps) filter.appendChild(new Option('第 ' + ep.sequence + ' 集 · ' + ep.title, ep.id));
      filter.value = mine.filter;
      search.addEventListener('input', () => { mine.search = search.value; drawTab(mine, false); });
      filter.addEventListener('change', () => { mine.filter = filter.value; drawTab(mine, false); });
      row.append(search, filter);
      return row;
    };
    // While searching, only the episodes with a matching line are drawn.
    const matches = (ep) => (ep.transcript || []).some((c) => String(c.text || '').includes(mine.search));
    const shown = eps.filter((ep) => (!mine.filter || ep.id === mine.filter) && (!mine.search || matches(ep)));
    // One block per episode: a poll draws again only the episodes that changed.
    const blocks = [{ key: 'bar', sig: kit.dataSignature(eps.map((e) => [e.id, e.sequence, e.title])), build: bar }];
    for (const ep of shown) blocks.push({ key: 'episode:' + ep.id, sig: kit.dataSignature([ep, mine.search]), build: () => episodeLines(mine, ep) });
    if (mine.search && !shown.length) blocks.push({ key: 'none', build: () => context.el('p', 'mt-4 text-sm text-slate-500 dark:text-slate-400', '没有匹配台词') });
    return blocks;
  }

  // One episode's lines (those matching the search while searching).
  function episodeLines(mine, ep) {
    const card = context.el('section', 'design-card mt-4');
    card.dataset.episode = String(ep.sequence);
    const state = asrState(ep);
    card.appendChild(context.el('h4', 'font-semibold', '第 ' + ep.sequence + ' 集 · ' + ep.title));
    card.appendChild(context.el('p', 'text-xs text-slate-500 dark:text-slate-400', formatDuration(ep.duration_seconds) + ' · ' + (speechStateLabels[state] || '尚未识别')));
    if (ep.asr && ep.asr.last_error) card.appendChild(context.el('p', 'text-xs text-rose-600 dark:text-rose-300', ep.asr.last_error));
    const cues = ep.transcript || [];
    if (!cues.length) {
      let empty = '完成「识别台词」后在这里查看逐句台词';
      if (state === 'completed') empty = '识别完成，未检测到可转写台词';
      if (state === 'no_audio') empty = '该视频没有音轨';
      card.appendChild(context.el('p', 'mt-2 text-sm text-slate-500 dark:text-slate-400', empty));
    }
    for (const c of cues) {
      if (mine.search && !String(c.text || '').includes(mine.search)) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-line';
      b.title = timecode(c.start_seconds) + ' - ' + timecode(c.end_seconds) + ' 点击定位播放';
      b.append(context.el('span', 'font-mono text-xs text-slate-500', timecode(c.start_seconds)),
        context.el('span', 'text-xs text-slate-400', '第 ' + ep.sequence + ' 集'), context.el('span', '', c.text));
      b.addEventListener('click', () => linePlayer(mine, ep, c));
      card.appendChild(b);
    }
    return card;
  }

  async function savePlot(mine, text) {
    const e = plotEdits(mine);
    e.set('plot', text);
    if (!(await e.flush())) throw new Error(e.failure || '梗概没有保存');
  }

  function drawPlot(mine, root) {
    const a = mine.data.analysis || {};
    if (a.error) root.appendChild(context.el('p', 'text-sm text-rose-600 dark:text-rose-300', a.error));
    const eps = [...(mine.data.episodes || [])].sort((x, y) => x.sequence - y.sequence);
    const entries = (a.episodes || []).filter((e) => !e.error);
    let shown = 0;
    for (const ep of eps) {
      const entry = entries.find((e) => e.episode_id === ep.id);
      if (!entry) continue;
      shown += 1;
      const card = context.el('section', 'design-card mt-3');
      card.appendChild(context.el('h4', 'font-semibold', '第 ' + ep.sequence + ' 集 · ' + ep.title));
      const view = episodePlotView(entry, ep.duration_seconds);
      if (view.overview) card.appendChild(context.el('p', 'mt-1 text-sm', view.overview));
      for (const r of view.rows) {
        const row = context.el('p', 'mt-1 text-sm');
        const time = context.el('span', 'mr-2 font-mono text-xs text-slate-500', timecode(r.start) + '–' + timecode(r.end));
        time.title = r.start + ' - ' + r.end + ' 秒';
        row.append(time, r.text);
        card.appendChild(row);
      }
      for (const c of entry.characters || []) card.appendChild(context.el('p', 'mt-1 text-xs', c.name + '：' + (c.description || '')));
      for (const c of entry.conflicts || []) card.appendChild(context.el('p', 'mt-1 text-xs text-amber-700 dark:text-amber-300', '冲突 · ' + c));
      root.appendChild(card);
    }
    if (!shown) root.appendChild(context.el('p', 'text-sm text-slate-500 dark:text-slate-400', a.plot || '完成「分析剧情」后，在这里查看逐集剧情时间线。'));

    const panel = context.el('section', 'design-card mt-6');
    panel.appendChild(context.el('h4', 'font-semibold', '创作梗概'));
    panel.appendChild(context.el('p', 'text-xs text-slate-500 dark:text-slate-400', '写梗概时 AI 会以这里的内容作为原剧剧情。'));
    if (a.plot) {
      const same = (mine.data.series.plot || '') === a.plot && !plotEdited(mine);
      const apply = context.button(same ? '已应用当前分析' : '应用分析结果', async () => {
        if ((mine.data.series.plot || '').trim() || plotEdited(mine)) {
          if (!(await context.confirm('应用剧情分析', '将用分析结果替换当前创作梗概。', { destructive: true }))) return;
        }
        await savePlot(mine, a.plot);
        drawTab(mine, true);
      }, 'secondary');
      if (same) {
        apply.disabled = true;
        apply.dataset.unavailable = 'true';
      }
      panel.appendChild(plotEdits(mine).guard(apply));
    }
    const fold = document.createElement('details');
    fold.className = 'mt-3';
    fold.open = plotEdited(mine);
    const summary = document.createElement('summary');
    summary.className = 'cursor-pointer text-sm';
    summary.textContent = '查看或编辑创作梗概';
    const plot = plotEdits(mine);
    const area = context.field('创作梗概', plotText(mine), null, 'textarea');
    plot.bind(area.input, 'plot', { on: 'none' });
    area.input.rows = 7;
    area.input.classList.remove('h-28');
    const save = plot.guard(context.button('保存梗概', async () => {
      await savePlot(mine, area.input.value);
      context.toast('剧情已保存');
      drawTab(mine, true);
    }, 'primary'));
    const foot = context.el('div', 'mt-2 flex items-center gap-3');
    foot.append(save, plot.status());
    fold.append(summary, plot.note(), area.wrap, foot);
    panel.appendChild(fold);
    root.appendChild(panel);
  }

  function drawCast(mine, root) {
    const chars = mine.data.characters || [];
    const head = context.el('div', 'flex flex-wrap items-center gap-2');
    head.append(context.el('h4', 'mr-auto font-semibold', '人物参考 · ' + chars.length),
      context.button('从画面中选人物', () => openFrames(mine.data, () => refreshHome(mine)), 'secondary'),
      context.button('添加本地图片', async () => { if (await context.addCharacter(mine.id)) await refreshHome(mine); }, 'secondary'));
    root.appendChild(head);
    if (!chars.length) {
      root.appendChild(context.el('p', 'mt-3 text-sm text-slate-500 dark:text-slate-400', '完成「识别人物」，或从画面中手动选取、添加本地参考图。'));
      return;
    }
    const grid = context.el('div', 'mt-3 grid grid-cols-4 gap-3');
    for (const c of chars) {
      const card = context.el('div', 'drama-character design-card');
      card.dataset.characterId = c.id;
      const img = document.createElement('img');
      img.className = 'aspect-square w-full rounded-lg object-cover';
      img.alt = c.name || '';
      img.src = context.media(mine.id, 'character', c.id) + '?v=' + encodeURIComponent(c.updated_at || '');
      const actions = context.el('div', 'mt-2 flex gap-2');
      const lock = seriesLock(mine);
      actions.append(
        lock.guard(context.button('编辑', async () => {
          if (plotEdited(mine)) await savePlot(mine, plotText(mine));
          if (await context.editCharacter(c)) await refreshHome(mine);
        }, 'secondary')),
        lock.guard(context.button('删除', async () => {
          if (!(await context.confirm('删除人物', '删除人物“' + c.name + '”？正在被视频选用的人物需要先取消选择。', { destructive: true }))) return;
          await context.api().DeleteDramaCharacter(mine.id, c.id);
          await refreshHome(mine);
        }, 'danger')));
      card.append(img, context.el('p', 'mt-2 font-medium', c.name), context.el('p', 'text-xs text-slate-500 dark:text-slate-400', c.description || '未填写描述'), actions);
      grid.appendChild(card);
    }
    root.appendChild(grid);
  }

  function drawVideos(mine, root) {
    const videos = mine.data.videos || [];
    const eps = mine.data.episodes || [];
    const head = context.el('div', 'flex items-center gap-2');
    const create = context.button('新建视频', async () => {
      const v = await createVideo(mine.data.series, mine.data.characters || []);
      if (v) await context.openVideo(v.id);
    }, 'primary');
    if (!eps.length) {
      create.disabled = true;
      create.dataset.unavailable = 'true';
    }
    head.append(context.el('h4', 'mr-auto font-semibold', '视频项目 · ' + videos.length), create);
    root.appendChild(head);
    if (!videos.length) {
      root.appendChild(context.el('p', 'mt-3 text-sm text-slate-500 dark:text-slate-400',
        eps.length ? '还没有视频项目，点击「进入写梗概」或「新建视频」开始创作。' : '视频导入完成后即可新建项目。'));
      return;
    }
    const list = context.el('div', 'mt-3 grid grid-cols-3 gap-3');
    for (const v of videos) {
      const card = context.el('div', 'design-card');
      card.dataset.videoId = v.id;
      const actions = context.el('div', 'mt-3 flex gap-2');
      actions.append(
        context.button('继续创作', () => context.openVideo(v.id), 'primary'),
        videoLock(mine, v.id).guard(context.button('删除', async () => {
          if (!(await context.confirm('删除视频', '将删除“' + v.title + '”及其本地素材、草稿和成片。', { destructive: true }))) return;
          await context.api().DeleteDramaVideo(v.id);
          await context.refreshStats();
          await refreshHome(mine);
        }, 'danger')));
      card.append(context.el('p', 'font-medium', v.title),
        context.el('p', 'text-xs text-slate-500 dark:text-slate-400', '目标 ' + formatDuration(v.duration_seconds) + ' · ' + (v.segments || []).length + ' 段'), actions,
        videoLock(mine, v.id).note());
      list.appendChild(card);
    }
    root.appendChild(list);
  }

  function tabData(mine) {
    const d = mine.data;
    switch (mine.tab) {
      case 'plot': return JSON.stringify([d.analysis, d.episodes.map((e) => [e.id, e.duration_seconds]), d.series.plot]);
      case 'cast': return JSON.stringify(d.characters);
      default: return JSON.stringify([d.videos, d.episodes.length]);
    }
  }

  function drawTab(mine, force) {
    if (!live(mine) || !mine.nodes) return;
    const n = mine.nodes;
    for (const b of n.tabButtons) b.setAttribute('aria-selected', String(b.dataset.tab === mine.tab));
    if (mine.tab === 'plot' && plotEdited(mine) && !force) return;
    if (mine.tab === 'lines') {
      // Patched block by block, also after a stage finished: only a switch
      // from another tab starts it afresh.
      if (n.tab.dataset.drawn !== 'lines') n.tab.replaceChildren();
      n.tab.dataset.drawn = 'lines';
      n.tab.dataset.sig = '';
      kit.patchBlocks(n.tab, linesBlocks(mine));
      return;
    }
    n.tab.dataset.drawn = mine.tab;
    const sig = mine.tab + ':' + tabData(mine);
    if (!force && n.tab.dataset.sig === sig) return;
    n.tab.dataset.sig = sig;
    kit.keepingFocus(n.tab, () => {
      n.tab.replaceChildren();
      if (mine.tab === 'plot') drawPlot(mine, n.tab);
      else if (mine.tab === 'cast') drawCast(mine, n.tab);
      else drawVideos(mine, n.tab);
    });
  }

  // ---- the page ----

  function build(mine) {
    const root = pageRoot();
    kit.applyTheme(root, 'drama-series');
    const page = context.el('div', 'drama-home mx-auto max-w-6xl px-8 py-8');
    const header = context.el('div', 'flex flex-wrap items-center gap-2');
    const title = context.el('h2', 'text-2xl font-bold');
    const status = context.el('span', 'drama-series-status rounded-full bg-slate-100 px-3 py-1 text-xs dark:bg-white/10');
    const modeBox = context.el('div', 'drama-mode ml-auto flex items-center gap-1 rounded-xl border border-slate-200 p-1 text-sm dark:border-slate-700');
    modeBox.setAttribute('role', 'group');
    modeBox.setAttribute('aria-label', '制作方式');
    modeBox.appendChild(context.el('span', 'px-2 text-xs text-slate-500', '制作方式'));
    const modeButtons = [['manual', '手动制作'], ['auto', '自动制作']].map(([m, text]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-mode-button';
      b.dataset.mode = m;
      b.textContent = text;
      b.addEventListener('click', () => {
        if (mine.mode === m) return;
        mine.mode = m;
        saveMode(mine.id, m);
        paint(mine);
        if (m === 'auto') autoRun(mine);
      });
      modeBox.appendChild(b);
      return b;
    });
    header.append(
      context.button('返回', () => context.route('viral-drama'), 'secondary'),
      title,
      status,
      context.button('改名', async () => {
        const f = context.field('剧集名称', mine.data.series.title);
        f.input.maxLength = 120;
        await context.dialog('修改剧集名称', f.wrap, [
          { text: '取消', value: null, kind: 'secondary' },
          {
            text: '保存',
            kind: 'primary',
            run: async () => {
              mine.data.series = await context.api().RenameDramaSeries(mine.id, f.input.value);
              context.toast('剧集已改名');
              paint(mine);
              return true;
            },
          },
        ]).finally(formWork([f.input]));
      }, 'secondary'),
      modeBox,
      context.button('源文件夹', () => context.api().OpenDramaSourceFolder(mine.id), 'secondary'),
      seriesLock(mine).guard(context.button('删除剧集', async () => {
        if (!(await context.confirm('删除整个剧集', '将删除该剧集下的所有视频项目、本地素材和成片。原始文件不会被删除。', { destructive: true }))) return;
        if (mine.data.series.analysis_status === 'asr_running') await context.api().PauseDramaTranscription(mine.id);
        await context.api().DeleteDramaSeries(mine.id);
        dropEdits(plotKey(mine));
        dropEdits(lockKey(mine));
        await context.route('viral-drama');
        await context.refreshStats();
      }, 'danger')),
    );
    // The reason the series' own controls are locked, in view at its top.
    const lockNote = seriesLock(mine).note();

    const hero = context.el('section', 'drama-hero mt-6 grid grid-cols-[auto_1fr_auto] items-center gap-8 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
    const orb = kit.progressOrb('drama-series');
    const middle = context.el('div', 'min-w-0');
    const kicker = context.el('p', 'text-xs font-medium text-blue-600 dark:text-blue-300');
    const headline = context.el('h3', 'mt-1 text-xl font-bold');
    const note = context.el('p', 'mt-2 text-sm text-slate-600 dark:text-slate-300');
    const actions = context.el('div', 'mt-4 flex gap-2');
    const ticker = context.el('div', 'drama-ticker mt-3 space-y-1 rounded-lg bg-slate-50 p-2 dark:bg-white/5');
    ticker.hidden = true;
    middle.append(kicker, headline, note, actions, ticker);
    const panel = kit.heroPanel('本剧数据');
    hero.append(orb.root, middle, panel.root);

    const stages = context.el('ol', 'drama-stages mt-6 space-y-3');
    const logWrap = context.el('section', 'mt-6');
    logWrap.appendChild(context.el('h4', 'text-sm font-semibold', '运行日志'));
    const log = context.el('div', 'drama-log mt-2 max-h-40 overflow-y-auto rounded-xl bg-slate-50 p-3 font-mono text-xs dark:bg-white/5');
    logWrap.appendChild(log);

    const tabRow = context.el('div', 'drama-tabs mt-8 flex gap-2 border-b border-slate-200 dark:border-slate-800');
    tabRow.setAttribute('role', 'tablist');
    const tabButtons = tabs.map((t) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-tab';
      b.setAttribute('role', 'tab');
      b.dataset.tab = t.key;
      b.textContent = t.title;
      b.addEventListener('click', () => { mine.tab = t.key; drawTab(mine, true); });
      tabRow.appendChild(b);
      return b;
    });
    const tab = context.el('div', 'drama-tab-body mt-4');
    page.append(header, lockNote, hero, stages, logWrap, tabRow, tab);
    root.replaceChildren(page);
    mine.nodes = { title, status, modeButtons, orb, kicker, headline, note, actions, ticker, panel, stages, log, tabButtons, tab };
  }

  // The series was deleted in another tab or window: the page says so and
  // goes back to the library.
  async function leaveIfGone(mine, err) {
    if (!live(mine) || readErrorMessage(err) !== SERIES_GONE) return false;
    dropEdits(plotKey(mine));
    dropEdits(lockKey(mine));
    await context.goneBack('viral-drama', '剧集');
    return true;
  }

  function showMessage(text, withActions, mine) {
    const root = pageRoot();
    const box = context.el('div', 'mx-auto max-w-xl px-8 py-16 text-center');
    box.appendChild(context.el('p', 'text-lg', text));
    if (withActions) {
      const row = context.el('div', 'mt-6 flex justify-center gap-2');
      row.append(context.button('重新加载', () => open(mine.id), 'primary'), context.button('返回剧集库', () => context.route('viral-drama'), 'secondary'));
      box.appendChild(row);
    }
    root.replaceChildren(box);
  }

  async function open(id) {
    if (appState.currentView === 'drama-series' && typeof ctx.leave === 'function' && (await ctx.leave()) === false) return false;
    if (!(await context.route('drama-series'))) return false;
    if (typeof ctx.cleanup === 'function') {
      const previous = ctx.cleanup;
      ctx.cleanup = null;
      previous();
    }
    ctx.epoch += 1;
    const mine = {
      id, epoch: ctx.epoch, data: null, models: {}, mode: readMode(id), tab: 'lines',
      search: '', filter: '', live: {}, skipped: {}, running: new Set(), autoBusy: false, waits: new Set(), nodes: null, timer: null,
    };
    s = mine;
    showMessage('正在读取剧集…', false, mine);
    const onCaps = async () => {
      await readModels(mine);
      paint(mine);
    };
    window.addEventListener('tavio-capabilities-changed', onCaps);
    ctx.cleanup = () => {
      clearInterval(mine.timer);
      window.removeEventListener('tavio-capabilities-changed', onCaps);
      for (const release of [...mine.waits]) release();
      mine.waits.clear();
      if (s === mine) s = null;
      dropEdits(plotKey(mine));
      dropEdits(lockKey(mine));
    };
    ctx.leave = async () => {
      if (!plotEdited(mine)) return true;
      const choice = await context.dialog('剧情尚未保存', '保存当前编辑后再离开？', [
        { text: '继续编辑', value: 'stay', kind: 'secondary' },
        { text: '放弃修改', value: 'drop', kind: 'secondary' },
        { text: '保存并离开', kind: 'primary', value: 'save', run: async () => { await savePlot(mine, plotText(mine)); return true; } },
      ]);
      return choice === 'drop' || choice === 'save';
    };
    let data = null;
    let failure = null;
    await Promise.all([readModels(mine), fetchData(mine).then((d) => { data = d; }, (err) => { failure = err; })]);
    if (!live(mine)) return false;
    if (failure && (await leaveIfGone(mine, failure))) return false;
    if (!data) {
      showMessage('剧集读取失败', true, mine);
      return false;
    }
    build(mine);
    paint(mine);
    drawTab(mine, true);
    mine.polled = mine.data;
    mine.timer = setInterval(async () => {
      let d;
      try {
        d = await fetchData(mine, true);
      } catch (e) {
        await leaveIfGone(mine, e);
        return;
      }
      // The series the last poll drew, unchanged: nothing to draw.
      if (d === mine.polled) return;
      mine.polled = d;
      paint(mine);
      drawTab(mine, false);
    }, POLL_MS);
    const st = stageOf(mine, 'import');
    const status = mine.data.series.analysis_status;
    // An import that runs (started in another tab) is watched, not asked
    // for again: the poll shows its progress, and the tab that started it
    // goes on with the next steps. One left over from a stop is taken up.
    const importingElsewhere = status === 'importing' && !!mine.data.import;
    if (importingElsewhere) {
      paint(mine);
    } else if (st.state === 'ready' || st.state === 'error' || status === 'importing') {
      runStage(mine, 'import', false).then((ok) => { if (ok && mine.mode === 'auto') autoRun(mine); });
    } else if (mine.mode === 'auto') {
      autoRun(mine);
    } else if (status === 'asr_running') {
      runStage(mine, 'speech');
    }
    return true;
  }

  return { open, isLive: () => !!s };
}

// ---- registration on the page context

const home = createSeriesHome(ctx);
ctx.speechSettings = (() => {
  const show = createSpeechSettings(ctx);
  // The clone page passes {download: true}; the series home a plain flag.
  return (download, startup) => (download && typeof download === 'object'
    ? show(download.download === true, download.startup === true)
    : show(download === true, startup === true));
})();
ctx.home = { open: home.open, create: () => library.createSeries() };
ctx.openSeries = home.open;
registerView({ id: 'drama-series', title: '剧集', page: 'page-drama-series', sidebar: 'viral-drama', open: (...what) => home.open(...what) });

// What outside scripts reach of the series home.
export const outside = { openSeriesHome: home.open, openSeries: home.open, createVideo, makeVideo };
// Only the series data shown here lives in the page; nothing to restore.
export default home;
