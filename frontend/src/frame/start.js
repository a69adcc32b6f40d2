// The start-up: the frame's controls bound once, then the edition asked and
// the session restored (cloud) or the held sign-in shown.
import { appState } from './state.js';
import { getGoApp, markBridgeReady, readErrorMessage } from './calls.js';
import { showToast } from './toasts.js';
import { bindFrameDialogs, setWorkspaceInert } from './dialogs.js';
import { applyProfile, bindSignIn, loginStatus, openLoginModal, startProfileChecks } from './sign-in.js';
import { bindAccountActions, bindAccountMenu } from './account-menu.js';
import { bindDrawer, bindEscape, bindRoutes } from './navigation.js';
import { bindStorage } from './storage.js';
import { watchMediaToolsDownload } from './media-tools.js';
import { bindAppearance } from './appearance.js';
import { runWorkspaceInitialization } from './workspace.js';

// The frame's controls, bound once in this order.
function bindNavigation() {
  bindRoutes();
  bindAccountMenu();
  bindFrameDialogs();
  bindSignIn();
  bindAccountActions();
  bindStorage();
  bindEscape();
  bindDrawer();
}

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
