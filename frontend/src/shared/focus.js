// Where the focus is after an action, and the busy marks of a running button:
// one rule for every page, so that no key press after an action does
// another action, and none undoes the one just pressed.
//
//   After any action the focus is on
//     1. the control the user pressed, while it can hold it (a running
//        button keeps it: it is marked busy, not disabled);
//     2. else its successor by key: a control that replaces itself carries a
//        stable key where it is made (data-focus-key="compose"), and the
//        control drawn in its place with that key takes the focus (识别台词,
//        then 重试). A key list names, after the control's own key, the keys
//        of the controls it is the next step of (data-focus-key="stage-plot
//        stage-speech": 分析剧情 once 识别台词 is done); the own key wins
//        over a successor's;
//     3. else its twin drawn anew: the same tag and name in the same keyed
//        row, within the nearest part of the page still shown;
//     4. else, in the same frame as the control leaves, a stand-in that does
//        nothing on Enter or Space: the heading or labelled region nearest
//        to where the control stood (never a control, never one of another
//        record's row, never the body), scrolled into view. While the wait
//        lasts (a step may run for minutes), the control or its successor
//        takes the focus back from the stand-in as soon as it can hold it.
//   A key or pointer press of the user ends the wait: the focus is theirs;
//   but Enter or Space on the stand-in, which does nothing there, does not.
//
//   The focus follows a control only while a press there does what was
//   pressed: the same action again (生成, then 重新生成; a busy button come
//   back), or, once the pressed step has finished, the user's next step
//   forward (2 above). A control that stops, reverses, undoes or leaves what
//   was pressed never takes it, nor keeps it when it changes in place: the
//   stand-in holds the focus, that control one Tab away. A page says so in
//   the key list: a key marked "!" names a control this one stops, reverses
//   or undoes (暂停识别: "stage-speech-pause !stage-speech"; 退出登录:
//   "sign-out !sign-in"), and the relation holds both ways (识别台词 or 重试
//   after 暂停识别, 登录 after 退出登录). A menu's own button is no twin of
//   its items: pressed, it opens the menu again. undoes() decides.
//
//   A control the page has just put under the user's finger takes no press
//   at once. Every focus move the user did not make is the page's, whatever
//   made it (a helper here, a plain focus(), a dialog opening or closing, a
//   redraw's fallback, the browser's own): only Tab, Shift+Tab, an arrow
//   key, a pointer press and typing are the user's. What the page moves the
//   focus onto, or the focused control that changes what it does in place
//   (整理提示词, now 重新整理) or takes presses again once its action ran
//   (a busy button come back), takes no Enter for SETTLE_MS, nor Space but
//   where Space types: a key pressed for what stood there a moment ago does
//   nothing to what stands there now. A text field is no exception: it
//   neither submits its form or dialog nor types a line break, while what
//   is typed there is the user's, kept, and ends the wait (so does a
//   pointer's press on it). A held key's repeat never presses. Nothing is
//   shown meanwhile; a pointer's click is the user's own choice and acts,
//   and so does a key once the user moved the focus there by Tab or an
//   arrow. The rule asks nothing of a page: a page cannot forget it.
//   What the page put the focus on is kept in view while the page is drawn
//   on after the move (notices or rows come in above it), for a few seconds
//   at most and until the user scrolls, points or presses a key.
//
//   A control that cannot be used now keeps the focus while it holds it:
//   marked unavailable (aria-disabled; a text field read-only too), not
//   disabled, whatever locks it (setUsable, a running action, a record's
//   lock); once it no longer holds the focus it may be disabled.
//
//   After a dialog's main button the focus goes forward, to the user's next
//   step (closeLayer(next), goForward(next)), never back to a control that
//   would redo or drop what the dialog settled.
//
//   keyed(control, key, ...keys)
//                   gives a control its key, those it succeeds and, marked
//                   "!", those it stops or reverses
//   whileBusy(button, action, { caption, after, working })
//                   runs action(busy) with the button marked busy: aria-busy
//                   and aria-disabled (it keeps the focus and refuses every
//                   press), the caption shown while it runs; busy.caption(t)
//                   shows another. When the action settles (answer, refusal
//                   or failure alike) every mark is cleared and the caption
//                   is `after`, else the button's own again. A press while
//                   it runs is refused: the answer is undefined.
//   isBusy(button)  whether it refuses presses now
//   setUsable(c, u) a control that cannot be used now: disabled, but while
//                   it holds the focus marked unavailable instead (a text
//                   field read-only too); usable again, every mark cleared
//   markWorking(node, on)
//                   a part of the page whose content is on its way
//   countDown(button, seconds, captionOf, after)
//                   the button unusable for a while, its caption counting
//                   down (captionOf(n)); at zero it is usable again, its
//                   caption `after`
//   endCountDown(button, after)
//                   the wait over at once: usable, its caption `after`
//
// The dialog stack lives here too: a dialog's opener is given back the focus
// by the same rule when it closes. No other code sets aria-busy or
// aria-disabled.
'use strict';

