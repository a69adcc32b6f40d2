// An episode's last step: the episode composed from its clips, with
// subtitles or without, exported, and the next episode written.
import { MAX_EPISODES, units } from './rules.js';
import { alive, reread, save, storedEpisode } from './draft.js';
import { modelButton, nextLabel, text } from './controls.js';
import { writeNext } from './header.js';

export function finalStep(hot, ep) {
  const { ctx } = hot;
  const box = text(hot, 'div', 'mt-4 space-y-3');
  const stored = storedEpisode(hot, ep.number) || {};
  const job = (hot.st.detail && hot.st.detail.job) || {};
  box.appendChild(text(hot, 'h3', 'text-lg font-semibold', `第 ${ep.number} 集成片`));
  const missing = units(ep).filter((u) => !u.item.clip_asset_id).length;
  if (missing) box.appendChild(text(hot, 'p', 'text-sm text-amber-600', `还有 ${missing} 个没有视频，先在「豆包出片」里补齐。`));
  const check = document.createElement('label');
  check.className = 'flex items-center gap-2 text-sm';
  const cb = document.createElement('input');
  cb.type = 'checkbox';
  cb.checked = hot.st.subtitles;
  cb.addEventListener('change', () => (hot.st.subtitles = cb.checked));
  check.append(cb, text(hot, 'span', '', '按台词加字幕'));
  box.appendChild(check);
  const label = job.running ? '正在合成…' : stored.output ? '重新合成本集' : '合成本集';
  const b = ctx.button(label, async () => {
    const s = hot.st;
    await save(hot, true);
    if (!alive(hot, s)) return;
    await ctx.api().ComposeHotDramaEpisode(s.id, ep.number, s.subtitles);
    if (!(await reread(hot, s))) return;
    hot.startWatcher();
    hot.paint();
  }, 'primary', true);
  b.disabled = !!job.running || missing > 0;
  b.dataset.focusKey = 'compose-episode';
  box.appendChild(b);
  box.appendChild(text(hot, 'p', 'text-xs text-slate-500', '合成在本机进行，成片带有 AI 生成标识。'));
  if (job.error) box.appendChild(text(hot, 'p', 'text-sm text-rose-600', job.error));
  else if (job.running || job.message) {
    box.appendChild(text(hot, 'p', 'text-sm', `${job.message || '正在合成'} · ${Math.round((job.progress || 0) * 100)}%`));
  }
  if (stored.output) {
    const v = document.createElement('video');
    v.controls = true;
    v.className = 'max-h-96 rounded-xl';
    v.src = ctx.media(hot.st.id, 'hot-episode', String(ep.number)) + '?v=' + encodeURIComponent(stored.output);
    box.appendChild(v);
    const row = text(hot, 'div', 'flex gap-2');
    row.appendChild(ctx.button('导出本集', async () => {
      const s = hot.st;
      const p = await ctx.api().ExportHotDramaEpisode(s.id, ep.number);
      if (p && alive(hot, s)) ctx.toast('已导出到 ' + p);
    }, 'primary'));
    row.appendChild(ctx.button('打开项目文件夹', () => ctx.api().OpenProjectFolder(hot.st.id)));
    box.appendChild(row);
  }
  const eps = hot.st.draft.episodes || [];
  if (eps.length && eps[eps.length - 1].number === ep.number && eps.length < MAX_EPISODES) {
    box.appendChild(modelButton(hot, `写第 ${eps.length + 1} 集`, nextLabel(hot), () => writeNext(hot), 'secondary'));
  }
  return box;
}
