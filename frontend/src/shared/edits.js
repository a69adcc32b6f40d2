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

export {
  SAVED_TEXT, DIRTY_TEXT, SAVING_TEXT
} from './edits/values.js';
export {
  markUsableWith
} from './edits/controls.js';
export {
  recordEdits, unsavedEdits, refusedEdits, dropEdits
} from './edits/record.js';
export {
  GONE_ITEM, GONE_KEPT, CHANGED_ELSEWHERE, CHANGED_SINCE_READ, newItemId, ontoStored, goneError, movedOnto
} from './edits/onto.js';
export {
  unsavedWork, formWork, leavingDrops, askLeaving
} from './edits/leaving.js';
