// The media-tools download panel: shown while the tools download, after a
// failure and when paused.
import { setText } from './state.js';
import { readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { watchDesktopUpdateProgress } from './updates.js';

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

export { watchMediaToolsDownload };
