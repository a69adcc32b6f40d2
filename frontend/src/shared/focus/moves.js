// How the focus moves: the page's wait to give a lost focus back (its
// element gone, disabled, drawn anew or turned into its opposite), and the
// focus, key and pointer events of the page that the wait, the settle rule
// and keep-in-view read, wired here in the order in which they see each
// event (a handler that stops an event keeps it from those after it).
import {
  FOCUSABLE, tabStops, undoes, focusMark, rowNextNow, markPlace, shownOnPage, canHoldFocus, twinOf,
  PAGE_PARTS, standInFor, outOfView, focusLost, TEXT_ENTRY,
} from './parts.js';
import { topLayer } from './layers.js';
import { holdsInstead } from './busy.js';
import {
  PRESSABLE, TYPED_IN, settling, fingerArriving, fingerArrives, userMoving, underFinger, endSettling,
  stillSettling, NAVIGATION_KEYS, userMoves, typedKey, fingerOf,
} from './settle.js';
import { stopKeeping, keepInView } from './view.js';

let placingFocus = false;
function putFocus(e, scroll = false) {
  if (!e) return false;
  if (e.tabIndex < 0 && !e.hasAttribute('tabindex') && !e.matches(FOCUSABLE)) e.setAttribute('tabindex', '-1');
  placingFocus = true;
  try {
    e.focus({ preventScroll: true });
  } finally {
    placingFocus = false;
  }
  const placed = document.activeElement === e;
  // Moved there, it is under the finger (see the focusin below); already
  // there, it is put under the finger again.
  if (placed) underFinger(e);
  // What takes the focus is in view: a stand-in, and a control out of view.
  if (placed && (scroll || outOfView(e))) e.scrollIntoView({ block: scroll ? 'nearest' : 'center' });
  return placed;
}

// How long the focus waits for its element to come back (a step may run for
// minutes, the stand-in holding it meanwhile).
const FOCUS_WAIT_MS = 300000;

let lastFocusMark = null;
let focusWait = null;
let focusCheck = 0;
let fingerName = '';

function waitToGiveFocus(mark) {
  focusWait = { mark, until: Date.now() + FOCUS_WAIT_MS, standIn: null };
  checkFocus();
}

// Whether the focus is on the mark's own control while that control now
// undoes what it did when it was pressed (changed in place: 登录, now 退出登录).
function heldByUndoing(mark) {
  const a = document.activeElement;
  return !!mark && a === mark.element && undoes(a, mark);
}

function checkFocus() {
  focusCheck = 0;
  if (!focusWait) {
    if (!lastFocusMark || (!focusLost() && !heldByUndoing(lastFocusMark))) {
      if (lastFocusMark) markPlace(lastFocusMark);
      return;
    }
    // Lost by the page (its element disabled, hidden, drawn anew or turned
    // into its opposite), not by the user.
    waitToGiveFocus(lastFocusMark);
    return;
  }
  const w = focusWait;
  const now = Date.now();
  const active = document.activeElement;
  if (now > w.until) return void (focusWait = null);
  // The user moved the focus: the wait ends. A stand-in drawn anew drops
  // the focus to the body: the wait goes on, for the control itself.
  if (!focusLost() && active !== w.standIn && !heldByUndoing(w.mark)) return void (focusWait = null);
  if (w.standIn && (active !== w.standIn || focusLost())) w.standIn = null;
  const top = topLayer();
  // The page behind a dialog waits until the dialog has closed.
  if (top && top.box && !top.box.contains(w.mark.element) && !w.mark.path.some((p) => p.element === top.box)) return;
  const twin = twinOf(w.mark);
  if (twin && (canHoldFocus(twin) || holdsInstead(twin))) {
    if (twin !== w.mark.element) w.mark.element = twin;
    if (putFocus(twin)) focusWait = null;
    return;
  }
  // A control disabled while its step runs takes the focus back when it
  // ends; meanwhile a heading near it holds the focus, so that no key
  // pressed on does what another control does.
  if (w.standIn) return;
  const e = w.mark.element;
  const stand = standInFor(w.mark, twin ? twin.parentElement : e.isConnected && shownOnPage(e) ? e.parentElement : null);
  if (stand && putFocus(stand, true)) {
    w.standIn = stand;
    // Only once the row itself is gone: a row still drawn keeps the page's own Tab order.
    tabOnFrom = w.mark.row && !rowNextNow(w.mark.row) ? { standIn: stand, next: w.mark.rowNext } : null;
  }
}

