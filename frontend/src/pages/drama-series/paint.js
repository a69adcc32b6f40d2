// The series home drawn: the title and status, the stage cards, the hero
// with the progress orb, the next step and the newest lines, and the run
// log. Drawn in place, so a poll changes only what changed.
import * as kit from '../../shared/kit.js';
import { timecode, speechProgress } from '../../shared/state.js';
import { seriesStatusLabel } from '../../shared/series.js';
import { SERIES_IMPORTING, guides, homeStages, homePercent, nextStage } from './stages.js';

export function seriesPaint(home) {
  const { context } = home;

  function paintHero(mine, stages) {
    const n = mine.nodes;
    const runningStage = stages.find((x) => x.state === 'run');
    const failed = stages.find((x) => x.state === 'error');
    const next = nextStage(stages);
    const pct = homePercent(stages);
    const idle = !home.busy(mine) && !runningStage;
    if (idle && next && next.key === 'draft') n.orb.set(pct, 'done', '可以写梗概');
    else if (failed) n.orb.set(pct, 'error', '需要处理');
    else if (runningStage) n.orb.set(pct, 'run', runningStage.title);
    else n.orb.set(pct, '', '下一步');
    const keys = homeStages.map((x) => x.key);
    n.kicker.textContent = mine.autoBusy ? '自动制作中' : kit.stepKicker(keys, next ? next.key : '', !next);
    let headline = '全部完成';
    if (runningStage) headline = '正在' + runningStage.title;
    else if (failed) headline = failed.title + '没有完成';
    else if (next && next.key === 'draft') headline = '准备完成，可以开始写梗概';
    else if (next) headline = '下一步：' + next.title;
    n.headline.textContent = headline;
    let note = mine.mode === 'auto' ? '自动制作会依次完成各步，最后由你进入写梗概。' : '按顺序点击各步的按钮，每步完成后可以先检查结果。';
    if (runningStage) note = runningStage.note || guides[runningStage.key];
    else if (failed) note = failed.note;
    else if (next) note = guides[next.key];
    n.note.textContent = note;
    const videos = mine.data.videos || [];
    const showDraft = idle && ((next && next.key === 'draft') || videos.length > 0);
    const sig = String(showDraft);
    if (n.actions.dataset.sig !== sig) {
      n.actions.dataset.sig = sig;
      n.actions.replaceChildren(...(showDraft ? [context.button('进入写梗概', () => home.pressStage(mine, 'draft'), 'primary')] : []));
    }
    const eps = mine.data.episodes || [];
    const p = speechProgress(eps);
    n.panel.set([
      ['集数', eps.length + ' 集'],
      ['台词', p.completed + ' / ' + p.total + ' 集'],
      ['人物', (mine.data.characters || []).length + ' 位'],
      ['视频项目', videos.length + ' 个'],
    ]);
    const lines = [];
    if (mine.data.series.analysis_status === 'asr_running') {
      for (const ep of eps) for (const c of ep.transcript || []) lines.push({ ep, c });
      lines.sort((a, b) => a.ep.sequence - b.ep.sequence || a.c.start_seconds - b.c.start_seconds);
    }
    const newest = lines.slice(-3);
    const tsig = JSON.stringify(newest.map((l) => [l.ep.id, l.c.start_seconds, l.c.text]));
    if (n.ticker.dataset.sig !== tsig) {
      n.ticker.dataset.sig = tsig;
      n.ticker.replaceChildren(...newest.map((l) => context.el('p', 'truncate text-xs', '第' + l.ep.sequence + '集 ' + timecode(l.c.start_seconds) + ' ' + l.c.text)));
      n.ticker.hidden = !newest.length;
    }
  }

  function paintLog(mine) {
    const box = mine.nodes.log;
    const events = mine.data.events || [];
    const sig = JSON.stringify(events.map((e) => e.id));
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 35;
    box.replaceChildren(...events.map((e) => {
      const t = new Date(e.created_at);
      const time = Number.isFinite(t.getTime()) ? t.toLocaleTimeString('zh-CN', { hour12: false }) : '';
      const row = context.el('p', e.level === 'error' ? 'text-rose-600 dark:text-rose-300' : '', time + ' ' + (e.message || ''));
      if (e.level === 'error') row.dataset.level = 'error';
      return row;
    }));
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  function paint(mine) {
    if (!home.live(mine) || !mine.nodes) return;
    home.followLock(mine);
    const stages = home.stagesOf(mine);
    mine.nodes.title.textContent = mine.data.series.title || '';
    // While the page's own import runs the series reads as importing, not as ready with no episode.
    const importing = stages.some((x) => x.key === 'import' && x.state === 'run');
    mine.nodes.status.textContent = seriesStatusLabel(importing ? SERIES_IMPORTING : mine.data.series.analysis_status);
    home.paintStages(mine, stages);
    paintHero(mine, stages);
    paintLog(mine);
    for (const b of mine.nodes.modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mine.mode));
  }

  return { paintHero, paintLog, paint };
}
