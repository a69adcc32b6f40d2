// The page context handed to every feature page, and the guarded navigation
// that the page's controls use: one navigation at a time, the open page may
// refuse to leave, and every completed change of page raises the epoch so
// that late answers can be dropped.
import * as kit from './kit.js';
import { createHotDrama } from './hotdrama.js';
import { createTeaching } from './teaching.js';
import { createStudio } from './studio.js';
import { createLongVideo } from './longvideo.js';
import { createGuide } from './guide.js';

const NOT_READY = '本地服务尚未就绪，请稍后重试';
const frameNavigate = window.navigateTo;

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

function working(node, active) {
  if (!node) return;
  if (active) {
    node.dataset.working = 'true';
    node.setAttribute('aria-busy', 'true');
  } else {
    delete node.dataset.working;
    node.removeAttribute('aria-busy');
  }
}

function button(text, action, kind = 'secondary', showWorking = false) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = buttonKinds[kind] || buttonKinds.secondary;
  b.textContent = text;
  b.addEventListener('click', async (ev) => {
    if (b.disabled || b.dataset.running === 'true') return;
    b.dataset.running = 'true';
    b.disabled = true;
    if (showWorking) working(b, true);
    try {
      await action(ev);
    } catch (err) {
      ctx.toast(err);
    } finally {
      delete b.dataset.running;
      if (showWorking) working(b, false);
      b.disabled = b.dataset.unavailable === 'true';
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
  wrap.append(caption, input);
  if (window.CloudUI) window.CloudUI.bindField(input, scopeNow(), 'label:' + label);
  return { wrap, input };
}

function syncBrowser() {
  if (typeof ctx.syncBrowser === 'function') {
    try {
      ctx.syncBrowser();
    } catch (e) {
      console.error(e);
    }
  }
}

// A modal dialog; resolves with the value of the action that closed it.
function dialog(title, body, actions = []) {
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50';
    overlay.dataset.frameDialog = 'true';
    const box = document.createElement('div');
    box.className = 'w-[440px] max-w-[90vw] rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const h = document.createElement('h2');
    h.className = 'text-lg font-semibold';
    h.textContent = title;
    box.appendChild(h);
    const content = document.createElement('div');
    content.className = 'mt-3 text-sm';
    if (body instanceof Node) content.appendChild(body);
    else if (body !== undefined && body !== null) content.textContent = String(body);
    box.appendChild(content);
    const row = document.createElement('div');
    row.className = 'mt-6 flex justify-end gap-2';
    let running = false;
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      syncBrowser();
      resolve(value);
    };
    const onKey = (ev) => {
      if (ev.key !== 'Escape') return;
      ev.stopPropagation();
      if (!running) finish(null);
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
        row.querySelectorAll('button').forEach((x) => (x.disabled = true));
        working(b, true);
        let keep = false;
        try {
          keep = (await a.run()) === false;
        } catch (err) {
          keep = true;
          ctx.toast(err);
        } finally {
          running = false;
          working(b, false);
          row.querySelectorAll('button').forEach((x) => (x.disabled = false));
        }
        if (!keep) finish(a.value);
      });
      row.appendChild(b);
    }
    box.appendChild(row);
    overlay.appendChild(box);
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(overlay);
    syncBrowser();
    const first = row.querySelector('button');
    if (first) first.focus();
  });
}

function confirm(title, message) {
  return dialog(title, message, [
    { text: '取消', value: false, kind: 'secondary' },
    { text: '确认', value: true, kind: 'primary' },
  ]).then((v) => v === true);
}

// The bridge, wrapped once per bridge object by the AI progress card when it is there.
const wrapped = new WeakMap();
function api() {
  const app = getGoApp();
  if (!app) throw new Error(NOT_READY);
  const guide = window.TavioGuide;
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
  if (!Object.prototype.hasOwnProperty.call(desktopViewTitles, view)) return false;
  if (view === appState.currentView) return frameNavigate(view);
  if (view === 'studio-home' && appState.studioCategory !== 'img-to-video') return false;
  routing = true;
  try {
    if (typeof ctx.leave === 'function') {
      let ok;
      try {
        ok = await ctx.leave(view);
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

const ctx = {
  el,
  button,
  working,
  field,
  dialog,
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
  home: () => route('home'),
  syncBrowser: null,
  kit,
};

window.navigateTo = route;
window.TavioGuide = createGuide(ctx);

// The drama library redraws itself for "viral-drama"; other categories have no grid.
window.renderCategoryGrid = (category) => {
  if (category === 'hot-drama') window.TavioHot.renderLibrary();
  if (category !== 'viral-drama') return;
  const drama = window.TavioDrama;
  if (drama && typeof drama.renderLibrary === 'function') drama.renderLibrary();
};

window.TavioDrama = Object.assign(window.TavioDrama || {}, { refreshStats, context: ctx });
window.TavioHot = createHotDrama(ctx);
if (document.getElementById('page-creation-teaching')) window.TavioTeaching = createTeaching(ctx);
window.TavioStudio = createStudio(ctx);
window.TavioLong = createLongVideo(ctx);

// Unsaved changes of the drama video editor keep the page from unloading.
window.addEventListener('beforeunload', (ev) => {
  const drama = window.TavioDrama;
  if (drama && typeof drama.hasUnsavedChanges === 'function' && drama.hasUnsavedChanges()) {
    ev.preventDefault();
    ev.returnValue = '';
  }
});

export default ctx;
