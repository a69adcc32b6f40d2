// A key press lands only where the user put it: Enter on a control, then
// Enter again 150 ms on, once the page has moved the focus somewhere (a
// question giving it back to a field, a failure's 关闭, the worked
// example's last button, a dialog opening on a text box). The second Enter
// was meant for what stood there a moment ago: it does nothing, neither a
// press nor a submit nor a line break. Over the real program on the browser
// road and a demo server of the test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram, takesKeys } from './harness.mjs';
import { signIn, startDemoServer } from './demo_server.mjs';

let server;
let program;
let browser;
let page;
let work;
const pageErrors = [];

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tavio-moved-focus-'));
  server = await startDemoServer();
  program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.url } });
  const { chromium } = await loadPlaywright();
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipTours(context);
  // Before any script of the page: when the focus last moved, each Enter
  // with the time since, and each bound call and folder answer as it is sent.
  await context.addInitScript(() => {
    window.__movedAt = 0;
    window.__enters = [];
    window.__sent = [];
    document.addEventListener('focusin', () => { window.__movedAt = performance.now(); }, true);
    window.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') window.__enters.push(performance.now() - window.__movedAt);
    }, true);
    const pass = window.fetch;
    window.fetch = function (input, init) {
      const url = String(typeof input === 'string' || input instanceof URL ? input : input.url);
      const m = /\/__tavio\/(call\/[A-Za-z]+|choice)/.exec(url);
      if (m) window.__sent.push(m[1]);
      return pass.call(this, input, init);
    };
  });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  await signIn(page, '13800000065');
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors');
});

const go = async (view) => assert.equal(await page.evaluate((v) => navigateTo(v), view), true, view);
const api = (method, ...args) => page.evaluate(([m, a]) => getGoApp()[m](...a), [method, args]);
const sentSince = (n) => page.evaluate((k) => window.__sent.slice(k), n);
const sentCount = () => page.evaluate(() => window.__sent.length);

// The focus is reached as a user reaches it: put there and the moment
// waited out, as a user reads before pressing.
async function reach(locator) {
  await locator.focus();
  await takesKeys(page);
}

// Enter, then Enter again 150 ms after it, or as soon as the page has moved
// the focus (`moved`, read in the page) when that comes later. Answers
// whether the second Enter came while the page's move was fresh: else the
// machine was too slow to tell, and the case is tried again.
async function enterTwice(moved) {
  await page.evaluate(() => { window.__enters = []; });
  const first = Date.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(moved, null, { polling: 'raf', timeout: limit(30000) });
  const wait = first + 150 - Date.now();
  if (wait > 0) await page.waitForTimeout(wait);
  await page.keyboard.press('Enter');
  const enters = await page.evaluate(() => window.__enters);
  return enters.length === 2 && enters[1] < 400;
}

// The folder question of the browser road, the storage place asked.
const folderDialog = () => page.locator('dialog[data-tavio-choice]').filter({ has: page.locator('input') });
const frameQuestion = () => page.locator('[data-frame-dialog]').filter({ hasText: '修改尚未保存' });

