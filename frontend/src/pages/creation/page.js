// The creation view's state, one object for both modes, and what the
// page's parts read of it.
import { appState } from '../../frame/main.js';
import { createDraft } from '../../shared/creation-drafts.js';

export const state = {
  options: null,
  loading: false,
  loadFailed: false,
  loadSeq: 0,
  mode: 'image',
  restore: null,
  account: null,
  drafts: new Map(),
  dialog: null,
  closeDialogLayer: null,
  pollTimer: null,
};

// The editor's repaint of a draft and the view's open, which the parts the
// editor draws call back: set by the entry once every part is loaded.
export const calls = { refresh: () => {}, open: () => {} };

export function account() {
  return appState.authenticated && appState.phone ? appState.phone : '';
}

export function section() {
  return document.getElementById('page-creation');
}

export function shown() {
  const s = section();
  const view = state.mode === 'image' ? 'creation-image' : 'creation-video';
  return !!s && !s.classList.contains('hidden') && appState.currentView === view;
}

export function modePurposes(mode) {
  return state.options ? state.options.purposes.filter((p) => p.mode === mode) : [];
}

export function currentDraft() {
  const key = account() + '|' + state.mode;
  let d = state.drafts.get(key);
  if (!d) {
    d = createDraft(state.mode, modePurposes(state.mode)[0]);
    state.drafts.set(key, d);
  }
  return d;
}

export function isCurrent(draft) {
  return state.drafts.get(account() + '|' + draft.mode) === draft && shown();
}
