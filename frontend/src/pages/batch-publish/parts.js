// The batch-publishing page's pieces: its elements and buttons, the one
// wrapper every action runs in, the page's line of what happened, and the
// small builders of its tables and dialogs.
import { getGoApp, readErrorMessage, showToast } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { isBusy, whileBusy } from '../../shared/focus.js';

const SCOPE = 'BATCH_PUBLISH';

// The page's parts call one another through the page: each name taken from
// it answers a function that calls the part's own as the page holds it when
// called, so a part may name one assembled after it.
export function through(view) {
  return new Proxy({}, { get: (_, name) => (...args) => view[name](...args) });
}

export function makeParts(view) {
  const { state, ui } = view;

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null && text !== '') {
      e.textContent = String(text);
      CloudUI.node(e, SCOPE, String(text));
    }
    return e;
  }
  function button(label, kind, onClick) {
    const b = el('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', label);
    b.type = 'button';
    b.addEventListener('click', () => run(b, onClick));
    return b;
  }
  // The rows carry their record's id: the focus finds a row drawn anew.
  const draftRowId = (id) => 'batch-publish-draft-' + id;
  const taskRowId = (id) => 'batch-publish-task-' + id;
  const dash = (v) => (v === undefined || v === null || v === '' || v === 0 ? '—' : String(v));
  // The page's one line of what happened, announced as it changes; `row`,
  // the record it confirms once that is drawn, carries the line too, so it
  // is read where the user works however long the list.
  function notice(text, error, row) {
    for (const line of (view.root ? view.root.querySelectorAll('[data-saved-line]') : [])) line.remove();
    if (row && text) {
      const line = el('div', 'text-xs text-emerald-700 dark:text-emerald-300', text);
      line.dataset.savedLine = '';
      (row.querySelector('td:nth-child(2)') || row.lastElementChild || row).appendChild(line);
    }
    ui.notice.textContent = text || '';
    ui.notice.classList.toggle('hidden', !text);
    ui.notice.dataset.tone = error ? 'error' : 'info';
    ui.notice.className = 'rounded-lg px-3 py-2 text-sm ' + (error ? 'bg-rose-50 text-rose-700 dark:bg-rose-500/15 dark:text-rose-300' : 'bg-emerald-50 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300') + (text ? '' : ' hidden');
  }
  function dialogOpen() {
    return !ui.editor.classList.contains('hidden') || !ui.result.classList.contains('hidden');
  }

  // One wrapper for every action: a busy button, a cleared notice and one
  // way to show a failure. The running button is marked busy, not disabled,
  // so it keeps the focus (and a tab keeps its row's Tab stop) while it runs;
  // the page refuses presses on it until the action ends.
  async function run(btn, action) {
    if (btn && (btn.disabled || isBusy(btn))) return;
    notice('');
    try {
      await whileBusy(btn, async () => {
        if (typeof getGoApp !== 'function' || !getGoApp()) throw new Error('桌面应用尚未就绪');
        await action();
      });
    } catch (err) {
      const text = typeof readErrorMessage === 'function' ? readErrorMessage(err) : String((err && err.message) || err);
      notice(text, true);
      if (dialogOpen() && typeof showToast === 'function') showToast(text);
    }
  }
  const app = () => getGoApp();

  function dropPreview() {
    state.preview = null;
    if (ui.previewSection) ui.previewSection.classList.add('hidden');
  }

  function platformName(id) {
    const p = state.platforms.find((x) => x.id === id);
    return p ? p.name : id;
  }
  function targetText(platform, account) {
    return platformName(platform) + ' · ' + (account ? account : '当前登录账号');
  }

  function field(label, input, hint) {
    const wrap = el('label', 'flex flex-col gap-1 text-sm');
    wrap.append(el('span', 'text-slate-600', label), input);
    if (hint) wrap.appendChild(el('span', 'text-xs text-slate-400', hint));
    return wrap;
  }
  function input(maxLength, placeholder) {
    const i = el('input', 'design-input');
    if (maxLength) i.maxLength = maxLength;
    if (placeholder) i.placeholder = placeholder;
    return i;
  }
  function table(headers) {
    const t = el('table', 'w-full text-left text-sm');
    const head = el('tr', 'text-slate-500');
    for (const h of headers) head.appendChild(el('th', 'py-2', h));
    const thead = el('thead');
    thead.appendChild(head);
    const body = el('tbody');
    t.append(thead, body);
    return { t, head, body };
  }
  function dialog(heading) {
    const d = el('div', 'fixed inset-0 z-50 hidden flex items-center justify-center bg-slate-900/40');
    d.setAttribute('role', 'dialog');
    d.setAttribute('aria-modal', 'true');
    const box = el('div', 'w-[32rem] max-w-full space-y-3 rounded-2xl bg-white p-6 text-slate-900 shadow-xl dark:bg-ink-900 dark:text-slate-100');
    const h = el('h3', 'text-lg font-semibold', heading);
    h.id = 'batch-publish-dialog-' + ++view.dialogCount;
    d.setAttribute('aria-labelledby', h.id);
    box.appendChild(h);
    d.appendChild(box);
    return { d, box, h };
  }

  return { el, button, draftRowId, taskRowId, dash, notice, run, app, dropPreview, targetText, field, input, table, dialog };
}
