// The works page ("我的作品") and the local drafts store behind it. The drafts
// are unfinished work of the creation workshop and of copywriting, kept per
// account in local storage (newest first); the page lists them together with
// the teaching and comic-drama projects, the creation videos and the drama
// series, and each entry reopens the page where it was made.
import { openView, registerView, viewCall } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import { appState, formatDateTime, readErrorMessage } from '../../frame/main.js';
import { whileBusy } from '../../shared/focus.js';
import { draftKinds, listDrafts, readDrafts, saveDraft, storeKey } from '../../shared/works-store.js';

const PARTIAL = '部分本机作品暂时无法读取，重新进入本页可重试。';

// ---- the page ----

let opening = 0;
let shownKey = '';

function pageRoot() {
  return document.getElementById('page-works');
}

function shown() {
  const root = pageRoot();
  return !!root && !root.classList.contains('hidden') && appState.currentView === 'works';
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const MUTED = ['text-slate-500', 'dark:text-slate-400'];
const ERROR = ['text-rose-600', 'dark:text-rose-300'];

function setStatus(text, error = false) {
  const line = document.getElementById('works-status');
  if (!line) return;
  line.textContent = text || '';
  line.classList.toggle('hidden', !text);
  if (error) line.dataset.error = 'true';
  else delete line.dataset.error;
  // An error is red, in both looks; other lines keep the muted text.
  for (const c of MUTED) line.classList.toggle(c, !error);
  for (const c of ERROR) line.classList.toggle(c, error);
}

// Reads the project an entry stands for before its page is left, so that a
// project gone since the list was drawn is said here and the user stays.
async function readFirst(method, id) {
  const app = ctx.api();
  if (!app || !(method in app)) throw new Error('无法打开作品');
  await app[method](id);
}

// Runs a card's open action; a failure shows in the status line, and the
// list is read again so that a card whose work is gone leaves it.
async function reopen(action) {
  try {
    await action();
  } catch (err) {
    const text = readErrorMessage(err);
    const said = text && text !== '操作失败' ? text : '无法打开作品';
    setStatus(said, true);
    if (shown()) await open(said);
  }
}

// The card of the entry at `at` (from 0) of `total` shown.
function card(entry, at, total) {
  const box = el('article', 'works-card flex flex-col gap-3 overflow-hidden rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  box.dataset.kind = entry.kind;
  // The record the card stands for: the focus never goes to another card's control by its name.
  box.dataset.workId = entry.key;
  box.dataset.index = String(at);
  // Only a window of a long list is drawn: each card says where it stands in the whole.
  box.setAttribute('aria-posinset', String(at + 1));
  box.setAttribute('aria-setsize', String(total));
  const head = el('div', 'flex items-start gap-3');
  const glyph = el('span', 'grid h-10 w-10 shrink-0 place-items-center rounded-xl bg-blue-600 text-lg font-bold text-white', Array.from(entry.title || entry.label)[0] || '作');
  glyph.setAttribute('aria-hidden', 'true');
  const titles = el('div', 'min-w-0 flex-1');
  const title = el('h3', 'works-card-title truncate font-semibold', entry.title || '未命名');
  title.id = 'works-card-title-' + entry.key;
  box.setAttribute('aria-labelledby', title.id);
  titles.append(title, el('span', 'works-card-label mt-1 inline-block rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600 dark:bg-slate-800 dark:text-slate-300', entry.label));
  head.append(glyph, titles);
  box.appendChild(head);
  const when = formatDateTime(entry.when);
  if (when) box.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '更新于 ' + when));
  const open = el('button', 'design-button-secondary self-start', entry.action);
  open.type = 'button';
  // Busy while the work is read and opened: a second press opens nothing more.
  open.addEventListener('click', () => whileBusy(open, () => reopen(entry.open)));
  box.appendChild(open);
  return box;
}

function draftEntry(d) {
  const kind = draftKinds[d.kind];
  return {
    kind: 'draft-' + d.kind,
    key: 'draft:' + d.id,
    title: d.title,
    label: kind.label,
    when: d.updated,
    action: '继续编辑',
    open: async () => {
      if (d.kind === 'copy') viewCall('copywriting', 'restore', d);
      else viewCall(d.kind === 'image' ? 'creation-image' : 'creation-video', 'restore', d);
      await ctx.route(kind.view);
    },
  };
}

