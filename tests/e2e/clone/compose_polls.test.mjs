// A clone composition watched by the tab that started it, over the real
// program, ffmpeg and a demo server of the test's own: while it runs, every
// read of the project names the revision the page holds and is answered by
// what changed (the composition's task, at the end the project's output),
// never by the whole project; the answers put one into the other, as the
// page puts them, give what a whole read gives; and the page shows what a
// tab opened on a whole read shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { limit } from '../harness.mjs';
import { startSignedIn } from '../demo_session.mjs';
import { composableClone } from './composable.mjs';
import { mergeCloneDetail } from '../../../frontend/src/pages/clone/index.js';

const SHOTS = 12;
const HOME = '#page-clone-home';
const STAGE = `${HOME} [data-stage="compose"]`;
const WAIT = { timeout: limit(120000) };

let session;
let media;
const pageErrors = [];

async function freshPage() {
  const p = await session.context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(session.program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioClone, null, WAIT);
  return p;
}

// The page's reads of the project from now on, in the order they were
// answered: the revision each named and the answer.
function watchReads(p) {
  const reads = [];
  p.on('requestfinished', async (r) => {
    if (!r.url().endsWith('/__tavio/call/GetCloneProject')) return;
    const entry = { named: JSON.parse(r.postData() || '[]')[1] ?? null, answer: null };
    reads.push(entry);
    try {
      const body = await (await r.response()).json();
      entry.answer = body.ok ? body.result : null;
    } catch {
      // the page closed meanwhile
    }
  });
  return reads;
}

// A detail in a form two reads compare by: lists by their ids, and not the
// opening's stamp.
function comparable(d) {
  const byID = (list) => Object.fromEntries((list || []).map((r) => [r.id, r]));
  const ws = { ...d.workspace, project: { ...d.workspace.project, last_opened_at: undefined } };
  for (const key of ['characters', 'storyboards', 'assets', 'tasks', 'risk_findings']) ws[key] = byID(ws[key]);
  return JSON.parse(JSON.stringify({ ...d, workspace: ws }));
}

// What the project view shows in its blocks, as text.
const shown = (p) => p.evaluate((home) => Object.fromEntries(['hero', 'stages', 'tabs', 'body']
  .map((k) => [k, (document.querySelector(`${home} [data-block="${k}"]`)?.innerText || '').trim()])), HOME);

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-clone-polls-'));
  session = await startSignedIn(path.join(media, 'server'), '13800000071');
});

after(async () => {
  if (session) assert.equal((await session.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

test('a composition this tab started is watched by its changes, and the page shows what a whole read shows', async () => {
  const p = await freshPage();
  const call = (name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
  const { project } = await composableClone(call, session.program, media, SHOTS, '复刻合成');
  const reads = watchReads(p);
  await p.evaluate((id) => window.TavioClone.open(id), project.id);
  const compose = p.locator(STAGE).getByRole('button', { name: '合成成片', exact: true });
  await compose.waitFor(WAIT);
  const opened = reads.length;
  await compose.click();
  await p.waitForFunction((sel) => /^正在本地合成/.test(document.querySelector(`${sel} [data-stage-note]`)?.textContent || ''), STAGE, WAIT);
  await p.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'done', STAGE, WAIT);
  // The result tab is drawn once the step settled.
  await p.locator(`${HOME} [data-block="body"] video`).waitFor(WAIT);
  const now = await call('GetCloneProject', project.id);
  // Until the page's reads have reached the project as it now stands.
  await waitFor(() => reads.some((r) => r.answer && r.answer.revision === now.revision), 'a read of the project as it now stands');
  const seen = reads.slice(0, reads.findIndex((r) => r.answer && r.answer.revision === now.revision) + 1);
  await waitFor(() => seen.every((r) => r.answer), 'the answers of the page\'s reads');

  // Every read since the page drew named the revision it held, and none was
  // answered with the whole project; the composition's moves came as changes
  // that carry no shot.
  const during = seen.slice(opened);
  assert.ok(during.length >= 3, `reads while composing: ${during.length}`);
  assert.deepEqual(during.filter((r) => !r.named).length, 0, 'no read without the revision held');
  const whole = during.filter((r) => !r.answer.unchanged && !r.answer.changes);
  assert.deepEqual(whole.map((r) => Object.keys(r.answer)), [], 'no whole answer while composing');
  const changes = during.filter((r) => r.answer.changes);
  assert.ok(changes.length >= 2, `answers with changes: ${changes.length}`);
  for (const r of changes) assert.deepEqual(r.answer.workspace.storyboards || [], [], 'no shot in the changes');
  assert.ok(changes.some((r) => (r.answer.workspace.tasks || []).some((t) => t.kind === 'clone_compose' && t.status === 'running')),
    'the running composition came as a change');

  // The answers put into the first whole one, in order, give the whole read.
  let held = null;
  for (const r of seen) {
    if (r.answer.unchanged) continue;
    held = r.answer.changes ? mergeCloneDetail(held, r.answer) : r.answer;
  }
  assert.equal(held.revision, now.revision, 'the page held the project as it now stands');
  assert.deepEqual(comparable(held), comparable(now), 'the merged answers are the whole read');

  // A tab opened now on a whole read shows the same.
  const other = await freshPage();
  await other.evaluate((id) => window.TavioClone.open(id), project.id);
  await other.locator(STAGE).waitFor(WAIT);
  await other.locator(`${HOME} [data-block="tabs"]`).getByRole('button', { name: '成片', exact: true }).click();
  await other.locator(`${HOME} [data-block="body"] video`).waitFor(WAIT);
  for (const tab of [p, other]) await tab.waitForFunction((home) => /时长/.test(document.querySelector(`${home} [data-block="body"]`)?.innerText || ''), HOME, WAIT);
  assert.deepEqual(await shown(p), await shown(other), 'the page shows what a whole read shows');
  await other.close();
  await p.close();
});

async function waitFor(check, what) {
  const end = Date.now() + limit(30000);
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
