// An open workbench or series home that polls an unchanged record: the answer
// is a short revision and the page is not touched; a task list of thousands keeps its
// rows across polls and shows its newest rows with the true count; a change
// made in another tab or beside the program shows at the next poll. Over the
// real program on the browser road; the tasks are written into its database
// beside it (python3's sqlite3), as a long plan would have left them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram, waitUntil } from './harness.mjs';

let program;
let browser;
let context;
let page;
const pageErrors = [];
const LONG = { timeout: limit(60000) };
const TASKS = 5000;
const media = mkdtempSync(path.join(tmpdir(), 'tavio-idle-poll-'));

const sqlite = (lines, args) => execFileSync('/usr/bin/python3', ['-c', ['import sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=30)', ...lines, 'con.commit()'].join('\n'), ...args]).toString('utf8');
const programDB = () => path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db');

// The answers of the reads `name` the page makes from now on: their sizes in
// bytes (and, in `bodies`, what they answered, with the arguments asked).
function watchAnswers(p, name = 'GetProjectWorkspace', bodies = null) {
  const sizes = [];
  p.on('response', async (r) => {
    if (!r.url().endsWith('/__tavio/call/' + name)) return;
    try {
      const body = await r.body();
      if (bodies) bodies.push({ args: JSON.parse(r.request().postData() || '[]'), answer: JSON.parse(body.toString('utf8')).result });
      sizes.push(body.length);
    } catch {
      sizes.push(-1);
    }
  });
  return sizes;
}

// Counts the changes of the page part `selector` from now on (window.__mutations).
const watchPage = (p, selector) => p.evaluate((sel) => {
  window.__mutations = 0;
  if (window.__observer) window.__observer.disconnect();
  window.__observer = new MutationObserver((list) => { window.__mutations += list.length; });
  window.__observer.observe(document.querySelector(sel), { subtree: true, childList: true, attributes: true, characterData: true });
}, selector);

// After a poll that found the record as drawn, three more: each a short
// answer, and nothing of the page part moves meanwhile.
async function assertIdle(p, sizes, selector) {
  await waitUntil(() => sizes.slice(1).some((n) => n > 0 && n < 200), 30000, 'a poll finding the record unchanged');
  await watchPage(p, selector);
  const seen = sizes.length;
  await waitUntil(() => sizes.length >= seen + 3, 30000, 'three more polls');
  for (const n of sizes.slice(seen)) assert.ok(n > 0 && n < 200, `an unchanged poll answers ${n} bytes`);
  assert.equal(await p.evaluate(() => window.__mutations), 0, 'no change of the page over three polls');
}

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await skipTours(context);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
});

after(async () => {
  rmSync(media, { recursive: true, force: true });
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors on the page');
});

