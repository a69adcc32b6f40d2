// The page on the browser road in headless Chromium: it loads with the secret
// cookie got through the printed ticket and calls the application; requests
// without the cookie, with a wrong Host, from another origin, or a GET on the
// call address are refused; the listener is bound to loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { CHROMIUM, CHROMIUM_ARGS, distBin, loadPlaywright, startProgram } from './harness.mjs';

let program;
let browser;
let context;
let page;
let cookie;

function request(opts, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: program.port, ...opts }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama'));
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  context = await browser.newContext();
  page = await context.newPage();
  await page.goto(program.url);
  const cookies = await context.cookies(program.origin);
  const c = cookies.find((k) => k.name === 'tavio_bridge');
  assert.ok(c, 'the ticket set the bridge cookie');
  assert.equal(c.httpOnly, true);
  assert.equal(c.sameSite, 'Strict');
  cookie = `tavio_bridge=${c.value}`;
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    const e = await program.stop();
    assert.equal(e.code, 0, 'the program ends cleanly on SIGTERM');
  }
});

test('the page boots through the bridge and calls the application', async () => {
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.title(), 'TavioAI漫剧 - 视频全智能平台');
  await page.waitForFunction(() => typeof getGoApp === 'function' && getGoApp(), null, { timeout: 20000 });
  const r = await page.evaluate(async () => {
    const app = getGoApp();
    const out = { version: await app.GetVersion(), hasHooks: 'TestReport' in app, catchAll: 'NoSuchMethod' in app };
    try {
      await app.ExportLongVideoOutput('missing');
      out.failure = 'resolved';
    } catch (e) {
      out.failure = e.message;
      out.isError = e instanceof Error;
    }
    return out;
  });
  assert.deepEqual(r, { version: 'v0.5.49', hasHooks: false, catchAll: false, failure: '对应的视频项目不存在', isError: true });
});

test('requests are refused without the cookie, with a wrong Host, from another origin, or as GET on the call address', async () => {
  const host = `127.0.0.1:${program.port}`;
  const call = { method: 'POST', path: '/__tavio/call/GetVersion' };
  const rows = [
    { name: 'page without cookie', opts: { method: 'GET', path: '/', headers: { Host: host } }, status: 403 },
    { name: 'page with a wrong cookie', opts: { method: 'GET', path: '/', headers: { Host: host, Cookie: 'tavio_bridge=00' } }, status: 403 },
    { name: 'page with a wrong Host', opts: { method: 'GET', path: '/', headers: { Host: `localhost:${program.port}`, Cookie: cookie } }, status: 403 },
    { name: 'rebinding Host', opts: { method: 'GET', path: '/', headers: { Host: 'attacker.example', Cookie: cookie } }, status: 403 },
    { name: 'call without cookie', opts: { ...call, headers: { Host: host, Origin: program.origin, 'X-Tavio-Bridge': '1' } }, body: '[]', status: 403 },
    { name: 'call from another origin', opts: { ...call, headers: { Host: host, Cookie: cookie, Origin: 'http://attacker.example', 'X-Tavio-Bridge': '1' } }, body: '[]', status: 403 },
    { name: 'call without Origin', opts: { ...call, headers: { Host: host, Cookie: cookie, 'X-Tavio-Bridge': '1' } }, body: '[]', status: 403 },
    { name: 'call without the bridge header', opts: { ...call, headers: { Host: host, Cookie: cookie, Origin: program.origin } }, body: '[]', status: 403 },
    { name: 'GET on the call address', opts: { method: 'GET', path: '/__tavio/call/GetVersion', headers: { Host: host, Cookie: cookie } }, status: 405 },
    { name: 'preflight', opts: { method: 'OPTIONS', path: '/__tavio/call/GetVersion', headers: { Host: host, Cookie: cookie, Origin: program.origin, 'Access-Control-Request-Method': 'POST' } }, status: 405 },
    { name: 'the used ticket again', opts: { method: 'GET', path: new URL(program.url).pathname, headers: { Host: host } }, status: 403 },
    { name: 'a proper call', opts: { ...call, headers: { Host: host, Cookie: cookie, Origin: program.origin, 'X-Tavio-Bridge': '1' } }, body: '[]', status: 200, json: { ok: true, result: 'v0.5.49' } },
  ];
  for (const row of rows) {
    const res = await request(row.opts, row.body);
    assert.equal(res.status, row.status, row.name);
    assert.equal(res.headers['access-control-allow-origin'], undefined, `${row.name}: no CORS`);
    if (row.json) assert.deepEqual(JSON.parse(res.body), row.json, row.name);
  }
  // Another site's page cannot reach the application either.
  const other = await context.newPage();
  await other.goto('about:blank');
  const fromElsewhere = await other.evaluate(async (origin) => {
    try {
      const r = await fetch(origin + '/__tavio/call/GetVersion', { method: 'POST', body: '[]', headers: { 'X-Tavio-Bridge': '1' } });
      return 'status ' + r.status;
    } catch (e) {
      return 'blocked';
    }
  }, program.origin);
  assert.equal(fromElsewhere, 'blocked');
  await other.close();
});

test('the listener is bound to loopback only', () => {
  const hexPort = program.port.toString(16).toUpperCase().padStart(4, '0');
  const listening = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || f[3] !== '0A') continue; // LISTEN
      const [addr, port] = f[1].split(':');
      if (port === hexPort) listening.push(addr);
    }
  }
  assert.deepEqual(listening, ['0100007F']);
});

test('the test variant alone carries the test hooks', async () => {
  const variant = await startProgram(distBin('tavio-ai-drama-test'));
  const p = await context.newPage();
  try {
    await p.goto(variant.url);
    const r = await p.evaluate(async () => {
      const app = getGoApp();
      await app.TestQueueDialogAnswers(['']);
      return { hooks: ['TestQueueDialogAnswers', 'TestDropFiles', 'TestClipboardText'].every((n) => n in app) };
    });
    assert.deepEqual(r, { hooks: true });
  } finally {
    await p.close();
    assert.equal((await variant.stop()).code, 0);
  }
});
