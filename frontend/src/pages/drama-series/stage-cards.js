// The series home's stage cards: each stage's icon, note, bar and buttons,
// drawn in place, so a poll changes only what changed.
import { speechProgress } from '../../shared/state.js';
import { keyed } from '../../shared/focus.js';
import { FINISHED, NEXT_STEP_OF } from './stages.js';
import { pageRoot } from './record.js';

export function stageCards(home) {
  const { context } = home;

  function stageButtons(mine, st) {
    const out = [];
    const status = mine.data.series.analysis_status;
    if (st.key === 'speech' && st.state === 'run' && status === 'asr_running') {
      const pause = context.button('暂停识别', async () => {
        await context.api().PauseDramaTranscription(mine.id);
        await home.fetchData(mine);
        home.paint(mine);
      }, 'secondary');
      // Pausing stops what 识别台词 started: neither takes the focus after the other.
      out.push(keyed(pause, 'stage-speech-pause', '!stage-speech'));
      return out;
    }
    if (home.busy(mine)) return out;
    // A stage's own button keeps one key through its names (识别台词, then
    // 重试); the next stage's takes the focus when it is done.
    const stageKey = (b, key) => keyed(b, 'stage-' + key, ...(NEXT_STEP_OF[key] || []).map((k) => 'stage-' + k));
    const run = (text, retry, kind = 'primary') => stageKey(context.button(text, () => home.pressStage(mine, st.key, retry), kind), st.key);
    const skip = () => context.button('跳过', () => home.skipStage(mine, st.key), 'secondary');
    const tab = (text, name) => context.button(text, () => { mine.tab = name; home.drawTab(mine, true); pageRoot().querySelector('.drama-tabs')?.scrollIntoView({ block: 'start' }); }, 'secondary');
    switch (st.key) {
      case 'import':
        if (st.state === 'error') out.push(run('重试导入', true));
        if (st.state === 'ready') out.push(run('导入视频'));
        if (st.state === 'done') out.push(run('扫描新增', false, 'secondary'));
        break;
      case 'speech':
        if (st.state === 'ready') out.push(run(speechProgress(mine.data.episodes).completed ? '继续识别' : '识别台词'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        break;
      case 'plot':
        if (st.state === 'ready') out.push(run('分析剧情'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        if (st.state === 'done') out.push(stageKey(tab('查看剧情', 'plot'), 'plot'));
        break;
      case 'cast':
        if (st.state === 'ready') out.push(run('识别人物'));
        if (st.state === 'error') out.push(run('重试'));
        if (st.state === 'done' && mine.models.vision) out.push(run('再识别一次', false, 'secondary'));
        if (st.state === 'ready' || st.state === 'error') out.push(skip());
        if (['done', 'off', 'skip'].includes(st.state)) out.push(tab('管理人物', 'cast'));
        break;
      case 'draft':
        if (['ready', 'done', 'error'].includes(st.state)) out.push(run('进入写梗概'));
        break;
      default:
    }
    return out;
  }

  const icon = (st, i) => {
    if (st.state === 'done') return '✓';
    if (st.state === 'skip' || st.state === 'off') return '–';
    if (st.state === 'error') return '!';
    return String(i + 1);
  };

  function paintStages(mine, stages) {
    const list = mine.nodes.stages;
    stages.forEach((st, i) => {
      let card = list.querySelector(`[data-stage="${st.key}"]`);
      if (!card) {
        card = context.el('li', 'drama-stage');
        card.dataset.stage = st.key;
        const mark = context.el('span', 'drama-stage-icon');
        const text = context.el('div', 'min-w-0 flex-1');
        text.append(context.el('h4', 'font-semibold', st.title), context.el('p', 'text-xs text-slate-500 dark:text-slate-400', st.description),
          context.el('p', 'drama-stage-note mt-1 text-sm'));
        const bar = context.el('div', 'drama-stage-bar');
        bar.appendChild(context.el('span'));
        const actions = context.el('div', 'drama-stage-actions flex flex-wrap gap-2');
        card.append(mark, text, bar, actions);
        list.appendChild(card);
      }
      card.dataset.state = st.state;
      card.querySelector('.drama-stage-icon').textContent = icon(st, i);
      card.querySelector('.drama-stage-note').textContent = st.note;
      card.querySelector('.drama-stage-bar span').style.width = Math.round(100 * (FINISHED.includes(st.state) ? 1 : Math.min(1, Math.max(0, st.fraction || 0)))) + '%';
      const sig = JSON.stringify([st.state, st.note, mine.mode, !!mine.models.vision, mine.data.series.analysis_status, home.busy(mine)]);
      if (card.dataset.sig !== sig) {
        card.dataset.sig = sig;
        card.querySelector('.drama-stage-actions').replaceChildren(...stageButtons(mine, st));
      }
    });
  }

  return { stageButtons, icon, paintStages };
}
