// ---- redraws on a timer ----
// A page that polls redraws only what changed, and never takes away what the
// user is doing: the focused field, a field with typed text the fresh drawing
// would not show, and a playing video stay the same elements, and the focus
// stays where the user put it.

// Fields that only record that something was opened or read.
const OPENING_ONLY = new Set(['last_opened_at']);

// The data signature a redraw compares: the JSON text without the fields
// that only record an opening, so reading a project is no change.
export function dataSignature(value) {
  return JSON.stringify(value, (key, v) => (OPENING_ONLY.has(key) ? undefined : v));
}

const FIELDS = 'input, textarea, select, [contenteditable="true"]';
const NOT_TYPED = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'file', 'range', 'color', 'image', 'hidden']);
const typedInto = new WeakSet();
let watchingTyping = false;

export function watchTyping() {
  if (watchingTyping || typeof document === 'undefined') return;
  watchingTyping = true;
  const mark = (e) => {
    if (e.target instanceof Element) typedInto.add(e.target);
  };
  document.addEventListener('input', mark, true);
  document.addEventListener('change', mark, true);
}

function isTextField(node) {
  if (!(node instanceof Element) || !node.matches(FIELDS)) return false;
  return node.tagName !== 'INPUT' || !NOT_TYPED.has(node.type);
}

function fieldValue(node) {
  return node.isContentEditable ? node.textContent : node.value;
}

// ---- fields known by their item ----
// Each card of a list carries its item's id (data-item-id). A field, and a
// video, is known by the ids of the cards around it, its kind and its name
// within its card (data-field, name, aria-label or the text of its label),
// never by where it stands: a redraw after another tab moved, added or
// deleted items finds each field in its own item's card. Of fields alike in
// one card (or outside every card), the first is the first again.

const ITEM = 'data-item-id';
const KEYED = FIELDS + ', video';

function labelOf(node) {
  const label = node.closest('label');
  if (!label) return '';
  let text = '';
  // A lock's reason shown beside the field is no part of its name.
  for (const n of label.childNodes) if (!(n instanceof Element && (n.matches(FIELDS) || n.contains(node) || n.hasAttribute('data-record-line')))) text += n.textContent;
  return text.trim();
}

function nameOf(node) {
  if (node.tagName === 'VIDEO') return node.getAttribute('src') || '';
  return node.dataset.field || node.getAttribute('name') || node.getAttribute('aria-label') || labelOf(node) || node.id || '';
}

// The ids of the items around node below root, the outermost first.
function itemsOf(root, node) {
  const ids = [];
  for (let n = node; n && n !== root; n = n.parentElement) if (n.hasAttribute(ITEM)) ids.unshift(n.getAttribute(ITEM));
  return ids;
}

// The fields and videos below root by their keys (byKey), and the key of each (keyOf).
function keyedFields(root) {
  const byKey = new Map();
  const keyOf = new Map();
  const seen = new Map();
  for (const n of root.querySelectorAll(KEYED)) {
    const base = JSON.stringify([itemsOf(root, n), n.tagName, n.type || '', nameOf(n)]);
    const k = seen.get(base) || 0;
    seen.set(base, k + 1);
    byKey.set(base + '#' + k, n);
    keyOf.set(n, base + '#' + k);
  }
  return { byKey, keyOf };
}

// The fields of block typed into whose text fresh does not show in the same
// field of the same item (or has no such field).
function typedApart(block, fresh) {
  const mine = keyedFields(block);
  const now = keyedFields(fresh);
  const out = [];
  for (const [key, f] of mine.byKey) {
    if (!typedInto.has(f) || f.tagName === 'VIDEO') continue;
    const n = now.byKey.get(key);
    if (!n || fieldValue(n) !== fieldValue(f)) out.push(f);
  }
  return out;
}

// Whether a drawn block holds the user's work: the focused text field, a
// playing video, or a field typed into whose text the fresh block (when
// given) does not show in the same field of the same item. fresh false: the
// page keeps typed text itself, only the focus and a playing video count.
export function holdsUserWork(block, fresh) {
  if (!block) return false;
  const active = document.activeElement;
  if (active && block.contains(active) && isTextField(active)) return true;
  for (const v of block.querySelectorAll('video')) if (!v.paused && !v.ended) return true;
  if (fresh === false) return false;
  if (![...block.querySelectorAll(FIELDS)].some((f) => typedInto.has(f))) return false;
  if (!fresh) return true;
  return typedApart(block, fresh).length > 0;
}

