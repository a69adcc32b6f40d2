// Help for users who do not know yet what to do: the AI progress card shown
// while a model step runs, the short tour of a library page shown on its
// first visit, and the worked example of every feature.
import { openDialogLayer } from './focus.js';
import { demoFor } from './demos.js';
import { coverArt } from './covers.js';
import { anyShown, DIALOGS } from './kit.js';

// Model methods that show the progress card: title, stages in order and the
// seconds such a step usually takes.
export const aiTasks = {
  GenerateHotDrama: { title: 'AI 正在写系列和第 1 集', stages: ['读热点和选题', '设计人物和世界观', '写分集大纲', '写第 1 集剧本'], typical: 60 },
  GenerateHotDramaStoryboard: { title: 'AI 正在拆分镜', stages: ['读剧本', '切分镜头', '写豆包提示词', '合并成片段'], typical: 60 },
  MergeHotDramaShots: { title: 'AI 正在合并提示词', stages: ['读全部镜头', '按一分钟分组', '写多镜头提示词'], typical: 45 },
  GenerateHotDramaEpisode: { title: 'AI 正在写下一集', stages: ['回顾上一集', '对照分集大纲', '写本集剧本'], typical: 50 },
  GenerateDramaVideo: {
    byKind: {
      outline: { title: 'AI 正在写梗概和剧本', stages: ['读剧情分析', '挑选出场人物', '写梗概', '写剧本'], typical: 60 },
      storyboard: { title: 'AI 正在生成分镜', stages: ['读剧本', '切分镜头', '写每段画面'], typical: 50 },
      rewrite: { title: 'AI 正在修改这一段', stages: ['读这一段', '按要求改写'], typical: 30 },
      risk: { title: 'AI 正在做风险检查', stages: ['逐段检查', '汇总修改建议'], typical: 30 },
    },
    other: { title: 'AI 正在处理', stages: ['处理中'], typical: 40 },
  },
  AnalyzeDramaSeries: { title: 'AI 正在分析剧情', stages: ['读台词', '梳理时间线', '提炼人物关系和冲突'], typical: 60 },
  SuggestDramaCharacters: { title: 'AI 正在识别人物', stages: ['截取画面', '识别人物', '整理候选'], typical: 40 },
  AnalyzeClone: { title: 'AI 正在解析这条爆款', stages: ['看每个镜头', '分析节奏和结构', '总结它为什么火'], typical: 60 },
  RewriteClone: { title: 'AI 正在创新改写', stages: ['读解析结果', '逐个镜头改写', '写豆包提示词'], typical: 60 },
  GenerateStudioPrompts: { title: 'AI 正在看图写提示词', stages: ['看参考图', '理解画面', '按多种风格写提示词'], typical: 40 },
};

// The card's task for a call, or null for a method without a card.
export function taskFor(method, args = []) {
  if (!Object.hasOwn(aiTasks, method)) return null;
  const t = aiTasks[method];
  if (!t.byKind) return t;
  const kind = args[2];
  return typeof kind === 'string' && Object.hasOwn(t.byKind, kind) ? t.byKind[kind] : t.other;
}

const CAP = 0.92;

// The bar after `seconds`: it approaches 92 % and never passes it before the answer.
export function progressFraction(seconds, typical) {
  const t = Math.max(0, Number(seconds) || 0);
  return CAP * (1 - Math.exp(-t / Math.max(5, 0.6 * typical)));
}

export function stageIndex(fraction, count) {
  if (count <= 0) return 0;
  return Math.min(count - 1, Math.floor((fraction / CAP) * count));
}

export function timeLine(seconds, typical) {
  return `已用 ${Math.floor(Math.max(0, seconds))} 秒 · 通常 ${Math.round(0.5 * typical)}–${Math.round(1.5 * typical)} 秒`;
}

