// The page frame: navigation, the call road to the application (errors and
// toasts), the sign-in dialog and account header, the capability refresh, the
// appearance, the home, distribution and account pages, and the start-up.
// Its parts sit in modules of their own; this is the one module the pages
// import from the frame. Feature pages plug in through the page context of
// shared/context.js.
import './tabs.js';
import { appState, categoryMeta, formatDateTime, setText, storageGet, storageSet } from './state.js';
import { getGoApp, isCancelledChoice, readErrorMessage } from './calls.js';
import { copyInPage, copyToClipboard, keepPromptOnClipboard } from './clipboard.js';
import { showToast } from './toasts.js';
import { closeAllModals, openModal } from './dialogs.js';
import { applyProfile, openLoginModal } from './sign-in.js';
import { openSupportDialog } from './account-menu.js';
import { navigateTo } from './navigation.js';
import { renderChangelogs } from './notices.js';
import {
  applyDesktopRelease, closeDesktopUpdateModal, confirmDesktopUpdate, openDesktopUpdateModal, updateModal,
} from './updates.js';
import { applyAppearance } from './appearance.js';
import './start.js';
import { registerView } from './views.js';
import { bindDialog, dialogCount, focusDialog, openDialogLayer } from '../shared/focus.js';

// The views the frame itself draws.
registerView({ id: 'home', title: '首页', page: '' });
registerView({ id: 'distribution', title: '挂载与分销', page: 'page-distribution' });
registerView({ id: 'mine', title: '我的', page: 'page-mine', shown: () => renderChangelogs() });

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
