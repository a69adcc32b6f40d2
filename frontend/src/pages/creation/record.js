// A draft's record in 「我的作品」: its fields, the changes the page makes,
// and a saved draft brought back.
import { draftRecord } from '../../shared/drafts.js';
import { account, calls, modePurposes, state } from './page.js';
import { createDraft, draftFields, editDraft, jobFinished, releaseReference, setNotice, settingFields, settingsOf } from '../../shared/creation-drafts.js';

// The editor repaints the draft; it imports this part, so the call goes
// through the view.
const refresh = (...args) => calls.refresh(...args);

function record(draft) {
  const fresh = !draft.record;
  if (fresh) draft.record = draftRecord(draft.mode, null);
  const fields = (data) => {
    const d = data || {};
    return {
      purpose: d.purpose || '', idea: typeof d.idea === 'string' ? d.idea : '', prompt: typeof d.prompt === 'string' ? d.prompt : '',
      ...settingFields(draft.mode, d.settings), references: !!d.references,
    };
  };
  const data = (f) => ({ purpose: f.purpose, idea: f.idea, prompt: f.prompt, settings: settingsOf(draft.mode, f), references: !!f.references });
  const blank = draftFields(createDraft(draft.mode, draft.purpose));
  const e = draft.record.edits({
    blank, fields, data,
    title: (f) => String(f.idea || '').trim() || String(f.prompt || '').trim(),
    empty: '请输入创作想法或提示词',
    // Another tab saved the draft: the page's draft follows what is shown.
    adopted: (work) => {
      const purpose = modePurposes(draft.mode).find((p) => p.id === work.purpose) || draft.purpose;
      const settings = settingsOf(draft.mode, work);
      const now = { purpose: purpose.id, idea: work.idea, prompt: work.prompt, settings };
      const was = { purpose: draft.purpose.id, idea: draft.idea, prompt: draft.prompt, settings: draft.settings };
      if (JSON.stringify(now) !== JSON.stringify(was)) {
        editDraft(draft, (d) => {
          d.purpose = purpose;
          d.idea = work.idea;
          d.prompt = work.prompt;
          d.settings = { ...d.settings, ...settings };
        });
      }
      const prompt = document.getElementById('creation-prompt');
      if (prompt && prompt.value !== draft.prompt) prompt.value = draft.prompt;
      refresh(draft);
    },
  });
  if (fresh) e.adopt(blank);
  return e;
}

// What the page changed in the draft goes into its record; a change made
// by a choice or a button (not typed) is saved at once.
export function touch(draft, save = false) {
  const e = record(draft);
  for (const [k, v] of Object.entries(draftFields(draft))) e.set(k, v);
  if (save) draft.record.changed();
}

export function applyRestore(saved) {
  const data = saved.data || {};
  const key = account() + '|' + state.mode;
  const old = state.drafts.get(key);
  const purposes = modePurposes(state.mode);
  const purpose = purposes.find((p) => p.id === data.purpose) || purposes[0];
  const d = createDraft(state.mode, purpose);
  if (old) {
    if (old.job && !jobFinished(old.job)) d.job = old.job;
    old.references.forEach(releaseReference);
    if (old.record) old.record.drop();
  }
  d.picked = true;
  d.savedId = saved.id || '';
  d.idea = typeof data.idea === 'string' ? data.idea : '';
  d.prompt = typeof data.prompt === 'string' ? data.prompt : '';
  if (data.settings && typeof data.settings === 'object') {
    for (const k of Object.keys(d.settings)) if (data.settings[k] !== undefined) d.settings[k] = data.settings[k];
  }
  if (data.references) setNotice(d, '请重新添加本次使用的参考图。');
  if (saved.id) {
    d.record = draftRecord(d.mode, saved);
    record(d).adopt(draftFields(d));
  }
  state.drafts.set(key, d);
}
