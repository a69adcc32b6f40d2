// The analysis tab ("解析"): what the AI read from the shots, and the
// structure's beats as a bar of their lengths.
import { cloneGuides, cloneShots, currentAnalysis, deriveCloneStages } from './rules.js';
import { steps } from './steps.js';

const beatColours = ['bg-rose-400', 'bg-amber-400', 'bg-emerald-400', 'bg-sky-400', 'bg-violet-400', 'bg-slate-400'];

export function analysisTab(studio, v) {
  const { el, button } = studio;
  const d = v.detail;
  const doc = d.document || {};
  const shots = cloneShots(d);
  const box = el('div', 'space-y-3');
  const a = currentAnalysis(d);
  if (!a) {
    box.appendChild(el('p', 'text-slate-500', doc.analysis ? '镜头已重新拆解，之前的解析已过期。' : cloneGuides.analyze));
    if (deriveCloneStages(d, v.running).analyze.state === 'ready') box.appendChild(button('开始 AI 解析', () => steps.analyze(studio, v), 'primary'));
    return box;
  }
  const when = a.created_at ? new Date(a.created_at).toLocaleString('zh-CN', { hour12: false }) : '';
  box.append(el('p', 'text-xs text-slate-500', '解析于' + when + '。每个镜头的画面解析在「对照编辑」左侧。'), button('重新解析', () => steps.analyze(studio, v)));
  for (const [title, value] of [['内容概括', a.summary], ['题材', a.topic], ['开头钩子', a.hook], ['爆点', (a.highlights || []).join('；')], ['文案风格', a.style], ['剪辑节奏', a.rhythm]]) {
    const card = el('div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
    card.append(el('div', 'text-xs text-slate-500', title), el('p', 'text-sm', value || ''));
    box.appendChild(card);
  }
  const beats = el('div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
  beats.appendChild(el('div', 'text-xs text-slate-500', `结构 · ${(a.structure || []).length} 段`));
  const secsOf = (b) => shots.filter((s) => s.sequence_num >= b.from_shot && s.sequence_num <= b.to_shot).reduce((n, s) => n + (Number(s.source_duration_seconds) || 0), 0);
  const total = (a.structure || []).reduce((n, b) => n + secsOf(b), 0) || 1;
  const bar = el('div', 'mt-2 flex h-3 overflow-hidden rounded-full');
  (a.structure || []).forEach((b, i) => {
    const part = el('div', beatColours[i % beatColours.length]);
    part.style.flexGrow = String(Math.max(0.02, secsOf(b) / total));
    bar.appendChild(part);
  });
  beats.appendChild(bar);
  for (const b of a.structure || []) {
    const range = b.to_shot > b.from_shot ? `镜头 ${b.from_shot}–${b.to_shot}` : `镜头 ${b.from_shot}`;
    const item = el('p', 'mt-1 text-sm');
    item.append(el('span', 'font-medium', b.name + ' '), document.createTextNode(`${range} · ${secsOf(b).toFixed(1)} 秒 ${b.purpose || ''}`));
    beats.appendChild(item);
  }
  box.appendChild(beats);
  return box;
}
