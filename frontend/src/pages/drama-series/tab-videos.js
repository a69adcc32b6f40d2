// The series home's tab 视频项目: the series' videos, opened, deleted or
// made new.
import { formatDuration } from '../../shared/state.js';
import { createVideo } from './new-video.js';

export function videosTab(home) {
  const { context } = home;

  function drawVideos(mine, root) {
    const videos = mine.data.videos || [];
    const eps = mine.data.episodes || [];
    const head = context.el('div', 'flex items-center gap-2');
    const create = context.button('新建视频', async () => {
      const v = await createVideo(mine.data.series, mine.data.characters || []);
      if (v) await context.openVideo(v.id);
    }, 'primary');
    if (!eps.length) {
      create.disabled = true;
      create.dataset.unavailable = 'true';
    }
    head.append(context.el('h4', 'mr-auto font-semibold', '视频项目 · ' + videos.length), create);
    root.appendChild(head);
    if (!videos.length) {
      root.appendChild(context.el('p', 'mt-3 text-sm text-slate-500 dark:text-slate-400',
        eps.length ? '还没有视频项目，点击「进入写梗概」或「新建视频」开始创作。' : '视频导入完成后即可新建项目。'));
      return;
    }
    const list = context.el('div', 'mt-3 grid grid-cols-3 gap-3');
    for (const v of videos) {
      const card = context.el('div', 'design-card');
      card.dataset.videoId = v.id;
      const actions = context.el('div', 'mt-3 flex gap-2');
      actions.append(
        context.button('继续创作', () => context.openVideo(v.id), 'primary'),
        home.videoLock(mine, v.id).guard(context.button('删除', async () => {
          if (!(await context.confirm('删除视频', '将删除“' + v.title + '”及其本地素材、草稿和成片。', { destructive: true }))) return;
          await context.api().DeleteDramaVideo(v.id);
          await context.refreshStats();
          await home.refreshHome(mine);
        }, 'danger')));
      card.append(context.el('p', 'font-medium', v.title),
        context.el('p', 'text-xs text-slate-500 dark:text-slate-400', '目标 ' + formatDuration(v.duration_seconds) + ' · ' + (v.segments || []).length + ' 段'), actions,
        home.videoLock(mine, v.id).note());
      list.appendChild(card);
    }
    root.appendChild(list);
  }

  return { drawVideos };
}
