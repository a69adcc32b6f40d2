// The page context handed to every feature page, and the guarded navigation
// that the page's controls use: one navigation at a time, the open page may
// refuse to leave, and every completed change of page raises the epoch so
// that late answers can be dropped. It sits below every page: it imports no
// page of its own. Its element makers, site windows and dialogs are modules
// of their own below context/.
import * as kit from './kit.js';
import {
  appState, copyToClipboard, getGoApp, isCancelledChoice, keepPromptOnClipboard,
  navigateTo as frameNavigate, readErrorMessage, setText, showToast,
} from '../frame/main.js';
import { CloudUI } from '../frame/cloud-config.js';
import { hasView, setViewRoad, viewOf, viewTitle } from '../frame/views.js';
import { markWorking as working } from './focus.js';
import { refusedEdits } from './edits.js';
import { createGuide } from './guide.js';
import { ctx } from './context/ctx.js';
import { el, button, field } from './context/elements.js';
import { overlayShown, windowCall, placeSiteWindows, siteWindow } from './context/site-windows.js';
import { openDialogs, dropTyping, dropRefused, dialog, bindDialog, confirm } from './context/dialogs.js';

const NOT_READY = '本地服务尚未就绪，请稍后重试';

// The bridge, wrapped once per bridge object by the AI progress card when it is there.
const wrapped = new WeakMap();
function api() {
  const app = getGoApp();
  if (!app) throw new Error(NOT_READY);
  const guide = ctx.guide;
  if (!guide || typeof guide.wrap !== 'function') return app;
  if (!wrapped.has(app)) wrapped.set(app, guide.wrap(app));
  return wrapped.get(app);
}

function media(project, kind, id) {
  return '/media/' + encodeURIComponent(project) + '/' + kind + '/' + encodeURIComponent(id);
}

async function refreshStats() {
  const app = getGoApp();
  if (!app || !('GetProjectStats' in app)) return;
  try {
    const s = (await app.GetProjectStats()) || {};
    setText('stat-drama-count', s.drama_count ?? 0);
    setText('stat-project-count', s.total_projects ?? 0);
    setText('stat-output-count', s.output_count ?? 0);
  } catch (e) {
    // the counters keep their last figures
  }
}

// ---- guarded navigation ----

let routing = false;

async function route(view) {
  if (routing) return false;
  if (!hasView(view)) return false;
  if (view === appState.currentView) return frameNavigate(view);
  if (view === 'studio-home' && appState.studioCategory !== 'img-to-video') return false;
  routing = true;
  try {
    for (const [close, typed] of [...openDialogs]) {
      if (!typed()) continue;
      if (!(await dropTyping())) return false;
      close();
    }
    // A change refused for good and kept on screen (not yet let go with
    // "放弃这项修改") is lost by leaving, as by a reload: asked first.
    if (refusedEdits().length && !(await dropRefused())) return false;
    // What the view being left asks, as registered and as its open set it.
    const registered = (viewOf(appState.currentView) || {}).leave;
    for (const leave of [registered, ctx.leave]) {
      if (typeof leave !== 'function') continue;
      let ok;
      try {
        ok = await leave(view);
      } catch (err) {
        ctx.toast(err);
        ok = false;
      }
      if (ok === false) return false;
    }
    CloudUI.usePending();
    if (!CloudUI.enabled(view)) {
      showToast('该模块暂不可用');
      return false;
    }
    const cleanup = ctx.cleanup;
    ctx.leave = null;
    ctx.cleanup = null;
    if (typeof cleanup === 'function') {
      try {
        cleanup();
      } catch (e) {
        console.error(e);
      }
    }
    ctx.epoch += 1;
    return frameNavigate(view);
  } finally {
    routing = false;
  }
}

// ---- a record deleted elsewhere ----

// What the sentence calls the page a record's page goes back to, where its
// heading's title would not say it (else the title, as its heading shows it).
const backPlaces = { home: '首页', works: '我的作品', 'creation-video': '生视频', 'viral-drama': '剧集库', 'drama-series': '剧集主页' };
const placeName = (view) => backPlaces[view] || viewTitle(view) || '项目列表';

// The pages that show one record: a record's page opened from one of them
// goes back to its own list instead.
const RECORD_PAGES = ['drama-series', 'drama-video', 'hot-home', 'clone-home', 'studio-home', 'project-workbench', 'long-home'];

// Where a record's page opened now goes back to: the page shown now, unless
// that is no page of the frame or shows a record; then `fallback`.
function openedFrom(fallback) {
  const view = appState.currentView;
  return hasView(view) && !RECORD_PAGES.includes(view) ? view : fallback;
}

// The page of a record another window deleted goes back to the view it was
// opened from, with nothing left to save or ask about there: its dialogs
// close, the sentence says where it went ("这个项目已在别处删除，已回到首页")
// and the focus is on that page's heading. A page that is drawn by its own
// opener (a series home) passes it as open: it answers whether it went there.
async function goneBack(view, what = '项目', open = () => route(view)) {
  for (const close of [...openDialogs.keys()]) close();
  ctx.leave = null;
  if (!(await open())) return false;
  ctx.toast(`这个${what}已在别处删除，已回到${placeName(view)}`);
  const heading = document.getElementById('design-view-title');
  if (heading) {
    heading.tabIndex = -1;
    heading.focus();
  }
  return true;
}

Object.assign(ctx, {
  el,
  button,
  working,
  field,
  dialog,
  bindDialog,
  confirm,
  // An error of a file or folder dialog the user cancelled ("未选择…") is no news.
  toast: (value) => {
    if (value instanceof Error && isCancelledChoice(value)) return;
    showToast(readErrorMessage(value));
  },
  api,
  media,
  leave: null,
  cleanup: null,
  epoch: 0,
  refreshStats,
  route,
  goneBack,
  openedFrom,
  home: () => route('home'),
  syncBrowser: null,
  overlayShown,
  siteWindow,
  windowCall,
  placeSiteWindows,
  kit,
  // What the frame keeps for every page: a page that reaches it through here
  // stays loadable on its own (its rules are read without a page around them).
  frame: Object.freeze({ appState, copyToClipboard, isCancelledChoice, keepPromptOnClipboard, readErrorMessage }),
});

setViewRoad(route, () => appState.currentView);
// The guide (progress card, tours, worked examples) every page shows through the context.
ctx.guide = createGuide(ctx);

export default ctx;
