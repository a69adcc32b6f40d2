// The studio page: a library per kind and the project page that walks the
// user from material to finished video: the material and the replacement
// range, prompts written by the model, the embedded Doubao window placed over
// a slot of the page, the clips that came back, the replacement compose and
// the export. Videos made from a creation brief get the short form of the
// project page (generate and result only).
//
// The view is one object: the page context, the open project's page (st,
// null while none is open), its poll and save timers and its site window,
// with the page's steps bound to it. Each part of the page is a module of
// functions that take that object first.
import { appState, readErrorMessage } from '../../frame/main.js';
import { dropEdits } from '../../shared/edits.js';
import * as doubao from './doubao.js';
import * as generate from './generate.js';
import * as inputs from './inputs.js';
import * as library from './library.js';
import * as paint from './paint.js';
import * as record from './record.js';
import * as result from './result.js';
import { backView, inputsKey, inputsOf, isCreationVideo, POLL_MS, PROMPTS_KEY, startTab, studioMode } from './rules.js';
import * as stages from './stages.js';
import * as steps from './steps.js';

export * from './rules.js';

// Opens the project page of any studio project.
async function openProject(view, projectID, known) {
  const { ctx } = view;
  let detail = known;
  if (!detail) {
    try {
      detail = await ctx.api().GetStudioProject(projectID);
    } catch (e) {
      ctx.toast(e);
      return;
    }
  }
  appState.studioCategory = detail.project.category;
  // Where the project was opened from, for its page to go back to.
  const from = appState.currentView === 'studio-home' && view.st ? view.st.from : appState.currentView;
  if (!(await ctx.route('studio-home'))) return;
  const epoch = ctx.epoch;
  let zoom = 0.75;
  try {
    const z = await ctx.api().GetDramaBrowserZoom();
    if (typeof z === 'number') zoom = z;
  } catch (e) {
    // the default zoom
  }
  if (view.st && typeof ctx.cleanup === 'function') {
    // Another project's page was still open in this view.
    const cleanup = ctx.cleanup;
    ctx.cleanup = null;
    cleanup();
  }
  const creation = isCreationVideo(detail);
  view.st = { id: projectID, from, epoch, detail, edits: ctx.kit.keptPrompts(PROMPTS_KEY + projectID), zoom, painted: '',
    tab: startTab(detail), mode: creation ? 'manual' : studioMode(projectID), auto: false, live: { prompts: null },
    composedFor: new Set(), frame: null, bodySig: '' };
  view.inputEdits(view.st).adopt(inputsOf(detail.document));
  ctx.leave = async () => {
    await view.flush();
    return true;
  };
  ctx.cleanup = () => {
    if (view.poller) clearInterval(view.poller);
    if (view.saveTimer) clearTimeout(view.saveTimer);
    view.poller = null;
    view.saveTimer = null;
    dropEdits(inputsKey(projectID));
    if (view.releaseWindow) view.releaseWindow();
    view.releaseWindow = null;
    if (window.tavioShell) window.tavioShell.offFileDrop();
    view.hideAll();
    view.st = null;
  };
  if (view.releaseWindow) view.releaseWindow();
  view.releaseWindow = ctx.siteWindow(view.root(), () => document.getElementById('studio-doubao-slot'), view.place);
  if (window.tavioShell) window.tavioShell.onFileDrop(view.onDrop, false);
  view.paint(true);
  view.poller = setInterval(async () => {
    if (!view.live(epoch)) return;
    try {
      await view.reread(true);
    } catch (e) {
      // A project deleted in another window: back to where it was opened from.
      if (view.live(epoch) && readErrorMessage(e) === '项目不存在') {
        dropEdits(inputsKey(projectID));
        await ctx.goneBack(view.st.from && view.st.from !== 'studio-home' ? view.st.from : backView(detail));
      }
      return;
    }
    if (!view.live(epoch)) return;
    // A painting held back for the user is still made; an unchanged project draws nothing else.
    if (view.signature() !== view.st.painted || view.bodySignature() !== view.st.bodySig) view.paint(false, true);
    await view.autoCompose();
  }, POLL_MS);
  if (view.st.mode === 'auto') {
    await view.runAuto();
    await view.autoCompose();
  }
}

// Opens the project page of a video made from a creation brief; other
// projects are left alone. A failed read is the caller's to show.
async function open(view, projectID) {
  const { ctx } = view;
  const detail = await ctx.api().GetStudioProject(projectID);
  if (!isCreationVideo(detail)) return;
  await view.openProject(projectID, detail);
}

export function createStudio(ctx) {
  const view = { ctx, st: null, poller: null, saveTimer: null, releaseWindow: null };
  view.root = () => document.getElementById('page-studio-home');
  view.live = (epoch) => view.st && ctx.epoch === epoch && appState.currentView === 'studio-home';
  view.text = (tag, cls, t) => ctx.el(tag, cls, t);
  const parts = [record, doubao, steps, stages, inputs, generate, result, paint, library, { openProject, open }];
  for (const part of parts) for (const [name, fn] of Object.entries(part)) view[name] = (...args) => fn(view, ...args);
  view.place = ctx.kit.oneAtATime(view.placeOnce);
  return { open: view.open, openProject: view.openProject, renderLibrary: view.renderLibrary, setInput: view.setInput, flush: view.flush };
}
