// The open video's draft on the editor: whether its page is still the live
// one, what the program stored of it (tasks, the model step that runs, its
// characters and clips), the locks of its controls, the published field
// rules, the label of what was saved, and the pieces every step draws its
// fields with.
import * as kit from '../../shared/kit.js';
import { recordEdits } from '../../shared/edits.js';
import { appState } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { ACTIVE, COMPOSING, modelSteps } from './rules.js';

export function pageRoot() {
  return document.getElementById('page-drama-video');
}

export function videoDraft(ed) {
  const { context, ds } = ed;

  const api = () => context.api();
  const live = (mine) => ed.st && ed.st === mine && context.epoch === mine.epoch && appState.currentView === 'drama-video';
  const remote = () => ds.remote || {};
  const tasks = () => remote().tasks || [];
  const isBusy = () => tasks().some((t) => ACTIVE.includes(t.status));
  // The model step the program says runs on the video, '' when none does.
  const storedStep = () => modelSteps[remote().step || ''] || '';
  // The operation that holds the video: the page's own, or a stored step.
  const working = (mine) => (mine && mine.operation) || storedStep();
  const characters = () => remote().characters || [];
  // The video's locks, put on in place: every control that changes the
  // draft (content), and the step buttons and the footer, which save it on
  // their way (steps). Both are locked while the page's own operation or a
  // model step the program says runs on the video runs; the content also
  // while its composition runs.
  const contentLock = (mine) => recordEdits(`drama-video:${mine.id}:content`);
  const stepsLock = (mine) => recordEdits(`drama-video:${mine.id}:steps`);
  function followLock(mine) {
    kit.followSteps(contentLock(mine), [storedStep(), isBusy() ? COMPOSING : '']);
    kit.followSteps(stepsLock(mine), [storedStep()]);
  }
  const cloudRule = (key) => (CloudUI ? CloudUI.rule('drama-video', key) : {});
  const fixed = (key) => Object.prototype.hasOwnProperty.call(cloudRule(key), 'fixed');

  function setLabel(text) {
    if (!ed.st) return;
    ed.st.label = text;
    const n = pageRoot().querySelector('.drama-saved-label');
    if (n) n.textContent = text;
  }

  function edit(fn) {
    ds.change(fn);
    setLabel('有未保存的修改');
  }

  // A control that changes the draft: locked with the video's content.
  const lockButton = (b) => contentLock(ed.st).guard(b);

  function input(label, value, change, type = 'text', key = '') {
    const f = context.field(label, value, change, type);
    if (key) f.input.dataset.field = key;
    lockButton(f.input);
    return f;
  }

  function section(title) {
    const box = context.el('section', 'design-card mt-4');
    if (title) box.appendChild(context.el('h3', 'font-semibold', title));
    return box;
  }
  function assetOf(id) {
    return (remote().assets || []).find((a) => a.id === id) || null;
  }

  function clipSeconds(seg) {
    const a = seg && seg.video_asset_id ? assetOf(seg.video_asset_id) : null;
    const n = a ? Number(a.duration_seconds ?? (a.metadata && a.metadata.duration_seconds)) : NaN;
    return Number.isFinite(n) ? n : null;
  }

  return { api, live, remote, tasks, isBusy, storedStep, working, characters, contentLock, stepsLock, followLock, cloudRule, fixed, setLabel, edit, lockButton, input, section, assetOf, clipSeconds };
}
