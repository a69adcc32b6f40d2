// The result dialog ("登记发布结果"): a task recorded as published, with the
// link of the work.
import { goForward } from '../../shared/focus.js';
import { formWork } from '../../shared/edits.js';
import { through } from './parts.js';

export function makeResult(view) {
  const { state, ui } = view;
  const { el, button, taskRowId, notice, app, targetText, field, input, dialog, loadTasks, taskRow } = through(view);

  function openResult(t) {
    state.resultTask = t.id;
    ui.resultLine.textContent = t.title + ' · ' + targetText(t.platform, t.account);
    ui.url.value = t.work_url || '';
    ui.result.classList.remove('hidden');
    if (state.endResultForm) state.endResultForm();
    state.endResultForm = formWork([ui.url], () => !ui.result.classList.contains('hidden'));
  }

  // The focus goes on to the task's row, drawn anew in its place with the
  // result as stored: the pages of records read so far stay shown.
  async function saveResult() {
    const id = state.resultTask;
    await app().RecordManualPublishResult(id, ui.url.value.trim());
    const shown = document.getElementById(taskRowId(id));
    if (!shown) notice('发布结果已保存');
    goForward(shown || ui.notice);
    ui.result.classList.add('hidden');
    const page = await app().ListManualPublishTasks(id + 1);
    const stored = ((page && page.items) || []).find((t) => t.id === id);
    const row = document.getElementById(taskRowId(id));
    if (stored && row) row.replaceWith(taskRow(stored));
    else await loadTasks(false);
    notice('发布结果已保存', false, shown && document.getElementById(taskRowId(id)));
  }

  // The dialog that records a task's result.
  function buildResult() {
    const rd = dialog('登记发布结果');
    ui.result = rd.d;
    ui.resultLine = el('p', 'text-sm text-slate-500');
    ui.url = input(2048);
    const rdButtons = el('div', 'flex justify-end gap-2');
    rdButtons.append(button('取消', '', () => ui.result.classList.add('hidden')), button('保存为已发布', 'primary', saveResult));
    rd.box.append(ui.resultLine, field('作品链接', ui.url, '可留空'), rdButtons);
  }

  return { openResult, buildResult };
}
