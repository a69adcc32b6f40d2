// The controls the project page is drawn with: text, model buttons, buttons
// that change the content, a list's row, a labelled field, and the refusal
// on a row whose item another tab deleted.
import { newItemId } from '../../shared/edits.js';
import { goneKey, goneList } from './record.js';
import { edits, stepReason, touch } from './draft.js';

export function text(hot, tag, className, value) {
  const { ctx } = hot;
  return ctx.el(tag, className, value);
}

// A model button: unavailable while any model action runs; the buttons of
// the running action (`actionLabel`) show its busy text.
export function modelButton(hot, caption, actionLabel, action, kind) {
  const { ctx } = hot;
  const b = ctx.button(caption, action, kind, true);
  b.disabled = !!hot.st.busy || !!stepReason(hot.st);
  if (hot.st.busy && hot.st.busyAction === actionLabel) b.textContent = hot.st.busy;
  return b;
}

// A button that changes the content: locked with it while a model step runs.
export function editButton(hot, caption, action, kind) {
  const { ctx } = hot;
  const b = ctx.button(caption, action, kind);
  b.dataset.edit = 'true';
  return b;
}
export const nextLabel = (hot) => `写第${(hot.st.draft.episodes || []).length + 1}集`;

// A row of a list: it carries its item's id, by which a redraw keeps the
// field the user types in, and its focus, with that item. Until an item
// has an id the row has none, and its fields are known by their order.
export function itemRow(row, item) {
  if (item && item.id) row.dataset.itemId = String(item.id);
  return row;
}

export function input(hot, label, value, limit, change, area) {
  const wrap = document.createElement('label');
  wrap.className = 'block text-sm';
  wrap.appendChild(text(hot, 'span', 'mb-1 block text-slate-600 dark:text-slate-300', label));
  const i = document.createElement(area ? 'textarea' : 'input');
  i.className = area ? 'design-input h-28' : 'design-input';
  i.maxLength = limit;
  i.value = value || '';
  i.addEventListener('input', () => {
    change(i.value);
    touch(hot);
  });
  wrap.appendChild(i);
  return wrap;
}

// The refusal on a row whose item is gone: the sentence, "放弃这项修改"
// and, where the list takes new items, "保留为新的一项".
export function goneMark(hot, row, key, item, prefix) {
  const { ctx } = hot;
  const e = edits(hot, hot.st);
  const x = item && item.id ? e.aside.get(goneKey(key, item.id)) : null;
  if (!x) return row;
  // The row's item is the draft's, typed into from now on.
  x.value = item;
  row.dataset.refused = 'true';
  const mark = text(hot, 'div', 'col-span-full flex flex-wrap items-center gap-2 text-sm text-amber-700 dark:text-amber-300');
  const line = text(hot, 'span', '', x.sentence);
  line.setAttribute('role', 'status');
  mark.appendChild(line);
  mark.appendChild(ctx.button('放弃这项修改', () => {
    const list = goneList(hot.st.draft, key) || [];
    if (list.includes(item)) list.splice(list.indexOf(item), 1);
    e.dismiss(goneKey(key, item.id));
    hot.paint();
  }));
  mark.appendChild(editButton(hot, '保留为新的一项', () => {
    e.dismiss(goneKey(key, item.id));
    item.id = newItemId(prefix);
    touch(hot);
    hot.paint();
  }, 'primary'));
  row.appendChild(mark);
  return row;
}
