// How the series home runs its stages: one stage on its button, the
// automatic run through them in order, and a stage skipped.
import * as kit from '../../shared/kit.js';
import { readErrorMessage } from '../../frame/main.js';
import { FINISHED, NOT_CHOSEN, PageGone, SkipStage } from './stages.js';

export function stageRuns(home) {
  const { context } = home;

  // Each stage's step, as its part gave it.
  const steps = {
    import: (...a) => home.doImport(...a),
    speech: (...a) => home.doSpeech(...a),
    plot: (...a) => home.doPlot(...a),
    cast: (...a) => home.doCast(...a),
    draft: (...a) => home.doDraft(...a),
  };

  // Runs one stage; true when the next stage may follow.
  async function runStage(mine, key, retryDownload) {
    if (mine.running.has(key)) return false;
    delete mine.skipped[key];
    mine.running.add(key);
    home.setLive(mine, key, 'run', '正在处理…');
    try {
      await steps[key](mine, retryDownload);
      mine.running.delete(key);
      delete mine.live[key];
      if (!home.live(mine)) return false;
      await home.fetchData(mine).catch(() => {});
      home.paint(mine);
      home.drawTab(mine, true);
      return true;
    } catch (err) {
      mine.running.delete(key);
      delete mine.live[key];
      if (err instanceof PageGone || !home.live(mine)) return false;
      if (err instanceof SkipStage) {
        mine.skipped[key] = err.message || '已跳过';
        home.paint(mine);
        return true;
      }
      // A video or folder asked again and not chosen leaves the stage as it was.
      if (NOT_CHOSEN.includes(readErrorMessage(err))) {
        home.paint(mine);
        return false;
      }
      // Refused because another step runs on the series (started in another
      // tab): the stages show that step, not a failure of this one.
      const refused = await kit.refusedWhileRunning(async () => {
        await home.fetchData(mine);
        return home.storedRuns(mine) ? [readErrorMessage(err)] : [];
      });
      if (!home.live(mine)) return false;
      if (refused) {
        context.toast(refused);
        home.paint(mine);
        return false;
      }
      mine.live[key] = { state: 'error', note: readErrorMessage(err), fraction: 0 };
      home.paint(mine);
      home.drawTab(mine, false);
      return false;
    }
  }

  async function autoRun(mine) {
    if (mine.autoBusy) return;
    mine.autoBusy = true;
    home.paint(mine);
    try {
      for (const key of ['import', 'speech', 'plot', 'cast']) {
        while (home.live(mine) && mine.mode === 'auto' && home.stageOf(mine, key).state === 'run') {
          await home.wait(mine, 1000);
          await home.fetchData(mine).catch(() => {});
        }
        if (!home.live(mine) || mine.mode !== 'auto') return;
        const st = home.stageOf(mine, key);
        if (FINISHED.includes(st.state)) continue;
        if (st.state === 'wait') return;
        if (!(await runStage(mine, key))) return;
      }
    } catch (err) {
      if (!(err instanceof PageGone)) throw err;
    } finally {
      mine.autoBusy = false;
      if (home.live(mine)) home.paint(mine);
    }
  }

  async function pressStage(mine, key, retryDownload) {
    const ok = await runStage(mine, key, retryDownload);
    if (ok && mine.mode === 'auto' && key !== 'draft' && home.live(mine)) autoRun(mine);
  }

  function skipStage(mine, key) {
    mine.skipped[key] = '已跳过';
    delete mine.live[key];
    home.paint(mine);
    if (mine.mode === 'auto') autoRun(mine);
  }

  return { runStage, autoRun, pressStage, skipStage };
}