// A stand-in that holds the focus for a control gone from inside it (a
// list whose card was removed): Tab goes on from where that control stood,
// not from the top of the list.
let tabOnFrom = null;
window.addEventListener('keydown', (ev) => {
  const t = tabOnFrom;
  if (!t || ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (document.activeElement !== t.standIn || !t.standIn.isConnected) return void (tabOnFrom = null);
  tabOnFrom = null;
  const top = topLayer();
  if (top && top.box && !top.box.contains(t.standIn)) return;
  // The controls of the part of the page around it (the stand-in may be a
  // heading above the place), in document order: the first at or after
  // what followed the gone row, by halving.
  const after = rowNextNow(t.next);
  if (!after || after.contains(t.standIn)) return;
  const scope = (top && top.box) || t.standIn.closest(PAGE_PARTS) || document.body;
  if (!scope.contains(after)) return;
  const stops = tabStops(scope);
  const atOrAfter = (c) => c === after || after.contains(c) || !!(after.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
  let lo = 0;
  let hi = stops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (atOrAfter(stops[mid])) hi = mid;
    else lo = mid + 1;
  }
  const next = ev.shiftKey ? stops[lo - 1] : stops[lo];
  if (!next) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  userMoves(true);  // the user's own Tab, only placed by the page
  next.focus();
}, true);
document.addEventListener('focusin', (ev) => {
  if (tabOnFrom && ev.target !== tabOnFrom.standIn) tabOnFrom = null;
}, true);

// Checked at the next frame, before it is drawn: a control that leaves
// hands the focus on in the frame it leaves.
function scheduleFocusCheck() {
  if (!focusCheck) focusCheck = requestAnimationFrame(checkFocus);
}

document.addEventListener('focusin', (ev) => {
  if (!(ev.target instanceof HTMLElement) || ev.target === document.body) return;
  if (focusWait && !placingFocus) focusWait = null;
  lastFocusMark = focusMark(ev.target);
  fingerName = fingerOf(ev.target);
  fingerArrives();
  // The focus elsewhere (the page marks what it puts there next): the wait is over.
  if (settling && settling.element !== ev.target) endSettling();
}, true);
document.addEventListener('focusout', scheduleFocusCheck, true);
// The user's own press: the focus is theirs (a press on nothing that takes
// the focus leaves it on the body).
// A press on the control that already has the focus (a second click) keeps
// it as the control to come back to.
for (const type of ['keydown', 'pointerdown']) {
  window.addEventListener(type, (ev) => {
    // Enter or Space on the stand-in does nothing there: the control it
    // holds the focus for still takes it back (and is a dialog's opener).
    const onStandIn = type === 'keydown' && (ev.key === 'Enter' || ev.key === ' ') && !!focusWait
      && !!focusWait.standIn && document.activeElement === focusWait.standIn;
    if (!onStandIn) focusWait = null;
    if (type !== 'pointerdown') return;
    const a = document.activeElement;
    const onFocused = a && a !== document.body && ev.target instanceof Node && a.contains(ev.target);
    lastFocusMark = onFocused ? focusMark(a) : null;
  }, true);
}
new MutationObserver(scheduleFocusCheck).observe(document.documentElement, {
  childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'hidden', 'disabled', 'style', 'inert', 'data-focus-key'],
});
setInterval(() => {
  if (focusWait) checkFocus();
}, 100);

