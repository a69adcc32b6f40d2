// The video clone pages: the library ("video-clone") with the link box and
// the clone projects, and the project view ("clone-home") that leads a
// project through its six stages. Every outside text (titles, authors, fetch
// messages, model output) goes in as textContent.
//
// The page's state is one object (the studio): the context's tools, the
// project view open now and the library's drawing. The library, the stage
// cards, the steps, the tabs and the dialogs are modules of their own that
// take it; this module opens the project view and leaves it.
import * as kit from '../../shared/kit.js';
import { dropEdits } from '../../shared/edits.js';
import { currentRewrite, clipProgress, currentAnalysis } from './rules.js';
import { renderLibrary } from './library.js';
import { readMode, writeMode, load, reload, draw, show } from './project.js';
import { steps, autoRun } from './steps.js';
import { editsStored } from './rewrite.js';
import { syncBrowser } from './generate.js';

export {
  cloneStages,
  cloneGuides,
  platformLabels,
  ideaPresets,
  deleteLockReasons,
  rewriteLockReasons,
  stepRuns,
  timecode,
  sourceID,
  cloneShots,
  shotClip,
  latestTask,
  isActive,
  mergeCloneDetail,
  currentAnalysis,
  currentRewrite,
  clipProgress,
  cloneShotPrompt,
  publishText,
  splitTags,
  deriveCloneStages,
} from './rules.js';

const PROMPTS_KEY = 'tavio-clone-prompts:';
const POLL_MS = 2000;

export function createCloneStudio(ctx) {
  const { el, button } = ctx;
  const { appState, copyToClipboard, isCancelledChoice, keepPromptOnClipboard, readErrorMessage } = ctx.frame;
  const studio = {
    ctx,
    el,
    button,
    appState,
    copyToClipboard,
    isCancelledChoice,
    keepPromptOnClipboard,
    readErrorMessage,
    api: () => ctx.api(),
    // The library and the project view have their own page sections.
    page: (which) => document.getElementById(which === 'library' ? 'page-video-clone' : 'page-clone-home'),
    // The project view open now (null on the library).
    view: null,
    // The library's latest drawing: an older one that answers late is dropped.
    libraryDraw: 0,
    // What the library, the stages, the tabs and the dialogs reach through
    // the studio: opening a project, and the open project's read and drawing.
    create: (mode, start) => create(studio, mode, start),
    open: (id, start) => open(studio, id, start),
    load: (v) => load(studio, v),
    reload: (v) => reload(studio, v),
    draw: (v, quiet) => draw(studio, v, quiet),
    show: (v, tab) => show(studio, v, tab),
  };
  return { renderLibrary: () => renderLibrary(studio), create: studio.create, open: studio.open };
}

async function create(studio, mode, start) {
  const { ctx, api } = studio;
  const p = await api().CreateProject({ category: 'video-clone', title: '视频复刻', duration: '15 秒', status: '获取视频' });
  writeMode(p.id, mode);
  if (typeof ctx.refreshStats === 'function') ctx.refreshStats();
  await open(studio, p.id, start);
}

async function open(studio, id, start = {}) {
  const { ctx, el, button, api, page, readErrorMessage } = studio;
  // Where the project was opened from, for its page to go back to.
  const from = ctx.openedFrom((studio.view && studio.view.from) || 'video-clone');
  if (!(await ctx.route('clone-home'))) return;
  const v = { id, from, epoch: ctx.epoch, detail: null, running: {}, mode: readMode(id), tab: null, shot: '', prompts: kit.keptPrompts(PROMPTS_KEY + id) };
  dropEdits(`clone:${id}:`);
  studio.view = v;
  const root = page('home');
  if (!root) return;
  kit.applyTheme(root, 'clone-home');
  root.replaceChildren(el('p', 'p-8 text-slate-500', '正在读取项目…'));
  try {
    await load(studio, v);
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
  draw(studio, v);
  const poll = setInterval(async () => {
    if (v.epoch !== ctx.epoch) return;
    try {
      // An unchanged project is not drawn again.
      if ((await load(studio, v)) === false) return;
    } catch (err) {
      // A project deleted in another window: back to where it was opened from.
      if (v.epoch === ctx.epoch && /项目不存在$/.test(readErrorMessage(err))) {
        dropEdits(`clone:${id}:`);
        await ctx.goneBack(v.from);
        return;
      }
    }
    draw(studio, v, true);
  }, POLL_MS);
  const shell = window.tavioShell;
  if (shell && typeof shell.onFileDrop === 'function') {
    shell.onFileDrop(async (x, y, paths) => {
      if (studio.view !== v || v.tab !== 'generate' || !v.shot) return;
      if (paths.length !== 1) {
        ctx.toast('每次请拖入一个视频文件');
        return;
      }
      try {
        await api().ImportDroppedCloneShot(v.id, v.shot, paths[0]);
        await load(studio, v);
        draw(studio, v);
        ctx.toast('视频已用到当前镜头');
      } catch (err) {
        ctx.toast(err);
      }
    });
  }
  const releaseWindow = ctx.siteWindow(root, () => document.getElementById('clone-doubao-slot'), () => syncBrowser(studio, v));
  v.place = ctx.syncBrowser;
  ctx.cleanup = () => {
    clearInterval(poll);
    if (shell && typeof shell.offFileDrop === 'function') shell.offFileDrop();
    if (studio.view === v) studio.view = null;
    releaseWindow();
    dropEdits(`clone:${id}:`);
  };
  ctx.leave = () => editsStored(studio, v, '保存对照编辑中的修改后再离开？', '保存并离开');
  if (start.link) {
    if (await steps.fetchLink(studio, v, start.link)) autoRun(studio, v);
  } else if (start.local) {
    if (await steps.uploadLocal(studio, v)) autoRun(studio, v);
  } else {
    autoRun(studio, v);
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