import { markUsableWith } from './edits.js';

// ---- the dialog stack ----

// Every open dialog of the page, the top one last. A dialog is modal: while
// it is on top, the focus is inside its box (it goes in at the first field,
// else the main button; Tab and Shift+Tab go round the box's controls), the
// rest of the page is inert, Escape goes to it only (it closes itself, or
// stays while it is busy or cannot be refused) and Enter in its only text
// field presses its main button once the user typed in it. When it closes,
// the focus goes back to what opened it.
const dialogLayers = [];

// Called as a dialog opens (the frame raises its toasts over it).
const dialogOpenHooks = [];
export function whenDialogOpens(fn) {
  dialogOpenHooks.push(fn);
}

// What had the focus lately, the latest last: a button that opens a dialog
// may be disabled (and so lose the focus) by the time its dialog opens, and
// a page may put the focus into its dialog before the layer opens.
const focusHistory = [];
document.addEventListener('focusin', (ev) => {
  if (!(ev.target instanceof HTMLElement)) return;
  const i = focusHistory.indexOf(ev.target);
  if (i >= 0) focusHistory.splice(i, 1);
  focusHistory.push(ev.target);
  if (focusHistory.length > 8) focusHistory.shift();
}, true);

export const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex], [contenteditable="true"], audio[controls], video[controls]';
const TEXT_FIELDS = 'input:not([type="hidden"]):not([type="button"]):not([type="submit"]):not([type="reset"]):not([type="checkbox"]):not([type="radio"]):not([type="file"]):not([type="range"]):not([type="color"]), textarea';
const FIELDS = TEXT_FIELDS + ', select';
// What acts on Enter or Space: never a stand-in, nor anything inside one.
const ACTING = 'a[href], button, input, select, textarea, summary, label, [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"], [contenteditable="true"], [onclick]';
// Shown over every dialog, never part of the page behind it.
const ABOVE_DIALOGS = '#toast-container, #modal-backdrop, [data-tavio-upload]';
const DIALOG_BOXES = '[role="dialog"], [role="alertdialog"], dialog, .design-modal';

function reachable(e) {
  if (e.disabled || e.tabIndex < 0 || e.getClientRects().length === 0 || e.closest('[inert]')) return false;
  return getComputedStyle(e).visibility !== 'hidden';
}

// The controls Tab reaches in box, in order; of a group of radio buttons only the chosen one.
export function tabStops(box) {
  return Array.from(box.querySelectorAll(FOCUSABLE)).filter((e) => {
    if (!reachable(e)) return false;
    if (e instanceof HTMLInputElement && e.type === 'radio' && e.name && !e.checked) {
      const group = Array.from(box.querySelectorAll('input[type="radio"]')).filter((r) => r.name === e.name);
      return !group.some((r) => r.checked) && group[0] === e;
    }
    return true;
  });
}

function dialogFields(box) {
  return Array.from(box.querySelectorAll(FIELDS)).filter((e) => reachable(e) && !e.readOnly);
}

// The button that does what the dialog is for: marked, else its last primary button.
function mainButton(box) {
  const marked = Array.from(box.querySelectorAll('[data-dialog-main]')).filter(reachable);
  if (marked.length) return marked[0];
  const primary = Array.from(box.querySelectorAll('button.design-button-primary')).filter(reachable);
  return primary.length ? primary[primary.length - 1] : null;
}

