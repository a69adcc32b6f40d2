// The teaching page's entrance: the two ways in (跟着学, 自由制作), the free
// projects, and the course's stages with their lessons.
import { STAGES } from './course.js';
import { button, openLesson, refresh, workbench } from './actions.js';

export function portal(teach, box) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const grid = el('div', 'mt-6 grid grid-cols-2 gap-4');
  const card = (title, note, mode) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'home-card';
    b.append(el('span', 'home-card-title', title), el('span', 'home-card-note', note));
    b.addEventListener('click', () => {
      s.mode = mode;
      teach.paint();
    });
    return b;
  };
  grid.append(card('跟着学', '按平台课程一步步完成作品', 'guided'), card('自由制作', '直接开始自己的漫剧项目', 'free'));
  box.appendChild(grid);
}

export function freeMode(teach, box) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const form = el('div', 'mt-6 space-y-3 rounded-2xl border border-slate-200 p-5 dark:border-slate-800');
  form.appendChild(el('h3', 'font-semibold', '创建漫剧项目'));
  const name = ctx.field('项目名称', s.title, (v) => (s.title = v));
  name.input.maxLength = 60;
  name.input.placeholder = '项目名称';
  form.appendChild(name.wrap);
  form.appendChild(button(teach, '创建并进入工作台', async () => {
    const p = await ctx.api().CreateFreeDrama(s.title);
    s.title = '';
    await refresh(teach);
    await workbench(p.id);
  }, 'primary'));
  box.appendChild(form);
  const own = s.projects.filter((p) => !p.stage);
  box.appendChild(el('h3', 'mt-6 font-semibold', '我的漫剧项目'));
  if (!own.length) box.appendChild(el('p', 'text-sm text-slate-500', '创建项目后可在这里继续制作。'));
  const row = el('div', 'mt-2 flex flex-wrap gap-2');
  for (const p of own) row.appendChild(button(teach, p.project.title, () => workbench(p.project.id)));
  box.appendChild(row);
}

export function courseList(teach, box) {
  const { ctx, s } = teach;
  const el = ctx.el;
  for (const stage of [1, 2, 3]) {
    const info = STAGES[stage];
    const card = el('div', 'mt-4 rounded-2xl border border-slate-200 p-5 dark:border-slate-800');
    card.append(el('h3', 'font-semibold', info.title), el('p', 'mt-1 text-sm text-slate-500', info.target));
    const mine = s.projects.filter((p) => p.stage === stage);
    const row = el('div', 'mt-3 flex flex-wrap gap-2');
    for (const p of mine) row.appendChild(button(teach, p.project.title, () => openLesson(teach, p.project.id, false)));
    if (!mine.length && stage === 1) {
      row.appendChild(button(teach, '查看练习', async () => {
        const p = await ctx.api().StartTeachingExample();
        await openLesson(teach, p.id, true);
        await refresh(teach);
      }, 'primary'));
    } else if (!mine.length) {
      row.appendChild(el('span', 'text-sm text-slate-400', '等待载入正式课程包。'));
    }
    card.appendChild(row);
    box.appendChild(card);
  }
  box.appendChild(el('div', 'mt-4'));
  box.lastChild.appendChild(button(teach, '载入平台课程包', async () => {
    const p = await ctx.api().ImportTeachingCourse();
    if (p) {
      await openLesson(teach, p.id, true);
      await refresh(teach);
    }
  }));
}

