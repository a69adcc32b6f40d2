// The short tour of a library page, shown on its first visit and again by
// 看引导, and the help row that offers it beside the worked example.
import { openDialogLayer } from '../focus.js';
import { demoFor } from '../demos.js';
import { anyShown, DIALOGS } from '../kit.js';
import { make, makeButton } from './parts.js';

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
const CUT_MARGIN = 8;
const TIP_GAP = 14;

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

// sync places the site windows again once the tour has closed; demo(view)
// opens a feature's worked example.
export function libraryTours(sync, demo) {
  let tourOpen = null;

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

  return { tour, helpRow, firstRun };
}
