// The series home's stage 分析剧情: the typed plot saved and locked, the
// analysis followed through the series' events, and its plot taken as the
// series' own where the series had none.
import { CHANGED_SINCE_READ } from '../../shared/edits.js';
import { readErrorMessage } from '../../frame/main.js';
import { capabilityMessage } from '../../shared/series.js';
import { PLOT_LOCK, SkipStage } from './stages.js';

export function plotStage(home) {
  const { context } = home;

  async function doPlot(mine) {
    const m = mine.models || {};
    if (!m.text) throw new SkipStage(capabilityMessage(m, 'text') || '云端文字能力暂不可用');
    const analysed = () => {
      const eps = (mine.data.episodes || []).length;
      const good = ((mine.data.analysis && mine.data.analysis.episodes) || []).filter((e) => !e.error).length;
      return eps ? Math.min(1, good / eps) : 0;
    };
    home.setLive(mine, 'plot', 'run', 'AI 正在阅读台词…', analysed());
    // What was typed into the plot is saved first; then it waits for the analysis.
    const plot = home.plotEdits(mine);
    if (!(await plot.lock(PLOT_LOCK))) {
      plot.unlock(PLOT_LOCK);
      throw new Error(plot.failure || '梗概没有保存');
    }
    const timer = setInterval(async () => {
      try {
        await home.fetchData(mine);
      } catch (e) {
        return;
      }
      if (!home.live(mine) || !mine.running.has('plot')) return;
      const events = (mine.data.events || []).filter((e) => String(e.message || '').includes('分析'));
      const last = events[events.length - 1];
      home.setLive(mine, 'plot', 'run', last ? last.message : 'AI 正在阅读台词…', analysed());
    }, 1200);
    try {
      await context.api().AnalyzeDramaSeries(mine.id);
      home.guard(mine);
      await home.fetchData(mine);
      const a = mine.data.analysis || {};
      if (!String(mine.data.series.plot || '').trim() && a.plot) {
        // Only over the empty plot read: one another tab stored meanwhile stays.
        await context.api().SaveDramaPlot(mine.id, { text: a.plot, from: mine.data.series.plot || '' }).catch((e) => {
          if (readErrorMessage(e) !== CHANGED_SINCE_READ) throw e;
        });
        await home.fetchData(mine);
      }
    } finally {
      clearInterval(timer);
      plot.unlock(PLOT_LOCK);
    }
  }

  return { doPlot };
}