// Eight library pages: what the feature does and where to start.
export const libraryNotes = {
  trending: {
    what: '这里是每天的抖音热搜，AI 已经为适合做漫剧的热点想好了剧名、卖点和开场钩子。',
    start: '挑一个喜欢的选题，点「写剧本」，AI 会写出系列设定和第 1 集剧本。',
  },
  'hot-drama': {
    what: '热点漫剧：从一个热搜或你自己的题材出发，AI 写系列、写剧本、拆分镜，你在豆包里出片再合成。',
    start: '写下你想拍的题材，点「用我的题材开写」；没有想法就先去挑热点选题。',
  },
  'viral-drama': {
    what: '导入一整部短剧，AI 读懂剧情和人物，帮你写出多条引流视频的梗概和分镜。',
    start: '点这里选择视频文件或整个剧集文件夹，导入后按步骤往下做。',
  },
  'video-clone': {
    what: '刷到爆款视频，粘贴分享链接，AI 拆解它为什么火，再复刻成你自己的内容。',
    start: '把抖音或小红书的分享链接粘贴进来，点「开始复刻」。',
  },
  'img-to-video': {
    what: '一张图片加一句动作描述，生成一段动态视频。',
    start: '新建项目，上传图片，写下想让画面怎么动。',
  },
  'long-video': {
    what: '把一个主题拆成多段，逐段生成后拼接成一条长视频。',
    start: '新建项目，写下主题和大纲，AI 会帮你分段。',
  },
  'char-replace': {
    what: '保留原视频的动作和节奏，把里面的人物换成你的角色。',
    start: '新建项目，选择原视频和角色图片。',
  },
  'prod-replace': {
    what: '保留原视频的镜头和动作，把画面里的商品换成你的产品。',
    start: '新建项目，选择原视频和商品图片。',
  },
};

const TOUR_KEY = 'tavio-tour:';
const TOUR_DELAY_MS = 700;
const REPAINT_MS = 250;
const FADE_AFTER_MS = 700;
const FADE_MS = 300;
const CUT_MARGIN = 8;
const TIP_GAP = 14;

