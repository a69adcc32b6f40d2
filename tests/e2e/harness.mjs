// Starts the program on the browser road (no display) and Debian's Chromium
// through playwright-core, each in its own temporary home. A page enters
// through the printed single-use address (program.url): it hands the page
// the road's key, which the bridge keeps in the origin's local storage, so
// later pages of the same browser context open program.origin + '/'.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = process.env.TAVIO_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The suite's one factor on every time limit (CTest sets it from the build's
// TAVIO_TEST_TIMEOUT_SCALE): limit(ms) is the bound of a wait, never a pause.
export const LIMIT_FACTOR = Math.max(1, Number(process.env.TAVIO_TEST_TIMEOUT_SCALE) || 1);
export const limit = (ms) => Math.round(ms * LIMIT_FACTOR);
// Playwright's bound for every action and wait that names no timeout of its
// own: room for a step of the program on a busy machine, never a pause.
export const DEFAULT_WAIT_MS = limit(60000);

// Debian's Chromium; every page and context it makes waits up to DEFAULT_WAIT_MS.
export async function launchChromium(chromium, options = {}) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, ...options });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(DEFAULT_WAIT_MS);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...args) => {
    const page = await newPage(...args);
    page.setDefaultTimeout(DEFAULT_WAIT_MS);
    return page;
  };
  return browser;
}

// Polls `check` (sync or async) until it gives a truthy value, at most
// limit(ms); resolves with that value, or rejects naming `what`.
export async function waitUntil(check, ms, what = 'the condition') {
  const end = Date.now() + limit(ms);
  for (let pause = 5; ; pause = Math.min(pause * 2, 100)) {
    const v = await check();
    if (v) return v;
    if (Date.now() >= end) throw new Error(`${what} did not hold within ${limit(ms)} ms`);
    await new Promise((r) => setTimeout(r, pause));
  }
}

// Waits until the focused control of page p takes a key press: a control the
// page has just put under the user's finger takes none for a moment, and a
// user who presses it on purpose has seen it first.
export async function takesKeys(p) {
  await p.waitForFunction(() => !document.activeElement || !document.activeElement.hasAttribute('data-settling'), null,
    { timeout: limit(5000), polling: 50 }).catch(() => {});
}

export function distBin(name) {
  const dist = process.env.TAVIO_DIST_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
  return path.join(dist, 'bin', name);
}

export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (e) {
    throw new Error('playwright-core is missing: run scripts/setup (npm ci) first');
  }
}

// The program with its own home; resolves once it printed the page address.
// options.env adds variables to its environment (null removes one);
// options.home starts it again over the home of an earlier run, which its
// stop() then leaves in place.
export async function startProgram(program, args = [], options = {}) {
  const home = options.home || mkdtempSync(path.join(tmpdir(), 'tavio-e2e-'));
  const run = path.join(home, 'run');
  mkdirSync(run, { recursive: true });
  chmodSync(run, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    TAVIO_CLIENT_CONFIG_DIR: path.join(home, 'cfg'), TAVIO_CLIENT_STORAGE_PATH: path.join(home, 'storage') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(options.env || {})) {
    if (v === null) delete env[k];
    else env[k] = v;
  }
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no page address printed: ' + err)), limit(60000));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+\/__tavio\/ticket\/[0-9a-f]{64})/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then((e) => reject(new Error(`program ended early (${e.code}/${e.signal}): ${err}`)));
  });
  const origin = new URL(url).origin;
  return {
    url, origin, port: Number(new URL(url).port), child, exited, home, env,
    output: () => out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const e = await exited;
      if (!options.home) rmSync(home, { recursive: true, force: true });
      return e;
    },
  };
}

// Whether every thread of the process is stopped ("T" in its stat line).
function allStopped(pid) {
  try {
    const threads = readdirSync(`/proc/${pid}/task`);
    return threads.length > 0 && threads.every((t) => {
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'T';
    });
  } catch {
    return false;
  }
}

// Calls `method` on a test-variant program started with TAVIO_TEST_STOP_AT,
// kills it with SIGKILL once it stopped itself at that point, and fails when
// the call answered anyway or the program ended otherwise.
export async function killWhereStopped(program, call, method, ...args) {
  const pending = call(method, ...args).catch((e) => e);
  await waitUntil(() => allStopped(program.child.pid), 60000, `${method} reaching its point`);
  program.child.kill('SIGKILL');
  const { signal } = await program.exited;
  if (signal !== 'SIGKILL') throw new Error(`${method}: the program ended by ${signal}, not by the kill`);
  if (!((await pending) instanceof Error)) throw new Error(`${method} answered before the kill`);
}

// The program launched once more with the environment of a running one; it
// resolves to its exit and what it printed.
export function launchAgain(program, file, args = []) {
  const child = spawn(file, args, { env: program.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return new Promise((resolve) => child.on('exit', (code) => resolve({ code, out })));
}

// A routed poll of a record asked without the revision it names, so that the
// program answers the record in full: for a test that changes what a read
// answers (a stand-in step or task), which no revision of the program knows.
export function fetchInFull(route) {
  const args = JSON.parse(route.request().postData() || '[]');
  return route.fetch({ postData: JSON.stringify(args.slice(0, 1)) });
}

// The road's key as the page keeps it (for requests a test makes itself).
export function pageKey(page) {
  return page.evaluate(() => (localStorage.getItem('tavio:bridge-key') || '').split('.'));
}

// Marks every page's first-visit tour as seen, for tests that walk pages
// rather than the tours (an open tour takes the page's clicks).
export const TOUR_VIEWS = ['viral-drama', 'hot-drama', 'video-clone', 'img-to-video', 'long-video', 'char-replace',
  'prod-replace', 'trending', 'copywriting', 'creation-image', 'creation-video', 'creation-teaching'];
export async function skipTours(context) {
  await context.addInitScript((views) => {
    try {
      for (const v of views) localStorage.setItem('tavio-tour:' + v, '1');
    } catch (e) {
      // no storage: every tour counts as seen anyway
    }
  }, TOUR_VIEWS);
}

// Calls the bound methods of a running program as the bridge does, with the
// key its printed address hands over: call(method, ...args) resolves to the
// answer ({ ok, result } or { ok: false, error }).
export async function bridgeCaller(program) {
  const ticket = await fetch(program.url, { redirect: 'manual' });
  const key = /#tavio-key=([0-9a-f]{64})\./.exec(ticket.headers.get('location') || '')?.[1];
  if (!key) throw new Error('the ticket handed over no key');
  return async (method, ...args) => {
    const res = await fetch(`${program.origin}/__tavio/call/${method}`, {
      method: 'POST', body: JSON.stringify(args),
      headers: { Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key, 'Content-Type': 'application/json' },
    });
    const body = await res.text();
    if (res.status !== 200) throw new Error(`${method}: HTTP ${res.status} ${body.slice(0, 200)}`);
    return JSON.parse(body);
  };
}
