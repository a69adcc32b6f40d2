// The series home's tab 人物: the series' characters with their pictures,
// edited or deleted; added from the episodes' frames or a local image.
import { openFrames } from './frames.js';

export function castTab(home) {
  const { context } = home;

  function drawCast(mine, root) {
    const chars = mine.data.characters || [];
    const head = context.el('div', 'flex flex-wrap items-center gap-2');
    head.append(context.el('h4', 'mr-auto font-semibold', '人物参考 · ' + chars.length),
      context.button('从画面中选人物', () => openFrames(mine.data, () => home.refreshHome(mine)), 'secondary'),
      context.button('添加本地图片', async () => { if (await context.addCharacter(mine.id)) await home.refreshHome(mine); }, 'secondary'));
    root.appendChild(head);
    if (!chars.length) {
      root.appendChild(context.el('p', 'mt-3 text-sm text-slate-500 dark:text-slate-400', '完成「识别人物」，或从画面中手动选取、添加本地参考图。'));
      return;
    }
    const grid = context.el('div', 'mt-3 grid grid-cols-4 gap-3');
    for (const c of chars) {
      const card = context.el('div', 'drama-character design-card');
      card.dataset.characterId = c.id;
      const img = document.createElement('img');
      img.className = 'aspect-square w-full rounded-lg object-cover';
      img.alt = c.name || '';
      img.src = context.media(mine.id, 'character', c.id) + '?v=' + encodeURIComponent(c.updated_at || '');
      const actions = context.el('div', 'mt-2 flex gap-2');
      const lock = home.seriesLock(mine);
      actions.append(
        lock.guard(context.button('编辑', async () => {
          if (home.plotEdited(mine)) await home.savePlot(mine, home.plotText(mine));
          if (await context.editCharacter(c)) await home.refreshHome(mine);
        }, 'secondary')),
        lock.guard(context.button('删除', async () => {
          if (!(await context.confirm('删除人物', '删除人物“' + c.name + '”？正在被视频选用的人物需要先取消选择。', { destructive: true }))) return;
          await context.api().DeleteDramaCharacter(mine.id, c.id);
          await home.refreshHome(mine);
        }, 'danger')));
      card.append(img, context.el('p', 'mt-2 font-medium', c.name), context.el('p', 'text-xs text-slate-500 dark:text-slate-400', c.description || '未填写描述'), actions);
      grid.appendChild(card);
    }
    root.appendChild(grid);
  }

  return { drawCast };
}
