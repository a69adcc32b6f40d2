// The context's own dialogs: a modal dialog with its actions, a confirmation,
// and a page's own dialog bound to the focus rule's layers, each one's typing
// kept as unsaved work.
import { FOCUSABLE, bindDialog as bindDialogLayer, openDialogLayer, whileBusy } from '../focus.js';
import { unsavedWork } from '../edits.js';
import { ctx } from './ctx.js';
import { buttonKinds } from './elements.js';
import { placeSiteWindows } from './site-windows.js';

// ---- dialogs ----

// The open dialogs: each one's close, and whether the user typed in it.
export const openDialogs = new Map();

// Whether the user changed a field of box since it first took the focus or
// an input there (a field filled by the page is no typing of the user's).
// typed.reset() starts anew (a dialog shown again).
function typingIn(box) {
  let before = new Map();
  const valueOf = (f) => (f.type === 'checkbox' || f.type === 'radio' ? f.checked : f.value);
  const note = (ev) => {
    const f = ev.target;
    if (!(f instanceof HTMLInputElement || f instanceof HTMLTextAreaElement || f instanceof HTMLSelectElement)) return;
    if (f.type !== 'file' && !before.has(f)) before.set(f, valueOf(f));
  };
  box.addEventListener('focusin', note, true);
  box.addEventListener('beforeinput', note, true);
  const typed = () => [...before].some(([f, v]) => f.isConnected && valueOf(f) !== v);
  typed.reset = () => {
    before = new Map();
    if (box.contains(document.activeElement)) note({ target: document.activeElement });
  };
  return typed;
}

// The question before a dialog's typing is dropped; true to drop it.
export const dropTyping = () => dialog('修改尚未保存', '对话框里填写的内容还没有保存，要放弃吗？', [
  { text: '继续编辑', value: false, kind: 'secondary', first: true },
  { text: '放弃修改', value: true, kind: 'danger' },
]).then((v) => v === true);

// The question before changes refused for good, still shown, are dropped by
// leaving the page; true to leave.
export const dropRefused = () => dialog('修改尚未保存', '有修改因内容已在别处删除没有保存，离开后这些修改会丢失，要离开吗？', [
  { text: '继续编辑', value: false, kind: 'secondary', first: true },
  { text: '放弃修改', value: true, kind: 'danger' },
]).then((v) => v === true);

// A modal dialog; resolves with the value of the action that closed it.
// It never grows past the window: its body scrolls, its buttons stay in view.
// Escape closes it when it is the top dialog and no action is running, once
// the user said so when something is typed in it.
export function dialog(title, body, actions = []) {
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50 p-4';
    overlay.dataset.frameDialog = 'true';
    const box = document.createElement('div');
    box.className = 'frame-dialog flex w-[440px] max-w-[90vw] flex-col rounded-2xl bg-white p-6 text-slate-900 shadow-2xl dark:bg-ink-900 dark:text-slate-100';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const h = document.createElement('h2');
    h.className = 'shrink-0 text-lg font-semibold';
    h.textContent = title;
    h.id = 'frame-dialog-title-' + ++dialogCount;
    box.setAttribute('aria-labelledby', h.id);
    box.appendChild(h);
    const content = document.createElement('div');
    content.className = 'frame-dialog-body mt-3 min-h-0 flex-1 overflow-y-auto text-sm';
    if (body instanceof Node) content.appendChild(body);
    else if (body !== undefined && body !== null) content.textContent = String(body);
    box.appendChild(content);
    const row = document.createElement('div');
    row.className = 'mt-6 flex shrink-0 flex-wrap justify-end gap-2';
    let running = false;
    let done = false;
    let closeLayer = () => {};
    // What the user types is unsaved work while the dialog is open: a reload
    // asks (beforeunload), and so do Escape and a change of page.
    const typed = typingIn(content);
    const endWork = unsavedWork(() => !done && typed());
    let asking = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      openDialogs.delete(close);
      endWork();
      overlay.remove();
      closeLayer();
      placeSiteWindows();
      resolve(value);
    };
    for (const a of actions) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = buttonKinds[a.kind] || buttonKinds.secondary;
      b.textContent = a.text;
      b.addEventListener('click', async () => {
        if (running) return;
        if (typeof a.run !== 'function') return finish(a.value);
        running = true;
        let keep = false;
        try {
          await whileBusy(b, async () => {
            row.querySelectorAll('button').forEach((x) => { if (x !== b) x.disabled = true; });
            keep = (await a.run()) === false;
          }, { working: true });
        } catch (err) {
          keep = true;
          ctx.toast(err);
        } finally {
          running = false;
          row.querySelectorAll('button').forEach((x) => (x.disabled = false));
          // A kept dialog keeps the focus on the button the user pressed.
          if (keep && !box.contains(document.activeElement)) b.focus();
        }
        if (!keep) finish(a.value);
      });
      row.appendChild(b);
    }
    box.appendChild(row);
    overlay.appendChild(box);
    document.body.appendChild(overlay);
    // The action marked first takes the focus; a dialog that only tells
    // (one button that closes it, nothing to choose or type) opens on its
    // heading; else the frame's rule chooses.
    const first = actions.findIndex((a) => a.first);
    const telling = actions.length === 1 && typeof actions[0].run !== 'function' && !content.querySelector(FOCUSABLE);
    if (telling) h.tabIndex = -1;
    const close = () => finish(null);
    openDialogs.set(close, typed);
    closeLayer = openDialogLayer(async () => {
      if (running || asking) return;
      if (typed()) {
        asking = true;
        const drop = await dropTyping();
        asking = false;
        if (!drop) return;
      }
      if (!running) finish(null);
    }, { box, focus: first >= 0 ? row.children[first] : telling ? h : undefined });
    placeSiteWindows();
  });
}
let dialogCount = 0;

// A dialog a page shows and hides itself (the focus module's dialog layer), its
// typing as the frame's own dialogs': what the user typed since it was
// shown is unsaved work while it is shown, so a reload and a change of page
// ask, and Escape asks before close (the dialog's own cancel) drops it.
export function bindDialog(element, close, box = element) {
  const typed = typingIn(box);
  const shown = () => element.isConnected && !element.hidden && !element.classList.contains('hidden');
  let was = shown();
  new MutationObserver(() => {
    if (shown() && !was) typed.reset();
    was = shown();
  }).observe(element, { attributes: true, attributeFilter: ['class', 'hidden'] });
  const check = () => shown() && typed();
  unsavedWork(check);
  openDialogs.set(close, check);
  let asking = false;
  return bindDialogLayer(element, async () => {
    if (asking) return;
    if (check()) {
      asking = true;
      const drop = await dropTyping();
      asking = false;
      if (!drop) return;
    }
    close();
  }, box);
}

// A confirmation starts on "取消": asked by a press, the next Enter starts
// no step, spends nothing and keeps the work. One that deletes or replaces
// work (options.destructive) has a "确认" that looks destructive.
export function confirm(title, message, options = {}) {
  const destructive = !!(options && options.destructive);
  return dialog(title, message, [
    { text: '取消', value: false, kind: 'secondary', first: true },
    { text: '确认', value: true, kind: destructive ? 'danger' : 'primary' },
  ]).then((v) => v === true);
}
