// ---- long lists ----
// A list of cards draws a window of its items; as its last block it says how
// many of how many are shown, with a button (made by o.button(label, action))
// that shows o.step more. A list read a window at a time names the count of
// all its items (o.total).
import { make } from './cards.js';

export const LIST_WINDOW = 100;

export function listWindow(items, shown, o) {
  const all = Array.isArray(items) ? items : [];
  const part = all.slice(0, shown);
  const total = Math.max(all.length, Number(o.total) || 0);
  if (part.length >= total) return { items: part, more: null };
  const count = `已显示 ${part.length} / ${total} ${o.noun}`;
  const more = {
    key: '#more',
    sig: count,
    build: () => {
      const row = make('div', 'flex flex-wrap items-center gap-2 text-sm text-slate-500 dark:text-slate-400' + (o.wide ? ' col-span-full' : ''));
      row.dataset.listMore = 'true';
      row.append(make('span', '', count), o.button(o.label, o.more));
      return row;
    },
  };
  return { items: part, more };
}

// Numbers by name that change whenever the value under the name does: what
// a card's signature holds of a list it shows beside its own item.
export function revisions() {
  const seen = new Map();
  return (name, value) => {
    const text = JSON.stringify(value);
    const r = seen.get(name);
    if (r && r.text === text) return r.n;
    const n = r ? r.n + 1 : 1;
    seen.set(name, { text, n });
    return n;
  };
}

// A node's text, set only when it changed: setting it alike still redraws,
// and a poll that moved nothing of it leaves the page as drawn.
export function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

// ---- choosers of many options ----
// A chooser of many options (a storyboard or clip for each card of a long
// list) holds only its chosen one until it comes near the screen or is
// reached (a press, the focus, a key): a long list of cards does not hold
// thousands of options each. fill(select) puts every option in; the value
// chosen stays.

export const LAZY_OPTIONS = 50;
const lazyFills = new WeakMap();
let chooserSight = null;

function fillChooser(select) {
  const fill = lazyFills.get(select);
  if (!fill) return;
  lazyFills.delete(select);
  if (chooserSight) chooserSight.unobserve(select);
  const keep = select.value;
  fill(select);
  select.value = keep;
}

export function fillLater(select, fill) {
  if (typeof IntersectionObserver !== 'function') {
    fill(select);
    return select;
  }
  chooserSight = chooserSight || new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) fillChooser(e.target);
  }, { rootMargin: '400px 0px' });
  lazyFills.set(select, fill);
  for (const type of ['pointerdown', 'focus', 'keydown']) select.addEventListener(type, () => fillChooser(select));
  chooserSight.observe(select);
  return select;
}