test('an idle workbench of thousands of tasks answers short polls and draws nothing; changes show at the next poll', async () => {
  const id = await page.evaluate(async () => (await getGoApp().CreateProject({ category: 'long-video', title: '长任务项目', duration: '300 秒' })).id);
  // Finished tasks a second apart (newest last), two failed, and one waiting
  // far in the future, which nothing claims.
  sqlite([
    'pid, n = sys.argv[2], int(sys.argv[3])',
    'rows = [("task_%05d" % i, pid, "normalize_segment", "succeeded", 1.0, "", "idem_%05d" % i, "2026-01-01 00:00:00") for i in range(n)]',
    'rows[10] = ("task_00010", pid, "normalize_segment", "failed", 0.4, "片段无法读取", "idem_00010", "")',
    'rows[n - 3] = ("task_%05d" % (n - 3), pid, "normalize_segment", "failed", 0.2, "片段无法读取", "idem_%05d" % (n - 3), "")',
    'rows[n - 1] = ("task_%05d" % (n - 1), pid, "compose_normalized", "retry_wait", 0.5, "", "idem_%05d" % (n - 1), "2099-01-01 00:00:00")',
    'con.executemany("INSERT INTO tasks (id, project_id, kind, status, progress, error_message, idempotency_key, next_attempt_at, created_at) '
      + 'VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, \'\'), datetime(\'2026-01-01\', \'+\' || substr(?, 6) || \' seconds\'))", [r + (r[0],) for r in rows])',
  ], [programDB(), id, String(TASKS)]);

  const sizes = watchAnswers(page);
  await page.evaluate((pid) => window.TavioWorkbench.open(pid), id);
  const rows = '#wb-tasks [data-task-id]';
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 100, rows, LONG);
  assert.match(await page.textContent('#wb-tasks'), new RegExp(`已显示 100 / ${TASKS} 个任务`));
  const ids = await page.$$eval(rows, (r) => r.map((x) => x.dataset.taskId));
  assert.equal(ids[0], `task_0${TASKS - 1}`, 'newest first');
  assert.match(await page.textContent(`#wb-tasks [data-task-id="task_0${TASKS - 3}"]`), /标准化片段 · 失败[\s\S]*片段无法读取/);
  const full = sizes[0];
  assert.ok(full > 20000, `the first read is the workspace with its newest tasks (${full} bytes)`);
  assert.ok(full < 200000, `and not every task of it (${full} bytes)`);
  assert.match(await page.textContent('#wb-tasks'), new RegExp(`失败 2 · 等待重试 1 · 已完成 ${TASKS - 3}`), 'the counts by state of every task');

  await assertIdle(page, sizes, '#page-project-workbench');

  // A task moved beside the program: its row alone is drawn again, the others stay.
  const rowsMoved = () => page.evaluate(() => [...document.querySelectorAll('#wb-tasks [data-task-id]')]
    .filter((n) => window.__nodes.get(n.dataset.taskId) !== n).map((n) => n.dataset.taskId));
  const keepNodes = () => page.evaluate(() => {
    window.__nodes = new Map([...document.querySelectorAll('#wb-tasks [data-task-id]')].map((n) => [n.dataset.taskId, n]));
  });
  const newest = `task_0${TASKS - 1}`;
  await keepNodes();
  sqlite(['con.execute("UPDATE tasks SET progress = 0.75, updated_at = CURRENT_TIMESTAMP WHERE id = ?", (sys.argv[2],))'], [programDB(), newest]);
  await page.waitForFunction((t) => document.querySelector(`#wb-tasks [data-task-id="${t}"]`)?.textContent.includes('进度 75%'), newest, LONG);
  assert.deepEqual(await rowsMoved(), [newest]);
  assert.equal(await page.locator(rows).count(), 100);

  // Another tab cancels the waiting task: this page shows it at its next
  // poll, and every other row is the node it was.
  await keepNodes();
  const other = await context.newPage();
  await other.goto(program.origin + '/');
  await other.waitForFunction(() => document.body.dataset.bridge === 'ready');
  await other.evaluate((t) => getGoApp().CancelTask(t), newest);
  await page.waitForFunction((t) => document.querySelector(`#wb-tasks [data-task-id="${t}"]`)?.dataset.status === 'canceled', newest, LONG);
  assert.deepEqual(await rowsMoved(), [newest]);
  assert.match(await page.textContent(`#wb-tasks [data-task-id="${newest}"]`), /合成视频 · 已取消/);
  assert.match(await page.textContent('#wb-tasks'), new RegExp(`已显示 100 / ${TASKS} 个任务`));
  await other.close();

  // The rest of the list is there to see: the next window is read, and only it.
  const windows = [];
  watchAnswers(page, 'ListProjectTasks', windows);
  await page.locator('#wb-tasks').getByRole('button', { name: '显示更多任务', exact: true }).click();
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 200, rows, LONG);
  assert.match(await page.textContent('#wb-tasks'), new RegExp(`已显示 200 / ${TASKS} 个任务`));
  assert.deepEqual(windows.map((w) => [w.args[1], w.answer.tasks.length, w.answer.total]), [[100, 100, TASKS]]);
  const shown = await page.$$eval(rows, (r) => r.map((x) => x.dataset.taskId));
  assert.equal(shown[100], `task_0${TASKS - 101}`, 'the window goes on where the first ended');
  assert.equal(new Set(shown).size, 200);
});

