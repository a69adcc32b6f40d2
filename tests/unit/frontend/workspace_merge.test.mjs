// A poll's changes put into the workspace a page holds: a changed row takes
// its place, a deleted one goes, a new task newer than the window held joins
// it while one further down is left to the window that reads it, and a list
// nothing changed in stays the same array (the page redraws by it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mergeWorkspace, appendTasks, taskTotals } from '../../../frontend/src/shared/kit.js';

const task = (seq, status = 'pending', kind = 'normalize_segment') => ({ id: 't' + seq, seq, kind, status, created_at: '2026-01-01T00:00:00Z' });
// The newest `held` of `total` tasks (t<total-1> the newest), three storyboards.
function held(total, count) {
  const tasks = [];
  for (let seq = total - 1; seq >= total - count; seq--) tasks.push(task(seq));
  return {
    revision: 'r1',
    project: { id: 'p', title: '旧名' },
    storyboards: [1, 2, 3].map((n) => ({ id: 's' + n, sequence_num: n, scene_description: '镜头' + n })),
    assets: [],
    characters: [],
    tasks,
    task_summary: { total, counts: { pending: total }, latest: {}, latest_succeeded: {}, causes: {} },
  };
}

test('changed, new, far and removed tasks go where the held window says', () => {
  const ws = held(300, 100);
  const next = mergeWorkspace(ws, {
    changes: true,
    revision: 'r2',
    tasks: [task(250, 'running'), task(300), task(5, 'failed')],
    removed: { tasks: ['t299'] },
    task_summary: { total: 300, counts: { pending: 298, running: 1, failed: 1 } },
  });
  assert.equal(next.revision, 'r2');
  assert.deepEqual(next.tasks.slice(0, 2).map((t) => t.id), ['t300', 't298'], 'the new task first, the removed one gone');
  assert.equal(next.tasks.find((t) => t.id === 't250').status, 'running');
  assert.ok(!next.tasks.some((t) => t.id === 't5'), 'a task below the window is not put into it');
  assert.equal(next.tasks.length, 100);
  assert.equal(next.storyboards, ws.storyboards, 'the storyboards stay the same list');
  assert.equal(next.project, ws.project);
  assert.equal(taskTotals(next).activeCount, 299);
  assert.equal(ws.tasks[0].id, 't299', 'what was held is not changed');
});

test('a changed storyboard takes its place, a deleted one goes, and a whole answer replaces what was held', () => {
  const ws = held(3, 3);
  const next = mergeWorkspace(ws, {
    changes: true,
    revision: 'r2',
    project: { id: 'p', title: '新名' },
    storyboards: [{ id: 's2', sequence_num: 2, scene_description: '海边' }, { id: 's4', sequence_num: 0, scene_description: '开头' }],
    removed: { storyboards: ['s3'] },
  });
  assert.deepEqual(next.storyboards.map((s) => [s.id, s.scene_description]), [['s4', '开头'], ['s1', '镜头1'], ['s2', '海边']]);
  assert.equal(next.project.title, '新名');
  assert.equal(next.tasks, ws.tasks, 'the tasks stay the same list');
  const whole = { revision: 'r3', project: {}, tasks: [] };
  assert.equal(mergeWorkspace(next, whole), whole);
  assert.equal(mergeWorkspace(null, { changes: true, revision: 'r2' }), null, 'changes without a workspace held give nothing');
});

test('a further window joins the held tasks once each, newest first', () => {
  const ws = held(300, 100);
  const more = [];
  for (let seq = 200; seq >= 150; seq--) more.push(task(seq));
  const tasks = appendTasks(ws.tasks, more);
  assert.equal(tasks.length, 150);
  assert.deepEqual([tasks[0].id, tasks[99].id, tasks[100].id, tasks[149].id], ['t299', 't200', 't199', 't150']);
});

test('the newest task of a kind is the summary\'s unless a held row is newer', () => {
  const ws = held(3, 3);
  ws.task_summary.latest.compose_normalized = { ...task(1, 'failed', 'compose_normalized') };
  assert.equal(taskTotals(ws).latest('compose_normalized').id, 't1');
  ws.tasks.unshift({ ...task(9, 'running', 'compose_normalized') });
  assert.equal(taskTotals(ws).latest('compose_normalized').id, 't9');
  assert.equal(taskTotals({ tasks: [task(1, 'succeeded')] }).active, false);
});
