// Site-window slots, calls one at a time, fresh reads of a record and the
// steps that run on a record.

// The bounds of a page slot for a site window: shrunk by one pixel on each
// side and clipped to the viewport (left and top rounded up, right and bottom
// down), with the device pixel ratio.
export function slotBounds(slot) {
  const r = slot.getBoundingClientRect();
  const left = Math.ceil(Math.max(0, r.left + 1));
  const top = Math.ceil(Math.max(0, r.top + 1));
  const right = Math.floor(Math.min(window.innerWidth, r.right - 1));
  const bottom = Math.floor(Math.min(window.innerHeight, r.bottom - 1));
  const width = Math.max(0, right - left);
  const height = Math.max(0, bottom - top);
  return { x: left, y: top, width, height, visible: width > 0 && height > 0, pixel_ratio: window.devicePixelRatio || 1 };
}

// Runs the async fn one call at a time; calls made during a run cause one more run.
export function oneAtATime(fn) {
  let running = false;
  let again = false;
  return async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await fn();
      } while (again);
    } finally {
      running = false;
    }
  };
}

// The reads of each record, for freshRead.
const recordReads = new WeakMap();

// Reads the record of `owner` with read() (which answers a promise) as it is
// stored once the caller asked. A read already on its way may have left before
// what the caller just did (a step started or ended), so the caller gets a
// read that starts after it; callers asking meanwhile share that one.
export function freshRead(owner, read) {
  let slot = recordReads.get(owner);
  if (!slot) recordReads.set(owner, (slot = { reading: null, next: null }));
  if (slot.next) return slot.next;
  const start = () => {
    const run = read().finally(() => {
      if (slot.reading === run) slot.reading = null;
    });
    slot.reading = run;
    return run;
  };
  if (!slot.reading) return start();
  // The read on its way tells its own callers how it ended; this one only waits for it.
  slot.next = slot.reading.catch(() => {}).then(() => {
    slot.next = null;
    return start();
  });
  return slot.next;
}

// ---- steps that run on a record ----
// A step locks its record wherever it was started: a page reads which steps
// run on its record from what the program stores (its task rows, its stage
// states) on open, on every poll and after every answer, and locks as for
// its own steps (followSteps); a step the user asked for that failed while
// another one runs was refused for it, and is no failure of its own
// (refusedWhileRunning).

// The task states of a step that has not ended.
export const ACTIVE_TASKS = ['pending', 'running', 'retry_wait'];

// The reasons of the steps that run, as the page says them: for each task
// row not ended whose kind reasons names (a function of the row, or a
// sentence; reasons['*'] names any other kind), and for each name of stages
// (the stage states the record keeps that say a step runs) that reasons names.
export function runningReasons(reasons, { tasks = [], stages = [] } = {}) {
  const out = [];
  const add = (why) => {
    if (why && !out.includes(why)) out.push(String(why));
  };
  for (const t of Array.isArray(tasks) ? tasks : []) {
    if (!t || !ACTIVE_TASKS.includes(t.status)) continue;
    const why = t.kind in reasons ? reasons[t.kind] : reasons['*'];
    add(typeof why === 'function' ? why(t) : why);
  }
  for (const name of Array.isArray(stages) ? stages : [stages]) if (name) add(reasons[name]);
  return out;
}

// Locks each record (edit models) for the steps whose reasons are given,
// and lets each lock go once its step is no longer read; answers the reasons.
export function followSteps(records, reasons) {
  for (const e of [].concat(records || [])) if (e) e.follow(reasons);
  return reasons;
}

// After a step the user asked for failed: the reason of a step that runs on
// the record now, read again by running() (answering reasons as
// runningReasons does), when there is one: the failure was the refusal of a
// step while another runs, to be shown as that lock and not as the failure
// of the step asked for. '' when nothing runs (the step's own failure).
export async function refusedWhileRunning(running) {
  try {
    const reasons = (await running()) || [];
    return reasons.length ? reasons[reasons.length - 1] : '';
  } catch (e) {
    return '';
  }
}
