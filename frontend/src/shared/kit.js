// The launch-card kit shared by the feature pages: page themes, the library
// cover, project figures and shelves, progress displays and the prompt panel.
// Every text goes in as textContent.
import { coverArt } from './covers.js';
import { formWork } from './edits.js';

// View → colour theme of its page root.
export const pageThemes = {
  'viral-drama': 'viral',
  'drama-series': 'viral',
  'drama-video': 'viral',
  'video-clone': 'clone',
  'clone-home': 'clone',
  'img-to-video': 'img',
  'long-video': 'long',
  'long-home': 'long',
  'char-replace': 'char',
  'prod-replace': 'prod',
  trending: 'trend',
  'hot-drama': 'hot',
  'hot-home': 'hot',
};

export function applyTheme(root, view) {
  if (root) root.dataset.theme = pageThemes[view] || 'viral';
  return root;
}

function make(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const DAY_MS = 24 * 60 * 60 * 1000;

function timeOf(value) {
  const t = value ? new Date(value).getTime() : NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

// The item opened, changed or created last.
export function latestProject(items) {
  let best = null;
  let bestTime = -Infinity;
  for (const item of Array.isArray(items) ? items : []) {
    const t = Math.max(timeOf(item.last_opened_at), timeOf(item.updated_at), timeOf(item.created_at));
    if (best === null || t > bestTime) {
      best = item;
      bestTime = t;
    }
  }
  return best;
}

// Three figures of a project list: how many, how many finished, how many new this week.
export function projectStats(items, options = {}) {
  const list = Array.isArray(items) ? items : [];
  const noun = options.noun || '项目';
  const now = options.now !== undefined ? options.now : Date.now();
  const finished = list.filter((p) => (p.output_path && String(p.output_path) !== '') || p.status === '已出片').length;
  const recent = list.filter((p) => now - timeOf(p.created_at) <= 7 * DAY_MS).length;
  return [
    { label: '我的' + noun, value: list.length },
    { label: '已出片', value: finished, highlight: finished > 0 },
    { label: '本周新建', value: recent },
  ];
}

// A stage in a finished state counts 1, another its fraction (0..1); the
// weighted mean as a rounded percentage.
export function stagePercent(stages, keys, finished = ['done', 'skip', 'off'], weights) {
  let total = 0;
  let sum = 0;
  for (const key of keys || []) {
    const w = weights && typeof weights[key] === 'number' ? weights[key] : weights ? 0 : 1;
    if (!(w > 0)) continue;
    const st = (stages && stages[key]) || {};
    let part;
    if (finished.includes(st.state)) part = 1;
    else part = Math.min(1, Math.max(0, Number(st.fraction) || 0));
    total += w;
    sum += w * part;
  }
  if (total <= 0) return 0;
  return Math.round((sum / total) * 100);
}

export function stepKicker(keys, focus, finishedAll) {
  if (finishedAll) return '全部完成';
  const i = (keys || []).indexOf(focus);
  if (i < 0) return '准备开始';
  return `第 ${i + 1} 步 · 共 ${keys.length} 步`;
}

// "12 秒", "1 分钟", "1 分 5 秒"; a dash for what is not a number.
export function formatDuration(seconds) {
  const n = Number(seconds);
  if (seconds === null || seconds === undefined || seconds === '' || !Number.isFinite(n)) return '-';
  const s = Math.max(0, Math.round(n));
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  const rest = s % 60;
  return rest === 0 ? `${m} 分钟` : `${m} 分 ${rest} 秒`;
}

function statBoxes(stats) {
  const row = make('div', 'mt-5 grid grid-cols-3 gap-3');
  for (const s of stats || []) {
    const box = make('div', 'rounded-xl bg-white/70 px-4 py-3 dark:bg-white/5');
    const value = make('div', s.highlight ? 'text-2xl font-bold text-blue-600 dark:text-blue-300' : 'text-2xl font-bold', s.value);
    box.append(value, make('div', 'text-xs text-slate-500 dark:text-slate-400', s.label));
    row.appendChild(box);
  }
  return row;
}

// The card at the top of a library page.
export function launchHero(ctx, o = {}) {
  const card = make('section', 'launch-hero relative overflow-hidden rounded-3xl border border-slate-200 bg-gradient-to-br from-white to-slate-100 p-8 dark:border-slate-800 dark:from-ink-900 dark:to-ink-800');
  const body = make('div', 'relative z-10 max-w-2xl');
  if (o.sticker) body.appendChild(make('span', 'inline-block rounded-full bg-blue-600 px-3 py-1 text-xs font-medium text-white', o.sticker));
  const h = make('h2', 'mt-3 text-3xl font-bold tracking-tight');
  h.dataset.tour = 'headline';
  const title = String(o.title || '');
  const hl = o.highlight ? String(o.highlight) : '';
  const at = hl ? title.indexOf(hl) : -1;
  if (at >= 0) {
    h.append(title.slice(0, at), make('span', 'text-blue-600 dark:text-blue-300', hl), title.slice(at + hl.length));
  } else {
    h.textContent = title;
  }
  body.appendChild(h);
  if (o.note) body.appendChild(make('p', 'mt-2 text-slate-600 dark:text-slate-300', o.note));
  if (o.stats) body.appendChild(statBoxes(o.stats));
  if (Array.isArray(o.steps) && o.steps.length) {
    const track = make('ol', 'mt-5 flex flex-wrap items-center gap-2 text-sm');
    track.dataset.tour = 'steps';
    o.steps.forEach((step, i) => {
      const li = make('li', 'flex items-center gap-2');
      li.append(make('span', 'grid h-6 w-6 place-items-center rounded-full bg-slate-200 text-xs dark:bg-slate-700', i + 1), make('span', '', step));
      track.appendChild(li);
    });
    body.appendChild(track);
  }
  for (const n of o.body || []) if (n) body.appendChild(n);
  if (Array.isArray(o.actions) && o.actions.length) {
    const row = make('div', 'mt-6 flex flex-wrap gap-3');
    for (const a of o.actions) if (a) row.appendChild(a);
    const first = o.actions.find((a) => a);
    if (first) first.dataset.tour = 'start';
    body.appendChild(row);
  }
  if (o.latest && o.latest.item) {
    const line = make('div', 'mt-4 flex items-center gap-2 text-sm text-slate-600 dark:text-slate-300');
    line.append(make('span', '', '最近：'), make('span', 'font-medium', o.latest.item.title || ''));
    if (o.latest.item.status) {
      line.appendChild(make('span', 'rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600 dark:bg-slate-800 dark:text-slate-300', o.latest.item.status));
    }
    if (typeof o.latest.open === 'function' && ctx && ctx.button) {
      line.appendChild(ctx.button('继续', () => o.latest.open(o.latest.item), 'secondary'));
    }
    body.appendChild(line);
  }
  if (o.foot) body.appendChild(make('p', 'mt-4 text-xs text-slate-500 dark:text-slate-400', o.foot));
  const guide = ctx && ctx.guide;
  if (o.view && guide && typeof guide.helpRow === 'function') {
    const help = guide.helpRow(o.view);
    if (help) body.appendChild(help);
  }
  card.appendChild(body);
  const picture = o.art || (o.view ? coverArt(o.view) : null);
  if (picture) {
    // The picture takes the right third; the text keeps clear of it.
    body.classList.add('w-2/3');
    const art = make('div', 'pointer-events-none absolute bottom-0 right-0 top-0 w-1/3 opacity-90');
    art.appendChild(picture);
    card.appendChild(art);
  }
  if (o.view) {
    card.dataset.tourView = o.view;
    if (guide && typeof guide.firstRun === 'function') guide.firstRun(o.view, card);
  }
  return card;
}

// A titled grid of project cards.
export function projectShelf(ctx, o = {}) {
  const items = Array.isArray(o.items) ? o.items : [];
  const wrap = make('section', 'project-shelf mt-8');
  const title = o.title || '';
  wrap.appendChild(make('h3', 'text-base font-semibold', items.length ? `${title} · ${items.length}` : title));
  if (!items.length) {
    wrap.appendChild(make('p', 'mt-3 text-sm text-slate-500 dark:text-slate-400', o.empty || '还没有项目'));
    return wrap;
  }
  const grid = make('div', 'mt-3 grid grid-cols-3 gap-4');
  for (const item of items) {
    const card = typeof o.card === 'function' ? o.card(item) : null;
    if (card) {
      grid.appendChild(card);
      continue;
    }
    const b = make('button', 'home-card');
    b.type = 'button';
    b.append(make('span', 'home-card-title', item.title || ''), make('span', 'home-card-note', item.status || ''));
    if (typeof o.open === 'function') b.addEventListener('click', () => o.open(item));
    grid.appendChild(b);
  }
  wrap.appendChild(grid);
  return wrap;
}

// A progress display: a phone screen with the percentage, a bar and a sticker.
export function progressOrb(view) {
  const root = make('div', 'progress-orb relative mx-auto w-40 rounded-[2rem] border-4 border-slate-800 bg-slate-900 p-4 text-white dark:border-slate-600');
  if (view) applyTheme(root, view);
  const pct = make('div', 'text-center text-3xl font-bold', '0%');
  const bar = make('div', 'mt-3 h-2 overflow-hidden rounded-full bg-white/15');
  const fill = make('div', 'h-full rounded-full bg-blue-500 transition-all');
  fill.style.width = '0%';
  bar.appendChild(fill);
  const sticker = make('div', 'mt-3 text-center text-xs text-slate-300', '');
  root.append(pct, bar, sticker);
  return {
    root,
    set(percent, state, label) {
      const p = Math.min(100, Math.max(0, Math.round(Number(percent) || 0)));
      pct.textContent = `${p}%`;
      fill.style.width = `${p}%`;
      root.dataset.state = state || '';
      sticker.textContent = label || '';
    },
  };
}

// Label and value rows, redrawn only when they changed.
export function heroPanel(title) {
  const root = make('div', 'hero-panel rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
  if (title) root.appendChild(make('h4', 'text-sm font-semibold', title));
  const list = make('dl', 'mt-2 space-y-1 text-sm');
  root.appendChild(list);
  let last = '';
  return {
    root,
    set(rows) {
      const norm = (rows || []).map((r) => [String(r.label ?? r[0] ?? ''), String(r.value ?? r[1] ?? '')]);
      const key = JSON.stringify(norm);
      if (key === last) return false;
      last = key;
      list.replaceChildren();
      for (const [label, value] of norm) {
        const row = make('div', 'flex justify-between gap-3');
        row.append(make('dt', 'text-slate-500 dark:text-slate-400', label), make('dd', 'font-medium', value));
        list.appendChild(row);
      }
      return true;
    },
  };
}

const PROMPT_LIMIT = 2400;

// The one place where a page shows a Doubao prompt. o.change(text) takes an
// edit (false: refused, the panel shows the text before it); o.guard(control)
// gets "修改", "换一种" and the dialog's field, to lock them while a step runs.
export function promptPanel(ctx, o = {}) {
  const root = make('section', 'prompt-panel rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  root.appendChild(make('div', 'text-xs font-medium text-blue-600 dark:text-blue-300', o.kicker || '提示词'));
  if (o.title) root.appendChild(make('h4', 'mt-1 font-semibold', o.title));
  const limit = o.maxLength || PROMPT_LIMIT;
  let text = String(o.text || '');
  let alt = 0;
  const view = make('p', 'prompt-text mt-3 whitespace-pre-wrap text-sm');
  const draw = () => {
    view.textContent = text || o.empty || '还没有提示词';
    view.classList.toggle('text-slate-400', !text);
  };
  draw();
  root.appendChild(view);
  const actions = make('div', 'mt-4 flex flex-wrap gap-2');
  const edit = ctx.button('修改', async () => {
    const area = document.createElement('textarea');
    area.className = 'design-input h-40';
    area.maxLength = limit;
    area.value = text;
    if (typeof o.guard === 'function') o.guard(area);
    const body = make('div');
    body.appendChild(area);
    // What is typed in the dialog is asked about before the page is left.
    const saved = await ctx.dialog('修改提示词', body, [
      { text: '取消', value: null, kind: 'secondary' },
      { text: '保存', value: true, kind: 'primary' },
    ]).finally(formWork([area]));
    if (saved) await take(area.value.slice(0, limit));
  }, 'secondary');
  const take = async (next) => {
    const before = text;
    text = next;
    draw();
    if (typeof o.change === 'function' && (await o.change(text)) === false) {
      text = before;
      draw();
    }
  };
  if (typeof o.guard === 'function') o.guard(edit);
  actions.appendChild(edit);
  if (Array.isArray(o.alternatives) && o.alternatives.length) {
    const other = ctx.button('换一种', () => {
      alt = (alt + 1) % o.alternatives.length;
      return take(String(o.alternatives[alt] || ''));
    }, 'secondary');
    if (typeof o.guard === 'function') o.guard(other);
    actions.appendChild(other);
  }
  if (typeof o.send === 'function') actions.appendChild(ctx.button('发到豆包', () => o.send(text), 'primary', true));
  root.appendChild(actions);
  if (Array.isArray(o.steps) && o.steps.length) {
    const ol = make('ol', 'mt-4 list-decimal space-y-1 pl-5 text-sm text-slate-600 dark:text-slate-300');
    for (const s of o.steps) ol.appendChild(make('li', '', s));
    root.appendChild(ol);
  }
  return {
    root,
    get text() {
      return text;
    },
    set(value) {
      text = String(value || '');
      draw();
    },
  };
}

// The prompts of one project the user edited with "修改", kept on this
// machine under key so that leaving the project and coming back shows them.
// An edit stays the prompt's while the prompt it was made from (from) is
// unchanged; an edit back to that prompt is no edit.
export function keptPrompts(key) {
  let all = {};
  try {
    const read = JSON.parse(localStorage.getItem(key) || '{}');
    if (read && typeof read === 'object') all = read;
  } catch (e) {
    all = {};
  }
  const write = () => {
    try {
      if (Object.keys(all).length) localStorage.setItem(key, JSON.stringify(all));
      else localStorage.removeItem(key);
    } catch (e) {
      // kept for this visit only
    }
  };
  return {
    get all() {
      return all;
    },
    get(id, from) {
      const e = all[id];
      return e && e.from === from && typeof e.text === 'string' ? e.text : undefined;
    },
    set(id, from, text) {
      if (text === from) delete all[id];
      else all[id] = { from, text };
      write();
    },
    clear() {
      all = {};
      write();
    },
  };
}

// The bounds of a page slot for a site window: shrunk by one pixel on each
// side and clipped to the viewport (left and top rounded up, right and bottom
// down), with the device pixel ratio.
export function slotBounds(slot) {
  const r = slot.getBoundingClientRect();
  const left = Math.ceil(Math.max(0, r.left + 1));
  const top = Math.ceil(Math.max(0, r.top + 1));
  const right = Math.floor(Math.min(window.innerWidth, r.right - 1));
  const bottom = Math.floor(Math.min(window.innerHeight, r.bottom - 1));
  const width = Math.max(0, right - left);
  const height = Math.max(0, bottom - top);
  return { x: left, y: top, width, height, visible: width > 0 && height > 0, pixel_ratio: window.devicePixelRatio || 1 };
}

// Runs the async fn one call at a time; calls made during a run cause one more run.
export function oneAtATime(fn) {
  let running = false;
  let again = false;
  return async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await fn();
      } while (again);
    } finally {
      running = false;
    }
  };
}

// The reads of each record, for freshRead.
const recordReads = new WeakMap();

// Reads the record of `owner` with read() (which answers a promise) as it is
// stored once the caller asked. A read already on its way may have left before
// what the caller just did (a step started or ended), so the caller gets a
// read that starts after it; callers asking meanwhile share that one.
export function freshRead(owner, read) {
  let slot = recordReads.get(owner);
  if (!slot) recordReads.set(owner, (slot = { reading: null, next: null }));
  if (slot.next) return slot.next;
  const start = () => {
    const run = read().finally(() => {
      if (slot.reading === run) slot.reading = null;
    });
    slot.reading = run;
    return run;
  };
  if (!slot.reading) return start();
  // The read on its way tells its own callers how it ended; this one only waits for it.
  slot.next = slot.reading.catch(() => {}).then(() => {
    slot.next = null;
    return start();
  });
  return slot.next;
}

// ---- steps that run on a record ----
// A step locks its record wherever it was started: a page reads which steps
// run on its record from what the program stores (its task rows, its stage
// states) on open, on every poll and after every answer, and locks as for
// its own steps (followSteps); a step the user asked for that failed while
// another one runs was refused for it, and is no failure of its own
// (refusedWhileRunning).

// The task states of a step that has not ended.
export const ACTIVE_TASKS = ['pending', 'running', 'retry_wait'];

// The reasons of the steps that run, as the page says them: for each task
// row not ended whose kind reasons names (a function of the row, or a
// sentence; reasons['*'] names any other kind), and for each name of stages
// (the stage states the record keeps that say a step runs) that reasons names.
export function runningReasons(reasons, { tasks = [], stages = [] } = {}) {
  const out = [];
  const add = (why) => {
    if (why && !out.includes(why)) out.push(String(why));
  };
  for (const t of Array.isArray(tasks) ? tasks : []) {
    if (!t || !ACTIVE_TASKS.includes(t.status)) continue;
    const why = t.kind in reasons ? reasons[t.kind] : reasons['*'];
    add(typeof why === 'function' ? why(t) : why);
  }
  for (const name of Array.isArray(stages) ? stages : [stages]) if (name) add(reasons[name]);
  return out;
}

// Locks each record (edit models) for the steps whose reasons are given,
// and lets each lock go once its step is no longer read; answers the reasons.
export function followSteps(records, reasons) {
  for (const e of [].concat(records || [])) if (e) e.follow(reasons);
  return reasons;
}

// After a step the user asked for failed: the reason of a step that runs on
// the record now, read again by running() (answering reasons as
// runningReasons does), when there is one: the failure was the refusal of a
// step while another runs, to be shown as that lock and not as the failure
// of the step asked for. '' when nothing runs (the step's own failure).
export async function refusedWhileRunning(running) {
  try {
    const reasons = (await running()) || [];
    return reasons.length ? reasons[reasons.length - 1] : '';
  } catch (e) {
    return '';
  }
}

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

function watchTyping() {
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

// ---- long lists ----
// A list of cards draws a window of its items; as its last block it says how
// many of how many are shown, with a button (made by o.button(label, action))
// that shows o.step more. A list read a window at a time names the count of
// all its items (o.total).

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

// ---- a workspace held and the changes a poll answers ----

// A task's place in the list (newest first): its creation, then its seq.
const taskOrder = (a, b) => {
  const x = String(a.created_at || '');
  const y = String(b.created_at || '');
  if (x !== y) return x < y ? 1 : -1;
  return (Number(b.seq) || 0) - (Number(a.seq) || 0);
};

const ROW_ORDERS = {
  storyboards: (a, b) => (Number(a.sequence_num) || 0) - (Number(b.sequence_num) || 0),
  characters: (a, b) => (Number(a.sort_order) || 0) - (Number(b.sort_order) || 0) || String(a.id).localeCompare(String(b.id)),
  assets: (a, b) => (Number(a.sort_order) || 0) - (Number(b.sort_order) || 0) || (String(a.created_at || '') < String(b.created_at || '') ? -1 : String(a.created_at || '') > String(b.created_at || '') ? 1 : 0),
};

function mergeRows(held, changed, gone, order) {
  const out = (Array.isArray(held) ? held : []).filter((r) => !gone.has(r.id));
  const at = new Map(out.map((r, i) => [r.id, i]));
  for (const r of changed) {
    if (at.has(r.id)) out[at.get(r.id)] = r;
    else out.push(r);
  }
  return out.sort(order);
}

// The held tasks are the newest of the project: a changed one is put in place,
// a new one newer than the last held is added, and one further down (beyond
// the window held) is left to the window that reads it.
function mergeTasks(held, changed, gone, total) {
  const out = (Array.isArray(held) ? held : []).filter((t) => !gone.has(t.id));
  const whole = out.length >= total;
  const last = out[out.length - 1];
  const at = new Map(out.map((t, i) => [t.id, i]));
  for (const t of changed) {
    if (at.has(t.id)) out[at.get(t.id)] = t;
    else if (whole || !last || taskOrder(t, last) < 0) out.push(t);
  }
  return out.sort(taskOrder);
}

// The workspace a page holds with a poll's answer in it: a whole answer
// replaces it; changes ("changes": true) are put into a copy, in which each
// list nothing changed in is the same array as before (a page redraws by it).
export function mergeWorkspace(held, answer) {
  if (!answer || !answer.changes) return answer;
  if (!held) return null;
  const out = { ...held, revision: answer.revision };
  const removed = answer.removed || {};
  if (answer.project) out.project = answer.project;
  // A clone's revisions of its whole timeline come with a changed shot.
  for (const key of ['clone_revision', 'clone_cut_revision']) if (typeof answer[key] === 'string') out[key] = answer[key];
  for (const key of Object.keys(ROW_ORDERS)) {
    const changed = Array.isArray(answer[key]) ? answer[key] : [];
    const gone = new Set(removed[key] || []);
    if (changed.length || gone.size) out[key] = mergeRows(held[key], changed, gone, ROW_ORDERS[key]);
  }
  const changedTasks = Array.isArray(answer.tasks) ? answer.tasks : [];
  const goneTasks = new Set(removed.tasks || []);
  if (changedTasks.length || goneTasks.size) {
    const before = held.task_summary ? Number(held.task_summary.total) || 0 : (held.tasks || []).length;
    out.tasks = mergeTasks(held.tasks, changedTasks, goneTasks, before);
  }
  if (answer.task_summary) out.task_summary = answer.task_summary;
  return out;
}

// ---- a record held and the patch a poll answers ----

// The answer a page holds with a poll's answer in it: a whole answer
// replaces it; a patch ("changes": true, "patch", the program's answerPatch)
// is put into a copy, in which every part the patch does not name is the
// same object as before (a page redraws by it).
export function mergePatched(held, answer) {
  if (!answer || !answer.changes || !('patch' in answer)) return answer;
  if (!held) return null;
  const out = applyPatch(held, answer.patch);
  return { ...out, revision: answer.revision };
}

const keyText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

export function applyPatch(value, p) {
  if (!p || typeof p !== 'object') return value;
  if ('=' in p) return p['='];
  if (p['{}']) {
    const out = { ...(value && typeof value === 'object' && !Array.isArray(value) ? value : {}) };
    for (const [k, q] of Object.entries(p['{}'])) out[k] = applyPatch(out[k], q);
    for (const k of p['-'] || []) delete out[k];
    return out;
  }
  if (p['[]']) {
    const { key, items = {}, order } = p['[]'];
    const held = Array.isArray(value) ? value : [];
    const at = new Map(held.map((r) => [keyText(r && r[key]), r]));
    const keys = order || held.map((r) => keyText(r && r[key]));
    return keys.map((k) => (k in items ? applyPatch(at.get(k), items[k]) : at.get(k)));
  }
  return value;
}

// Adds a further window of tasks (ListProjectTasks) to those held.
export function appendTasks(held, more) {
  const seen = new Set((held || []).map((t) => t.id));
  return (held || []).concat((more || []).filter((t) => !seen.has(t.id))).sort(taskOrder);
}

// What a workspace's tasks say as a whole: its summary of every task, and
// the rows it holds on top of it.
export function taskTotals(ws) {
  const s = ws && ws.task_summary;
  const rows = (ws && Array.isArray(ws.tasks)) ? ws.tasks : [];
  const counts = (s && s.counts) || {};
  const active = s ? ACTIVE_TASKS.reduce((n, k) => n + (Number(counts[k]) || 0), 0) : rows.filter((t) => ACTIVE_TASKS.includes(t.status)).length;
  return {
    total: s ? Number(s.total) || 0 : rows.length,
    counts,
    active: active > 0 || rows.some((t) => ACTIVE_TASKS.includes(t.status)),
    activeCount: active,
    // The newest task of the kind (succeeded: the succeeded one changed last).
    latest(kind, succeeded) {
      let best = s && s[succeeded ? 'latest_succeeded' : 'latest'] ? s[succeeded ? 'latest_succeeded' : 'latest'][kind] || null : null;
      for (const t of rows) {
        if (t.kind !== kind || (succeeded && t.status !== 'succeeded')) continue;
        if (best && best.id === t.id) best = t;
        else if (!best || (succeeded ? String(t.updated_at || '') > String(best.updated_at || '') : taskOrder(t, best) < 0)) best = t;
      }
      return best;
    },
    cause: (id) => (s && s.causes && s.causes[id]) || null,
  };
}

// Classic scripts (the workbench) reach the same helpers here.
if (typeof window !== 'undefined') {
  watchTyping();
}