// The control the focus is to go back to while the page holds it elsewhere:
// gone or drawn anew with its step running (the focus on the body or on a
// stand-in meanwhile). A dialog its step opens gives the focus back to it.
export function pendingFocusMark() {
  if (focusWait) return focusLost() || document.activeElement === focusWait.standIn ? focusWait.mark : null;
  return focusLost() ? lastFocusMark : null;
}

// Gives the focus back to the opener when its dialog has closed: to its
// successor or twin, else a stand-in, once it can take it.
export function giveBackFocus(opener) {
  if (!opener) return;
  lastFocusMark = opener;
  waitToGiveFocus(opener);
}

// The user's own moves and keys, as the settle rule reads them (settle.js).
window.addEventListener('pointerdown', (ev) => {
  userMoves(true);
  // Pressed by the pointer, the control under it is the user's own choice.
  if (settling && ev.target instanceof Node && settling.element.contains(ev.target)) endSettling();
}, true);
for (const type of ['pointerup', 'pointercancel', 'keyup']) window.addEventListener(type, () => userMoves(false), true);
// What the user typed in the field is theirs: Enter there now answers it.
document.addEventListener('input', (ev) => {
  if (settling && settling.element === ev.target) endSettling();
}, true);

// Every focus the user did not move is the page's, whatever moved it (a
// helper here, a plain focus(), a dialog shown or closed, the browser's own
// fallback): what it lands on is under the finger. The window given back
// its focus leaves it where it was: nothing moved.
let leftWith = null;
window.addEventListener('blur', (ev) => {
  if (ev.target === window) leftWith = document.activeElement;
});
document.addEventListener('focusin', (ev) => {
  const returned = !!leftWith && ev.target === leftWith;
  leftWith = null;
  if (!(ev.target instanceof HTMLElement) || ev.target === document.body) return;
  if (userMoving || returned) {
    endSettling();
    return;
  }
  underFinger(ev.target);
  keepInView(ev.target);
}, true);

// The key that was refused, so that its keyup (Space presses a button on keyup) is refused too.
let refusedKey = null;
window.addEventListener('keydown', (ev) => {
  userMoves(NAVIGATION_KEYS.has(ev.key) || typedKey(ev));
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  if (ev.isComposing || ev.keyCode === 229) return;
  const t = ev.target instanceof HTMLElement ? ev.target : null;
  if (!t) return;
  const typing = ev.key === ' ' ? !t.matches(PRESSABLE) : t.matches(TYPED_IN);
  // Settling, a field takes no Enter (no submit, no line break); a space typed there is kept.
  const settled = t === document.activeElement && stillSettling(t) && (ev.key === 'Enter' || !t.matches(TEXT_ENTRY));
  const refuse = (ev.repeat && !typing) || settled;
  if (!refuse) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  refusedKey = ev.key;
}, true);
window.addEventListener('keyup', (ev) => {
  if (ev.key !== refusedKey) return;
  refusedKey = null;
  ev.preventDefault();
  ev.stopImmediatePropagation();
}, true);
// The focused control that changes what it does in place (its caption, its
// name or its key), or takes presses again once it has run, is under the
// finger again; a busy one only shows that it runs.
new MutationObserver(() => {
  const a = document.activeElement;
  if (!(a instanceof HTMLElement) || !a.matches(PRESSABLE)) return;
  const now = fingerOf(a);
  if (now === fingerName) return;
  fingerName = now;
  if (!fingerArriving && a.getAttribute('aria-busy') !== 'true') underFinger(a);
}).observe(document.documentElement, {
  childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['aria-label', 'data-focus-key', 'aria-busy'],
});

// The user scrolls, points or presses a key: what the page put the focus on
// is no longer kept in view (view.js).
for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) {
  window.addEventListener(type, stopKeeping, { capture: true, passive: true });
}