function focusInto(layer) {
  const box = layer.box;
  if (!box || !box.isConnected || box.contains(document.activeElement)) return;
  const first = dialogFields(box)[0] || mainButton(box) || tabStops(box)[0];
  if (first) {
    first.focus();
    if (document.activeElement === first) return;
  }
  if (!box.hasAttribute('tabindex')) box.setAttribute('tabindex', '-1');
  box.focus();
}

// The page behind the top dialog is inert: every sibling of the box and of
// each of its ancestors, but for what is shown above every dialog.
const madeInert = new Set();
function applyInert() {
  for (const e of madeInert) e.removeAttribute('inert');
  madeInert.clear();
  const top = dialogLayers[dialogLayers.length - 1];
  if (!top || !top.box || !top.box.isConnected) return;
  for (let n = top.box; n.parentElement && n !== document.body; n = n.parentElement) {
    for (const sibling of n.parentElement.children) {
      if (sibling === n || sibling.hasAttribute('inert') || sibling.matches(ABOVE_DIALOGS) || sibling.tagName === 'SCRIPT') continue;
      sibling.setAttribute('inert', '');
      madeInert.add(sibling);
    }
  }
}

// ---- where the focus goes when its element is gone ----

// A row drawn from a stored item carries its key: data-id, data-*-id or data-block.
function keyOf(e) {
  for (const a of e.attributes || []) {
    if (a.name === 'data-id' || a.name === 'data-block' || /^data-[a-z-]+-id$/.test(a.name)) return [a.name, a.value];
  }
  return null;
}

// The keyed row around e (not e itself).
function rowOf(e) {
  for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) if (keyOf(p)) return p;
  return null;
}

// The key of e, else of the row around it.
function rowKeyOf(e) {
  const row = keyOf(e) ? e : rowOf(e);
  return row ? keyOf(row) : null;
}

function nameOf(e) {
  return [(e.textContent || '').trim().replace(/\s+/g, ' '), e.getAttribute('aria-label') || ''].join('|');
}

// The keys of a control that replaces itself: its own first, then those it
// succeeds (those it stops or reverses, marked "!", left out).
function focusKeysOf(e) {
  return keyTokens(e).filter((k) => !k.startsWith('!'));
}

function keyTokens(e) {
  return ((e && e.dataset && e.dataset.focusKey) || '').split(/\s+/).filter((k) => k);
}

// The keys of the controls whose action e stops, reverses or undoes.
function undoneKeysOf(e) {
  return keyTokens(e).filter((k) => k.startsWith('!')).map((k) => k.slice(1));
}

// Whether a press on c would stop, reverse or undo what the mark's control
// did when it was pressed, or the mark's control undoes what c does: the
// one place that decides whether c may take the focus in its place.
function undoes(c, mark) {
  const own = focusKeysOf(c)[0] || '';
  return (!!mark.focusKey && undoneKeysOf(c).includes(mark.focusKey)) || (!!own && mark.undoes.includes(own));
}

// Enough of a focused element to find it, its successor or its twin again,
// and where it stood.
function focusMark(element) {
  const path = [];
  for (let p = element.parentElement; p; p = p.parentElement) path.push({ element: p, id: p.id, key: keyOf(p) });
  const r = element.getBoundingClientRect();
  const mark = {
    element, id: element.id, tag: element.tagName.toLowerCase(), name: nameOf(element), key: rowKeyOf(element), path,
    focusKey: focusKeysOf(element)[0] || '', undoes: undoneKeysOf(element), top: r.top + window.scrollY, left: r.left, row: null, rowNext: null,
  };
  placeRow(mark);
  return mark;
}

// What follows the keyed row around the mark's element (its card), where
// Tab goes on once the row is gone.
function placeRow(mark) {
  const row = rowOf(mark.element);
  if (!row || !row.isConnected) return;
  const next = row.nextElementSibling;
  mark.row = { element: row, key: keyOf(row) };
  mark.rowNext = next ? { element: next, key: keyOf(next) } : null;
}