function make(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function makeButton(text, kind, action) {
  const b = make('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

function seen(view) {
  try {
    return window.localStorage.getItem(TOUR_KEY + view) === '1';
  } catch (e) {
    return true; // without storage every tour counts as seen
  }
}

function markSeen(view) {
  try {
    window.localStorage.setItem(TOUR_KEY + view, '1');
  } catch (e) {
    // nothing to keep
  }
}

export function createGuide(ctx) {
  // Site windows hide under the card, the tour and the examples, and come back after.
  const sync = () => ctx.placeSiteWindows();

  // ---- the progress card ----

  let card = null;

  function buildCard() {
    const root = make('div', 'ai-progress-card w-80 rounded-2xl border border-slate-200 bg-white p-4 text-slate-900 shadow-2xl transition-opacity duration-300 dark:border-slate-700 dark:bg-ink-900 dark:text-slate-100');
    root.id = 'ai-progress-card';
    root.setAttribute('role', 'status');
    root.setAttribute('aria-live', 'polite');
    Object.assign(root.style, { position: 'fixed', inset: 'auto', right: '24px', bottom: '24px', margin: '0', zIndex: '90', opacity: '1' });
    const head = make('div', 'flex items-center justify-between gap-3');
    const title = make('div', 'font-semibold');
    title.dataset.part = 'title';
    const pct = make('div', 'text-lg font-bold text-blue-600 dark:text-blue-300');
    pct.dataset.part = 'percent';
    head.append(title, pct);
    const bar = make('div', 'mt-3 h-2 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
    const fill = make('div', 'h-full rounded-full bg-blue-600 transition-all duration-200');
    bar.setAttribute('role', 'progressbar');
    bar.appendChild(fill);
    const stages = make('ol', 'mt-3 space-y-1 text-sm');
    stages.dataset.part = 'stages';
    const time = make('div', 'mt-3 text-xs text-slate-500 dark:text-slate-400');
    time.dataset.part = 'time';
    root.append(head, bar, stages, time);
    const c = { root, title, pct, bar, fill, stages, time, count: 0, task: null, started: 0, timer: null, fadeTimer: null, removeTimer: null };
    document.body.appendChild(root);
    // A manual popover stands in the top layer, above any open dialog.
    if (typeof root.showPopover === 'function') {
      root.popover = 'manual';
      try {
        root.showPopover();
      } catch (e) {
        // shown as a fixed element
      }
    }
    return c;
  }

  function paintStages(c, current, done) {
    const list = c.task.stages;
    if (c.stages.childElementCount !== list.length || c.stages.dataset.title !== c.task.title) {
      c.stages.replaceChildren(...list.map((s) => make('li', 'flex items-center gap-2', '')));
      c.stages.dataset.title = c.task.title;
      list.forEach((s, i) => {
        const li = c.stages.children[i];
        li.append(make('span', 'stage-mark grid h-4 w-4 place-items-center rounded-full text-[10px]'), make('span', '', s));
      });
    }
    list.forEach((s, i) => {
      const li = c.stages.children[i];
      const state = done || i < current ? 'done' : i === current ? 'current' : 'todo';
      if (li.dataset.state === state) return;
      li.dataset.state = state;
      const mark = li.firstChild;
      mark.textContent = state === 'done' ? '✓' : '';
      mark.className = state === 'done'
        ? 'stage-mark grid h-4 w-4 place-items-center rounded-full bg-emerald-500 text-[10px] text-white'
        : state === 'current'
          ? 'stage-mark grid h-4 w-4 place-items-center rounded-full border-2 border-blue-600 text-[10px]'
          : 'stage-mark grid h-4 w-4 place-items-center rounded-full border border-slate-300 text-[10px] dark:border-slate-600';
      li.lastChild.className = state === 'todo' ? 'text-slate-400' : state === 'current' ? 'font-medium' : '';
    });
  }

  function paintCard() {
    const c = card;
    if (!c || !c.task) return;
    const elapsed = (performance.now() - c.started) / 1000;
    const f = progressFraction(elapsed, c.task.typical);
    const p = Math.round(f * 100);
    c.title.textContent = c.task.title;
    c.pct.textContent = p + '%';
    c.fill.style.width = p + '%';
    c.bar.setAttribute('aria-valuenow', String(p));
    paintStages(c, stageIndex(f, c.task.stages.length), false);
    c.time.textContent = timeLine(elapsed, c.task.typical);
  }

  function removeCard() {
    const c = card;
    if (!c) return;
    clearInterval(c.timer);
    clearTimeout(c.fadeTimer);
    clearTimeout(c.removeTimer);
    c.root.remove();
    card = null;
  }

  // Shows the card for one call; the answer is the call's finish (true on success).
  function progress(task) {
    if (!task) return () => {};
    if (!card) card = buildCard();
    const c = card;
    clearTimeout(c.fadeTimer);
    clearTimeout(c.removeTimer);
    c.fadeTimer = c.removeTimer = null;
    c.root.style.opacity = '1';
    c.root.dataset.state = 'running';
    c.count += 1;
    c.task = task;
    c.started = performance.now();
    paintCard();
    if (!c.timer) c.timer = setInterval(paintCard, REPAINT_MS);
    let finished = false;
    return (ok) => {
      if (finished || card !== c) return;
      finished = true;
      c.count -= 1;
      if (c.count > 0) return;
      clearInterval(c.timer);
      c.timer = null;
      if (!ok) {
        removeCard();
        return;
      }
      c.root.dataset.state = 'done';
      c.pct.textContent = '100%';
      c.fill.style.width = '100%';
      c.bar.setAttribute('aria-valuenow', '100');
      paintStages(c, c.task.stages.length, true);
      c.time.textContent = '完成';
      c.fadeTimer = setTimeout(() => {
        c.root.style.opacity = '0';
        c.removeTimer = setTimeout(() => {
          if (card === c) removeCard();
        }, FADE_MS);
      }, FADE_AFTER_MS);
    };
  }

  // A view of the bridge on which the model methods show the card; every
  // other member is the bridge's own.
  function wrap(app) {
    const made = new Map();
    const member = (name) => {
      const v = app[name];
      if (typeof name !== 'string' || typeof v !== 'function' || !Object.hasOwn(aiTasks, name)) return v;
      if (!made.has(name)) {
        made.set(name, function (...args) {
          const finish = progress(taskFor(name, args));
          let answer;
          try {
            answer = v.apply(app, args);
          } catch (err) {
            finish(false);
            throw err;
          }
          return Promise.resolve(answer).then(
            (r) => {
              finish(true);
              return r;
            },
            (err) => {
              finish(false);
              throw err;
            },
          );
        });
      }
      return made.get(name);
    };
    return new Proxy(Object.create(null), {
      get: (_, name) => member(name),
      has: (_, name) => name in app,
      ownKeys: () => Reflect.ownKeys(app),
      getOwnPropertyDescriptor: (_, name) => {
        const d = Reflect.getOwnPropertyDescriptor(app, name);
        return d ? { value: member(name), writable: false, enumerable: d.enumerable, configurable: true } : undefined;
      },
    });
  }

  // ---- tours ----

  let tourOpen = null;

  // A page may mark its own starting control with data-tour-start="<view>".
  function ownStart(view) {
    const all = Array.from(document.querySelectorAll('[data-tour-start]')).filter((e) => e.dataset.tourStart === view);
    return all.find((e) => e.getClientRects().length > 0) || null;
  }

  function libraryTour(view, root) {
    const notes = libraryNotes[view];
    if (!notes) return [];
    const find = (sel) => () => (root && root.isConnected ? root.querySelector(sel) : null);
    return [
      { title: '这个功能是做什么的', text: notes.what, target: find('[data-tour="headline"]') },
      { title: '一共几步', text: '做一条视频的步骤都在这条时间轴上，做到哪一步，项目页里会一直提示下一步。', target: find('[data-tour="steps"]') },
      { title: '从这里开始', text: notes.start, target: () => ownStart(view) || find('[data-tour="start"]')() },
      { title: '不会用？先看示例', text: '「看示例」演示一遍做出来是什么样；「看引导」可以随时再看这几步提示。', target: find('[data-tour="help"]') },
    ];
  }

  function cardOf(view) {
    const all = Array.from(document.querySelectorAll('[data-tour-view]')).filter((e) => e.dataset.tourView === view);
    return all.find((e) => e.getClientRects().length > 0) || all[0] || null;
  }

  function showTour(steps) {
    if (tourOpen) tourOpen.close();
    const overlay = make('div', 'fixed inset-0 z-[75]');
    overlay.id = 'tavio-tour';
    overlay.dataset.frameDialog = 'true';
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', '页面引导');
    const hole = make('div', 'tour-cutout pointer-events-none absolute rounded-xl');
    hole.dataset.part = 'cutout';
    const tip = make('div', 'tour-tip absolute w-80 max-w-[90vw] rounded-2xl bg-white p-5 text-slate-900 shadow-2xl dark:bg-ink-900 dark:text-slate-100');
    tip.dataset.part = 'tip';
    const title = make('h3', 'font-semibold');
    const text = make('p', 'mt-2 text-sm text-slate-600 dark:text-slate-300');
    const foot = make('div', 'mt-4 flex items-center gap-2');
    const count = make('span', 'mr-auto text-xs text-slate-500');
    count.dataset.part = 'count';
    const skip = makeButton('跳过', 'secondary', () => close());
    const prev = makeButton('上一步', 'secondary', () => go(at - 1));
    const next = makeButton('下一步', 'primary', () => (at === steps.length - 1 ? close() : go(at + 1)));
    foot.append(count, skip, prev, next);
    tip.append(title, text, foot);
    overlay.append(hole, tip);
    let at = 0;

    function layout() {
      const target = steps[at].target && steps[at].target();
      const r = target ? target.getBoundingClientRect() : null;
      const W = window.innerWidth;
      const H = window.innerHeight;
      const onScreen = !!r && r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < H && r.right > 0 && r.left < W;
      const tw = tip.offsetWidth;
      const th = tip.offsetHeight;
      if (!onScreen) {
        hole.hidden = true;
        overlay.style.background = 'rgba(15, 23, 42, 0.55)';
        tip.style.left = Math.max(12, (W - tw) / 2) + 'px';
        tip.style.top = Math.max(12, 0.32 * H - th / 2) + 'px';
        tip.dataset.place = 'centre';
        return;
      }
      overlay.style.background = '';
      hole.hidden = false;
      const box = { left: r.left - CUT_MARGIN, top: r.top - CUT_MARGIN, width: r.width + 2 * CUT_MARGIN, height: r.height + 2 * CUT_MARGIN };
      Object.assign(hole.style, { left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px' });
      const below = box.top + box.height + TIP_GAP;
      let top;
      if (below + th <= H) {
        top = below;
        tip.dataset.place = 'below';
      } else {
        top = Math.max(0, box.top - TIP_GAP - th);
        tip.dataset.place = 'above';
      }
      tip.style.top = top + 'px';
      tip.style.left = Math.min(Math.max(12, box.left), Math.max(12, W - tw - 12)) + 'px';
    }

    function go(i) {
      at = Math.max(0, Math.min(steps.length - 1, i));
      title.textContent = steps[at].title;
      text.textContent = steps[at].text;
      count.textContent = `${at + 1} / ${steps.length}`;
      prev.disabled = at === 0;
      next.textContent = at === steps.length - 1 ? '知道了' : '下一步';
      layout();
      if (!tip.contains(document.activeElement) || document.activeElement.disabled) next.focus();
    }

    let closeLayer = () => {};
    let resolveClosed;
    const closed = new Promise((resolve) => {
      resolveClosed = resolve;
    });
    function close() {
      if (tourOpen !== handle) return;
      tourOpen = null;
      window.removeEventListener('resize', layout);
      closeLayer();
      overlay.remove();
      sync();
      resolveClosed();
    }
    const handle = { close, closed };
    tourOpen = handle;
    document.body.appendChild(overlay);
    window.addEventListener('resize', layout);
    closeLayer = openDialogLayer(() => close(), { box: overlay, focus: next });
    sync();
    go(0);
    return handle;
  }

  // Shows the tour of a view now; `root` is its launch card (found when not given).
  function tour(view, root) {
    const steps = libraryTour(view, root || cardOf(view));
    if (!steps.length) return null;
    return showTour(steps).closed;
  }

  const pendingFirst = new Map();

  // The first visit of a library view shows its tour once the page is drawn.
  function firstRun(view, root) {
    if (!libraryNotes[view] || seen(view)) return;
    clearTimeout(pendingFirst.get(view));
    pendingFirst.set(view, setTimeout(() => {
      pendingFirst.delete(view);
      if (!root || !root.isConnected || root.getClientRects().length === 0) return;
      if (tourOpen || anyShown(DIALOGS) || seen(view)) return;
      markSeen(view);
      tour(view, root);
    }, TOUR_DELAY_MS));
  }

  function helpRow(view) {
    if (!demoFor(view) && !libraryNotes[view]) return null;
    const row = make('div', 'mt-5 flex flex-wrap items-center gap-2 text-sm text-slate-500 dark:text-slate-400');
    row.dataset.tour = 'help';
    row.appendChild(make('span', '', '第一次用？'));
    if (demoFor(view)) row.appendChild(makeButton('看示例', 'secondary', () => demo(view)));
    if (libraryNotes[view]) {
      row.appendChild(makeButton('看引导', 'secondary', (ev) => {
        const root = ev.currentTarget.closest('[data-tour-view]');
        tour(view, root || undefined);
      }));
    }
    return row;
  }

  // ---- worked examples ----

  function block(b) {
    const box = make('div', 'demo-block rounded-xl border border-slate-200 p-4 dark:border-slate-700');
    box.dataset.kind = b.kind;
    if (b.label) box.appendChild(make('div', 'mb-2 text-xs font-medium text-blue-600 dark:text-blue-300', b.label));
    if (b.kind === 'text') {
      box.appendChild(make('p', 'whitespace-pre-wrap text-sm leading-6', b.text));
    } else if (b.kind === 'list') {
      const list = make(b.ordered ? 'ol' : 'ul', b.ordered ? 'list-decimal space-y-1 pl-5 text-sm' : 'list-disc space-y-1 pl-5 text-sm');
      for (const item of b.items || []) list.appendChild(make('li', '', item));
      box.appendChild(list);
    } else if (b.kind === 'shots') {
      const grid = make('div', 'grid gap-2');
      for (const s of b.shots || []) {
        const shot = make('div', 'rounded-lg bg-slate-50 p-3 dark:bg-ink-800');
        shot.append(make('div', 'text-sm font-medium', `${s.scene} · ${s.sec} 秒`), make('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', s.prompt));
        grid.appendChild(shot);
      }
      box.appendChild(grid);
    } else if (b.kind === 'pair') {
      const grid = make('div', 'grid grid-cols-2 gap-3 text-sm');
      const side = (label, text, strong) => {
        const s = make('div', strong ? 'rounded-lg bg-emerald-50 p-3 dark:bg-emerald-500/10' : 'rounded-lg bg-slate-50 p-3 dark:bg-ink-800');
        s.append(make('div', 'text-xs text-slate-500 dark:text-slate-400', label), make('p', 'mt-1', text));
        return s;
      };
      grid.append(side(b.beforeLabel || '原来', b.before, false), side(b.afterLabel || '之后', b.after, true));
      box.appendChild(grid);
    } else if (b.kind === 'art') {
      const art = make('div', 'mx-auto h-56 w-44');
      art.appendChild(coverArt(b.view));
      box.append(art, make('p', 'mt-2 text-center text-xs text-slate-500', b.caption || '示例成片画面（演示用插画）'));
    }
    return box;
  }

  let demoOpen = null;

  // Opens the worked example of a feature key; resolves when it is closed.
  function demo(key) {
    const ex = demoFor(key);
    if (!ex) return Promise.resolve(null);
    if (demoOpen) demoOpen();
    return new Promise((resolve) => {
      const overlay = make('div', 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50');
      overlay.id = 'tavio-demo';
      overlay.dataset.frameDialog = 'true';
      const box = make('div', 'flex max-h-[88vh] w-[780px] max-w-[94vw] flex-col rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      const head = make('div', 'flex items-start gap-3');
      const titles = make('div', 'flex-1');
      const heading = make('h2', 'text-lg font-semibold', ex.title);
      heading.id = 'tavio-demo-title';
      box.setAttribute('aria-labelledby', heading.id);
      titles.append(heading, make('p', 'mt-1 text-sm text-slate-500 dark:text-slate-400', ex.intro));
      const x = makeButton('×', 'secondary', () => finish(null));
      x.setAttribute('aria-label', '关闭示例');
      head.append(titles, x);
      const middle = make('div', 'mt-4 flex min-h-0 flex-1 gap-5');
      const rail = make('ol', 'demo-rail w-44 shrink-0 space-y-1 text-sm');
      const content = make('div', 'min-h-0 flex-1 space-y-3 overflow-y-auto');
      middle.append(rail, content);
      const foot = make('div', 'mt-5 flex items-center gap-2');
      const count = make('span', 'mr-auto text-sm text-slate-500');
      count.dataset.part = 'count';
      const actions = make('div', 'flex gap-2');
      foot.append(count, actions);
      box.append(head, middle, foot);
      overlay.appendChild(box);
      let at = 0;

      // The rail and the buttons are made once; each step only changes
      // what they say and which of them are shown, so the focus stays on
      // the button the user pressed.
      const stepButtons = ex.steps.map((s, i) => {
        const li = make('li');
        const b = make('button', '', `${i + 1}. ${s.title}`);
        b.type = 'button';
        b.addEventListener('click', () => {
          at = i;
          draw();
        });
        li.appendChild(b);
        rail.appendChild(li);
        return b;
      });
      const prev = makeButton('上一步', 'secondary', () => {
        at -= 1;
        draw();
      });
      const next = makeButton('下一步', 'primary', () => {
        at += 1;
        draw();
      });
      next.dataset.focusKey = 'demo-next';
      // The last step's buttons are on the page at the last step only; they
      // lead on from 下一步, which they take the place of.
      const finals = [makeButton('我也做一个', ex.startable ? 'secondary' : 'primary', () => finish('close'))];
      if (ex.startable && window.TavioHot && typeof window.TavioHot.createDemo === 'function') {
        finals.push(makeButton('用这个示例开始', 'primary', () => {
          finish('start');
          Promise.resolve()
            .then(() => window.TavioHot.createDemo())
            .catch((err) => ctx.toast(err));
        }));
      }
      for (const [i, b] of finals.entries()) b.dataset.focusKey = `demo-final-${i} demo-next`;
      actions.append(prev, next);

      function draw() {
        const n = ex.steps.length;
        const step = ex.steps[at];
        stepButtons.forEach((b, i) => {
          b.className = i === at
            ? 'w-full rounded-lg bg-blue-600 px-3 py-2 text-left font-medium text-white'
            : 'w-full rounded-lg px-3 py-2 text-left text-slate-600 hover:bg-slate-100 dark:text-slate-300 dark:hover:bg-slate-800';
          if (i === at) b.setAttribute('aria-current', 'step');
          else b.removeAttribute('aria-current');
        });
        content.replaceChildren(make('h3', 'font-semibold', step.title));
        if (step.note) content.appendChild(make('p', 'text-sm text-slate-500 dark:text-slate-400', step.note));
        for (const b of step.blocks || []) content.appendChild(block(b));
        content.scrollTop = 0;
        count.textContent = `第 ${at + 1} 步 / 共 ${n} 步`;
        const last = at === n - 1;
        const had = document.activeElement;
        prev.disabled = at === 0;
        next.hidden = last;
        if (last) actions.append(...finals);
        else for (const b of finals) b.remove();
        // A pressed button that went away hands the focus to the one that now leads on.
        if ((had === next && last) || (had === prev && prev.disabled) || (finals.includes(had) && !last) || (had === document.body && box.isConnected)) {
          (last ? finals[finals.length - 1] : next).focus();
        }
      }

      let closeLayer = () => {};
      let done = false;
      function finish(value) {
        if (done) return;
        done = true;
        demoOpen = null;
        closeLayer();
        overlay.remove();
        sync();
        resolve(value);
      }
      demoOpen = () => finish(null);
      overlay.addEventListener('click', (ev) => {
        if (ev.target === overlay) finish(null);
      });
      document.body.appendChild(overlay);
      draw();
      closeLayer = openDialogLayer(() => finish(null), { box });
      sync();
    });
  }

  return { progress, wrap, tour, demo, helpRow, firstRun };
}
