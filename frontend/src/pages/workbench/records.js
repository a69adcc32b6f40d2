// The records the workbench edits. Each stored record the page changes has
// one edit model, kept by project: the storyboards with every change of
// their list and slots (one queue, so a save never writes a storyboard over
// a binding or a reorder), the workflow settings, and each character. A
// field writes into its record; the record saves only what was changed,
// onto what is stored.
import { appState, readErrorMessage, showToast } from '../../frame/main.js';
import * as kit from '../../shared/kit.js';
import { GONE_ITEM, recordEdits } from '../../shared/edits.js';
import { saveShots, shotField, withSavedShots } from '../../shared/shots.js';
import {
  BOARD_NUMBERS, BOARD_TEXTS, CHARACTER_GONE, PLAN_KEYS, PLAN_LOCKED, SETTINGS_LOCKED, VIEW,
  characterRecord, editsPrefix, parseSettings, partOf,
} from './rules.js';
import { call } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, generating, hasActive, isClone, isLong, live, refresh, takeSettings
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

// The storyboards as one record: "<storyboard id>/<key>" per edited field.
export function planRecord(ws) {
  const out = {};
  const drama = ws && ws.project && ws.project.category === 'viral-drama';
  for (const b of (ws && Array.isArray(ws.storyboards) ? ws.storyboards : [])) {
    for (const key of BOARD_NUMBERS) out[shotField(b.id, key)] = b[key] ?? null;
    for (const key of BOARD_TEXTS) out[shotField(b.id, key)] = String(b[key] ?? '');
    if (drama) {
      out[shotField(b.id, 'source_asset_id')] = String(b.source_asset_id ?? '');
      out[shotField(b.id, 'source_start_seconds')] = b.source_start_seconds ?? 0;
      out[shotField(b.id, 'source_duration_seconds')] = b.source_duration_seconds ?? 0;
    }
  }
  return out;
}

// The storyboards a poll changed or removed, put onto the plan's record.
export function adoptPlanChanges(ws, delta) {
  const changedBoards = Array.isArray(delta.storyboards) ? delta.storyboards : [];
  const fields = planRecord({ project: ws.project, storyboards: changedBoards });
  const gone = [];
  for (const id of (delta.removed && delta.removed.storyboards) || []) for (const key of PLAN_KEYS) gone.push(shotField(id, key));
  planEdits().adoptChanges(fields, gone);
}

// The project's workspace as stored now: read again, and drawn when the
// project is the one shown.
export async function readBack(pid) {
  if (pid === st.projectId && live(st.session)) {
    await refresh(false);
    if (pid === st.projectId && st.data) return st.data;
  }
  return call('GetProjectWorkspace', pid);
}

// A change made on the list as stored just before it (a move) reads it first.
export const storedWorkspace = (pid) => call('GetProjectWorkspace', pid);

// A read in flight when a save was answered may hold the record as it was
// before it: it lands first, the save's answer then goes on top.
export async function readLanded(pid) {
  if (pid === st.projectId && st.inFlight) await st.inFlight.catch(() => {});
}

// A refusal or failure in its toast; a cancelled file choice says nothing.
export function failed(pid) {
  return (err, sentence) => {
    if (pid === st.projectId && appState.currentView === VIEW && !String(sentence).includes('未选择')) showToast(sentence);
  };
}

export function planEdits(pid = st.projectId) {
  const plan = recordEdits(editsPrefix(pid) + 'plan', {
    // Each storyboard's changed fields go alone; the program puts them
    // onto the storyboard as stored (or refuses one deleted meanwhile) and
    // answers it, which is put onto the plan: nothing else is read.
    save: async (changes, stored) => {
      const from = plan.stored;
      const saved = await saveShots(changes, (id, fields) => call('UpdateStoryboard', { id, project_id: pid, ...fields }));
      await readLanded(pid);
      if (pid === st.projectId && st.data) st.data = withSavedShots(st.data, saved);
      // Onto the plan as now stored: the copy handed to the save unless a
      // read put a newer one in meanwhile (thousands of fields: copied once).
      const out = plan.stored === from ? stored : { ...plan.stored };
      const fields = planRecord({ project: { category: 'viral-drama' }, storyboards: saved });
      for (const [f, v] of Object.entries(fields)) if (f in out || f in changes) out[f] = v;
      return out;
    },
    reload: async () => planRecord(await readBack(pid)),
    onFailure: failed(pid),
  });
  return plan;
}

export function settingsEdits(pid = st.projectId) {
  return recordEdits(editsPrefix(pid) + 'settings', {
    // Only the changed settings go, put onto those stored by the program;
    // a blank range start or end (null) removes it.
    save: async (changes) => {
      return parseSettings(await call('UpdateWorkflowSettings', pid, JSON.stringify(changes, (k, v) => (v === undefined ? null : v))));
    },
    reload: async () => parseSettings((await readBack(pid)).project),
    onFailure: failed(pid),
  });
}

// A character's changed fields go alone, put onto it as stored by the
// program, which answers it as now stored (or refuses one deleted meanwhile).
export function characterEdits(id, pid = st.projectId) {
  return recordEdits(editsPrefix(pid) + 'character:' + id, {
    save: async (changes) => {
      let stored;
      try {
        stored = await call('UpdateCharacter', { id, project_id: pid, ...changes });
      } catch (err) {
        throw readErrorMessage(err) === CHARACTER_GONE ? new Error(GONE_ITEM) : err;
      }
      await readLanded(pid);
      return characterRecord(stored);
    },
    reload: async () => characterRecord(((await readBack(pid)).characters || []).find((x) => x.id === id)),
    onFailure: failed(pid),
  });
}

// A change of the storyboards other than their fields (add, reorder,
// delete, a slot's asset, an asset deleted): queued after the saves before
// it, refused while a video task runs; the workspace is read again after it.
export async function planChange(change) {
  if (!st.data || appState.currentView !== VIEW) return false;
  if (isClone() && st.cloneDirty) {
    showToast('请先保存或放弃镜头调整');
    return false;
  }
  return planEdits().run(async () => {
    await change();
  });
}

// While a submission, a clone action or a video task runs, the storyboards,
// their assets and the settings are locked.
// The page's own step locks them (what was typed is saved first); a task
// the program says runs does too, whichever tab started it, sending nothing
// typed into the refusal (it is offered once the task ends).
export function syncLocks() {
  if (!st.projectId || !st.data) return;
  const video = isLong() || generating();
  const own = st.composeSubmitting || st.cloneBusy;
  for (const [e, why] of [[planEdits(), PLAN_LOCKED], [settingsEdits(), SETTINGS_LOCKED]]) {
    kit.followSteps(e, video && hasActive() ? [why] : []);
    if (own && !e.holds(why)) e.lock(why);
    else if (!own) e.unlock(why);
  }
}

// Before a step: what was typed is saved first, then the records are
// locked until it ends. Answers whether everything shown is stored.
export async function savedForStep() {
  takeSettings();
  syncLocks();
  const all = await Promise.all([planEdits().flush(), settingsEdits().flush()]);
  return all.every((x) => x);
}
