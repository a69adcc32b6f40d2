// The settle rule's state: a control just put under the user's finger takes
// no key press for SETTLE_MS. Its events are wired in moves.js, after the
// focus wait's own.
import { nameOf, keyTokens, TEXT_ENTRY } from './parts.js';

// ---- a control just put under the user's finger ----

// How long such a control takes no key press: long enough for a second
// Enter meant for what stood there (pressed 150-400 ms after the first),
// short enough that the user's own next press, once they read what
// changed, is taken.
export const SETTLE_MS = 500;
// What Enter or Space presses; a field takes them as typing.
export const PRESSABLE = 'button, a[href], summary, input[type="button"], input[type="submit"], input[type="reset"], input[type="checkbox"], input[type="radio"], input[type="file"], input[type="image"], [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"]';
export const TYPED_IN = 'textarea, [contenteditable="true"]';
export let settling = null;
// A control that answers the focus coming to it (the drawer's handle opens
// the drawer, and says so) has not changed under the finger: the finger
// has only just come. Its changes in that same moment are not counted.
export let fingerArriving = false;
export function fingerArrives() {
  fingerArriving = true;
  setTimeout(() => {
    fingerArriving = false;
  }, 0);
}
// The user moves the focus (Tab, an arrow, a pointer, typing): what they reach is their own choice.
export let userMoving = false;

// Marks e as put under the finger now: no Enter (nor Space, but where it
// types) for SETTLE_MS. data-settling says so to whoever reads the page
// (nothing is drawn).
export function underFinger(e) {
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

export function endSettling() {
  if (!settling) return;
  clearTimeout(settling.timer);
  delete settling.element.dataset.settling;
  settling = null;
}

export function stillSettling(e) {
  return !!settling && settling.element === e && Date.now() < settling.until;
}

// The user's move lasts from the key or pointer going down (the browser
// moves the focus after it) until it comes up, or the next key.
export const NAVIGATION_KEYS = new Set(['Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
let moveEnds = 0;
export function userMoves(on) {
  userMoving = on;
  clearTimeout(moveEnds);
  if (on) moveEnds = setTimeout(() => userMoves(false), 1000);
}
// A printable key typed into a field (what it moves, the user moved).
export function typedKey(ev) {
  return ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey && ev.target instanceof Element && ev.target.matches(TEXT_ENTRY);
}

// What the focused control does: its caption, its name, its key, and whether it runs.
export function fingerOf(e) {
  return [nameOf(e), keyTokens(e).join(' '), e.getAttribute('aria-busy') === 'true'].join('|');
}
