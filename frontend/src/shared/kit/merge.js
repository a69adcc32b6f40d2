// ---- a workspace held and the changes a poll answers ----
import { ACTIVE_TASKS } from './steps.js';

// A task's place in the list (newest first): its creation, then its seq.
const taskOrder = (a, b) => {
  const x = String(a.created_at || '');
  const y = String(b.created_at || '');
  if (x !== y) return x < y ? 1 : -1;
  return (Number(b.seq) || 0) - (Number(a.seq) || 0);
};

const ROW_ORDERS = {
  storyboards: (a, b) => (Number(a.sequence_num) || 0) - (Number(b.sequence_num) || 0),
  characters: (a, b) => (Number(a.sort_order) || 0) - (Number(b.sort_order) || 0) || String(a.id).localeCompare(String(b.id)),
  assets: (a, b) => (Number(a.sort_order) || 0) - (Number(b.sort_order) || 0) || (String(a.created_at || '') < String(b.created_at || '') ? -1 : String(a.created_at || '') > String(b.created_at || '') ? 1 : 0),
};

function mergeRows(held, changed, gone, order) {
  const out = (Array.isArray(held) ? held : []).filter((r) => !gone.has(r.id));
  const at = new Map(out.map((r, i) => [r.id, i]));
  for (const r of changed) {
    if (at.has(r.id)) out[at.get(r.id)] = r;
    else out.push(r);
  }
  return out.sort(order);
}

// The held tasks are the newest of the project: a changed one is put in place,
// a new one newer than the last held is added, and one further down (beyond
// the window held) is left to the window that reads it.
function mergeTasks(held, changed, gone, total) {
  const out = (Array.isArray(held) ? held : []).filter((t) => !gone.has(t.id));
  const whole = out.length >= total;
  const last = out[out.length - 1];
  const at = new Map(out.map((t, i) => [t.id, i]));
  for (const t of changed) {
    if (at.has(t.id)) out[at.get(t.id)] = t;
    else if (whole || !last || taskOrder(t, last) < 0) out.push(t);
  }
  return out.sort(taskOrder);
}

// The workspace a page holds with a poll's answer in it: a whole answer
// replaces it; changes ("changes": true) are put into a copy, in which each
// list nothing changed in is the same array as before (a page redraws by it).
export function mergeWorkspace(held, answer) {
  if (!answer || !answer.changes) return answer;
  if (!held) return null;
  const out = { ...held, revision: answer.revision };
  const removed = answer.removed || {};
  if (answer.project) out.project = answer.project;
  // A clone's revisions of its whole timeline come with a changed shot.
  for (const key of ['clone_revision', 'clone_cut_revision']) if (typeof answer[key] === 'string') out[key] = answer[key];
  for (const key of Object.keys(ROW_ORDERS)) {
    const changed = Array.isArray(answer[key]) ? answer[key] : [];
    const gone = new Set(removed[key] || []);
    if (changed.length || gone.size) out[key] = mergeRows(held[key], changed, gone, ROW_ORDERS[key]);
  }
  const changedTasks = Array.isArray(answer.tasks) ? answer.tasks : [];
  const goneTasks = new Set(removed.tasks || []);
  if (changedTasks.length || goneTasks.size) {
    const before = held.task_summary ? Number(held.task_summary.total) || 0 : (held.tasks || []).length;
    out.tasks = mergeTasks(held.tasks, changedTasks, goneTasks, before);
  }
  if (answer.task_summary) out.task_summary = answer.task_summary;
  return out;
}

// ---- a record held and the patch a poll answers ----

// The answer a page holds with a poll's answer in it: a whole answer
// replaces it; a patch ("changes": true, "patch", the program's answerPatch)
// is put into a copy, in which every part the patch does not name is the
// same object as before (a page redraws by it).
export function mergePatched(held, answer) {
  if (!answer || !answer.changes || !('patch' in answer)) return answer;
  if (!held) return null;
  const out = applyPatch(held, answer.patch);
  return { ...out, revision: answer.revision };
}

const keyText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

export function applyPatch(value, p) {
  if (!p || typeof p !== 'object') return value;
  if ('=' in p) return p['='];
  if (p['{}']) {
    const out = { ...(value && typeof value === 'object' && !Array.isArray(value) ? value : {}) };
    for (const [k, q] of Object.entries(p['{}'])) out[k] = applyPatch(out[k], q);
    for (const k of p['-'] || []) delete out[k];
    return out;
  }
  if (p['[]']) {
    const { key, items = {}, order } = p['[]'];
    const held = Array.isArray(value) ? value : [];
    const at = new Map(held.map((r) => [keyText(r && r[key]), r]));
    const keys = order || held.map((r) => keyText(r && r[key]));
    return keys.map((k) => (k in items ? applyPatch(at.get(k), items[k]) : at.get(k)));
  }
  return value;
}

// Adds a further window of tasks (ListProjectTasks) to those held.
export function appendTasks(held, more) {
  const seen = new Set((held || []).map((t) => t.id));
  return (held || []).concat((more || []).filter((t) => !seen.has(t.id))).sort(taskOrder);
}

// What a workspace's tasks say as a whole: its summary of every task, and
// the rows it holds on top of it.
export function taskTotals(ws) {
  const s = ws && ws.task_summary;
  const rows = (ws && Array.isArray(ws.tasks)) ? ws.tasks : [];
  const counts = (s && s.counts) || {};
  const active = s ? ACTIVE_TASKS.reduce((n, k) => n + (Number(counts[k]) || 0), 0) : rows.filter((t) => ACTIVE_TASKS.includes(t.status)).length;
  return {
    total: s ? Number(s.total) || 0 : rows.length,
    counts,
    active: active > 0 || rows.some((t) => ACTIVE_TASKS.includes(t.status)),
    activeCount: active,
    // The newest task of the kind (succeeded: the succeeded one changed last).
    latest(kind, succeeded) {
      let best = s && s[succeeded ? 'latest_succeeded' : 'latest'] ? s[succeeded ? 'latest_succeeded' : 'latest'][kind] || null : null;
      for (const t of rows) {
        if (t.kind !== kind || (succeeded && t.status !== 'succeeded')) continue;
        if (best && best.id === t.id) best = t;
        else if (!best || (succeeded ? String(t.updated_at || '') > String(best.updated_at || '') : taskOrder(t, best) < 0)) best = t;
      }
      return best;
    },
    cause: (id) => (s && s.causes && s.causes[id]) || null,
  };
}
