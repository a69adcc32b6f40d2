// The works page ("我的作品") and the local drafts store behind it. The drafts
// are unfinished work of the creation workshop and of copywriting, kept per
// account in local storage (newest first); the page lists them together with
// the teaching and comic-drama projects, the creation videos and the drama
// series, and each entry reopens the page where it was made.
import ctx from './drama/context.js';
import { appState, formatDateTime, readErrorMessage } from './main.js';
import { whileBusy } from './drama/focus.js';

const KEY_PREFIX = 'tavio:works:v2:';
const TITLE_LIMIT = 60;
const PARTIAL = '部分本机作品暂时无法读取，重新进入本页可重试。';

export const draftKinds = {
  image: { label: '生图草稿', view: 'creation-image' },
  video: { label: '生视频草稿', view: 'creation-video' },
  copy: { label: '写文案草稿', view: 'copywriting' },
};

function storeKey() {
  return KEY_PREFIX + (appState.authenticated && appState.phone ? appState.phone : 'local');
}

function usable(d) {
  return !!d && typeof d === 'object' && !!d.id && d.data !== undefined && d.data !== null && Object.hasOwn(draftKinds, d.kind);
}

// The drafts of the signed-in account; `ok` is false when the store could not
// be read (no storage, or a value that is not a list).
export function readDrafts() {
  let raw;
  try {
    raw = window.localStorage.getItem(storeKey());
  } catch (e) {
    return { drafts: [], ok: false };
  }
  if (raw === null) return { drafts: [], ok: true };
  let list;
  try {
    list = JSON.parse(raw);
  } catch (e) {
    return { drafts: [], ok: false };
  }
  if (!Array.isArray(list)) return { drafts: [], ok: false };
  return { drafts: list.filter(usable), ok: true };
}

export function listDrafts() {
  return readDrafts().drafts;
}

export function saveDraft(kind, title, data, id) {
  if (!Object.hasOwn(draftKinds, kind)) throw new Error('草稿类型无效');
  const draftId = id || crypto.randomUUID();
  const entry = {
    id: draftId,
    kind,
    title: Array.from(String(title || '').trim()).slice(0, TITLE_LIMIT).join(''),
    data,
    updated: Date.now(),
  };
  const list = [entry].concat(listDrafts().filter((d) => d.id !== draftId));
  try {
    window.localStorage.setItem(storeKey(), JSON.stringify(list));
  } catch (e) {
    throw new Error('无法保存本机草稿，请检查存储空间。');
  }
  return draftId;
}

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

function pageObject(name, member) {
  const obj = window[name];
  if (!obj || typeof obj[member] !== 'function') throw new Error('无法打开作品');
  return obj;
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

function card(entry) {
  const box = el('article', 'works-card flex flex-col gap-3 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  box.dataset.kind = entry.kind;
  // The record the card stands for: the focus never goes to another card's control by its name.
  box.dataset.workId = entry.key;
  const head = el('div', 'flex items-start gap-3');
  const glyph = el('span', 'grid h-10 w-10 shrink-0 place-items-center rounded-xl bg-blue-600 text-lg font-bold text-white', Array.from(entry.title || entry.label)[0] || '作');
  const titles = el('div', 'min-w-0 flex-1');
  titles.append(el('h3', 'works-card-title truncate font-semibold', entry.title || '未命名'), el('span', 'works-card-label mt-1 inline-block rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600 dark:bg-slate-800 dark:text-slate-300', entry.label));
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
      if (d.kind === 'copy') pageObject('TavioCopywriting', 'restore').restore(d);
      else pageObject('TavioCreation', 'restore').restore(d);
      await window.navigateTo(kind.view);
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
        pageObject('TavioTeaching', 'restore').restore(p.id);
        await window.navigateTo('creation-teaching');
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
      await pageObject('TavioHot', 'open').open(p.id, 'works');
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
    open: () => pageObject('TavioStudio', 'open').open(p.id),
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
      await pageObject('TavioDrama', 'openSeries').openSeries(s.id);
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
  go.addEventListener('click', () => window.navigateTo('home'));
  box.appendChild(go);
  return box;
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
  if (entries.length) {
    const grid = el('div', 'grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3');
    for (const e of entries) grid.appendChild(card(e));
    list.replaceChildren(grid);
  } else {
    list.replaceChildren(emptyState());
  }
  if (kept) setStatus(said, true);
  else setStatus(partial ? PARTIAL : '');
}

// Another account signed in while the page is shown: list that account's work.
window.addEventListener('tavio-capabilities-changed', () => {
  if (shown() && storeKey() !== shownKey) open();
});

window.TavioWorks = Object.assign(window.TavioWorks || {}, { open, save: saveDraft, list: listDrafts });
