// What a record shows on the page: its bound fields, guarded controls, status
// and lock lines, and its locks (the reasons that keep its controls from use).
import { same, snapshot } from './values.js';

// How a control that cannot be used now is marked: the page's focus rule
// puts in its own (focus.js: a control that holds the focus keeps it,
// marked unavailable); without a page, the plain flag.
let setUsable = (control, usable) => {
  control.disabled = !usable;
};
export function markUsableWith(mark) {
  setUsable = mark;
}

let noteCount = 0;

const wired = new WeakMap();

// A control or line of the record, held weakly: its element may be taken off
// the page and put back (a draft's status line shown once the draft is
// saved), and is let go only once nothing else holds it.
function entryOf(node, extra) {
  return { ref: new WeakRef(node), ...extra };
}

// The entries of set whose elements still exist, each as [entry, element].
function kept(set) {
  const out = [];
  for (const entry of [...set]) {
    const node = entry.ref.deref();
    if (node) out.push([entry, node]);
    else set.delete(entry);
  }
  return out;
}

// The controls that take typing or a choice: locked while they hold the
// focus, they keep it, read-only, with the reason beside them.
const FIELD_CONTROLS = 'textarea, select, input:not([type="button"]):not([type="submit"]):not([type="reset"]):not([type="hidden"]):not([type="file"])';

// The line beside a locked field that holds the focus: just after it (in
// its label, not part of its name; the field names it by aria-describedby).
function besideLine(control) {
  const line = document.createElement('span');
  line.id = 'record-lock-' + ++noteCount;
  line.className = 'record-lock-note mt-1 block text-sm text-amber-700 dark:text-amber-300';
  line.dataset.recordLine = 'beside';
  if (control.closest('label')) line.setAttribute('aria-hidden', 'true');
  else line.setAttribute('role', 'status');
  control.after(line);
  return line;
}

export function fieldValue(input) {
  if (input.type === 'checkbox') return input.checked;
  return input.value;
}

function showValue(input, text) {
  if (input.type === 'checkbox') {
    if (input.checked !== !!text) input.checked = !!text;
    return;
  }
  const next = text === null || text === undefined ? '' : String(text);
  if (input.value === next) return;
  let caret = null;
  if (document.activeElement === input) {
    try {
      caret = [input.selectionStart, input.selectionEnd];
    } catch (e) {
      caret = null;
    }
  }
  input.value = next;
  if (caret && typeof caret[0] === 'number') {
    try {
      input.setSelectionRange(Math.min(caret[0], next.length), Math.min(caret[1], next.length));
    } catch (e) {
      // a field without a caret
    }
  }
}

export class RecordControls {
  // Every bound field without a newer change shows what is stored.
  refresh() {
    const newer = new Set([...this.pending.keys(), ...this.aside.keys()]);
    for (const batch of this.queued) if (batch.changes) for (const f of Object.keys(batch.changes)) newer.add(f);
    const stored = this.stored;
    this.controls();
    for (const [, input] of kept(this.bindings)) {
      const w = wired.get(input);
      if (!w || w.edits !== this) continue;
      const b = w.binding;
      if (newer.has(b.field)) continue;
      const want = stored[b.field];
      let current;
      try {
        current = b.parse(fieldValue(input));
      } catch (e) {
        current = undefined;
      }
      if (!same(current, want)) showValue(input, b.format(want));
    }
  }

  // The pending fields whose bound field refuses the value it holds, as a
  // save of the field would.
  refused() {
    const work = this.work;
    const out = [];
    for (const [, input] of kept(this.bindings)) {
      const w = wired.get(input);
      if (!w || w.edits !== this || !w.binding.refuse || !this.pending.has(w.binding.field)) continue;
      let why = '';
      try {
        why = w.binding.refuse(work[w.binding.field], work);
      } catch (e) {
        why = '';
      }
      if (why) out.push(w.binding.field);
    }
    return out;
  }

  bind(input, field, o = {}) {
    const b = {
      field,
      parse: typeof o.parse === 'function' ? o.parse : (v) => v,
      format: typeof o.format === 'function' ? o.format : (v) => v,
      refuse: typeof o.refuse === 'function' ? o.refuse : null,
      on: o.on === 'input' || o.on === 'none' ? o.on : 'change',
    };
    const old = wired.get(input);
    if (old && old.edits !== this) old.edits.bindings.delete(old.entry);
    const entry = old && old.edits === this ? old.entry : entryOf(input);
    this.bindings.add(entry);
    const first = !old;
    wired.set(input, { edits: this, binding: b, entry });
    if (first) {
      const now = () => wired.get(input);
      const take = () => {
        const w = now();
        if (!w) return false;
        let value;
        try {
          value = w.binding.parse(fieldValue(input));
        } catch (e) {
          value = undefined;
        }
        return w.edits.set(w.binding.field, value);
      };
      const save = () => {
        const w = now();
        if (!w || w.binding.on === 'none') return;
        const value = w.edits.workOf(w.binding.field);
        const why = w.binding.refuse ? w.binding.refuse(value, w.edits.work) : '';
        if (why) {
          w.edits.refuse(why, [w.binding.field]);
          return;
        }
        w.edits.commit();
      };
      const checkable = input.type === 'checkbox' || input.type === 'radio';
      if (!checkable && input.tagName !== 'SELECT') input.addEventListener('input', () => {
        if (take() && now().binding.on === 'input') save();
      });
      input.addEventListener('change', () => {
        take();
        save();
      });
      input.addEventListener('blur', () => {
        const w = now();
        if (w && w.edits.pending.has(w.binding.field) && !checkable) save();
      });
    }
    if (this.locked) this.disable(input);
    return input;
  }

