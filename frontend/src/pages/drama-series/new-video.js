// The new-video dialog of a series: its name and target length (as the
// published field rules set them), and the video made with the chosen
// characters.
import ctx from '../../shared/context.js';
import { durations, formatDuration } from '../../shared/state.js';
import { CloudUI } from '../../frame/cloud-config.js';

function publishedDuration(offered) {
  const ui = CloudUI;
  const v = ui ? Number(ui.projectValue('drama-video', 'duration_seconds', NaN)) : NaN;
  if (Number.isFinite(v) && v > 0) return v;
  if (!offered || offered.includes(30)) return 30;
  return offered[0];
}

// CreateDramaVideo, then the chosen characters, then the figures.
export async function makeVideo(series, title, seconds, characters) {
  let video = await ctx.api().CreateDramaVideo(series.id, title, seconds);
  if (Array.isArray(characters) && characters.length) {
    video = await ctx.api().SaveDramaVideo({ ...video, character_ids: characters.map((c) => c.id) });
  }
  await ctx.refreshStats();
  return video;
}

// The new-video dialog; the new video, or null.
export async function createVideo(series, characters) {
  const ui = CloudUI;
  const offered = (ui ? ui.options('drama-video', 'duration_seconds', durations) : durations).map(Number).filter((n) => n > 0);
  const name = ctx.field('视频名称', ui ? ui.projectValue('drama-series', 'video_title', series.title) : series.title);
  name.input.maxLength = 120;
  if (ui) ui.bindField(name.input, 'drama-series', 'video_title', false);
  const wrap = ctx.el('label', 'block text-sm');
  wrap.appendChild(ctx.el('span', 'mb-1 block text-slate-600 dark:text-slate-300', '目标时长'));
  const select = document.createElement('select');
  select.className = 'design-input';
  const chosen = publishedDuration(offered);
  for (const s of offered) {
    const o = document.createElement('option');
    o.value = String(s);
    o.textContent = formatDuration(s) + ' · ' + s / 15 + ' 段';
    o.selected = s === chosen;
    select.appendChild(o);
  }
  if (ui) ui.bindField(select, 'drama-video', 'duration_seconds', false);
  wrap.appendChild(select);
  const body = ctx.el('div', 'space-y-3');
  body.append(name.wrap, ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', '目标时长，每段按 15 秒编写分镜'), wrap);
  let made = null;
  await ctx.dialog('新建视频', body, [
    { text: '取消', value: null, kind: 'secondary' },
    {
      text: '开始创作',
      kind: 'primary',
      run: async () => {
        made = await makeVideo(series, name.input.value.trim() || series.title, Number(select.value), characters);
        return true;
      },
    },
  ]);
  return made;
}
