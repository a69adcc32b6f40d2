// The queue of a record's saves and other changes, sent one after another
// onto the record as stored.
import { same, snapshot, copy, sentenceOf } from './values.js';
import { RecordControls } from './controls.js';
import { GONE_KEPT, CHANGED_SINCE_READ, changesOnto, sentWith } from './onto.js';

export class RecordQueue extends RecordControls {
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
}
