// The demo server on a free loopback port, in its own folder, for tests that
// walk a page against the cloud stand-in; and signing in to it from the page.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, loadPlaywright, startProgram } from './harness.mjs';

export function serverProgram() {
  return path.join(path.dirname(path.dirname(distBin('x'))), 'server', 'tavio-server');
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Starts the server; options.env adds variables to its environment.
export async function startDemoServer(options = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavio-demo-'));
  const env = { ...process.env };
  // Inherited settings are dropped; those the test gives are kept.
  for (const k of ['TAVIO_JWT_SECRET', 'TAVIO_DEV_SMS_CODE', 'TAVIO_HEALTH_KEY', 'TAVIO_AI_PROVIDER', 'TAVIO_TLS_ADDR']) delete env[k];
  Object.assign(env, { TAVIO_ENV: 'demo', TAVIO_ADDR: '127.0.0.1:0', TAVIO_PORT_FILE: path.join(dir, 'port'),
    TAVIO_DB_PATH: path.join(dir, 'data', 'tavio-demo.db'), TAVIO_DEV_UPLOAD_DIR: path.join(dir, 'uploads'),
    TAVIO_DOWNLOADS_DIR: path.join(dir, 'downloads'), TAVIO_DEMO_POLLS: '1', ...(options.env || {}) });
  const child = spawn(serverProgram(), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const port = await until(() => {
    if (child.exitCode !== null) throw new Error('demo server ended early: ' + err);
    try {
      const text = readFileSync(env.TAVIO_PORT_FILE, 'utf8');
      return text.endsWith('\n') ? Number(text.trim()) : 0;
    } catch {
      return 0;
    }
  }, 20000, 'the demo server port');
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Signs in on the page with the development code the server hands out, as
// the sign-in dialog does, and waits for the frame to show the account.
export async function signIn(page, phone) {
  await page.evaluate(async (p) => {
    const app = getGoApp();
    const sms = await app.SendLoginSMS(p);
    const r = await app.Login(p, sms.dev_code);
    applyProfile(r.profile || null);
  }, phone);
  await page.waitForFunction((p) => appState.authenticated && appState.phone === p, phone);
}

// Media made at test time with Debian's ffmpeg.
export function makePNG(file, colour = 'red', size = '96x96') {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:s=${size}`, '-frames:v', '1', file]);
  return file;
}

export function makeClip(file, seconds = 1) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=s=320x240:r=25:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=f=440:d=${seconds}`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file]);
  return file;
}

// The test program over its own demo server, shown in Chromium: the page is
// ready once the bridge answered. `end()` closes everything in reverse and
// answers the program's exit and the page's script errors. `env` adds
// variables to the program's environment.
export async function openOverDemoServer(prefix, env = {}) {
  const media = mkdtempSync(path.join(tmpdir(), prefix));
  const server = await startDemoServer();
  const program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.url, ...env } });
  const { chromium } = await loadPlaywright();
  const browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  return {
    page, media, pageErrors,
    async end() {
      await browser.close();
      const exit = await program.stop();
      await server.stop();
      rmSync(media, { recursive: true, force: true });
      return { exit, pageErrors };
    },
  };
}