// A row (or what followed it) now: itself, or the row drawn anew under its key.
function rowNextNow(next) {
  if (!next) return null;
  if (next.element.isConnected) return next.element;
  return next.key ? document.querySelector(`[${next.key[0]}="${CSS.escape(next.key[1])}"]`) : null;
}

// Where the mark's element stands while it is shown (the stand-in is chosen by it).
function markPlace(mark) {
  const e = mark.element;
  if (!e.isConnected || e.getClientRects().length === 0) return;
  const r = e.getBoundingClientRect();
  mark.top = r.top + window.scrollY;
  mark.left = r.left;
  placeRow(mark);
}

// Whether c acts on another record than the mark's: it lies in a row keyed
// like the mark's row, by another value.
function otherRecord(c, mark) {
  if (!mark.key) return false;
  for (let p = c; p && p !== document.body; p = p.parentElement) {
    const k = keyOf(p);
    if (k && k[0] === mark.key[0]) return k[1] !== mark.key[1];
  }
  return false;
}

export function shownOnPage(e) {
  return !!e && e.isConnected && e.getClientRects().length > 0 && !e.closest('.hidden, [hidden], [inert]')
    && getComputedStyle(e).visibility !== 'hidden';
}

// Whether e can hold the focus now.
export function canHoldFocus(e) {
  return shownOnPage(e) && !e.disabled;
}

// The same part of the page now: itself, or what took its id or its key.
function partNow(p) {
  if (p.element.isConnected) return p.element;
  if (p.id) return document.getElementById(p.id);
  if (p.key) return document.querySelector(`[${p.key[0]}="${CSS.escape(p.key[1])}"]`);
  return null;
}

// The nearest part of the page around the mark that is still shown.
function shownPartOf(mark) {
  for (const p of mark.path) {
    const now = partNow(p);
    if (now && shownOnPage(now)) return now;
  }
  return null;
}

// The element of the mark, its successor by key or its twin drawn anew, as
// long as it does not undo what was pressed; null when there is none.
function twinOf(mark) {
  const e = mark.element;
  const fits = (c) => shownOnPage(c) && !undoes(c, mark);
  if (e.isConnected && shownOnPage(e)) return fits(e) ? e : null;
  if (mark.id) {
    const byId = document.getElementById(mark.id);
    if (byId && byId !== e && shownOnPage(byId)) return fits(byId) ? byId : null;
  }
  const sameRow = (c) => { const k = rowKeyOf(c); return k && k[0] === mark.key[0] && k[1] === mark.key[1]; };
  if (mark.focusKey) {
    const keyed = Array.from(document.querySelectorAll(`[data-focus-key~="${CSS.escape(mark.focusKey)}"]`))
      .filter((c) => c !== e && fits(c) && (!mark.key || sameRow(c)));
    const own = keyed.find((c) => focusKeysOf(c)[0] === mark.focusKey);
    if (own || keyed.length) return own || keyed[0];
  }
  const within = shownPartOf(mark);
  if (!within) return null;
  const like = Array.from(within.querySelectorAll(mark.tag)).filter((c) => c !== e && nameOf(c) === mark.name && fits(c));
  if (!mark.key) return like[0] || null;
  return like.find(sameRow) || (like.length === 1 && !otherRecord(like[0], mark) ? like[0] : null);
}

// Parts at which the search for a stand-in stops: the page, the frame, the
// drawer and a dialog's box.
const PAGE_PARTS = '#design-main, #design-shell, #view-home, .design-page, #design-drawer';
const HEADINGS = 'h1, h2, h3, h4, h5, h6, [role="heading"]';
const LABELLED = 'section[aria-label], section[aria-labelledby], [role="region"][aria-label], [role="region"][aria-labelledby], [role="group"][aria-label], [role="group"][aria-labelledby]';

// Whether e does nothing on Enter or Space: no control, inside none.
function doesNothing(e) {
  return !e.matches(ACTING) && !e.closest(ACTING);
}

