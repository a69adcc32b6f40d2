// What a page costs and shows while the user works on it: leaving a
// storyboard field (on the workbench and on the long-video page) or saving a
// character sends its save alone, with no read of the whole workspace before
// or after it, and the page shows it saved; the drama video editor's
// composition moves with the progress the program stores. Over the real
// program on the browser road; the running composition is a task row written
// into its database beside it (python3's sqlite3), as a composition in hand
// leaves it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram } from './harness.mjs';
import { api, dramaVideo, waitStored } from './record_edits.mjs';

let program;
let browser;
let context;
let media;
const pageErrors = [];
const WAIT = { timeout: limit(60000) };

const sqlite = (lines, args) => execFileSync('/usr/bin/python3', ['-c', ['import sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=30)', ...lines, 'con.commit()'].join('\n'),
  path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db'), ...args]).toString('utf8');

async function freshPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioLong && window.TavioDrama && window.TavioWorkbench, null, WAIT);
  return p;
}

// The bridge calls the page sends from now on, in order: [method, arguments].
function watchCalls(p) {
  const calls = [];
  p.on('request', (r) => {
    const at = r.url().indexOf('/__tavio/call/');
    if (at < 0) return;
    let args = [];
    try {
      args = JSON.parse(r.postData() || '[]');
    } catch {
      // not the page's JSON
    }
    calls.push([r.url().slice(at + '/__tavio/call/'.length), args]);
  });
  return calls;
}

// A read of the whole workspace: any but a poll naming the revision it last got.
const wholeRead = ([name, args]) => name === 'GetProjectWorkspace' && !(typeof args[1] === 'string' && args[1]);

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-watched-'));
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await first.waitForFunction(() => document.body.dataset.bridge === 'ready', null, WAIT);
  await first.close();
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

// Where the user types and how the save goes out: [what, opening the
// project's page (its storyboards `boards`, its character `person`) and
// answering the field, the key or button that saves it, the record's status
// line, the save's method and what it sends, and the stored rows to wait for].
const storedScenes = async (p, id) => (await api(p, 'GetProjectWorkspace', id)).storyboards.map((b) => [b.scene_description, b.subtitle_text]);
const scenesWant = [['', '第 1 句'], ['雨夜的站台', '第 2 句'], ['', '第 3 句']];
const cases = [
  ['leaving a storyboard field on the workbench', async (p, id, { boards }) => {
    await p.evaluate((pid) => window.openProjectWorkbench(pid), id);
    return { field: p.locator(`#wb-storyboards [data-item-id="${boards[1].id}"] label:has-text("画面描述") textarea`), save: () => p.keyboard.press('Tab'),
      line: '#wb-plan-state [data-record-line="status"]', method: 'UpdateStoryboard', sent: { id: boards[1].id, project_id: id, scene_description: '雨夜的站台' },
      stored: storedScenes, want: scenesWant };
  }],
  ['leaving a storyboard field on the long-video page', async (p, id, { boards }) => {
    await p.evaluate((pid) => window.TavioLong.open(pid), id);
    return { field: p.locator(`#page-long-home [data-shot-id="${boards[1].id}"] label:has-text("画面") input`), save: () => p.keyboard.press('Tab'),
      line: '#page-long-home [data-record-line="status"]', method: 'UpdateStoryboard', sent: { id: boards[1].id, project_id: id, scene_description: '雨夜的站台' },
      stored: storedScenes, want: scenesWant };
  }],
  ['保存 of a character on the workbench', async (p, id, { person }) => {
    await p.evaluate((pid) => window.openProjectWorkbench(pid), id);
    const card = p.locator(`#wb-characters [data-character-id="${person.id}"]`);
    return { field: card.locator('textarea[aria-label="描述"]'), save: () => card.getByRole('button', { name: '保存', exact: true }).click(),
      line: `#wb-characters [data-character-id="${person.id}"] [data-record-line="status"]`, method: 'UpdateCharacter',
      sent: { id: person.id, project_id: id, description: '雨夜的站台' },
      stored: async (o, pid) => (await api(o, 'GetProjectWorkspace', pid)).characters.map((c) => [c.name, c.description]), want: [['林夏', '雨夜的站台']] };
  }],
];

for (const [what, open] of cases) {
  test(`${what} sends its save alone, reading no workspace before or after it`, async () => {
    const p = await freshPage();
    const project = await api(p, 'CreateProject', { category: 'long-video', title: '只存这一格', duration: '300 秒', status: '准备素材' });
    const boards = [];
    for (let i = 0; i < 3; i++) boards.push(await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending', subtitle_text: `第 ${i + 1} 句` }));
    const person = await api(p, 'CreateCharacter', { project_id: project.id, name: '林夏' });
    const f = await open(p, project.id, { boards, person });
    await f.field.waitFor(WAIT);
    await f.field.click();
    await p.keyboard.type('雨夜的站台', { delay: 20 });
    const calls = watchCalls(p);
    await f.save();
    await p.waitForFunction((sel) => document.querySelector(sel)?.textContent === '已保存', f.line, WAIT);
    assert.deepEqual(calls.filter(([n]) => n === f.method).map(([, [r]]) => r), [f.sent], 'the changed field alone, once');
    assert.deepEqual(calls.filter(wholeRead), [], 'no read of the workspace from the save until it is shown saved');
    const other = await freshPage();
    await waitStored(() => f.stored(other, project.id), f.want, 'stored on its own record, the others as they were');
    await other.close();
    assert.equal(await f.field.inputValue(), '雨夜的站台');
    await p.close();
  });
}

test('the drama video editor\'s composition moves with the progress the program stores', async () => {
  const p = await freshPage();
  const video = await dramaVideo(p, media, '合成中的剧', '合成中的视频');
  const id = video.id;
  sqlite([
    'con.execute("INSERT INTO tasks (id, project_id, kind, status, progress, idempotency_key, lease_until) VALUES (?, ?, \'compose_normalized\', \'running\', 0.2, ?, \'2099-01-01 00:00:00\')", (sys.argv[2], sys.argv[3], sys.argv[2]))',
  ], ['task_composing', id]);
  await p.evaluate((v) => window.TavioDrama.openVideo(v), id);
  const status = '#page-drama-video .drama-task-status';
  await p.waitForFunction((sel) => document.querySelector(sel)?.textContent === '正在合成 · 20%', status, WAIT);
  for (const progress of [0.45, 0.8]) {
    sqlite(['con.execute("UPDATE tasks SET progress = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", (float(sys.argv[2]), sys.argv[3]))'], [String(progress), 'task_composing']);
    await p.waitForFunction(([sel, t]) => document.querySelector(sel)?.textContent === t, [status, `正在合成 · ${Math.round(progress * 100)}%`], WAIT);
  }
  // Ended, it says so and no share is left.
  sqlite(['con.execute("UPDATE tasks SET status = \'failed\', progress = 0.8, error_message = \'片段无法读取\', lease_until = NULL WHERE id = ?", (sys.argv[2],))'], ['task_composing']);
  await p.waitForFunction((sel) => document.querySelector(sel)?.textContent === '合成失败：片段无法读取', status, WAIT);
  await p.close();
});
