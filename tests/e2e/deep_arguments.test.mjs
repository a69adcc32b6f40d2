// Bound calls on the browser road of the real program with arguments nested
// far past the JSON reader's bound, or a number past a double's range: each
// is refused with the page's text, and the program stays up and answers the
// next call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { distBin, startProgram } from './harness.mjs';

let program;
let key;

function request(opts, body) {
  return new Promise((resolve, reject) => {
    const headers = { ...opts.headers };
    if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port: program.port, ...opts, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function nested(depth, open, close, inner = '1') {
  return open.repeat(depth) + inner + close.repeat(depth);
}

before(async () => {
  program = await startProgram(distBin('tavio-ai-drama'));
  // The printed address hands over the road's key in its redirect.
  const ticket = new URL(program.url);
  const res = await request({ method: 'GET', path: ticket.pathname, headers: { Host: ticket.host } });
  assert.equal(res.status, 303);
  key = /#tavio-key=([0-9a-f]{64})\./.exec(res.headers.location)?.[1];
  assert.ok(key, 'the ticket handed over the key');
});

after(async () => {
  if (program) {
    const e = await program.stop();
    assert.equal(e.code, 0, 'the program ends cleanly on SIGTERM');
  }
});

async function call(method, body) {
  const host = new URL(program.origin).host;
  const headers = { Host: host, Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key,
    'Content-Type': 'application/json' };
  const res = await request({ method: 'POST', path: '/__tavio/call/' + method, headers }, body);
  assert.equal(res.status, 200, `${method}: ${res.body.slice(0, 200)}`);
  return JSON.parse(res.body);
}

test('arguments nested past the bound are refused and the program answers on', async () => {
  const tooDeep = { ok: false, error: '调用参数的嵌套层数超过 256 层' };
  const rows = [
    { method: 'CreateProject', args: '[' + nested(100000, '{"name":', '}', '"x"') + ']' },
    { method: 'SavePublishAccount', args: '[' + nested(100000, '[', ']') + ']' },
    { method: 'SaveDramaVideo', args: '[' + nested(100000, '{"title":"t","shots":[', ']}') + ']' },
    { method: 'SaveDramaVideo', args: '[' + nested(256, '[', ']') + ']' },
    { method: 'CreateProject', args: '['.repeat(300000) },
  ];
  for (const row of rows) {
    assert.deepEqual(await call(row.method, row.args), tooDeep, `${row.method} ${row.args.slice(0, 40)}`);
    assert.equal(program.child.exitCode, null, 'the program is still running');
    assert.deepEqual(await call('GetVersion', '[]'), { ok: true, result: 'v0.5.49' });
  }
  // One level less reaches the method, which judges the value itself.
  const atBound = await call('SavePublishAccount', '[' + nested(255, '[', ']') + ']');
  assert.deepEqual(atBound, { ok: false, error: '真实抖音授权已暂停，不能创建本地伪账号' });
});

test('a number past the range of a double is named in the refusal', async () => {
  for (const [args, number] of [['[1e309]', '1e309'], ['["a",-4.2E+999]', '-4.2E+999']]) {
    assert.deepEqual(await call('CreateProject', args), { ok: false, error: `调用参数中的数字 ${number} 超出可表示的范围` }, args);
  }
  assert.deepEqual(await call('GetVersion', '[]'), { ok: true, result: 'v0.5.49' });
});