// The heading or labelled region nearest to where the mark's element stood,
// in the nearest part of the page around it that has one; a dialog's box is
// its last resort inside a dialog, the page's title (else its main area) on
// the page.
function standInFor(mark, from) {
  const part = from || shownPartOf(mark);
  const fits = (e) => shownOnPage(e) && !otherRecord(e, mark) && doesNothing(e);
  for (let p = part; p && p !== document.body && p !== document.documentElement; p = p.parentElement) {
    const found = Array.from(p.querySelectorAll(HEADINGS)).filter(fits);
    if (p.matches(LABELLED) && fits(p)) found.push(p);
    if (found.length) return nearest(found, mark);
    if (p.matches(DIALOG_BOXES)) return p;
    if (p.matches(PAGE_PARTS)) break;
  }
  // The page's title, else its main area as a whole.
  for (const id of ['design-view-title', 'design-main']) {
    const e = document.getElementById(id);
    if (e && shownOnPage(e)) return e;
  }
  return null;
}

// Of the candidates, the one nearest above where the mark stood, else the nearest below.
function nearest(candidates, mark) {
  const at = (e) => e.getBoundingClientRect().top + window.scrollY;
  const above = candidates.filter((c) => at(c) <= mark.top + 1).sort((a, b) => at(b) - at(a));
  if (above.length) return above[0];
  return candidates.sort((a, b) => at(a) - at(b))[0];
}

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

function outOfView(e) {
  const r = e.getBoundingClientRect();
  return r.bottom <= 0 || r.top >= window.innerHeight || r.right <= 0 || r.left >= window.innerWidth;
}

export function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement || !canHoldFocus(a);
}

// How long the focus waits for its element to come back (a step may run for
// minutes, the stand-in holding it meanwhile).
const FOCUS_WAIT_MS = 300000;

let lastFocusMark = null;
let focusWait = null;
let focusCheck = 0;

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

// The opener again, or the control that took its place when its part of the
// page was drawn anew.
function openerNow(opener) {
  const twin = twinOf(opener);
  if (twin) opener.element = twin;
  return twin;
}

// The control the focus is to go back to while the page holds it elsewhere:
// gone or drawn anew with its step running (the focus on the body or on a
// stand-in meanwhile). A dialog its step opens gives the focus back to it.
function pendingFocusMark() {
  if (focusWait) return focusLost() || document.activeElement === focusWait.standIn ? focusWait.mark : null;
  return focusLost() ? lastFocusMark : null;
}

// Gives the focus back to the opener when its dialog has closed: to its
// successor or twin, else a stand-in, once it can take it.
function giveBackFocus(opener) {
  if (!opener) return;
  lastFocusMark = opener;
  waitToGiveFocus(opener);
}

// Opens a layer for a dialog: `onEscape` runs when Escape reaches it;
// options: `box`, the element the focus stays in; `focus`, what takes the
// focus first (else the first field or the main button); `opener`, what
// takes it back (else what had it). Answers the function that closes the layer.
export function openDialogLayer(onEscape, options = {}) {
  const layer = { onEscape, box: options.box || null, opener: null, typed: false };
  const outside = (e) => e instanceof HTMLElement && e.isConnected && e !== document.body && !(layer.box && layer.box.contains(e));
  const pending = outside(options.opener) ? null : pendingFocusMark();
  const openerElement = [options.opener, document.activeElement, ...focusHistory.slice().reverse()].find(outside);
  if (pending) layer.opener = pending;
  else if (openerElement) layer.opener = focusMark(openerElement);
  dialogLayers.push(layer);
  applyInert();
  for (const hook of dialogOpenHooks) hook();
  if (layer.box) {
    if (options.focus && layer.box.contains(options.focus)) options.focus.focus();
    focusInto(layer);
  }
  let closed = false;
  // `next`, when given, is the user's next step: it takes the focus in place of the opener.
  return (next) => {
    if (closed) return;
    closed = true;
    if (next instanceof HTMLElement) layer.forward = next;
    const i = dialogLayers.indexOf(layer);
    const wasTop = i === dialogLayers.length - 1;
    if (i >= 0) dialogLayers.splice(i, 1);
    applyInert();
    if (!wasTop) return;
    const top = dialogLayers[dialogLayers.length - 1];
    if (!top || !top.box) return giveBackFocus(layer.forward ? focusMark(layer.forward) : layer.opener);
    // A dialog opened from another gives the focus back inside that one.
    const opener = layer.opener && openerNow(layer.opener);
    if (opener && top.box.contains(opener) && reachable(opener)) opener.focus({ preventScroll: true });
    focusInto(top);
  };
}

