// The page frame: navigation, the call road to the application (errors and
// toasts), the sign-in dialog and account header, the capability refresh, the
// appearance, the home, distribution and account pages, and the start-up.
// Feature pages plug in through the page context of drama/context.js.
'use strict';
import {
  bindDialog, canHoldFocus, countDown, cycleFocus, dialogCount, endCountDown, focusDialog, focusLost, isBusy, keyed, openDialogLayer,
  whenDialogOpens, whileBusy,
} from '../shared/focus.js';
import { formWork, unsavedWork } from '../shared/edits.js';
import { hasView, redrawLibrary, registerView, sidebarOf, viewOf, viewPage, viewTitle } from './views.js';

// ---- page-wide state ----

const appState = {
  currentView: 'home',
  authenticated: false,
  registering: false,
  phone: '',
  cloudBuild: false,
  studioCategory: '',
  changelogPage: 1,
  changelogItems: [],
  changelogTotalPages: 0,
  pendingModalCategory: '',
  projects: {
    'viral-drama': [],
    'img-to-video': [],
    'long-video': [],
    'video-clone': [],
    'char-replace': [],
    'prod-replace': [],
  },
};

const categoryMeta = {
  'viral-drama': { title: '爆款引流视频', description: '导入剧集，拆解剧情，生成引流短片', prefix: '剧集项目' },
  'img-to-video': { title: '图生视频', description: '从一张参考图生成视频', prefix: '图片参考视频' },
  'long-video': { title: '长视频', description: '分镜拼接成长视频', prefix: '长视频' },
  'video-clone': { title: '视频复刻', description: '参考一个镜头重新生成', prefix: '镜头参考' },
  'char-replace': { title: '人物替换', description: '用参考人物替换原片人物', prefix: '人物参考' },
  'prod-replace': { title: '产品替换', description: '用参考产品替换原片产品', prefix: '产品参考' },
};

// ---- rows of tabs ----

// Every row of tabs is one Tab stop, its chosen tab; the arrow keys move to
// the next or previous tab and show it, Home and End to the first and last.
function tabsOfRow(row) {
  return Array.from(row.querySelectorAll('[role="tab"]')).filter((t) => t.closest('[role="tablist"]') === row);
}

function syncTabStops() {
  for (const row of document.querySelectorAll('[role="tablist"]')) {
    const tabs = tabsOfRow(row);
    if (!tabs.length) continue;
    const chosen = tabs.find((t) => t.getAttribute('aria-selected') === 'true') || tabs.find((t) => !t.disabled) || tabs[0];
    for (const t of tabs) {
      const stop = t === chosen ? '0' : '-1';
      if (t.getAttribute('tabindex') !== stop) t.setAttribute('tabindex', stop);
    }
  }
}
new MutationObserver(syncTabStops).observe(document.documentElement, {
  childList: true, subtree: true, attributes: true, attributeFilter: ['aria-selected', 'role'],
});

document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey || !(ev.target instanceof Element)) return;
  const tab = ev.target.closest('[role="tab"]');
  const row = tab && tab.closest('[role="tablist"]');
  if (!row) return;
  const tabs = tabsOfRow(row).filter((t) => t === tab || (canHoldFocus(t) && !t.closest('[inert]')));
  const at = tabs.indexOf(tab);
  const vertical = row.getAttribute('aria-orientation') === 'vertical';
  const moves = { [vertical ? 'ArrowDown' : 'ArrowRight']: at + 1, [vertical ? 'ArrowUp' : 'ArrowLeft']: at - 1, Home: 0, End: tabs.length - 1 };
  if (at < 0 || !(ev.key in moves)) return;
  ev.preventDefault();
  const next = tabs[(moves[ev.key] + tabs.length) % tabs.length];
  next.focus();
  if (next.getAttribute('aria-selected') !== 'true') next.click();
});

// The views the frame itself draws.
registerView({ id: 'home', title: '首页', page: '' });
registerView({ id: 'distribution', title: '挂载与分销', page: 'page-distribution' });
registerView({ id: 'mine', title: '我的', page: 'page-mine', shown: () => renderChangelogs() });

const APPEARANCE_KEY = 'tavio-design-appearance';
const PROFILE_CHECK_MS = 60000;
const TOAST_SHOW_MS = 2400;
const TOAST_FADE_MS = 250;
const SMS_COOLDOWN_DEFAULT = 60;

// ---- small helpers ----

function getGoApp() {
  return (window.__tavio && window.__tavio.app) || null;
}

// True when the bridge has the bound method (methods of later features may be absent).
function hasMethod(name) {
  const app = getGoApp();
  return !!app && name in app;
}

function setText(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = value === null || value === undefined ? '' : String(value);
}

function formatDateTime(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    return false;
  }
}

// ---- errors and toasts ----

const errorCodeTexts = [
  ['SMS_RATE_LIMITED', '验证码发送过于频繁，请 60 秒后重试'],
  ['LOGIN_CONNECTION_TIMEOUT', '连接登录服务超时，请重试'],
  ['LOGIN_CONNECTION_FAILED', '暂时无法连接登录服务，请重试'],
  ['LOGIN_CERTIFICATE_INVALID', '无法验证登录服务的安全证书'],
  ['SERVER_UNAVAILABLE', '无法连接服务端，请确认服务已启动并检查网络'],
];

function readErrorMessage(error) {
  let text = '';
  if (error && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  else if (error !== null && error !== undefined) text = String(error);
  if (!text) text = '操作失败';
  for (const [code, shown] of errorCodeTexts) if (text.includes(code)) return shown;
  // Another service's code ("TASK_FAILED: …") is left out: the user reads its message.
  return text.replace(/^Error:\s*/, '').replace(/(^|：|: )[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]: (?=\S)/g, '$1');
}

// A dialog the user cancelled answers "未选择…": no notice for that.
function isCancelledChoice(error) {
  return readErrorMessage(error).includes('未选择');
}

// ---- the clipboard ----

const CLIPBOARD_REFUSED = '浏览器没有允许写入剪贴板，请选中文字后手动复制';

// True on the browser road: the page is served over loopback HTTP to a
// browser, where the program's clipboard is no one's.
function inBrowserRoad() {
  return location.protocol === 'http:' || location.protocol === 'https:';
}

// Puts text on the clipboard through the web view's own; a refusal is a
// Chinese sentence.
async function copyInPage(text) {
  const clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') throw new Error(CLIPBOARD_REFUSED);
  try {
    await clip.writeText(text === null || text === undefined ? '' : String(text));
  } catch (e) {
    throw new Error(CLIPBOARD_REFUSED);
  }
}

// Puts text on the user's clipboard: the program's on the desktop, the
// browser's own on the browser road.
async function copyToClipboard(text) {
  const app = getGoApp();
  if (inBrowserRoad() || !app || !('CopyDramaText' in app)) return copyInPage(text);
  await app.CopyDramaText(text === null || text === undefined ? '' : String(text));
}

// The prompt sent to Doubao also goes to the clipboard, so the user can paste
// it whatever follows; the program does that on the desktop, the page itself
// on the browser road (quietly, as the program does).
async function keepPromptOnClipboard(text) {
  if (!inBrowserRoad()) return;
  try {
    await copyInPage(text);
  } catch (e) {
    // the prompt stays in its panel to copy by hand
  }
}

// The page slots a site window may lie over. A site window is a native
// window above the page (desktop road): a toast drawn inside its slot would be
// under it and unseen.
const SITE_WINDOW_SLOTS = '#hot-doubao-slot, #clone-doubao-slot, #studio-doubao-slot, .drama-doubao-slot, #douyin-browser-slot';
const TOAST_EDGE = 16;
const TOAST_BOTTOM = 32;

// The shown slots' boxes, clipped to the window.
function siteSlotBoxes() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const out = [];
  for (const e of document.querySelectorAll(SITE_WINDOW_SLOTS)) {
    if (e.getClientRects().length === 0 || e.closest('.hidden')) continue;
    const r = e.getBoundingClientRect();
    const b = { left: Math.max(0, r.left), top: Math.max(0, r.top), right: Math.min(W, r.right), bottom: Math.min(H, r.bottom) };
    if (b.right > b.left && b.bottom > b.top) out.push(b);
  }
  return out;
}

