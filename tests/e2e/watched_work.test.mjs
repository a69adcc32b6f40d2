// What a page costs and shows while the user works on it: leaving a
// storyboard field (on the workbench and on the long-video page) sends its
// save alone, with no read of the whole workspace before or after it, and the
// page shows it saved; the drama video editor's composition moves with the
// progress the program stores. Over the real program on the browser road;
// the running composition is a task row written into its database beside it
// (python3's sqlite3), as a composition in hand leaves it.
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

const pages = [
  ['the workbench', async (p, id) => {
    await p.evaluate((pid) => window.openProjectWorkbench(pid), id);
    return { card: (b) => p.locator(`#wb-storyboards [data-item-id="${b}"]`), scene: 'label:has-text("画面描述") textarea', line: '#wb-plan-state [data-record-line="status"]' };
  }],
  ['the long-video page', async (p, id) => {
    await p.evaluate((pid) => window.TavioLong.open(pid), id);
    return { card: (b) => p.locator(`#page-long-home [data-shot-id="${b}"]`), scene: 'label:has-text("画面") input', line: '#page-long-home [data-record-line="status"]' };
  }],
];

for (const [name, open] of pages) {
  test(`leaving a storyboard field on ${name} sends its save alone, reading no workspace before or after it`, async () => {
    const p = await freshPage();
    const project = await api(p, 'CreateProject', { category: 'long-video', title: '只存这一格', duration: '300 秒', status: '准备素材' });
    const boards = [];
    for (let i = 0; i < 3; i++) boards.push(await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending', subtitle_text: `第 ${i + 1} 句` }));
    const f = await open(p, project.id);
    const field = f.card(boards[1].id).locator(f.scene);
    await field.waitFor(WAIT);
    await field.click();
    await p.keyboard.type('雨夜的站台', { delay: 20 });
    const calls = watchCalls(p);
    await p.keyboard.press('Tab');
    await p.waitForFunction((sel) => document.querySelector(sel)?.textContent === '已保存', f.line, WAIT);
    const saves = calls.filter(([n]) => n === 'UpdateStoryboard');
    assert.deepEqual(saves.map(([, [r]]) => r), [{ id: boards[1].id, project_id: project.id, scene_description: '雨夜的站台' }], 'the changed field alone, once');
    assert.deepEqual(calls.filter(wholeRead), [], 'no read of the workspace from leaving the field until it is shown saved');
    const other = await freshPage();
    await waitStored(async () => (await api(other, 'GetProjectWorkspace', project.id)).storyboards.map((b) => [b.scene_description, b.subtitle_text]),
      [['', '第 1 句'], ['雨夜的站台', '第 2 句'], ['', '第 3 句']], 'stored on its own storyboard, the others as they were');
    await other.close();
    assert.equal(await field.inputValue(), '雨夜的站台');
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
