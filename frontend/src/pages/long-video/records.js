// The records the project page edits: the plan (the storyboards' fields)
// and the settings, saved as typed; the locks while a composition is
// submitted or runs; and the queue every other change of the plan goes
// through.
import * as kit from '../../shared/kit.js';
import { recordEdits } from '../../shared/edits.js';
import { planRecord, saveShots, withSavedShots } from '../../shared/shots.js';
import {
  readLongSettings, composing, COMPOSING_REFUSAL, SUBMITTING_REFUSAL, SETTINGS_COMPOSING_REFUSAL, SETTINGS_SUBMITTING_REFUSAL, through,
} from './rules.js';

export function makeRecords(view) {
  const { ctx } = view;
  const { isLive, reload, paint, renderTab } = through(view);

  const editsPrefix = (s) => `long:${s.id}:`;

  // The plan: the storyboards' fields, saved storyboard by storyboard: the
  // program puts them onto the storyboard as stored (or refuses one deleted
  // meanwhile) and answers it, which is put onto the plan, nothing else read;
  // the other changes of the plan (add, reorder, delete, clips) run in the
  // same queue.
  function planEdits(s) {
    const plan = recordEdits(editsPrefix(s) + 'plan', {
      save: async (changes, stored) => {
        const from = plan.stored;
        const saved = await saveShots(changes, (id, fields) => ctx.api().UpdateStoryboard({ id, project_id: s.id, ...fields }));
        // A read in flight when the save was answered may hold the storyboards
        // as they were before it: it lands first, the save's answer on top.
        if (s.loading) await s.loading.catch(() => {});
        s.workspace = withSavedShots(s.workspace, saved);
        // Onto the plan as now stored: the copy handed to the save unless a
        // read put a newer one in meanwhile.
        return Object.assign(plan.stored === from ? stored : { ...plan.stored }, planRecord({ storyboards: saved }));
      },
      reload: async () => {
        await reload(s);
        return planRecord(s.workspace);
      },
      onChange: settled(s),
      onFailure: failed(s),
    });
    return plan;
  }

  // Once a record's saves answered, the page shows what is stored.
  const settled = (s) => (e) => {
    if (e.state === 'dirty' || !isLive(s) || !s.ui.title) return;
    paint(s);
    renderTab(s, false);
  };

  // The project's settings: only the changed ones go, put onto those stored by the program.
  function settingsEdits(s) {
    return recordEdits(editsPrefix(s) + 'settings', {
      save: async (changes) => {
        await ctx.api().UpdateWorkflowSettings(s.id, JSON.stringify(changes));
        if (isLive(s)) ctx.toast('设置已保存');
      },
      reload: async () => {
        await reload(s);
        return readLongSettings(s.workspace);
      },
      onChange: settled(s),
      onFailure: failed(s),
    });
  }

  // A refusal or failure in its toast; a cancelled file choice says nothing.
  const failed = (s) => (err, sentence) => {
    s.failure = sentence;
    if (isLive(s) && !String(sentence).includes('未选择')) ctx.toast(err);
  };

  // 删除项目, locked while a composition is submitted or runs on the project
  // (whichever tab started it), the reason in view.
  const deleteLock = (s) => recordEdits(`long:${s.id}:delete`);

  // While a composition is submitted or runs, the plan and the settings are
  // locked: by the page while it submits (what was typed is saved first), and
  // while the program's task rows say one runs, whichever tab started it
  // (nothing typed is sent into the refusal: it is offered after it).
  function syncLocks(s) {
    const running = composing(s.workspace);
    kit.followSteps(deleteLock(s), s.submitting || running ? ['正在合成成片，完成后才能删除项目'] : []);
    for (const [e, submitting, composingNow] of [[planEdits(s), SUBMITTING_REFUSAL, COMPOSING_REFUSAL],
      [settingsEdits(s), SETTINGS_SUBMITTING_REFUSAL, SETTINGS_COMPOSING_REFUSAL]]) {
      kit.followSteps(e, running ? [composingNow] : []);
      if (s.submitting && !e.holds(submitting)) e.lock(submitting);
      else if (!s.submitting) e.unlock(submitting);
    }
  }

  // Every other change of the plan: queued after the saves before it, refused
  // while composing; the workspace is read again after it, and the tab drawn
  // again, keeping what the user is typing meanwhile and the focus.
  async function change(s, run, success) {
    s.failure = '';
    const ok = await planEdits(s).run(async () => {
      await run();
      s.refusal = '';
    });
    if (ok && success && isLive(s)) ctx.toast(success);
    if (isLive(s)) {
      paint(s);
      renderTab(s, false);
    }
    return ok;
  }

  // A choice's edit, written by save(); a refused or failed one puts the
  // stored value (stored()) back into the choice, the refusal in its toast.
  async function saveEdit(s, input, save, stored) {
    const ok = await save();
    if (!ok && isLive(s)) {
      const v = stored();
      input.value = v === null || v === undefined ? '' : String(v);
    }
    return ok;
  }

  function segmentSeconds(s) {
    const n = Number(readLongSettings(s.workspace).segment_duration_seconds);
    return Number.isFinite(n) && n > 0 ? n : 10;
  }

  return { editsPrefix, planEdits, settingsEdits, failed, deleteLock, syncLocks, change, saveEdit, segmentSeconds };
}
