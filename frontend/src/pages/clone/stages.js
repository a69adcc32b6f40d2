// The project view's hero (what comes next, the orb, the project's figures)
// and its six stage cards with their actions.
import * as kit from '../../shared/kit.js';
import { clipProgress, cloneGuides, cloneShots, cloneStages, finished, platformLabels, stageKeys } from './rules.js';
import { autoRun, busyNow, steps } from './steps.js';
import { askIdea } from './dialogs.js';

export function stageButtons(studio, v, key, s) {
  const { ctx, el, button, api, page } = studio;
  const row = el('div', 'mt-3 flex flex-wrap gap-2');
  if (key === 'source') {
    if (s.state === 'run' || s.state === 'wait-user') row.appendChild(button('取消获取', () => api().CancelCloneFetch(v.id)));
    if (busyNow(v)) return row;
    if (s.state === 'done') {
      row.appendChild(button('更换视频', async () => {
        if (!(await ctx.confirm('更换原视频', '换成新的视频后，已拆解的镜头、台词和改写需要重新生成。', { destructive: true }))) return;
        v.running.source = { state: 'ready', note: '粘贴新链接或上传本地视频' };
        studio.draw(v);
      }));
      return row;
    }
    if (s.state === 'ready' || s.state === 'error') {
      const link = document.createElement('input');
      link.className = 'design-input';
      link.placeholder = '粘贴抖音或小红书的分享链接';
      link.dataset.field = 'link';
      link.value = v.link || '';
      link.addEventListener('input', () => { v.link = link.value; });
      // The link as the page shows it: a redraw keeps the field being typed in.
      const typed = () => ((page('home') && page('home').querySelector('[data-stage="source"] [data-field="link"]')) || link).value.trim();
      row.append(
        link,
        button('获取视频', async () => {
          if (!typed()) throw new Error('请先粘贴分享链接');
          if (await steps.fetchLink(studio, v, typed())) autoRun(studio, v);
        }, 'primary'),
        button('上传本地视频', async () => {
          if (await steps.uploadLocal(studio, v)) autoRun(studio, v);
        }),
      );
    }
    return row;
  }
  if (busyNow(v)) return row;
  const again = s.state === 'error' ? '重试' : null;
  if (key === 'split') {
    if (s.state === 'done') row.append(button('重新切分镜头', () => steps.resplit(studio, v)), button('查看镜头', () => studio.show(v, 'shots')));
    else if (s.state !== 'wait') row.appendChild(button(again || '开始拆解', () => steps.split(studio, v), 'primary'));
  } else if (key === 'analyze') {
    if (s.state === 'done') row.append(button('查看解析', () => studio.show(v, 'analysis')), button('重新解析', () => steps.analyze(studio, v)));
    else if (s.state !== 'wait') row.appendChild(button(again || '开始 AI 解析', () => steps.analyze(studio, v), 'primary'));
  } else if (key === 'rewrite') {
    const go = async () => {
      const idea = await askIdea(studio, v);
      if (idea !== null) await steps.rewrite(studio, v, idea);
    };
    if (s.state === 'done') row.append(button('对照编辑', () => studio.show(v, 'edit')), button('重新改写', go));
    else if (s.state !== 'wait') row.appendChild(button(again || '开始改写', go, 'primary'));
  } else if (key === 'generate') {
    if (s.state !== 'wait') row.appendChild(button(s.state === 'done' ? '查看镜头' : '去生成镜头', () => studio.show(v, 'generate')));
  } else if (key === 'compose') {
    if (s.state === 'done') row.append(button('查看成片', () => studio.show(v, 'result')), button('重新合成', () => steps.compose(studio, v)));
    else if (s.state !== 'wait') row.appendChild(button(s.state === 'error' ? '重新合成' : '合成成片', () => steps.compose(studio, v), 'primary'));
  }
  return row;
}

export function heroRows(v) {
  const p = v.detail.workspace.project || {};
  const { need, have } = clipProgress(v.detail);
  const src = v.detail.document?.source;
  return [
    ['镜头', `${cloneShots(v.detail).length} 个`],
    ['新镜头视频', need ? `${have} / ${need}` : '—'],
    ['原片', v.detail.source ? kit.formatDuration(v.detail.source.duration_seconds) : '—'],
    ['成片', p.output_path ? '已生成' : '未合成'],
    src && src.platform ? '来源：' + (platformLabels[src.platform] || '') + (src.title ? ' ' + src.title : '') : '',
  ];
}

export function heroNote(v, stages) {
  const focus = cloneStages.find((s) => !finished(stages[s.key])) || cloneStages[cloneStages.length - 1];
  const failed = cloneStages.find((s) => stages[s.key].state === 'error');
  const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
  if (stages.source.state === 'wait-user') return String(v.detail.fetch?.message || '').replace(/[。.]$/u, '') + '。也可以取消后改用本地上传。';
  return runningStage || failed ? stages[(runningStage || failed).key].note : cloneGuides[focus.key];
}

