// The account in the header: its menu (检测更新, support), the sign-in or
// sign-out button and the refresh of the profile.
import { appState } from './state.js';
import { getGoApp, hasMethod, readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { openModal } from './dialogs.js';
import { applyProfile, openLoginModal, requireLogin, signOut } from './sign-in.js';
import { checkDesktopUpdate } from './updates.js';
import { roadTo } from './views.js';
import { keyed, whileBusy } from '../shared/focus.js';

function setAccountMenu(open) {
  const menu = document.getElementById('account-menu');
  const button = document.getElementById('account-menu-button');
  menu.classList.toggle('hidden', !open);
  button.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function openSupportDialog() {
  openModal('modal-support');
}

async function handleAuthAction() {
  if (!appState.authenticated) {
    openLoginModal(false);
    return;
  }
  if (await whileBusy(document.getElementById('auth-action-button'), signOut)) showToast('已退出登录');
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

function bindAccountMenu() {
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
    if (await roadTo('mine')) checkDesktopUpdate();
  });
  document.getElementById('menu-support').addEventListener('click', () => {
    setAccountMenu(false);
    openSupportDialog();
  });
  document.getElementById('check-update-button').addEventListener('click', checkDesktopUpdate);
}

function bindAccountActions() {
  document.getElementById('auth-action-button').addEventListener('click', handleAuthAction);
  document.getElementById('refresh-profile-button').addEventListener('click', refreshUserProfile);
}

export { setAccountMenu, openSupportDialog, bindAccountMenu, bindAccountActions };
