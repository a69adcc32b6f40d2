// The headline and the stage cards above the tabs, with their actions.
import { deriveStudioStages, FINISHED, isReplacement, nextStage, STATE_LABELS, wantedSeconds } from './rules.js';

export function stagesOf(view) {
  const stages = deriveStudioStages(view.st.detail);
  if (view.st.live.prompts) stages.prompts = view.st.live.prompts;
  return stages;
}

export function busy(view) {
  return !!view.st.auto || Object.values(view.stagesOf()).some((s) => s.state === 'run');
}

export function writeLabel(view, stages) {
  if (stages.prompts.state === 'error') return '重试';
  return ((view.st.detail.document.prompts || {}).items || []).length ? '重新生成提示词' : '让 AI 写提示词';
}

export function stageActions(view, key, stage, stages) {
  const { ctx } = view;
  const doc = view.st.detail.document || {};
  const out = [];
  const has = ((doc.prompts || {}).items || []).length > 0;
  const done = FINISHED.includes(stage.state);
  if (stage.state === 'wait') return out;
  if (key === 'material' || key === 'range') out.push(ctx.button(done ? '修改' : '去设置', () => view.showTab(key)));
  if (key === 'prompts') {
    out.push(ctx.button(view.writeLabel(stages), () => view.writePrompts(), 'primary'));
    if (has) out.push(ctx.button('查看提示词', () => view.showTab('generate')));
  }
  if (key === 'generate') out.push(ctx.button(done ? '查看视频' : '去生成', () => view.showTab('generate')));
  if (key === 'compose') {
    if (stage.state !== 'done') out.push(ctx.button(stage.state === 'error' ? '重新合成' : '合成成片', view.compose, 'primary'));
    else out.push(ctx.button('查看成片', () => view.showTab('result')));
  }
  if (key === 'result') out.push(ctx.button(done ? '查看成片' : '去选片导出', () => view.showTab('result')));
  return out;
}

export function headlineAction(view, next, stages) {
  const { ctx } = view;
  switch (next) {
    case 'prompts':
      return [ctx.button(view.writeLabel(stages), () => view.writePrompts(), 'primary'), ctx.button('直接去豆包', view.goDoubao)];
    case 'generate':
      return [ctx.button('去生成', () => view.showTab('generate'), 'primary')];
    case 'compose':
      return [ctx.button('合成成片', view.compose, 'primary')];
    case 'result':
      return [ctx.button('去选片导出', () => view.showTab('result'), 'primary')];
    case 'range':
      return [ctx.button('去选区间', () => view.showTab('range'), 'primary')];
    case 'material':
      return [ctx.button('去准备素材', () => view.showTab('material'), 'primary')];
    default:
      return [];
  }
}

export function headline(view, kind, stages) {
  const { ctx } = view;
  const detail = view.st.detail;
  const doc = detail.document || {};
  const keys = kind.stages.map(([k]) => k);
  const next = nextStage(kind, stages);
  const percent = ctx.kit.stagePercent(stages, keys, FINISHED);
  const box = view.text('section', 'studio-headline mt-4 flex items-center gap-6 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  const ring = view.text('div', 'studio-ring grid h-20 w-20 shrink-0 place-items-center rounded-full');
  ring.style.background = `conic-gradient(#2563eb ${percent * 3.6}deg, rgba(148,163,184,0.25) 0deg)`;
  const inner = view.text('div', 'grid h-16 w-16 place-items-center rounded-full bg-white text-lg font-bold dark:bg-ink-900', `${percent}%`);
  ring.appendChild(inner);
  box.appendChild(ring);
  const body = view.text('div', 'flex-1');
  const stage = kind.stages.find(([k]) => k === next);
  body.appendChild(view.text('div', 'text-xs text-slate-500 dark:text-slate-400', ctx.kit.stepKicker(keys, next, !next)));
  body.appendChild(view.text('h3', 'studio-next mt-1 text-lg font-semibold', stage ? '下一步：' + stage[1] : '全部完成，可以导出成片'));
  if (next && kind.guides[next]) body.appendChild(view.text('p', 'mt-1 text-sm text-slate-600 dark:text-slate-300', kind.guides[next]));
  const figures = view.text('div', 'mt-3 flex flex-wrap gap-4 text-sm text-slate-600 dark:text-slate-300');
  const finished = keys.filter((k) => FINISHED.includes((stages[k] || {}).state)).length;
  const replacement = isReplacement(detail.project.category);
  const span = replacement
    ? typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number'
      ? `区间 ${(doc.end_seconds - doc.start_seconds).toFixed(1)} 秒`
      : '区间未设置'
    : `时长 ${wantedSeconds(detail)} 秒`;
  for (const f of [`已完成 ${finished}/${keys.length} 步`, `提示词 ${((doc.prompts || {}).items || []).length} 种`,
    `视频 ${(doc.clips || []).length} 个`, span]) {
    figures.appendChild(view.text('span', 'studio-figure', f));
  }
  body.appendChild(figures);
  box.appendChild(body);
  if (!view.busy()) {
    const actions = view.text('div', 'flex shrink-0 flex-col gap-2');
    for (const b of view.headlineAction(next, stages)) actions.appendChild(b);
    box.appendChild(actions);
  }
  return box;
}

export function stageList(view, kind, stages) {
  const list = view.text('ol', 'studio-stages mt-4 grid gap-3');
  list.style.gridTemplateColumns = `repeat(${kind.stages.length}, minmax(0, 1fr))`;
  const noActions = view.busy();
  for (const [key, title, description] of kind.stages) {
    const s = stages[key] || { state: 'wait', note: '' };
    const li = view.text('li', 'studio-stage rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
    li.dataset.stage = key;
    li.dataset.state = s.state;
    const head = view.text('div', 'flex items-center justify-between gap-2');
    head.appendChild(view.text('span', 'font-semibold', title));
    head.appendChild(view.text('span', s.state === 'error' ? 'text-xs text-red-600' : 'text-xs text-slate-500 dark:text-slate-400', STATE_LABELS[s.state] || ''));
    li.appendChild(head);
    li.appendChild(view.text('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', description));
    if (s.note) li.appendChild(view.text('p', s.state === 'error' ? 'studio-note mt-2 text-sm text-red-600' : 'studio-note mt-2 text-sm', s.note));
    if (s.state === 'run') {
      const bar = view.text('div', 'mt-2 h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
      const fill = view.text('div', 'h-full rounded-full bg-blue-500');
      fill.style.width = `${Math.round((s.progress || 0) * 100)}%`;
      bar.appendChild(fill);
      li.appendChild(bar);
    }
    if (!noActions) {
      const row = view.text('div', 'mt-3 flex flex-wrap gap-2');
      for (const b of view.stageActions(key, s, stages)) row.appendChild(b);
      if (row.childNodes.length) li.appendChild(row);
    }
    list.appendChild(li);
  }
  return list;
}

export function modeSwitch(view) {
  const { ctx } = view;
  const box = view.text('div', 'studio-mode inline-flex rounded-xl border border-slate-200 p-0.5 dark:border-slate-700');
  for (const [mode, label] of [['manual', '手动制作'], ['auto', '自动制作']]) {
    const b = ctx.button(label, () => view.setMode(mode), view.st.mode === mode ? 'primary' : 'secondary');
    b.dataset.mode = mode;
    box.appendChild(b);
  }
  return box;
}
