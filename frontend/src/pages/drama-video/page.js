// The editor's page: the header, the stepper of the published steps, the
// step shown, the composition's status and the footer, drawn in place.
import { CloudUI } from '../../frame/cloud-config.js';
import { steps } from '../../shared/state.js';
import { ACTIVE, taskLabels } from './rules.js';
import { pageRoot } from './draft.js';

export function editorPage(ed) {
  const { context, ds } = ed;

  function visibleSteps() {
    const ui = CloudUI;
    const list = steps.map((s, i) => ({ ...s, index: i }));
    if (!ui || typeof ui.nodeRule !== 'function') return list;
    return list
      .map((s) => ({ ...s, rule: ui.nodeRule('drama-step-' + s.key) || {} }))
      .filter((s) => s.rule.hidden !== true && s.rule.visible !== false)
      .map((s) => ({ ...s, title: typeof s.rule.label === 'string' && s.rule.label ? s.rule.label : s.title, order: Number.isFinite(s.rule.order) ? s.rule.order : s.index }))
      .sort((a, b) => a.order - b.order);
  }

  async function goStep(index) {
    if (!ed.st || ed.st.operation) return;
    await ed.save();
    ed.st.step = index;
    render();
    document.getElementById('design-main').scrollTo({ top: 0 });
  }

  // " · 42%" of a running composition, as far as the program stored its
  // progress; '' for a task that does not run.
  const shareOf = (t) => (t && t.status === 'running' ? ` · ${Math.round(Math.min(1, Math.max(0, Number(t.progress) || 0)) * 100)}%` : '');

  function taskArea() {
    const list = ed.tasks();
    const task = list.find((t) => ACTIVE.includes(t.status)) || list[0];
    const box = context.el('div', 'drama-task flex flex-wrap items-center gap-2 text-sm');
    // The task its cancel button stops is part of what the area shows.
    box.dataset.task = (task && task.id) || '';
    const out = ed.remote().project && ed.remote().project.output_path;
    if (task && !(ed.st.step === 2 && !ACTIVE.includes(task.status) && task.status === 'succeeded')) {
      let text = taskLabels[task.status] || task.status;
      text += shareOf(task);
      if (task.error_message) text += '：' + task.error_message;
      box.appendChild(context.el('span', 'drama-task-status', text));
    }
    if (ed.isBusy() && task) box.appendChild(context.button('取消合成', async () => { await ed.api().CancelTask(task.id); await ed.poll(true); }, 'secondary'));
    if (out && ed.st.step !== 3) box.appendChild(context.button('查看成片', () => goStep(3), 'secondary'));
    return box;
  }

  function render() {
    const mine = ed.st;
    if (!mine || !ed.live(mine) || !ds.draft) return;
    const r = ed.remote();
    const root = pageRoot();
    const scroll = document.getElementById('design-main').scrollTop;
    const header = context.el('div', 'flex flex-wrap items-center gap-3');
    header.append(context.button('返回剧集', () => context.openSeries(ds.draft.series_id), 'secondary'),
      context.el('h2', 'text-xl font-bold', ds.draft.title || ''), context.el('span', 'text-sm text-slate-500', (r.series && r.series.title) || ''));
    const vis = visibleSteps();
    if (!vis.some((s) => s.index === mine.step) && vis.length) mine.step = vis[0].index;
    const stepper = context.el('ol', 'drama-stepper mt-4 flex gap-2');
    vis.forEach((s, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = 'drama-step-' + s.key;
      b.className = 'drama-step';
      b.setAttribute('aria-current', String(s.index === mine.step));
      b.textContent = i + 1 + ' ' + s.title;
      ed.stepsLock(mine).guard(b);
      b.addEventListener('click', () => goStep(s.index).catch((e) => context.toast(e)));
      const li = document.createElement('li');
      li.appendChild(b);
      stepper.appendChild(li);
    });
    const body = context.el('div', 'drama-step-view');
    body.dataset.step = String(mine.step);
    if (mine.step === 0) ed.stepSynopsis(body);
    else if (mine.step === 1) ed.stepStoryboard(body);
    else if (mine.step === 2) ed.stepGenerate(body);
    else ed.stepResult(body);

    const footer = context.el('div', 'drama-footer sticky bottom-0 mt-6 flex items-center gap-3 border-t border-slate-200 bg-white/95 py-3 dark:border-slate-800 dark:bg-ink-950/95');
    const at = vis.findIndex((s) => s.index === mine.step);
    if (at > 0) footer.appendChild(context.button('上一步', () => goStep(vis[at - 1].index), 'secondary'));
    footer.appendChild(context.el('span', 'drama-saved-label mr-auto text-sm text-slate-500', mine.label));
    footer.appendChild(context.button('保存草稿', () => ed.save(), 'secondary'));
    if (at >= 0 && at < vis.length - 1) footer.appendChild(context.button('下一步：' + vis[at + 1].title, () => goStep(vis[at + 1].index), 'primary'));
    for (const b of footer.querySelectorAll('button')) ed.stepsLock(mine).guard(b);
    // The editor is drawn in place: a part drawn just as it stands stays
    // the same element, so that a press on it (held between mouse down
    // and up), the focus on it and a loaded video all survive a redraw
    // that changed something else, such as the composition's status. The
    // fields of the first three steps are drawn from the draft, whose
    // values their markup does not show: those steps are drawn anew.
    const as = (n) => ({ sig: n.outerHTML, build: () => n });
    const parts = [];
    // The lock's reason, shown in place whenever it comes or goes.
    const note = ed.contentLock(mine).note();
    note.classList.add('drama-operation', 'mt-3');
    parts.push({ key: 'operation', sig: 'lock', build: () => note });
    parts.push({ key: 'task', ...as(taskArea()) });
    parts.push({ key: 'step', ...as(body) });
    context.kit.keepingFocus(root, () => {
      let page = root.firstElementChild;
      if (!page || root.childElementCount !== 1 || page.dataset.editor !== mine.id + '@' + mine.epoch) {
        page = context.el('div', 'drama-editor mx-auto max-w-6xl px-8 py-6');
        page.dataset.editor = mine.id + '@' + mine.epoch;
        root.replaceChildren(page);
      }
      context.kit.patchBlocks(page, [
        { key: 'header', ...as(header) },
        { key: 'stepper', ...as(stepper) },
        { key: 'content', sig: '', build: () => context.el('div', 'drama-step-body mt-2') },
        { key: 'footer', ...as(footer) },
      ]);
      const content = page.querySelector(':scope > .drama-step-body');
      const drawn = content.querySelector(':scope > [data-block="step"]');
      if (drawn && (mine.step !== 3 || drawn.dataset.step !== '3')) drawn.remove();
      context.kit.patchBlocks(content, parts);
    });
    document.getElementById('design-main').scrollTop = scroll;
    if (mine.step === 2) ed.readWindow(mine);
    // The slot is drawn anew: the frame watches the new one and places the window.
    if (context.syncBrowser) context.syncBrowser();
    else ed.place();
  }

  return { visibleSteps, goStep, shareOf, taskArea, render };
}
