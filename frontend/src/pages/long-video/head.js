// The head of a project's page, built once at open: its title row, the
// four steps, the hero and the row of tabs; and renaming the project.
import * as kit from '../../shared/kit.js';
import { storageSet } from '../../frame/main.js';
import { formWork } from '../../shared/edits.js';
import { labelled } from './parts.js';
import { longStages, MODE_KEY, through } from './rules.js';

export function makeHead(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { pageRoot, isLive, library, modeSwitch, autoStep, deleteLock, reload, paint, renderTab } = through(view);

  function build(s) {
    const root = pageRoot('page-long-home');
    const wrap = el('div', 'mx-auto max-w-6xl space-y-5 px-8 py-6');
    const top = el('div', 'flex flex-wrap items-center gap-3');
    const title = el('h2', 'text-2xl font-bold');
    title.dataset.longTitle = 'true';
    s.ui.title = title;
    top.append(
      button('返回', () => library()),
      title,
      button('改名', () => rename(s)),
      modeSwitch(s.mode, (m) => {
        s.mode = m;
        storageSet(MODE_KEY + s.id, m);
        paint(s);
        renderTab(s, true);
        if (m === 'auto') autoStep(s);
      }),
      button('项目文件夹', () => ctx.api().OpenProjectFolder(s.id)),
      deleteLock(s).guard(button('删除项目', async () => {
        if (!(await ctx.confirm('删除中长视频项目', '将删除这个项目的分镜、片段和成片。', { destructive: true }))) return;
        await ctx.api().DeleteProject(s.id);
        await library();
        ctx.refreshStats();
      }, 'danger')),
    );

    const strip = el('ol', 'grid grid-cols-4 gap-3');
    s.ui.cards = {};
    for (const stage of longStages) {
      const card = el('li', 'rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
      card.dataset.stage = stage.key;
      const head = el('div', 'flex items-center gap-2');
      const icon = el('span', 'grid h-7 w-7 place-items-center rounded-full bg-slate-200 text-xs font-bold dark:bg-slate-700');
      head.append(icon, el('span', 'font-semibold', stage.title));
      const note = el('p', 'mt-2 text-xs text-slate-500 dark:text-slate-400');
      const bar = el('div', 'mt-2 h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
      const fill = el('div', 'h-full rounded-full bg-blue-500');
      bar.appendChild(fill);
      const actions = el('div', 'mt-3 flex flex-wrap gap-2');
      card.append(head, el('p', 'mt-1 text-xs text-slate-400', stage.description), note, bar, actions);
      strip.appendChild(card);
      s.ui.cards[stage.key] = { card, icon, note, fill, actions };
    }

    const hero = el('section', 'grid grid-cols-3 items-center gap-6 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
    s.ui.orb = kit.progressOrb('long-home');
    const text = el('div', 'space-y-2');
    s.ui.kicker = el('p', 'text-xs font-medium text-blue-600 dark:text-blue-300');
    s.ui.heading = el('h3', 'text-xl font-bold');
    s.ui.heading.dataset.longHeading = 'true';
    s.ui.note = el('p', 'text-sm text-slate-600 dark:text-slate-300');
    s.ui.meta = el('p', 'text-xs text-slate-500 dark:text-slate-400');
    s.ui.heroButtons = el('div', 'flex flex-wrap gap-2');
    text.append(s.ui.kicker, s.ui.heading, s.ui.note, s.ui.meta, s.ui.heroButtons);
    s.ui.panel = kit.heroPanel('本项目数据');
    hero.append(s.ui.orb.root, text, s.ui.panel.root);

    const tabs = el('div', 'flex gap-2 border-b border-slate-200 dark:border-slate-800');
    tabs.setAttribute('role', 'tablist');
    s.ui.tabs = {};
    for (const [key, label] of [['plan', '分镜'], ['clips', '片段'], ['settings', '设置'], ['result', '成片']]) {
      const t = el('button', 'drama-tab px-4 py-2', label);
      t.type = 'button';
      t.setAttribute('role', 'tab');
      t.addEventListener('click', () => {
        s.tab = key;
        renderTab(s, true);
      });
      tabs.appendChild(t);
      s.ui.tabs[key] = t;
    }
    s.ui.body = el('div', 'min-h-[200px]');
    s.ui.body.setAttribute('role', 'tabpanel');
    wrap.append(top, deleteLock(s).note(), strip, hero, tabs, s.ui.body);
    root.replaceChildren(wrap);
  }

  function rename(s) {
    const input = document.createElement('input');
    input.className = 'design-input';
    input.maxLength = 80;
    input.value = s.workspace.project.title || '';
    return ctx.dialog('修改项目名称', labelled('项目名称', input), [
      { text: '取消', value: null, kind: 'secondary' },
      {
        text: '保存',
        value: true,
        kind: 'primary',
        run: async () => {
          const title = input.value.trim();
          if (!title) throw new Error('请填写项目名称');
          // The name alone: the program puts it onto the project as stored now.
          await ctx.api().UpdateProject({ id: s.id, title });
          await reload(s);
          if (isLive(s)) paint(s);
          return true;
        },
      },
    ]).finally(formWork([input]));
  }

  return { build };
}
