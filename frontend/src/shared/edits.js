// The edit model shared by every page that saves a stored record: one working
// copy and one queue of saves per record, kept by key across redraws.
//
//   const e = recordEdits(key, { save, reload, onChange, onFailure });
//
// save(changes, stored, onto, sent) sends the fields the user changed since the last
// save onto the record as stored after the save before, and returns the record
// as now stored (undefined: reload() reads it; without reload the changes are
// taken as stored). onto(fresh) answers the changes put onto fresh, the record
// as the page read it just before sending: a field holding a list of records
// (or a record) keeps what fresh holds but for the items the user changed
// here (see ontoStored), so another tab's items stay. Better still, the save
// hands the program sent.from, each changed field as the user began from it,
// and the program puts the change onto the record as stored at the moment of
// its write, refusing a field another tab stored otherwise since
// (CHANGED_SINCE_READ: the typing stays, and the next save puts it over);
// sent.leftOut(field, id) names an item the program did not store (deleted
// meanwhile), set aside as below. The same key answers
// the same object; the newest options replace older ones, so a page drawn
// anew keeps its pending edits.
//
//   e.stored        the record as last known stored
//   e.work          stored, with the changes not yet stored on top: what the page shows
//   e.adopt(r)      a fresh stored copy (reload, poll, another tab's save); the
//                   changes not yet stored stay on top of it
//   e.adoptChanges(fields, gone)  only the fields a poll found changed, and
//                   those no longer stored: the rest stays as it was
//   e.set(f, v)     the user changed a field (not yet saved)
//   e.commit()      queues a save of the pending changes; resolves true, or false
//                   when refused or failed (the sentence in e.failure; what was
//                   typed stays pending, shown, and is sent again by the next
//                   commit)
//   e.run(action)   queues another change of the record (a clip choice, reorder,
//                   delete) after the saves before it: action(stored) returns the
//                   record as now stored (undefined: reload()); refused while locked
//   e.flush()       commits what is pending and resolves once every queued save
//                   has answered: true when all of them were stored (typing
//                   that came meanwhile is not theirs to answer for)
//   e.state         'saved' | 'dirty' | 'saving' | 'failed'
//   e.statusText    "已保存" only when what is stored equals what is shown
//   e.bind(input, field, { parse, format, on, refuse })
//                   wires a field, choice or check box to the record: typing
//                   sets, 'change' (or each input, on: 'input'; never, on:
//                   'none', for a page that saves on the user's word) commits. Once a
//                   save answers or a stored copy is adopted, every bound field
//                   without a newer change shows what is stored. refuse(value,
//                   work) returns a sentence for a value that is not taken.
//   e.guard(c)      a control that changes the record some other way: disabled
//                   while the record is locked
//   e.lock(reason)  a model step, composition or merge runs on the record: what
//                   is pending is committed first, then every bound and guarded
//                   control is disabled with the reason as its title and in
//                   e.note(), which it names by aria-describedby; resolves as
//                   flush() does. The lock is put on in place, whatever the
//                   page is drawing or waiting to draw: a field that holds
//                   the focus keeps it and its text, read-only, with the
//                   reason in a line beside it (which it names instead). Locks count: e.unlock(reason) ends one lock
//                   taken with that reason, and the controls come back once
//                   none is left (the newest left gives the reason);
//                   e.unlock() ends them all (nothing runs on the record now).
//   e.follow(reasons)
//                   the steps the program says run on the record now (its
//                   task rows and stage states, read on open, on every poll
//                   and after every answer, by any page or tab): each reason
//                   locks the record as above while it is in the list, the
//                   lock ending once a read leaves it out, beside the page's own
//                   locks (whose reason shows first; e.unlock(reason) ends
//                   only those, e.unlock() all until a read names them
//                   again). Nothing is committed first: what is pending
//                   stays pending, shown, and no save goes out into the refusal;
//                   once no lock is left, it is offered on top of the record
//                   as stored (unsaved, not failed), to be sent by the next
//                   commit onto what the step stored.
//   e.holds(reason) whether a lock the page took with that reason is on
//                   (not one only followed)
//   e.note()        a line that shows the lock's reason (hidden while
//                   unlocked), for the caller's drawing
//   e.status()      a line that shows e.statusText, for the caller's drawing
//   e.aside         the changes refused for good, their item gone (deleted in
//                   another tab): key → { field, id, value, after, sentence }.
//                   Each left the queue, so every other change is saved as
//                   usual; none is ever sent again. A field's own change is
//                   keyed by its field (its value what was typed, and more
//                   typing in it goes there); an item of a list field is
//                   keyed field + '#' + its id (value: the item as the user
//                   left it, after: the id of the item before it). The page
//                   shows each on its own item with its sentence until the
//                   user drops it (e.dismiss(key)), or keeps it as a new item.
//   e.dismiss(key)  the user let a refused change go
//
//   unsavedEdits(prefix)   the records under a key prefix with changes not yet stored
//   refusedEdits(prefix)   the records under a key prefix with changes refused
//                          for good still shown (e.aside): leaving drops them
//   dropEdits(prefix)      forgets the records of a page that was left
//
// onChange(e) is called whenever the state, the stored copy or the lock
// changed; onFailure(error, sentence) once for each refusal or failed save.
// A failed save's changes stay pending: the status line says
// "保存失败：…，修改已保留", the record counts as unsaved (leaving asks), and
// the next change or commit sends them again. A save refused for good on
// some of its changes (their item is gone) names them: it throws
// goneError(fields) once the others are stored, or onto() leaves out the
// list items no longer stored; those changes are set aside (e.aside) and the
// save counts as refused. hold(changes, work) names
// changed fields that are not to be sent yet: they stay pending.
//
// Bound fields, guarded controls and lines are kept for as long as the record
// lives and their elements do (held weakly): one taken off the page and put
// back later still tells the truth.