// Puts the toasts at the bottom middle of the window, or, when a site window's
// slot is there, in the middle of the widest free column beside the slots
// (narrowed to it when need be), else above or below them.
function placeToasts() {
  const box = document.getElementById('toast-container');
  if (!box) return;
  for (const k of ['left', 'bottom', 'transform', 'maxWidth']) box.style[k] = '';
  if (!box.firstChild) return;
  const slots = siteSlotBoxes();
  const meets = (r) => slots.some((s) => r.left < s.right && s.left < r.right && r.top < s.bottom && s.top < r.bottom);
  if (!slots.length || !meets(box.getBoundingClientRect())) return;
  const W = window.innerWidth;
  const H = window.innerHeight;
  const put = (centre, bottom, width) => {
    box.style.left = Math.round(centre) + 'px';
    box.style.bottom = Math.round(bottom) + 'px';
    box.style.transform = 'translateX(-50%)';
    box.style.maxWidth = Math.floor(width) + 'px';
    return !meets(box.getBoundingClientRect());
  };
  // The free columns: the window's width less every slot's span.
  const edges = [0, W];
  for (const s of slots) edges.push(s.left, s.right);
  edges.sort((a, b) => a - b);
  const columns = [];
  for (let i = 0; i + 1 < edges.length; i += 1) {
    const [a, b] = [edges[i], edges[i + 1]];
    if (b - a > 2 * TOAST_EDGE && !slots.some((s) => s.left < b && a < s.right)) columns.push([a, b]);
  }
  columns.sort((p, q) => (q[1] - q[0]) - (p[1] - p[0]));
  for (const [a, b] of columns) if (put((a + b) / 2, TOAST_BOTTOM, b - a - 2 * TOAST_EDGE)) return;
  // No column holds it: at the window's foot below the slots, else above the highest one.
  const width = W - 2 * TOAST_EDGE;
  if (put(W / 2, TOAST_EDGE, width)) return;
  put(W / 2, H - Math.min(...slots.map((s) => s.top)) + TOAST_EDGE, width);
}
window.addEventListener('resize', placeToasts);

// Puts the toasts over whatever the top layer holds now (a modal dialog element opened since).
function raiseToasts() {
  const box = document.getElementById('toast-container');
  if (!box || typeof box.showPopover !== 'function') return;
  try {
    if (box.matches(':popover-open')) box.hidePopover();
    box.showPopover();
  } catch (e) {
    // a browser without the top layer keeps them by their stacking order
  }
}

whenDialogOpens(() => {
  if (document.querySelector('#toast-container > *')) raiseToasts();
});

function showToast(message) {
  const box = document.getElementById('toast-container');
  if (!box) return;
  const t = document.createElement('div');
  t.className = 'design-toast';
  t.setAttribute('role', 'status');
  t.textContent = message === null || message === undefined ? '' : String(message);
  box.appendChild(t);
  raiseToasts();
  placeToasts();
  setTimeout(() => {
    t.dataset.leaving = 'true';
    setTimeout(() => {
      t.remove();
      placeToasts();
    }, TOAST_FADE_MS);
  }, TOAST_SHOW_MS);
}

// ---- dialogs of the frame ----

function pageLocked() {
  return appState.cloudBuild && !appState.authenticated;
}

// The layer of the frame dialog shown (sign-in, support, new project).
let modalLayer = null;

function hideAllModalBoxes() {
  document.querySelectorAll('.design-modal').forEach((m) => m.classList.add('hidden'));
  if (modalLayer) {
    const close = modalLayer.close;
    modalLayer = null;
    close();
  }
}

function closeAllModals() {
  if (pageLocked()) return;
  hideAllModalBoxes();
  const backdrop = document.getElementById('modal-backdrop');
  if (backdrop) backdrop.classList.add('hidden');
  if (appState.currentView === 'home' && window.CloudUI) window.CloudUI.usePending();
}

function openModal(id) {
  const m = document.getElementById(id);
  const again = !!(m && modalLayer && modalLayer.box === m);
  if (!again) hideAllModalBoxes();
  const backdrop = document.getElementById('modal-backdrop');
  if (backdrop) backdrop.classList.remove('hidden');
  if (m) m.classList.remove('hidden');
  if (m && !again) modalLayer = { box: m, close: openDialogLayer(() => closeAllModals(), { box: m }) };
  else if (again) focusDialog();
  return m;
}

function openSupportDialog() {
  openModal('modal-support');
}