// The top dialog, once it closes, gives the focus to `next` (the user's
// next step, drawn now or soon) in place of its opener.
export function goForward(next) {
  const top = topLayer();
  if (top && next instanceof HTMLElement) top.forward = next;
}

export function topLayer() {
  return dialogLayers.length ? dialogLayers[dialogLayers.length - 1] : null;
}

export function dialogCount() {
  return dialogLayers.length;
}

document.addEventListener('keydown', (ev) => {
  const top = topLayer();
  if (!top) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (typeof top.onEscape === 'function') top.onEscape();
    return;
  }
  if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey || !top.box || !top.box.isConnected) return;
  ev.preventDefault();
  cycleFocus(top.box, ev.shiftKey) || focusInto(top);
}, true);

// Moves the focus to the next (previous) control Tab reaches in box, round
// from the last to the first; false when the box has none.
export function cycleFocus(box, back) {
  const items = tabStops(box);
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement);
  const n = items.length;
  const next = at < 0 ? (back ? items[n - 1] : items[0]) : items[(at + (back ? n - 1 : 1)) % n];
  next.focus();
  return true;
}

// Enter in the only text field of a dialog that is no form of its own,
// once something was typed in the dialog: the Enter that opened it, pressed
// again, answers nothing.
document.addEventListener('input', (ev) => {
  const top = topLayer();
  if (top && top.box && ev.target instanceof Node && top.box.contains(ev.target)) top.typed = true;
}, true);
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter' || ev.defaultPrevented || ev.isComposing || ev.keyCode === 229) return;
  if (ev.shiftKey || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const top = topLayer();
  const t = ev.target;
  if (!top || !top.box || !top.typed || !(t instanceof HTMLInputElement) || t.form || !top.box.contains(t)) return;
  const fields = dialogFields(top.box);
  if (fields.length !== 1 || fields[0] !== t) return;
  const main = mainButton(top.box);
  if (!main) return;
  ev.preventDefault();
  main.click();
});

// A dialog's box that drew itself anew (or was shown after its layer opened) takes the focus again.
export function focusDialog() {
  const top = topLayer();
  if (top) {
    applyInert();
    focusInto(top);
  }
}

// A dialog of a page that shows and hides it by its class or hidden
// attribute (or takes it off the page): its layer opens while it is shown.
// `box` is the part the focus stays in (the element itself unless given).
export function bindDialog(element, onEscape, box = element) {
  let close = null;
  const check = () => {
    const shown = element.isConnected && !element.hidden && !element.classList.contains('hidden');
    if (shown && !close) close = openDialogLayer(onEscape, { box });
    else if (!shown && close) {
      const c = close;
      close = null;
      c();
    }
  };
  new MutationObserver(check).observe(element, { attributes: true, attributeFilter: ['class', 'hidden'] });
  check();
  return check;
}

// Gives a control that replaces itself its key, then the keys of the
// controls it is the next step of and, marked "!", of those it stops,
// reverses or undoes; answers the control.
export function keyed(control, ...keys) {
  control.dataset.focusKey = keys.join(' ');
  return control;
}

// ---- a control just put under the user's finger ----

