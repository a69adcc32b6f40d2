// The busy marks of a running button and of a control that cannot be used
// now: the only code that sets aria-busy or aria-disabled.
import { markUsableWith } from '../edits.js';
import { shownOnPage, TEXT_ENTRY } from './parts.js';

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
export function holdsInstead(control) {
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
