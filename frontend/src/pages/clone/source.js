// The source tab ("原视频"): the source video and where it came from.
import * as kit from '../../shared/kit.js';
import { platformLabels } from './rules.js';

export function sourceTab(studio, v) {
  const { ctx, el } = studio;
  const d = v.detail;
  const doc = d.document || {};
  const box = el('div', 'space-y-3');
  if (!d.source) return el('p', 'text-slate-500', '获取视频后，在这里查看原视频和来源信息。');
  const video = document.createElement('video');
  video.controls = true;
  video.className = 'max-h-96 rounded';
  video.src = ctx.media(v.id, 'asset', d.source.id);
  const rows = kit.heroPanel('');
  rows.set([
    ['来源', platformLabels[doc.source?.platform] || '视频'],
    ['标题', doc.source?.title || d.source.original_name || ''],
    ['作者', doc.source?.author || ''],
    ['时长', kit.formatDuration(d.source.duration_seconds)],
    ['分辨率', `${d.source.width} × ${d.source.height}`],
    ...(doc.source?.page_url || doc.source?.url ? [['链接', doc.source.page_url || doc.source.url]] : []),
  ]);
  box.append(video, rows.root);
  return box;
}
