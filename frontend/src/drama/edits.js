// The edit model shared by every page that saves a stored record: one working
// copy and one queue of saves per record, kept by key across redraws.
//
//   const e = recordEdits(key, { save, reload, onChange, onFailure });
//
// save(changes, stored) sends the fields the user changed since the last save
// onto the record as stored after the save before, and returns the record as
// now stored (undefined: reload() reads it; without reload the changes are
// taken as stored). The same key answers the same object; the newest options
// replace older ones, so a page drawn anew keeps its pending edits.
//
//   e.stored        the record as last known stored
//   e.work          stored, with the changes not yet stored on top: what the page shows
//   e.adopt(r)      a fresh stored copy (reload, poll, another tab's save); the
//                   changes not yet stored stay on top of it
//   e.set(f, v)     the user changed a field (not yet saved)
//   e.commit()      queues a save of the pending changes; resolves true, or false
//                   when refused or failed (the sentence in e.failure, the fields
//                   back to what is stored)
//   e.run(action)   queues another change of the record (a clip choice, reorder,
//                   delete) after the saves before it: action(stored) returns the
//                   record as now stored (undefined: reload()); refused while locked
//   e.flush()       commits what is pending and resolves once every queued save
//                   has answered: true when all of them were stored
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
//                   flush() does. e.unlock() gives the controls back.
//   e.note()        a line that shows the lock's reason (hidden while
//                   unlocked), for the caller's drawing
//   e.status()      a line that shows e.statusText, for the caller's drawing
//
//   unsavedEdits(prefix)   the records under a key prefix with changes not yet stored
//   dropEdits(prefix)      forgets the records of a page that was left
//
// onChange(e) is called whenever the state, the stored copy or the lock
// changed; onFailure(error, sentence) once for each refusal or failed save.
// keep: true (a page that saves on the user's word): a failed save's changes
// stay pending instead of going back to what is stored. hold(changes, work)
// names changed fields that are not to be sent yet: they stay pending.

const records = new Map();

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
// A binding's element left the page this long ago is forgotten.
const FORGET_MS = 5000;

const wired = new WeakMap();

