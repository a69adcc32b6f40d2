// The browser road under hostile and careless use: ten tabs of one browser
// all load, answer calls and get every message, also after the tab that
// reads the event stream closes or hangs, and a message forged on their
// channel silences none of them; a saved file swapped for a FIFO or a link
// before its download is refused; another site cannot lock the user out by
// opening the page with a key of its own; a request refused before its body
// was read ends its connection, so nothing hidden in the body is answered,
// and "Connection: close" is honoured; many slow connections without the key
// do not hold up a call with it, and they are closed after their deadline.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { distBin, launchAgain, launchChromium, limit, loadPlaywright, pageKey, skipTours, startProgram } from './harness.mjs';

let program;
let browser;
let context;
let key;

// Resolves with `promise`, or rejects after `ms` with `what`.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Sends raw bytes on a fresh connection and collects everything the program
// answers until it closes the connection.
function exchange(bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(program.port, '127.0.0.1');
    let got = '';
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('error', reject);
    s.on('close', () => resolve(got));
    s.write(bytes);
  });
}

// The status of each answer (an answer's body may end right before the next).
const statuses = (text) => Array.from(text.matchAll(/HTTP\/1\.[01] (\d{3}) [^\r\n]*\r\n/g), (m) => Number(m[1]));

// A keyed call over its own connection.
function call(method, args = '[]') {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: program.port, method: 'POST', path: '/__tavio/call/' + method, agent: false,
      headers: { Host: `127.0.0.1:${program.port}`, Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key,
        'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(args) },
    }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(args);
  });
}

const ready = (page) => page.waitForFunction(() => document.body && document.body.dataset.bridge === 'ready');

// A tab collects the first path of every file drop the program reports.
const watch = (p) => p.evaluate(() => {
  window.__drops = [];
  tavioShell.onFileDrop((x, y, paths) => window.__drops.push(paths[0]), false);
});
const arrived = (p, what) => p.waitForFunction((w) => window.__drops.includes(w), what);

// A GET of the road's own, with its status and body.
function fetchRaw(target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: program.port, path: target, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('latin1') }));
    }).on('error', reject);
  });
}

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext();
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await ready(first);
  [key] = await pageKey(first);
  assert.match(key, /^[0-9a-f]{64}$/);
  await first.close();
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
});

test('ten tabs of one browser load, answer calls and get every message, also once the reading tab closed', async () => {
  const tabs = [];
  for (let i = 0; i < 10; i++) {
    const p = await context.newPage();
    await p.goto(program.origin + '/');
    await ready(p);
    tabs.push(p);
  }
  const versions = await Promise.all(tabs.map((p) => within(20000, 'a call', p.evaluate(() => getGoApp().GetVersion()))));
  assert.deepEqual(versions, Array(10).fill('v0.5.49'));

  await Promise.all(tabs.map(watch));
  await tabs[3].evaluate(() => getGoApp().TestDropFiles(1, 1, ['/tmp/第一条']));
  await Promise.all(tabs.map((p) => arrived(p, '/tmp/第一条')));

  // The first tab (opened first, so it took the lock first) read the stream
  // for all: without it, another takes over.
  await tabs[0].close();
  const rest = tabs.slice(1);
  await rest[4].evaluate(() => getGoApp().TestDropFiles(1, 1, ['/tmp/第二条']));
  await Promise.all(rest.map((p) => arrived(p, '/tmp/第二条')));
  for (const p of rest) assert.deepEqual(await p.evaluate(() => window.__drops), ['/tmp/第一条', '/tmp/第二条']);
  assert.deepEqual(await Promise.all(rest.map((p) => p.evaluate(() => getGoApp().GetVersion()))), Array(9).fill('v0.5.49'));
  for (const p of rest) await p.close();
});