function teachingEntry(item) {
  const p = item.project;
  if (item.stage) {
    return {
      kind: 'teaching',
      key: 'teaching:' + p.id,
      title: p.title,
      label: '教学练习',
      when: p.updated_at,
      action: '打开',
      open: async () => {
        await readFirst('GetHotDrama', p.id);
        await viewCall('creation-teaching', 'restore', p.id);
        await ctx.route('creation-teaching');
      },
    };
  }
  return {
    kind: 'hot-drama',
    key: 'hot-drama:' + p.id,
    title: p.title,
    label: '漫剧制作项目',
    when: p.updated_at,
    action: '打开',
    open: async () => {
      await readFirst('GetHotDrama', p.id);
      await openView('hot-home', p.id, 'works');
    },
  };
}

function videoEntry(p) {
  return {
    kind: 'creation-video',
    key: 'creation-video:' + p.id,
    title: p.title,
    label: '视频制作项目',
    when: p.updated_at,
    action: '打开',
    open: () => openView('studio-home', p.id),
  };
}

function seriesEntry(s) {
  return {
    kind: 'drama-series',
    key: 'drama-series:' + s.id,
    title: s.title,
    label: '爆款引流剧集',
    when: s.updated_at || s.created_at,
    action: '打开',
    open: async () => {
      await readFirst('GetDramaSeries', s.id);
      await openView('drama-series', s.id);
    },
  };
}

function call(name) {
  try {
    const app = ctx.api();
    if (!(name in app)) return Promise.reject(new Error('无法读取'));
    return Promise.resolve(app[name]());
  } catch (err) {
    return Promise.reject(err);
  }
}

function paintFrame(root) {
  const wrap = el('div', 'mx-auto max-w-6xl px-8 py-10');
  wrap.append(el('h2', 'text-2xl font-bold', '我的作品'), el('p', 'mt-1 text-sm text-slate-500 dark:text-slate-400', '在这台电脑上做过的草稿和项目都在这里，点一下就能接着做。'));
  const status = el('p', 'works-status mt-4 hidden text-sm text-slate-500 dark:text-slate-400');
  status.id = 'works-status';
  status.setAttribute('role', 'status');
  const list = el('div', 'mt-6');
  list.id = 'works-list';
  wrap.append(status, list);
  root.replaceChildren(wrap);
  return list;
}

function emptyState() {
  const box = el('div', 'works-empty rounded-3xl border border-dashed border-slate-300 p-12 text-center dark:border-slate-700');
  box.appendChild(el('p', 'text-lg font-medium', '你的第一件作品，可以从一个想法开始。'));
  const go = el('button', 'design-button-primary mt-5', '去创作');
  go.type = 'button';
  go.addEventListener('click', () => ctx.route('home'));
  box.appendChild(go);
  return box;
}

// ---- the list: counts and filters over every entry, a window of cards drawn ----

// Rows drawn beyond those in view, above and below.
const SPARE_ROWS = 3;
// The grid's gap (gap-4) and a card's height until one is measured.
const GAP_PX = 16;
const FIRST_ROW_PX = 150;

// The list shown: every entry, those the filter lets through, and the
// cards drawn of them (by their place in `shown`).
let current = null;

function scroller() {
  return document.getElementById('design-main');
}

function filterBar(entries) {
  const bar = el('div', 'mb-4 flex flex-wrap items-center gap-2');
  bar.id = 'works-filters';
  bar.setAttribute('role', 'group');
  bar.setAttribute('aria-label', '按类型筛选');
  const counts = new Map();
  for (const e of entries) {
    const had = counts.get(e.label);
    if (had) had.n += 1;
    else counts.set(e.label, { n: 1 });
  }
  const choices = [['', '全部', entries.length], ...[...counts].map(([label, c]) => [label, label, c.n])];
  for (const [value, label, n] of choices) {
    const b = el('button', 'works-filter rounded-full border border-slate-200 px-3 py-1 text-sm text-slate-600 aria-pressed:border-blue-600 aria-pressed:bg-blue-600 aria-pressed:text-white dark:border-slate-700 dark:text-slate-300', `${label} ${n}`);
    b.type = 'button';
    b.dataset.filter = value;
    b.dataset.count = String(n);
    b.setAttribute('aria-pressed', value === '' ? 'true' : 'false');
    b.addEventListener('click', () => chooseFilter(value));
    bar.appendChild(b);
  }
  return bar;
}

function countText(c) {
  if (!c.filter) return `共 ${c.entries.length} 件作品`;
  return `共 ${c.entries.length} 件作品，显示「${c.filter}」${c.shown.length} 件`;
}

