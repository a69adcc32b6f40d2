// The page on the browser road in headless Chromium: the printed ticket hands
// the page the road's key, kept in the origin's own storage and sent in a
// header; requests without the key, with a wrong Host, from another origin,
// or a GET on the call address are refused, and so is a call that another
// local port could forge with what the browser sent it; a used ticket
// answers a page on how to get a new address, which a second launch prints;
// the listener is bound to loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { distBin, launchAgain, launchChromium, loadPlaywright, pageKey, startProgram } from './harness.mjs';

let program;
let browser;
let context;
let page;
let key;
let media;

function request(opts, body) {
  return new Promise((resolve, reject) => {
    const headers = { ...opts.headers };
    if (body !== undefined && headers['Content-Length'] === undefined) headers['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port: program.port, ...opts, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    // Bodies travel with their length, as the browser sends them.
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama'));
  browser = await launchChromium(chromium);
  context = await browser.newContext();
  page = await context.newPage();
  await page.goto(program.url);
  [key, media] = await pageKey(page);
  assert.match(key, /^[0-9a-f]{64}$/, 'the ticket handed over the key');
  assert.match(media, /^[0-9a-f]{64}$/);
  assert.notEqual(key, media);
  assert.equal(new URL(page.url()).hash, '', 'the key is taken off the address');
  assert.deepEqual(await context.cookies(program.origin), [], 'no cookie that other ports would get');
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
  await page.waitForFunction(() => typeof getGoApp === 'function' && getGoApp());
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

test('requests are refused without the key, with a wrong Host, from another origin, or as GET on the call address', async () => {
  const host = `127.0.0.1:${program.port}`;
  const call = { method: 'POST', path: '/__tavio/call/GetVersion' };
  const own = { Host: host, Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key };
  const rows = [
    { name: 'the page itself holds nothing secret', opts: { method: 'GET', path: '/', headers: { Host: host } }, status: 200 },
    { name: 'page with a wrong Host', opts: { method: 'GET', path: '/', headers: { Host: `localhost:${program.port}` } }, status: 403 },
    { name: 'rebinding Host', opts: { method: 'GET', path: '/', headers: { Host: 'attacker.example' } }, status: 403 },
    { name: 'call without the key', opts: { ...call, headers: { ...own, 'X-Tavio-Key': undefined } }, body: '[]', status: 403 },
    { name: 'call with a wrong key', opts: { ...call, headers: { ...own, 'X-Tavio-Key': '0'.repeat(64) } }, body: '[]', status: 403 },
    { name: 'call with the media capability as key', opts: { ...call, headers: { ...own, 'X-Tavio-Key': media } }, body: '[]', status: 403 },
    { name: 'call from another origin', opts: { ...call, headers: { ...own, Origin: 'http://attacker.example' } }, body: '[]', status: 403 },
    { name: 'call without Origin', opts: { ...call, headers: { ...own, Origin: undefined } }, body: '[]', status: 403 },
    { name: 'call without the bridge header', opts: { ...call, headers: { ...own, 'X-Tavio-Bridge': undefined } }, body: '[]', status: 403 },
    { name: 'GET on the call address', opts: { method: 'GET', path: '/__tavio/call/GetVersion', headers: own }, status: 405 },
    { name: 'preflight', opts: { method: 'OPTIONS', path: '/__tavio/call/GetVersion', headers: { ...own, 'Access-Control-Request-Method': 'POST' } }, status: 405 },
    { name: 'events without the key', opts: { method: 'GET', path: '/__tavio/events', headers: { Host: host } }, status: 403 },
    { name: 'an upload without the key', opts: { method: 'POST', path: '/__tavio/upload/' + '0'.repeat(32) + '?path=a.png', headers: { Host: host, Origin: program.origin } }, body: 'x', status: 403 },
    { name: 'media without the capability', opts: { method: 'GET', path: '/media/p/asset/a', headers: { Host: host, 'X-Tavio-Key': key } }, status: 403 },
    { name: 'media with the key as capability', opts: { method: 'GET', path: `/__tavio/m/${key}/media/p/asset/a`, headers: { Host: host } }, status: 403 },
    { name: 'media under its capability, of no project', opts: { method: 'GET', path: `/__tavio/m/${media}/media/p/asset/a`, headers: { Host: host } }, status: 404 },
    { name: 'an unknown download', opts: { method: 'GET', path: '/__tavio/download/' + '0'.repeat(64), headers: { Host: host } }, status: 404 },
    { name: 'a call body over the bound', opts: { ...call, headers: { ...own, 'Content-Length': String(65 * 1024 * 1024) } }, status: 413 },
    { name: 'a proper call', opts: { ...call, headers: own }, body: '[]', status: 200, json: { ok: true, result: 'v0.5.49' } },
  ];
  for (const row of rows) {
    const headers = Object.fromEntries(Object.entries(row.opts.headers).filter(([, v]) => v !== undefined));
    const res = await request({ ...row.opts, headers }, row.body);
    assert.equal(res.status, row.status, row.name);
    assert.equal(res.headers['access-control-allow-origin'], undefined, `${row.name}: no CORS`);
    // Each answer of the road forbids guessing its type, once (a repeated
    // header reads "nosniff, nosniff"); an oversized body is refused by the
    // HTTP library before the road sees it.
    if (row.status !== 413) assert.equal(res.headers['x-content-type-options'], 'nosniff', row.name);
    if (row.json) assert.deepEqual(JSON.parse(res.body), row.json, row.name);
  }
  // Another site's page cannot reach the application either.
  const other = await context.newPage();
  await other.goto('about:blank');
  const fromElsewhere = await other.evaluate(async ({ origin, key }) => {
    try {
      const r = await fetch(origin + '/__tavio/call/GetVersion', { method: 'POST', body: '[]', headers: { 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key } });
      return 'status ' + r.status;
    } catch (e) {
      return 'blocked';
    }
  }, { origin: program.origin, key });
  assert.equal(fromElsewhere, 'blocked');
  await other.close();
});

test('a call answers its JSON as it is, however the client accepts compression, while the page files stay compressed', async () => {
  const host = `127.0.0.1:${program.port}`;
  const own = { Host: host, Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key };
  for (const accept of ['gzip, deflate, br', 'gzip', 'br']) {
    const res = await request({ method: 'POST', path: '/__tavio/call/GetDramaLibrary', headers: { ...own, 'Accept-Encoding': accept } }, '[]');
    assert.equal(res.status, 200, accept);
    assert.equal(res.headers['content-encoding'], undefined, `${accept}: the call's answer is not compressed`);
    assert.equal(Number(res.headers['content-length']), Buffer.byteLength(res.body), `${accept}: the bytes sent are the answer's own`);
    assert.equal(JSON.parse(res.body).ok, true, accept);
  }
  // The page's own files keep their compression.
  const script = await request({ method: 'GET', path: '/__tavio/bridge.js', headers: { ...own, 'Accept-Encoding': 'br' } });
  assert.equal(script.status, 200);
  assert.equal(script.headers['content-encoding'], 'br');
  // And the answers the page itself receives arrive as they are.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/__tavio/call/GetVersion')),
    page.evaluate(() => getGoApp().GetVersion()),
  ]);
  assert.equal((await answer.allHeaders())['content-encoding'], undefined);
});

test('another local port learns nothing it could call with: it gets no cookie, cannot read the key, and a forged call fails', async () => {
  const seen = [];
  const evil = http.createServer((req, res) => {
    seen.push(req.headers);
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title>');
  });
  await new Promise((ok) => evil.listen(0, '127.0.0.1', ok));
  const port = evil.address().port;
  const p = await context.newPage();
  try {
    await p.goto(`http://127.0.0.1:${port}/`);
    const stored = await p.evaluate(() => localStorage.getItem('tavio:bridge-key'));
    assert.equal(stored, null, 'the key lives only in the program origin');
    const captured = seen.map((h) => JSON.stringify(h)).join('\n');
    assert.ok(seen.length > 0);
    assert.ok(!captured.includes(key) && !captured.includes(media), 'nothing of the key reached the other port');
    // The other port replays what it got with forged headers.
    const replay = { ...seen[0], host: `127.0.0.1:${program.port}`, origin: program.origin, 'x-tavio-bridge': '1' };
    delete replay['content-length'];
    const res = await request({ method: 'POST', path: '/__tavio/call/GetVersion', headers: replay }, '[]');
    assert.equal(res.status, 403);
  } finally {
    await p.close();
    evil.close();
  }
});

test('a used ticket answers a page on getting a new address, and a second launch prints a fresh single-use one', async () => {
  const used = await request({ method: 'GET', path: new URL(program.url).pathname, headers: { Host: `127.0.0.1:${program.port}` } });
  assert.equal(used.status, 403);
  assert.match(used.headers['content-type'], /^text\/html/);
  assert.match(used.body, /此页面地址已使用或已过期/);
  assert.match(used.body, /再次运行 <code>tavio-ai-drama<\/code>/);
  assert.match(used.body, /打印一个新的一次性页面地址/);

  const again = await launchAgain(program, distBin('tavio-ai-drama'));
  assert.equal(again.code, 0);
  const fresh = (again.out.match(/TavioAI漫剧 页面地址: (http:\/\/127\.0\.0\.1:\d+\/__tavio\/ticket\/[0-9a-f]{64})/) || [])[1];
  assert.ok(fresh, `the second launch printed an address: ${again.out}`);
  assert.equal(new URL(fresh).origin, program.origin, 'for the running instance');
  assert.notEqual(fresh, program.url);

  // A new browser enters with it once.
  const other = await browser.newContext();
  try {
    const p = await other.newPage();
    await p.goto(fresh);
    await p.waitForFunction(() => document.body.dataset.bridge === 'ready');
    assert.equal(await p.evaluate(() => getGoApp().GetVersion()), 'v0.5.49');
    const p2 = await (await browser.newContext()).newPage();
    await p2.goto(fresh);
    assert.match(await p2.textContent('h1'), /此页面地址已使用或已过期/);
    await p2.context().close();
  } finally {
    await other.close();
  }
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
