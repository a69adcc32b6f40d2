// Desktop updates: the check of 我的, the confirmation, the progress dialog
// of an update the client installs itself, and a release that must be
// installed offered at start.
import { setText } from './state.js';
import { getGoApp, readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { isBusy, openDialogLayer, whileBusy } from '../shared/focus.js';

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

export {
  checkDesktopUpdate, promptForcedDesktopUpdate, applyDesktopRelease, confirmDesktopUpdate, updateModal,
  openDesktopUpdateModal, closeDesktopUpdateModal, watchDesktopUpdateProgress,
};
