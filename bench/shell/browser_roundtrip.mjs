// The browser road from headless Chromium: the bridge call of GetVersion
// from the page, against an empty fetch (a small 404) from the same page to
// the same listener, taken in turns; the same empty fetch from the same
// browser to a bare Node.js server (what Chromium itself costs on this
// machine); a call whose answer is 500 K characters of rows (TestRows of
// the test variant), with the program's CPU per call; and the program's
// memory (PSS) with the page open. Each figure is one line "name=value unit".
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { CHROMIUM, CHROMIUM_ARGS, distBin, loadPlaywright, startProgram } from '../../tests/e2e/harness.mjs';

const CALLS = 1500;
const LARGE_CALLS = 60;
const LARGE_CHARS = 500000;
const figure = (name, value, unit) => console.log(`${name}=${value.toFixed(3)} ${unit}`);
const percentile = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};

const { chromium } = await loadPlaywright();
const program = await startProgram(distBin('tavio-ai-drama-test'));
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage();
  await page.goto(program.url);
  await page.waitForFunction(() => document.body && document.body.dataset.bridge === 'ready');
  const { calls, fetches } = await page.evaluate(async (n) => {
    const app = getGoApp();
    const empty = () => fetch('/bench-empty', { cache: 'no-store' }).then((r) => r.text());
    for (let i = 0; i < 50; i++) {
      await app.GetVersion();
      await empty();
    }
    const calls = [];
    const fetches = [];
    for (let i = 0; i < n; i++) {
      let t = performance.now();
      await app.GetVersion();
      calls.push(performance.now() - t);
      t = performance.now();
      await empty();
      fetches.push(performance.now() - t);
    }
    return { calls, fetches };
  }, CALLS);
  figure('browser_road_chromium_call_median', percentile(calls, 0.5), 'ms');
  figure('browser_road_chromium_call_p99', percentile(calls, 0.99), 'ms');
  figure('browser_road_chromium_empty_fetch_median', percentile(fetches, 0.5), 'ms');
  figure('browser_road_chromium_empty_fetch_p99', percentile(fetches, 0.99), 'ms');
  figure('browser_road_chromium_call_over_empty_fetch_median', percentile(calls, 0.5) / percentile(fetches, 0.5), 'x');

  // The large answer, and what it costs the program (its user and system
  // clock ticks from /proc, at 100 a second).
  const cpuMs = () => {
    const f = readFileSync(`/proc/${program.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) * 10;
  };
  let encoding = '';
  page.on('response', async (r) => {
    if (r.url().endsWith('/__tavio/call/TestRows')) encoding = (await r.allHeaders())['content-encoding'] || 'identity';
  });
  await page.evaluate(async (chars) => { for (let i = 0; i < 5; i++) await getGoApp().TestRows(chars); }, LARGE_CHARS);
  const cpu0 = cpuMs();
  const large = await page.evaluate(async ({ n, chars }) => {
    const app = getGoApp();
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await app.TestRows(chars);
      out.push(performance.now() - t);
    }
    return out;
  }, { n: LARGE_CALLS, chars: LARGE_CHARS });
  figure('browser_road_chromium_500k_call_median', percentile(large, 0.5), 'ms');
  figure('browser_road_chromium_500k_call_p99', percentile(large, 0.99), 'ms');
  figure('browser_road_chromium_500k_call_program_cpu_mean', (cpuMs() - cpu0) / LARGE_CALLS, 'ms');
  console.log(`browser_road_chromium_500k_call_encoding=${encoding}`);

  // The bare server: the same fetch, another tab of the same browser.
  const bare = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(req.url === '/' ? '<!doctype html><title>bare</title>' : 'x');
  });
  await new Promise((resolve) => bare.listen(0, '127.0.0.1', resolve));
  try {
    const other = await browser.newPage();
    await other.goto(`http://127.0.0.1:${bare.address().port}/`);
    const bareFetches = await other.evaluate(async (n) => {
      const out = [];
      for (let i = 0; i < n + 50; i++) {
        const t = performance.now();
        await fetch('/empty', { cache: 'no-store' }).then((r) => r.text());
        if (i >= 50) out.push(performance.now() - t);
      }
      return out;
    }, CALLS);
    figure('browser_road_chromium_bare_server_empty_fetch_median', percentile(bareFetches, 0.5), 'ms');
    figure('browser_road_chromium_bare_server_empty_fetch_p99', percentile(bareFetches, 0.99), 'ms');
  } finally {
    bare.close();
  }
  const pss = Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${program.child.pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
  figure('browser_road_page_open_program_pss', pss, 'MiB');
} finally {
  await browser.close();
  await program.stop();
}