// Inert while the cloud edition has nobody signed in.
function setWorkspaceInert(inert) {
  for (const id of ['view-home', 'design-shell', 'design-drawer']) {
    const el = document.getElementById(id);
    if (!el) continue;
    if (inert) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

// ---- sign-in dialog ----

function loginStatus(text) {
  const s = document.getElementById('login-status');
  if (!s) return;
  s.textContent = text || '';
  s.classList.toggle('hidden', !text);
}

// A phone, code or password typed in the open sign-in dialog is the user's
// work: a reload or a closed tab asks first, as every dialog with typing does.
unsavedWork(() => {
  const modal = document.getElementById('modal-login');
  return !!modal && !modal.classList.contains('hidden')
    && ['login-phone-input', 'login-code-input', 'login-password-input'].some((id) => {
      const f = document.getElementById(id);
      return !!f && f.value.trim() !== '' && f.value !== (f.dataset.shownValue || '');
    });
});

// A used code and a password never outlive the sign-in they served; the
// phone stays for the next sign-in, and what the dialog opened with is not
// typing of the user's (a reload does not ask for it).
function resetLoginFields() {
  for (const id of ['login-code-input', 'login-password-input']) {
    const f = document.getElementById(id);
    if (f) f.value = '';
  }
  for (const id of ['login-phone-input', 'login-code-input', 'login-password-input']) {
    const f = document.getElementById(id);
    if (f) f.dataset.shownValue = f.value;
  }
}

function openLoginModal(registering = false) {
  openModal('modal-login');
  const cloud = appState.cloudBuild;
  appState.registering = cloud && !!registering;
  const close = document.getElementById('login-close');
  if (close) close.classList.toggle('hidden', pageLocked());
  document.getElementById('login-sms-fields').classList.toggle('hidden', cloud);
  document.getElementById('login-password-fields').classList.toggle('hidden', !cloud);
  document.getElementById('login-mode-button').classList.toggle('hidden', !cloud);
  resetLoginFields();
  const password = document.getElementById('login-password-input');
  password.autocomplete = appState.registering ? 'new-password' : 'current-password';
  setText('login-title', appState.registering ? '注册新账号' : '手机号登录');
  setText('login-mode-button', appState.registering ? '已有账号，返回登录' : '没有账号？注册新账号');
  setText('login-submit-button', submitLabel());
  loginStatus(pageLocked() ? '请先登录后使用' : '');
  const hint = document.getElementById('login-dev-code-hint');
  hint.textContent = '';
  hint.classList.add('hidden');
  document.getElementById('login-phone-input').focus();
}

function submitLabel() {
  return appState.registering ? '注册并登录' : '登录';
}

// After a code is sent, the button waits out the resend interval, then sends again.
function startSmsCooldown(seconds) {
  countDown(document.getElementById('send-sms-button'), seconds, (n) => `${n} 秒后重发`, '发送验证码');
}

async function sendLoginSMS() {
  const phone = document.getElementById('login-phone-input').value.trim();
  if (!/^1\d{10}$/.test(phone)) {
    showToast('请输入有效的 11 位手机号');
    return;
  }
  const app = getGoApp();
  if (!app || !('SendLoginSMS' in app)) {
    showToast('客户端服务桥接不可用');
    return;
  }
  const button = document.getElementById('send-sms-button');
  let r;
  try {
    r = await whileBusy(button, () => app.SendLoginSMS(phone), { caption: '发送中...', after: '发送验证码' });
  } catch (err) {
    showToast(readErrorMessage(err));
    return;
  }
  if (r === undefined) return;  // a code is on its way
  r = r || {};
  if (r.dev_code) {
    const hint = document.getElementById('login-dev-code-hint');
    hint.textContent = `${r.notice || '开发模拟验证码'} 验证码：${r.dev_code}`;
    hint.classList.remove('hidden');
  }
  showToast(r.notice || '验证码已发送');
  startSmsCooldown(Number(r.resend_after) > 0 ? Number(r.resend_after) : SMS_COOLDOWN_DEFAULT);
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

async function submitLogin(ev) {
  if (ev) ev.preventDefault();
  const submit = document.getElementById('login-submit-button');
  if (submit.disabled) return;
  const cloud = appState.cloudBuild;
  const registering = appState.registering;
  const phone = document.getElementById('login-phone-input').value.trim();
  const passwordInput = document.getElementById('login-password-input');
  const password = passwordInput.value;
  const code = document.getElementById('login-code-input').value.trim();
  if (!/^1[3-9]\d{9}$/.test(phone)) return loginStatus('请输入有效的 11 位手机号');
  if (cloud) {
    const n = utf8Length(password);
    if (n < 10 || n > 72) return loginStatus('密码长度须为 10 至 72 字节');
  } else if (!/^\d{6}$/.test(code)) {
    return loginStatus('请输入 6 位验证码');
  }
  const app = getGoApp();
  const method = cloud ? (registering ? 'RegisterAccount' : 'LoginWithPassword') : 'Login';
  if (!app || !(method in app)) return loginStatus('客户端服务桥接不可用');

  const modeButton = document.getElementById('login-mode-button');
  modeButton.disabled = true;
  if (cloud && !registering) loginStatus('');
  try {
    await whileBusy(submit, async () => {
      const r = (await (cloud ? app[method](phone, password) : app.Login(phone, code))) || {};
      resetLoginFields();
      applyProfile(r.profile || null);
      closeAllModals();
      showToast(registering ? '注册成功' : r.notice || '登录成功');
    }, { caption: registering ? '注册中' : '登录中', after: submitLabel() });
  } catch (err) {
    loginStatus(readErrorMessage(err));
    // A refused code may be spent: the next one can be asked for at once
    // (the service answers within the wait with the code still valid).
    if (!cloud) endCountDown(document.getElementById('send-sms-button'), '发送验证码');
  } finally {
    modeButton.disabled = false;
  }
}

// ---- account ----

let workspaceInitialized = false;
let capabilityRefreshes = 0;
let profileCheckRunning = false;

function applyProfile(profile) {
  const signedIn = !!(profile && typeof profile.phone === 'string' && profile.phone !== '');
  const was = appState.authenticated;
  appState.authenticated = signedIn;
  appState.phone = signedIn ? profile.phone : '';
  if (signedIn !== was && window.CloudUI) window.CloudUI.session(signedIn);

  const shown = signedIn ? appState.phone : '未登录';
  setText('mine-phone', shown);
  setText('header-account-phone', shown);
  setText('drawer-account-phone', shown);
  setText('auth-action-label', signedIn ? '退出登录' : '登录');
  // Signing out undoes signing in: neither takes the focus after the other.
  const auth = document.getElementById('auth-action-button');
  if (auth) keyed(auth, ...(signedIn ? ['sign-out', '!sign-in'] : ['sign-in']));
  const refresh = document.getElementById('refresh-profile-button');
  if (refresh) refresh.classList.toggle('hidden', !signedIn);

  if (appState.cloudBuild) {
    setWorkspaceInert(!signedIn);
    if (!signedIn) {
      openLoginModal(false);
    } else if (!was) {
      runWorkspaceInitialization();
    }
  }
  refreshUserCapabilities();
  if (appState.currentView === 'accounts' && typeof window.renderAccountsPage === 'function') window.renderAccountsPage();
}

async function refreshUserCapabilities() {
  const mine = ++capabilityRefreshes;
  let status = null;
  if (hasMethod('GetDramaModelStatus')) {
    try {
      status = await getGoApp().GetDramaModelStatus();
    } catch (e) {
      status = null;
    }
  }
  if (mine !== capabilityRefreshes) return;
  appState.capabilities = status;
  window.dispatchEvent(new CustomEvent('tavio-capabilities-changed', { detail: status }));
}

// Ends the program's session and the page's account; a refusal is told,
// the page signs out all the same.
async function signOut() {
  if (hasMethod('Logout')) {
    try {
      await getGoApp().Logout();
    } catch (err) {
      showToast(readErrorMessage(err));
    }
  }
  resetLoginFields();
  applyProfile(null);
  return true;
}

async function handleAuthAction() {
  if (!appState.authenticated) {
    openLoginModal(false);
    return;
  }
  if (await whileBusy(document.getElementById('auth-action-button'), signOut)) showToast('已退出登录');
}

function requireLogin(message) {
  if (appState.authenticated) return true;
  showToast(message || '请先登录');
  openLoginModal(false);
  return false;
}

async function refreshUserProfile() {
  if (!requireLogin('请先登录后刷新资料')) return;
  if (!hasMethod('GetUserProfile')) return showToast('客户端服务桥接不可用');
  const button = document.getElementById('refresh-profile-button');
  try {
    const answer = await whileBusy(button, async () => ({ profile: await getGoApp().GetUserProfile() }));
    if (answer === undefined) return;  // the last refresh is still on its way
    const { profile } = answer;
    applyProfile(profile);
    showToast('账户资料已刷新');
  } catch (err) {
    const text = readErrorMessage(err);
    const raw = (err && err.message) || String(err);
    if (/AUTH_REQUIRED|TOKEN|登录/.test(raw) || /登录/.test(text)) applyProfile(null);
    showToast(text);
  }
}

// Cloud edition: the session is tested every minute while someone is signed in.
function startProfileChecks() {
  setInterval(async () => {
    if (!appState.authenticated || profileCheckRunning || !hasMethod('GetUserProfile')) return;
    profileCheckRunning = true;
    try {
      await getGoApp().GetUserProfile();
    } catch (err) {
      const raw = (err && err.message) || String(err);
      if (/AUTH_REQUIRED|TOKEN_INVALID/.test(raw) && appState.authenticated) await signOut();
    } finally {
      profileCheckRunning = false;
    }
  }, PROFILE_CHECK_MS);
}

// ---- navigation ----

function navigateTo(view) {
  if (!hasView(view)) return false;
  if (view === 'studio-home' && appState.studioCategory !== 'img-to-video') return false;
  const changed = view !== appState.currentView;
  if (changed && window.CloudUI) window.CloudUI.usePending();
  if (window.CloudUI && !window.CloudUI.enabled(view)) {
    showToast('该模块暂不可用');
    return false;
  }

  appState.currentView = view;
  const sidebar = sidebarOf(view);
  document.body.dataset.page = sidebar;
  setText('design-view-title', viewTitle(view));
  document.querySelectorAll('.design-nav-item[data-design-route]').forEach((item) => {
    if (item.dataset.designRoute === sidebar) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  });

  const home = document.getElementById('view-home');
  if (home) home.classList.toggle('hidden', view !== 'home');
  const pageId = viewPage(view);
  document.querySelectorAll('.design-page').forEach((p) => p.classList.toggle('hidden', p.id !== pageId));
  const shown = viewOf(view).shown;
  if (typeof shown === 'function') {
    try {
      shown();
    } catch (e) {
      console.error(e);
    }
  }

  if (changed) {
    const main = document.getElementById('design-main');
    if (main) main.scrollTop = 0;
  }
  return true;
}

// ---- notices ----

const CHANGELOG_PAGE_SIZE = 20;
const NOTICE_BULLET = /^[-*·•]\s*/;
let changelogEpoch = 0;

// A notice's time in the Chinese locale, 24-hour clock; "" for a bad time.
function formatNoticeTime(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString('zh-CN', {
    hour12: false, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  });
}

function noticeTitle(item) {
  return (item && (item.title || item.version_name)) || '公告';
}

// Trimmed non-empty lines of a notice text.
function noticeLines(text) {
  return String(text || '').split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
}

function noticePreview(item) {
  const first = noticeLines(item && item.changelog)[0] || '';
  return first.replace(NOTICE_BULLET, '');
}

// The notice text as paragraphs and bullet lists (consecutive bullets share one list).
function noticeBody(text) {
  const box = noticeEl('div', 'notice-body space-y-1 text-slate-600 dark:text-slate-300');
  const lines = noticeLines(text);
  if (lines.length === 0) lines.push('暂无更新说明');
  let list = null;
  for (const line of lines) {
    if (NOTICE_BULLET.test(line)) {
      if (!list) list = box.appendChild(noticeEl('ul', 'list-disc space-y-0.5 pl-5'));
      list.appendChild(noticeEl('li', '', line.replace(NOTICE_BULLET, '')));
    } else {
      list = null;
      box.appendChild(noticeEl('p', '', line));
    }
  }
  return box;
}

// A new element of the notices list; text always through textContent.
function noticeEl(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function noticeLine(className, text) {
  return noticeEl('p', className, text);
}

function latestNotice(item) {
  const card = noticeEl('article', 'notice-latest rounded-xl bg-slate-50 p-4 dark:bg-ink-800');
  const head = noticeEl('div', 'flex items-center gap-2');
  head.append(noticeEl('span', 'rounded-full bg-blue-600 px-2 py-0.5 text-xs font-medium text-white', '最新'),
    noticeEl('h4', 'notice-title font-semibold', noticeTitle(item)));
  card.appendChild(head);
  const time = formatNoticeTime(item.published_at);
  if (time) card.appendChild(noticeLine('mt-1 text-xs text-slate-400', time));
  const body = noticeBody(item.changelog);
  body.classList.add('mt-2');
  card.appendChild(body);
  return card;
}

function historyNotice(item) {
  const row = noticeEl('div', 'notice-row rounded-xl border border-slate-100 px-4 py-3 dark:border-slate-800');
  const head = noticeEl('div', 'flex items-start gap-3');
  const text = noticeEl('div', 'min-w-0 flex-1');
  text.appendChild(noticeEl('p', 'notice-title font-medium', noticeTitle(item)));
  const preview = noticeLine('notice-preview mt-0.5 truncate text-slate-500 dark:text-slate-400', noticePreview(item));
  text.appendChild(preview);
  const time = formatNoticeTime(item.published_at);
  if (time) text.appendChild(noticeLine('mt-0.5 text-xs text-slate-400', time));
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'notice-toggle shrink-0 text-blue-600 hover:underline dark:text-blue-400';
  toggle.textContent = '查看详情';
  toggle.setAttribute('aria-expanded', 'false');
  const body = noticeBody(item.changelog);
  body.classList.add('mt-2', 'hidden');
  toggle.addEventListener('click', () => {
    const open = body.classList.contains('hidden');
    body.classList.toggle('hidden', !open);
    preview.classList.toggle('hidden', open);
    toggle.textContent = open ? '收起' : '查看详情';
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  });
  head.append(text, toggle);
  row.append(head, body);
  return row;
}

function drawChangelogList(box) {
  const items = appState.changelogItems;
  box.replaceChildren();
  if (items.length === 0) {
    box.appendChild(noticeLine('notice-empty text-slate-500 dark:text-slate-400', '暂无公告'));
    return;
  }
  box.appendChild(latestNotice(items[0]));
  if (items.length > 1) {
    box.appendChild(noticeLine('pt-1 text-xs font-medium text-slate-400 dark:text-slate-400', '历史公告'));
    for (const item of items.slice(1)) box.appendChild(historyNotice(item));
  }
  if (appState.changelogPage < appState.changelogTotalPages) {
    const more = document.createElement('button');
    more.type = 'button';
    more.id = 'mine-notices-more';
    more.className = 'design-button-secondary w-full';
    more.textContent = '查看更早的公告';
    // The notices just loaded take the focus at the first of them, in view.
    more.addEventListener('click', () => {
      const shown = appState.changelogItems.length;
      const from = document.activeElement;
      whileBusy(more, () => renderChangelogs(true)).then(() => {
        if (appState.changelogItems.length <= shown) return;
        if (!(document.activeElement === from || document.activeElement === document.getElementById('mine-notices-more') || focusLost())) return;
        const added = box.querySelectorAll('.notice-row')[shown - 1];
        const control = added && added.querySelector('button');
        if (!control) return;
        control.focus({ preventScroll: true });
        control.scrollIntoView({ block: 'center' });
      });
    });
    box.appendChild(more);
  }
}

// The notices of the account page: a fresh load (page 1), or with `more` the
// next page appended. A failed further page changes nothing.
async function renderChangelogs(more = false) {
  const box = document.getElementById('mine-notices');
  if (!box) return;
  const app = getGoApp();
  if (!more) {
    changelogEpoch += 1;
    appState.changelogPage = 1;
    appState.changelogItems = [];
    appState.changelogTotalPages = 0;
    setText('mine-notices-total', '');
    box.replaceChildren(noticeLine('text-slate-500 dark:text-slate-400', '正在获取公告…'));
  }
  const unavailable = () => box.replaceChildren(noticeLine('notice-error text-slate-500 dark:text-slate-400', '服务不可用，公告暂不可获取'));
  if (!app || !('GetChangelogs' in app)) {
    if (!more) unavailable();
    return;
  }
  const mine = changelogEpoch;
  const page = more ? appState.changelogPage + 1 : 1;
  let answer;
  try {
    answer = (await app.GetChangelogs(page, CHANGELOG_PAGE_SIZE)) || {};
  } catch (err) {
    if (mine === changelogEpoch && !more) unavailable();
    return;
  }
  if (mine !== changelogEpoch) return;
  const items = Array.isArray(answer.items) ? answer.items : [];
  appState.changelogItems = appState.changelogItems.concat(items);
  appState.changelogPage = Number(answer.page) || page;
  appState.changelogTotalPages = Number(answer.total_pages) || 0;
  const total = Number(answer.total) || appState.changelogItems.length;
  setText('mine-notices-total', total ? `共 ${total} 条` : '');
  drawChangelogList(box);
}

// ---- update check and self-update ----

const UPDATE_POLL_MS = 250;

function setUpdateStatus(text, state) {
  const s = document.getElementById('update-status-text');
  if (!s) return;
  s.textContent = text;
  if (state) s.dataset.state = state;
  else delete s.dataset.state;
}

// The "检测更新" button (and the header menu's entry).
async function checkDesktopUpdate() {
  const app = getGoApp();
  if (!app || !('CheckDesktopUpdate' in app)) {
    showToast('服务不可用');
    return;
  }
  const button = document.getElementById('check-update-button');
  if (button && (button.disabled || isBusy(button))) return;  // a check is running
  setUpdateStatus('正在连接服务器…', 'checking');
  let result;
  try {
    result = (await whileBusy(button, () => app.CheckDesktopUpdate(), { caption: '正在检测…', after: '检测更新' })) || {};
  } catch (err) {
    const text = readErrorMessage(err);
    setUpdateStatus(`检测失败：${text}`, 'error');
    showToast(text);
    return;
  }
  const release = result.release;
  if (!result.available || !release) {
    const text = result.latest ? `已是最新版本（${result.current}）` : '服务器暂时没有发布版本信息';
    setUpdateStatus(text, 'ok');
    showToast(text);
    return;
  }
  setUpdateStatus(`发现新版本 ${release.version_name}${release.force_update ? '（需要更新）' : ''}`, 'new');
  try {
    await applyDesktopRelease(release, button);
  } catch (err) {
    // What could not be opened (on the browser road: the download address
    // to open by hand) stays in the update line, not only in a toast.
    const text = readErrorMessage(err);
    setUpdateStatus(text, 'error');
    showToast(text);
  }
}

// At workspace start: a release that must be installed is offered at once.
async function promptForcedDesktopUpdate() {
  const app = getGoApp();
  if (!app || !('PendingDesktopUpdate' in app)) return;
  let release;
  try {
    release = await app.PendingDesktopUpdate();
  } catch (err) {
    console.warn('PendingDesktopUpdate', readErrorMessage(err));
    return;
  }
  if (!release || !release.force_update || !release.download_url) return;
  try {
    await applyDesktopRelease(release);
  } catch (err) {
    // What could not be opened (on the browser road: the download address to
    // open by hand) stays in the update line as well.
    const text = readErrorMessage(err);
    setUpdateStatus(text, 'error');
    showToast(text);
  }
}

// A release the client can install itself: a ZIP package with its checksum.
function isDesktopZipUpdate(release) {
  if (!release) return false;
  const url = String(release.download_url || '').split('?')[0];
  return url.toLowerCase().endsWith('.zip') && /^[0-9a-fA-F]{64}$/.test(String(release.sha256 || ''));
}

// `back` takes the focus when the confirmation closes (else what had it).
async function applyDesktopRelease(release, back) {
  const app = getGoApp();
  if (!app) throw new Error('服务不可用');
  const online = isDesktopZipUpdate(release) && 'ApplyDesktopUpdate' in app;
  if (!(await confirmDesktopUpdate(release, online, back))) return;
  if (!online) {
    await app.OpenUpdateLink(release.download_url);
    return;
  }
  openDesktopUpdateModal();
  try {
    await app.ApplyDesktopUpdate(release.download_url, release.sha256);
  } catch (err) {
    showDesktopUpdateProgress({ active: false, stage: 'error', error: readErrorMessage(err), message: '更新失败' }, true);
    throw err;
  }
}

let updateConfirmOpen = false;

function showOverlay(el, shown) {
  el.classList.toggle('hidden', !shown);
  el.classList.toggle('grid', shown);
}

// Asks before updating; a forced release can only be accepted.
function confirmDesktopUpdate(release, online, back) {
  const dialog = document.getElementById('desktop-update-confirm');
  if (!dialog || updateConfirmOpen) return Promise.resolve(false);
  updateConfirmOpen = true;
  const forced = !!(release && release.force_update);
  const version = (release && release.version_name) || '新版本';
  const accept = document.getElementById('desktop-update-accept');
  const cancel = document.getElementById('desktop-update-cancel');
  setText('desktop-update-confirm-title', forced ? '需要更新客户端' : '更新客户端');
  setText('desktop-update-confirm-message', online ? `将下载并安装 ${version}，完成后客户端将自动重启。` : `将打开 ${version} 的下载页面。`);
  accept.textContent = online ? '立即更新' : '前往下载';
  cancel.classList.toggle('hidden', forced);
  dialog.dataset.forced = forced ? 'true' : 'false';
  showOverlay(dialog, true);
  return new Promise((resolve) => {
    const finish = (value) => {
      accept.removeEventListener('click', onAccept);
      cancel.removeEventListener('click', onCancel);
      showOverlay(dialog, false);
      closeLayer();
      updateConfirmOpen = false;
      resolve(value);
    };
    const onAccept = () => finish(true);
    const onCancel = () => finish(false);
    // Asked by a press, it starts on 取消: the next Enter starts nothing.
    const closeLayer = openDialogLayer(() => {
      if (!forced) finish(false);
    }, { box: dialog, focus: forced ? accept : cancel, opener: back });
    accept.addEventListener('click', onAccept);
    cancel.addEventListener('click', onCancel);
  });
}

// A press inside the confirmation but off its buttons keeps the focus where it is.
function keepUpdateConfirmFocus(ev) {
  if (!(ev.target instanceof Element) || !ev.target.closest('button')) ev.preventDefault();
}

// The progress dialog: "progress" while updating, "error" after a failure.
const updateModal = { state: 'closed', seenActive: false, timer: null, closeLayer: null };

function openDesktopUpdateModal() {
  const modal = document.getElementById('desktop-update-modal');
  if (!modal) return;
  updateModal.state = 'progress';
  updateModal.seenActive = false;
  setText('desktop-update-modal-title', '正在更新客户端');
  document.getElementById('desktop-update-close').classList.add('hidden');
  renderDesktopUpdateProgress({ active: true, stage: 'download', done: 0, total: 0, percent: 0, message: '正在下载更新包' });
  // Not indeterminate before the first record arrives.
  const bar = document.getElementById('desktop-update-bar');
  bar.value = 0;
  setText('desktop-update-percent', `${bar.value}%`);
  showOverlay(modal, true);
  // While the update runs the dialog cannot be refused; after a failure Escape closes it.
  if (!updateModal.closeLayer) {
    updateModal.closeLayer = openDialogLayer(() => {
      if (updateModal.state !== 'progress') closeDesktopUpdateModal();
    }, { box: modal });
  }
  pollDesktopUpdateProgress();
}

function closeDesktopUpdateModal() {
  updateModal.state = 'closed';
  if (updateModal.timer) clearTimeout(updateModal.timer);
  updateModal.timer = null;
  showOverlay(document.getElementById('desktop-update-modal'), false);
  const close = updateModal.closeLayer;
  updateModal.closeLayer = null;
  if (close) close();
}

function renderDesktopUpdateProgress(progress) {
  const p = progress || {};
  const bar = document.getElementById('desktop-update-bar');
  if (!bar) return;
  setText('desktop-update-text', p.error || p.message || '正在更新');
  if (!p.error && !(Number(p.total) > 0) && p.stage === 'download') {
    bar.removeAttribute('value');  // indeterminate
    setText('desktop-update-percent', '下载中');
    return;
  }
  const percent = Math.min(100, Math.max(0, Number(p.percent) || 0));
  bar.value = percent;
  setText('desktop-update-percent', `${bar.value}%`);
}

// A record from the event or the poll; `own` marks the answer of the call itself.
function showDesktopUpdateProgress(p, own = false) {
  if (!p || updateModal.state !== 'progress') return;
  const failed = p.stage === 'error' || !!p.error;
  if (!own) {
    if (!p.active && !p.error) return;
    // An error left by an earlier attempt may answer before this one starts.
    if (failed && !updateModal.seenActive) return;
    if (!failed) updateModal.seenActive = true;
  }
  renderDesktopUpdateProgress(p);
  if (failed) {
    updateModal.state = 'error';
    if (updateModal.timer) clearTimeout(updateModal.timer);
    updateModal.timer = null;
    setText('desktop-update-modal-title', p.message || '更新失败');
    document.getElementById('desktop-update-text').dataset.state = 'error';
    const close = document.getElementById('desktop-update-close');
    close.classList.remove('hidden');
    close.focus();
  } else {
    delete document.getElementById('desktop-update-text').dataset.state;
  }
}

function pollDesktopUpdateProgress() {
  if (updateModal.timer) clearTimeout(updateModal.timer);
  updateModal.timer = setTimeout(async () => {
    updateModal.timer = null;
    if (updateModal.state !== 'progress') return;
    const app = getGoApp();
    if (app && 'GetDesktopUpdateProgress' in app) {
      try {
        showDesktopUpdateProgress(await app.GetDesktopUpdateProgress());
      } catch (err) {
        // the next poll may answer
      }
    }
    if (updateModal.state === 'progress') pollDesktopUpdateProgress();
  }, UPDATE_POLL_MS);
}

let updateWatchStarted = false;

// The shell's pushed progress, subscribed once.
function watchDesktopUpdateProgress() {
  if (updateWatchStarted) return;
  updateWatchStarted = true;
  const close = document.getElementById('desktop-update-close');
  if (close) close.addEventListener('click', closeDesktopUpdateModal);
  const confirm = document.getElementById('desktop-update-confirm');
  if (confirm) confirm.addEventListener('mousedown', keepUpdateConfirmFocus);
  if (window.tavioShell && typeof window.tavioShell.on === 'function')
    window.tavioShell.on('desktop-update-progress', (p) => showDesktopUpdateProgress(p));
}

// ---- storage card ----

async function openStorageFolder() {
  const path = (document.getElementById('storage-path-text').textContent || '').trim() || './user_data';
  const app = getGoApp();
  if (!app || !('OpenFolder' in app)) {
    showToast('桌面桥尚未就绪');
    return;
  }
  try {
    if ((await whileBusy(document.getElementById('open-storage-folder-button'), async () => { await app.OpenFolder(path); return true; })) === undefined) return;
    showToast('已在文件管理器中打开目录');
  } catch (err) {
    showToast('打开目录失败：' + readErrorMessage(err));
  }
}

// The folder typed for the last storage move that failed.
let storageFolderTyped = '';

async function changeStorageLocation() {
  const app = getGoApp();
  if (!app || !('ChooseAndMigrateStorageLocation' in app)) {
    showToast('桌面桥尚未就绪');
    return;
  }
  const button = document.getElementById('change-storage-button');
  if (button.disabled || isBusy(button)) return;
  await whileBusy(button, async (busy) => {
    // While the browser road asks for the folder, the button says what it will
    // do; a folder typed for a move that failed is there again to be mended.
    let typed = '';
    // The open dialog's field: the move's refusal can come before the dialog
    // has closed on the program's word, and the folder is read from it then.
    let field = null;
    // What the user types in the folder dialog is their work: a reload asks first.
    let typing = () => {};
    const onChoice = (ev) => {
      const d = ev.detail || {};
      if (d.open && d.field) field = d.field;
      if (d.open && d.field && storageFolderTyped && !d.field.value) d.field.value = storageFolderTyped;
      if (d.open && d.field) typing = formWork([d.field]);
      if (!d.open) typing();
      if (!d.open) typed = d.typed || '';
      busy.caption(d.open || !d.chosen ? '更改位置' : '正在迁移…');
    };
    window.addEventListener('tavio-choice', onChoice);
    try {
      const path = await app.ChooseAndMigrateStorageLocation();
      storageFolderTyped = '';
      setText('storage-path-text', path);
      showToast('存储数据已安全复制；旧目录保留用于人工确认');
    } catch (err) {
      if (!isCancelledChoice(err)) {
        const folder = typed || (field ? field.value.trim() : '');
        if (folder) storageFolderTyped = folder;
        showToast(readErrorMessage(err));
      }
    } finally {
      typing();
      window.removeEventListener('tavio-choice', onChoice);
    }
  }, { caption: '正在迁移…', after: '更改位置' });
}

// ---- media-tools download panel ----

const MEDIA_TOOLS_POLL_MS = 1000;
let mediaToolsWatched = false;

function renderMediaToolsPanel(status) {
  const state = (status && status.state) || '';
  const active = state === 'downloading' || state === 'verifying';
  const panel = document.getElementById('media-tools-download');
  panel.classList.toggle('hidden', !(active || state === 'failed' || state === 'cancelled'));
  panel.dataset.state = state;
  const bar = document.getElementById('media-tools-download-progress');
  bar.classList.toggle('hidden', !active);
  if (active) {
    bar.max = Number(status.total_bytes) > 0 ? Number(status.total_bytes) : 1;
    bar.value = Number(status.completed_bytes) || 0;
  }
  document.getElementById('media-tools-download-pause').classList.toggle('hidden', state !== 'downloading');
  const retry = document.getElementById('media-tools-download-retry');
  retry.classList.toggle('hidden', !(state === 'failed' || state === 'cancelled'));
  retry.textContent = state === 'failed' ? '重新下载' : '继续下载';
  let text = '下载已暂停';
  if (active) text = '在下载必要语音识别资源';
  else if (state === 'failed') text = '下载失败，请重试';
  setText('media-tools-download-status', text);
}

// Watches the media-tools download once the page has loaded (and starts the
// update-progress watch first).
function watchMediaToolsDownload(app) {
  watchDesktopUpdateProgress();
  if (mediaToolsWatched || !app || !('GetMediaToolsDownload' in app)) return;
  mediaToolsWatched = true;
  const action = (name) => async () => {
    if (!(name in app)) return;
    try {
      await app[name]();
    } catch (err) {
      showToast(readErrorMessage(err));
    }
  };
  document.getElementById('media-tools-download-pause').addEventListener('click', action('PauseMediaToolsDownload'));
  document.getElementById('media-tools-download-retry').addEventListener('click', action('RetryMediaToolsDownload'));
  const poll = async () => {
    try {
      const status = (await app.GetMediaToolsDownload()) || {};
      const state = status.state || '';
      if (state === '' || state === 'ready') {
        document.getElementById('media-tools-download').classList.add('hidden');
        if (state === 'ready') window.dispatchEvent(new CustomEvent('tavio-media-tools-changed'));
        return;
      }
      renderMediaToolsPanel(status);
    } catch (err) {
      console.warn('GetMediaToolsDownload', readErrorMessage(err));
    }
    setTimeout(poll, MEDIA_TOOLS_POLL_MS);
  };
  poll();
}

// ---- sidebar drawer and account menu ----

// `hoverHeld` and `focusHeld`: a click on the handle closed the drawer; the
// pointer (the focus) opens it again only once it has left and come back.
const drawer = { pinned: false, hover: false, focus: false, hoverHeld: false, focusHeld: false };

function syncDrawer() {
  const d = document.getElementById('design-drawer');
  const handle = document.getElementById('design-drawer-handle');
  const open = drawer.pinned || (drawer.hover && !drawer.hoverHeld) || (drawer.focus && !drawer.focusHeld);
  d.dataset.open = open ? 'true' : 'false';
  handle.setAttribute('aria-label', open ? '收起导航' : '展开导航');
  handle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function closeDrawer() {
  drawer.pinned = false;
  drawer.hover = false;
  drawer.focus = false;
  drawer.hoverHeld = false;
  drawer.focusHeld = false;
  syncDrawer();
}

function setAccountMenu(open) {
  const menu = document.getElementById('account-menu');
  const button = document.getElementById('account-menu-button');
  menu.classList.toggle('hidden', !open);
  button.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function bindDrawer() {
  const d = document.getElementById('design-drawer');
  const handle = document.getElementById('design-drawer-handle');
  d.addEventListener('pointerenter', () => {
    drawer.hover = true;
    syncDrawer();
  });
  d.addEventListener('pointerleave', () => {
    drawer.hover = false;
    drawer.hoverHeld = false;
    syncDrawer();
  });
  // The drawer moves under a pointer at rest without telling it: the
  // pointer's own moves say where it is.
  d.addEventListener('pointermove', () => {
    if (drawer.hover) return;
    drawer.hover = true;
    syncDrawer();
  });
  document.addEventListener('pointermove', (ev) => {
    if (!(drawer.hover || drawer.hoverHeld) || d.contains(ev.target)) return;
    drawer.hover = false;
    drawer.hoverHeld = false;
    syncDrawer();
  });
  d.addEventListener('focusin', () => {
    drawer.focus = true;
    syncDrawer();
  });
  d.addEventListener('focusout', (ev) => {
    if (!d.contains(ev.relatedTarget)) {
      drawer.focus = false;
      drawer.focusHeld = false;
      syncDrawer();
    }
  });
  // The click decides: it pins the drawer open, or closes it for as long as
  // the pointer or the focus stays where it was.
  handle.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (drawer.pinned) {
      drawer.pinned = false;
      drawer.hoverHeld = drawer.hover;
      drawer.focusHeld = drawer.focus;
    } else {
      drawer.pinned = true;
    }
    syncDrawer();
    // Opened by its handle, the drawer takes the focus at its first item.
    if (drawer.pinned) {
      const first = d.querySelector('[data-design-route]');
      if (first) first.focus();
    }
  });
  // While it is pinned open, Tab goes round the drawer's items (its handle
  // among them) until it closes.
  d.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey || !drawer.pinned || d.dataset.open !== 'true') return;
    if (cycleFocus(d, ev.shiftKey)) ev.preventDefault();
  });
  document.addEventListener('pointerdown', (ev) => {
    if (drawer.pinned && !d.contains(ev.target)) {
      drawer.pinned = false;
      syncDrawer();
    }
    const menu = document.getElementById('account-menu');
    const button = document.getElementById('account-menu-button');
    if (!menu.classList.contains('hidden') && !menu.contains(ev.target) && !button.contains(ev.target))
      setAccountMenu(false);
  });
  syncDrawer();
}

// ---- appearance ----

function applyAppearance(dark) {
  document.body.classList.toggle('design-dark', dark);
  const t = document.getElementById('design-appearance-toggle');
  if (t) t.setAttribute('aria-label', dark ? '切换到浅色外观' : '切换到深色外观');
}

function bindAppearance() {
  applyAppearance(storageGet(APPEARANCE_KEY) === 'dark');
  document.getElementById('design-appearance-toggle').addEventListener('click', () => {
    const dark = !document.body.classList.contains('design-dark');
    applyAppearance(dark);
    storageSet(APPEARANCE_KEY, dark ? 'dark' : 'light');
  });
}

// ---- binding ----

function bindNavigation() {
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('[data-design-route]') : null;
    if (!target) return;
    ev.preventDefault();
    setAccountMenu(false);
    Promise.resolve(window.navigateTo(target.dataset.designRoute)).then((ok) => {
      if (ok) closeDrawer();
    });
  });
  document.getElementById('account-menu-button').addEventListener('click', () => {
    setAccountMenu(document.getElementById('account-menu').classList.contains('hidden'));
  });
  // The menu closes when the focus leaves it and its button.
  const menuPart = document.getElementById('account-menu').parentElement;
  menuPart.addEventListener('focusout', (ev) => {
    if (!(ev.relatedTarget instanceof Node && menuPart.contains(ev.relatedTarget))) setAccountMenu(false);
  });
  // Its 检测更新 runs the check of 我的, whose button takes the focus.
  keyed(document.getElementById('menu-check-update'), 'check-update');
  keyed(document.getElementById('check-update-button'), 'check-update');
  document.getElementById('menu-check-update').addEventListener('click', async () => {
    setAccountMenu(false);
    if (await window.navigateTo('mine')) checkDesktopUpdate();
  });
  document.getElementById('menu-support').addEventListener('click', () => {
    setAccountMenu(false);
    openSupportDialog();
  });
  document.getElementById('check-update-button').addEventListener('click', checkDesktopUpdate);
  document.getElementById('modal-backdrop').addEventListener('click', closeAllModals);
  // A frame dialog's layer lies over the backdrop: a press beside its box is a press on the backdrop.
  document.querySelectorAll('.design-modal').forEach((m) => {
    let pressed = false;
    m.addEventListener('pointerdown', (ev) => { pressed = ev.target === m; });
    m.addEventListener('click', (ev) => {
      if (ev.target === m && pressed) closeAllModals();
      pressed = false;
    });
  });
  document.querySelectorAll('[data-close-modal]').forEach((b) => b.addEventListener('click', closeAllModals));
  document.getElementById('login-close').addEventListener('click', closeAllModals);
  document.getElementById('login-form').addEventListener('submit', submitLogin);
  document.getElementById('send-sms-button').addEventListener('click', sendLoginSMS);
  document.getElementById('login-mode-button').addEventListener('click', () => openLoginModal(!appState.registering));
  document.getElementById('auth-action-button').addEventListener('click', handleAuthAction);
  document.getElementById('refresh-profile-button').addEventListener('click', refreshUserProfile);
  document.getElementById('open-storage-folder-button').addEventListener('click', openStorageFolder);
  document.getElementById('change-storage-button').addEventListener('click', changeStorageLocation);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      const d = document.getElementById('design-drawer');
      const inDrawer = d.dataset.open === 'true' && d.contains(document.activeElement);
      closeDrawer();
      // Closed from inside, the drawer leaves the focus on its handle.
      if (inDrawer) {
        document.getElementById('design-drawer-handle').focus();
        drawer.focusHeld = true;
        syncDrawer();
      }
      setAccountMenu(false);
    }
  });
  bindDrawer();
}

