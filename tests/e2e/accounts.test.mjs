// The Douyin account page in headless Chromium on the browser road: the
// opener's answers without a desktop window, a failed window that is tried
// again only from "平台首页", and the page's layout passes (one open for a
// burst of triggers, bounds without a pixel ratio, sent again only when they
// changed) with the window's methods answered by a stand-in in the page,
// over the view's markup; as the page loads, the view shows only a line
// saying that Douyin authorisation is paused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, launchChromium, loadPlaywright, startProgram } from './harness.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

let program;
let browser;
let context;
let entered = false;
const pageErrors = [];

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

// A page with the bridge's calls of the account page counted; `standIn`
// answers the window's methods in the page instead of the program.
async function open(standIn) {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(entered ? program.origin + '/' : program.url);
  entered = true;
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && typeof window.renderAccountsPage === 'function');
  await p.evaluate((stand) => {
    const real = getGoApp();
    const calls = [];
    window.__calls = calls;
    window.__release = [];
    const names = ['OpenDouyinBrowser', 'GoToDouyinHome', 'SetDouyinBrowserBounds'];
    const fake = {
      OpenDouyinBrowser: () => new Promise((resolve) => window.__release.push(resolve)),
      GoToDouyinHome: async () => null,
      SetDouyinBrowserBounds: async () => null,
    };
    // The bridge object is frozen: a copy with the counted methods replaced,
    // put where the page looks for the bridge.
    const app = {};
    for (const k of Object.keys(real)) {
      app[k] = !names.includes(k) ? real[k] : (...a) => {
        calls.push([k, ...a]);
        return stand ? fake[k](...a) : real[k](...a);
      };
    }
    window.__uncounted = real;
    window.__tavio = Object.freeze({ ...window.__tavio, app });
  }, !!standIn);
  return p;
}

// The view's own markup, read from the page as served: this build puts a
// paused line in its place when the page loads.
const restoreView = (p) => p.evaluate(async () => {
  const served = new DOMParser().parseFromString(await (await fetch('/')).text(), 'text/html');
  document.getElementById('page-accounts').replaceChildren(...served.getElementById('page-accounts').children);
});

// The page shown as its navigation entry would show it.
const showAccounts = (p) => p.evaluate(() => {
  appState.currentView = 'accounts';
  document.getElementById('view-home').classList.add('hidden');
  document.querySelectorAll('.design-page').forEach((x) => x.classList.toggle('hidden', x.id !== 'page-accounts'));
  window.dispatchEvent(new Event('resize'));
});
const count = (p, name) => p.evaluate((n) => window.__calls.filter((c) => c[0] === n).length, name);

test('the account view says in one line that Douyin authorisation is paused, and publishing has no accounts tab', async () => {
  const p = await open(false);
  await showAccounts(p);
  const view = await p.evaluate(() => {
    const v = document.getElementById('page-accounts');
    return { text: v.innerText.trim(), elements: v.querySelectorAll('*').length, visible: v.checkVisibility() };
  });
  assert.deepEqual(view, { text: '真实抖音授权已暂停', elements: 1, visible: true });
  assert.equal(await p.locator('#pub-tab-accounts').count(), 0);
  await p.evaluate(() => window.renderAccountsPage());
  assert.equal(await count(p, 'OpenDouyinBrowser'), 0, 'no window opens behind the paused line');
  await p.close();
});