// The frame's dialogs, and whether any of them is shown.
export const DIALOGS = '[data-frame-dialog], [role="dialog"], [aria-modal="true"], dialog[open]';

export function anyShown(selector) {
  for (const node of document.querySelectorAll(selector)) {
    if (node.classList.contains('hidden') || node.hidden || node.getClientRects().length === 0) continue;
    if (getComputedStyle(node).visibility !== 'hidden') return true;
  }
  return false;
}

// Whether a poll's redraw of block waits for the user: the block holds the
// user's work, or a dialog is open over the page, whose answer lands in what
// the page drew (the prompt panel's "修改" writes into its own panel and
// that panel's item), so the drawing and the data behind it stay until the
// dialog closes.
export function pollWaits(block, fresh) {
  return anyShown(DIALOGS) || holdsUserWork(block, fresh);
}

// ---- the element the user is on ----

// What tells an element from its neighbours when it is drawn anew: its tag,
// type, name and text.
function likeness(node) {
  return [node.tagName, node.type || '', node.getAttribute('aria-label') || '', node.title || '',
    node.tagName === 'INPUT' || node.tagName === 'TEXTAREA' ? '' : String(node.textContent || '').trim().slice(0, 200)].join('|');
}

// The focused element below root, with its caret and where it sits.
export function focusIn(root) {
  const node = document.activeElement;
  if (!root || !node || node === document.body || !root.contains(node) || node === root) return null;
  const at = { node, root, like: likeness(node), items: itemsOf(root, node), key: keyedFields(root).keyOf.get(node) };
  try {
    if (typeof node.selectionStart === 'number') at.caret = [node.selectionStart, node.selectionEnd, node.selectionDirection];
  } catch (e) {
    // a field without a caret
  }
  return at;
}

function focusNode(node, at) {
  if (!node || typeof node.focus !== 'function') return;
  node.focus({ preventScroll: true });
  if (at.caret && document.activeElement === node && typeof node.setSelectionRange === 'function') {
    try {
      node.setSelectionRange(...at.caret);
    } catch (e) {
      // a field without a caret
    }
  }
}

// Puts the focus back where `at` (from focusIn) found it: on the same element
// when it is still on the page, else, for a field being typed in, on its
// counterpart drawn anew below within (the same root, or what took its
// place): the same field of the same item, wherever its card now stands,
// its caret kept; a field of no item, else the first one that looks the
// same. A field whose item is no longer drawn takes the focus nowhere else.
// A control drawn anew is the frame's focus rule's to find (its successor
// by key, its twin in the same record, else a stand-in), never one that
// merely looks the same.
export function restoreFocus(at, within) {
  if (!at) return;
  const active = document.activeElement;
  if (at.node.isConnected) {
    if (active !== at.node && (!active || active === document.body)) focusNode(at.node, at);
    return;
  }
  if (active && active !== document.body && active.isConnected) return;
  if (!at.node.matches(FIELDS)) return;
  const root = within && within.isConnected ? within : at.root.isConnected ? at.root : null;
  if (!root) return;
  let twin = at.key ? keyedFields(root).byKey.get(at.key) || null : null;
  if (!twin && !at.items.length) twin = [...root.querySelectorAll(at.node.tagName)].find((n) => likeness(n) === at.like && !itemsOf(root, n).length) || null;
  if (twin && !twin.disabled) focusNode(twin, at);
}

// Redraws root by draw() and keeps the focus where the user had it.
export function keepingFocus(root, draw) {
  const at = focusIn(root);
  const out = draw();
  restoreFocus(at, root);
  return out;
}

// The elements of a drawn block that hold the user's work: the focused text
// field, a playing video, and each field typed into whose text the fresh
// block does not show in the same field of the same item.
function heldIn(block, fresh) {
  const held = [];
  const active = document.activeElement;
  if (active && block.contains(active) && isTextField(active)) held.push(active);
  for (const v of block.querySelectorAll('video')) if (!v.paused && !v.ended) held.push(v);
  for (const f of typedApart(block, fresh)) if (!held.includes(f)) held.push(f);
  return held;
}