// ---- workspace initialisation ----

// Marks that the bridge has answered a call (the shell's window tests wait for it).
function markBridgeReady() {
  document.body.dataset.bridge = 'ready';
}

async function frameCall(name, ...args) {
  if (!hasMethod(name)) return undefined;
  try {
    return await getGoApp()[name](...args);
  } catch (err) {
    console.warn(name, readErrorMessage(err));
    return undefined;
  }
}

async function initializeWorkspace() {
  if (appState.currentView === 'viral-drama') redrawLibrary('viral-drama');
  renderChangelogs();
  const version = await frameCall('GetVersion');
  if (version !== undefined) {
    markBridgeReady();
    setText('client-version-text', version);
  }
  promptForcedDesktopUpdate();
  const path = await frameCall('GetStoragePath');
  if (path !== undefined) setText('storage-path-text', path);
  const size = await frameCall('GetStorageSizeMB');
  if (typeof size === 'number') setText('mine-storage-size', `已占用 ${size.toFixed(2)} MB`);
  const projects = await frameCall('ListProjects', 'viral-drama');
  if (Array.isArray(projects)) {
    appState.projects['viral-drama'] = projects;
    redrawLibrary('viral-drama');
  }
  window.dispatchEvent(new CustomEvent('tavio-workspace-ready'));
}

