// The open series' record on the series home: whether its page is still
// the live one, the waits a clean-up releases, the plot as a record saved on
// the user's word, the locks of the series' own controls, the reads of the
// series and of the models, and the stages as they stand now.
import * as kit from '../../shared/kit.js';
import { recordEdits } from '../../shared/edits.js';
import { appState } from '../../frame/main.js';
import ctx from '../../shared/context.js';
import { PLOT_LOCK, PageGone, deriveStages, seriesLockReasons, seriesRunning } from './stages.js';

export function pageRoot() {
  return document.getElementById('page-drama-series');
}

export function seriesRecord(home) {
  const { context } = home;

  function live(mine) {
    return home.s && home.s === mine && ctx.epoch === mine.epoch && appState.currentView === 'drama-series';
  }

  function guard(mine) {
    if (!live(mine)) throw new PageGone();
  }

  // A wait that the page's clean-up releases at once.
  function wait(mine, ms) {
    return new Promise((resolve) => {
      const t = setTimeout(() => { mine.waits.delete(done); resolve(); }, ms);
      const done = () => { clearTimeout(t); resolve(); };
      mine.waits.add(done);
    }).then(() => guard(mine));
  }

  // The series' plot as a record, saved on the user's word; locked while
  // the plot is analysed. It goes beside the plot the user began from: one
  // another tab stored since is not overwritten, the save is refused with
  // the typing kept, and saved again it goes over.
  const plotKey = (mine) => `series:${mine.id}:plot`;
  function plotEdits(mine) {
    return recordEdits(plotKey(mine), {
      save: async (changes, known, onto, sent) => {
        await context.api().SaveDramaPlot(mine.id, { text: changes.plot, from: String(sent.from.plot ?? '') });
        if (mine.data) mine.data.series.plot = changes.plot;
        return { plot: changes.plot };
      },
      // Read after a refusal: the plot it stood against.
      reload: async () => {
        const d = await context.api().GetDramaSeries(mine.id);
        if (live(mine) && d && mine.data) mine.data.series.plot = (d.series && d.series.plot) || '';
        return { plot: (d && d.series && d.series.plot) || '' };
      },
    });
  }
  const plotEdited = (mine) => plotEdits(mine).unsaved;
  // The series' own controls that change or delete it or its items (a
  // character's 编辑 and 删除, a video's 删除, 删除剧集): locked while a model
  // step runs on it, the reason in view.
  const lockKey = (mine) => `series:${mine.id}:steps`;
  const seriesLock = (mine) => recordEdits(lockKey(mine));
  // A video's 删除: locked as the series, but of the steps on its videos only by its own.
  const videoLock = (mine, videoID) => recordEdits(`${lockKey(mine)}:video:${videoID}`);
  const followLock = (mine) => {
    for (const v of (mine.data && mine.data.videos) || []) kit.followSteps(videoLock(mine, v.id), seriesLockReasons(mine.data, mine.running, v.id));
    return kit.followSteps(seriesLock(mine), seriesLockReasons(mine.data, mine.running));
  };
  const plotText = (mine) => String(plotEdits(mine).work.plot || '');

  // The series as stored once the caller asked (a read made after its step).
  // A poll names the revision it last got: an unchanged series answers only
  // that, and the read gives the series already held; a changed one answers
  // what changed since, put into the series held (read whole when the page
  // took another series meanwhile).
  function fetchData(mine, polled) {
    return kit.freshRead(mine, async () => {
      const base = mine.data;
      let d = await context.api().GetDramaSeries(mine.id, polled && base ? base.revision || null : null);
      if (d && d.unchanged) return mine.data;
      if (d && d.changes) d = mine.data === base ? kit.mergePatched(base, d) : await context.api().GetDramaSeries(mine.id);
      if (live(mine) && d) {
        mine.data = d;
        plotEdits(mine).adopt({ plot: (d.series && d.series.plot) || '' });
        // The plot is locked while it is analysed, whichever tab started it.
        kit.followSteps(plotEdits(mine), d.step === 'analyze' ? [PLOT_LOCK] : []);
        followLock(mine);
      }
      return d;
    });
  }

  async function readModels(mine) {
    try {
      mine.models = (await context.api().GetDramaModelStatus()) || {};
    } catch (e) {
      mine.models = {};
    }
  }

  const stagesOf = (mine) => deriveStages(mine.data, mine.models, mine.live, mine.skipped);
  const stageOf = (mine, key) => stagesOf(mine).find((x) => x.key === key);
  // A step the series' stage states say runs (an import or a recognition,
  // started in another tab or before a reload) keeps the stages' buttons
  // away as the page's own steps do.
  const storedRuns = (mine) => seriesRunning(mine.data).length > 0;
  const busy = (mine) => mine.running.size > 0 || mine.autoBusy || storedRuns(mine);
  const setLive = (mine, key, state, note, fraction) => {
    mine.live[key] = { state, note, fraction: fraction ?? 0 };
    home.paint(mine);
  };

  return { live, guard, wait, plotKey, plotEdits, plotEdited, lockKey, seriesLock, videoLock, followLock, plotText, fetchData, readModels, stagesOf, stageOf, storedRuns, busy, setLive };
}