// [what, arrive (leaves the focus where the first Enter goes; answers what
//  the case needs), the page's move (read in the page), what holds after
//  (answers faults), leave]
const CASES = [
  ['更改位置: a folder typed, Escape, 继续编辑 by Enter: the field given back takes no Enter', async () => {
    await go('mine');
    const root = await api('GetStoragePath');
    await page.click('#change-storage-button');
    const field = folderDialog().locator('input');
    await field.waitFor();
    await page.keyboard.type(path.join(work, '新位置'));
    await page.keyboard.press('Escape');
    const question = page.locator('dialog[data-tavio-choice]', { hasText: '放弃输入的文件夹吗？' });
    await question.waitFor();
    await takesKeys(page);
    return { root, sent: await sentCount() };
  }, () => document.activeElement && document.activeElement.matches('dialog[data-tavio-choice] input'),
  async ({ root, sent }) => {
    const faults = [];
    if (!(await folderDialog().isVisible())) faults.push('the folder dialog closed');
    else if ((await folderDialog().locator('input').inputValue()) !== path.join(work, '新位置')) faults.push('the typing was not kept');
    const answered = (await sentSince(sent)).filter((s) => s === 'choice');
    if (answered.length) faults.push('the folder was answered');
    if ((await api('GetStoragePath')) !== root) faults.push('the storage place moved');
    return faults;
  }, async () => {
    if (await folderDialog().isVisible()) {
      await page.keyboard.press('Escape');
      await page.locator('dialog[data-tavio-choice]', { hasText: '放弃输入的文件夹吗？' }).getByRole('button', { name: '放弃修改', exact: true }).click();
    }
    await page.locator('dialog[data-tavio-choice]').waitFor({ state: 'detached' });
  }],

  ['改名 on the long video: a name typed, Escape, 继续编辑 by Enter: the field given back takes no Enter', async () => {
    const project = await api('CreateProject', { category: 'long-video', title: '长片原名', duration: '300 秒', status: '准备素材' });
    await page.evaluate((id) => window.TavioLong.open(id), project.id);
    await page.locator('#page-long-home').getByRole('button', { name: '改名', exact: true }).click();
    const dialog = page.locator('[data-frame-dialog]').filter({ hasText: '修改项目名称' });
    await dialog.locator('input').waitFor();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('长片新名');
    await page.keyboard.press('Escape');
    await frameQuestion().waitFor();
    await takesKeys(page);
    return { project, dialog, sent: await sentCount() };
  }, () => {
    const a = document.activeElement;
    return !!a && a.tagName === 'INPUT' && !!a.closest('[data-frame-dialog]') && a.closest('[data-frame-dialog]').textContent.includes('修改项目名称');
  }, async ({ project, dialog, sent }) => {
    const faults = [];
    if (!(await dialog.isVisible())) faults.push('the rename dialog closed');
    else if ((await dialog.locator('input').inputValue()) !== '长片新名') faults.push('the typing was not kept');
    if ((await sentSince(sent)).includes('call/UpdateProject')) faults.push('the name was sent');
    const stored = (await api('GetProjectWorkspace', project.id)).project.title;
    if (stored !== '长片原名') faults.push(`the name stored is ${stored}`);
    return faults;
  }, async ({ dialog }) => {
    if (await dialog.isVisible()) {
      await page.keyboard.press('Escape');
      await frameQuestion().getByRole('button', { name: '放弃修改', exact: true }).click();
    }
    await dialog.waitFor({ state: 'detached' });
  }],

  ['立即更新 that fails: its 关闭 takes no Enter, the failure stays shown', async () => {
    await go('mine');
    await page.evaluate(() => {
      window.__update = applyDesktopRelease({ version_name: '0.6.0', force_update: false, sha256: 'a'.repeat(64),
        download_url: 'https://127.0.0.1/api/v1/downloads/tavio-ai-drama-0.6.0-linux-amd64.zip' }).catch(() => {});
    });
    await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
    // From 取消, where it opens, the user goes on to 立即更新.
    await takesKeys(page);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'desktop-update-accept');
    return {};
  }, () => document.activeElement && document.activeElement.id === 'desktop-update-close',
  async () => {
    const shown = await page.evaluate(() => !document.getElementById('desktop-update-modal').classList.contains('hidden')
      && document.getElementById('desktop-update-modal-title').textContent);
    return shown === '更新失败' ? [] : ['the failure is not shown'];
  }, async () => {
    if (await page.isVisible('#desktop-update-close')) await page.click('#desktop-update-close');
    await page.waitForSelector('#desktop-update-modal', { state: 'hidden' });
  }],

  ['下一步 to the worked example\'s last step: 用这个示例开始 takes no Enter, the example stays open', async () => {
    await go('hot-home');
    const before = (await api('ListProjects', 'hot-drama')).length;
    await page.evaluate(() => { TavioGuide.demo('hot-drama'); });
    const demo = page.locator('#tavio-demo');
    await demo.waitFor();
    const next = demo.getByRole('button', { name: '下一步', exact: true });
    for (;;) {
      const [at, of] = (await demo.locator('[data-part="count"]').textContent()).match(/\d+/g).map(Number);
      if (at === of - 1) break;
      await next.click();
      await page.waitForFunction((n) => document.querySelector('#tavio-demo [data-part="count"]').textContent.startsWith(`第 ${n} 步`), at + 1);
    }
    await reach(next);
    return { before, demo, sent: await sentCount() };
  }, () => document.activeElement && (document.activeElement.textContent || '').trim() === '用这个示例开始',
  async ({ before, demo, sent }) => {
    const faults = [];
    if (!(await demo.isVisible())) faults.push('the example closed');
    if ((await sentSince(sent)).some((s) => /CreateProject|HotDrama/.test(s))) faults.push('a project was asked for');
    const now = (await api('ListProjects', 'hot-drama')).length;
    if (now !== before) faults.push(`${now - before} project made`);
    return faults;
  }, async ({ demo }) => {
    if (await demo.isVisible()) await page.keyboard.press('Escape');
    await demo.waitFor({ state: 'detached' });
    await go('home');
  }],

  ['确认创作描述: the dialog opens on its text box, which takes no Enter: no line break typed', async () => {
    await go('copywriting');
    await page.fill('#copy-topic', '雨夜的站台');
    await reach(page.locator('#copy-review'));
    return {};
  }, () => {
    const a = document.activeElement;
    if (!a || a.tagName !== 'TEXTAREA' || !a.closest('#copy-dialog')) return false;
    window.__was = a.value;
    return true;
  }, async () => {
    const [now, was] = await page.evaluate(() => [document.activeElement.value, window.__was]);
    return now === was ? [] : [`the text box reads ${JSON.stringify(now)}, not ${JSON.stringify(was)}`];
  }, async () => {
    await page.keyboard.press('Escape');
    if (await frameQuestion().isVisible()) await frameQuestion().getByRole('button', { name: '放弃修改', exact: true }).click();
    await page.waitForSelector('#copy-dialog', { state: 'hidden' });
  }],

  ['整理提示词: the prompt dialog opens on its text box, which takes no Enter: no line break typed', async () => {
    await go('creation-image');
    await page.locator('[data-purpose="design-image"]').click();
    await page.fill('#creation-idea', '一只在雨里等车的橘猫');
    await reach(page.locator('#creation-organize'));
    return {};
  }, () => {
    const a = document.activeElement;
    if (!a || a.id !== 'creation-prompt') return false;
    window.__was = a.value;
    return true;
  }, async () => {
    const [now, was] = await page.evaluate(() => [document.getElementById('creation-prompt').value, window.__was]);
    return now === was ? [] : [`the prompt reads ${JSON.stringify(now)}, not ${JSON.stringify(was)}`];
  }, async () => {
    await page.keyboard.press('Escape');
    if (await frameQuestion().isVisible()) await frameQuestion().getByRole('button', { name: '放弃修改', exact: true }).click();
    await page.waitForSelector('#creation-prompt-dialog', { state: 'detached' });
  }],
];

test('a second Enter pressed for what stood there a moment ago does nothing where the page moved the focus', async () => {
  const faults = [];
  for (const [what, arrive, moved, holds, leave] of CASES) {
    for (let tries = 1; ; tries += 1) {
      const had = await arrive();
      const fresh = await enterTwice(moved);
      // Whatever the second Enter would do, it did once the moment is over.
      await page.waitForFunction(() => !document.querySelector('[data-settling]'), null, { timeout: limit(5000) });
      const found = await holds(had);
      await leave(had);
      if (found.length || fresh || tries === 3) {
        faults.push(...found.map((f) => `${what}: ${f}`));
        if (!found.length && !fresh) faults.push(`${what}: the second Enter never came within the moment`);
        break;
      }
    }
  }
  assert.deepEqual(faults, []);
});
