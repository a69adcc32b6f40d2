// The settings tab ("设置"): the frame, the lengths, the style, subtitles
// and tail frames of the finished video.
import { labelled } from './parts.js';
import { through } from './rules.js';

export function makeSettings(view) {
  const { ctx } = view;
  const { el } = ctx;
  const { settingsEdits } = through(view);

  function settingsTab(s) {
    const e = settingsEdits(s);
    const settings = e.work;
    const wrap = el('div', 'max-w-xl space-y-3 pt-4');
    const title = el('div', 'flex items-center gap-3');
    title.append(el('h4', 'font-semibold', '成片设置'), e.status());
    wrap.append(title, e.note());
    const number = (v) => Number(v);
    // A segment longer than the target, or none, is refused: the field goes back to the stored value.
    const lengths = (v, work) => {
      const target = Number(work.target_duration_seconds ?? 300);
      const segment = Number(work.segment_duration_seconds ?? 10);
      return !(segment > 0) || segment > target ? '每段时长需要大于 0，且不超过目标时长' : '';
    };
    const aspect = document.createElement('select');
    aspect.className = 'design-input';
    for (const [v, label] of [['9:16', '竖屏 9:16'], ['16:9', '横屏 16:9'], ['1:1', '方形 1:1']]) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      aspect.appendChild(o);
    }
    aspect.value = settings.aspect_ratio || '9:16';
    e.bind(aspect, 'aspect_ratio', { format: (v) => v || '9:16' });
    wrap.appendChild(labelled('画幅', aspect));
    const target = ctx.field('目标时长（秒）', settings.target_duration_seconds ?? 300, null, 'number');
    e.bind(target.input, 'target_duration_seconds', { parse: number, format: (v) => v ?? 300, refuse: lengths });
    const segment = ctx.field('每段时长（秒）', settings.segment_duration_seconds ?? 10, null, 'number');
    e.bind(segment.input, 'segment_duration_seconds', { parse: number, format: (v) => v ?? 10, refuse: lengths });
    const style = ctx.field('风格', settings.style ?? '写实', null, 'text');
    e.bind(style.input, 'style', { parse: (v) => v.trim() || '写实', format: (v) => v ?? '写实' });
    const subtitles = ctx.field('加字幕', settings.subtitles_enabled !== false, null, 'checkbox');
    e.bind(subtitles.input, 'subtitles_enabled', { format: (v) => v !== false });
    const tails = ctx.field('提取尾帧', settings.extract_tail_frames !== false, null, 'checkbox');
    e.bind(tails.input, 'extract_tail_frames', { format: (v) => v !== false });
    wrap.append(target.wrap, segment.wrap, style.wrap, subtitles.wrap,
      el('p', 'text-xs text-slate-500', '用每个分镜的「字幕」生成字幕'), tails.wrap,
      el('p', 'text-xs text-slate-500', '保存每段的最后一帧，方便下一段接着生成'));
    return wrap;
  }

  return { settingsTab };
}
