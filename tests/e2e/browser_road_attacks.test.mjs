// The browser road's real requests while hostile clients press on it: a
// flood of connections that each sent one byte (at a pace, and as fast as
// one thread opens them), a flood that sends nothing,
// many slow bodies without the key. While each runs, a keyed call on a fresh
// connection (opened a moment before it sends, as a browser's preconnect
// does), the page and the bridge script are each answered within a bound,
// and none is closed unanswered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { distBin, limit, startProgram, waitUntil } from './harness.mjs';

let program;
let key;

before(async () => {
  program = await startProgram(distBin('tavio-ai-drama-test'));
  // The ticket hands over the key in the address it sends the browser to.
  const location = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: program.port, path: new URL(program.url).pathname, agent: false }, (res) => {
      res.resume();
      resolve(res.headers.location || '');
    }).on('error', reject);
  });
  key = (location.match(/tavio-key=([0-9a-f]{64})\./) || [])[1];
  assert.ok(key, location);
});

after(async () => {
  if (program) assert.equal((await program.stop()).code, 0);
});

// One request on a connection of its own, sent `delay` ms after the
// connection opened; resolves with the status (0: closed or cut off without
// an answer) once the program closed it or `bound` ms passed.
function exchange(bytes, delay, bound) {
  return new Promise((resolve) => {
    const s = net.connect(program.port, '127.0.0.1');
    let got = '';
    const started = Date.now();
    const done = () => {
      clearTimeout(timer);
      s.destroy();
      const m = got.match(/^HTTP\/1\.1 (\d{3}) /);
      const end = got.indexOf('\r\n\r\n');
      const length = Number((got.match(/\r\nContent-Length: (\d+)/i) || [])[1]);
      const whole = m && end >= 0 && Buffer.byteLength(got.slice(end + 4), 'latin1') >= length;
      resolve({ status: whole ? Number(m[1]) : 0, ms: Date.now() - started, text: got.slice(0, 300) });
    };
    const timer = setTimeout(done, bound);
    s.on('connect', () => setTimeout(() => s.write(bytes), delay));
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('error', done);
    s.on('close', done);
  });
}

// Connections opened one after another, each sending `first` (maybe
// nothing), far more than the road's waiting places: at a steady pace, or
// (fast) as fast as this one thread opens them.
function flood(first, fast = false) {
  const held = [];
  let opened = 0;
  let stopped = false;
  const open = () => {
    for (let i = 0; i < 20; i++) {
      const s = net.connect(program.port, '127.0.0.1');
      s.on('error', () => {});
      s.on('connect', () => {
        opened++;
        if (first) s.write(first);
      });
      held.push(s);
    }
    while (held.length > 600) held.shift().destroy();
  };
  // The fast flood yields to the timers and the sockets between batches.
  const timer = fast ? null : setInterval(open, 20);
  const spin = () => {
    if (stopped) return;
    open();
    setImmediate(spin);
  };
  if (fast) spin();
  return {
    started: () => waitUntil(() => opened > 2 * 600, 30000, 'the flood'),
    stop() {
      stopped = true;
      if (timer) clearInterval(timer);
      for (const s of held) s.destroy();
    },
  };
}

// Connections that send a head without the key and then a byte of their
// body a second.
function slowBodies(count, length) {
  const conns = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(program.port, '127.0.0.1');
    s.on('error', () => {});
    s.on('connect', () => s.write(`POST /__tavio/call/GetVersion HTTP/1.1\r\nHost: 127.0.0.1:${program.port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`));
    conns.push(s);
  }
  const timer = setInterval(() => { for (const s of conns) if (!s.destroyed) s.write(' '); }, 1000);
  return {
    started: () => waitUntil(() => conns.every((s) => s.bytesWritten > 0 || s.destroyed), 30000, 'the slow bodies'),
    stop() {
      clearInterval(timer);
      for (const s of conns) s.destroy();
    },
  };
}

test('real requests are answered within their bound while each attack runs', async () => {
  const host = `127.0.0.1:${program.port}`;
  const origin = `http://${host}`;
  const calls = [
    { name: 'a keyed call', status: 200,
      bytes: `POST /__tavio/call/GetVersion HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${origin}\r\nX-Tavio-Bridge: 1\r\n` +
        `X-Tavio-Key: ${key}\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n[]` },
    { name: 'the page', status: 200, bytes: `GET / HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n` },
    { name: 'the bridge script', status: 200,
      bytes: `GET /__tavio/bridge.js HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n` },
  ];
  const rows = [
    { name: 'a flood of connections that each sent one byte', attack: () => flood('G') },
    { name: 'a flood of connections that send nothing', attack: () => flood('') },
    { name: 'a flood of connections that each sent one byte, as fast as one thread opens them',
      attack: () => flood('G', true) },
    { name: '60 bodies of 1,000 bytes sent a byte a second without the key', attack: () => slowBodies(60, 1000) },
    { name: '60 bodies of 100,000 bytes sent a byte a second without the key', attack: () => slowBodies(60, 100000) },
  ];
  const failures = [];
  for (const row of rows) {
    const attack = row.attack();
    try {
      await attack.started();
      for (let round = 0; round < 5; round++) {
        for (const c of calls) {
          const r = await exchange(c.bytes, 50, limit(10000));
          if (r.status !== c.status) failures.push(`${row.name}: ${c.name} answered ${r.status} after ${r.ms} ms: ${r.text}`);
        }
      }
    } finally {
      attack.stop();
    }
  }
  assert.deepEqual(failures, []);
});
