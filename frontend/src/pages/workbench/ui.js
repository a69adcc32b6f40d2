// The workbench's small building blocks: elements with their cloud texts,
// buttons that report their failure, choosers, players and the call to the
// local program.
import { getGoApp, readErrorMessage, showToast } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { whileBusy } from '../../shared/focus.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { VIEW } from './rules.js';

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null && text !== '') {
    e.textContent = String(text);
    CloudUI.node(e, VIEW, String(text));
  }
  return e;
}

export function button(text, action, kind = 'secondary') {
  const b = el('button', kind === 'primary' ? 'design-button-primary' : kind === 'danger' ? 'design-button-danger' : 'design-button-secondary', text);
  b.type = 'button';
  b.addEventListener('click', async () => {
    try {
      await whileBusy(b, action);
    } catch (err) {
      toast(err);
    }
  });
  return b;
}

export function toast(err) {
  showToast(readErrorMessage(err));
}

export async function call(name, ...args) {
  const app = getGoApp();
  if (!app || !(name in app)) throw new Error('本地服务尚未就绪，请稍后重试');
  return app[name](...args);
}

export function selectOf(options, value) {
  const s = document.createElement('select');
  s.className = 'design-input';
  for (const [v, label, disabled] of options) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = label;
    if (disabled) o.disabled = true;
    s.appendChild(o);
  }
  if (value !== undefined) s.value = value;
  return s;
}

// A chooser of many storyboards holds only the chosen one until it is
// near the screen or reached (kit.fillLater); the cards share one list.
export function lazySelectOf(options, value) {
  if (options.length <= kit.LAZY_OPTIONS) return selectOf(options, value);
  const s = selectOf(options.filter((o) => o[0] === '' || o[0] === value), value);
  return kit.fillLater(s, (select) => select.replaceChildren(...selectOf(options).children));
}

// A video player of a local media address.
export function player(src) {
  const v = document.createElement('video');
  v.controls = true;
  v.preload = 'metadata';
  v.className = 'w-full rounded-lg bg-black';
  v.src = src;
  return v;
}

export const byID = (id) => document.getElementById(id);
export function confirmDialog(title, message, options) {
  return ctx.confirm(title, message, options);
}

export function section(title, ...children) {
  const box = el('section', 'design-card space-y-3');
  box.appendChild(el('h3', 'font-semibold', title));
  for (const c of children) if (c) box.appendChild(c);
  return box;
}
