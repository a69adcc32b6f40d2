// ---- site windows ----
import * as kit from '../kit.js';
import { getGoApp } from '../../frame/main.js';
import { ctx } from './ctx.js';

// A site window is a native window above the page: whatever the page shows
// over its slot would be hidden under it. So while any dialog or the AI
// progress card is shown, every site window is hidden; when the last one
// closes, and whenever the open page's slot or root moves or changes size,
// the page places its window again (ctx.syncBrowser).
const OVERLAYS = kit.DIALOGS + ', #ai-progress-card';

export function overlayShown() {
  return kit.anyShown(OVERLAYS);
}

// The program answers calls side by side, so a hiding sent while a placing
// is still on its way could land first and leave the window out over what
// was just shown. The calls that place or hide site windows therefore land
// one after another, in the order the pages make them; each answers as its
// own call does (nothing when the bridge lacks the call).
let windowCalls = Promise.resolve();
export function windowCall(name, ...args) {
  const app = getGoApp();
  if (!app || !(name in app)) return Promise.resolve();
  const run = () => app[name](...args);
  const answer = windowCalls.then(run, run);
  windowCalls = answer.catch(() => {});
  return answer;
}

function hideSiteWindows() {
  windowCall('HideDramaBrowsers').catch(() => {});
}

export function placeSiteWindows() {
  if (overlayShown()) {
    hideSiteWindows();
    return;
  }
  if (typeof ctx.syncBrowser === 'function') {
    try {
      ctx.syncBrowser();
    } catch (e) {
      console.error(e);
    }
  }
}

// Whether the site windows were last hidden for an overlay. A page's own
// placing also sets it, so that an overlay shown right after a placing is
// seen as new even when no check ran between the two.
let covered = false;
let overlayCheck = 0;
function checkOverlays() {
  overlayCheck = 0;
  const now = overlayShown();
  if (now === covered) return;
  covered = now;
  placeSiteWindows();
}
// Whether changes of the page may show or hide an overlay: one put in or
// taken away, or a change of the class, hidden, open or style of one or of
// an element around one. Rows of a list drawn anew are none of these, and
// do not have the page's layout read again.
function touchesOverlay(records) {
  const holds = (n) => n instanceof Element && (n.matches(OVERLAYS) || !!n.querySelector(OVERLAYS));
  for (const r of records) {
    if (r.type === 'attributes') {
      if (holds(r.target)) return true;
      continue;
    }
    for (const n of r.addedNodes) if (holds(n)) return true;
    for (const n of r.removedNodes) if (holds(n)) return true;
  }
  return false;
}
new MutationObserver((records) => {
  if (!overlayCheck && touchesOverlay(records)) overlayCheck = requestAnimationFrame(checkOverlays);
}).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'hidden', 'open', 'style'] });

// The open page's site window: `place` puts it over its slot (or hides it);
// it runs again whenever the slot (found anew by `slot()`, as pages redraw it)
// or the page root moves or changes size. Answers the release, which hides
// the windows.
export function siteWindow(root, slot, place) {
  let watched = null;
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => run()) : null;
  const watch = () => {
    const now = typeof slot === 'function' ? slot() : null;
    if (!observer || now === watched) return;
    if (watched) observer.unobserve(watched);
    watched = now;
    if (watched) observer.observe(watched);
  };
  const run = () => {
    watch();
    covered = overlayShown();
    if (covered) hideSiteWindows();
    else place();
  };
  if (observer && root) observer.observe(root);
  window.addEventListener('resize', run);
  document.addEventListener('scroll', run, true);
  ctx.syncBrowser = run;
  return () => {
    if (observer) observer.disconnect();
    window.removeEventListener('resize', run);
    document.removeEventListener('scroll', run, true);
    if (ctx.syncBrowser === run) ctx.syncBrowser = null;
    hideSiteWindows();
  };
}
