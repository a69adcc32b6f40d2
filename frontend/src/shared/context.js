// The page context handed to every feature page, and the guarded navigation
// that the page's controls use: one navigation at a time, the open page may
// refuse to leave, and every completed change of page raises the epoch so
// that late answers can be dropped. It sits below every page: it imports no
// page of its own.
import * as kit from './kit.js';
import {
  appState, copyToClipboard, getGoApp, isCancelledChoice, keepPromptOnClipboard,
  navigateTo as frameNavigate, readErrorMessage, setText, showToast,
} from '../frame/main.js';
import { hasView, setViewRoad, viewOf, viewTitle } from '../frame/views.js';
import { FOCUSABLE, bindDialog as bindDialogLayer, markWorking as working, openDialogLayer, setUsable, whileBusy } from './focus.js';
import { refusedEdits, unsavedWork } from './edits.js';
import { createGuide } from './guide.js';

const NOT_READY = '本地服务尚未就绪，请稍后重试';

function scopeNow() {
  return appState.currentView === 'drama-video' ? 'drama-video' : 'drama-series';
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null && text !== '') {
    e.textContent = String(text);
    if (window.CloudUI) window.CloudUI.node(e, scopeNow(), String(text));
  }
  return e;
}

const buttonKinds = {
  primary: 'design-button-primary',
  secondary: 'design-button-secondary',
  danger: 'design-button-danger',
};

function button(text, action, kind = 'secondary', showWorking = false) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = buttonKinds[kind] || buttonKinds.secondary;
  b.textContent = text;
  // While its action runs the button keeps the focus and takes no press.
  b.addEventListener('click', async (ev) => {
    try {
      await whileBusy(b, () => action(ev), { working: showWorking });
    } catch (err) {
      ctx.toast(err);
    } finally {
      // Unavailable now, it keeps the focus while it holds it.
      setUsable(b, b.dataset.unavailable !== 'true');
    }
  });
  return b;
}

function field(label, value, change, type = 'text') {
  const wrap = document.createElement('label');
  wrap.className = 'block text-sm';
  const caption = document.createElement('span');
  caption.className = 'mb-1 block text-slate-600 dark:text-slate-300';
  caption.textContent = label;
  const input = document.createElement(type === 'textarea' ? 'textarea' : 'input');
  if (type !== 'textarea') input.type = type;
  input.className = type === 'textarea' ? 'design-input h-28' : 'design-input';
  if (type === 'checkbox') input.checked = value === true;
  else input.value = value === null || value === undefined ? '' : String(value);
  input.addEventListener(type === 'checkbox' ? 'change' : 'input', () => {
    if (typeof change === 'function') change(type === 'checkbox' ? input.checked : input.value);
  });
  if (type === 'checkbox') {
    // A check box stands just before its caption, not stretched across the column.
    wrap.className = 'flex items-center gap-2 text-sm';
    caption.className = 'text-slate-600 dark:text-slate-300';
    input.className = 'h-4 w-4 shrink-0 accent-blue-600';
    wrap.append(input, caption);
  } else {
    wrap.append(caption, input);
  }
  if (window.CloudUI) window.CloudUI.bindField(input, scopeNow(), 'label:' + label);
  return { wrap, input };
}

// ---- site windows ----

// A site window is a native window above the page: whatever the page shows
// over its slot would be hidden under it. So while any dialog or the AI
// progress card is shown, every site window is hidden; when the last one
// closes, and whenever the open page's slot or root moves or changes size,
// the page places its window again (ctx.syncBrowser).
const OVERLAYS = kit.DIALOGS + ', #ai-progress-card';

function overlayShown() {
  return kit.anyShown(OVERLAYS);
}

// The program answers calls side by side, so a hiding sent while a placing
// is still on its way could land first and leave the window out over what
// was just shown. The calls that place or hide site windows therefore land
// one after another, in the order the pages make them; each answers as its
// own call does (nothing when the bridge lacks the call).
let windowCalls = Promise.resolve();
function windowCall(name, ...args) {
  const app = getGoApp();
  if (!app || !(name in app)) return Promise.resolve();
  const run = () => app[name](...args);
  const answer = windowCalls.then(run, run);
  windowCalls = answer.catch(() => {});
  return answer;
}

function hideSiteWindows() {
  windowCall('HideDramaBrowsers').catch(() => {});
}

function placeSiteWindows() {
  if (overlayShown()) {
    hideSiteWindows();
    return;
  }
  if (typeof ctx.syncBrowser === 'function') {
    try {
      ctx.syncBrowser();
    } catch (e) {
      console.error(e);
    }
  }
}

