// The bridge round trip of GetVersion from the page in headless Chromium on
// the browser road, and the program's memory with the page open.
import { readFileSync } from 'node:fs';
import { CHROMIUM, CHROMIUM_ARGS, distBin, loadPlaywright, startProgram } from '../../tests/e2e/harness.mjs';

const CALLS = 500;
const { chromium } = await loadPlaywright();
const program = await startProgram(distBin('tavio-ai-drama'));
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage();
  await page.goto(program.url);
  await page.waitForFunction(() => typeof getGoApp === 'function' && getGoApp());
  const ms = await page.evaluate(async (n) => {
    const app = getGoApp();
    await app.GetVersion();
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await app.GetVersion();
    return (performance.now() - t0) / n;
  }, CALLS);
  const pss = Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${program.child.pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
  console.log(`browser road (Chromium): GetVersion round trip ${ms.toFixed(3)} ms over ${CALLS} calls; program PSS ${pss.toFixed(1)} MiB with the page open`);
} finally {
  await browser.close();
  await program.stop();
}
