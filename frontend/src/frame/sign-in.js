// The sign-in dialog (a phone with an SMS code, or the cloud edition's
// password) and the session it opens: the profile applied to the page, the
// capability refresh, sign-out and the session's checks.
import { appState, setText } from './state.js';
import { getGoApp, hasMethod, readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { closeAllModals, openModal, pageLocked, setWorkspaceInert } from './dialogs.js';
import { runWorkspaceInitialization } from './workspace.js';
import { CloudUI } from './cloud-config.js';
import { redrawForAccount } from './views.js';
import { countDown, endCountDown, keyed, whileBusy } from '../shared/focus.js';
import { unsavedWork } from '../shared/edits.js';

const PROFILE_CHECK_MS = 60000;
const SMS_COOLDOWN_DEFAULT = 60;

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

let capabilityRefreshes = 0;
let profileCheckRunning = false;

function applyProfile(profile) {
  const signedIn = !!(profile && typeof profile.phone === 'string' && profile.phone !== '');
  const was = appState.authenticated;
  appState.authenticated = signedIn;
  appState.phone = signedIn ? profile.phone : '';
  if (signedIn !== was) CloudUI.session(signedIn);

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
  if (appState.currentView === 'accounts') redrawForAccount('accounts');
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

function requireLogin(message) {
  if (appState.authenticated) return true;
  showToast(message || '请先登录');
  openLoginModal(false);
  return false;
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

function bindSignIn() {
  document.getElementById('login-close').addEventListener('click', closeAllModals);
  document.getElementById('login-form').addEventListener('submit', submitLogin);
  document.getElementById('send-sms-button').addEventListener('click', sendLoginSMS);
  document.getElementById('login-mode-button').addEventListener('click', () => openLoginModal(!appState.registering));
}

export { loginStatus, resetLoginFields, openLoginModal, applyProfile, signOut, requireLogin, startProfileChecks, bindSignIn };
