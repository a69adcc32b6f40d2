// The drama series library (view "viral-drama"): the launch card with its
// figures, the shelf of series, the projects from before series existed,
// and the new-series flow. It also gives the page context its two character
// dialogs (add from a local image, edit and rename across the series).
import { hasView, openView, registerLibrary, registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { seriesStatusLabel } from '../../shared/series.js';
import { addCharacter, editCharacter } from './characters.js';
import { createSeries as newSeries, seriesTitle } from './new-series.js';

export { seriesTitle };

const DAY_MS = 24 * 60 * 60 * 1000;

// The library's three figures.
export function libraryStats(series, now = Date.now()) {
  const list = Array.isArray(series) ? series : [];
  const ready = list.filter((s) => s.analysis_status === 'asr_completed').length;
  const recent = list.filter((s) => {
    const t = new Date(s.created_at).getTime();
    return Number.isFinite(t) && now - t <= 7 * DAY_MS;
  }).length;
  return [
    { label: '我的剧集', value: list.length },
    { label: '台词已就绪', value: ready, highlight: true },
    { label: '本周新建', value: recent },
  ];
}

function glyph(title) {
  const t = String(title || '').trim();
  return t ? Array.from(t)[0] : '剧';
}

// A project from before series existed opens where it is worked on: a long
// video on its own page, every other one on the project workbench.
function openProject(p) {
  return p.category === 'long-video' ? openView('long-home', p.id) : openView('project-workbench', p.id);
}

function pageRoot() {
  return document.getElementById('page-viral-drama');
}

export function createLibrary(context) {
  let request = 0;

  function openSeries(id) {
    if (hasView('drama-series')) return openView('drama-series', id);
    return context.route('drama-series');
  }

  async function renderLibrary() {
    const root = pageRoot();
    if (!root) return;
    kit.applyTheme(root, 'viral-drama');
    const mine = ++request;
    let lib;
    try {
      lib = await context.api().GetDramaLibrary();
    } catch (err) {
      if (mine !== request || appState.currentView !== 'viral-drama') return;
      root.replaceChildren();
      const box = context.el('div', 'rounded-2xl border border-rose-200 p-6 text-sm text-rose-700 dark:border-rose-900 dark:text-rose-300');
      box.appendChild(context.el('p', '', readErrorMessage(err)));
      box.appendChild(context.button('重新加载', () => renderLibrary(), 'secondary'));
      root.appendChild(box);
      return;
    }
    if (mine !== request || appState.currentView !== 'viral-drama') return;
    const series = Array.isArray(lib && lib.series) ? lib.series : [];
    const legacy = Array.isArray(lib && lib.legacy) ? lib.legacy : [];
    const latest = kit.latestProject(series);
    root.replaceChildren(
      kit.launchHero(context, {
        view: 'viral-drama',
        sticker: '爆款制作',
        title: '一部短剧，剪出 N 条引流爆款',
        highlight: 'N 条',
        note: '导入整部短剧，AI 读懂剧情和人物，帮你写好引流视频的梗概和分镜。',
        stats: libraryStats(series),
        steps: ['选择视频', '识别台词', '分析剧情', '识别人物', '写梗概'],
        actions: [context.button('＋ 选择视频，开始制作', () => createSeries(), 'primary')],
        latest: latest ? { item: { ...latest, status: seriesStatusLabel(latest.analysis_status) }, open: (s) => openSeries(s.id) } : null,
      }),
      kit.projectShelf(context, {
        title: '我的剧集',
        items: series,
        empty: '还没有剧集。点上面的按钮选择视频，就能开始第一部。',
        card: (s) => {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = 'home-card';
          b.dataset.seriesId = s.id;
          const mark = document.createElement('span');
          mark.className = 'grid h-10 w-10 place-items-center rounded-xl bg-blue-600 text-lg font-bold text-white';
          mark.textContent = glyph(s.title);
          const title = document.createElement('span');
          title.className = 'home-card-title';
          title.textContent = s.title || '';
          const note = document.createElement('span');
          note.className = 'home-card-note';
          note.textContent = seriesStatusLabel(s.analysis_status);
          b.append(mark, title, note);
          b.addEventListener('click', () => openSeries(s.id));
          return b;
        },
      }),
    );
    if (legacy.length) {
      const panel = context.el('section', 'mt-8');
      panel.appendChild(context.el('h3', 'text-base font-semibold', '已有项目'));
      const row = context.el('div', 'mt-3 flex flex-wrap gap-2');
      for (const p of legacy) {
        row.appendChild(context.button(p.title || p.id, () => openProject(p), 'secondary'));
      }
      panel.appendChild(row);
      root.appendChild(panel);
    }
  }

  const createSeries = () => newSeries(context, openSeries);

  return { renderLibrary, createSeries, openSeries };
}

ctx.addCharacter = addCharacter;
ctx.editCharacter = editCharacter;

export const library = createLibrary(ctx);
ctx.openSeries = library.openSeries;
ctx.createSeries = library.createSeries;
registerView({ id: 'viral-drama', title: '爆款引流视频', page: 'page-viral-drama', shown: () => library.renderLibrary() });
registerLibrary('viral-drama', () => library.renderLibrary());
if (typeof appState !== 'undefined' && appState.currentView === 'viral-drama') library.renderLibrary();

// What outside scripts reach of the library.
export const outside = { renderLibrary: library.renderLibrary, createSeries: library.createSeries, openSeries: library.openSeries };
