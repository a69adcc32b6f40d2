// The comic-drama pages: the library of comic-drama projects and the project
// page on which a series is written, each episode is scripted, split into
// shots, made in Doubao windows and composed. This entry opens and leaves
// the project page and holds the view's state as one object; each tab and
// step is drawn by its own module from that object.
import { appState, readErrorMessage } from '../../frame/main.js';
import { hasView } from '../../frame/views.js';
import { dropEdits, askLeaving } from '../../shared/edits.js';
import { PROJECT_GONE, ZOOM_KEY, clampZoom, firstStep } from './rules.js';
import { clipSignature, draftFrom, editsKey, storedRecord, takeClips } from './record.js';
import { alive, edits, episode, rebaseSeries, root, save, syncLock, unsaved, withGone } from './draft.js';
import { text } from './controls.js';
import { header, tabs } from './header.js';
import { seriesTab } from './series.js';
import { scriptStep, shotsStep, stepsBar } from './episodes.js';
import { makeStep, onDrop, placeOnce } from './production.js';
import { finalStep } from './compose.js';
import { createDemo, createFromTopic, createOwn, renderLibrary } from './library.js';

export {
  SEGMENT_MAX,
  allPrompts,
  clampZoom,
  estimateSegments,
  firstStep,
  formatHeat,
  parseScript,
  scriptFacts,
  segmentsFit,
  seriesText,
  shotPrompt,
  shotRange,
  units,
} from './rules.js';

// ---- painting, the watcher and the opening ----

function paint(hot) {
  const { ctx } = hot;
  const page = root();
  if (!page || !hot.st) return;
  const wrap = text(hot, 'div', 'p-6');
  wrap.appendChild(header(hot));
  wrap.appendChild(tabs(hot));
  if (hot.st.tab === 'series' || !episode(hot, hot.st.tab)) {
    hot.st.tab = 'series';
    wrap.appendChild(seriesTab(hot));
  } else {
    const ep = episode(hot, hot.st.tab);
    if (!(ep.shots || []).length && (hot.st.step === 'make' || hot.st.step === 'final')) hot.st.step = 'shots';
    wrap.appendChild(stepsBar(hot, ep));
    if (hot.st.step === 'script') wrap.appendChild(scriptStep(hot, ep));
    else if (hot.st.step === 'shots') wrap.appendChild(shotsStep(hot, ep));
    else if (hot.st.step === 'make') wrap.appendChild(makeStep(hot, ep));
    else wrap.appendChild(finalStep(hot, ep));
  }
  // While a model step or the composition runs, every control that changes
  // the document is locked, the reason in view.
  const e = edits(hot, hot.st);
  syncLock(hot, hot.st);
  for (const f of wrap.querySelectorAll('input, textarea, select, [data-edit="true"]')) e.guard(f);
  wrap.insertBefore(e.note(), wrap.children[1] || null);
  ctx.kit.keepingFocus(page, () => page.replaceChildren(wrap));
  // The slot is drawn anew: the frame watches the new one and places the window.
  if (hot.releaseWindow) ctx.syncBrowser();
  else hot.place();
}

// The project was deleted in another tab or window: the page says so and
// goes back to the list it came from, dropping what it still held.
async function leaveIfGone(hot, s, err) {
  const { ctx } = hot;
  if (!alive(hot, s) || readErrorMessage(err) !== PROJECT_GONE) return false;
  dropEdits(editsKey(s));
  await ctx.goneBack(s.ret);
  return true;
}

function startWatcher(hot) {
  const { ctx } = hot;
  if (hot.watcher) clearInterval(hot.watcher);
  const s = hot.st;
  hot.watcher = setInterval(async () => {
    if (!alive(hot, s)) return;
    // Read while open: a model step or a composition another tab starts locks the project here too.
    if (s.busy) return;
    let fresh;
    const base = s.detail;
    try {
      // The revision last read: an unchanged drama answers only that, a
      // changed one what changed since, put into the detail held (read
      // whole when the page took another detail meanwhile).
      fresh = await ctx.api().GetHotDrama(s.id, (base && base.revision) || null);
      if (fresh && fresh.changes) fresh = s.detail === base ? ctx.kit.mergePatched(base, fresh) : await ctx.api().GetHotDrama(s.id);
    } catch (e) {
      await leaveIfGone(hot, s, e);
      return;
    }
    if (!alive(hot, s) || s.busy) return;
    if (fresh && fresh.unchanged) fresh = s.detail;
    const changed = fresh !== s.detail && clipSignature(fresh) !== clipSignature(s.detail);
    s.detail = fresh;
    // While the user types, a video plays or a dialog is open, the drawing
    // stays, and so does the draft it was drawn from: an edit made in it
    // lands in the draft that is saved.
    const waits = ctx.kit.pollWaits(root(), false);
    if (!changed) {
      // A painting held back for the user.
      if (s.repaint && !waits) {
        s.repaint = false;
        if (!unsaved(hot, s)) s.draft = withGone(hot, s, draftFrom(fresh));
        paint(hot);
      }
      return;
    }
    edits(hot, s).adopt(storedRecord(fresh));
    syncLock(hot, s);
    if (!unsaved(hot, s) && !waits) {
      s.draft = withGone(hot, s, draftFrom(fresh));
    } else {
      if (unsaved(hot, s)) rebaseSeries(hot, s);
      takeClips(s, fresh);
    }
    if (waits) {
      s.repaint = true;
      return;
    }
    s.repaint = false;
    paint(hot);
  }, 2000);
}