// The hero's parts that follow a running step: its note and the orb.
export function heroLive(v, stages) {
  if (!v.hero || !v.hero.note.isConnected) return;
  const failed = cloneStages.find((s) => stages[s.key].state === 'error');
  const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
  v.hero.orb.set(kit.stagePercent(stages, stageKeys), failed ? 'error' : '', finished(stages.compose) ? '已出片' : failed ? '需要处理' : runningStage ? runningStage.title : '下一步');
  const note = heroNote(v, stages);
  if (v.hero.note.textContent !== note) v.hero.note.textContent = note;
}

export function heroBlock(studio, v, stages) {
  const { el, button } = studio;
  const focus = cloneStages.find((s) => !finished(stages[s.key])) || cloneStages[cloneStages.length - 1];
  const orb = kit.progressOrb('clone-home');
  const failed = cloneStages.find((s) => stages[s.key].state === 'error');
  const runningStage = cloneStages.find((s) => stages[s.key].state === 'run' || stages[s.key].state === 'wait-user');
  let headline = '下一步：' + focus.title;
  if (stages.source.state === 'wait-user') headline = '请在弹出的窗口中登录或完成验证';
  else if (runningStage) headline = '正在' + runningStage.title;
  else if (failed) headline = failed.title + '没有完成';
  else if (finished(stages.compose)) headline = '成片已完成，可以导出和发布';
  else if (focus.key === 'analyze' && finished(stages.split)) headline = '拆解完成，下一步：AI 解析';
  else if (focus.key === 'generate' && finished(stages.rewrite)) headline = '改写完成，下一步：为新镜头生成视频';
  const rows = heroRows(v);
  const panel = kit.heroPanel('本项目数据');
  panel.set(rows.slice(0, 4));
  const hero = el('section', 'clone-hero mt-4 grid grid-cols-[auto_1fr_auto] gap-6 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
  const text = el('div');
  const note = el('p', 'mt-2 text-sm text-slate-500 dark:text-slate-400', heroNote(v, stages));
  text.append(
    el('div', 'text-xs text-blue-600 dark:text-blue-300', v.auto ? '自动制作中' : kit.stepKicker(stageKeys, focus.key, finished(stages.compose))),
    el('h3', 'mt-1 text-2xl font-bold', headline),
    note,
  );
  v.hero = { orb, note };
  if (rows[4]) text.appendChild(el('p', 'mt-1 text-xs', rows[4]));
  if (!busyNow(v)) {
    const next = el('div', 'mt-4 flex gap-2');
    if (focus.key === 'analyze' && stages.analyze.state === 'ready') next.append(button('开始 AI 解析', () => steps.analyze(studio, v), 'primary'), button('查看镜头拆解', () => studio.show(v, 'shots')));
    else if (focus.key === 'rewrite' && stages.rewrite.state === 'ready') next.append(button('开始创新改写', async () => {
      const idea = await askIdea(studio, v);
      if (idea !== null) await steps.rewrite(studio, v, idea);
    }, 'primary'), button('查看解析', () => studio.show(v, 'analysis')));
    else if (focus.key === 'generate' && stages.generate.state === 'ready') next.append(button('去生成镜头', () => studio.show(v, 'generate'), 'primary'), button('对照编辑', () => studio.show(v, 'edit')));
    else if (focus.key === 'compose' && stages.compose.state === 'ready') next.appendChild(button('合成成片', () => steps.compose(studio, v), 'primary'));
    else if (finished(stages.compose)) next.appendChild(button('查看成片', () => studio.show(v, 'result'), 'primary'));
    text.appendChild(next);
  }
  hero.append(orb.root, text, panel.root);
  return hero;
}

export function stageCards(studio, v, stages) {
  const { el } = studio;
  const cards = el('div', 'mt-4 grid grid-cols-6 gap-3');
  cloneStages.forEach((s, i) => {
    const st = stages[s.key];
    const mark = st.state === 'done' ? '✓' : st.state === 'skip' ? '–' : st.state === 'error' ? '!' : String(i + 1);
    const card = el('div', 'clone-stage rounded-2xl border border-slate-200 bg-white p-3 dark:border-slate-800 dark:bg-ink-900');
    card.dataset.stage = s.key;
    card.dataset.state = st.state;
    const note = el('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', st.note || s.description);
    note.dataset.stageNote = 'true';
    card.append(el('div', 'text-xs', mark), el('div', 'font-semibold', s.title), note);
    card.appendChild(stageButtons(studio, v, s.key, st));
    cards.appendChild(card);
  });
  return cards;
}
