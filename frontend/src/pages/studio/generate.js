// The generate tab: the prompt panel, the clips that came back and the
// slot the Doubao window is placed over.
import { chosenPrompt, isCreationVideo, isReplacement } from './rules.js';

export function clipRow(view, clip) {
  const { ctx } = view;
  const doc = view.st.detail.document;
  const row = view.text('div', 'studio-clip flex items-center gap-3 rounded-xl border border-slate-200 p-2 dark:border-slate-800');
  row.dataset.clipId = clip.id;
  row.dataset.itemId = clip.id;
  const video = document.createElement('video');
  video.className = 'h-24 w-40 rounded bg-black';
  video.controls = true;
  video.preload = 'metadata';
  video.src = ctx.media(view.st.id, 'asset', clip.asset_id);
  row.appendChild(video);
  const chosen = doc.selected === clip.id;
  const pick = ctx.button(chosen ? '已选用' : '选用这个', () => view.afterChange(() => ctx.api().SelectStudioClip(view.st.id, clip.id)),
    chosen ? 'primary' : 'secondary');
  pick.dataset.focusKey = 'clip-pick';
  if (chosen) {
    pick.disabled = true;
    pick.dataset.unavailable = 'true';
  }
  row.appendChild(pick);
  row.appendChild(ctx.button('删除', async () => {
    if (!(await ctx.confirm('删除视频', '这个视频文件会被删除。', { destructive: true }))) return;
    await view.afterChange(() => ctx.api().RemoveStudioClip(view.st.id, clip.id));
  }, 'danger'));
  return row;
}

export function generateTab(view) {
  const { ctx } = view;
  const detail = view.st.detail;
  const doc = detail.document || {};
  const items = (doc.prompts || {}).items || [];
  const item = chosenPrompt(detail);
  const box = view.text('div', 'mt-4 grid grid-cols-2 gap-4');
  const left = view.text('div', 'space-y-4');
  const creation = isCreationVideo(detail);
  const replacement = isReplacement(detail.project.category);
  const picture = !!doc.image_asset_id || (creation && (detail.assets || []).length > 0);
  const stale = !!doc.prompts && !detail.prompts_fresh && !creation;
  const steps = creation
    ? [picture ? '打开参考图文件夹，按需将图片拖入豆包' : null, '发到豆包，点发送', '下载视频，自动回到这里'].filter((s) => s)
    : [replacement ? '打开素材文件夹，把参考图和片段拖进豆包' : '打开素材文件夹，把图片拖进豆包',
        '发到豆包，点发送', '下载视频，自动回到这里'];
  const panel = ctx.kit.promptPanel(ctx, {
    kicker: '提示词 · ' + ((item && item.title) || ''),
    title: stale ? '素材改过了，建议重新写' : '',
    text: item ? view.st.edits.get(item.id, item.prompt) ?? item.prompt : '',
    maxLength: 2400,
    change: (t) => {
      if (item) view.st.edits.set(item.id, item.prompt, t);
    },
    send: () => view.sendToDoubao(),
    steps,
  });
  if (items.length > 1) {
    const other = view.text('div', 'mt-2 flex flex-wrap gap-2 text-sm');
    other.appendChild(view.text('span', 'text-slate-500', '换一种：'));
    for (const i of items.filter((x) => x !== item)) {
      other.appendChild(ctx.button(i.title || i.id, () => view.afterChange(() => ctx.api().SetStudioPrompt(view.st.id, i.id))));
    }
    panel.root.appendChild(other);
  }
  const extra = view.text('div', 'mt-3 flex flex-wrap gap-2');
  if (creation) {
    if (picture) extra.appendChild(ctx.button('打开参考图文件夹', view.prepareMaterials));
  } else {
    const writing = view.st.live.prompts && view.st.live.prompts.state === 'run';
    const write = ctx.button(writing ? 'AI 正在写…' : items.length ? '重新写' : 'AI 写提示词', () => view.writePrompts(),
      !items.length || stale ? 'primary' : 'secondary');
    if (writing) {
      write.disabled = true;
      write.dataset.unavailable = 'true';
    }
    const folder = ctx.button('打开素材文件夹', view.prepareMaterials);
    if (!items.length || stale) extra.append(write, folder);
    else extra.append(folder, write);
  }
  if (extra.childNodes.length) panel.root.appendChild(extra);
  left.appendChild(panel.root);

  const clips = doc.clips || [];
  const card = view.text('section', 'rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  const head = view.text('div', 'flex items-center justify-between');
  head.appendChild(view.text('h4', 'font-semibold', '生成的视频 · ' + clips.length));
  head.appendChild(ctx.button('导入本地视频', () => view.chooseFile('clip')));
  card.appendChild(head);
  if (!clips.length) card.appendChild(view.text('p', 'mt-2 text-sm text-slate-500', '在豆包里下载视频后会出现在这里，也可以把视频文件拖到页面里。'));
  const list = view.text('div', 'mt-3 space-y-2');
  for (const c of clips) list.appendChild(view.clipRow(c));
  card.appendChild(list);
  card.appendChild(view.text('div', 'mt-3 rounded-xl border border-dashed border-slate-300 p-4 text-center text-sm text-slate-400 dark:border-slate-700 dark:text-slate-500', '把视频拖到这里'));
  left.appendChild(card);
  box.appendChild(left);

  const right = view.text('div', 'space-y-2');
  const bar = view.text('div', 'flex items-center gap-2 text-sm');
  bar.appendChild(view.text('span', 'font-semibold', '豆包'));
  bar.appendChild(ctx.button('−', () => view.setZoom(view.st.zoom - 0.05)));
  bar.appendChild(view.text('span', 'studio-zoom', `${Math.round(view.st.zoom * 100)}%`));
  bar.appendChild(ctx.button('+', () => view.setZoom(view.st.zoom + 0.05)));
  bar.appendChild(ctx.button('重置', () => view.setZoom(0.75)));
  right.appendChild(bar);
  const slot = view.text('div', 'grid h-[560px] place-items-center rounded-2xl border border-dashed border-slate-300 text-sm text-slate-400 dark:border-slate-700 dark:bg-ink-900 dark:text-slate-500', '点「发到豆包」，豆包会在这里打开');
  slot.id = 'studio-doubao-slot';
  right.appendChild(slot);
  box.appendChild(right);
  return box;
}