test('a workbench polled while its tasks move answers only what moved and draws it; deletions reach the page', async () => {
  const id = await page.evaluate(async () => (await getGoApp().CreateProject({ category: 'long-video', title: '运行中的项目', duration: '300 秒' })).id);
  sqlite([
    'pid, n = sys.argv[2], int(sys.argv[3])',
    'rows = [("run_%05d" % i, pid, "normalize_segment", "retry_wait", "{\\"input_path\\": \\"%s\\"}" % ("x" * 400), "idem_run_%05d" % i, "2099-01-01 00:00:00") for i in range(n)]',
    'con.executemany("INSERT INTO tasks (id, project_id, kind, status, payload_json, idempotency_key, next_attempt_at, created_at) '
      + 'VALUES (?, ?, ?, ?, ?, ?, ?, datetime(\'2026-01-01\', \'+\' || substr(?, 5) || \' seconds\'))", [r + (r[0],) for r in rows])',
  ], [programDB(), id, '3000']);
  const shots = await page.evaluate(async (pid) => {
    const out = [];
    for (let i = 0; i < 3; i++) out.push(await getGoApp().CreateStoryboard({ project_id: pid, duration_seconds: 5, scene_description: '镜头' + i }));
    return out;
  }, id);
  const bodies = [];
  const sizes = watchAnswers(page, 'GetProjectWorkspace', bodies);
  await page.evaluate((pid) => window.TavioWorkbench.open(pid), id);
  const rows = '#wb-tasks [data-task-id]';
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 100, rows, LONG);
  await waitUntil(() => bodies.some((b) => b.answer && b.answer.unchanged), 30000, 'a poll finding the project as drawn');
  const full = sizes[0];

  const other = await context.newPage();
  await other.goto(program.origin + '/');
  await other.waitForFunction(() => document.body.dataset.bridge === 'ready');
  const polledSince = () => bodies.length;

  // Another tab cancels a task: the next poll answers that task (and the
  // counts), not the project's 3000, and the page draws its row alone.
  await page.evaluate(() => {
    window.__nodes = new Map([...document.querySelectorAll('#wb-tasks [data-task-id]')].map((n) => [n.dataset.taskId, n]));
  });
  let seen = polledSince();
  await other.evaluate(() => getGoApp().CancelTask('run_02990'));
  await page.waitForFunction(() => document.querySelector('#wb-tasks [data-task-id="run_02990"]')?.dataset.status === 'canceled', null, LONG);
  // (The answers are read off the wire as the page gets them.)
  const answered = async (what, test) => {
    const from = seen;
    await waitUntil(() => bodies.slice(from).some((b) => b.answer && b.answer.changes && test(b.answer)), 30000, what);
    return bodies.slice(from).find((b) => b.answer && b.answer.changes && test(b.answer));
  };
  const moved = await answered('the poll answering the changes', () => true);
  assert.deepEqual(moved.answer.tasks.map((t) => t.id), ['run_02990']);
  assert.equal(moved.answer.storyboards, undefined, 'no storyboard went with it');
  assert.equal(moved.answer.task_summary.counts.canceled, 1);
  const movedBytes = sizes[bodies.indexOf(moved)];
  assert.ok(movedBytes < 8192 && movedBytes * 10 < full, `the poll answered ${movedBytes} bytes of the whole ${full}`);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#wb-tasks [data-task-id]')]
    .filter((n) => window.__nodes.get(n.dataset.taskId) !== n).map((n) => n.dataset.taskId)), ['run_02990']);
  assert.match(await page.textContent('#wb-tasks'), /已取消 1/);

  // A storyboard changed in another tab: the poll answers that storyboard.
  seen = polledSince();
  await other.evaluate((s) => getGoApp().UpdateStoryboard({ id: s.id, project_id: s.project_id, scene_description: '海边的黄昏' }), shots[1]);
  await page.waitForFunction(() => document.querySelector('#wb-storyboards')?.textContent.includes('海边的黄昏')
    || [...document.querySelectorAll('#wb-storyboards textarea, #wb-storyboards input')].some((x) => x.value === '海边的黄昏'), null, LONG);
  const changedShot = await answered('the poll answering the changed storyboard', (a) => a.storyboards);
  assert.deepEqual(changedShot.answer.storyboards.map((s) => s.id), [shots[1].id]);
  assert.equal(changedShot.answer.tasks, undefined, 'no task went with it');

  // A storyboard deleted in another tab leaves this page at the next poll.
  const cards = () => page.$$eval('#wb-storyboards [data-storyboard-id]', (n) => n.map((x) => x.dataset.storyboardId));
  assert.ok((await cards()).includes(shots[2].id));
  seen = polledSince();
  await other.evaluate((s) => getGoApp().DeleteStoryboard(s.project_id, s.id), shots[2]);
  await waitUntil(async () => !(await cards()).includes(shots[2].id), 30000, 'the deleted storyboard gone from the page');
  assert.deepEqual((await answered('the poll answering the deleted storyboard', (a) => a.removed.storyboards)).answer.removed.storyboards, [shots[2].id]);
  assert.deepEqual((await cards()).sort(), [shots[0].id, shots[1].id].sort());
  await other.close();

  // A task deleted beside the program (another writer: the poll reads the
  // workspace whole) leaves the list too, which still shows a full window.
  sqlite(['con.execute("DELETE FROM tasks WHERE id = ?", (sys.argv[2],))'], [programDB(), 'run_02995']);
  await page.waitForFunction(() => !document.querySelector('#wb-tasks [data-task-id="run_02995"]'), null, LONG);
  assert.equal(await page.locator(rows).count(), 100);
  assert.match(await page.textContent('#wb-tasks'), /已显示 100 \/ 2999 个任务/);
});

