// The demo server that a demo-edition program starts on the fixed loopback
// port, found through its environment (its database lies in the test's home).
import http from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';

export const DEMO_PORT = 18080;

// True when anything answers HTTP on the demo server's port.
export function demoServerAnswers() {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: DEMO_PORT, path: '/api/v1/health', timeout: 1500 }, (res) => {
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