test('a reading tab that hangs is replaced: the other tabs get every message and a file choice opens; a forged sequence number silences no tab', async () => {
  const open = async () => {
    const p = await context.newPage();
    await p.goto(program.origin + '/');
    await ready(p);
    await watch(p);
    return p;
  };
  // The first tab takes the lock before the others ask for it.
  const reader = await open();
  await reader.waitForFunction(() => navigator.locks.query().then((q) => q.held.some((l) => l.name === 'tavio:events')));
  const tabs = [await open(), await open()];
  const project = JSON.parse((await call('CreateProject', JSON.stringify([{ category: 'img-to-video', title: '换读标签页', duration: '60s' }]))).body).result;
  const image = path.join(program.home, '参考图.png');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x64', '-frames:v', '1', image]);

  // The reading tab hangs: stuck in a synchronous request that is answered
  // only once the checks below are done, it neither reads nor passes
  // anything on.
  let release;
  const released = new Promise((ok) => { release = ok; });
  let hanging;
  const hangs = new Promise((ok) => { hanging = ok; });
  await reader.route('**/__hang', async (route) => {
    hanging();
    await released;
    await route.fulfill({ status: 200, contentType: 'text/plain', body: 'go' });
  });
  await reader.evaluate(() => {
    setTimeout(() => {
      const x = new XMLHttpRequest();
      x.open('GET', '/__hang', false);
      try { x.send(); } catch { /* the test ends the hang either way */ }
    }, 0);
  });
  await hangs;
  try {
    await tabs[1].evaluate(() => getGoApp().TestDropFiles(1, 1, ['/tmp/挂起时']));
    await Promise.all(tabs.map((p) => p.waitForFunction((w) => window.__drops.includes(w), '/tmp/挂起时', { timeout: limit(30000) })));

    // A file choice started meanwhile reaches its tab and opens the chooser.
    const chooser = tabs[0].waitForEvent('filechooser', { timeout: limit(30000) });
    await tabs[0].evaluate((id) => {
      getGoApp().ChooseAndImportAsset(id, 'reference-image').then((a) => { window.__choice = a.id; },
        (e) => { window.__choice = 'error: ' + e.message; });
    }, project.id);
    const asked = tabs[0].locator('dialog[data-tavio-choice] .design-button-primary');
    await Promise.race([chooser, asked.waitFor({ timeout: limit(30000) }).then(() => asked.click()).catch(() => {})]);
    await (await chooser).setFiles(image);
    await tabs[0].waitForFunction(() => window.__choice);
    assert.doesNotMatch(await tabs[0].evaluate(() => window.__choice), /^error/, 'the choice imported the chosen file');
  } finally {
    release();
  }

  // A message forged with a huge sequence number silences no tab, and the tab
  // that hung is back among them.
  await tabs[1].evaluate(() => {
    const forged = new BroadcastChannel('tavio:events');
    forged.postMessage({ seq: Number.MAX_SAFE_INTEGER, text: JSON.stringify({ name: 'forged', data: null }) });
    forged.close();
  });
  await tabs[1].evaluate(() => getGoApp().TestDropFiles(1, 1, ['/tmp/伪造之后']));
  await Promise.all([reader, ...tabs].map((p) => arrived(p, '/tmp/伪造之后')));
  for (const p of [reader, ...tabs]) await p.close();
});

test('a saved file swapped for a FIFO or a link before its download is refused at once, never waited on or followed', async () => {
  const project = JSON.parse((await call('CreateProject', JSON.stringify([{ category: 'long-video', title: '下载', duration: '60s' }]))).body).result;
  const output = `projects/${project.id}/exports/final.mp4`;
  mkdirSync(path.join(program.home, 'storage', path.dirname(output)), { recursive: true });
  writeFileSync(path.join(program.home, 'storage', output), 'inside');
  const updated = await call('UpdateProject', JSON.stringify([{ ...project, output_path: output }]));
  assert.equal(JSON.parse(updated.body).ok, true, updated.body);
  const outside = path.join(program.home, 'outside.mp4');
  writeFileSync(outside, 'outside bytes');
  const rows = [
    { name: 'a FIFO', swap: (file) => execFileSync('mkfifo', [file]) },
    { name: 'a link to a file outside', swap: (file) => symlinkSync(outside, file) },
  ];
  for (const row of rows) {
    const reply = JSON.parse((await call('ExportLongVideoOutput', JSON.stringify([project.id]))).body);
    assert.ok(reply.ok && reply.download, JSON.stringify(reply));
    const stage = path.join(program.home, 'storage', 'temp', 'browser-road');
    const staged = readdirSync(stage).map((b) => path.join(stage, b, reply.download.name)).find((f) => existsSync(f));
    assert.ok(staged, 'the saved copy waits for its download');
    unlinkSync(staged);
    row.swap(staged);
    const got = await within(limit(60000), row.name, fetchRaw(reply.download.url));
    assert.equal(got.status, 404, `${row.name}: ${got.body}`);
    assert.doesNotMatch(got.body, /outside/);
  }
  // The road still serves downloads of files left as saved.
  const reply = JSON.parse((await call('ExportLongVideoOutput', JSON.stringify([project.id]))).body);
  assert.deepEqual(await within(limit(60000), 'a download', fetchRaw(reply.download.url)), { status: 200, body: 'inside' });
});

test('a key another site puts in the address is not kept; a key the program accepts is', async () => {
  const junk = 'a'.repeat(64) + '.' + 'b'.repeat(64);
  const site = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>another site</title>');
  });
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  const other = await context.newPage();
  try {
    await other.goto(`http://127.0.0.1:${site.address().port}/`);
    const [opened] = await Promise.all([
      context.waitForEvent('page'),
      other.evaluate((u) => { window.open(u); }, program.origin + '/#tavio-key=' + junk),
    ]);
    await ready(opened);
    assert.equal(await opened.evaluate(() => getGoApp().GetVersion()), 'v0.5.49', 'the opened tab works with the kept key');
    assert.equal(new URL(opened.url()).hash, '');
    await opened.close();
    const fresh = await context.newPage();
    await fresh.goto(program.origin + '/');
    await ready(fresh);
    assert.equal(await fresh.evaluate(() => getGoApp().GetVersion()), 'v0.5.49', 'a new tab is not locked out');
    assert.equal((await pageKey(fresh))[0], key, 'the kept key stays');
    await fresh.close();
  } finally {
    await other.close();
    site.close();
  }

  // A browser that kept a stale key takes the one a fresh address hands over.
  const again = await launchAgain(program, distBin('tavio-ai-drama-test'));
  const url = (again.out.match(/(http:\/\/127\.0\.0\.1:\d+\/__tavio\/ticket\/[0-9a-f]{64})/) || [])[1];
  assert.ok(url, again.out);
  const stale = await browser.newContext();
  try {
    const p = await stale.newPage();
    await p.goto(program.origin + '/__tavio/ticket/used');
    await p.evaluate((k) => localStorage.setItem('tavio:bridge-key', k), junk);
    await p.goto(url);
    await ready(p);
    assert.equal(await p.evaluate(() => getGoApp().GetVersion()), 'v0.5.49');
    assert.equal((await pageKey(p))[0], key);
  } finally {
    await stale.close();
  }
});

