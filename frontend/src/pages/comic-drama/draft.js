// The opening's draft and its edits: what the user changed is recorded part
// by part, saved on the user's word or before a step, read again after a
// step, and locked while a model step or the composition runs. Every
// function takes the view's state object (`hot`; `hot.st` is the opening
// shown, null once the page is left).
import { appState } from '../../frame/main.js';
import { recordEdits } from '../../shared/edits.js';
import { assignInPlace, stepActions } from './rules.js';
import { EPISODE, draftFrom, draftOf, dropGone, editOf, editsKey, goneList, recordFrom, storedRecord, takeClips, withoutGone } from './record.js';

export const root = () => document.getElementById('page-hot-home');

const live = (hot, epoch) => hot.st && hot.st.epoch === epoch && hot.ctx.epoch === epoch && appState.currentView === 'hot-home';
// True while the opening `s` is still the page shown: every continuation
// after an await checks it before it touches the page.
export const alive = (hot, s) => !!s && hot.st === s && live(hot, s.epoch);

export function episode(hot, n) {
  return (hot.st.draft.episodes || []).find((e) => e.number === n);
}

export function storedEpisode(hot, n) {
  return ((hot.st.detail.document || {}).episodes || []).find((e) => e.number === n);
}

export function edits(hot, s) {
  const { ctx } = hot;
  return recordEdits(editsKey(s), {
    save: async (changes, known, onto, sent) => {
      const doc = await ctx.api().SaveHotDrama(s.id, editOf(changes, sent.from));
      // An item changed here that another tab deleted meanwhile was not
      // stored: its change stays on its own row.
      for (const x of (doc && doc.not_stored) || []) sent.leftOut(x.part, x.id);
      if (s.detail) s.detail.document = doc;
      return storedRecord({ document: doc });
    },
    // Read after a refusal: what the refusal stood against.
    reload: async () => {
      const detail = await ctx.api().GetHotDrama(s.id);
      if (s.detail && detail && detail.document) s.detail.document = detail.document;
      return storedRecord(detail || {});
    },
    onChange: () => {
      if (alive(hot, s)) paintSave(hot, s);
    },
    word: true,
  });
}
export const unsaved = (hot, s) => !!s && edits(hot, s).unsaved;

// The parts a change on the tab shown can touch, as recordFrom has them:
// the series tab's, or the episode's own, so that a key costs the part
// typed in, not the document.
export function shownParts(hot, draft) {
  const ep = hot.st.tab !== 'series' ? episode(hot, hot.st.tab) : null;
  if (ep) return { [EPISODE + ep.number]: ep };
  return recordFrom({ ...draft, episodes: [] });
}

export function touch(hot) {
  const e = edits(hot, hot.st);
  const record = shownParts(hot, hot.st.draft);
  // An item set aside that the user deleted from the list is let go.
  for (const [k, x] of [...e.aside]) {
    const list = x.id ? goneList(hot.st.draft, x.field) : null;
    if (Array.isArray(list) && !list.some((item) => item && item.id === x.id)) e.dismiss(k);
  }
  for (const [key, value] of Object.entries(record)) e.set(key, withoutGone(e, key, value));
}

// Puts the items set aside into the draft, each after the item before it
// (the draft's own copy kept where it still holds one: it has the newest typing).
export function withGone(hot, s, draft) {
  for (const x of edits(hot, s).aside.values()) {
    if (!x.id) continue;
    const list = goneList(draft, x.field);
    if (!Array.isArray(list)) continue;
    const had = list.find((item) => item && item.id === x.id);
    if (had) {
      x.value = had;
      continue;
    }
    const at = x.after ? list.findIndex((item) => item && item.id === x.after) + 1 : 0;
    list.splice(at, 0, x.value);
  }
  return draft;
}

// A fresh stored copy came while the draft holds unsaved changes: the parts
// of the series the user did not change take what is stored now, in place,
// so that the fields drawn from the draft stay wired to it.
export function rebaseSeries(hot, s) {
  const series = s.draft && s.draft.series;
  const now = draftOf(edits(hot, s).work).series;
  if (!series || !now) return;
  dropGone(s.draft, edits(hot, s));
  assignInPlace(series, now);
  withGone(hot, s, s.draft);
}

// The save button tells what is stored: "保存修改" while a change is not
// saved, "正在保存…" while it is being saved, "已保存" only when nothing shown is unsaved.
// A change refused and kept on the page (typing kept pending, or an item
// set aside) is not stored: the button never reads "已保存" over it.
export function saveText(hot, s) {
  const e = edits(hot, s);
  return e.state === 'saving' ? '正在保存…' : e.unsaved || e.aside.size ? '保存修改' : '已保存';
}