function chooseFilter(value) {
  const c = current;
  if (!c) return;
  c.filter = value;
  c.shown = value ? c.entries.filter((e) => e.label === value) : c.entries;
  for (const b of c.bar.querySelectorAll('button[data-filter]')) b.setAttribute('aria-pressed', b.dataset.filter === value ? 'true' : 'false');
  c.count.textContent = countText(c);
  for (const box of c.drawn.values()) box.remove();
  c.drawn.clear();
  c.pinned = -1;
  // The list starts again from its top, in view.
  const main = scroller();
  const top = c.grid.getBoundingClientRect().top - (main ? main.getBoundingClientRect().top : 0);
  if (main && top < 0) main.scrollTop += top - GAP_PX;
  layout(c);
}

// Draws every entry's place in the list and the cards in or near view (the
// first and the last always, and the focused one wherever it is).
function showEntries(list, entries) {
  // The list read again in place keeps the filter the user chose.
  const kept = current && current.grid.parentNode === list ? current.filter : '';
  if (current && current.watch) current.watch.disconnect();
  if (!entries.length) {
    current = null;
    list.replaceChildren(emptyState());
    return;
  }
  const count = el('p', 'mb-3 text-sm text-slate-500 dark:text-slate-400');
  count.id = 'works-count';
  const grid = el('div', 'works-grid grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3');
  grid.setAttribute('role', 'feed');
  grid.setAttribute('aria-label', '我的作品');
  const c = { entries, shown: entries, filter: '', grid, count, bar: filterBar(entries), drawn: new Map(), rowPx: 0, cols: 1, pinned: -1 };
  current = c;
  count.textContent = countText(c);
  grid.addEventListener('keydown', (ev) => moveByKey(c, ev));
  grid.addEventListener('focusout', () => requestAnimationFrame(() => { if (current === c) layout(c); }));
  list.replaceChildren(c.bar, count, grid);
  if (kept && entries.some((e) => e.label === kept)) chooseFilter(kept);
  else layout(c);
  if (window.ResizeObserver) {
    let width = grid.clientWidth;
    c.watch = new ResizeObserver(() => {
      if (current !== c || grid.clientWidth === width) return;
      width = grid.clientWidth;
      layout(c);
    });
    c.watch.observe(grid);
  }
}

function columnsOf(grid) {
  const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').filter((x) => x && x !== 'none').length;
  return Math.max(1, cols);
}

function indexOfCard(node) {
  const box = node instanceof Element ? node.closest('.works-card') : null;
  return box && box.dataset.index !== undefined ? Number(box.dataset.index) : -1;
}

// The cards to draw: the rows in view and SPARE_ROWS either side, the first
// and the last card, the focused one and the one a key is moving to.
function wanted(c) {
  const n = c.shown.length;
  const want = new Set([0, n - 1]);
  const main = scroller();
  const step = (c.rowPx || FIRST_ROW_PX) + GAP_PX;
  const top = c.grid.getBoundingClientRect().top - (main ? main.getBoundingClientRect().top : 0);
  const height = main ? main.clientHeight : window.innerHeight;
  const rows = Math.ceil(n / c.cols);
  const first = Math.max(0, Math.floor(-top / step) - SPARE_ROWS);
  const last = Math.min(rows - 1, Math.floor((height - top) / step) + SPARE_ROWS);
  for (let r = first; r <= last; r++) for (let i = r * c.cols; i < Math.min(n, (r + 1) * c.cols); i++) want.add(i);
  const focused = indexOfCard(document.activeElement);
  if (focused >= 0 && c.grid.contains(document.activeElement)) want.add(focused);
  if (c.pinned >= 0 && c.pinned < n) want.add(c.pinned);
  return [...want].filter((i) => i >= 0 && i < n).sort((a, b) => a - b);
}

function place(box, at, cols) {
  box.style.gridRowStart = String(Math.floor(at / cols) + 1);
  box.style.gridColumnStart = String((at % cols) + 1);
}

// Brings the drawn cards to those wanted now, in the list's order, and the
// grid to the height of every row.
function layout(c) {
  if (current !== c || !c.grid.isConnected) return;
  const cols = columnsOf(c.grid);
  const moved = cols !== c.cols;
  c.cols = cols;
  const want = wanted(c);
  const keep = new Set(want);
  for (const [at, box] of c.drawn) {
    if (keep.has(at) || box.contains(document.activeElement)) continue;
    box.remove();
    c.drawn.delete(at);
  }
  let next = null;
  const fresh = [];
  // From the last wanted back: each card goes before the one after it.
  for (let k = want.length - 1; k >= 0; k--) {
    const at = want[k];
    let box = c.drawn.get(at);
    if (!box) {
      box = card(c.shown[at], at, c.shown.length);
      c.drawn.set(at, box);
      c.grid.insertBefore(box, next);
      fresh.push(box);
    }
    if (moved || fresh.includes(box)) place(box, at, cols);
    next = box;
  }
  if (moved) for (const [at, box] of c.drawn) place(box, at, cols);
  // Every row as tall as the tallest card drawn so far.
  let tallest = c.rowPx;
  for (const box of fresh) tallest = Math.max(tallest, box.scrollHeight);
  if (tallest !== c.rowPx || moved || !c.grid.style.gridTemplateRows) {
    c.rowPx = tallest || FIRST_ROW_PX;
    c.grid.style.gridTemplateRows = `repeat(${Math.ceil(c.shown.length / cols)}, ${c.rowPx}px)`;
  }
}

