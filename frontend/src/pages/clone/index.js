// The video clone pages: the library ("video-clone") with the link box and
// the clone projects, and the project view ("clone-home") that leads a
// project through its six stages. Every outside text (titles, authors, fetch
// messages, model output) goes in as textContent.
import * as kit from '../../shared/kit.js';
import { recordEdits, dropEdits, formWork } from '../../shared/edits.js';

export const cloneStages = [
  { key: 'source', title: '获取视频', description: '粘贴抖音、小红书链接，或上传本地视频' },
  { key: 'split', title: '拆解视频', description: '切分镜头、截取关键帧、识别台词' },
  { key: 'analyze', title: 'AI 解析', description: '拆出爆点结构、镜头画面和文案风格' },
  { key: 'rewrite', title: '创新改写', description: '保留结构和节奏，逐镜头创新' },
  { key: 'generate', title: '生成镜头', description: '保留原画面，或用豆包生成新镜头' },
  { key: 'compose', title: '合成成片', description: '本地合成，导出成片和发布文案' },
];
const stageKeys = cloneStages.map((s) => s.key);

export const cloneGuides = {
  source: '抖音和小红书的作品直接粘贴分享链接，视频号请先保存到本地再上传。',
  split: '镜头按画面变化自动切分，台词在本机识别。切得不准可以在「镜头」里拖动边界。',
  analyze: 'AI 会看每个镜头的关键帧，找出开头怎么抓人、哪里反转、结尾怎么引导。',
  rewrite: '可以写一句创新方向，例如换个产品或换个故事；不写就按原结构自由发挥。',
  generate: '每个新镜头都有现成的提示词，在内置豆包里生成后，下载的视频会自动对上镜头。',
  compose: '没有新视频的镜头会用原画面代替，合成后还可以替换镜头再合成。',
};

export const platformLabels = { douyin: '抖音', xiaohongshu: '小红书', local: '本地上传' };

export const ideaPresets = [
  '同样的结构，换一个产品或行业',
  '换人物和场景，讲一个新故事',
  '更搞笑、反转更强',
  '更走心、更有共鸣',
  '改成干货教程',
];

const MODE_KEY = 'tavio-clone-mode:';
const PROMPTS_KEY = 'tavio-clone-prompts:';
const beatColours = ['bg-rose-400', 'bg-amber-400', 'bg-emerald-400', 'bg-sky-400', 'bg-violet-400', 'bg-slate-400'];
const ZOOM_KEY = 'tavio-doubao-zoom';
const POLL_MS = 2000;
const ACTIVE = ['pending', 'running', 'retry_wait'];
const SHOT_FIELDS = ['keep', 'scene', 'dialogue', 'text', 'prompt'];

// Why the rewrite cannot be changed while a step runs on the project,
// whichever page or tab started it: a task of the project (its
// composition, a shot's video) or the rewrite itself.
const COMPOSE_LOCK = '正在合成成片，合成结束后才能修改对照编辑';
const REWRITE_LOCK = '正在创新改写，改写完成后才能修改对照编辑';
const rewriteLocks = {
  clone_compose: COMPOSE_LOCK,
  clone_shot_video: '正在生成镜头视频，完成后才能修改对照编辑',
  '*': '正在处理项目任务，完成后才能修改对照编辑',
  rewrite: REWRITE_LOCK,
};
// The project's own steps that run (the detail's "steps"), by the stage they
// show as running and its note.
const runningSteps = {
  detect: ['split', '正在切分镜头…', 0.15],
  frames: ['split', '正在截取关键帧…', 0.4],
  transcribe: ['split', '正在本机识别台词…', 0.7],
  analyze: ['analyze', '正在把关键帧发给 AI 解析…', 0.3],
  rewrite: ['rewrite', 'AI 正在逐镜头改写…', 0.3],
};

// Why the project cannot be deleted now: a step runs on it, whichever tab
// started it (the detail's steps and task rows), or one of the page's own
// (getting the video is stopped by the delete instead).
const taskTitles = { clone_compose: '合成成片', clone_shot_video: '生成镜头' };
export function deleteLockReasons(detail, running) {
  const out = [];
  const add = (title) => {
    const why = `正在${title}，完成后才能删除项目`;
    if (!out.includes(why)) out.push(why);
  };
  const title = (key) => (cloneStages.find((x) => x.key === key) || {}).title;
  for (const step of Array.isArray(detail?.steps) ? detail.steps : []) if (runningSteps[step]) add(title(runningSteps[step][0]));
  for (const t of detail?.workspace?.tasks || []) if (ACTIVE.includes(t.status)) add(taskTitles[t.kind] || '处理项目任务');
  for (const [key, r] of Object.entries(running || {})) if (key !== 'source' && r && r.state === 'run' && title(key)) add(title(key));
  return out;
}

// The reasons of the steps that run on the project as the program stores
// them, that lock the rewrite.
export function rewriteLockReasons(detail) {
  return kit.runningReasons(rewriteLocks, { tasks: detail?.workspace?.tasks, stages: detail?.steps });
}

// Whether a step runs on the project, whoever started it: a task not ended,
// a step of its own, or a fetch.
export function stepRuns(detail) {
  return !!detail?.fetch?.running || (detail?.workspace?.tasks || []).some(isActive)
    || (Array.isArray(detail?.steps) && detail.steps.length > 0);
}

// ---- derived values of the project detail ----

