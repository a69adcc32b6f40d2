// The parts of the focus rule that keep no state: which controls Tab
// reaches, how a focused element is known again (its key, its row, its
// successor or twin drawn anew) and where a stand-in for it is found.

export const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex], [contenteditable="true"], audio[controls], video[controls]';
const TEXT_FIELDS = 'input:not([type="hidden"]):not([type="button"]):not([type="submit"]):not([type="reset"]):not([type="checkbox"]):not([type="radio"]):not([type="file"]):not([type="range"]):not([type="color"]), textarea';
export const FIELDS = TEXT_FIELDS + ', select';
// What acts on Enter or Space: never a stand-in, nor anything inside one.
const ACTING = 'a[href], button, input, select, textarea, summary, label, [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"], [contenteditable="true"], [onclick]';
const DIALOG_BOXES = '[role="dialog"], [role="alertdialog"], dialog, .design-modal';

export function reachable(e) {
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

// Where printable keys are typing: Space types a space there, Enter submits or types a line break.
export const TEXT_ENTRY = TEXT_FIELDS + ', [contenteditable="true"]';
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

export function nameOf(e) {
  return [(e.textContent || '').trim().replace(/\s+/g, ' '), e.getAttribute('aria-label') || ''].join('|');
}

// The keys of a control that replaces itself: its own first, then those it
// succeeds (those it stops or reverses, marked "!", left out).
function focusKeysOf(e) {
  return keyTokens(e).filter((k) => !k.startsWith('!'));
}

export function keyTokens(e) {
  return ((e && e.dataset && e.dataset.focusKey) || '').split(/\s+/).filter((k) => k);
}

// The keys of the controls whose action e stops, reverses or undoes.
function undoneKeysOf(e) {
  return keyTokens(e).filter((k) => k.startsWith('!')).map((k) => k.slice(1));
}

// Whether a press on c would stop, reverse or undo what the mark's control
// did when it was pressed, or the mark's control undoes what c does: the
// one place that decides whether c may take the focus in its place.
export function undoes(c, mark) {
  const own = focusKeysOf(c)[0] || '';
  return (!!mark.focusKey && undoneKeysOf(c).includes(mark.focusKey)) || (!!own && mark.undoes.includes(own));
}

// Enough of a focused element to find it, its successor or its twin again,
// and where it stood.
export function focusMark(element) {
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
export function rowNextNow(next) {
  if (!next) return null;
  if (next.element.isConnected) return next.element;
  return next.key ? document.querySelector(`[${next.key[0]}="${CSS.escape(next.key[1])}"]`) : null;
}

// Where the mark's element stands while it is shown (the stand-in is chosen by it).
export function markPlace(mark) {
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
export function twinOf(mark) {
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
export const PAGE_PARTS = '#design-main, #design-shell, #view-home, .design-page, #design-drawer';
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
export function standInFor(mark, from) {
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

export function outOfView(e) {
  const r = e.getBoundingClientRect();
  return r.bottom <= 0 || r.top >= window.innerHeight || r.right <= 0 || r.left >= window.innerWidth;
}

export function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement || !canHoldFocus(a);
}

// Gives a control that replaces itself its key, then the keys of the
// controls it is the next step of and, marked "!", of those it stops,
// reverses or undoes; answers the control.
export function keyed(control, ...keys) {
  control.dataset.focusKey = keys.join(' ');
  return control;
}