// Whether the site windows were last hidden for an overlay. A page's own
// placing also sets it, so that an overlay shown right after a placing is
// seen as new even when no check ran between the two.
let covered = false;
let overlayCheck = 0;
function checkOverlays() {
  overlayCheck = 0;
  const now = overlayShown();
  if (now === covered) return;
  covered = now;
  placeSiteWindows();
}
// Whether changes of the page may show or hide an overlay: one put in or
// taken away, or a change of the class, hidden, open or style of one or of
// an element around one. Rows of a list drawn anew are none of these, and
// do not have the page's layout read again.
function touchesOverlay(records) {
  const holds = (n) => n instanceof Element && (n.matches(OVERLAYS) || !!n.querySelector(OVERLAYS));
  for (const r of records) {
    if (r.type === 'attributes') {
      if (holds(r.target)) return true;
      continue;
    }
    for (const n of r.addedNodes) if (holds(n)) return true;
    for (const n of r.removedNodes) if (holds(n)) return true;
  }
  return false;
}
new MutationObserver((records) => {
  if (!overlayCheck && touchesOverlay(records)) overlayCheck = requestAnimationFrame(checkOverlays);
}).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'hidden', 'open', 'style'] });

// The open page's site window: `place` puts it over its slot (or hides it);
// it runs again whenever the slot (found anew by `slot()`, as pages redraw it)
// or the page root moves or changes size. Answers the release, which hides
// the windows.
function siteWindow(root, slot, place) {
  let watched = null;
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => run()) : null;
  const watch = () => {
    const now = typeof slot === 'function' ? slot() : null;
    if (!observer || now === watched) return;
    if (watched) observer.unobserve(watched);
    watched = now;
    if (watched) observer.observe(watched);
  };
  const run = () => {
    watch();
    covered = overlayShown();
    if (covered) hideSiteWindows();
    else place();
  };
  if (observer && root) observer.observe(root);
  window.addEventListener('resize', run);
  document.addEventListener('scroll', run, true);
  ctx.syncBrowser = run;
  return () => {
    if (observer) observer.disconnect();
    window.removeEventListener('resize', run);
    document.removeEventListener('scroll', run, true);
    if (ctx.syncBrowser === run) ctx.syncBrowser = null;
    hideSiteWindows();
  };
}

// ---- dialogs ----

// The open dialogs: each one's close, and whether the user typed in it.
const openDialogs = new Map();

// Whether the user changed a field of box since it first took the focus or
// an input there (a field filled by the page is no typing of the user's).
// typed.reset() starts anew (a dialog shown again).
function typingIn(box) {
  let before = new Map();
  const valueOf = (f) => (f.type === 'checkbox' || f.type === 'radio' ? f.checked : f.value);
  const note = (ev) => {
    const f = ev.target;
    if (!(f instanceof HTMLInputElement || f instanceof HTMLTextAreaElement || f instanceof HTMLSelectElement)) return;
    if (f.type !== 'file' && !before.has(f)) before.set(f, valueOf(f));
  };
  box.addEventListener('focusin', note, true);
  box.addEventListener('beforeinput', note, true);
  const typed = () => [...before].some(([f, v]) => f.isConnected && valueOf(f) !== v);
  typed.reset = () => {
    before = new Map();
    if (box.contains(document.activeElement)) note({ target: document.activeElement });
  };
  return typed;
}

// The question before a dialog's typing is dropped; true to drop it.
const dropTyping = () => dialog('修改尚未保存', '对话框里填写的内容还没有保存，要放弃吗？', [
  { text: '继续编辑', value: false, kind: 'secondary', first: true },
  { text: '放弃修改', value: true, kind: 'danger' },
]).then((v) => v === true);

// The question before changes refused for good, still shown, are dropped by
// leaving the page; true to leave.
const dropRefused = () => dialog('修改尚未保存', '有修改因内容已在别处删除没有保存，离开后这些修改会丢失，要离开吗？', [
  { text: '继续编辑', value: false, kind: 'secondary', first: true },
  { text: '放弃修改', value: true, kind: 'danger' },
]).then((v) => v === true);

