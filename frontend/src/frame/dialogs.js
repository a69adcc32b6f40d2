// The frame's own dialogs (sign-in, support, new project): one shown at a
// time over the backdrop, and the workspace held inert while the cloud
// edition has nobody signed in.
import { appState } from './state.js';
import { CloudUI } from './cloud-config.js';
import { focusDialog, openDialogLayer } from '../shared/focus.js';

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
  if (appState.currentView === 'home') CloudUI.usePending();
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

// Inert while the cloud edition has nobody signed in.
function setWorkspaceInert(inert) {
  for (const id of ['view-home', 'design-shell', 'design-drawer']) {
    const el = document.getElementById(id);
    if (!el) continue;
    if (inert) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

function bindFrameDialogs() {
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
}

export { pageLocked, closeAllModals, openModal, setWorkspaceInert, bindFrameDialogs };
