// The series home (view "drama-series"): the five stages from import to the
// first video with their progress, the automatic run, the run log and the
// tabs of lines, plot, characters and videos; and the new-video dialog.
// This entry opens and leaves the page; each stage, tab and dialog is a
// part of its own that takes the view's state.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import { dropEdits } from '../../shared/edits.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { readMode, saveMode } from '../../shared/series.js';
import { createSpeechSettings } from './speech.js';
import { POLL_MS, SERIES_GONE } from './stages.js';
import { createVideo, makeVideo } from './new-video.js';
import { pageRoot, seriesRecord } from './record.js';
import { importStage } from './stage-import.js';
import { speechStage } from './stage-speech.js';
import { plotStage } from './stage-plot.js';
import { castStage } from './stage-cast.js';
import { draftStage } from './stage-draft.js';
import { stageRuns } from './run.js';
import { stageCards } from './stage-cards.js';
import { seriesPaint } from './paint.js';
import { seriesTabs } from './tabs.js';
import { linesTab } from './tab-lines.js';
import { plotTab } from './tab-plot.js';
import { castTab } from './tab-cast.js';
import { videosTab } from './tab-videos.js';
import { seriesPage } from './page.js';

export { readMode, saveMode, createVideo, makeVideo };
export {
  homeStages, castEpisodeLimit, castLimit, speechFraction, pickPortraits, seriesRunning, seriesLockReasons,
  deriveStages, homePercent, nextStage,
} from './stages.js';

const parts = [
  seriesRecord, importStage, speechStage, plotStage, castStage, draftStage, stageRuns,
  stageCards, seriesPaint, seriesTabs, linesTab, plotTab, castTab, videosTab, seriesPage,
];

export function createSeriesHome(context) {
  // The view's state: the page context, the live page's state (s: the open
  // series, its data and nodes, null once left) and what each part does.
  const home = { context, s: null };
  for (const part of parts) Object.assign(home, part(home));

  // The series was deleted in another tab or window: the page says so and
  // goes back to the library.
  async function leaveIfGone(mine, err) {
    if (!home.live(mine) || readErrorMessage(err) !== SERIES_GONE) return false;
    dropEdits(home.plotKey(mine));
    dropEdits(home.lockKey(mine));
    await context.goneBack('viral-drama', '剧集');
    return true;
  }

  function showMessage(text, withActions, mine) {
    const root = pageRoot();
    const box = context.el('div', 'mx-auto max-w-xl px-8 py-16 text-center');
    box.appendChild(context.el('p', 'text-lg', text));
    if (withActions) {
      const row = context.el('div', 'mt-6 flex justify-center gap-2');
      row.append(context.button('重新加载', () => open(mine.id), 'primary'), context.button('返回剧集库', () => context.route('viral-drama'), 'secondary'));
      box.appendChild(row);
    }
    root.replaceChildren(box);
  }

  async function open(id) {
    if (appState.currentView === 'drama-series' && typeof ctx.leave === 'function' && (await ctx.leave()) === false) return false;
    if (!(await context.route('drama-series'))) return false;
    if (typeof ctx.cleanup === 'function') {
      const previous = ctx.cleanup;
      ctx.cleanup = null;
      previous();
    }
    ctx.epoch += 1;
    const mine = {
      id, epoch: ctx.epoch, data: null, models: {}, mode: readMode(id), tab: 'lines',
      search: '', filter: '', live: {}, skipped: {}, running: new Set(), autoBusy: false, waits: new Set(), nodes: null, timer: null,
    };
    home.s = mine;
    showMessage('正在读取剧集…', false, mine);
    const onCaps = async () => {
      await home.readModels(mine);
      home.paint(mine);
    };
    window.addEventListener('tavio-capabilities-changed', onCaps);
    ctx.cleanup = () => {
      clearInterval(mine.timer);
      window.removeEventListener('tavio-capabilities-changed', onCaps);
      for (const release of [...mine.waits]) release();
      mine.waits.clear();
      if (home.s === mine) home.s = null;
      dropEdits(home.plotKey(mine));
      dropEdits(home.lockKey(mine));
    };
    ctx.leave = async () => {
      if (!home.plotEdited(mine)) return true;
      const choice = await context.dialog('剧情尚未保存', '保存当前编辑后再离开？', [
        { text: '继续编辑', value: 'stay', kind: 'secondary' },
        { text: '放弃修改', value: 'drop', kind: 'secondary' },
        { text: '保存并离开', kind: 'primary', value: 'save', run: async () => { await home.savePlot(mine, home.plotText(mine)); return true; } },
      ]);
      return choice === 'drop' || choice === 'save';
    };
    let data = null;
    let failure = null;
    await Promise.all([home.readModels(mine), home.fetchData(mine).then((d) => { data = d; }, (err) => { failure = err; })]);
    if (!home.live(mine)) return false;
    if (failure && (await leaveIfGone(mine, failure))) return false;
    if (!data) {
      showMessage('剧集读取失败', true, mine);
      return false;
    }
    home.build(mine);
    home.paint(mine);
    home.drawTab(mine, true);
    mine.polled = mine.data;
    mine.timer = setInterval(async () => {
      let d;
      try {
        d = await home.fetchData(mine, true);
      } catch (e) {
        await leaveIfGone(mine, e);
        return;
      }
      // The series the last poll drew, unchanged: nothing to draw.
      if (d === mine.polled) return;
      mine.polled = d;
      home.paint(mine);
      home.drawTab(mine, false);
    }, POLL_MS);
    const st = home.stageOf(mine, 'import');
    const status = mine.data.series.analysis_status;
    // An import that runs (started in another tab) is watched, not asked
    // for again: the poll shows its progress, and the tab that started it
    // goes on with the next steps. One left over from a stop is taken up.
    const importingElsewhere = status === 'importing' && !!mine.data.import;
    if (importingElsewhere) {
      home.paint(mine);
    } else if (st.state === 'ready' || st.state === 'error' || status === 'importing') {
      home.runStage(mine, 'import', false).then((ok) => { if (ok && mine.mode === 'auto') home.autoRun(mine); });
    } else if (mine.mode === 'auto') {
      home.autoRun(mine);
    } else if (status === 'asr_running') {
      home.runStage(mine, 'speech');
    }
    return true;
  }

  return { open, isLive: () => !!home.s };
}

// ---- registration on the page context

const seriesHome = createSeriesHome(ctx);
ctx.speechSettings = (() => {
  const show = createSpeechSettings(ctx);
  // The clone page passes {download: true}; the series home a plain flag.
  return (download, startup) => (download && typeof download === 'object'
    ? show(download.download === true, download.startup === true)
    : show(download === true, startup === true));
})();
ctx.home = { open: seriesHome.open, create: () => ctx.createSeries() };
ctx.openSeries = seriesHome.open;
registerView({ id: 'drama-series', title: '剧集', page: 'page-drama-series', sidebar: 'viral-drama', open: (...what) => seriesHome.open(...what) });

// What outside scripts reach of the series home.
export const outside = { openSeriesHome: seriesHome.open, openSeries: seriesHome.open, createVideo, makeVideo };
// Only the series data shown here lives in the page; nothing to restore.
export default seriesHome;
