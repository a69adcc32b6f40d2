// The launch-card kit shared by the feature pages: page themes, the library
// cover, project figures and shelves, progress displays and the prompt panel.
// Every text goes in as textContent.
import { coverArt } from '../covers.js';
import { formWork } from '../edits.js';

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

export function make(tag, className, text) {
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