  guard(control) {
    if (!this.guarded.has(control)) {
      const entry = entryOf(control);
      this.guarded.set(control, entry);
      this.guards.add(entry);
    }
    if (this.locked) this.disable(control);
    return control;
  }

  // A line of the record drawn by the page: its lock's reason (note) or its
  // state (status). Each call makes one for the caller's drawing; every one
  // is kept up to date while the record lives, on the page or not.
  line(kind) {
    const p = document.createElement(kind === 'note' ? 'p' : 'span');
    p.setAttribute('role', 'status');
    if (kind === 'note') {
      if (!this.noteId) this.noteId = 'record-lock-' + ++noteCount;
      p.id = this.noteId;
      p.className = 'record-lock-note text-sm text-amber-700 dark:text-amber-300';
    } else {
      p.className = 'record-edit-status text-sm text-slate-500 dark:text-slate-400';
      p.setAttribute('aria-live', 'polite');
    }
    p.dataset.recordLine = kind;
    this.lines.add(entryOf(p, { kind }));
    this.paintLines();
    return p;
  }

  note() {
    return this.line('note');
  }

  status() {
    return this.line('status');
  }

  paintLines() {
    for (const [l, node] of kept(this.lines)) {
      if (l.kind === 'note') {
        node.textContent = this.locked ? this.lockReason : '';
        node.hidden = !this.locked;
      } else {
        const text = this.statusText;
        if (node.textContent !== text) node.textContent = text;
        node.dataset.state = this.state;
      }
    }
  }

  disable(control) {
    let was = this.prior.get(control);
    if (!was) {
      const running = control.dataset && control.dataset.running === 'true';
      was = {
        disabled: running ? control.dataset.unavailable === 'true' : !!control.disabled || control.getAttribute('aria-disabled') === 'true',
        unavailable: control.dataset ? control.dataset.unavailable : undefined,
        title: control.getAttribute('title'),
        described: control.getAttribute('aria-describedby'),
        beside: null,
      };
      this.prior.set(control, was);
      // The field the user is in stays theirs to read, the reason beside it.
      if (document.activeElement === control && control.matches(FIELD_CONTROLS)) was.beside = besideLine(control);
    }
    // The focused control keeps the focus, marked unavailable.
    setUsable(control, false);
    if (control.dataset) control.dataset.unavailable = 'true';
    control.dataset.recordLocked = 'true';
    control.title = this.lockReason;
    if (!this.noteId) this.noteId = 'record-lock-' + ++noteCount;
    if (was.beside) was.beside.textContent = this.lockReason;
    control.setAttribute('aria-describedby', was.beside ? was.beside.id : this.noteId);
  }

  enable(control) {
    const was = this.prior.get(control);
    if (!was) return;
    this.prior.delete(control);
    if (was.beside) was.beside.remove();
    delete control.dataset.recordLocked;
    if (was.unavailable === undefined) delete control.dataset.unavailable;
    else control.dataset.unavailable = was.unavailable;
    setUsable(control, !(control.dataset.running === 'true' || was.disabled));
    if (was.title === null) control.removeAttribute('title');
    else control.setAttribute('title', was.title);
    if (was.described === null) control.removeAttribute('aria-describedby');
    else control.setAttribute('aria-describedby', was.described);
  }

  // The bound and guarded controls whose elements still exist.
  controls() {
    return [...kept(this.bindings), ...kept(this.guards)].map(([, c]) => c);
  }

  // Disables every control with the reason of the newest lock.
  paintLock() {
    for (const c of this.controls()) this.disable(c);
    this.paintLines();
    this.changed();
  }

  lock(reason) {
    const saving = this.flush();
    this.locks.push(String(reason || ''));
    this.paintLock();
    return saving;
  }

  unlock(reason) {
    if (!this.locked) return;
    if (reason === undefined) {
      this.locks = [];
      this.followed = [];
    } else {
      const at = this.locks.lastIndexOf(String(reason || ''));
      if (at < 0) return;
      this.locks.splice(at, 1);
    }
    this.settleLocks();
  }

  // The controls show the locks left: the newest reason, or usable again.
  settleLocks() {
    if (this.locked) {
      this.paintLock();
      return;
    }
    for (const c of this.controls()) this.enable(c);
    // The typing kept through the lock is offered on top of the record as
    // the step left it: its next save goes over what the step stored (and
    // over what a read brings in until it is sent).
    this.offered = new Set(this.pending.keys());
    this.rebaseOffered();
    // A save refused only for the lock: what it kept is unsaved, no failure.
    if (this.lockRefusal && this.failure === this.lockRefusal) {
      this.failure = '';
      this.failureKept = false;
    }
    this.lockRefusal = '';
    this.paintLines();
    this.refresh();
    this.changed();
  }

  rebaseOffered() {
    if (!this.offered) return;
    for (const f of this.offered) {
      if (this.pending.has(f)) this.origins.set(f, snapshot(this.baseOf(f)));
      else this.offered.delete(f);
    }
  }

  holds(reason) {
    return this.locks.includes(String(reason || ''));
  }

  follow(reasons) {
    const want = [...new Set([].concat(reasons || []).filter(Boolean).map(String))];
    if (want.length === this.followed.length && want.every((r, i) => r === this.followed[i])) return this;
    this.followed = want;
    this.settleLocks();
    return this;
  }
}
