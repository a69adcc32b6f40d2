// The library of a studio kind: its projects and "＋ 新建".
import { storeMode, studioKinds } from './rules.js';

// The library of a kind: its projects and "＋ 新建".
export async function renderLibrary(view, category) {
  const { ctx } = view;
  const kind = studioKinds[category];
  const page = document.getElementById('page-' + category);
  if (!kind || !page) return;
  let mode = 'manual';
  const wrap = view.text('div', 'mx-auto max-w-6xl px-8 py-8');
  const modes = view.text('div', 'mt-4 inline-flex rounded-xl border border-slate-200 p-0.5 dark:border-slate-700');
  const drawModes = () => {
    modes.replaceChildren();
    for (const [m, label] of [['manual', '手动制作'], ['auto', '自动制作']]) {
      const b = ctx.button(label, () => {
        mode = m;
        drawModes();
      }, mode === m ? 'primary' : 'secondary');
      b.dataset.mode = m;
      modes.appendChild(b);
    }
  };
  drawModes();
  const create = ctx.button('＋ 新建' + kind.name, async () => {
    const made = await ctx.api().CreateProject({ category, title: kind.name, duration: '15 秒', status: '准备素材' });
    storeMode(made.id, mode);
    await ctx.refreshStats();
    await view.openProject(made.id);
  }, 'primary');
  let items = [];
  try {
    items = (await ctx.api().ListProjects(category)) || [];
  } catch (e) {
    ctx.toast(e);
  }
  wrap.appendChild(ctx.kit.launchHero(ctx, {
    view: category,
    title: kind.hero, highlight: kind.name, stats: ctx.kit.projectStats(items),
    steps: kind.stages.map(([, title]) => title), body: [modes], actions: [create],
  }));
  wrap.appendChild(ctx.kit.projectShelf(ctx, { title: '我的' + kind.name, items, open: (item) => view.openProject(item.id) }));
  page.replaceChildren(wrap);
}