test('a request refused before its body was read ends its connection; what its body hides is never answered', async () => {
  const host = `127.0.0.1:${program.port}`;
  const keyed = (method, extra = '') =>
    `POST /__tavio/call/${method} HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${program.origin}\r\nX-Tavio-Bridge: 1\r\n` +
    `X-Tavio-Key: ${key}\r\nContent-Type: application/json\r\n${extra}Content-Length: 2\r\n\r\n[]`;
  const batch = JSON.parse((await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: program.port, method: 'POST', path: '/__tavio/drop', agent: false,
      headers: { Host: host, Origin: program.origin, 'X-Tavio-Key': key, 'Content-Length': 2 } }, (res) => {
      let d = '';
      res.on('data', (c) => { d += c; });
      res.on('end', () => resolve(d));
    });
    req.on('error', reject);
    req.end('{}');
  }))).id;
  const upload = (headers, body) =>
    `POST /__tavio/upload/${batch}?path=a.png HTTP/1.1\r\n${headers}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const inner = keyed('GetVersion');
  const rows = [
    { name: 'an upload with a wrong key', bytes: upload(`Host: ${host}\r\nOrigin: ${program.origin}\r\nX-Tavio-Key: ${'0'.repeat(64)}\r\n`, inner), status: 403 },
    { name: 'an upload for another Host, hiding one for the right Host',
      bytes: upload(`Host: attacker.example\r\nOrigin: ${program.origin}\r\nX-Tavio-Key: ${key}\r\n`, `GET /__tavio/bridge.js HTTP/1.1\r\nHost: ${host}\r\n\r\n`), status: 403 },
    { name: 'a call too large by its declared length',
      bytes: keyed('GetVersion').replace('Content-Length: 2\r\n\r\n[]', `Content-Length: ${65 * 1024 * 1024}\r\n\r\n`) + inner, status: 413 },
    { name: 'an upload too large for its batch by its declared length',
      bytes: upload(`Host: ${host}\r\nOrigin: ${program.origin}\r\nX-Tavio-Key: ${key}\r\n`, '').replace('Content-Length: 0', 'Content-Length: 9000000000') + inner, status: 413 },
    { name: 'a call with "Connection: close"', bytes: keyed('GetVersion', 'Connection: close\r\n') + inner, status: 200 },
    { name: 'a call with "Connection: keep-alive, Close"', bytes: keyed('GetVersion', 'Connection: keep-alive, Close\r\n') + inner, status: 200 },
  ];
  for (const row of rows) {
    const got = await within(20000, row.name, exchange(row.bytes));
    assert.deepEqual(statuses(got), [row.status], `${row.name}: one answer, then the connection ends:\n${got}`);
  }
  // Requests that keep their connection still share it.
  const two = await within(20000, 'two calls', exchange(keyed('GetVersion') + keyed('GetVersion', 'Connection: close\r\n')));
  assert.deepEqual(statuses(two), [200, 200], two);
});

test('slow connections without the key do not hold up a call with it, and are closed after their deadline', async () => {
  const slow = [];
  for (let i = 0; i < 300; i++) {
    slow.push(new Promise((resolve) => {
      const s = net.connect(program.port, '127.0.0.1');
      const state = { s, closedByProgram: false, timer: null };
      s.on('connect', () => {
        s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${program.port}\r\nX-Slow: `);
        state.timer = setInterval(() => s.write('a'), 1000);
        resolve(state);
      });
      s.on('error', () => { state.closedByProgram = true; });
      state.closed = new Promise((done) => s.on('close', () => {
        clearInterval(state.timer);
        done();
      }));
      s.on('end', () => { state.closedByProgram = true; });
    }));
  }
  const conns = await within(30000, 'slow connections', Promise.all(slow));
  try {
    const r = await within(20000, 'a call with the key', call('GetVersion'));
    assert.deepEqual([r.status, JSON.parse(r.body)], [200, { ok: true, result: 'v0.5.49' }]);
    await within(60000, 'closing the slow connections', Promise.all(conns.map((c) => c.closed)));
    assert.ok(conns.every((c) => c.closedByProgram), 'the program closed every slow connection');
  } finally {
    for (const c of conns) {
      clearInterval(c.timer);
      c.s.destroy();
    }
  }
  // The page is served again.
  const p = await context.newPage();
  await p.goto(program.origin + '/');
  await ready(p);
  await p.close();
});
