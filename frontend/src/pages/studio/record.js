// The studio's inputs as one record of edits, saved once typing pauses,
// and the project as read again.
import { recordEdits } from '../../shared/edits.js';
import { inputsKey, inputsOf, inputsToSave, SAVE_DELAY_MS } from './rules.js';

export function signature(view) {
  const d = view.st.detail;
  return JSON.stringify([d.project.title, d.project.status, d.document, d.job, d.prompts_fresh, d.prompts_running, d.result_fresh,
    d.project.output_path, view.st.mode, view.st.auto, view.st.live]);
}

// False when a poll (which names the revision it last got) found the
// project unchanged.
export async function reread(view, polled) {
  const { ctx } = view;
  const cur = view.st;
  const detail = await ctx.api().GetStudioProject(cur.id, polled && cur.detail ? cur.detail.revision || null : null);
  if (detail && detail.unchanged) return false;
  if (view.st !== cur) return true;
  cur.detail = detail;
  // The inputs the user did not change follow what is stored (another tab's save).
  view.inputEdits(cur).adopt(inputsOf(detail.document));
  return true;
}

// The inputs as one record: each save sends the changed inputs beside
// what they were as read, and the program puts only those onto the inputs
// as stored at that moment, so another tab's save of the others stays (and
// one of the same input since this tab read it refuses the save); one end
// of a range waits for the other.
export function inputEdits(view, s) {
  const { ctx } = view;
  return recordEdits(inputsKey(s.id), {
    save: async (changes, known, onto, sent) => {
      const from = {};
      for (const k of Object.keys(changes)) if (k in sent.from) from[k] = sent.from[k] === undefined ? null : sent.from[k];
      await ctx.api().SaveStudioInputs(s.id, { ...inputsToSave({ ...known, ...changes }, s.detail && s.detail.document), from });
      const detail = await ctx.api().GetStudioProject(s.id);
      if (view.st === s) s.detail = detail;
      return inputsOf(detail.document);
    },
    hold: (changes, work) => {
      const range = 'start_seconds' in changes || 'end_seconds' in changes;
      return range && (work.start_seconds === null) !== (work.end_seconds === null) ? ['start_seconds', 'end_seconds'] : [];
    },
    onChange: (e) => {
      if (view.st !== s) return;
      const info = document.querySelector('#page-studio-home .studio-range-info');
      if (info) view.rangeInfo(info);
      // Once the saves answered, the stages show what is stored.
      const answered = s.saveState === 'saving' && e.state !== 'saving';
      s.saveState = e.state;
      if (answered && view.signature() !== s.painted) view.paint();
    },
    onFailure: (err) => {
      if (view.st === s) ctx.toast(err);
    },
  });
}

// Saves what the user changed and waits for every save; false when one failed.
export async function flush(view) {
  if (!view.st) return true;
  if (view.saveTimer) clearTimeout(view.saveTimer);
  view.saveTimer = null;
  const e = view.inputEdits(view.st);
  await e.flush();
  return !e.failure;
}

// Typing is saved once it pauses.
export function formChanged(view) {
  if (view.saveTimer) clearTimeout(view.saveTimer);
  const cur = view.st;
  view.saveTimer = setTimeout(() => {
    view.saveTimer = null;
    if (view.st === cur) view.inputEdits(cur).commit();
  }, SAVE_DELAY_MS);
}

export function setInput(view, key, value) {
  if (!view.st) return;
  view.inputEdits(view.st).set(key, value);
  view.formChanged();
}

