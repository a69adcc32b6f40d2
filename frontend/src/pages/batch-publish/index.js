// The batch-publishing page: publish drafts, their texts, the distribution
// plan over platforms and account notes, and the manual publish tasks with
// the aids for publishing each by hand. Nothing is uploaded.
// This module builds the page once and opens it; each tab and dialog is a
// module of its own.
import '../../frame/main.js';
import ctx from '../../shared/context.js';
import { makeParts } from './parts.js';
import { makeDrafts } from './drafts.js';
import { makeDistribution } from './distribution.js';
import { makeEditor } from './editor.js';
import { makeTasks } from './tasks.js';
import { makeResult } from './result.js';

const state = {
  drafts: [],
  selected: new Set(),
  platforms: [],
  targets: [],
  mode: 'each',
  tab: 'list',
  preview: null, // { request, token, tasks }
  next: 0,
  editing: [],
  resultTask: null,
};
// The page's one state: the records it shows (`state`, handed to outside
// scripts too), its root and elements, the load of the task records under
// way, and the page's parts, which reach one another through it.
const view = { state, root: null, ui: {}, tasksLoading: null, dialogCount: 0 };
for (const part of [makeParts, makeDrafts, makeDistribution, makeEditor, makeTasks, makeResult]) Object.assign(view, part(view));
const { ui } = view;
const {
  el, run, load, drawDrafts, buildDrafts, buildDistribution, buildEditor, tabButton, buildTasks, buildResult,
} = view;

function build() {
  view.root = document.getElementById('page-batch-publish');
  const { root } = view;
  if (!root || root.dataset.built) return;
  root.dataset.built = 'true';
  root.replaceChildren();
  const wrap = el('div', 'mx-auto max-w-6xl space-y-4 px-8 py-8');
  const tabs = el('div', 'flex gap-2');
  tabs.setAttribute('role', 'tablist');
  ui.tabList = tabButton('发布准备', 'list');
  ui.tabTasks = tabButton('任务记录', 'tasks');
  // The tab shown is marked from the start, not only once a tab is chosen.
  ui.tabList.setAttribute('aria-selected', String(state.tab === 'list'));
  ui.tabTasks.setAttribute('aria-selected', String(state.tab === 'tasks'));
  tabs.append(ui.tabList, ui.tabTasks);
  ui.notice = el('div', 'hidden');
  ui.notice.id = 'batch-publish-notice';
  ui.notice.setAttribute('role', 'status');
  ui.failures = el('ul', 'list-disc pl-5 text-sm text-rose-700');

  // Preparation.
  ui.listTab = el('div', 'space-y-4');
  ui.listTab.append(...buildDrafts(), ...buildDistribution());

  buildTasks();
  buildEditor();
  buildResult();

  wrap.append(tabs, ui.notice, ui.failures, ui.listTab, ui.tasksTab);
  root.append(wrap, ui.editor, ui.result);
  for (const d of [ui.editor, ui.result]) ctx.bindDialog(d, () => d.classList.add('hidden'));
  drawDrafts();
}

// The page has no entry in the navigation: whoever shows it calls open(),
// which builds it once and loads the drafts and platforms.
async function open() {
  build();
  await run(null, load);
}

function start() {
  build();
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

export const outside = { open, load: () => run(null, load), state };