function focusCard(c, at) {
  c.pinned = at;
  layout(c);
  const box = c.drawn.get(at);
  const button = box && box.querySelector('button');
  if (!button) return;
  button.focus({ preventScroll: true });
  box.scrollIntoView({ block: 'nearest' });
  c.pinned = -1;
}

// Tab goes on to the next card (drawn first when it was not), the arrows
// move by a card and by a row, Home and End to the first and the last card,
// Page Up and Page Down by what is in view.
function moveByKey(c, ev) {
  if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const at = indexOfCard(ev.target);
  if (at < 0 || !(ev.target instanceof HTMLButtonElement)) return;
  const n = c.shown.length;
  if (ev.key === 'Tab') {
    const to = at + (ev.shiftKey ? -1 : 1);
    if (to >= 0 && to < n && !c.drawn.has(to)) {
      c.pinned = to;
      layout(c);
      c.pinned = -1;
    }
    return;
  }
  if (ev.shiftKey) return;
  const main = scroller();
  const page = Math.max(1, Math.floor((main ? main.clientHeight : window.innerHeight) / ((c.rowPx || FIRST_ROW_PX) + GAP_PX))) * c.cols;
  const moves = { ArrowRight: at + 1, ArrowLeft: at - 1, ArrowDown: at + c.cols, ArrowUp: at - c.cols, Home: 0, End: n - 1,
    PageDown: Math.min(n - 1, at + page), PageUp: Math.max(0, at - page) };
  if (!(ev.key in moves)) return;
  ev.preventDefault();
  const to = moves[ev.key];
  if (to < 0 || to >= n || to === at) return;
  focusCard(c, to);
}

let pendingFrame = 0;
function followScroll() {
  if (pendingFrame || !current) return;
  pendingFrame = requestAnimationFrame(() => {
    pendingFrame = 0;
    if (current && shown()) layout(current);
  });
}

// Draws the list; a newer opening, another account or leaving the page drops
// the results. `said` (a reopen's error) stays in the status line while the
// list shown is read again in place.
async function open(said = '') {
  const root = pageRoot();
  if (!root) return;
  const mine = ++opening;
  const key = storeKey();
  shownKey = key;
  const kept = said && document.getElementById('works-list');
  const list = kept || paintFrame(root);
  if (!kept) setStatus('正在读取本机作品');
  const { drafts, ok } = readDrafts();
  const [teaching, videos, library] = await Promise.allSettled([
    call('ListTeachingProjects'),
    call('ListCreationVideos'),
    call('GetDramaLibrary'),
  ]);
  if (mine !== opening || storeKey() !== key || !shown()) return;
  let partial = !ok;
  const entries = drafts.map(draftEntry);
  const items = (result, pick) => {
    if (result.status !== 'fulfilled') {
      partial = true;
      return [];
    }
    const v = pick(result.value);
    return Array.isArray(v) ? v : [];
  };
  for (const t of items(teaching, (v) => v)) if (t && t.project && t.project.id) entries.push(teachingEntry(t));
  for (const p of items(videos, (v) => v)) if (p && p.id) entries.push(videoEntry(p));
  for (const s of items(library, (v) => v && v.series)) if (s && s.id) entries.push(seriesEntry(s));
  showEntries(list, entries);
  if (kept) setStatus(said, true);
  else setStatus(partial ? PARTIAL : '');
}

{
  const main = scroller();
  if (main) main.addEventListener('scroll', followScroll, { passive: true });
  window.addEventListener('resize', followScroll, { passive: true });
}

// Another account signed in while the page is shown: list that account's work.
window.addEventListener('tavio-capabilities-changed', () => {
  if (shown() && storeKey() !== shownKey) open();
});

registerView({ id: 'works', title: '我的作品', page: 'page-works', shown: () => open() });

// What outside scripts reach of the view.
export const works = { open, save: saveDraft, list: listDrafts };