const records = new Map();

// How a control that cannot be used now is marked: the page's focus rule
// puts in its own (focus.js: a control that holds the focus keeps it,
// marked unavailable); without a page, the plain flag.
let setUsable = (control, usable) => {
  control.disabled = !usable;
};
export function markUsableWith(mark) {
  setUsable = mark;
}

export const SAVED_TEXT = '已保存';
export const DIRTY_TEXT = '有未保存的修改';
export const SAVING_TEXT = '正在保存…';

function same(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

// A value as it is at this moment: a page may go on changing the object it set.
function snapshot(v) {
  return v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v;
}

function copy(record) {
  return record && typeof record === 'object' ? { ...record } : {};
}

function sentenceOf(err) {
  if (typeof globalThis.readErrorMessage === 'function') return globalThis.readErrorMessage(err);
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return String(err || '保存失败');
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

function fieldValue(input) {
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

// A failure's sentence in the status line, when what was typed is kept.
function keptText(sentence) {
  return '保存失败：' + String(sentence || '').replace(/[。.！!]+$/, '') + '，修改已保留';
}

class RecordEdits {
  constructor(key) {
    this.key = key;
    this.options = {};
    this.stored = {};
    this.pending = new Map();
    // For each pending field, the value it had when the user began to change
    // it: what the change of a list is told apart from.
    this.origins = new Map();
    this.offered = null;  // fields kept through a lock, put over the record as the step left it
    this.aside = new Map();
    this.queued = [];
    this.tail = Promise.resolve();
    this.running = 0;
    this.failure = '';
    // Whether the changes of the failure are kept pending, to be sent again.
    this.failureKept = false;
    // The reasons of the locks taken and not yet ended, newest last.
    this.locks = [];
    // The reasons of the steps the program says run on the record (follow()).
    this.followed = [];
    this.bindings = new Set();
    this.guards = new Set();
    this.guarded = new WeakMap();
    this.prior = new WeakMap();
    this.lines = new Set();
    this.noteId = '';
    // The sentence of a save refused only because the record was locked:
    // no failure once the lock is gone.
    this.lockRefusal = '';
  }

  get locked() {
    return this.locks.length > 0 || this.followed.length > 0;
  }

  // The page's own newest lock gives the reason, else the step read last.
  get lockReason() {
    const all = this.locks.length ? this.locks : this.followed;
    return all.length ? all[all.length - 1] : '';
  }

  // stored with the queued and the pending changes on top.
  get work() {
    const out = this.base();
    for (const [f, v] of this.pending) out[f] = v;
    return out;
  }

  get state() {
    if (this.running || this.queued.length) return 'saving';
    if (this.failure && this.failureKept && this.pending.size) return 'failed';
    if (this.pending.size) return 'dirty';
    if (this.failure) return 'failed';
    return 'saved';
  }

  get statusText() {
    const state = this.state;
    if (state === 'saving') return SAVING_TEXT;
    if (state === 'dirty') return DIRTY_TEXT;
    if (state === 'failed') return this.failureKept ? keptText(this.failure) : this.failure;
    return SAVED_TEXT;
  }

  // Whether something shown is not stored yet.
  get unsaved() {
    return this.pending.size > 0 || this.queued.some((b) => b.changes);
  }

  changed() {
    this.paintLines();
    const fn = this.options.onChange;
    if (typeof fn === 'function') {
      try {
        fn(this);
      } catch (e) {
        // a page's repaint does not stop the model
      }
    }
  }

  failed(err, sentence, keptChanges = false) {
    this.failure = sentence;
    this.failureKept = keptChanges;
    const fn = this.options.onFailure;
    if (typeof fn === 'function') {
      try {
        fn(err, sentence);
      } catch (e) {
        // as above
      }
    }
  }

  // The value a field goes back to: stored, with what is queued before.
  base() {
    const out = copy(this.stored);
    for (const batch of this.queued) if (batch.changes) Object.assign(out, batch.changes);
    return out;
  }

  // Drops the pending changes that what is stored and queued already holds.
  prune() {
    for (const [f, v] of [...this.pending]) if (same(this.baseOf(f), v)) this.drop(f);
    if (this.failureKept && !this.pending.size && !this.queued.length) this.failure = '';
  }

  // A field no longer pending.
  drop(field) {
    this.pending.delete(field);
    this.origins.delete(field);
  }

  // One field of e.work, without copying the record.
  workOf(field) {
    return this.pending.has(field) ? this.pending.get(field) : this.baseOf(field);
  }

  // The value field goes back to, as base() has it.
  baseOf(field) {
    for (let i = this.queued.length - 1; i >= 0; i -= 1) {
      const c = this.queued[i].changes;
      if (c && Object.prototype.hasOwnProperty.call(c, field)) return c[field];
    }
    return this.stored[field];
  }

  set(field, value) {
    if (this.locked) return false;
    const aside = this.aside.get(field);
    if (aside) {
      // Typing in a field whose item is gone stays with its refusal.
      aside.value = value;
      this.changed();
      return true;
    }
    const base = this.baseOf(field);
    if (same(base, value)) this.drop(field);
    else {
      if (!this.pending.has(field)) this.origins.set(field, snapshot(base));
      this.pending.set(field, value);
    }
    // Typed back to what is stored: the failure kept nothing any more.
    if (this.failureKept && !this.pending.size) this.failure = '';
    this.changed();
    return true;
  }

  adopt(stored) {
    this.stored = copy(stored);
    this.rebaseOffered();
    // A pending change the fresh copy already holds is no longer pending.
    this.prune();
    this.refresh();
    this.changed();
    return this;
  }

  // The fields a poll found changed (fields: field → value as stored now;
  // gone: fields no longer stored) put onto the stored copy, the rest of the
  // record neither copied nor compared. While a save runs, the stored copy
  // is one the save may hold: it gets a new one instead, so the save's
  // answer sees that a read came in meanwhile.
  adoptChanges(fields, gone = []) {
    if (this.running || this.queued.length) this.stored = copy(this.stored);
    const stored = this.stored;
    for (const f of gone) delete stored[f];
    Object.assign(stored, fields);
    this.rebaseOffered();
    this.prune();
    this.refresh();
    this.changed();
    return this;
  }

  dismiss(key) {
    if (this.aside.delete(key)) this.changed();
  }

  // Sets aside the changes refused for good: entries of e.aside.
  setAside(entries, sentence) {
    for (const x of entries) {
      const key = x.id === undefined ? x.field : x.field + '#' + x.id;
      this.aside.set(key, { ...x, sentence });
      this.drop(key);
    }
  }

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

  dequeue(batch) {
    const at = this.queued.indexOf(batch);
    if (at >= 0) this.queued.splice(at, 1);
  }

  enqueue(batch) {
    this.queued.push(batch);
    this.changed();
    const run = this.tail.then(async () => {
      this.running += 1;
      this.changed();
      let ok = true;
      try {
        batch.gone = [];
        // The copy handed over is the model's own: answered back (the
        // changes put onto it), it is taken as it is, not copied again.
        const handed = copy(this.stored);
        const answer = batch.changes
          ? await this.options.save(batch.changes, handed, (fresh) => changesOnto(batch, fresh), sentWith(batch))
          : await batch.action(handed);
        if (answer && typeof answer === 'object' && !Array.isArray(answer)) this.stored = answer === handed ? answer : copy(answer);
        else if (typeof this.options.reload === 'function') this.stored = copy(await this.options.reload());
        else if (batch.changes) this.stored = { ...this.stored, ...batch.changes };
        this.failure = '';
        this.failureKept = false;
        batch.result = answer;
        // Items of a list no longer stored were left out of the save: their
        // changes stand alone.
        if (batch.gone.length) {
          ok = false;
          this.setAside(batch.gone, GONE_KEPT);
          this.failed(new Error(GONE_KEPT), GONE_KEPT);
        }
      } catch (err) {
        ok = false;
        const gone = batch.changes && Array.isArray(err && err.gone) ? err.gone.filter((f) => f in batch.changes) : null;
        // The failed save is no longer queued: what is stored is read again
        // below, and a page may hand a fresh copy over meanwhile, neither of
        // which is to count its changes as stored.
        this.dequeue(batch);
        // What was typed and not stored stays, shown, to be sent again;
        // newer typing of the same field stays on top of it.
        if (gone) {
          // Refused for good on those fields, once the others were stored:
          // they leave the queue, and newer typing in them goes with them.
          const sentence = sentenceOf(err);
          this.setAside(gone.map((f) => ({ field: f, value: this.pending.has(f) ? this.pending.get(f) : batch.changes[f] })), sentence);
          this.failed(err, sentence);
        } else if (batch.changes) {
          const newer = new Map(this.pending);
          this.pending = new Map(Object.entries(batch.changes));
          for (const [f, v] of newer) this.pending.set(f, v);
          // What the failed change began from is what the newer typing began from too.
          for (const [f, v] of Object.entries(batch.origins || {})) this.origins.set(f, v);
          this.failed(err, sentenceOf(err), true);
        } else this.failed(err, sentenceOf(err), false);
        // What is stored may have moved under the refusal.
        let reread = false;
        if (typeof this.options.reload === 'function') {
          try {
            this.stored = copy(await this.options.reload());
            reread = true;
          } catch (e) {
            // the last stored copy stays
          }
        }
        // Refused because another tab changed the same field since it was
        // read: the typing stays, and the user's next save of it is put over
        // what is stored now, which the refusal named.
        if (reread && batch.changes && sentenceOf(err) === CHANGED_SINCE_READ) {
          for (const f of Object.keys(batch.changes)) if (this.pending.has(f)) this.origins.set(f, snapshot(this.baseOf(f)));
        }
      } finally {
        this.dequeue(batch);
        this.running -= 1;
      }
      this.prune();
      this.refresh();
      this.changed();
      return ok;
    });
    batch.done = run.catch(() => false);
    this.tail = batch.done;
    return run;
  }

  refuse(sentence, fields) {
    this.failed(new Error(sentence), sentence);
    for (const f of fields) this.drop(f);
    this.refresh();
    this.changed();
    return Promise.resolve(false);
  }

  // Queues a save of what is pending and not held back (nor kept: fields
  // that stay pending): the batch, or null when nothing is sent (nothing
  // pending, all held, or locked: what is pending then stays, to be sent
  // once the lock ends).
  send(keep = []) {
    if (!this.pending.size) return null;
    const changes = {};
    for (const [f, v] of this.pending) changes[f] = snapshot(v);
    if (this.locked) {
      this.failed(new Error(this.lockReason), this.lockReason, true);
      this.lockRefusal = this.lockReason;
      this.changed();
      return null;
    }
    // Changes the page holds back stay pending (one end of a range whose other end is to come).
    const held = typeof this.options.hold === 'function' ? this.options.hold(changes, this.work) || [] : [];
    for (const f of [...held, ...keep]) delete changes[f];
    if (!Object.keys(changes).length) return null;
    const origins = {};
    for (const f of Object.keys(changes)) {
      origins[f] = this.origins.get(f);
      this.drop(f);
      if (this.offered) this.offered.delete(f);
    }
    const batch = { changes, origins };
    batch.run = this.enqueue(batch);
    return batch;
  }

  commit() {
    const locked = this.locked && this.pending.size;
    const batch = this.send();
    if (batch) return batch.run;
    if (locked) return Promise.resolve(false);
    return this.tail.then(() => !this.failure);
  }

  run(action) {
    if (this.locked) return this.refuse(this.lockReason, []);
    return this.enqueue({ action });
  }

  // True once every save queued before it (and its own, of what is pending)
  // answered stored, and nothing pending then was left unsent (held, or
  // locked). Typing that comes meanwhile waits for its own save.
  flush() {
    const asked = new Map(this.pending);
    this.send();
    const left = [...asked].some(([f, v]) => this.pending.has(f) && same(this.pending.get(f), v));
    const waits = this.queued.map((b) => b.done);
    return Promise.all(waits).then((answers) => !left && answers.every((x) => x === true));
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

export function recordEdits(key, options = {}) {
  let e = records.get(key);
  if (!e) {
    e = new RecordEdits(key);
    records.set(key, e);
  }
  e.options = { ...options };
  return e;
}

export function unsavedEdits(prefix = '') {
  return [...records.values()].filter((e) => e.key.startsWith(prefix) && e.unsaved);
}

export function refusedEdits(prefix = '') {
  return [...records.values()].filter((e) => e.key.startsWith(prefix) && e.aside.size > 0);
}

export function dropEdits(prefix = '') {
  for (const [key, e] of [...records]) {
    if (!key.startsWith(prefix)) continue;
    if (e.locked) e.unlock();
    records.delete(key);
  }
}

// ---- a change put onto the record as stored ----
//
//   ontoStored(origin, mine, fresh)
//                   what the user made of origin (mine) put onto fresh, the
//                   same value as stored now: a record keeps fresh's fields
//                   but those the user changed; a list of records keeps
//                   fresh's items (another tab's added, changed, moved or
//                   deleted ones) but for the items the user added, changed
//                   or deleted, each known by its id, never by its place. An
//                   item the user changed that is no longer stored is
//                   refused (throws GONE_ITEM); so is a list without ids
//                   that is no longer stored as the user began from
//                   (CHANGED_ELSEWHERE). Any other value is the user's as
//                   it stands.
//   movedOnto(ids, id, by)
//                   the ids of a list as stored now with the item id moved
//                   by places (-1: up one, 1: down one) past its neighbours
//                   as stored now; throws when the item is no longer stored

export const GONE_ITEM = '修改的内容已在别处删除，请刷新后重试';
// The refusal of an item's change kept on its own row (a reload would drop
// it): what the user can do with it there.
export const GONE_KEPT = '这一项已在别处删除，修改仍留在本页：可以保留为新的一项，或放弃这项修改';
export const CHANGED_ELSEWHERE = '内容已在别处修改，请刷新后重试';
// The program's refusal of a change read before another tab stored the same
// field: the typing stays pending, and saving it again puts it over that.
export const CHANGED_SINCE_READ = '内容已在别处修改，再次保存将以本页为准';

const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const isRecordList = (v) => Array.isArray(v) && v.every(isRecord);
const idOf = (item) => (typeof item.id === 'string' && item.id) || (typeof item.id === 'number' && Number.isFinite(item.id)) ? String(item.id) : '';

// A new item of a list, made on the page, is known by its id from the start:
// prefix + "_" + 32 hex digits.
export function newItemId(prefix) {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return prefix + '_' + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// A list of records is changed item by item, each known by its id: the
// user's version of each item of theirs goes onto the item with that id in
// fresh (one of mine with an id neither origin nor fresh holds is new), the
// items another tab added, changed, moved or deleted stay as stored, and the
// user's order of their own items is kept among them. Items are never paired
// by their place: a list whose items have no id takes the user's list only
// when it is stored as the user began from, else the save is refused. An
// item the user changed that is no longer stored is refused: with gone (a
// list), it is left out and noted there ({ id, value, after }), the rest
// put on as usual.
function listOnto(origin, mine, fresh, gone) {
  if (![...origin, ...fresh].every((x) => idOf(x))) {
    if (!same(origin, fresh)) throw new Error(CHANGED_ELSEWHERE);
    return snapshot(mine);
  }
  const before = new Map(origin.map((x) => [idOf(x), x]));
  const present = new Set(fresh.map(idOf));
  const keys = mine.map((x) => {
    const k = idOf(x);
    return k && (before.has(k) || present.has(k)) ? k : null;
  });
  const ours = new Map();
  keys.forEach((k, j) => {
    if (k !== null && !ours.has(k)) ours.set(k, mine[j]);
  });
  const changed = new Set([...ours].filter(([k, v]) => !before.has(k) || !same(v, before.get(k))).map(([k]) => k));
  const deleted = new Set([...before.keys()].filter((k) => !ours.has(k)));
  for (const k of changed) {
    if (present.has(k)) continue;
    if (!gone) throw new Error(GONE_ITEM);
    const at = keys.indexOf(k);
    const before = keys.slice(0, at).filter((x) => x !== null);
    gone.push({ id: k, value: snapshot(ours.get(k)), after: before.length ? before[before.length - 1] : '' });
  }
  // The items the user added, each after the item before it in mine.
  const added = new Map();
  let after = '';
  keys.forEach((k, j) => {
    if (k !== null) {
      after = k;
      return;
    }
    if (!added.has(after)) added.set(after, []);
    added.get(after).push(snapshot(mine[j]));
  });
  const out = [];
  const take = (k) => {
    for (const x of added.get(k) || []) out.push(x);
    added.delete(k);
  };
  take('');
  const slots = [];
  fresh.forEach((item) => {
    const k = idOf(item);
    if (!deleted.has(k)) {
      if (ours.has(k)) slots.push([out.length, k]);
      out.push(changed.has(k) ? ontoStored(before.get(k), ours.get(k), item, gone) : snapshot(item));
    }
    take(k);
  });
  // Added after an item no longer there: at the end.
  for (const k of [...added.keys()]) take(k);
  // The user moved items: those of theirs still stored take their order.
  const order = [...ours.keys()].filter((k) => slots.some(([, s]) => s === k));
  const was = [...before.keys()].filter((k) => order.includes(k));
  if (!same(order, was)) {
    const items = new Map(slots.map(([at, k]) => [k, out[at]]));
    slots.forEach(([at], n) => {
      out[at] = items.get(order[n]);
    });
  }
  return out;
}

export function ontoStored(origin, mine, fresh, gone) {
  if (same(mine, origin)) return snapshot(fresh);
  if (isRecordList(mine) && isRecordList(origin) && isRecordList(fresh)) return listOnto(origin, mine, fresh, gone);
  if (isRecord(mine) && isRecord(origin) && isRecord(fresh)) {
    const out = snapshot(fresh);
    for (const k of new Set([...Object.keys(origin), ...Object.keys(mine)])) {
      if (!(k in mine)) delete out[k];
      else if (!same(mine[k], origin[k])) out[k] = k in fresh ? ontoStored(origin[k], mine[k], fresh[k], gone) : snapshot(mine[k]);
    }
    return out;
  }
  return snapshot(mine);
}

// The changes of a batch put onto fresh: a field holding a record or a list
// of records through ontoStored, any other as the user left it. The items
// of a list no longer stored are left out, noted in batch.gone by field.
function changesOnto(batch, fresh) {
  const out = {};
  const from = fresh && typeof fresh === 'object' ? fresh : {};
  batch.gone = [];
  for (const [f, v] of Object.entries(batch.changes)) {
    const origin = (batch.origins || {})[f];
    const gone = [];
    out[f] = v && typeof v === 'object' && origin !== undefined && f in from ? ontoStored(origin, v, from[f], gone) : snapshot(v);
    for (const x of gone) batch.gone.push({ field: f, ...x });
  }
  return out;
}

// What a save is handed beside its changes: from, each changed field as the
// user began from it (the program refuses a field stored otherwise since,
// CHANGED_SINCE_READ, and puts the rest onto the record as stored then);
// leftOut(field, id), an item of the field's list the program did not store
// (it was deleted meanwhile): its change is set aside as onto() would.
function sentWith(batch) {
  return {
    from: snapshot(batch.origins || {}),
    leftOut(field, id) {
      const found = itemIn(batch.changes[field], String(id));
      if (found) batch.gone.push({ field, id: String(id), ...found });
    },
  };
}

// The item with that id in a value's lists (at any depth), with the id of the
// item before it.
function itemIn(v, id) {
  if (Array.isArray(v)) {
    const at = v.findIndex((x) => isRecord(x) && idOf(x) === id);
    if (at >= 0) return { value: snapshot(v[at]), after: at > 0 ? idOf(v[at - 1]) : '' };
  }
  if (v && typeof v === 'object') {
    for (const x of Object.values(v)) {
      const found = itemIn(x, id);
      if (found) return found;
    }
  }
  return null;
}

// A save refused for good on the named fields (their item is gone), thrown
// once the save's other changes are stored.
export function goneError(fields, sentence = GONE_ITEM) {
  const err = new Error(sentence);
  err.gone = [...fields];
  return err;
}

export function movedOnto(ids, id, by) {
  const out = ids.slice();
  const at = out.indexOf(id);
  if (at < 0) throw new Error(GONE_ITEM);
  const to = Math.min(out.length - 1, Math.max(0, at + by));
  out.splice(at, 1);
  out.splice(to, 0, id);
  return out;
}

// ---- leaving the page ----
//
//   unsavedWork(check)      a page's own work kept outside the records (a
//                           draft of its own): check() answers whether it
//                           holds something not stored; answers a function
//                           that takes the check back
//   leavingDrops()          whether leaving now would drop something: a
//                           record's change not stored yet, or a page's work
//   formWork(fields, open) a form in a dialog that edits a stored record:
//                           unsaved work while open() holds (the dialog is
//                           shown) and one of its fields shows other than
//                           it did when the form was filled from what is
//                           stored; answers a function that ends it (the
//                           dialog closed)
//   askLeaving(dialog, save, message)
//                           the question before a page with unsaved work is
//                           left: "继续编辑" (or Escape) stays, "放弃修改" and
//                           "保存并离开" (once save() stored: it answers false
//                           or throws when it did not) leave; answers 'stay',
//                           'drop' or 'save'
//
// A reload or a closed tab sends what is typed on its way (pagehide) and, while
// anything is not stored, the browser asks first (beforeunload). A record
// saved on the user's word (word: true) is never sent without it.

const leaveChecks = new Set();

export function unsavedWork(check) {
  leaveChecks.add(check);
  return () => leaveChecks.delete(check);
}

export function formWork(fields, open = () => true) {
  const filled = fields.filter(Boolean).map((f) => [f, fieldValue(f)]);
  return unsavedWork(() => open() && filled.some(([f, v]) => f.isConnected && fieldValue(f) !== v));
}

export function leavingDrops() {
  if (unsavedEdits().length || refusedEdits().length) return true;
  for (const check of leaveChecks) {
    try {
      if (check()) return true;
    } catch (e) {
      // a page that cannot tell does not keep the others from telling
    }
  }
  return false;
}

// The pending changes of every record that saves as the user goes are
// committed, but for those a bound field refuses: they stay pending (and
// shown, should the user stay), never stored on the way out.
function commitPending() {
  for (const e of records.values()) {
    if (e.options.word || e.locked || !e.pending.size) continue;
    e.send(e.refused());
  }
}

export async function askLeaving(dialog, save, message = '离开前要保存修改吗？') {
  const choice = await dialog('修改尚未保存', message, [
    { text: '继续编辑', value: 'stay', kind: 'secondary' },
    { text: '放弃修改', value: 'drop', kind: 'danger' },
    // A save that did not store (and said why) keeps the question open.
    { text: '保存并离开', value: 'save', kind: 'primary', run: async () => (await save()) !== false },
  ]);
  return choice === 'save' || choice === 'drop' ? choice : 'stay';
}

if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', (ev) => {
    commitPending();
    if (!leavingDrops()) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
  window.addEventListener('pagehide', commitPending);
}
