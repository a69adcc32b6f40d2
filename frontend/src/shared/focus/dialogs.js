// The dialog layers: the focus kept inside the top dialog's box, the page
// behind it inert, Escape, Tab and Enter in it, and the focus given back to
// the opener when it closes.
import { FIELDS, reachable, tabStops, focusMark, twinOf } from './parts.js';
import { dialogLayers, dialogOpenHooks, focusHistory, topLayer } from './layers.js';
import { pendingFocusMark, giveBackFocus } from './moves.js';

// Shown over every dialog, never part of the page behind it.
const ABOVE_DIALOGS = '#toast-container, #modal-backdrop, [data-tavio-upload]';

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

// The opener again, or the control that took its place when its part of the
// page was drawn anew.
function openerNow(opener) {
  const twin = twinOf(opener);
  if (twin) opener.element = twin;
  return twin;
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
