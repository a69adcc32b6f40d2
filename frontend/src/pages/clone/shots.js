// The shots tab ("镜头") and the lines tab ("台词"): the cut shots with their
// key frames and lines, and the transcript line by line.
import { cloneShots, cutRevision, timecode } from './rules.js';

export function shotsTab(studio, v) {
  const { el } = studio;
  const d = v.detail;
  const doc = d.document || {};
  const shots = cloneShots(d);
  const box = el('div', 'space-y-3');
  if (!shots.length) return el('p', 'text-slate-500', '完成「拆解视频」后，在这里查看每个镜头。');
  box.appendChild(el('p', '', `共 ${shots.length} 个镜头` + (doc.transcript_state === 'no_audio' ? '，原视频没有识别到台词' : '')));
  for (const s of shots) {
    const card = el('div', 'flex gap-3 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
    const start = Number(s.source_start_seconds) || 0;
    const len = Number(s.source_duration_seconds) || 0;
    const info = el('div');
    info.append(
      el('div', 'font-semibold', `镜头 ${s.sequence_num} · ${len.toFixed(1)}s`),
      el('div', 'text-xs text-slate-500', `${timecode(start)} - ${timecode(start + len)}`),
      el('p', 'text-sm', linesOfShot(v, s) || '无台词'),
    );
    card.append(frame(studio, v, s), info);
    box.appendChild(card);
  }
  return box;
}

export function linesTab(studio, v) {
  const { el } = studio;
  const d = v.detail;
  const doc = d.document || {};
  const box = el('div', 'space-y-3');
  const lines = doc.transcript || [];
  if (!lines.length) return el('p', 'text-slate-500', doc.transcript_state === 'no_audio' ? '原视频没有识别到台词。' : '完成「拆解视频」后，在这里查看逐句台词。');
  for (const c of lines) box.appendChild(el('p', 'text-sm', `${timecode(c.start_seconds)} - ${timecode(c.end_seconds)}  ${c.text}`));
  return box;
}

export function linesOfShot(v, shot) {
  const start = Number(shot.source_start_seconds) || 0;
  const end = start + (Number(shot.source_duration_seconds) || 0);
  return (v.detail.document?.transcript || []).filter((c) => c.start_seconds < end && c.end_seconds > start).map((c) => c.text).join(' ');
}

export function frame(studio, v, shot) {
  const { ctx, el } = studio;
  if (v.detail.document?.frames_revision !== cutRevision(v.detail)) return el('div', 'h-24 w-40 rounded bg-slate-200 dark:bg-slate-700');
  const img = document.createElement('img');
  img.className = 'h-24 w-40 rounded object-cover';
  img.src = ctx.media(v.id, 'clone-frame', shot.id) + '?v=' + encodeURIComponent(v.detail.document.frames_revision);
  return img;
}