async function open(hot, projectID, ret = 'creation-teaching') {
  const { ctx } = hot;
  // Opening another project over this page leaves the shown one first.
  if (appState.currentView === 'hot-home' && typeof ctx.leave === 'function' && (await ctx.leave('hot-home')) === false) return;
  if (!(await ctx.route('hot-home'))) return;
  const previous = ctx.cleanup;
  ctx.cleanup = null;
  ctx.leave = null;
  if (typeof previous === 'function') previous();
  ctx.epoch += 1;
  const epoch = ctx.epoch;
  let zoom = 0.75;
  try {
    zoom = clampZoom(Number(localStorage.getItem(ZOOM_KEY)) || 0.75);
  } catch (e) {
    // default zoom
  }
  // "返回" leads to a page the frame can show; any other origin goes back
  // to the teaching page.
  if (!hasView(ret) || ret === 'hot-home') ret = 'creation-teaching';
  const s = { id: projectID, ret, epoch, detail: null, draft: null, busy: '', busyAction: '', tab: 'series', step: 'script',
    genShot: '', subtitles: true, zoom, countMode: 'auto', count: 5, scriptEdit: false, unfolded: new Set() };
  hot.st = s;
  const page = root();
  if (page) page.replaceChildren(ctx.el('p', 'p-6 text-slate-500', '正在读取项目…'));
  try {
    s.detail = await ctx.api().GetHotDrama(projectID);
  } catch (e) {
    if (page && alive(hot, s)) page.replaceChildren(ctx.el('p', 'p-6 text-rose-600', '读取失败：' + readErrorMessage(e)));
    return;
  }
  if (!alive(hot, s)) return;
  dropEdits(editsKey(s));
  edits(hot, s).adopt(storedRecord(s.detail));
  hot.st.draft = draftFrom(hot.st.detail);
  const eps = hot.st.draft.episodes || [];
  if (hot.st.draft.series && eps.length) {
    const last = eps[eps.length - 1];
    hot.st.tab = last.number;
    hot.st.step = firstStep(last);
  }
  ctx.leave = async () => !unsaved(hot, hot.st) || (await askLeaving(ctx.dialog, () => save(hot, true))) !== 'stay';
  ctx.cleanup = () => {
    if (hot.watcher) clearInterval(hot.watcher);
    hot.watcher = null;
    if (window.tavioShell) window.tavioShell.offFileDrop();
    if (hot.releaseWindow) hot.releaseWindow();
    hot.releaseWindow = null;
    dropEdits(editsKey(s));
    hot.st = null;
  };
  if (hot.releaseWindow) hot.releaseWindow();
  hot.releaseWindow = ctx.siteWindow(root(), () => document.getElementById('hot-doubao-slot'), hot.place);
  if (window.tavioShell) window.tavioShell.onFileDrop((x, y, paths) => onDrop(hot, x, y, paths), false);
  paint(hot);
  startWatcher(hot);
}
export function createHotDrama(ctx) {
  // The view's state: the opening shown (`st`, null once the page is left),
  // the watcher of its project, the release of its Doubao window's slot,
  // the library's latest reading, and the view's steps the modules call.
  const hot = {
    ctx,
    st: null,
    watcher: null,
    releaseWindow: null,
    libraryToken: 0,
    paint: () => paint(hot),
    startWatcher: () => startWatcher(hot),
    open: (projectID, ret) => open(hot, projectID, ret),
    // One placing at a time; one asked for meanwhile runs after it.
    place: ctx.kit.oneAtATime(() => placeOnce(hot)),
  };
  return {
    open: hot.open,
    createFromTopic: (topic) => createFromTopic(hot, topic),
    createOwn: (subject) => createOwn(hot, subject),
    createDemo: () => createDemo(hot),
    renderLibrary: () => renderLibrary(hot),
  };
}
