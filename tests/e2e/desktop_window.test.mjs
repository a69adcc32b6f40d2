// A new user with a display (run under dbus-run-session and xvfb-run): the
// release program in a fresh home starts its demo server and shows its main
// window with the page drawn; ending the program ends the server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, limit } from './harness.mjs';
import { demoServerAnswers, demoServerPids, killDemoServers } from './demo_runtime.mjs';

const TITLE = 'TavioAI漫剧 - 视频全智能平台';
const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

let child;
let home;

after(() => {
  if (child && child.exitCode === null) child.kill('SIGKILL');
  if (home) {
    killDemoServers(home);
    rmSync(home, { recursive: true, force: true });
  }
});

// The id of the viewable top-level window named exactly `title`, or ''.
function findWindow(title) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const id = m[1];
    let name = '';
    try {
      name = execFileSync('xprop', ['-id', id, '_NET_WM_NAME'], { encoding: 'utf8' });
    } catch {
      continue;
    }
    if (!name.includes(`"${title}"`)) continue;
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    if (/Map State: IsViewable/.test(info)) return id;
  }
  return '';
}

function pixel(file, x, y) {
  return execFileSync('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:'], { encoding: 'utf8' }).trim();
}

test('the release program shows its main window over the page and ends its demo server with it', async () => {
  assert.ok(process.env.DISPLAY, 'run under xvfb-run');
  assert.equal(await demoServerAnswers(), false, 'the demo server port must be free for this test');
  mkdirSync(artifacts, { recursive: true });
  home = mkdtempSync(path.join(tmpdir(), 'tavio-window-'));
  const run = path.join(home, 'run');
  mkdirSync(run);
  chmodSync(run, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), GST_DEBUG: '0', NO_AT_BRIDGE: '1' };
  for (const k of ['TAVIO_CLIENT_CONFIG_DIR', 'TAVIO_CLIENT_STORAGE_PATH', 'TAVIO_CLIENT_SERVER_URL']) delete env[k];
  let err = '';
  child = spawn(distBin('tavio-ai-drama'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  let id = '';
  for (const end = Date.now() + limit(90000); !id && child.exitCode === null && Date.now() < end;) {
    await sleep(250);
    id = findWindow(TITLE);
  }
  assert.ok(id, `the main window appeared: ${err}`);
  assert.equal(demoServerPids(home).length, 1, 'the program started its demo server');

  // The page is drawn once the brand mark takes its colour (after the bridge answered).
  const shot = path.join(artifacts, 'desktop-window.png');
  let mark = '';
  for (const end = Date.now() + limit(60000); Date.now() < end;) {
    execFileSync('import', ['-window', id, shot]);
    mark = pixel(shot, 43, 28);
    if (mark === 'srgb(37,99,235)') break;
    await sleep(250);
  }
  assert.equal(mark, 'srgb(37,99,235)');
  assert.equal(pixel(shot, 100, 850), 'srgb(248,250,252)', 'the light page background');

  child.kill('SIGTERM');
  let timer;
  const end = await Promise.race([exited, new Promise((ok) => { timer = setTimeout(() => ok(null), limit(30000)); })]);
  clearTimeout(timer);
  assert.ok(end, 'the program ended on SIGTERM');
  assert.equal(end.code, 0, err);
  assert.deepEqual(demoServerPids(home), [], 'the demo server ended with the program');
  assert.equal(await demoServerAnswers(), false);
});
