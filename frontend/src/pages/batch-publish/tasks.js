// The page's two tabs, and the task records' tab ("任务记录"): the manual
// publish tasks page by page, with the aids for publishing each by hand.
import { copyToClipboard } from '../../frame/main.js';
import { keyed } from '../../shared/focus.js';
import { through } from './parts.js';

export function makeTasks(view) {
  const { state, ui } = view;
  const { el, button, taskRowId, notice, run, app, targetText, table, openResult } = through(view);

  function selectTab(tab) {
    state.tab = tab;
    ui.listTab.classList.toggle('hidden', tab !== 'list');
    ui.tasksTab.classList.toggle('hidden', tab !== 'tasks');
    ui.tabList.setAttribute('aria-selected', String(tab === 'list'));
    ui.tabTasks.setAttribute('aria-selected', String(tab === 'tasks'));
  }
  async function showTab(tab) {
    selectTab(tab);
    if (tab === 'tasks') await loadTasks(false);
  }
  // A tab is shown the moment it is chosen, even while an earlier choice of
  // it still loads its records: a tab is never marked busy (a busy control
  // takes no press), and a load still running is not started again.
  function tabButton(label, tab) {
    const b = el('button', 'design-button-secondary', label);
    b.type = 'button';
    b.setAttribute('role', 'tab');
    b.addEventListener('click', () => {
      // The tab shown already, pressed again, changes nothing (刷新 reads the records again).
      const shown = b.getAttribute('aria-selected') === 'true' && state.tasksRead;
      selectTab(tab);
      if (tab !== 'tasks') notice('');
      else if (!view.tasksLoading && !shown) {
        view.tasksLoading = run(null, () => loadTasks(false)).finally(() => { view.tasksLoading = null; });
      }
    });
    return b;
  }

  async function loadTasks(more) {
    const page = await app().ListManualPublishTasks(more ? state.next : 0);
    state.tasksRead = true;
    if (!more) ui.taskRows.replaceChildren();
    const items = (page && page.items) || [];
    state.next = (page && page.next_before) || 0;
    if (!more && !items.length) {
      const tr = el('tr');
      const td = el('td', 'py-6 text-center text-slate-400', '暂无任务，确认分发后在这里查看。');
      td.colSpan = 4;
      tr.appendChild(td);
      ui.taskRows.appendChild(tr);
    }
    for (const t of items) ui.taskRows.appendChild(taskRow(t));
    ui.more.classList.toggle('hidden', !state.next);
  }

  function taskRow(t) {
    const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
    tr.dataset.taskId = String(t.id);
    tr.id = taskRowId(t.id);
    const c = el('td', 'py-2');
    const line = [t.drama_name, t.episode ? '第 ' + t.episode + ' 集' : ''].filter((x) => x).join(' · ');
    c.append(el('div', '', t.title), el('div', 'text-xs text-slate-400', t.file_name));
    if (line) c.appendChild(el('div', 'text-xs text-slate-500', line));
    const actions = el('td', 'py-2 text-right');
    actions.append(
      button('定位视频', '', () => app().LocateManualPublishVideo(t.id)),
      button('复制文案', '', async () => {
        await copyToClipboard([t.title, t.caption, t.tags].filter((x) => x).join('\n'));
        notice('文案已复制');
      }),
      button('前往后台', '', () => app().OpenManualPublishPlatform(t.platform)),
      // One key through its names: 登记结果, then 编辑结果.
      keyed(button(t.published_at ? '编辑结果' : '登记结果', '', () => openResult(t)), 'task-result'),
    );
    if (t.work_url) actions.appendChild(button('打开作品', '', () => app().OpenUpdateLink(t.work_url)));
    tr.append(c, el('td', 'py-2', targetText(t.platform, t.account)), el('td', 'py-2', t.published_at ? '已发布' : '待人工发布'), actions);
    return tr;
  }

  // The task records' tab.
  function buildTasks() {
    ui.tasksTab = el('div', 'hidden space-y-4');
    const tasksHead = el('div', 'flex items-center justify-between');
    tasksHead.append(el('h2', 'text-base font-semibold', '本地任务记录'), button('刷新', '', () => loadTasks(false)));
    const tt = table(['视频 / 标题', '平台 / 账号', '状态', '操作']);
    ui.taskRows = tt.body;
    ui.more = button('加载更多', '', () => loadTasks(true));
    ui.more.classList.add('hidden');
    ui.tasksTab.append(tasksHead, tt.t, ui.more);
  }

  return { showTab, tabButton, loadTasks, taskRow, buildTasks };
}
