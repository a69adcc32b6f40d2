// The page's start-up: it reaches the application only through the bridge.

const NOT_READY = '本地服务尚未就绪，请稍后重试';

// The bridge object: one function per bound method, or null without a shell.
export function getGoApp() {
  return (window.__tavio && window.__tavio.app) || null;
}
window.getGoApp = getGoApp;

function setText(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

async function boot() {
  const app = getGoApp();
  if (!app || !('GetVersion' in app)) {
    setText('app-status', NOT_READY);
    return;
  }
  try {
    const version = await app.GetVersion();
    setText('app-version', version);
    setText('app-status', '');
    document.getElementById('app-bar').classList.add('ready');
    document.body.dataset.bridge = 'ready';
    window.dispatchEvent(new CustomEvent('tavio-workspace-ready'));
  } catch (err) {
    setText('app-status', (err && err.message) || NOT_READY);
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot);
} else {
  boot();
}
