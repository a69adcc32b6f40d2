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
import { fieldValue } from './controls.js';
import { records, unsavedEdits, refusedEdits } from './record.js';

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