// Puts nodes into parent in their order. The child holding the focus is
// never moved (moving it would take its focus): the others go around it.
function arrange(parent, nodes, all = false) {
  const keep = new Set(nodes);
  for (const c of [...(all ? parent.childNodes : parent.children)]) if (!keep.has(c)) c.remove();
  const active = document.activeElement;
  const at = active ? nodes.findIndex((n) => n.parentNode === parent && n.contains(active)) : -1;
  if (at < 0) {
    const list = all ? parent.childNodes : parent.children;
    nodes.forEach((node, i) => {
      if (list[i] !== node) parent.insertBefore(node, list[i] || null);
    });
    return;
  }
  let ref = nodes[at];
  for (let i = at + 1; i < nodes.length; i++) {
    if (ref.nextSibling !== nodes[i]) parent.insertBefore(nodes[i], ref.nextSibling);
    ref = nodes[i];
  }
  ref = nodes[at];
  for (let i = at - 1; i >= 0; i--) {
    if (ref.previousSibling !== nodes[i]) parent.insertBefore(nodes[i], ref);
    ref = nodes[i];
  }
}

// Pairs each held element of old with its counterpart in fresh (the same
// field or video of the same item), and each of their parents up to old and
// fresh: answers the map from fresh's elements to old's, or null when fresh
// has no counterpart of a held element, or one that does not stand as deep
// in elements of the same kinds.
function pairing(old, fresh, held) {
  const mine = keyedFields(old).keyOf;
  const now = keyedFields(fresh).byKey;
  const pairs = new Map();
  const taken = new Set();
  for (const h of held) {
    let n = now.get(mine.get(h));
    let o = h;
    for (; o && o !== old; o = o.parentNode, n = n.parentNode) {
      if (!n || n === fresh || !(n instanceof Element) || n.tagName !== o.tagName) return null;
      if (pairs.has(n) ? pairs.get(n) !== o : taken.has(o)) return null;
      pairs.set(n, o);
      taken.add(o);
    }
    if (n !== fresh) return null;
  }
  return pairs;
}

// Makes old what fresh shows, except the held elements, which stay with what
// the user put in them: every other child, text and attribute (labels,
// positions, buttons and what they do) is fresh's, and each element paired
// with one of fresh (an ancestor of a held one) stays, standing where fresh
// has its counterpart.
function graft(old, fresh, held, pairs) {
  if (held.includes(old)) return;
  for (const a of [...old.attributes]) if (!fresh.hasAttribute(a.name)) old.removeAttribute(a.name);
  for (const a of [...fresh.attributes]) if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
  const nodes = [...fresh.childNodes].map((f) => {
    const o = pairs.get(f);
    if (o) {
      graft(o, f, held, pairs);
      return o;
    }
    return f;
  });
  arrange(old, nodes, true);
}

// Draws box as a row of blocks [{ key, sig, build }]: a block whose key and
// signature are unchanged stays the same element; a changed one is built
// again. A block that holds the user's work keeps it: its focused or typed
// fields and its playing videos stay the same elements, with their text and
// caret, each in its own item's card wherever the fresh drawing puts that
// card, and everything else in it is the fresh drawing's (when the fresh
// block has no such field of that item, the block stays as it was until a
// later call finds it free). force rebuilds every block afresh: a redraw the
// user asked for. Either way the focus stays on the element the user is on,
// or goes to its counterpart drawn anew. build returns the block's element.
// Returns the blocks drawn anew.
export function patchBlocks(box, blocks, force = false) {
  watchTyping();
  const active = document.activeElement;
  const holder = active ? [...box.children].find((c) => c.dataset.block !== undefined && c.contains(active)) : null;
  const focus = holder ? focusIn(holder) : null;
  const old = new Map();
  for (const c of box.children) if (c.dataset.block !== undefined) old.set(c.dataset.block, c);
  const next = [];
  let drawn = 0;
  for (const b of blocks) {
    const key = String(b.key);
    const sig = String(b.sig === undefined ? '' : b.sig);
    const prev = old.get(key);
    // A block kept for the focus or a playing video is drawn again once free.
    const free = prev && prev.dataset.blockHeld === 'true' && !holdsUserWork(prev, false);
    if (prev && !force && prev.dataset.blockSig === sig && !free) {
      next.push(prev);
      continue;
    }
    const fresh = b.build();
    if (prev && !force) {
      const held = heldIn(prev, fresh);
      if (held.length) {
        const pairs = pairing(prev, fresh, held);
        if (pairs) {
          graft(prev, fresh, held, pairs);
          prev.dataset.block = key;
          prev.dataset.blockSig = sig;
          prev.dataset.blockHeld = String(held.some((h) => h === document.activeElement || h.tagName === 'VIDEO'));
          drawn += 1;
        }
        next.push(prev);
        continue;
      }
    }
    fresh.dataset.block = key;
    fresh.dataset.blockSig = sig;
    next.push(fresh);
    drawn += 1;
  }
  arrange(box, next);
  if (focus) restoreFocus(focus, next.find((n) => n.dataset.block === holder.dataset.block));
  return drawn;
}
