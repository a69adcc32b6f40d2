// The series home's stage 识别台词: the speech model made ready, the
// recognition started (or the failed episodes again) and followed to its end.
import { speechProgress } from '../../shared/state.js';
import { asrState } from './stages.js';

export function speechStage(home) {
  const { context } = home;

  async function doSpeech(mine) {
    const api = context.api();
    if (mine.data.series.analysis_status !== 'asr_running') {
      const settings = (await api.GetSpeechSettings()) || {};
      home.guard(mine);
      if (!settings.configured) {
        home.setLive(mine, 'speech', 'run', (settings.runtime_available === false && settings.message) || '首次使用需要下载约 229 MiB 本地语音模型');
        const ready = await context.speechSettings(true);
        home.guard(mine);
        if (!ready) throw new Error('语音模型还没有下载完成');
      }
      if ((mine.data.episodes || []).some((e) => asrState(e) === 'failed')) await api.RestartFailedDramaTranscription(mine.id);
      else await api.StartDramaTranscription(mine.id);
      home.guard(mine);
      await home.fetchData(mine);
    }
    delete mine.live.speech;
    home.paint(mine);
    while (mine.data.series.analysis_status === 'asr_running') {
      await home.wait(mine, 1500);
      try {
        await home.fetchData(mine);
      } catch (e) {
        // the next read tries again
      }
      home.guard(mine);
      home.paint(mine);
    }
    const p = speechProgress(mine.data.episodes);
    if (p.completed < p.total) throw new Error(p.failed ? p.failed + ' 集台词识别失败' : '台词识别已暂停');
  }

  return { doSpeech };
}
