// The series home's page built once per open: the header with the mode,
// rename and delete controls, the hero, the stages, the run log and the tab
// row; the nodes it keeps for drawing in place.
import * as kit from '../../shared/kit.js';
import { dropEdits } from '../../shared/edits.js';
import { saveMode } from '../../shared/series.js';
import { pageRoot } from './record.js';
import { renameSeries } from './rename.js';
import { tabs } from './tabs.js';

export function seriesPage(home) {
  const { context } = home;

  function build(mine) {
    const root = pageRoot();
    kit.applyTheme(root, 'drama-series');
    const page = context.el('div', 'drama-home mx-auto max-w-6xl px-8 py-8');
    const header = context.el('div', 'flex flex-wrap items-center gap-2');
    const title = context.el('h2', 'text-2xl font-bold');
    const status = context.el('span', 'drama-series-status rounded-full bg-slate-100 px-3 py-1 text-xs dark:bg-white/10');
    const modeBox = context.el('div', 'drama-mode ml-auto flex items-center gap-1 rounded-xl border border-slate-200 p-1 text-sm dark:border-slate-700');
    modeBox.setAttribute('role', 'group');
    modeBox.setAttribute('aria-label', '制作方式');
    modeBox.appendChild(context.el('span', 'px-2 text-xs text-slate-500', '制作方式'));
    const modeButtons = [['manual', '手动制作'], ['auto', '自动制作']].map(([m, text]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-mode-button';
      b.dataset.mode = m;
      b.textContent = text;
      b.addEventListener('click', () => {
        if (mine.mode === m) return;
        mine.mode = m;
        saveMode(mine.id, m);
        home.paint(mine);
        if (m === 'auto') home.autoRun(mine);
      });
      modeBox.appendChild(b);
      return b;
    });
    header.append(
      context.button('返回', () => context.route('viral-drama'), 'secondary'),
      title,
      status,
      context.button('改名', () => renameSeries(home, mine), 'secondary'),
      modeBox,
      context.button('源文件夹', () => context.api().OpenDramaSourceFolder(mine.id), 'secondary'),
      home.seriesLock(mine).guard(context.button('删除剧集', async () => {
        if (!(await context.confirm('删除整个剧集', '将删除该剧集下的所有视频项目、本地素材和成片。原始文件不会被删除。', { destructive: true }))) return;
        if (mine.data.series.analysis_status === 'asr_running') await context.api().PauseDramaTranscription(mine.id);
        await context.api().DeleteDramaSeries(mine.id);
        dropEdits(home.plotKey(mine));
        dropEdits(home.lockKey(mine));
        await context.route('viral-drama');
        await context.refreshStats();
      }, 'danger')),
    );
    // The reason the series' own controls are locked, in view at its top.
    const lockNote = home.seriesLock(mine).note();

    const hero = context.el('section', 'drama-hero mt-6 grid grid-cols-[auto_1fr_auto] items-center gap-8 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
    const orb = kit.progressOrb('drama-series');
    const middle = context.el('div', 'min-w-0');
    const kicker = context.el('p', 'text-xs font-medium text-blue-600 dark:text-blue-300');
    const headline = context.el('h3', 'mt-1 text-xl font-bold');
    const note = context.el('p', 'mt-2 text-sm text-slate-600 dark:text-slate-300');
    const actions = context.el('div', 'mt-4 flex gap-2');
    const ticker = context.el('div', 'drama-ticker mt-3 space-y-1 rounded-lg bg-slate-50 p-2 dark:bg-white/5');
    ticker.hidden = true;
    middle.append(kicker, headline, note, actions, ticker);
    const panel = kit.heroPanel('本剧数据');
    hero.append(orb.root, middle, panel.root);

    const stages = context.el('ol', 'drama-stages mt-6 space-y-3');
    const logWrap = context.el('section', 'mt-6');
    logWrap.appendChild(context.el('h4', 'text-sm font-semibold', '运行日志'));
    const log = context.el('div', 'drama-log mt-2 max-h-40 overflow-y-auto rounded-xl bg-slate-50 p-3 font-mono text-xs dark:bg-white/5');
    logWrap.appendChild(log);

    const tabRow = context.el('div', 'drama-tabs mt-8 flex gap-2 border-b border-slate-200 dark:border-slate-800');
    tabRow.setAttribute('role', 'tablist');
    const tabButtons = tabs.map((t) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-tab';
      b.setAttribute('role', 'tab');
      b.dataset.tab = t.key;
      b.textContent = t.title;
      b.addEventListener('click', () => { mine.tab = t.key; home.drawTab(mine, true); });
      tabRow.appendChild(b);
      return b;
    });
    const tab = context.el('div', 'drama-tab-body mt-4');
    page.append(header, lockNote, hero, stages, logWrap, tabRow, tab);
    root.replaceChildren(page);
    mine.nodes = { title, status, modeButtons, orb, kicker, headline, note, actions, ticker, panel, stages, log, tabButtons, tab };
  }

  return { build };
}