test('an idle series home answers short polls and draws nothing; a change made in another tab shows at the next poll', async () => {
  const folder = path.join(media, '两集的剧');
  mkdirSync(folder);
  for (const n of [1, 2]) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x30${n}050:s=64x112:d=1:r=10`, '-f', 'lavfi', '-i', 'sine=f=400:d=1', '-shortest',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path.join(folder, `第${n}集.mp4`)]);
  }
  const id = await page.evaluate(async (dir) => {
    const made = await getGoApp().CreateDramaSeries('两集的剧', dir);
    await getGoApp().ImportDramaEpisodes(made.id);
    await getGoApp().CreateDramaVideo(made.id, '第一条', 60);
    return made.id;
  }, folder);
  const sizes = watchAnswers(page, 'GetDramaSeries');
  await page.evaluate((sid) => window.TavioDrama.openSeriesHome(sid), id);
  const home = '#page-drama-series';
  await page.locator(`${home} [data-stage="cast"]`).waitFor(LONG);
  await waitUntil(() => sizes.length > 0, 30000, 'the first read');
  assert.ok(sizes[0] > 1000, `the first read is the whole series (${sizes[0]} bytes)`);
  await assertIdle(page, sizes, home);

  // Another tab renames the series: this page shows it at its next poll.
  const other = await context.newPage();
  await other.goto(program.origin + '/');
  await other.waitForFunction(() => document.body.dataset.bridge === 'ready');
  await other.evaluate((sid) => getGoApp().RenameDramaSeries(sid, '改过名的剧'), id);
  await other.close();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('改过名的剧'), home, LONG);
  await assertIdle(page, sizes, home);
});
