// The risks line and the task list: a row per task with its progress,
// resume and cancel, and the cancel of the whole offline plan.
import { showToast } from '../../frame/main.js';
import * as kit from '../../shared/kit.js';
import { CLOUD_KINDS, PLAN_KINDS, STATUS_LABELS, TASK_LABELS, clamp01, isActive, json, partOf } from './rules.js';
import { button, byID, call, confirmDialog, el, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, isClone, isLong, readMoreTasks, refresh, renderMainButton, taskTotals, tasks
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export function renderRisks() {
  // The same words whatever the poll: drawn once per opening.
  const box = byID('wb-risks');
  if (box.childElementCount) return;
  box.replaceChildren(el('p', 'text-slate-500 dark:text-slate-400', '远端风险检查明确暂停，不发送文本、图片或视频。'));
}

export function labelled() {
  return isLong() || isClone();
}

// The task list is drawn by task: a row whose task shows the same stays
// as it is, a changed one is drawn anew, and a long list shows its newest
// rows with the count of all of them.
export function renderTasks() {
  const list = byID('wb-tasks');
  const all = tasks();
  const totals = taskTotals();
  const anyActive = totals.active;
  const newestImage = totals.latest('image_to_video');
  const session = st.session;
  const { items: shown, more } = kit.listWindow(all, st.tasksShown, { noun: '个任务', label: '显示更多任务', button, total: totals.total, more: async () => {
    st.tasksShown += kit.LIST_WINDOW;
    renderTasks();
    await readMoreTasks(session);
  } });
  const blocks = shown.map((t) => {
    const facts = taskFacts(t, anyActive, newestImage);
    return { key: t.id, sig: json(facts), build: () => taskRow(t, facts) };
  });
  // A list longer than its window says how many tasks are in each state.
  if (more) {
    const counts = Object.entries(totals.counts).filter(([, n]) => n > 0).map(([k, n]) => `${STATUS_LABELS[k] || k} ${n}`).join(' · ');
    if (counts) blocks.unshift({ key: '#counts', sig: counts, build: () => el('p', 'text-xs text-slate-500 dark:text-slate-400', counts) });
  }
  if (!all.length) blocks.push({ key: '#empty', sig: '', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无本地任务') });
  if (more) blocks.push(more);
  const unfinished = planUnfinished();
  if (unfinished) blocks.unshift({ key: '#cancel-plan', sig: String(unfinished), build: () => button('全部取消', () => cancelPlan(unfinished), 'danger') });
  if (st.data.project && st.data.project.output_path) {
    // One addition at a time; the button stays while the project has its output.
    blocks.push({ key: '#publish', sig: '', build: () => button('项目成片一键加入发布草稿', () => {
      st.addingOutput = st.addingOutput || call('AddProjectOutputToPublishDraft', st.projectId)
        .then(() => showToast('已加入未发布草稿')).finally(() => { st.addingOutput = null; });
      return st.addingOutput;
    }, 'primary') });
  }
  kit.patchBlocks(list, blocks);
}

// What a task's row shows, and so when it is drawn again.
export function taskFacts(t, anyActive, newestImage) {
  const cloud = CLOUD_KINDS.includes(t.kind);
  const error = String(t.error_message || '');
  const pct = Math.round(clamp01(t.progress) * 100);
  let note = '';
  if (cloud && isActive(t) && t.remote_task_no) {
    note = '等待生成结果';
    if (t.kind === 'video_replacement' && pct >= 85) note = '合成成片';
    else if (t.kind === 'video_replacement' && pct >= 79) note = '下载替换片段';
  }
  let mark = '';
  let blocked = false;
  let superseded = false;
  if (isLong()) {
    blocked = t.status === 'failed' && error === '依赖任务失败或取消';
    superseded = t.status === 'canceled' && error === '已有更新的合成批次，旧任务已停止';
    if (blocked) mark = '依赖受阻';
    else if (superseded) mark = '旧批次已停止';
    else if (t.status === 'canceled' && t.cancel_requested) mark = '手动取消';
    else if (t.status === 'retry_wait' && error.startsWith('客户端重启')) mark = '恢复中';
  }
  let resume = '';
  if ((t.status === 'failed' || t.status === 'canceled') && !blocked && !superseded) {
    const allowed = !cloud || ((isClone() || (newestImage && t.id === newestImage.id)) && !error.startsWith('生成未完成：') && !anyActive);
    if (allowed) resume = cloud ? '继续原任务' : isLong() ? '恢复任务' : '恢复此任务及后继';
  }
  return {
    label: `${TASK_LABELS[t.kind] || '本地任务'} · ${STATUS_LABELS[t.status] || t.status}`,
    status: t.status,
    pct,
    note,
    mark,
    error,
    resume,
    cancel: isActive(t) && !cloud,
    busy: st.taskActions.has(t.id),
  };
}

export function taskRow(t, f) {
  const row = el('div', 'space-y-1 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
  row.dataset.taskId = t.id;
  row.dataset.status = f.status;
  row.appendChild(el('p', 'font-medium', f.label));
  row.appendChild(el('p', 'text-xs', `进度 ${f.pct}%`));
  const bar = el('div', 'h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
  const fill = el('div', 'h-full rounded-full bg-blue-500');
  fill.style.width = f.pct + '%';
  bar.appendChild(fill);
  row.appendChild(bar);
  if (f.note) row.appendChild(el('p', 'text-xs text-blue-600 dark:text-blue-300', f.note));
  if (f.mark) row.appendChild(el('p', 'text-xs', f.mark));
  if (f.error) {
    const e = el('p', 'text-xs text-rose-600 dark:text-rose-400');
    e.textContent = f.error;
    row.appendChild(e);
  }
  const id = t.id;
  if (f.resume) {
    const b = button(f.resume, () => taskAction(id, 'ResumeTask'));
    b.disabled = f.busy;
    row.appendChild(b);
  }
  if (f.cancel) {
    const b = button('取消', () => taskAction(id, 'CancelTask'), 'danger');
    b.disabled = f.busy;
    row.appendChild(b);
  }
  return row;
}

export function planUnfinished() {
  const s = st.data && st.data.task_summary;
  if (s && s.active_kinds) return PLAN_KINDS.reduce((n, k) => n + (Number(s.active_kinds[k]) || 0), 0);
  return tasks().filter((t) => isActive(t) && PLAN_KINDS.includes(t.kind)).length;
}

export async function cancelPlan(n) {
  if (!(await confirmDialog('取消全部任务', `将取消这个项目还没完成的 ${n} 个任务，已完成的结果会保留。`, { destructive: true }))) return;
  try {
    await call('CancelPlanTasks', st.projectId);
  } catch (err) {
    toast(err);
  }
  await refresh(false);
}

export async function taskAction(id, method) {
  if (st.taskActions.has(id)) return;
  st.taskActions.add(id);
  renderTasks();
  renderMainButton();
  try {
    await call(method, id);
  } catch (err) {
    toast(err);
  } finally {
    st.taskActions.delete(id);
  }
  await refresh(false);
}
