// The AI progress card shown while a model step runs: the model methods that
// show it, how its bar and stages advance, and the card itself on a view of
// the bridge.
import { make } from './parts.js';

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

const REPAINT_MS = 250;
const FADE_AFTER_MS = 700;
const FADE_MS = 300;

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

export function progressCard() {
  let card = null;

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

  return { progress, wrap };
}
