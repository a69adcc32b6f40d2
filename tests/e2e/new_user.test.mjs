// A new user on a machine without a display: the release program in a fresh
// home starts its bundled demo server, prints its single-use page address,
// and the page signs in with the code that the development server shows.
// When the program ends, the server it started is gone too.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, launchChromium, limit, loadPlaywright, startProgram } from './harness.mjs';
import { DEMO_PORT, demoServerPids, demoServerAnswers, killDemoServers } from './demo_runtime.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');
const TIME_LIMIT_MS = limit(90000);

let program;
let browser;

after(async () => {
  if (browser) await browser.close();
  if (program) {
    const home = program.home;
    if (program.child.exitCode === null) program.child.kill('SIGKILL');
    killDemoServers(home);
  }
});

test('a new user starts the demo edition, signs in with the shown code and sees the home page', async () => {
  assert.equal(await demoServerAnswers(), false, `port ${DEMO_PORT} must be free for this test`);
  mkdirSync(artifacts, { recursive: true });
  const killer = setTimeout(() => program && program.child.kill('SIGKILL'), TIME_LIMIT_MS);
  try {
    // As a user starts it: no configuration folder, storage or server address given.
    program = await startProgram(distBin('tavio-ai-drama'), [], {
      env: { TAVIO_CLIENT_CONFIG_DIR: null, TAVIO_CLIENT_STORAGE_PATH: null, TAVIO_CLIENT_SERVER_URL: null },
    });
    assert.match(program.output(), /页面地址: http:\/\/127\.0\.0\.1:\d+\/__tavio\/ticket\/[0-9a-f]{64}/);
    assert.equal(demoServerPids(program.home).length, 1, 'the program started its demo server');

    const { chromium } = await loadPlaywright();
    browser = await launchChromium(chromium);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(program.url);
    await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
    assert.equal(await page.evaluate(() => appState.cloudBuild), false);
    await page.evaluate(() => {
      window.__capabilities = [];
      window.addEventListener('tavio-capabilities-changed', (ev) => window.__capabilities.push(ev.detail));
    });

    await page.click('#account-menu-button');
    await page.click('#account-menu [data-design-route="mine"]');
    await page.click('#auth-action-button');
    await page.fill('#login-phone-input', '13800138000');
    await page.click('#send-sms-button');
    await page.waitForSelector('#login-dev-code-hint:not(.hidden)');
    const hint = await page.textContent('#login-dev-code-hint');
    const code = (hint.match(/验证码：(\d{6})$/) || [])[1];
    assert.ok(code, `the development line shows the code: ${hint}`);
    assert.match(await page.textContent('#send-sms-button'), /^\d+ 秒后重发$/);

    await page.fill('#login-code-input', code);
    await page.click('#login-submit-button');
    await page.waitForFunction(() => appState.authenticated);
    await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('登录成功'));
    assert.equal(await page.textContent('#mine-phone'), '13800138000');
    await page.waitForFunction(() => window.__capabilities.length > 0);
    const status = await page.evaluate(() => window.__capabilities.at(-1));
    assert.equal(typeof status, 'object');
    assert.equal(typeof status.text, 'boolean', JSON.stringify(status));

    await page.click('#design-header [data-design-route="home"]');
    await page.waitForSelector('#home-headline', { state: 'visible' });
    assert.equal(await page.textContent('#home-headline'), '让想法，成为作品。');
    await page.screenshot({ path: path.join(artifacts, 'new-user-home.png') });

    // The speech recogniser installed beside the program is found: the speech
    // dialog offers the model download.
    const dialog = '[data-frame-dialog] [role="dialog"]';
    await page.waitForFunction(() => window.TavioDrama && window.TavioDrama.context);
    const shown = page.evaluate(() => window.TavioDrama.context.speechSettings(false));
    await page.waitForFunction((d) => (document.querySelector(`${d} .speech-message`)?.textContent || '')
      .includes('首次识别需要下载约 229 MiB 语音模型'), dialog);
    assert.equal(await page.isDisabled(`${dialog} button:has-text("下载模型")`), false);
    await page.click(`${dialog} button:has-text("关闭")`);
    assert.equal(await shown, false);
    assert.deepEqual(errors, []);
    assert.ok(!program.output().includes(code), 'the code never reaches the terminal');

    const home = program.home;
    const end = await program.stop();
    assert.equal(end.code, 0);
    assert.deepEqual(demoServerPids(home), [], 'the demo server ended with the program');
    assert.equal(await demoServerAnswers(), false);
  } finally {
    clearTimeout(killer);
  }
});
