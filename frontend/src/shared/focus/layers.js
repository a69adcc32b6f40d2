// ---- the dialog stack ----

// Every open dialog of the page, the top one last. A dialog is modal: while
// it is on top, the focus is inside its box (it goes in at the first field,
// else the main button; Tab and Shift+Tab go round the box's controls), the
// rest of the page is inert, Escape goes to it only (it closes itself, or
// stays while it is busy or cannot be refused) and Enter in its only text
// field presses its main button once the user typed in it. When it closes,
// the focus goes back to what opened it.
export const dialogLayers = [];

// Called as a dialog opens (the frame raises its toasts over it).
export const dialogOpenHooks = [];
export function whenDialogOpens(fn) {
  dialogOpenHooks.push(fn);
}

// What had the focus lately, the latest last: a button that opens a dialog
// may be disabled (and so lose the focus) by the time its dialog opens, and
// a page may put the focus into its dialog before the layer opens.
export const focusHistory = [];
document.addEventListener('focusin', (ev) => {
  if (!(ev.target instanceof HTMLElement)) return;
  const i = focusHistory.indexOf(ev.target);
  if (i >= 0) focusHistory.splice(i, 1);
  focusHistory.push(ev.target);
  if (focusHistory.length > 8) focusHistory.shift();
}, true);

export function topLayer() {
  return dialogLayers.length ? dialogLayers[dialogLayers.length - 1] : null;
}

export function dialogCount() {
  return dialogLayers.length;
}