function runWorkspaceInitialization() {
  if (workspaceInitialized) return;
  workspaceInitialized = true;
  initializeWorkspace().catch((e) => console.error(e));
}

// ---- start-up ----

async function startPage() {
  bindAppearance();
  bindNavigation();
  watchMediaToolsDownload(getGoApp());

  const app = getGoApp();
  if (app && 'IsCloudBuild' in app) {
    try {
      appState.cloudBuild = (await app.IsCloudBuild()) === true;
      markBridgeReady();
    } catch (err) {
      openLoginModal(false);
      loginStatus(readErrorMessage(err));
      return;
    }
  }

  if (appState.cloudBuild) {
    setWorkspaceInert(true);
    let profile = null;
    if ('RestoreSession' in app) {
      try {
        profile = await app.RestoreSession();
      } catch (err) {
        showToast(readErrorMessage(err));
      }
    }
    applyProfile(profile || null);
    startProfileChecks();
    return;
  }
  // A reload shows the sign-in that the program still holds.
  let held = null;
  if (app && 'GetUserProfile' in app) held = await app.GetUserProfile().catch(() => null);
  applyProfile(held);
  runWorkspaceInitialization();
}

document.addEventListener('DOMContentLoaded', () => {
  startPage().catch((e) => console.error(e));
});

// What the page scripts import from the frame.
export {
  appState, categoryMeta, getGoApp, setText, formatDateTime, storageGet, storageSet,
  readErrorMessage, isCancelledChoice, copyInPage, copyToClipboard, keepPromptOnClipboard, showToast, closeAllModals,
  openModal, navigateTo,
};

// What the page's outside interface puts on the window (the shell's bridge
// and the test hooks reach these there).
export const outside = {
  appState, getGoApp, readErrorMessage, showToast, applyProfile, applyAppearance,
  openLoginModal, openSupportDialog, closeAllModals, confirmDesktopUpdate, applyDesktopRelease, updateModal,
  openDesktopUpdateModal, closeDesktopUpdateModal,
  frameDialogs: Object.freeze({ open: openDialogLayer, bind: bindDialog, count: dialogCount, focus: focusDialog }),
};
