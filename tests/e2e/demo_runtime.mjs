// The demo server that a demo-edition program starts on the fixed loopback
// port, found through its environment (its database lies in the test's home).
import { spawn } from 'node:child_process';
import http from 'node:http';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { limit } from './harness.mjs';

export const DEMO_PORT = 18080;

// True when anything answers HTTP on the demo server's port.
export function demoServerAnswers() {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: DEMO_PORT, path: '/api/v1/health', timeout: limit(1500) }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(false));
  });
}

// Process ids of demo servers whose data lives below `home`.
export function demoServerPids(home) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let env = '';
    try {
      env = readFileSync(`/proc/${name}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (env.split('\0').some((v) => v.startsWith('TAVIO_DB_PATH=' + home + '/'))) pids.push(Number(name));
  }
  return pids;
}

// Ends what a failed test left behind (only servers of that test's home).
export function killDemoServers(home) {
  for (const pid of demoServerPids(home)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// A demo server of its own on an ephemeral loopback port, its data below
// `dir`; `program` defaults to TAVIO_SERVER_BIN. Resolves with its base
// address and stop().
export async function startDemoServer(dir, program = process.env.TAVIO_SERVER_BIN) {
  if (!program || !existsSync(program)) throw new Error('the demo server program is missing: set TAVIO_SERVER_BIN');
  mkdirSync(dir, { recursive: true });
  const portFile = path.join(dir, 'port');
  const env = { ...process.env, TAVIO_ENV: 'demo', TAVIO_ADDR: '127.0.0.1:0', TAVIO_PORT_FILE: portFile,
    TAVIO_DB_PATH: path.join(dir, 'data', 'tavio-demo.db'), TAVIO_DEV_UPLOAD_DIR: path.join(dir, 'uploads'),
    TAVIO_DOWNLOADS_DIR: path.join(dir, 'downloads'), TAVIO_DEMO_POLLS: '1' };
  for (const k of ['TAVIO_JWT_SECRET', 'TAVIO_DEV_SMS_CODE', 'TAVIO_HEALTH_KEY', 'TAVIO_AI_PROVIDER', 'TAVIO_PUBLIC_BASE_URL', 'TAVIO_TLS_ADDR']) {
    delete env[k];
  }
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const end = Date.now() + limit(60000);
  let port = 0;
  while (!port && Date.now() < end && child.exitCode === null) {
    try {
      const text = readFileSync(portFile, 'utf8');
      if (text.endsWith('\n')) port = Number(text.trim());
    } catch {
      // not written yet
    }
    if (!port) await new Promise((r) => setTimeout(r, 20));
  }
  if (!port) {
    child.kill('SIGKILL');
    throw new Error('the demo server did not start: ' + err);
  }
  return {
    base: `http://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}