// How long such a control takes no key press: long enough for a second
// Enter meant for what stood there (pressed 150-400 ms after the first),
// short enough that the user's own next press, once they read what
// changed, is taken.
export const SETTLE_MS = 500;
// What Enter or Space presses; a field takes them as typing.
const PRESSABLE = 'button, a[href], summary, input[type="button"], input[type="submit"], input[type="reset"], input[type="checkbox"], input[type="radio"], input[type="file"], input[type="image"], [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"]';
const TYPED_IN = 'textarea, [contenteditable="true"]';
// Where printable keys are typing: Space types a space there, Enter submits or types a line break.
const TEXT_ENTRY = TEXT_FIELDS + ', [contenteditable="true"]';
let settling = null;
let fingerName = '';
// A control that answers the focus coming to it (the drawer's handle opens
// the drawer, and says so) has not changed under the finger: the finger
// has only just come. Its changes in that same moment are not counted.
let fingerArriving = false;
function fingerArrives() {
  fingerArriving = true;
  setTimeout(() => {
    fingerArriving = false;
  }, 0);
}
// The user moves the focus (Tab, an arrow, a pointer, typing): what they reach is their own choice.
let userMoving = false;

// Marks e as put under the finger now: no Enter (nor Space, but where it
// types) for SETTLE_MS. data-settling says so to whoever reads the page
// (nothing is drawn).
function underFinger(e) {
  if (!(e instanceof HTMLElement) || userMoving || e === document.body) return;
  endSettling();
  const s = { element: e, until: Date.now() + SETTLE_MS, timer: 0 };
  e.dataset.settling = '';
  s.timer = setTimeout(() => {
    delete e.dataset.settling;
    if (settling === s) settling = null;
  }, SETTLE_MS);
  settling = s;
}

function endSettling() {
  if (!settling) return;
  clearTimeout(settling.timer);
  delete settling.element.dataset.settling;
  settling = null;
}

function stillSettling(e) {
  return !!settling && settling.element === e && Date.now() < settling.until;
}