// Whole seconds (down, at least 0) as minutes and two-digit seconds.
export function timecode(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function sourceID(detail) {
  try {
    const settings = JSON.parse(detail?.workspace?.project?.settings_json || '{}');
    return typeof settings.source_asset_id === 'string' ? settings.source_asset_id : '';
  } catch (e) {
    return '';
  }
}

export function cloneShots(detail) {
  const id = sourceID(detail);
  const list = detail?.workspace?.storyboards || [];
  return id ? list.filter((s) => s.source_asset_id === id) : [];
}

export function shotClip(shot) {
  return shot && shot.status === 'generated' ? shot.video_path || '' : '';
}

export function latestTask(detail, kind) {
  let best = null;
  for (const t of detail?.workspace?.tasks || []) {
    if (t.kind !== kind) continue;
    if (!best || String(t.created_at || '') >= String(best.created_at || '')) best = t;
  }
  return best;
}

export const isActive = (task) => !!task && ACTIVE.includes(task.status);

// The detail a page holds with a poll's answer in it: a whole answer
// replaces it; changes ("changes": true) are put into a copy, in which the
// workspace's lists nothing changed in are the same arrays as before, and the
// document and the source the same objects unless they changed.
export function mergeCloneDetail(held, answer) {
  if (!answer || !answer.changes) return answer;
  if (!held) return null;
  const out = { ...held, revision: answer.revision, fetch: answer.fetch, steps: answer.steps };
  const ws = kit.mergeWorkspace(held.workspace, { ...(answer.workspace || {}), changes: true });
  delete ws.revision;
  out.workspace = ws;
  if ('document' in answer) out.document = answer.document;
  if ('source' in answer) {
    if (answer.source) out.source = answer.source;
    else delete out.source;
  }
  return out;
}

function cutRevision(detail) {
  return detail?.workspace?.clone_cut_revision || '';
}

export function currentAnalysis(detail) {
  const a = detail?.document?.analysis;
  return a && a.timeline_revision === cutRevision(detail) ? a : null;
}

export function currentRewrite(detail) {
  const r = detail?.document?.rewrite;
  return r && r.timeline_revision === cutRevision(detail) ? r : null;
}

export function clipProgress(detail) {
  const rewrite = currentRewrite(detail);
  const byID = new Map(cloneShots(detail).map((s) => [s.id, s]));
  let need = 0;
  let have = 0;
  for (const n of rewrite?.shots || []) {
    if (n.keep) continue;
    need += 1;
    if (shotClip(byID.get(n.shot_id))) have += 1;
  }
  return { need, have };
}

function portraitOf(detail) {
  const s = detail?.source;
  return !s || Number(s.height || 0) >= Number(s.width || 0);
}

// The text sent to Doubao for one new shot.
export function cloneShotPrompt(shot, newShot, portrait) {
  const lines = [String(newShot?.prompt || newShot?.scene || '').trim()];
  if (newShot?.text) lines.push('画面文字：' + newShot.text);
  if (newShot?.dialogue) lines.push('台词/旁白：' + newShot.dialogue);
  const secs = Math.max(1, Math.round(Number(shot?.source_duration_seconds) || 1));
  lines.push((portrait ? '竖屏 9:16' : '横屏 16:9') + `，镜头约 ${secs} 秒，画面连贯，不要额外字幕和水印。`);
  return lines.filter((l) => l !== '').join('\n');
}

export function publishText(rewrite) {
  const tags = (rewrite?.tags || []).map((t) => String(t).trim()).filter(Boolean).map((t) => '#' + t).join(' ');
  return [rewrite?.title, rewrite?.caption, tags].map((t) => String(t || '').trim()).filter(Boolean).join('\n\n');
}

// The tags field: split at white space, commas and number signs; the first 12.
export function splitTags(text) {
  return String(text || '')
    .split(/[\s,，#＃]+/u)
    .filter((t) => t !== '')
    .slice(0, 12);
}

function transcriptCurrent(detail) {
  const doc = detail?.document || {};
  return doc.transcript_asset === sourceID(detail) && ['done', 'no_audio'].includes(doc.transcript_state);
}

function mb(bytes) {
  return (Number(bytes) / (1024 * 1024)).toFixed(1);
}

// The six stages of the detail, then the notes of steps running in this page.
export function deriveCloneStages(detail, running = {}) {
  const st = {};
  const set = (key, state, note = '', fraction = 0) => {
    st[key] = { state, note, fraction };
  };
  const doc = detail?.document || {};
  const fetch = detail?.fetch || {};
  const shots = cloneShots(detail);

  if (fetch.running) {
    let note = fetch.message || '';
    let fraction = 0.3;
    if (fetch.stage === 'downloading' && Number(fetch.received) > 0) {
      note += ' ' + mb(fetch.received) + (Number(fetch.total) > 0 ? ' / ' + mb(fetch.total) : '') + ' MB';
      if (Number(fetch.total) > 0) fraction = Number(fetch.received) / Number(fetch.total);
    }
    set('source', fetch.stage === 'login' ? 'wait-user' : 'run', note, fraction);
  } else if (detail?.source) {
    const label = platformLabels[doc.source?.platform] || '视频';
    const secs = detail.source.duration_seconds || doc.source?.duration;
    let note = label + ' · ' + kit.formatDuration(secs);
    if (doc.source?.author) note += ' · @' + doc.source.author;
    set('source', 'done', note, 1);
  } else if (fetch.stage === 'failed') {
    set('source', 'error', fetch.message || '');
  } else {
    set('source', 'ready', '粘贴链接或上传本地视频');
  }

  const lines = (doc.transcript || []).length;
  if (st.source.state !== 'done') {
    set('split', 'wait', '获取视频后可拆解');
  } else if (shots.length && doc.frames_revision === cutRevision(detail) && transcriptCurrent(detail)) {
    set('split', 'done', doc.transcript_state === 'no_audio' ? `${shots.length} 个镜头 · 无台词` : `${shots.length} 个镜头 · ${lines} 句台词`, 1);
  } else if (doc.transcript_state === 'failed' && doc.transcript_asset === sourceID(detail)) {
    set('split', 'error', '台词识别失败：' + (doc.transcript_error || ''));
  } else {
    set('split', 'ready', shots.length ? `已切分 ${shots.length} 个镜头，继续截图和识别台词` : '点击开始拆解');
  }

  const analysis = currentAnalysis(detail);
  if (st.split.state !== 'done') set('analyze', 'wait', '拆解完成后可解析');
  else if (analysis) set('analyze', 'done', (analysis.topic || '已解析') + ` · ${(analysis.structure || []).length} 段结构`, 1);
  else set('analyze', 'ready', doc.analysis ? '镜头已重新拆解，请重新解析' : '');

  const rewrite = currentRewrite(detail);
  if (st.analyze.state !== 'done') {
    set('rewrite', 'wait', '解析完成后可改写');
  } else if (rewrite) {
    const kept = (rewrite.shots || []).filter((s) => s.keep).length;
    set('rewrite', 'done', `${(rewrite.shots || []).length - kept} 个新镜头 · ${kept} 个保留原画面`, 1);
  } else {
    set('rewrite', 'ready', doc.rewrite ? '镜头已重新拆解，请重新改写' : '');
  }

  const { need, have } = clipProgress(detail);
  if (st.rewrite.state !== 'done') set('generate', 'wait', '改写完成后生成新镜头');
  else if (need === 0) set('generate', 'done', '全部镜头沿用原画面', 1);
  else if (have === need) set('generate', 'done', `${need} 个新镜头已就绪`, 1);
  else set('generate', 'ready', `已就绪 ${have} / ${need} 个新镜头`, have / need);

  const compose = latestTask(detail, 'clone_compose');
  const output = detail?.workspace?.project?.output_path || '';
  const revisionOfTask = compose?.timeline_revision || '';
  if (st.rewrite.state !== 'done') set('compose', 'wait', '改写完成后可合成');
  else if (isActive(compose)) set('compose', 'run', `正在本地合成… ${Math.round(Math.min(1, Math.max(0, Number(compose.progress) || 0)) * 100)}%`, Number(compose.progress) || 0.05);
  else if (compose && compose.status === 'failed') set('compose', 'error', compose.error_message || '合成失败');
  else if (output && compose?.status === 'succeeded' && revisionOfTask === detail?.workspace?.clone_revision) set('compose', 'done', '成片已生成', 1);
  else if (output && compose?.status === 'succeeded') set('compose', 'ready', '镜头有更新，可以重新合成');
  else set('compose', 'ready', need > have ? `还有 ${need - have} 个新镜头没有视频，合成时用原画面代替` : '可以合成成片');

  // A step another page or tab started shows as running here too.
  for (const step of Array.isArray(detail?.steps) ? detail.steps : []) {
    const at = runningSteps[step];
    if (at && st[at[0]]) set(at[0], 'run', at[1], at[2]);
  }
  // The page's own step stands over what is stored, but for a step the
  // program already stores as running with its progress (the fetch, the
  // composition's task): that moves as it does in every other tab.
  const moving = { source: !!fetch.running, compose: st.compose.state === 'run' && isActive(compose) };
  for (const [key, r] of Object.entries(running || {})) {
    if (!st[key] || !r) continue;
    if (moving[key] && (r.state || 'run') === 'run') continue;
    st[key] = { state: r.state || 'run', note: r.note ?? '正在处理…', fraction: r.fraction ?? st[key].fraction };
  }
  return st;
}

const finished = (s) => s && (s.state === 'done' || s.state === 'skip');

// The tabs whose body shows the stages' states.
const STAGE_TABS = new Set(['analysis', 'result']);

const composeLine = (compose) => `正在本地合成… ${Math.round((Number(compose && compose.progress) || 0) * 100)}%`;

// ---- the page ----

export function createCloneStudio(ctx) {
  const { el, button } = ctx;
  const { appState, copyToClipboard, isCancelledChoice, keepPromptOnClipboard, readErrorMessage } = ctx.frame;
  const api = () => ctx.api();
  // The library and the project view have their own page sections.
  const page = (which) => document.getElementById(which === 'library' ? 'page-video-clone' : 'page-clone-home');

  function readMode(id) {
    try {
      return localStorage.getItem(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
    } catch (e) {
      return 'manual';
    }
  }
  function writeMode(id, mode) {
    try {
      localStorage.setItem(MODE_KEY + id, mode);
    } catch (e) {
      // the mode stays for this visit only
    }
  }

  // ---- library ----

  let libraryDraw = 0;
  async function renderLibrary() {
    if (appState.currentView !== 'video-clone') return;
    const root = page('library');
    if (!root) return;
    const draw = ++libraryDraw;
    let items = [];
    try {
      items = (await api().ListProjects('video-clone')) || [];
    } catch (err) {
      ctx.toast(err);
    }
    if (draw !== libraryDraw) return;
    kit.applyTheme(root, 'video-clone');
    root.replaceChildren();
    const box = document.createElement('textarea');
    box.className = 'design-input h-16 w-full';
    box.rows = 2;
    box.placeholder = '粘贴抖音或小红书的分享链接';
    const hint = el('p', 'mt-1 text-xs text-slate-500');
    box.addEventListener('input', async () => {
      const text = box.value.trim();
      if (!text) {
        hint.textContent = '';
        return;
      }
      try {
        const info = await api().CloneLinkInfo(text);
        if (box.value.trim() !== text) return;
        hint.textContent = '已识别：' + (info.label || '') + (info.id ? ' · 作品 ' + info.id : '');
      } catch (err) {
        if (box.value.trim() === text) hint.textContent = readErrorMessage(err);
      }
    });
    let mode = 'manual';
    const modeRow = el('div', 'mt-4 flex items-center gap-2 text-sm');
    modeRow.append(el('span', '', '制作方式'));
    for (const [value, text] of [['manual', '手动制作'], ['auto', '自动制作']]) {
      const b = button(text, () => {
        mode = value;
        for (const x of modeRow.querySelectorAll('button')) x.dataset.active = String(x === b);
      });
      b.dataset.active = String(value === mode);
      modeRow.appendChild(b);
    }
    const actions = [
      button('开始复刻', async () => {
        const text = box.value.trim();
        if (!text) throw new Error('请先粘贴分享链接，或上传本地视频');
        await api().CloneLinkInfo(text);
        await create(mode, { link: text });
      }, 'primary', true),
      button('上传本地视频', () => create(mode, { local: true })),
    ];
    // The link box, the way of making and the actions stand in the card.
    box.classList.add('mt-5');
    const hero = kit.launchHero(ctx, {
      view: 'video-clone',
      title: '刷到爆款，复刻成你自己的',
      highlight: '你自己的',
      sticker: '视频复刻',
      stats: kit.projectStats(items, { noun: '复刻' }),
      latest: items.length ? { item: kit.latestProject(items), open: (p) => open(p.id) } : null,
      steps: cloneStages.map((s) => s.title),
      body: [box, hint, modeRow],
      actions,
    });
    const login = el('p', 'mt-4 text-sm text-slate-500', '部分作品需要登录后才能获取：');
    login.append(
      button('登录抖音', () => api().OpenClonePlatformLogin('douyin')),
      button('登录小红书', () => api().OpenClonePlatformLogin('xiaohongshu')),
    );
    const shelf = kit.projectShelf(ctx, {
      title: '我的复刻',
      items,
      empty: '还没有复刻项目。粘贴一条爆款视频的分享链接试试。',
      open: (p) => open(p.id),
    });
    root.append(hero, login, shelf);
  }

  async function create(mode, start) {
    const p = await api().CreateProject({ category: 'video-clone', title: '视频复刻', duration: '15 秒', status: '获取视频' });
    writeMode(p.id, mode);
    if (typeof ctx.refreshStats === 'function') ctx.refreshStats();
    await open(p.id, start);
  }

  // ---- project view ----

  let view = null;

  // The project as stored once the caller asked (a read made after its step).
  // True when a new detail came. Each read names the revision the page holds:
  // an unchanged project answers only that, a changed one what changed since
  // (merged into what the page holds), and only a revision the program
  // cannot answer by its changes is read whole.
  function load(v) {
    return kit.freshRead(v, async () => {
      const d = await api().GetCloneProject(v.id, v.detail ? v.detail.revision || null : null);
      if (d && d.unchanged) return false;
      if (v.epoch === ctx.epoch) {
        v.detail = d && d.changes ? mergeCloneDetail(v.detail, d) : d;
        // The rewrite is locked while a step runs on it, whichever tab started it.
        kit.followSteps(rewriteEdits(v), rewriteLockReasons(v.detail));
        adoptRewrite(v);
      }
      return true;
    });
  }

  // The project read again after a step: a failed read is told, and the
  // page keeps what it showed.
  const reload = (v) => load(v).catch((err) => ctx.toast('项目读取失败：' + readErrorMessage(err)));

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Runs one stage step; done (on success) picks what the page shows next.
  // The last drawing comes after the busy flag and the tab are settled, so
  // the page never shows the state from before the step.
  async function runStage(v, key, step, done) {
    if (v.running[key] && v.running[key].state === 'run') return false;
    const before = v.running[key];
    v.running[key] = { state: 'run', note: '正在处理…' };
    v.busy = true;
    // Only the blocks the step's start changes are drawn again.
    draw(v, true);
    const settle = () => {
      v.busy = Object.values(v.running).some((r) => r && r.state === 'run');
    };
    try {
      await step((note, fraction) => {
        v.running[key] = { state: 'run', note, fraction };
        draw(v, true);
      });
      delete v.running[key];
      await reload(v);
      settle();
      if (done) done();
      draw(v, true);
      return true;
    } catch (err) {
      if (isCancelledChoice(err)) {
        // A cancelled file choice leaves the stage as it was.
        if (before) v.running[key] = before;
        else delete v.running[key];
        settle();
        draw(v, true);
        return false;
      }
      // Refused because another step runs on the project (started in another
      // tab): the stage shows that step, not a failure of this one.
      const refused = await kit.refusedWhileRunning(async () => {
        await reload(v);
        return stepRuns(v.detail) ? [readErrorMessage(err)] : [];
      });
      if (refused) {
        if (before) v.running[key] = before;
        else delete v.running[key];
        ctx.toast(refused);
      } else {
        v.running[key] = { state: 'error', note: String(err?.message || err) };
      }
      settle();
      draw(v, true);
      return false;
    }
  }

  // Whether a step runs on the project: one of this page, or one the
  // program says runs (started in another tab, or before a reload). The
  // stage and hero actions wait for it like for the page's own.
  const busyNow = (v) => !!v.busy || stepRuns(v.detail);

  const steps = {
    async fetchLink(v, link) {
      // The link stays in the link box until the video is fetched.
      v.link = link;
      return runStage(v, 'source', async (note) => {
        note('正在识别链接…', 0.1);
        await api().StartCloneFetch(v.id, link);
        await load(v);
        while (v.epoch === ctx.epoch && v.detail?.fetch?.running) {
          draw(v, true);
          await sleep(900);
          await load(v).catch(() => {});
        }
        if (v.detail?.fetch?.stage === 'failed') throw new Error(v.detail.fetch.message);
        v.link = '';
      });
    },
    async uploadLocal(v) {
      return runStage(v, 'source', async (note) => {
        note('请选择视频文件…');
        const asset = await api().ImportCloneLocalVideo(v.id);
        if (!asset) throw new Error('未选择视频');
      });
    },
    async split(v) {
      return runStage(v, 'split', async (note) => {
        if (!cloneShots(v.detail).length) {
          note('正在切分镜头…', 0.15);
          await api().DetectCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
          await load(v);
        }
        if (v.detail.document?.frames_revision !== cutRevision(v.detail)) {
          note(`正在截取 ${cloneShots(v.detail).length} 个镜头的关键帧…`, 0.4);
          await api().ExtractCloneFrames(v.id);
          await load(v);
        }
        if (!transcriptCurrent(v.detail)) {
          const speech = await api().GetSpeechSettings();
          if (!speech?.configured) {
            note('首次使用需要下载约 229 MiB 本地语音模型');
            const ready = typeof ctx.speechSettings === 'function' ? await ctx.speechSettings({ download: true }) : false;
            if (!ready) throw new Error('语音模型还没有下载完成');
          }
          note('正在本机识别台词…', 0.7);
          await api().TranscribeCloneSource(v.id);
          await load(v);
        }
      });
    },
    async resplit(v) {
      let message = '将按原视频重新检测镜头，已调整的镜头边界会被覆盖。';
      if (v.detail?.document?.analysis) message += '已有的 AI 解析和改写会失效，需要重新生成。';
      if (!(await ctx.confirm('重新切分镜头', message, { destructive: true }))) return false;
      const ok = await runStage(v, 'split', async (note) => {
        note('正在切分镜头…', 0.15);
        await api().DetectCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
      });
      return ok && steps.split(v);
    },
    async analyze(v) {
      const ok = await runStage(v, 'analyze', async (note) => {
        note('正在把关键帧发给 AI 解析，约需 30 秒到 2 分钟…', 0.3);
        await api().AnalyzeClone(v.id);
      }, () => { v.tab = 'analysis'; });
      return ok;
    },
    async rewrite(v, idea) {
      // A new rewrite replaces the working copy: edits not saved are asked about first.
      const e = rewriteEdits(v);
      if (e.unsaved && !(await ctx.confirm('重新改写', '对照编辑中还有未保存的修改，重新改写会覆盖它们。', { destructive: true }))) return false;
      discardEdits(e);
      return lockedWhile(v, REWRITE_LOCK, () => runStage(v, 'rewrite', async (note) => {
        note('AI 正在逐镜头改写，约需 30 秒到 2 分钟…', 0.3);
        await api().RewriteClone(v.id, String(idea || '').trim());
        v.idea = undefined;
      }, () => { v.tab = 'edit'; }));
    },
    async compose(v) {
      const { need, have } = clipProgress(v.detail);
      if (need > have && !(await ctx.confirm('合成成片', `还有 ${need - have} 个新镜头没有视频，合成时这些镜头会用原画面代替。继续合成？`))) return false;
      return lockedWhile(v, COMPOSE_LOCK, () => runStage(v, 'compose', async (note) => {
        note('正在提交合成…', 0.05);
        await load(v);
        await api().ComposeCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
        await load(v);
        // Each read answers what moved since the last (the task's progress).
        while (v.epoch === ctx.epoch && isActive(latestTask(v.detail, 'clone_compose'))) {
          draw(v, true);
          await sleep(1000);
          await load(v).catch(() => {});
        }
        const t = latestTask(v.detail, 'clone_compose');
        if (t && t.status === 'failed') throw new Error(t.error_message || '合成失败');
      }, () => { v.tab = 'result'; }));
    },
  };

  async function askIdea(v) {
    const area = document.createElement('textarea');
    area.className = 'design-input h-24 w-full';
    area.rows = 3;
    area.maxLength = 2000;
    area.value = v.idea ?? (v.detail?.document?.rewrite?.idea || '');
    area.placeholder = '例如：同样的街头采访结构，改成采访咖啡店老板；不填则由 AI 决定';
    const body = el('div');
    const chips = el('div', 'mt-2 flex flex-wrap gap-2');
    for (const p of ideaPresets) chips.appendChild(button(p, () => { area.value = p; }));
    body.append(area, chips, el('p', 'mt-2 text-xs text-slate-500', '保留原视频的结构、镜头数量和节奏，内容逐镜头创新。'));
    const go = await ctx.dialog('创新改写', body, [
      { text: '取消', value: null, kind: 'secondary' },
      { text: '开始改写', value: true, kind: 'primary' },
    ]);
    if (go) v.idea = area.value;
    return go ? area.value : null;
  }

  // Automatic mode: split, analysis and rewrite in order; never shots or compose.
  async function autoRun(v) {
    if (v.auto || v.mode !== 'auto') return;
    v.auto = true;
    draw(v);
    try {
      while (v.epoch === ctx.epoch && deriveCloneStages(v.detail, v.running).source.state === 'run') {
        await sleep(1000);
        await load(v).catch(() => {});
      }
      for (const key of ['split', 'analyze', 'rewrite']) {
        if (v.epoch !== ctx.epoch || v.mode !== 'auto') return;
        const s = deriveCloneStages(v.detail, v.running)[key];
        if (finished(s)) continue;
        if (s.state !== 'ready') return;
        const ok = key === 'rewrite' ? await steps.rewrite(v, '') : await steps[key](v);
        if (!ok) return;
      }
    } finally {
      v.auto = false;
      draw(v);
    }
  }

  // The rewrite as the edit model keeps it: one field per value the user
  // edits (the shots' by their id), with the revision it was read at.
  function rewriteRecord(r) {
    if (!r) return { revision: null };
    const out = { revision: r.revision, title: r.title || '', caption: r.caption || '', tags: r.tags || [] };
    for (const n of r.shots || []) for (const f of SHOT_FIELDS) out[`${n.shot_id}:${f}`] = f === 'keep' ? !!n.keep : n[f] || '';
    return out;
  }

  // The rewrite of the project with the changed fields put onto it.
  function withChanges(r, changes) {
    const next = JSON.parse(JSON.stringify(r));
    for (const [key, value] of Object.entries(changes)) {
      const at = key.lastIndexOf(':');
      if (at < 0) {
        next[key] = value;
        continue;
      }
      const shot = (next.shots || []).find((n) => n.shot_id === key.slice(0, at));
      if (shot) shot[key.slice(at + 1)] = value;
    }
    return next;
  }

  // The one working copy of the project's rewrite. A save reads the rewrite
  // as now stored (another tab may have saved it) and puts only the changed
  // fields onto it.
  function rewriteEdits(v) {
    return recordEdits(`clone:${v.id}:rewrite`, {
      // What changed goes beside what it was as read: the program puts it
      // onto the rewrite as stored then (another tab's shot stays) and refuses
      // a field another tab saved since this tab read it.
      save: async (changes, known, onto, sent) => {
        const d = await api().GetCloneProject(v.id);
        const r = currentRewrite(d);
        if (!r) throw new Error('镜头已重新拆解，这份改写已过期');
        const from = {};
        for (const k of Object.keys(changes)) if (sent.from[k] !== undefined) from[k] = sent.from[k];
        const doc = await api().SaveCloneRewrite(v.id, { ...withChanges(r, changes), from: withChanges(r, from) });
        return rewriteRecord(doc && doc.rewrite);
      },
      reload: async () => rewriteRecord(currentRewrite(await api().GetCloneProject(v.id))),
      onChange: (e) => paintEdits(v, e),
      onFailure: (err) => ctx.toast(err),
      // Saved on the user's word ("保存修改", or before a step that uses it).
      word: true,
    });
  }

  // The status line and the shown-or-hidden prompts of the edit tab follow
  // the working copy.
  function paintEdits(v, e) {
    const root = page('home');
    if (view !== v || !root) return;
    for (const n of root.querySelectorAll('[data-edit-status="rewrite"]')) {
      if (n.textContent !== e.statusText) n.textContent = e.statusText;
    }
    const work = e.work;
    for (const n of root.querySelectorAll('[data-prompt-of]')) n.hidden = !!work[`${n.dataset.promptOf}:keep`];
    const slot = root.querySelector('[data-lock-slot="rewrite"]');
    if (slot && !slot.firstChild) slot.appendChild(e.note());
  }

  // The stored rewrite of a fresh read, taken in by the working copy: the
  // changes not yet stored stay on top of it.
  function adoptRewrite(v) {
    const e = rewriteEdits(v);
    const fresh = rewriteRecord(currentRewrite(v.detail));
    if (e.state !== 'saving' && e.stored.revision !== fresh.revision) e.adopt(fresh);
  }

  // Runs step with the rewrite locked: what is typed is stored first, and no
  // field or button of the edit tab changes the rewrite behind the step.
  async function lockedWhile(v, reason, step) {
    const e = rewriteEdits(v);
    await e.lock(reason);
    try {
      return await step();
    } finally {
      // Another step may still run on the rewrite: only this one's lock ends.
      e.unlock(reason);
      if (view === v) {
        adoptRewrite(v);
        draw(v, true);
      }
    }
  }

  async function open(id, start = {}) {
    // Where the project was opened from, for its page to go back to.
    const from = ctx.openedFrom((view && view.from) || 'video-clone');
    if (!(await ctx.route('clone-home'))) return;
    const v = { id, from, epoch: ctx.epoch, detail: null, running: {}, mode: readMode(id), tab: null, shot: '', prompts: kit.keptPrompts(PROMPTS_KEY + id) };
    dropEdits(`clone:${id}:`);
    view = v;
    const root = page('home');
    if (!root) return;
    kit.applyTheme(root, 'clone-home');
    root.replaceChildren(el('p', 'p-8 text-slate-500', '正在读取项目…'));
    try {
      await load(v);
    } catch (err) {
      ctx.toast(err);
    }
    if (v.epoch !== ctx.epoch) return;
    if (!v.detail) {
      root.replaceChildren(el('p', 'p-8', '项目读取失败'), button('返回', () => ctx.route('video-clone')));
      return;
    }
    try {
      v.zoom = Number(await api().GetDramaBrowserZoom()) || 0.75;
    } catch (e) {
      v.zoom = 0.75;
    }
    v.tab = firstTab(v);
    draw(v);
    const poll = setInterval(async () => {
      if (v.epoch !== ctx.epoch) return;
      try {
        // An unchanged project is not drawn again.
        if ((await load(v)) === false) return;
      } catch (err) {
        // A project deleted in another window: back to where it was opened from.
        if (v.epoch === ctx.epoch && /项目不存在$/.test(readErrorMessage(err))) {
          dropEdits(`clone:${id}:`);
          await ctx.goneBack(v.from);
          return;
        }
      }
      draw(v, true);
    }, POLL_MS);
    const shell = window.tavioShell;
    if (shell && typeof shell.onFileDrop === 'function') {
      shell.onFileDrop(async (x, y, paths) => {
        if (view !== v || v.tab !== 'generate' || !v.shot) return;
        if (paths.length !== 1) {
          ctx.toast('每次请拖入一个视频文件');
          return;
        }
        try {
          await api().ImportDroppedCloneShot(v.id, v.shot, paths[0]);
          await load(v);
          draw(v);
          ctx.toast('视频已用到当前镜头');
        } catch (err) {
          ctx.toast(err);
        }
      });
    }
    const releaseWindow = ctx.siteWindow(root, () => document.getElementById('clone-doubao-slot'), () => syncBrowser(v));
    v.place = ctx.syncBrowser;
    ctx.cleanup = () => {
      clearInterval(poll);
      if (shell && typeof shell.offFileDrop === 'function') shell.offFileDrop();
      if (view === v) view = null;
      releaseWindow();
      dropEdits(`clone:${id}:`);
    };
    ctx.leave = () => editsStored(v, '保存对照编辑中的修改后再离开？', '保存并离开');
    if (start.link) {
      if (await steps.fetchLink(v, start.link)) autoRun(v);
    } else if (start.local) {
      if (await steps.uploadLocal(v)) autoRun(v);
    } else {
      autoRun(v);
    }
  }

  function firstTab(v) {
    const r = currentRewrite(v.detail);
    if (r) {
      const { need, have } = clipProgress(v.detail);
      return have < need ? 'generate' : 'edit';
    }
    if (currentAnalysis(v.detail)) return 'analysis';
    return 'source';
  }

  const tabs = [
    ['source', '原视频'],
    ['shots', '镜头'],
    ['lines', '台词'],
    ['analysis', '解析'],
    ['edit', '对照编辑'],
    ['generate', '生成镜头'],
    ['result', '成片'],
  ];

  function stageButtons(v, key, s) {
    const row = el('div', 'mt-3 flex flex-wrap gap-2');
    if (key === 'source') {
      if (s.state === 'run' || s.state === 'wait-user') row.appendChild(button('取消获取', () => api().CancelCloneFetch(v.id)));
      if (busyNow(v)) return row;
      if (s.state === 'done') {
        row.appendChild(button('更换视频', async () => {
          if (!(await ctx.confirm('更换原视频', '换成新的视频后，已拆解的镜头、台词和改写需要重新生成。', { destructive: true }))) return;
          v.running.source = { state: 'ready', note: '粘贴新链接或上传本地视频' };
          draw(v);
        }));
        return row;
      }
      if (s.state === 'ready' || s.state === 'error') {
        const link = document.createElement('input');
        link.className = 'design-input';
        link.placeholder = '粘贴抖音或小红书的分享链接';
        link.dataset.field = 'link';
        link.value = v.link || '';
        link.addEventListener('input', () => { v.link = link.value; });
        // The link as the page shows it: a redraw keeps the field being typed in.
        const typed = () => ((page('home') && page('home').querySelector('[data-stage="source"] [data-field="link"]')) || link).value.trim();
        row.append(
          link,
          button('获取视频', async () => {
            if (!typed()) throw new Error('请先粘贴分享链接');
            if (await steps.fetchLink(v, typed())) autoRun(v);
          }, 'primary'),
          button('上传本地视频', async () => {
            if (await steps.uploadLocal(v)) autoRun(v);
          }),
        );
      }
      return row;
    }
    if (busyNow(v)) return row;
    const again = s.state === 'error' ? '重试' : null;
    if (key === 'split') {
      if (s.state === 'done') row.append(button('重新切分镜头', () => steps.resplit(v)), button('查看镜头', () => show(v, 'shots')));
      else if (s.state !== 'wait') row.appendChild(button(again || '开始拆解', () => steps.split(v), 'primary'));
    } else if (key === 'analyze') {
      if (s.state === 'done') row.append(button('查看解析', () => show(v, 'analysis')), button('重新解析', () => steps.analyze(v)));
      else if (s.state !== 'wait') row.appendChild(button(again || '开始 AI 解析', () => steps.analyze(v), 'primary'));
    } else if (key === 'rewrite') {
      const go = async () => {
        const idea = await askIdea(v);
        if (idea !== null) await steps.rewrite(v, idea);
      };
      if (s.state === 'done') row.append(button('对照编辑', () => show(v, 'edit')), button('重新改写', go));
      else if (s.state !== 'wait') row.appendChild(button(again || '开始改写', go, 'primary'));
    } else if (key === 'generate') {
      if (s.state !== 'wait') row.appendChild(button(s.state === 'done' ? '查看镜头' : '去生成镜头', () => show(v, 'generate')));
    } else if (key === 'compose') {
      if (s.state === 'done') row.append(button('查看成片', () => show(v, 'result')), button('重新合成', () => steps.compose(v)));
      else if (s.state !== 'wait') row.appendChild(button(s.state === 'error' ? '重新合成' : '合成成片', () => steps.compose(v), 'primary'));
    }
    return row;
  }

  // Whether the edits of the rewrite are stored, or the user lets them go:
  // edits not saved ask before the user moves on.
  async function editsStored(v, question, saveText) {
    const e = rewriteEdits(v);
    if (!e.unsaved) return true;
    const a = await ctx.dialog('改写内容尚未保存', question, [
      { text: '继续编辑', value: 'stay', kind: 'secondary' },
      { text: '放弃修改', value: 'drop', kind: 'secondary' },
      { text: saveText, value: 'save', kind: 'primary', run: async () => {
        if (!(await e.flush())) throw new Error(e.failure || '改写没有保存');
      } },
    ]);
    if (a === 'drop') discardEdits(e);
    return a === 'save' || a === 'drop';
  }

  // Puts every field not yet stored back to what is stored.
  function discardEdits(e) {
    const stored = e.stored;
    const work = e.work;
    for (const f of Object.keys(work)) if (JSON.stringify(work[f]) !== JSON.stringify(stored[f])) e.set(f, stored[f]);
    // The fields show what is stored again.
    e.adopt(e.stored);
  }

  async function show(v, tab) {
    if (v.tab === 'edit' && tab !== 'edit') {
      if (!(await editsStored(v, '切换前保存对照编辑中的修改？', '保存'))) return;
      // The other tabs show the rewrite as now stored.
      await load(v).catch(() => {});
    }
    v.tab = tab;
    draw(v);
  }

  // Draws the project view as blocks (header, hero, stage cards, tab row, tab
  // body). A quiet drawing (the poll, a step's progress) redraws only the
  // blocks whose data changed and leaves a block the user is working in
  // (a focused or typed field, a playing video) as it is; any other drawing
  // follows what the user asked and draws every block afresh.
  // 删除项目, locked while a step runs on the project, the reason in view.
  const deleteLock = (v) => recordEdits(`clone:${v.id}:delete`);

  function draw(v, quiet = false) {
    if (view !== v || v.epoch !== ctx.epoch) return;
    const root = page('home');
    if (!root || !v.detail) return;
    kit.followSteps(deleteLock(v), deleteLockReasons(v.detail, v.running));
    const stages = deriveCloneStages(v.detail, v.running);
    // The blocks are signed with what they show: a step's note while it runs
    // (a fetch's progress) and the orb's percentage change in place, and a
    // change elsewhere in the project (its name) draws only the header.
    const shown = kit.dataSignature([cloneStages.map((x) => [stages[x.key].state, stages[x.key].state === 'run' ? '' : stages[x.key].note]),
      busyNow(v), v.mode, v.auto]);
    const p = v.detail.workspace.project || {};
    const header = () => {
      const row = el('div', 'flex flex-wrap items-center gap-2');
      const modes = el('div', 'drama-mode flex items-center gap-1 rounded-xl border border-slate-200 p-1 text-sm dark:border-slate-700');
      modes.setAttribute('role', 'group');
      modes.setAttribute('aria-label', '制作方式');
      modes.appendChild(el('span', 'px-2 text-xs text-slate-500 dark:text-slate-400', '制作方式'));
      for (const [mode, text] of [['manual', '手动制作'], ['auto', '自动制作']]) {
        const b = button(text, () => {
          if (v.mode === mode) return;
          v.mode = mode;
          writeMode(v.id, v.mode);
          draw(v);
          if (mode === 'auto') autoRun(v);
        });
        b.classList.add('drama-mode-button');
        b.dataset.mode = mode;
        b.dataset.active = String(v.mode === mode);
        b.setAttribute('aria-pressed', String(v.mode === mode));
        modes.appendChild(b);
      }
      row.append(
        button('返回', () => ctx.route('video-clone')),
        el('h2', 'text-xl font-bold', p.title || '视频复刻'),
        button('改名', () => rename(v)),
        modes,
        button('项目文件夹', () => api().OpenProjectFolder(v.id)),
        deleteLock(v).guard(button('删除项目', () => remove(v), 'danger')),
      );
      const block = el('div');
      block.append(row, deleteLock(v).note());
      return block;
    };
    kit.patchBlocks(root, [
      { key: 'header', sig: kit.dataSignature([p.title, v.mode]), build: header },
      { key: 'hero', sig: kit.dataSignature([shown, heroRows(v)]), build: () => heroBlock(v, stages) },
      { key: 'stages', sig: shown, build: () => stageCards(v, stages) },
      { key: 'tabs', sig: v.tab, build: () => tabRow(v) },
      { key: 'body', sig: kit.dataSignature(v.tab === 'edit' ? [v.tab, bodyData(v.detail, v.tab)]
        : [v.tab, v.shot, STAGE_TABS.has(v.tab) ? shown : null, bodyData(v.detail, v.tab), v.prompts.all]), build: () => {
        const body = el('div', 'mt-4');
        body.appendChild(tabBody(v));
        return body;
      } },
    ], !quiet);
    heroLive(v, stages);
    if (v.tab === 'edit') paintEdits(v, rewriteEdits(v));
    const compose = latestTask(v.detail, 'clone_compose');
    for (const line of root.querySelectorAll('[data-compose-progress]')) {
      const text = composeLine(compose);
      if (isActive(compose) && line.textContent !== text) line.textContent = text;
    }
    for (const card of root.querySelectorAll('.clone-stage[data-stage]')) {
      const key = card.dataset.stage;
      const note = card.querySelector('[data-stage-note]');
      const text = stages[key] ? stages[key].note || (cloneStages.find((x) => x.key === key) || {}).description || '' : '';
      if (note && note.textContent !== text) note.textContent = text;
    }
    // The slot may be drawn anew: the frame watches the new one and places the window.
    if (v.place) v.place();
    else syncBrowser(v);
  }

  // What the tab's body shows of the detail: not the fetch's progress, nor
  // the project's name and times, and the tasks only on the result tab. The
  // edit tab's fields show the stored rewrite through the edit model, so
  // there only the rewrite's shape counts: a save (this tab's or another's)
  // does not draw it again.
  function bodyData(d, tab) {
    const editing = tab === 'edit';
    const project = { ...((d.workspace || {}).project || {}) };
    delete project.title;
    delete project.updated_at;
    delete project.last_opened_at;
    // What a composition stores is shown on the result tab alone.
    if (tab !== 'result') for (const k of ['output_path', 'status', 'workflow_status']) delete project[k];
    let document = d.document;
    const r = document && document.rewrite;
    if (editing && r) {
      document = { ...document, rewrite: { idea: r.idea, timeline_revision: r.timeline_revision, shots: (r.shots || []).map((n) => n.shot_id) } };
    }
    // A running task's progress is drawn in place (the stage note, the orb,
    // the result tab's line): its moving does not draw the body again.
    const tasks = tab === 'result' ? (d.workspace.tasks || []).map((t) => ({ ...t, progress: undefined, updated_at: undefined, lease_until: undefined })) : undefined;
    return { ...d, fetch: undefined, revision: undefined, document, workspace: { ...d.workspace, project, tasks } };
  }

  function heroRows(v) {
    const p = v.detail.workspace.project || {};
    const { need, have } = clipProgress(v.detail);
    const src = v.detail.document?.source;
    return [
      ['镜头', `${cloneShots(v.detail).length} 个`],
      ['新镜头视频', need ? `${have} / ${need}` : '—'],
      ['原片', v.detail.source ? kit.formatDuration(v.detail.source.duration_seconds) : '—'],
      ['成片', p.output_path ? '已生成' : '未合成'],
      src && src.platform ? '来源：' + (platformLabels[src.platform] || '') + (src.title ? ' ' + src.title : '') : '',
    ];
  }

  function heroNote(v, stages) {
    const focus = cloneStages.find((s) => !finished(stages[s.key])) || cloneStages[cloneStages.length - 1];
    const failed = cloneStages.find((s) => stages[s.key].state === 'error');
    const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
    if (stages.source.state === 'wait-user') return String(v.detail.fetch?.message || '').replace(/[。.]$/u, '') + '。也可以取消后改用本地上传。';
    return runningStage || failed ? stages[(runningStage || failed).key].note : cloneGuides[focus.key];
  }

  // The hero's parts that follow a running step: its note and the orb.
  function heroLive(v, stages) {
    if (!v.hero || !v.hero.note.isConnected) return;
    const failed = cloneStages.find((s) => stages[s.key].state === 'error');
    const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
    v.hero.orb.set(kit.stagePercent(stages, stageKeys), failed ? 'error' : '', finished(stages.compose) ? '已出片' : failed ? '需要处理' : runningStage ? runningStage.title : '下一步');
    const note = heroNote(v, stages);
    if (v.hero.note.textContent !== note) v.hero.note.textContent = note;
  }

  function heroBlock(v, stages) {
    const focus = cloneStages.find((s) => !finished(stages[s.key])) || cloneStages[cloneStages.length - 1];
    const orb = kit.progressOrb('clone-home');
    const failed = cloneStages.find((s) => stages[s.key].state === 'error');
    const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
    let headline = '下一步：' + focus.title;
    if (stages.source.state === 'wait-user') headline = '请在弹出的窗口中登录或完成验证';
    else if (runningStage) headline = '正在' + runningStage.title;
    else if (failed) headline = failed.title + '没有完成';
    else if (finished(stages.compose)) headline = '成片已完成，可以导出和发布';
    else if (focus.key === 'analyze' && finished(stages.split)) headline = '拆解完成，下一步：AI 解析';
    else if (focus.key === 'generate' && finished(stages.rewrite)) headline = '改写完成，下一步：为新镜头生成视频';
    const rows = heroRows(v);
    const panel = kit.heroPanel('本项目数据');
    panel.set(rows.slice(0, 4));
    const hero = el('section', 'clone-hero mt-4 grid grid-cols-[auto_1fr_auto] gap-6 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
    const text = el('div');
    const note = el('p', 'mt-2 text-sm text-slate-500 dark:text-slate-400', heroNote(v, stages));
    text.append(
      el('div', 'text-xs text-blue-600 dark:text-blue-300', v.auto ? '自动制作中' : kit.stepKicker(stageKeys, focus.key, finished(stages.compose))),
      el('h3', 'mt-1 text-2xl font-bold', headline),
      note,
    );
    v.hero = { orb, note };
    if (rows[4]) text.appendChild(el('p', 'mt-1 text-xs', rows[4]));
    if (!busyNow(v)) {
      const next = el('div', 'mt-4 flex gap-2');
      if (focus.key === 'analyze' && stages.analyze.state === 'ready') next.append(button('开始 AI 解析', () => steps.analyze(v), 'primary'), button('查看镜头拆解', () => show(v, 'shots')));
      else if (focus.key === 'rewrite' && stages.rewrite.state === 'ready') next.append(button('开始创新改写', async () => {
        const idea = await askIdea(v);
        if (idea !== null) await steps.rewrite(v, idea);
      }, 'primary'), button('查看解析', () => show(v, 'analysis')));
      else if (focus.key === 'generate' && stages.generate.state === 'ready') next.append(button('去生成镜头', () => show(v, 'generate'), 'primary'), button('对照编辑', () => show(v, 'edit')));
      else if (focus.key === 'compose' && stages.compose.state === 'ready') next.appendChild(button('合成成片', () => steps.compose(v), 'primary'));
      else if (finished(stages.compose)) next.appendChild(button('查看成片', () => show(v, 'result'), 'primary'));
      text.appendChild(next);
    }
    hero.append(orb.root, text, panel.root);
    return hero;
  }

  function stageCards(v, stages) {
    const cards = el('div', 'mt-4 grid grid-cols-6 gap-3');
    cloneStages.forEach((s, i) => {
      const st = stages[s.key];
      const mark = st.state === 'done' ? '✓' : st.state === 'skip' ? '–' : st.state === 'error' ? '!' : String(i + 1);
      const card = el('div', 'clone-stage rounded-2xl border border-slate-200 bg-white p-3 dark:border-slate-800 dark:bg-ink-900');
      card.dataset.stage = s.key;
      card.dataset.state = st.state;
      const note = el('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', st.note || s.description);
      note.dataset.stageNote = 'true';
      card.append(el('div', 'text-xs', mark), el('div', 'font-semibold', s.title), note);
      card.appendChild(stageButtons(v, s.key, st));
      cards.appendChild(card);
    });
    return cards;
  }

  function tabRow(v) {
    const row = el('div', 'mt-6 flex gap-2');
    for (const [key, title] of tabs) {
      const b = button(title, () => show(v, key));
      b.dataset.active = String(v.tab === key);
      row.appendChild(b);
    }
    return row;
  }

  async function rename(v) {
    const input = document.createElement('input');
    input.className = 'design-input';
    input.maxLength = 80;
    input.value = v.detail.workspace.project.title || '';
    const body = el('div');
    body.append(el('label', 'text-sm', '项目名称'), input);
    // A refused or failed rename keeps the dialog open with the typed name.
    const go = await ctx.dialog('修改项目名称', body, [
      { text: '取消', value: null, kind: 'secondary' },
      { text: '保存', value: true, kind: 'primary', run: async () => {
        const title = input.value.trim();
        if (!title) throw new Error('请填写项目名称');
        // The name alone: the program puts it onto the project as stored now.
        await api().UpdateProject({ id: v.id, title });
      } },
    ]).finally(formWork([input]));
    if (!go) return;
    await load(v);
    draw(v);
  }

  async function remove(v) {
    if (!(await ctx.confirm('删除复刻项目', '将删除这个项目的原视频、镜头和成片。', { destructive: true }))) return;
    try {
      await api().CancelCloneFetch(v.id);
    } catch (e) {
      // no fetch to cancel
    }
    await api().DeleteProject(v.id);
    dropEdits(`clone:${v.id}:`);
    v.prompts.clear();
    await ctx.route('video-clone');
    if (typeof ctx.refreshStats === 'function') ctx.refreshStats();
    renderLibrary();
  }

  function linesOfShot(v, shot) {
    const start = Number(shot.source_start_seconds) || 0;
    const end = start + (Number(shot.source_duration_seconds) || 0);
    return (v.detail.document?.transcript || []).filter((c) => c.start_seconds < end && c.end_seconds > start).map((c) => c.text).join(' ');
  }

  function frame(v, shot) {
    if (v.detail.document?.frames_revision !== cutRevision(v.detail)) return el('div', 'h-24 w-40 rounded bg-slate-200 dark:bg-slate-700');
    const img = document.createElement('img');
    img.className = 'h-24 w-40 rounded object-cover';
    img.src = ctx.media(v.id, 'clone-frame', shot.id) + '?v=' + encodeURIComponent(v.detail.document.frames_revision);
    return img;
  }

  function tabBody(v) {
    const d = v.detail;
    const doc = d.document || {};
    const shots = cloneShots(d);
    const box = el('div', 'space-y-3');
    switch (v.tab) {
      case 'source': {
        if (!d.source) return el('p', 'text-slate-500', '获取视频后，在这里查看原视频和来源信息。');
        const video = document.createElement('video');
        video.controls = true;
        video.className = 'max-h-96 rounded';
        video.src = ctx.media(v.id, 'asset', d.source.id);
        const rows = kit.heroPanel('');
        rows.set([
          ['来源', platformLabels[doc.source?.platform] || '视频'],
          ['标题', doc.source?.title || d.source.original_name || ''],
          ['作者', doc.source?.author || ''],
          ['时长', kit.formatDuration(d.source.duration_seconds)],
          ['分辨率', `${d.source.width} × ${d.source.height}`],
          ...(doc.source?.page_url || doc.source?.url ? [['链接', doc.source.page_url || doc.source.url]] : []),
        ]);
        box.append(video, rows.root);
        return box;
      }
      case 'shots': {
        if (!shots.length) return el('p', 'text-slate-500', '完成「拆解视频」后，在这里查看每个镜头。');
        box.appendChild(el('p', '', `共 ${shots.length} 个镜头` + (doc.transcript_state === 'no_audio' ? '，原视频没有识别到台词' : '')));
        for (const s of shots) {
          const card = el('div', 'flex gap-3 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
          const start = Number(s.source_start_seconds) || 0;
          const len = Number(s.source_duration_seconds) || 0;
          const info = el('div');
          info.append(
            el('div', 'font-semibold', `镜头 ${s.sequence_num} · ${len.toFixed(1)}s`),
            el('div', 'text-xs text-slate-500', `${timecode(start)} - ${timecode(start + len)}`),
            el('p', 'text-sm', linesOfShot(v, s) || '无台词'),
          );
          card.append(frame(v, s), info);
          box.appendChild(card);
        }
        return box;
      }
      case 'lines': {
        const lines = doc.transcript || [];
        if (!lines.length) return el('p', 'text-slate-500', doc.transcript_state === 'no_audio' ? '原视频没有识别到台词。' : '完成「拆解视频」后，在这里查看逐句台词。');
        for (const c of lines) box.appendChild(el('p', 'text-sm', `${timecode(c.start_seconds)} - ${timecode(c.end_seconds)}  ${c.text}`));
        return box;
      }
      case 'analysis': {
        const a = currentAnalysis(d);
        if (!a) {
          box.appendChild(el('p', 'text-slate-500', doc.analysis ? '镜头已重新拆解，之前的解析已过期。' : cloneGuides.analyze));
          if (deriveCloneStages(d, v.running).analyze.state === 'ready') box.appendChild(button('开始 AI 解析', () => steps.analyze(v), 'primary'));
          return box;
        }
        const when = a.created_at ? new Date(a.created_at).toLocaleString('zh-CN', { hour12: false }) : '';
        box.append(el('p', 'text-xs text-slate-500', '解析于' + when + '。每个镜头的画面解析在「对照编辑」左侧。'), button('重新解析', () => steps.analyze(v)));
        for (const [title, value] of [['内容概括', a.summary], ['题材', a.topic], ['开头钩子', a.hook], ['爆点', (a.highlights || []).join('；')], ['文案风格', a.style], ['剪辑节奏', a.rhythm]]) {
          const card = el('div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
          card.append(el('div', 'text-xs text-slate-500', title), el('p', 'text-sm', value || ''));
          box.appendChild(card);
        }
        const beats = el('div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
        beats.appendChild(el('div', 'text-xs text-slate-500', `结构 · ${(a.structure || []).length} 段`));
        const secsOf = (b) => shots.filter((s) => s.sequence_num >= b.from_shot && s.sequence_num <= b.to_shot).reduce((n, s) => n + (Number(s.source_duration_seconds) || 0), 0);
        const total = (a.structure || []).reduce((n, b) => n + secsOf(b), 0) || 1;
        const bar = el('div', 'mt-2 flex h-3 overflow-hidden rounded-full');
        (a.structure || []).forEach((b, i) => {
          const part = el('div', beatColours[i % beatColours.length]);
          part.style.flexGrow = String(Math.max(0.02, secsOf(b) / total));
          bar.appendChild(part);
        });
        beats.appendChild(bar);
        for (const b of a.structure || []) {
          const range = b.to_shot > b.from_shot ? `镜头 ${b.from_shot}–${b.to_shot}` : `镜头 ${b.from_shot}`;
          const item = el('p', 'mt-1 text-sm');
          item.append(el('span', 'font-medium', b.name + ' '), document.createTextNode(`${range} · ${secsOf(b).toFixed(1)} 秒 ${b.purpose || ''}`));
          beats.appendChild(item);
        }
        box.appendChild(beats);
        return box;
      }
      case 'edit':
        return editTab(v);
      case 'generate':
        return generateTab(v);
      case 'result':
        return resultTab(v);
      default:
        return box;
    }
  }

  function editTab(v) {
    const d = v.detail;
    const box = el('div', 'space-y-3');
    if (!currentRewrite(d)) {
      box.appendChild(el('p', 'text-slate-500', d.document?.rewrite ? '镜头已重新拆解，之前的改写已过期。' : cloneGuides.rewrite));
      return box;
    }
    // The fields show the working copy and write into it, whichever drawing made them.
    const e = rewriteEdits(v);
    const w = e.work;
    const field = (label, key, max, rows, o) => {
      const wrap = el('label', 'block text-sm');
      const input = document.createElement(rows ? 'textarea' : 'input');
      input.className = 'design-input w-full';
      if (rows) input.rows = rows;
      input.maxLength = max;
      const format = (o && o.format) || ((x) => x || '');
      input.value = format(w[key]);
      // Kept in the working copy until "保存修改".
      e.bind(input, key, { ...o, on: 'none' });
      wrap.append(el('span', '', label), input);
      return wrap;
    };
    const ideaRow = el('div', 'flex items-center gap-2');
    const again = e.guard(button('换个方向重新改写', async () => {
      const idea = await askIdea(v);
      if (idea !== null) await steps.rewrite(v, idea);
    }));
    ideaRow.append(el('p', 'text-sm', '创新方向：' + (currentRewrite(d).idea || '由 AI 决定')), again);
    // The lock's reason in a slot of its own, so that the fields keep their places.
    const lockSlot = el('div');
    lockSlot.dataset.lockSlot = 'rewrite';
    lockSlot.appendChild(e.note());
    box.append(ideaRow, lockSlot);
    box.append(
      field('发布标题', 'title', 60, 0),
      field('发布文案', 'caption', 1000, 3),
      field('话题标签（空格分隔）', 'tags', 300, 0, {
        parse: splitTags,
        format: (tags) => (tags || []).join(' '),
      }),
    );
    const notes = new Map((currentAnalysis(d)?.shots || []).map((n) => [n.shot_id, n]));
    const byID = new Map(cloneShots(d).map((s) => [s.id, s]));
    for (const n of currentRewrite(d).shots || []) {
      const s = byID.get(n.shot_id);
      if (!s) continue;
      const id = n.shot_id;
      const row = el('div', 'clone-shot-row grid grid-cols-2 gap-3 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
      row.dataset.itemId = id;
      const left = el('div');
      const note = notes.get(id) || {};
      const start = Number(s.source_start_seconds) || 0;
      const len = Number(s.source_duration_seconds) || 0;
      left.append(frame(v, s), el('div', 'font-semibold', `镜头 ${s.sequence_num}`),
        el('p', 'text-xs text-slate-500', `${timecode(start)} - ${timecode(start + len)} · ${len.toFixed(1)}s`), el('p', 'text-xs', note.role || ''),
        el('p', 'text-sm', '画面：' + [note.scene, note.camera].filter(Boolean).join('；')), el('p', 'text-sm', '台词：' + (linesOfShot(v, s) || '无台词')));
      if (note.text) left.appendChild(el('p', 'text-sm', '文字：' + note.text));
      const right = el('div', 'space-y-2');
      const keep = document.createElement('input');
      keep.type = 'checkbox';
      keep.checked = !!w[`${id}:keep`];
      e.bind(keep, `${id}:keep`, { on: 'none' });
      const prompt = field('豆包提示词', `${id}:prompt`, 2000, 3);
      prompt.dataset.promptOf = id;
      prompt.hidden = !!w[`${id}:keep`];
      const keepRow = el('label', 'text-sm');
      keepRow.append(keep, document.createTextNode(' 保留原画面（不重新生成）'));
      right.append(keepRow, field('新画面', `${id}:scene`, 1000, 2), field('台词 / 旁白', `${id}:dialogue`, 1000, 2),
        field('画面文字', `${id}:text`, 300, 0), prompt);
      row.append(left, right);
      box.appendChild(row);
    }
    const bar = el('div', 'sticky bottom-0 flex items-center gap-2 bg-white p-3 dark:bg-ink-900');
    const status = el('span', 'text-sm', e.statusText);
    status.dataset.editStatus = 'rewrite';
    status.setAttribute('aria-live', 'polite');
    // The status follows the buttons: its changing text never moves them under the pointer.
    bar.append(e.guard(button('放弃修改', () => {
      discardEdits(e);
      draw(v);
    })), e.guard(button('保存修改', async () => {
      if (await e.flush()) ctx.toast('改写已保存');
    }, 'primary')), status);
    box.appendChild(bar);
    return box;
  }

  function generateTab(v) {
    const d = v.detail;
    const box = el('div', 'space-y-3');
    const r = currentRewrite(d);
    if (!r) return el('p', 'text-slate-500', '完成创新改写后，在这里为每个新镜头生成视频。');
    const byID = new Map(cloneShots(d).map((s) => [s.id, s]));
    const list = (r.shots || []).filter((n) => byID.has(n.shot_id));
    if (!list.some((n) => n.shot_id === v.shot)) {
      const pick = list.find((n) => !n.keep && !shotClip(byID.get(n.shot_id))) || list.find((n) => !n.keep) || list[0];
      v.shot = pick ? pick.shot_id : '';
    }
    const strip = el('div', 'flex flex-wrap gap-2');
    for (const n of list) {
      const s = byID.get(n.shot_id);
      const b = button(`镜头 ${s.sequence_num} ` + (n.keep ? '原画面' : shotClip(s) ? '已生成' : '待生成'), () => {
        v.shot = n.shot_id;
        draw(v);
      });
      b.dataset.active = String(n.shot_id === v.shot);
      strip.appendChild(b);
    }
    const { need, have } = clipProgress(d);
    // While a step runs on the rewrite, nothing here changes the shots behind it.
    const edits = rewriteEdits(v);
    const guard = (b) => edits.guard(b);
    box.append(strip, edits.note(), el('p', 'text-sm', `新镜头 ${have} / ${need} 已就绪。豆包生成的视频会按原镜头时长截取；没有视频的新镜头，合成时用原画面代替。`), guard(button('合成成片', () => steps.compose(v), 'primary')));
    const n = list.find((x) => x.shot_id === v.shot);
    if (!n) return box;
    const s = byID.get(n.shot_id);
    if (n.keep) {
      box.append(el('h4', 'font-semibold', '保留原画面'), el('p', 'text-sm', '合成时直接使用原视频的这段画面'), button('改为生成新画面', () => show(v, 'edit')));
      return box;
    }
    const text = cloneShotPrompt(s, n, portraitOf(d));
    const idx = list.indexOf(n) + 1;
    // An edit of the prompt stays the shot's while the prompt it was made
    // from is unchanged, whatever is drawn meanwhile.
    const shotID = n.shot_id;
    const panel = kit.promptPanel(ctx, {
      kicker: `镜头 ${idx} / ${list.length} · ${(Number(s.source_duration_seconds) || 0).toFixed(1)} 秒` + (shotClip(s) ? ' · 已有视频' : ''),
      title: n.scene || '新镜头',
      text: v.prompts.get(shotID, text) ?? text,
      change: (t) => {
        v.prompts.set(shotID, text, t);
        draw(v, true);
      },
      steps: ['发到豆包', '在豆包点发送', '下载视频，自动用到这个镜头'],
      send: (t) => sendToDoubao(v, n.shot_id, t),
      guard,
    });
    for (const b of panel.root.querySelectorAll('button')) if (b.textContent === '发到豆包') guard(b);
    const extras = el('div', 'flex gap-2');
    extras.appendChild(guard(button(shotClip(s) ? '换本地视频' : '用本地视频', async () => {
      await api().ChooseCloneShotVideo(v.id, n.shot_id);
      await load(v);
      draw(v);
    })));
    if (shotClip(s)) {
      extras.appendChild(guard(button('改用原画面', async () => {
        await api().ResetCloneShot(v.id, n.shot_id);
        ctx.toast('已改用原画面');
        await load(v);
        draw(v);
      })));
    }
    const compare = el('div', 'flex gap-3');
    compare.appendChild(frame(v, s));
    if (shotClip(s)) {
      const video = document.createElement('video');
      video.controls = true;
      video.className = 'h-40 rounded';
      video.src = ctx.media(v.id, 'clone-shot', s.id) + '?v=' + encodeURIComponent(shotClip(s));
      compare.appendChild(video);
    }
    const drop = el('div', 'rounded-xl border-2 border-dashed border-slate-300 p-6 text-center text-sm text-slate-500 dark:border-slate-700 dark:text-slate-400', '把视频拖到这里，用到当前镜头');
    const zoomRow = el('div', 'flex items-center gap-2');
    // The window keeps the zoom it answers (it may hold its own bounds).
    const setZoom = async (z) => {
      const asked = Math.min(1.5, Math.max(0.5, Math.round(z * 20) / 20));
      const answered = Number(await api().SetDramaBrowserZoom(asked));
      v.zoom = answered > 0 ? answered : asked;
      try {
        localStorage.setItem(ZOOM_KEY, String(v.zoom));
      } catch (e) {
        // kept for this visit
      }
    };
    zoomRow.append(el('span', 'text-sm', `豆包 · 镜头 ${s.sequence_num}`), button('-', () => setZoom(v.zoom - 0.05)), button('+', () => setZoom(v.zoom + 0.05)), button('重置', () => setZoom(0.75)));
    const slot = el('div', 'clone-doubao-slot h-[560px] rounded-xl border border-slate-200 dark:border-slate-800', '点「发到豆包」，豆包会在这里打开');
    slot.id = 'clone-doubao-slot';
    box.append(panel.root, extras, compare, drop, zoomRow, slot);
    return box;
  }

  // Places the shot's Doubao window over the page slot, or hides the windows
  // when there is no slot, no shot or a dialog is open. One run at a time; a
  // request made meanwhile runs once more after it.
  async function syncBrowser(v) {
    if (v.placing) {
      v.placeAgain = true;
      return;
    }
    v.placing = true;
    try {
      do {
        v.placeAgain = false;
        const slot = document.getElementById('clone-doubao-slot');
        if (view !== v || !slot || !v.shot || v.tab !== 'generate' || ctx.overlayShown()) {
          await ctx.windowCall('HideDramaBrowsers');
          continue;
        }
        const r = slot.getBoundingClientRect();
        const x = Math.max(0, r.left + 1);
        const y = Math.max(0, r.top + 1);
        const width = Math.max(0, Math.min(window.innerWidth, r.right - 1) - x);
        const height = Math.max(0, Math.min(window.innerHeight, r.bottom - 1) - y);
        await ctx.windowCall('SetDramaBrowserBounds', v.id, v.shot, {
          x, y, width, height, visible: width > 0 && height > 0, pixel_ratio: window.devicePixelRatio || 1,
        });
      } while (v.placeAgain);
    } catch (e) {
      // the window keeps its last place
    } finally {
      v.placing = false;
    }
  }

  async function sendToDoubao(v, shotID, text) {
    // On the browser road the prompt also waits on the clipboard, to paste by hand.
    await keepPromptOnClipboard(text);
    await rewriteEdits(v).flush();
    const state = await api().GetDramaBrowserState(v.id, shotID);
    const fresh = !state || !state.open;
    if (fresh) {
      await api().OpenCloneDoubao(v.id, shotID);
      syncBrowser(v);
    }
    await api().FillDoubaoPrompt(v.id, shotID, text);
    if (fresh) {
      for (const wait of [3000, 6000]) {
        setTimeout(() => {
          if (v.shot === shotID && v.epoch === ctx.epoch) api().FillDoubaoPrompt(v.id, shotID, text).catch(() => {});
        }, wait);
      }
    }
    ctx.toast(fresh ? '豆包已打开，提示词会自动填进输入框，登录后点发送' : '提示词已填进豆包，点发送即可');
  }

  function resultTab(v) {
    const d = v.detail;
    const box = el('div', 'grid grid-cols-2 gap-4');
    const left = el('div', 'space-y-2');
    const compose = latestTask(d, 'clone_compose');
    const output = d.workspace.project?.output_path || '';
    // While a step runs on the rewrite, nothing here composes or changes it.
    const edits = rewriteEdits(v);
    const guard = (b) => edits.guard(b);
    left.appendChild(edits.note());
    if (isActive(compose)) {
      const line = el('p', '', composeLine(compose));
      line.dataset.composeProgress = '';
      left.appendChild(line);
    } else if (output) {
      const video = document.createElement('video');
      video.controls = true;
      video.className = 'max-h-96 rounded';
      video.src = ctx.media(v.id, 'output', 'final') + '?v=' + encodeURIComponent(output + (compose?.id || ''));
      const facts = el('p', 'text-xs text-slate-500');
      video.addEventListener('loadedmetadata', () => {
        facts.textContent = `时长 ${kit.formatDuration(video.duration)} · 尺寸 ${video.videoWidth} × ${video.videoHeight}`;
      });
      left.append(video, facts, button('导出 MP4', async () => {
        const path = await api().ExportCloneOutput(v.id);
        if (path) ctx.toast('已导出：' + path);
      }, 'primary'), button('打开文件夹', () => api().OpenCloneOutputFolder(v.id)), guard(button('重新合成', () => steps.compose(v))));
      if (!finished(deriveCloneStages(d, v.running).compose)) left.appendChild(el('p', 'text-xs', '镜头在合成后有更新，重新合成后成片才会包含这些修改。'));
    } else {
      left.append(el('p', '', '还没有成片'), el('p', 'text-sm text-slate-500', cloneGuides.compose));
      if (currentRewrite(d)) left.appendChild(guard(button('合成成片', () => steps.compose(v), 'primary')));
    }
    if (compose && compose.status === 'failed') left.appendChild(el('p', 'text-sm text-red-600', '上次合成失败：' + (compose.error_message || '未知原因')));
    const right = el('div', 'space-y-2 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
    right.appendChild(el('h4', 'font-semibold', '发布文案'));
    const r = currentRewrite(d);
    if (!r) {
      right.appendChild(el('p', 'text-sm text-slate-500', '创新改写会同时写好标题、文案和话题标签。'));
    } else {
      right.append(el('p', 'font-semibold', r.title || '（未填写标题）'), el('p', 'text-sm', r.caption || ''),
        el('p', 'text-sm', (r.tags || []).map((t) => '#' + t).join(' ')),
        button('复制发布文案', async () => {
          await copyToClipboard(publishText(r));
          ctx.toast('发布文案已复制');
        }), guard(button('修改', () => show(v, 'edit'))));
    }
    box.append(left, right);
    return box;
  }

  return { renderLibrary, create, open };
}