// The entries of set ({ input, left }) still worth keeping: one whose element
// left the page a while ago is dropped from it.
function kept(set) {
  const now = Date.now();
  const out = [];
  for (const entry of [...set]) {
    if (entry.input.isConnected) entry.left = 0;
    else if (entry.left === 0) entry.left = now;
    else if (now - entry.left > FORGET_MS) {
      set.delete(entry);
      continue;
    }
    out.push(entry);
  }
  return out;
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

class RecordEdits {
  constructor(key) {
    this.key = key;
    this.options = {};
    this.stored = {};
    this.pending = new Map();
    this.queued = [];
    this.tail = Promise.resolve();
    this.running = 0;
    this.failure = '';
    this.locked = false;
    this.lockReason = '';
    this.bindings = new Set();
    this.guards = new Set();
    this.prior = new WeakMap();
    this.lines = new Set();
    this.noteId = '';
  }

  // stored with the queued and the pending changes on top.
  get work() {
    const out = this.base();
    for (const [f, v] of this.pending) out[f] = v;
    return out;
  }

  get state() {
    if (this.running || this.queued.length) return 'saving';
    if (this.pending.size) return 'dirty';
    if (this.failure) return 'failed';
    return 'saved';
  }

  get statusText() {
    const state = this.state;
    if (state === 'saving') return SAVING_TEXT;
    if (state === 'dirty') return DIRTY_TEXT;
    if (state === 'failed') return this.failure;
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

  failed(err, sentence) {
    this.failure = sentence;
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

  set(field, value) {
    if (this.locked) return false;
    if (same(this.base()[field], value)) this.pending.delete(field);
    else this.pending.set(field, value);
    if (this.failure && this.pending.size) this.failure = '';
    this.changed();
    return true;
  }

  adopt(stored) {
    this.stored = copy(stored);
    // A pending change the fresh copy already holds is no longer pending.
    const base = this.base();
    for (const [f, v] of [...this.pending]) if (same(base[f], v)) this.pending.delete(f);
    this.refresh();
    this.changed();
    return this;
  }

  // Every bound field without a newer change shows what is stored.
  refresh() {
    const newer = new Set(this.pending.keys());
    for (const batch of this.queued) if (batch.changes) for (const f of Object.keys(batch.changes)) newer.add(f);
    const stored = this.stored;
    this.controls();
    for (const b of this.bindings) {
      if (!b.input.isConnected || newer.has(b.field)) continue;
      const want = stored[b.field];
      let current;
      try {
        current = b.parse(fieldValue(b.input));
      } catch (e) {
        current = undefined;
      }
      if (!same(current, want)) showValue(b.input, b.format(want));
    }
  }

  enqueue(batch) {
    this.queued.push(batch);
    this.changed();
    const run = this.tail.then(async () => {
      this.running += 1;
      this.changed();
      let ok = true;
      try {
        const answer = batch.changes
          ? await this.options.save(batch.changes, copy(this.stored))
          : await batch.action(copy(this.stored));
        if (answer && typeof answer === 'object' && !Array.isArray(answer)) this.stored = copy(answer);
        else if (typeof this.options.reload === 'function') this.stored = copy(await this.options.reload());
        else if (batch.changes) this.stored = { ...this.stored, ...batch.changes };
        this.failure = '';
        batch.result = answer;
      } catch (err) {
        ok = false;
        // A page that saves on the user's word keeps what was not stored, to be saved again.
        if (this.options.keep && batch.changes) {
          for (const [f, v] of Object.entries(batch.changes)) if (!this.pending.has(f)) this.pending.set(f, v);
        }
        this.failed(err, sentenceOf(err));
        // What is stored may have moved under the refusal.
        if (typeof this.options.reload === 'function') {
          try {
            this.stored = copy(await this.options.reload());
          } catch (e) {
            // the last stored copy stays
          }
        }
      } finally {
        this.queued.splice(this.queued.indexOf(batch), 1);
        this.running -= 1;
      }
      const base = this.base();
      for (const [f, v] of [...this.pending]) if (same(base[f], v)) this.pending.delete(f);
      this.refresh();
      this.changed();
      return ok;
    });
    this.tail = run.catch(() => false);
    return run;
  }

  refuse(sentence, fields) {
    this.failed(new Error(sentence), sentence);
    for (const f of fields) this.pending.delete(f);
    this.refresh();
    this.changed();
    return Promise.resolve(false);
  }

  commit() {
    if (!this.pending.size) return this.tail.then(() => !this.failure);
    const changes = {};
    for (const [f, v] of this.pending) changes[f] = snapshot(v);
    if (this.locked) return this.refuse(this.lockReason, Object.keys(changes));
    // Changes the page holds back stay pending (one end of a range whose other end is to come).
    const held = typeof this.options.hold === 'function' ? this.options.hold(changes, this.work) || [] : [];
    for (const f of held) delete changes[f];
    if (!Object.keys(changes).length) return this.tail.then(() => !this.failure);
    for (const f of Object.keys(changes)) this.pending.delete(f);
    return this.enqueue({ changes });
  }

  run(action) {
    if (this.locked) return this.refuse(this.lockReason, []);
    return this.enqueue({ action });
  }

  flush() {
    const own = this.pending.size && !this.locked ? this.commit() : null;
    return (own || this.tail).then(() => this.tail).then(() => !this.failure && !this.unsaved);
  }

  bind(input, field, o = {}) {
    const b = {
      input,
      field,
      parse: typeof o.parse === 'function' ? o.parse : (v) => v,
      format: typeof o.format === 'function' ? o.format : (v) => v,
      refuse: typeof o.refuse === 'function' ? o.refuse : null,
      on: o.on === 'input' || o.on === 'none' ? o.on : 'change',
      left: 0,
    };
    for (const old of this.bindings) if (old.input === input) this.bindings.delete(old);
    this.bindings.add(b);
    const first = !wired.has(input);
    wired.set(input, { edits: this, binding: b });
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
        const value = w.edits.work[w.binding.field];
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
    if (![...this.guards].some((g) => g.input === control)) this.guards.add({ input: control, left: 0 });
    if (this.locked) this.disable(control);
    return control;
  }

  // A line of the record drawn by the page: its lock's reason (note) or its
  // state (status). Each call makes one for the caller's drawing; every one
  // on the page is kept up to date.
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
    this.lines.add({ input: p, kind, left: 0 });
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
    for (const l of kept(this.lines)) {
      if (l.kind === 'note') {
        l.input.textContent = this.locked ? this.lockReason : '';
        l.input.hidden = !this.locked;
      } else {
        const text = this.statusText;
        if (l.input.textContent !== text) l.input.textContent = text;
        l.input.dataset.state = this.state;
      }
    }
  }

  disable(control) {
    if (!this.prior.has(control)) {
      const running = control.dataset && control.dataset.running === 'true';
      this.prior.set(control, {
        disabled: running ? control.dataset.unavailable === 'true' : !!control.disabled,
        unavailable: control.dataset ? control.dataset.unavailable : undefined,
        title: control.getAttribute('title'),
        described: control.getAttribute('aria-describedby'),
      });
    }
    control.disabled = true;
    if (control.dataset) control.dataset.unavailable = 'true';
    control.dataset.recordLocked = 'true';
    control.title = this.lockReason;
    if (!this.noteId) this.noteId = 'record-lock-' + ++noteCount;
    control.setAttribute('aria-describedby', this.noteId);
  }

  enable(control) {
    const was = this.prior.get(control);
    if (!was) return;
    this.prior.delete(control);
    delete control.dataset.recordLocked;
    if (was.unavailable === undefined) delete control.dataset.unavailable;
    else control.dataset.unavailable = was.unavailable;
    control.disabled = control.dataset.running === 'true' ? true : was.disabled;
    if (was.title === null) control.removeAttribute('title');
    else control.setAttribute('title', was.title);
    if (was.described === null) control.removeAttribute('aria-describedby');
    else control.setAttribute('aria-describedby', was.described);
  }

  // The bound and guarded controls; one that left the page a while ago is forgotten.
  controls() {
    return [...kept(this.bindings), ...kept(this.guards)].map((b) => b.input);
  }

  lock(reason) {
    const saving = this.flush();
    this.locked = true;
    this.lockReason = String(reason || '');
    for (const c of this.controls()) {
      if (this.prior.has(c)) c.title = this.lockReason;
      else this.disable(c);
    }
    this.paintLines();
    this.changed();
    return saving;
  }

  unlock() {
    if (!this.locked) return;
    this.locked = false;
    for (const c of this.controls()) this.enable(c);
    this.lockReason = '';
    this.paintLines();
    this.refresh();
    this.changed();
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

export function dropEdits(prefix = '') {
  for (const [key, e] of [...records]) {
    if (!key.startsWith(prefix)) continue;
    if (e.locked) e.unlock();
    records.delete(key);
  }
}

// ---- leaving the page ----
//
//   unsavedWork(check)      a page's own work kept outside the records (a
//                           draft of its own): check() answers whether it
//                           holds something not stored; answers a function
//                           that takes the check back
//   leavingDrops()          whether leaving now would drop something: a
//                           record's change not stored yet, or a page's work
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

export function leavingDrops() {
  if (unsavedEdits().length) return true;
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
// committed, unless a bound field refuses what it holds.
function commitPending() {
  for (const e of records.values()) {
    if (e.options.word || e.locked || !e.pending.size) continue;
    const work = e.work;
    const refused = [...e.bindings].some((b) => b.refuse && e.pending.has(b.field) && b.refuse(work[b.field], work));
    if (!refused) e.commit();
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
