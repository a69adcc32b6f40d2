// The head of a project's page painted from the workspace as it changes:
// the four steps with their actions, the hero with the next step and the
// project's figures, and the tab marked as chosen.
import * as kit from '../../shared/kit.js';
import { keyed } from '../../shared/focus.js';
import { longShots, longClips, boundShots } from '../../shared/shots.js';
import {
  longStages, stageKeys, longGuides, readLongSettings, totalSeconds, json, stageIcon, FINISHED, through,
} from './rules.js';

export function makePaint(view) {
  const { ctx } = view;
  const { button } = ctx;
  const { isLive, stagesOf, addStoryboard, importClips, compose, exportOutput, publish, renderTab } = through(view);

  function paint(s) {
    if (!isLive(s) || !s.ui.title) return;
    const w = s.workspace;
    const p = w.project || {};
    kit.setText(s.ui.title, p.title || '中长视频');
    const stages = stagesOf(s);
    const running = stageKeys.find((k) => stages[k].state === 'run') || '';
    const next = stageKeys.find((k) => !FINISHED.includes(stages[k].state) && stages[k].state !== 'wait') || '';
    const busy = !!running || s.autoRunning || !!s.submitting;
    longStages.forEach((stage, i) => {
      const c = s.ui.cards[stage.key];
      const info = stages[stage.key];
      c.card.dataset.state = info.state;
      c.card.dataset.next = stage.key === next && !running ? 'true' : 'false';
      kit.setText(c.icon, stageIcon(info.state, i + 1));
      kit.setText(c.note, info.note);
      c.fill.style.width = (FINISHED.includes(info.state) ? 100 : Math.round((Number(info.fraction) || 0) * 100)) + '%';
      const key = json([info.state, info.state === 'run' ? '' : info.note, busy]);
      if (s.actionsKey[stage.key] === key) return;
      s.actionsKey[stage.key] = key;
      c.actions.replaceChildren(...(busy ? [] : stageActions(s, stage.key, info.state)));
    });

    const allDone = stageKeys.every((k) => FINISHED.includes(stages[k].state));
    const focus = running || next || 'export';
    const focusStage = longStages.find((x) => x.key === focus);
    const errored = stageKeys.find((k) => stages[k].state === 'error');
    const orbState = allDone ? 'done' : errored ? 'error' : running ? 'run' : 'idle';
    const orbLabel = allDone ? '已完成' : running ? focusStage.title : errored ? '需要处理' : '下一步';
    s.ui.orb.set(kit.stagePercent(stages, stageKeys, FINISHED), orbState, orbLabel);
    kit.setText(s.ui.kicker, s.autoRunning ? '自动制作中' : kit.stepKicker(stageKeys, focus, allDone));
    if (running) kit.setText(s.ui.heading, '正在' + focusStage.title);
    else if (stages[focus] && stages[focus].state === 'error') kit.setText(s.ui.heading, focusStage.title + '没有完成');
    else if (allDone) kit.setText(s.ui.heading, '成片已完成，可以发布');
    else kit.setText(s.ui.heading, '下一步：' + focusStage.title);
    kit.setText(s.ui.note, running || (stages[focus] && stages[focus].state === 'error') ? stages[focus].note : longGuides[focus]);

    const settings = readLongSettings(w);
    const meta = ['画幅 ' + (settings.aspect_ratio || '9:16'), '目标 ' + kit.formatDuration(settings.target_duration_seconds ?? 300),
      settings.subtitles_enabled === false ? '不加字幕' : '加字幕'];
    if (s.media && !s.media.available) meta.push('本地视频工具未就绪');
    kit.setText(s.ui.meta, meta.join(' · '));

    const shots = longShots(w);
    const clips = longClips(w);
    const bound = boundShots(w);
    s.ui.panel.set([
      ['分镜', shots.length + ' 个'],
      ['已放入视频', shots.length ? `${bound} / ${shots.length}` : '-'],
      ['片段', clips.length + ' 段'],
      ['预计时长', kit.formatDuration(totalSeconds(shots))],
    ]);

    const heroKey = json([busy, next, running]);
    if (s.ui.heroKey !== heroKey) {
      s.ui.heroKey = heroKey;
      const b = [];
      if (!busy) {
        if (next === 'plan') b.push(button('添加第一个分镜', () => addStoryboard(s), 'primary'), button('先导入片段', () => importClips(s)));
        else if (next === 'clips') b.push(button('导入片段', () => importClips(s), 'primary'), button('去放入分镜', () => showTab(s, 'plan')));
        else if (next === 'compose') b.push(keyed(button('合成成片', () => compose(s), 'primary'), 'hero-compose'));
        else if (next === 'export') b.push(keyed(button('导出 MP4', () => exportOutput(s), 'primary'), 'hero-export hero-compose'), button('加入批量发布', () => publish(s)));
        else b.push(keyed(button('查看成片', () => showTab(s, 'result'), 'primary'), 'hero-result hero-export'));
      }
      s.ui.heroButtons.replaceChildren(...b);
    }
    for (const [key, t] of Object.entries(s.ui.tabs)) t.setAttribute('aria-selected', key === s.tab ? 'true' : 'false');
  }

  function showTab(s, tab) {
    s.tab = tab;
    renderTab(s, true);
  }

  function stageActions(s, key, state) {
    if (key === 'plan') {
      return state === 'done'
        ? [button('编辑分镜', () => showTab(s, 'plan'))]
        : [button('添加分镜', async () => {
          await addStoryboard(s);
          showTab(s, 'plan');
        })];
    }
    if (key === 'clips') return state === 'wait' ? [] : [button('导入片段', () => importClips(s))];
    if (key === 'compose') {
      // One key through its names: 合成成片, 重新合成 and 查看成片.
      if (state === 'ready') return [keyed(button('合成成片', () => compose(s), 'primary'), 'stage-compose')];
      if (state === 'error') return [keyed(button('重新合成', () => compose(s)), 'stage-compose')];
      if (state === 'done') return [keyed(button('查看成片', () => showTab(s, 'result')), 'stage-compose')];
      return [];
    }
    return state === 'wait' ? [] : [button('导出 MP4', () => exportOutput(s))];
  }

  return { paint };
}
