// The workspace's first load, once someone may use it: the notices, the
// version and storage of 我的, a forced update and the drama library.
import { appState, setText } from './state.js';
import { frameCall, markBridgeReady } from './calls.js';
import { renderChangelogs } from './notices.js';
import { promptForcedDesktopUpdate } from './updates.js';
import { redrawLibrary } from './views.js';

let workspaceInitialized = false;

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

export { runWorkspaceInitialization };