// A modal dialog; resolves with the value of the action that closed it.
// It never grows past the window: its body scrolls, its buttons stay in view.
// Escape closes it when it is the top dialog and no action is running, once
// the user said so when something is typed in it.
function dialog(title, body, actions = []) {
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50 p-4';
    overlay.dataset.frameDialog = 'true';
    const box = document.createElement('div');
    box.className = 'frame-dialog flex w-[440px] max-w-[90vw] flex-col rounded-2xl bg-white p-6 text-slate-900 shadow-2xl dark:bg-ink-900 dark:text-slate-100';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const h = document.createElement('h2');
    h.className = 'shrink-0 text-lg font-semibold';
    h.textContent = title;
    h.id = 'frame-dialog-title-' + ++dialogCount;
    box.setAttribute('aria-labelledby', h.id);
    box.appendChild(h);
    const content = document.createElement('div');
    content.className = 'frame-dialog-body mt-3 min-h-0 flex-1 overflow-y-auto text-sm';
    if (body instanceof Node) content.appendChild(body);
    else if (body !== undefined && body !== null) content.textContent = String(body);
    box.appendChild(content);
    const row = document.createElement('div');
    row.className = 'mt-6 flex shrink-0 flex-wrap justify-end gap-2';
    let running = false;
    let done = false;
    let closeLayer = () => {};
    // What the user types is unsaved work while the dialog is open: a reload
    // asks (beforeunload), and so do Escape and a change of page.
    const typed = typingIn(content);
    const endWork = unsavedWork(() => !done && typed());
    let asking = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      openDialogs.delete(close);
      endWork();
      overlay.remove();
      closeLayer();
      placeSiteWindows();
      resolve(value);
    };
    for (const a of actions) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = buttonKinds[a.kind] || buttonKinds.secondary;
      b.textContent = a.text;
      b.addEventListener('click', async () => {
        if (running) return;
        if (typeof a.run !== 'function') return finish(a.value);
        running = true;
        let keep = false;
        try {
          await whileBusy(b, async () => {
            row.querySelectorAll('button').forEach((x) => { if (x !== b) x.disabled = true; });
            keep = (await a.run()) === false;
          }, { working: true });
        } catch (err) {
          keep = true;
          ctx.toast(err);
        } finally {
          running = false;
          row.querySelectorAll('button').forEach((x) => (x.disabled = false));
          // A kept dialog keeps the focus on the button the user pressed.
          if (keep && !box.contains(document.activeElement)) b.focus();
        }
        if (!keep) finish(a.value);
      });
      row.appendChild(b);
    }
    box.appendChild(row);
    overlay.appendChild(box);
    document.body.appendChild(overlay);
    // The action marked first takes the focus; a dialog that only tells
    // (one button that closes it, nothing to choose or type) opens on its
    // heading; else the frame's rule chooses.
    const first = actions.findIndex((a) => a.first);
    const telling = actions.length === 1 && typeof actions[0].run !== 'function' && !content.querySelector(FOCUSABLE);
    if (telling) h.tabIndex = -1;
    const close = () => finish(null);
    openDialogs.set(close, typed);
    closeLayer = openDialogLayer(async () => {
      if (running || asking) return;
      if (typed()) {
        asking = true;
        const drop = await dropTyping();
        asking = false;
        if (!drop) return;
      }
      if (!running) finish(null);
    }, { box, focus: first >= 0 ? row.children[first] : telling ? h : undefined });
    placeSiteWindows();
  });
}
let dialogCount = 0;

// A dialog a page shows and hides itself (the focus module's dialog layer), its
// typing as the frame's own dialogs': what the user typed since it was
// shown is unsaved work while it is shown, so a reload and a change of page
// ask, and Escape asks before close (the dialog's own cancel) drops it.
function bindDialog(element, close, box = element) {
  const typed = typingIn(box);
  const shown = () => element.isConnected && !element.hidden && !element.classList.contains('hidden');
  let was = shown();
  new MutationObserver(() => {
    if (shown() && !was) typed.reset();
    was = shown();
  }).observe(element, { attributes: true, attributeFilter: ['class', 'hidden'] });
  const check = () => shown() && typed();
  unsavedWork(check);
  openDialogs.set(close, check);
  let asking = false;
  return bindDialogLayer(element, async () => {
    if (asking) return;
    if (check()) {
      asking = true;
      const drop = await dropTyping();
      asking = false;
      if (!drop) return;
    }
    close();
  }, box);
}

// A confirmation starts on "取消": asked by a press, the next Enter starts
// no step, spends nothing and keeps the work. One that deletes or replaces
// work (options.destructive) has a "确认" that looks destructive.
function confirm(title, message, options = {}) {
  const destructive = !!(options && options.destructive);
  return dialog(title, message, [
    { text: '取消', value: false, kind: 'secondary', first: true },
    { text: '确认', value: true, kind: destructive ? 'danger' : 'primary' },
  ]).then((v) => v === true);
}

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
    if (window.CloudUI) {
      window.CloudUI.usePending();
      if (!window.CloudUI.enabled(view)) {
        showToast('该模块暂不可用');
        return false;
      }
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

const ctx = {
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
};

setViewRoad(route, () => appState.currentView);
// The guide (progress card, tours, worked examples) every page shows through the context.
ctx.guide = createGuide(ctx);

export default ctx;
