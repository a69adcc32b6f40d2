// The clone page in headless Chromium over a stand-in page context and
// bridge: stages drawn from the detail, outside texts shown as text, and the
// automatic mode running the split, the analysis and the rewrite only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, limit, loadPlaywright } from '../harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/src');

// The page under test: a minimal page context over a bridge that answers
// from window.fake and records every call.
const harnessPage = `<!doctype html><html><body><div id="main-content"></div><script type="module">
import { createCloneStudio } from '/drama/clone.js';
window.calls = [];
window.toasts = [];
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined && text !== null) e.textContent = String(text); return e; };
const button = (text, action) => { const b = el('button', '', text); b.type = 'button';
  b.addEventListener('click', async () => { try { await action(); } catch (err) { window.toasts.push(String(err.message || err)); } }); return b; };
const bridge = new Proxy({}, { get: (_, name) => async (...args) => { window.calls.push(name);
  const f = window.fake[name]; if (!f) throw new Error('no ' + name); return f(...args); } });
const ctx = { el, button, epoch: 0, cleanup: null, leave: null, api: () => bridge,
  media: (p, k, id) => '/media/' + p + '/' + k + '/' + id,
  dialog: async () => true, confirm: async () => true, toast: (v) => window.toasts.push(String(v?.message || v)),
  route: async (view) => { ctx.epoch += 1; window.appState.currentView = view; return true; }, refreshStats: () => {} };
window.appState = { currentView: 'video-clone' };
window.tavioShell = { onFileDrop: (fn) => { window.drop = fn; }, offFileDrop: () => { window.drop = null; } };
window.studio = createCloneStudio(ctx);
window.ready = true;
</script></body></html>`;

let server;
let browser;
let page;

before(async () => {
  server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(harnessPage);
      return;
    }
    const file = path.join(root, path.normalize(url.pathname));
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(404);
      res.end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream' });
      res.end(body);
    } catch (e) {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { chromium } = await loadPlaywright();
  browser = await launchChromium(chromium);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function openPage(setup) {
  page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.ready === true);
  await page.evaluate(setup);
  return errors;
}

// The detail builder and the fake bridge, installed in the page.
function installFake({ title, author, fetch, shots, mode, prepared }) {
  const detail = {
    workspace: { clone_revision: 'r0', clone_cut_revision: '', project: { id: 'p1', title, settings_json: '{"source_asset_id":"src"}' }, storyboards: [], tasks: [] },
    document: { source: { platform: 'douyin', author, title }, transcript: [] },
    source: fetch ? undefined : { id: 'src', duration_seconds: 3, width: 720, height: 1280 },
    fetch: fetch || { running: false, stage: '', message: '' },
  };
  const cut = () => {
    detail.workspace.storyboards = shots.map((s, i) => ({ id: s, source_asset_id: 'src', sequence_num: i + 1, source_start_seconds: i, source_duration_seconds: 1, status: 'pending' }));
    detail.workspace.clone_cut_revision = 'cut1';
  };
  const copy = () => JSON.parse(JSON.stringify(detail));
  if (prepared) {
    cut();
    Object.assign(detail.document, {
      frames_revision: 'cut1', transcript_asset: 'src', transcript_state: 'no_audio',
      analysis: { timeline_revision: 'cut1', topic: '美食', structure: [], shots: [] },
      rewrite: { timeline_revision: 'cut1', revision: 0, title: 't', tags: [], shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新', prompt: 'p' })) },
    });
  }
  if (mode) localStorage.setItem('tavio-clone-mode:p1', mode);
  window.fake = {
    GetCloneProject: async () => copy(),
    GetDramaBrowserZoom: async () => 0.75,
    HideDramaBrowsers: async () => null,
    GetSpeechSettings: async () => ({ configured: true }),
    SetDramaBrowserBounds: async () => null,
    ImportDroppedCloneShot: async (p, shot, file) => { window.dropped = [p, shot, file]; return null; },
    DetectCloneTimeline: async () => { cut(); return null; },
    ExtractCloneFrames: async () => { detail.document.frames_revision = 'cut1'; return detail.document; },
    TranscribeCloneSource: async () => { Object.assign(detail.document, { transcript_asset: 'src', transcript_state: 'no_audio' }); return detail.document; },
    AnalyzeClone: async () => { detail.document.analysis = { timeline_revision: 'cut1', topic: '美食', structure: [{ name: '开场', from_shot: 1, to_shot: 1 }], shots: [] }; return detail.document; },
    RewriteClone: async () => { detail.document.rewrite = { timeline_revision: 'cut1', revision: 0, title: 't', tags: [], shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新', prompt: 'p' })) }; return detail.document; },
  };
}

test('a fetch waiting for a login shows the waiting source stage, and outside texts stay text', async () => {
  const errors = await openPage(() => {});
  await page.evaluate(installFake, {
    title: '<img src=x onerror="window.hacked=1">',
    author: '<b>作者</b>',
    fetch: { running: true, stage: 'login', message: '请在窗口中登录抖音' },
    shots: [],
  });
  await page.evaluate(() => window.studio.open('p1'));
  await page.waitForSelector('[data-stage="source"]');
  const source = await page.$eval('[data-stage="source"]', (n) => ({ state: n.dataset.state, text: n.textContent }));
  assert.equal(source.state, 'wait-user');
  assert.match(source.text, /请在窗口中登录抖音/);
  assert.match(source.text, /取消获取/);
  assert.match(await page.textContent('body'), /请在弹出的窗口中登录或完成验证/);
  assert.match(await page.textContent('h2'), /<img src=x onerror/);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('automatic mode splits, analyses and rewrites, and stops before shots and composition', async () => {
  const errors = await openPage(() => {});
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], mode: 'auto' });
  await page.evaluate(() => window.studio.open('p1'));
  await page.waitForFunction(() => window.calls.includes('RewriteClone'), null, { timeout: limit(20000) });
  await page.waitForFunction(() => document.querySelector('[data-stage="rewrite"]')?.dataset.state === 'done');
  await new Promise((r) => setTimeout(r, 500));
  const steps = await page.evaluate(() => window.calls.filter((c) => !['GetCloneProject', 'GetDramaBrowserZoom', 'HideDramaBrowsers'].includes(c)));
  assert.deepEqual(steps, ['DetectCloneTimeline', 'ExtractCloneFrames', 'GetSpeechSettings', 'TranscribeCloneSource', 'AnalyzeClone', 'RewriteClone']);
  const generate = await page.$eval('[data-stage="generate"]', (n) => n.dataset.state);
  assert.equal(generate, 'ready');
  assert.deepEqual(errors, []);
  assert.deepEqual(await page.evaluate(() => window.toasts), []);
  await page.close();
});

test('a file dropped on the shot tab becomes the clip of the selected shot; two files are refused', async () => {
  const errors = await openPage(() => {});
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await page.evaluate(() => window.studio.open('p1'));
  await page.waitForFunction(() => typeof window.drop === 'function' && document.getElementById('clone-doubao-slot'));
  await page.evaluate(() => window.drop(10, 10, ['/x/1.mp4', '/x/2.mp4']));
  assert.deepEqual(await page.evaluate(() => window.toasts), ['每次请拖入一个视频文件']);
  await page.evaluate(() => window.drop(10, 10, ['/x/1.mp4']));
  await page.waitForFunction(() => window.toasts.length === 2);
  assert.deepEqual(await page.evaluate(() => window.dropped), ['p1', 'a', '/x/1.mp4']);
  assert.equal(await page.evaluate(() => window.toasts[1]), '视频已用到当前镜头');
  assert.deepEqual(errors, []);
  await page.close();
});
