// The series home's stage 识别人物: the first episodes' frames looked at by
// the vision model, the portraits it names added as characters, the series
// held for the step meanwhile.
import { capabilityMessage } from '../../shared/series.js';
import { PageGone, STEP_RENEW_MS, SkipStage, castEpisodeLimit, castLimit, pickPortraits } from './stages.js';

export function castStage(home) {
  const { context } = home;

  async function doCast(mine) {
    const m = mine.models || {};
    if (!m.vision) throw new SkipStage(capabilityMessage(m, 'vision') || '视觉识别暂不可用');
    const api = context.api();
    const episodes = [...(mine.data.episodes || [])].sort((a, b) => a.sequence - b.sequence).slice(0, castEpisodeLimit);
    const seen = new Set((mine.data.characters || []).map((c) => String(c.name || '').replace(/\s+/g, '')));
    let added = 0;
    let lastError = null;
    // The series names the step for the whole loop, between its model calls too.
    const hold = await holdSeries(mine, 'portraits');
    try {
      for (const ep of episodes) {
        if (added >= castLimit) break;
        hold.check();
        home.setLive(mine, 'cast', 'run', '正在查看第 ' + ep.sequence + ' 集画面…', added / castLimit);
        try {
          if (!(mine.data.frames || []).some((f) => f.episode_id === ep.id)) await api.ExtractDramaFrames(mine.id, ep.id);
          home.guard(mine);
          home.setLive(mine, 'cast', 'run', 'AI 正在辨认第 ' + ep.sequence + ' 集人物…', added / castLimit);
          const portraits = await api.SuggestDramaCharacters(mine.id, ep.id);
          home.guard(mine);
          for (const p of pickPortraits(portraits, seen, castLimit - added)) {
            try {
              await api.AddDramaFrameCharacter(mine.id, p.frame_id, p.name, p.description || '',
                p.crop && p.crop.width > 0 ? p.crop : { x: 0, y: 0, width: 1, height: 1 });
              added += 1;
            } catch (err) {
              lastError = err;
            }
          }
        } catch (err) {
          if (err instanceof PageGone) throw err;
          lastError = err;
        }
        await home.fetchData(mine).catch(() => {});
        home.guard(mine);
      }
    } finally {
      await hold.end();
    }
    if (!added && !(mine.data.characters || []).length) {
      if (lastError) throw lastError;
      throw new SkipStage('未识别到明确人物，可手动添加');
    }
  }

  // Holds the series for a step the page runs as a loop of calls: the
  // program names the step on it for every tab until end(), renewed while
  // the loop runs; check() throws once the hold was lost (it lapsed and
  // another step took the series).
  async function holdSeries(mine, step) {
    const api = context.api();
    if (!('BeginDramaSeriesStep' in api)) return { check() {}, end: async () => {} };
    const token = await api.BeginDramaSeriesStep(mine.id, step);
    let lost = null;
    const timer = setInterval(() => {
      api.RenewDramaSeriesStep(token).catch((err) => { lost = lost || err; });
    }, STEP_RENEW_MS);
    return {
      check() {
        if (lost) throw lost;
      },
      // Resolves once the program let the series go (a failure: it lapses).
      end() {
        clearInterval(timer);
        return api.EndDramaSeriesStep(token).catch(() => {});
      },
    };
  }

  return { doCast, holdSeries };
}