test('without a desktop window the opener says so, and only "平台首页" tries again', async () => {
  const p = await open(false);
  await restoreView(p);
  const direct = await p.evaluate(async () => {
    const app = window.__uncounted;
    const err = async (f) => { try { await f(); return 'ok'; } catch (e) { return e.message; } };
    return {
      open: await err(() => app.OpenDouyinBrowser()),
      home: await err(() => app.GoToDouyinHome()),
      bounds: await err(() => app.SetDouyinBrowserBounds({ x: 0, y: 0, width: 10, height: 10, visible: true, pixel_ratio: -1 })),
      bad: await err(() => app.SetDouyinBrowserBounds({ x: 0, y: -1, width: 10, height: 10, visible: true })),
    };
  });
  assert.deepEqual(direct, { open: '需要在桌面窗口中使用', home: '需要在桌面窗口中使用', bounds: 'ok', bad: '浏览器区域无效' });

  await showAccounts(p);
  await p.waitForFunction(() => document.getElementById('douyin-status').textContent === '需要在桌面窗口中使用');
  assert.match(await p.textContent('#page-accounts'), /账号[\s\S]*抖音开放平台[\s\S]*平台首页/);
  mkdirSync(artifacts, { recursive: true });
  await p.screenshot({ path: path.join(artifacts, 'accounts-browser-road.png') });
  // Later triggers leave the failed window alone.
  await p.evaluate(async () => {
    window.dispatchEvent(new Event('resize'));
    document.dispatchEvent(new Event('scroll'));
    await window.renderAccountsPage();
  });
  assert.equal(await count(p, 'OpenDouyinBrowser'), 1);
  assert.equal(await count(p, 'SetDouyinBrowserBounds'), 0);
  await p.click('#douyin-home-button');
  await p.waitForFunction(() => window.__calls.filter((c) => c[0] === 'OpenDouyinBrowser').length === 2);
  // The button comes back once its refused try has answered.
  await p.waitForFunction(() => !document.getElementById('douyin-home-button').disabled);
  await p.close();
});

test('a burst of triggers opens once, bounds go without a pixel ratio and only when they changed', async () => {
  const p = await open(true);
  await restoreView(p);
  await p.evaluate(() => {
    document.getElementById('page-accounts').appendChild(Object.assign(document.createElement('div'), { style: 'height:1500px' }));
  });
  await showAccounts(p);
  await p.waitForFunction(() => window.__release.length === 1);
  assert.equal(await p.textContent('#douyin-status'), '正在打开抖音开放平台…');
  assert.equal(await p.isDisabled('#douyin-home-button'), true);
  // While the open runs, more triggers only mark one more pass.
  await p.evaluate(() => {
    for (let i = 0; i < 5; i++) window.dispatchEvent(new Event('resize'));
    document.dispatchEvent(new Event('scroll'));
    window.__release[0]();
  });
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'SetDouyinBrowserBounds'));
  await p.evaluate(() => window.renderAccountsPage());
  const sent = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SetDouyinBrowserBounds').map((c) => c[1]));
  assert.equal(await count(p, 'OpenDouyinBrowser'), 1);
  assert.equal(sent.length, 1);
  const slot = await p.evaluate(() => {
    const r = document.getElementById('douyin-browser-slot').getBoundingClientRect();
    return { x: Math.ceil(r.left), y: Math.ceil(r.top), right: Math.floor(r.right), bottom: Math.floor(Math.min(innerHeight, r.bottom)) };
  });
  assert.deepEqual(sent[0], { x: slot.x, y: slot.y, width: slot.right - slot.x, height: slot.bottom - slot.y, visible: true });
  assert.equal(await p.textContent('#douyin-status'), '');

  // A scroll that moves the slot sends once; the dialog backdrop hides the window.
  await p.evaluate(() => { document.getElementById('design-main').scrollTop = 30; });
  await p.waitForFunction(() => window.__calls.filter((c) => c[0] === 'SetDouyinBrowserBounds').length === 2);
  const moved = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SetDouyinBrowserBounds').pop()[1]);
  assert.equal(moved.y, Math.max(0, slot.y - 30));
  await p.evaluate(() => document.getElementById('modal-backdrop').classList.remove('hidden'));
  await p.waitForFunction(() => window.__calls.filter((c) => c[0] === 'SetDouyinBrowserBounds').pop()[1].visible === false);
  assert.deepEqual(await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SetDouyinBrowserBounds').pop()[1]), { visible: false });
  await p.evaluate(() => document.getElementById('modal-backdrop').classList.add('hidden'));

  // "平台首页" on the open window goes home instead of opening.
  await p.click('#douyin-home-button');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'GoToDouyinHome'));
  assert.equal(await count(p, 'OpenDouyinBrowser'), 1);
  await p.close();
});
