// The series home's tab 剧情: each episode's plot timeline as analysed, and
// the series' plot the scripts start from, applied from the analysis or
// edited and saved.
import { timecode, episodePlotView } from '../../shared/state.js';

export function plotTab(home) {
  const { context } = home;

  async function savePlot(mine, text) {
    const e = home.plotEdits(mine);
    e.set('plot', text);
    if (!(await e.flush())) throw new Error(e.failure || '梗概没有保存');
  }

  function drawPlot(mine, root) {
    const a = mine.data.analysis || {};
    if (a.error) root.appendChild(context.el('p', 'text-sm text-rose-600 dark:text-rose-300', a.error));
    const eps = [...(mine.data.episodes || [])].sort((x, y) => x.sequence - y.sequence);
    const entries = (a.episodes || []).filter((e) => !e.error);
    let shown = 0;
    for (const ep of eps) {
      const entry = entries.find((e) => e.episode_id === ep.id);
      if (!entry) continue;
      shown += 1;
      const card = context.el('section', 'design-card mt-3');
      card.appendChild(context.el('h4', 'font-semibold', '第 ' + ep.sequence + ' 集 · ' + ep.title));
      const view = episodePlotView(entry, ep.duration_seconds);
      if (view.overview) card.appendChild(context.el('p', 'mt-1 text-sm', view.overview));
      for (const r of view.rows) {
        const row = context.el('p', 'mt-1 text-sm');
        const time = context.el('span', 'mr-2 font-mono text-xs text-slate-500', timecode(r.start) + '–' + timecode(r.end));
        time.title = r.start + ' - ' + r.end + ' 秒';
        row.append(time, r.text);
        card.appendChild(row);
      }
      for (const c of entry.characters || []) card.appendChild(context.el('p', 'mt-1 text-xs', c.name + '：' + (c.description || '')));
      for (const c of entry.conflicts || []) card.appendChild(context.el('p', 'mt-1 text-xs text-amber-700 dark:text-amber-300', '冲突 · ' + c));
      root.appendChild(card);
    }
    if (!shown) root.appendChild(context.el('p', 'text-sm text-slate-500 dark:text-slate-400', a.plot || '完成「分析剧情」后，在这里查看逐集剧情时间线。'));

    const panel = context.el('section', 'design-card mt-6');
    panel.appendChild(context.el('h4', 'font-semibold', '创作梗概'));
    panel.appendChild(context.el('p', 'text-xs text-slate-500 dark:text-slate-400', '写梗概时 AI 会以这里的内容作为原剧剧情。'));
    if (a.plot) {
      const same = (mine.data.series.plot || '') === a.plot && !home.plotEdited(mine);
      const apply = context.button(same ? '已应用当前分析' : '应用分析结果', async () => {
        if ((mine.data.series.plot || '').trim() || home.plotEdited(mine)) {
          if (!(await context.confirm('应用剧情分析', '将用分析结果替换当前创作梗概。', { destructive: true }))) return;
        }
        await savePlot(mine, a.plot);
        home.drawTab(mine, true);
      }, 'secondary');
      if (same) {
        apply.disabled = true;
        apply.dataset.unavailable = 'true';
      }
      panel.appendChild(home.plotEdits(mine).guard(apply));
    }
    const fold = document.createElement('details');
    fold.className = 'mt-3';
    fold.open = home.plotEdited(mine);
    const summary = document.createElement('summary');
    summary.className = 'cursor-pointer text-sm';
    summary.textContent = '查看或编辑创作梗概';
    const plot = home.plotEdits(mine);
    const area = context.field('创作梗概', home.plotText(mine), null, 'textarea');
    plot.bind(area.input, 'plot', { on: 'none' });
    area.input.rows = 7;
    area.input.classList.remove('h-28');
    const save = plot.guard(context.button('保存梗概', async () => {
      await savePlot(mine, area.input.value);
      context.toast('剧情已保存');
      home.drawTab(mine, true);
    }, 'primary'));
    const foot = context.el('div', 'mt-2 flex items-center gap-3');
    foot.append(save, plot.status());
    fold.append(summary, plot.note(), area.wrap, foot);
    panel.appendChild(fold);
    root.appendChild(panel);
  }

  return { savePlot, drawPlot };
}
