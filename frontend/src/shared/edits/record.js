// The records the pages edit, one working copy each, kept by key across
// redraws (the model's whole description is in edits.js).
import { SAVED_TEXT, DIRTY_TEXT, SAVING_TEXT, same, snapshot, copy, keptText } from './values.js';
import { RecordQueue } from './queue.js';

export const records = new Map();

class RecordEdits extends RecordQueue {
  constructor(key) {
    super();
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
