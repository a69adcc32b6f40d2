// The pieces the creation and copywriting pages share: a draft of 「我的作品」
// as one record of edits, the small element makers, the status line, the
// clipboard and the progress bar, and the text of a failure.
import { listDrafts, saveDraft } from './works-store.js';
import { copyToClipboard } from '../frame/main.js';
import { dropEdits, recordEdits } from './edits.js';

// The text of a failure for a status line: without a leading code, without
// one final full stop; the fallback when nothing is left.
export function errorText(err, fallback) {
  let text = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : err ? String(err) : '';
  text = text.trim().replace(/^Error:\s*/, '').replace(/^[A-Z][A-Z0-9_]*:\s*/, '');
  text = text.replace(/[。.]$/, '').trim();
  return text || fallback;
}

// A draft of 「我的作品」 as one record of the edit model, shared with the
// copywriting page. Until "保存草稿" first puts it in the works list its
// changes stay with the page; from then on each change is saved there, only
// the fields changed, onto the entry as stored now, one save after another.
// Another tab's save of the same entry shows in the fields the user is not
// changing. options (given to edits()): blank (the fields of a new draft),
// fields(data) (the stored data as fields), data(fields) (what is stored),
// title(fields), empty (the sentence for a draft without a title),
// onChange(e), adopted(work) (after another tab's save).
const draftInputs = new WeakMap();

export function draftRecord(kind, saved) {
  const id = saved && saved.id ? saved.id : crypto.randomUUID();
  const key = `draft:${kind}:${id}`;
  const works = () => ({ save: saveDraft, list: listDrafts });
  const listed = () => {
    try {
      return works().list().find((d) => d.id === id) || null;
    } catch (e) {
      return null;
    }
  };
  let inList = !!(saved && saved.id);
  let o = { blank: {}, fields: (d) => d, data: (f) => f, title: () => '', empty: '' };
  // The status lines drawn: each in its box, shown once the draft is in the works list.
  const lines = new Set();
  const showLines = () => {
    for (const l of [...lines]) {
      if (l.box.isConnected) l.seen = true;
      else if (l.seen) {
        lines.delete(l);
        continue;
      }
      if (inList && l.line.parentNode !== l.box) l.box.appendChild(l.line);
      else if (!inList) l.line.remove();
    }
  };
  const edits = (options) => {
    if (options) o = { ...o, ...options };
    return recordEdits(key, {
      hold: (changes) => (inList ? [] : Object.keys(changes)),
      save: async (changes, known) => {
        const entry = listed();
        const fields = { ...o.blank, ...(entry ? o.fields(entry.data) : known), ...changes };
        const title = o.title(fields);
        if (!title) throw new Error(o.empty);
        await works().save(kind, title, o.data(fields), id);
        return fields;
      },
      onChange: (e) => {
        if (typeof o.onChange === 'function') o.onChange(e);
      },
    });
  };
  const onStorage = (ev) => {
    if (ev.key !== null && !String(ev.key).startsWith('tavio:works:')) return;
    const entry = listed();
    if (!entry) return;
    inList = true;
    showLines();
    const e = edits();
    e.adopt({ ...o.blank, ...o.fields(entry.data) });
    if (typeof o.adopted === 'function') o.adopted(e.work);
  };
  window.addEventListener('storage', onStorage);
  const self = {
    id,
    get inList() {
      return inList;
    },
    edits,
    // A field of the draft: its changes are saved once it is left or changed.
    bind(input, field, options = {}) {
      edits().bind(input, field, { ...options, on: 'none' });
      const first = !draftInputs.has(input);
      draftInputs.set(input, self);
      if (first) {
        const commit = () => draftInputs.get(input).changed();
        input.addEventListener('change', commit);
        input.addEventListener('blur', commit);
      }
      return input;
    },
    // A change made some other way (a choice, a button) is saved now.
    changed() {
      const e = edits();
      if (inList && e.pending.size && !e.locked) e.commit();
    },
    status() {
      const box = document.createElement('span');
      box.className = 'draft-status';
      lines.add({ box, line: edits().status(), seen: false });
      showLines();
      return box;
    },
    // "保存草稿": what is shown is saved; '' or the failure's sentence.
    async save() {
      const e = edits();
      inList = true;
      showLines();
      await e.flush();
      inList = !!listed();
      showLines();
      return e.failure;
    },
    drop() {
      window.removeEventListener('storage', onStorage);
      dropEdits(key);
    },
  };
  return self;
}

// Small page helpers.
export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

export function btn(text, onClick, kind = 'secondary', id = '') {
  const b = el('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', text);
  b.type = 'button';
  if (id) b.id = id;
  b.addEventListener('click', onClick);
  return b;
}

// A control under its caption.
export function labelled(label, control) {
  const wrap = el('label', 'block text-sm');
  wrap.appendChild(el('span', 'mb-1 block text-slate-600 dark:text-slate-300', label));
  wrap.appendChild(control);
  return wrap;
}

// A status line (hidden while empty; red with data-error).
export function statusLine(id) {
  const line = el('p', 'creation-notice text-sm');
  line.id = id;
  line.setAttribute('role', 'status');
  return line;
}

// The clipboard of the frame (the program's, or the browser's own).
export async function copyText(text) {
  await copyToClipboard(text);
}

// Paints a progress record into a bar element (an indeterminate bar without a percentage).
export function paintCreationProgress(bar, progress) {
  if (!bar) return;
  bar.dataset.state = progress.state;
  const fill = bar.firstElementChild || bar.appendChild(document.createElement('div'));
  fill.className = 'creation-progress-fill';
  if (progress.percent === null || progress.percent === undefined) {
    bar.dataset.indeterminate = 'true';
    bar.removeAttribute('aria-valuenow');
    fill.style.width = '';
  } else {
    delete bar.dataset.indeterminate;
    bar.setAttribute('aria-valuenow', String(progress.percent));
    fill.style.width = progress.percent + '%';
  }
}
