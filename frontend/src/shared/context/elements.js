// The context's element makers: elements, buttons whose action runs with
// the busy marks, and labelled fields.
import { appState } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { setUsable, whileBusy } from '../focus.js';
import { ctx } from './ctx.js';

function scopeNow() {
  return appState.currentView === 'drama-video' ? 'drama-video' : 'drama-series';
}

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null && text !== '') {
    e.textContent = String(text);
    CloudUI.node(e, scopeNow(), String(text));
  }
  return e;
}

export const buttonKinds = {
  primary: 'design-button-primary',
  secondary: 'design-button-secondary',
  danger: 'design-button-danger',
};

export function button(text, action, kind = 'secondary', showWorking = false) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = buttonKinds[kind] || buttonKinds.secondary;
  b.textContent = text;
  // While its action runs the button keeps the focus and takes no press.
  b.addEventListener('click', async (ev) => {
    try {
      await whileBusy(b, () => action(ev), { working: showWorking });
    } catch (err) {
      ctx.toast(err);
    } finally {
      // Unavailable now, it keeps the focus while it holds it.
      setUsable(b, b.dataset.unavailable !== 'true');
    }
  });
  return b;
}

export function field(label, value, change, type = 'text') {
  const wrap = document.createElement('label');
  wrap.className = 'block text-sm';
  const caption = document.createElement('span');
  caption.className = 'mb-1 block text-slate-600 dark:text-slate-300';
  caption.textContent = label;
  const input = document.createElement(type === 'textarea' ? 'textarea' : 'input');
  if (type !== 'textarea') input.type = type;
  input.className = type === 'textarea' ? 'design-input h-28' : 'design-input';
  if (type === 'checkbox') input.checked = value === true;
  else input.value = value === null || value === undefined ? '' : String(value);
  input.addEventListener(type === 'checkbox' ? 'change' : 'input', () => {
    if (typeof change === 'function') change(type === 'checkbox' ? input.checked : input.value);
  });
  if (type === 'checkbox') {
    // A check box stands just before its caption, not stretched across the column.
    wrap.className = 'flex items-center gap-2 text-sm';
    caption.className = 'text-slate-600 dark:text-slate-300';
    input.className = 'h-4 w-4 shrink-0 accent-blue-600';
    wrap.append(input, caption);
  } else {
    wrap.append(caption, input);
  }
  CloudUI.bindField(input, scopeNow(), 'label:' + label);
  return { wrap, input };
}