export function paintSave(hot, s) {
  const b = document.getElementById('hot-save');
  if (!b) return;
  const text = saveText(hot, s);
  if (b.textContent !== text) b.textContent = text;
  if (b.dataset.recordLocked === 'true' || b.dataset.running === 'true') return;
  const usable = edits(hot, s).unsaved || edits(hot, s).aside.size > 0;
  b.dataset.unavailable = String(!usable);
  b.disabled = !usable;
}

export async function save(hot, quiet) {
  const { ctx } = hot;
  const s = hot.st;
  if (!s) return true;
  const e = edits(hot, s);
  // An item refused for good is drawn with its refusal, its row brought
  // into view with the focus on the refusal: what to do with the kept
  // row is the user's next step (Tab reaches its buttons).
  const showRefused = () => {
    if (!e.aside.size || !alive(hot, s)) return;
    hot.paint();
    const refused = root() && root().querySelector('[data-refused="true"]');
    const line = refused && refused.querySelector('[role="status"]');
    if (line) {
      line.tabIndex = -1;
      line.focus({ preventScroll: true });
      refused.scrollIntoView({ block: 'nearest' });
    }
  };
  if (!e.unsaved) {
    // 保存修改 over a refused item only: nothing to send, the row shown.
    if (!quiet) showRefused();
    return true;
  }
  if (!(await e.flush())) {
    showRefused();
    throw new Error(e.failure || '保存失败，修改已保留');
  }
  // The draft drawn anew from what is stored (new shots get their ids),
  // unless the user changed it again meanwhile.
  if (!e.unsaved) s.draft = withGone(hot, s, draftOf(e.stored));
  if (!quiet && alive(hot, s)) ctx.toast('已保存');
  return true;
}

// Reads the detail of opening `s` again; false when the page was left meanwhile.
export async function reread(hot, s = hot.st) {
  const { ctx } = hot;
  if (!s) return false;
  const detail = await ctx.api().GetHotDrama(s.id);
  if (!alive(hot, s)) return false;
  s.detail = detail;
  edits(hot, s).adopt(storedRecord(detail));
  if (!unsaved(hot, s)) s.draft = withGone(hot, s, draftFrom(detail));
  else {
    rebaseSeries(hot, s);
    takeClips(s, detail);
  }
  return true;
}

// Why the project's content cannot be changed now: a model step or the
// episode's composition runs on it.
export function lockReason(s) {
  if (s.busy) return `正在${s.busyAction}，完成后才能修改`;
  if (((s.detail && s.detail.job) || {}).running) return '正在合成本集，合成结束后才能修改';
  return '';
}

// The model step the program says runs on the project (started in another
// tab, or before a reload), as the page names its own.
export function stepReason(s) {
  const action = stepActions[(s.detail && s.detail.step) || ''];
  return action ? `正在${action}，完成后才能修改` : '';
}

export function syncLock(hot, s) {
  const { ctx } = hot;
  const e = edits(hot, s);
  const why = lockReason(s);
  if (why && (!e.locked || e.lockReason !== why)) e.lock(why);
  else if (!why && e.locked) e.unlock();
  ctx.kit.followSteps(e, [stepReason(s)]);
}

// One model step at a time; `run` gets the opening it was started on. The
// step's result is stored by the program even when the page was left; the
// page then only drops the answer. True when it finished on the shown page.
// While it runs, the content is locked (nothing to type into that its
// result would replace); the draft, saved before it starts, is then
// replaced by the result.
export async function modelAction(hot, label, busyText, run) {
  const { ctx } = hot;
  const s = hot.st;
  if (!s || s.busy) return false;
  s.busy = busyText;
  s.busyAction = label;
  const e = edits(hot, s);
  // What was changed just before is saved first; then nothing changes
  // the document until the step's result is in.
  const saved = e.lock(lockReason(s));
  hot.paint();
  try {
    if (!(await saved)) throw new Error(e.failure || '保存失败，修改已保留');
    if (!alive(hot, s)) return false;
    s.draft = withGone(hot, s, draftOf(e.stored));
    await run(s);
    if (!(await reread(hot, s))) return false;
    ctx.toast(label + '完成');
    return true;
  } catch (err) {
    if (alive(hot, s)) throw err;
    return false;
  } finally {
    s.busy = '';
    s.busyAction = '';
    syncLock(hot, s);
    if (alive(hot, s)) hot.paint();
  }
}
