// The clips' tab ("片段"): the videos imported into the project, where
// each is used, and laying them into the storyboards in order.
import * as kit from '../../shared/kit.js';
import { longClips, longShots } from '../../shared/shots.js';
import { player } from './parts.js';
import { shotClip, json, through } from './rules.js';

export function makeClips(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { isLive, planEdits, change, autoStep, moreOf } = through(view);

  async function importClips(s, paths) {
    const ok = await change(
      s,
      () =>
        Array.isArray(paths) && paths.length
          ? ctx.api().ImportProjectAssets({ project_id: s.id, role: 'storyboard-video', paths })
          : ctx.api().ChooseAndImportProjectAssets(s.id, 'storyboard-video', true),
      '片段已导入',
    );
    if (ok && s.mode === 'auto' && isLive(s)) autoStep(s);
  }

  async function layClips(s) {
    const clips = longClips(s.workspace);
    const shots = longShots(s.workspace);
    const used = new Set(shots.map((x) => x.video_path).filter((x) => x));
    // In clip order: the order the clips tab lists them.
    const free = clips.filter((c) => !used.has(c.path));
    if (!free.length) return;
    const empty = shots.filter((x) => !shotClip(x, clips));
    await change(
      s,
      async () => {
        for (const clip of free) {
          let target = empty.shift();
          if (!target) {
            const d = Number(clip.duration_seconds);
            target = await ctx.api().CreateStoryboard({
              project_id: s.id,
              duration_seconds: Math.max(1, Number.isFinite(d) && d > 0 ? Math.round(d) : 10),
              status: 'pending',
            });
          }
          await ctx.api().AttachAssetToStoryboard(s.id, clip.id, target.id, 'video');
        }
      },
      `已把 ${free.length} 段视频按顺序放入分镜`,
    );
  }

  function clipBlocks(s) {
    const w = s.workspace;
    const clips = longClips(w);
    const shots = longShots(w);
    const plan = planEdits(s);
    const head = () => {
      const top = el('div', 'col-span-full space-y-4');
      const row = el('div', 'flex items-center justify-between gap-3');
      const actions = el('div', 'flex gap-2');
      actions.appendChild(plan.guard(button('导入片段', () => importClips(s), 'primary')));
      if (s.mode === 'auto' && clips.length) actions.appendChild(plan.guard(button('按顺序放入分镜', () => layClips(s))));
      row.append(el('p', 'text-sm text-slate-500 dark:text-slate-400', clips.length ? `已导入 ${clips.length} 段视频。` : '还没有片段。支持 MP4、MOV、MKV、WebM，可以一次选多个。'), actions);
      top.append(plan.note(), row);
      return top;
    };
    const blocks = [{ key: '#head', sig: json([clips.length, s.mode]), build: head }];
    // The storyboard that uses each clip, found once for the whole list.
    const users = new Map();
    for (const x of shots) if (x.video_path && !users.has(x.video_path)) users.set(x.video_path, x.sequence_num);
    const { items, more } = kit.listWindow(clips, s.shown.clips, moreOf(s, 'clips', '段视频', '显示更多片段'));
    for (const c of items) {
      const user = users.has(c.path) ? users.get(c.path) : null;
      blocks.push({ key: c.id, sig: json([c, user]), build: () => clipCard(s, c, user) });
    }
    if (more) blocks.push(more);
    blocks.push({ key: '#drop', sig: '', build: () => {
      const drop = el('div', 'col-span-full rounded-2xl border-2 border-dashed border-slate-300 p-8 text-center text-sm text-slate-500 dark:border-slate-700', '把视频文件拖到这里导入');
      drop.dataset.fileDropTarget = 'true';
      return drop;
    } });
    return blocks;
  }

  function clipCard(s, c, user) {
    const plan = planEdits(s);
    const card = el('div', 'space-y-2 rounded-2xl border border-slate-200 p-3 dark:border-slate-800');
    card.dataset.clipId = c.id;
    card.dataset.itemId = c.id;
    const v = player(ctx.media(s.id, 'asset', c.id), true);
    const d = Number(c.duration_seconds);
    const name = el('p', 'text-sm font-medium break-all');
    name.textContent = c.original_name || c.id;
    // Where the clip is used, and its delete button beside it.
    const foot = el('div', 'flex items-center justify-between gap-3');
    foot.append(el('span', 'text-xs', user !== null ? '用在分镜 ' + user : '未使用'),
      plan.guard(button('删除', async () => {
        if (!(await ctx.confirm('删除片段', '这段视频会从项目里删除。', { destructive: true }))) return;
        await change(s, () => ctx.api().DeleteAsset(s.id, c.id));
      }, 'danger')));
    card.append(v, name, el('p', 'text-xs text-slate-500', Number.isFinite(d) && d > 0 ? `${d.toFixed(1)} 秒` : '时长未知'), foot);
    return card;
  }

  return { importClips, layClips, clipBlocks };
}