// The user's move lasts from the key or pointer going down (the browser
// moves the focus after it) until it comes up, or the next key.
const NAVIGATION_KEYS = new Set(['Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
let moveEnds = 0;
function userMoves(on) {
  userMoving = on;
  clearTimeout(moveEnds);
  if (on) moveEnds = setTimeout(() => userMoves(false), 1000);
}
// A printable key typed into a field (what it moves, the user moved).
function typedKey(ev) {
  return ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey && ev.target instanceof Element && ev.target.matches(TEXT_ENTRY);
}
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

// What the focused control does: its caption, its name, its key, and whether it runs.
function fingerOf(e) {
  return [nameOf(e), keyTokens(e).join(' '), e.getAttribute('aria-busy') === 'true'].join('|');
}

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

// What the page put the focus on stays in view while the page is drawn on
// after the move (notices, a list's rows come in above it, however late they
// answer), until the focus moves or the user scrolls, points or presses a
// key. Looked at every frame for KEEP_IN_VIEW_MS, then whenever the page
// changes. What was out of view when it took the focus is not pulled in.
const KEEP_IN_VIEW_MS = 3000;
let keeping = null;
function stopKeeping() {
  if (!keeping) return;
  cancelAnimationFrame(keeping.frame);
  if (keeping.observer) keeping.observer.disconnect();
  keeping = null;
}
function keepInView(e) {
  const wasIn = !outOfView(e);
  stopKeeping();
  keeping = { element: e, wasIn, until: Date.now() + KEEP_IN_VIEW_MS, frame: 0, observer: null };
  const k = keeping;
  const check = () => {
    if (keeping !== k) return false;
    if (document.activeElement !== e || !e.isConnected) return void stopKeeping();
    if (k.wasIn && outOfView(e)) e.scrollIntoView({ block: 'nearest' });
    else if (!outOfView(e)) k.wasIn = true;
    return true;
  };
  const look = () => {
    if (!check()) return;
    if (Date.now() <= k.until) return void (k.frame = requestAnimationFrame(look));
    k.observer = new MutationObserver(() => {
      cancelAnimationFrame(k.frame);
      k.frame = requestAnimationFrame(check);
    });
    k.observer.observe(document.documentElement, {
      childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class', 'hidden', 'style'],
    });
  };
  k.frame = requestAnimationFrame(look);
}
for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) {
  window.addEventListener(type, stopKeeping, { capture: true, passive: true });
}

// ---- the busy marks ----

// Per button: whether its action runs, and whether it is unusable for now
// (setUsable, a countdown) while it holds the focus.
const marks = new WeakMap();

function marksOf(button) {
  let m = marks.get(button);
  if (!m) {
    m = { running: false, held: false, unusable: false, readOnly: false, timer: 0 };
    marks.set(button, m);
  }
  return m;
}

function showMarks(button, m) {
  if (m.running) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
  if (m.running || m.held) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
}

export function isBusy(button) {
  return !!button && button.getAttribute('aria-disabled') === 'true';
}

export async function whileBusy(button, action, options = {}) {
  if (!button) return action({ caption: () => {} });
  if (button.disabled || isBusy(button)) return undefined;
  const m = marksOf(button);
  const own = button.textContent;
  const caption = (text) => {
    if (text !== undefined && text !== null) button.textContent = text;
  };
  m.running = true;
  button.dataset.running = 'true';
  showMarks(button, m);
  if (options.working) button.dataset.working = 'true';
  caption(options.caption);
  try {
    return await action({ caption });
  } finally {
    m.running = false;
    delete button.dataset.running;
    showMarks(button, m);
    delete button.dataset.working;
    if (options.caption !== undefined || options.after !== undefined) button.textContent = options.after !== undefined ? options.after : own;
  }
}

// A control drawn anew in the place of the focused one while it cannot be
// used (setUsable, a record's lock) takes the focus all the same, marked
// unavailable; answers whether it can hold it now.
function holdsInstead(control) {
  const m = marks.get(control);
  if (!m || !m.unusable || !control.disabled || !shownOnPage(control)) return false;
  control.disabled = false;
  if (!m.held) holdText(control, m, true);
  m.held = true;
  showMarks(control, m);
  return true;
}

// A text field held keeps its text and caret but takes no typing; let go,
// it is as writable as before.
function holdText(control, m, on) {
  if (!control.matches(TEXT_ENTRY) || !('readOnly' in control)) return;
  if (on) m.readOnly = control.readOnly;
  control.readOnly = on || !!m.readOnly;
}

export function setUsable(control, usable) {
  if (!control) return;
  const m = marksOf(control);
  const wasHeld = m.held;
  m.unusable = !usable;
  m.held = !usable && document.activeElement === control;
  if (m.held !== wasHeld) holdText(control, m, m.held);
  control.disabled = !usable && !m.held;
  showMarks(control, m);
}

// A control locked with its record is marked by the same rule.
markUsableWith(setUsable);

export function countDown(button, seconds, captionOf, after) {
  if (!button) return;
  const m = marksOf(button);
  if (m.timer) clearInterval(m.timer);
  let remaining = Math.max(1, Math.round(seconds));
  setUsable(button, false);
  button.textContent = captionOf(remaining);
  m.timer = setInterval(() => {
    remaining -= 1;
    if (remaining > 0) {
      button.textContent = captionOf(remaining);
      return;
    }
    clearInterval(m.timer);
    m.timer = 0;
    setUsable(button, true);
    button.textContent = after;
  }, 1000);
}

export function endCountDown(button, after) {
  if (!button) return;
  const m = marksOf(button);
  if (!m.timer) return;
  clearInterval(m.timer);
  m.timer = 0;
  setUsable(button, true);
  button.textContent = after;
}

// A part of the page whose content is on its way (a status line, a list
// being read): marked busy until it is there.
export function markWorking(node, active) {
  if (!node) return;
  if (active) {
    node.dataset.working = 'true';
    node.setAttribute('aria-busy', 'true');
  } else {
    delete node.dataset.working;
    node.removeAttribute('aria-busy');
  }
}

// A control marked unavailable takes no press, and a choice marked so no
// change by key or pointer (Tab and Escape still leave it).
document.addEventListener('click', (ev) => {
  const unavailable = ev.target instanceof Element && ev.target.closest('[aria-disabled="true"]');
  if (!unavailable) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
}, true);
const heldChoice = (t) => t instanceof HTMLSelectElement && t.getAttribute('aria-disabled') === 'true';
document.addEventListener('keydown', (ev) => {
  if (!heldChoice(ev.target) || ev.key === 'Tab' || ev.key === 'Escape') return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
}, true);
document.addEventListener('mousedown', (ev) => {
  if (heldChoice(ev.target)) ev.preventDefault();
}, true);
