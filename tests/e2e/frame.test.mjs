// The page frame in headless Chromium on the browser road: navigation and its
// guard, error texts and toasts, the appearance across reloads, and the
// sign-in dialog of both editions over a stand-in bridge that lacks the
// methods of later features (the frame must work without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, launchChromium, loadPlaywright, skipTours, startProgram, takesKeys, waitUntil } from './harness.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

let program;
let browser;
let context;
let page;
const pageErrors = [];

async function open(initScript, arg) {
  const p = await context.newPage({ viewport: { width: 1440, height: 900 } });
  p.on('pageerror', (e) => pageErrors.push(e.message));
  if (initScript) await p.addInitScript(initScript, arg);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready');
  return p;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // The tests walk the frame, not the tours: on a slow machine a library's
  // first-visit tour would open over the next step.
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url); // swaps the ticket for the cookie
  await first.close();
  page = await open();
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors on any page');
});

test('the frame starts, fills the account page and shows every view of the navigation table', async () => {
  assert.equal(await page.textContent('#home-headline'), '让想法，成为作品。');
  await page.waitForFunction(() => document.getElementById('mine-storage-size').textContent !== '已占用 0 MB');
  const figures = await page.evaluate(() => ({
    version: document.getElementById('client-version-text').textContent,
    storage: document.getElementById('storage-path-text').textContent,
    size: document.getElementById('mine-storage-size').textContent,
  }));
  assert.equal(figures.version, 'v0.5.49');
  assert.equal(figures.storage, path.join(program.home, 'storage'));
  assert.match(figures.size, /^已占用 \d+\.\d{2} MB$/);

  const shown = await page.evaluate(async () => {
    const out = [];
    for (const view of Object.keys(desktopViewTitles)) {
      if (view === 'studio-home') continue;
      const ok = await navigateTo(view);
      const visible = Array.from(document.querySelectorAll('#view-home, .design-page'))
        .filter((e) => !e.classList.contains('hidden'))
        .map((e) => e.id);
      out.push({
        view, ok, visible, title: document.getElementById('design-view-title').textContent,
        page: document.body.dataset.page, mode: document.getElementById('page-creation').dataset.mode,
        marked: Array.from(document.querySelectorAll('.design-nav-item[aria-current="page"]')).map((e) => e.dataset.designRoute),
      });
    }
    return out;
  });
  const expected = {
    home: ['view-home', '首页', 'home'],
    'creation-image': ['page-creation', '生图', 'creation-image'],
    'creation-video': ['page-creation', '生视频', 'creation-video'],
    copywriting: ['page-copywriting', '写文案', 'copywriting'],
    'creation-teaching': ['page-creation-teaching', '漫剧制作与教学', 'creation-teaching'],
    distribution: ['page-distribution', '挂载与分销', 'distribution'],
    works: ['page-works', '我的作品', 'works'],
    'viral-drama': ['page-viral-drama', '爆款引流视频', 'viral-drama'],
    'drama-series': ['page-drama-series', '剧集', 'viral-drama'],
    'drama-video': ['page-drama-video', '视频制作', 'viral-drama'],
    'hot-home': ['page-hot-home', '漫剧项目', 'creation-teaching'],
    mine: ['page-mine', '我的', 'mine'],
    // The project views, opened from the pages rather than the sidebar.
    'project-workbench': ['page-project-workbench', '项目工作台', 'project-workbench'],
    'long-video': ['page-long-video', '中长视频', 'long-video'],
    'long-home': ['page-long-home', '中长视频', 'long-home'],
    'video-clone': ['page-video-clone', '视频复刻', 'video-clone'],
    'clone-home': ['page-clone-home', '视频复刻', 'clone-home'],
  };
  assert.equal(shown.length, Object.keys(expected).length);
  for (const row of shown) {
    const [element, title, sidebar] = expected[row.view];
    assert.equal(row.ok, true, row.view);
    assert.deepEqual(row.visible, [element], row.view);
    assert.equal(row.title, title, row.view);
    assert.equal(row.page, sidebar, row.view);
    if (row.view.startsWith('creation-')) assert.equal(row.mode, row.view === 'creation-image' ? 'image' : 'video');
    const hasItem = ['home', 'creation-image', 'creation-video', 'copywriting', 'creation-teaching', 'distribution', 'works', 'viral-drama'].includes(sidebar);
    assert.deepEqual(row.marked, hasItem ? [sidebar] : [], row.view);
  }

  // A control carrying a route navigates: the home card opens the distribution placeholder.
  await page.evaluate(() => navigateTo('home'));
  await page.click('#view-home [data-design-route="distribution"]');
  await page.waitForFunction(() => appState.currentView === 'distribution');
  assert.match(await page.textContent('#page-distribution'), /业务接入后开放操作。/);
  await page.click('#page-distribution [data-design-route="home"]');
  await page.waitForFunction(() => appState.currentView === 'home');
});

test('the navigation guard: unknown keys, the studio category, a refusing page, one navigation at a time', async () => {
  const r = await page.evaluate(async () => {
    const ctx = TavioDrama.context;
    const out = {};
    await navigateTo('home');
    out.unknown = await navigateTo('no-such-view');
    out.studioRefused = await navigateTo('studio-home');
    appState.studioCategory = 'img-to-video';
    out.studioShown = await navigateTo('studio-home');
    out.studioSidebar = document.body.dataset.page;
    appState.studioCategory = '';
    await navigateTo('home');

    const start = ctx.epoch;
    let cleaned = 0;
    ctx.leave = async () => false;
    ctx.cleanup = () => { cleaned += 1; };
    out.refused = await navigateTo('works');
    out.afterRefusal = { view: appState.currentView, epoch: ctx.epoch - start, cleaned, kept: typeof ctx.leave === 'function' };

    let release;
    ctx.leave = () => new Promise((ok) => { release = ok; });
    const first = navigateTo('works');
    out.second = await navigateTo('mine');
    release(true);
    out.first = await first;
    out.afterLeave = { view: appState.currentView, epoch: ctx.epoch - start, cleaned, cleared: ctx.leave === null && ctx.cleanup === null };

    ctx.leave = () => { throw new Error('a page that is shown again is not asked to leave'); };
    out.same = await navigateTo('works');
    out.sameEpoch = ctx.epoch - start;
    ctx.leave = null;
    out.home = await navigateTo('home');
    return out;
  });
  assert.deepEqual(r, {
    unknown: false,
    studioRefused: false,
    studioShown: true,
    studioSidebar: 'creation-video',
    refused: false,
    afterRefusal: { view: 'home', epoch: 0, cleaned: 0, kept: true },
    second: false,
    first: true,
    afterLeave: { view: 'works', epoch: 1, cleaned: 1, cleared: true },
    same: true,
    sameEpoch: 1,
    home: true,
  });
});

test('error texts of failed calls, and toasts that leave by themselves', async () => {
  const rows = [
    [{ error: 'Error: 任务失败' }, '任务失败'],
    [{ text: 'Error:   任务失败' }, '任务失败'],
    [{ text: '任务 Error: 失败' }, '任务 Error: 失败'],
    [{ error: 'APIError: SERVER_UNAVAILABLE: connect refused' }, '无法连接服务端，请确认服务已启动并检查网络'],
    [{ error: 'SMS_RATE_LIMITED: too many' }, '验证码发送过于频繁，请 60 秒后重试'],
    [{ error: 'LOGIN_CONNECTION_TIMEOUT: x' }, '连接登录服务超时，请重试'],
    [{ error: 'LOGIN_CONNECTION_FAILED: x' }, '暂时无法连接登录服务，请重试'],
    [{ error: 'LOGIN_CERTIFICATE_INVALID: x' }, '无法验证登录服务的安全证书'],
    [{ error: 'SERVER_UNAVAILABLE and SMS_RATE_LIMITED' }, '验证码发送过于频繁，请 60 秒后重试'],
    [{ error: '' }, '操作失败'],
    [{ text: '' }, '操作失败'],
    [{ none: true }, '操作失败'],
    [{ number: 42 }, '42'],
  ];
  const got = await page.evaluate((rows) => rows.map(([input]) => {
    if ('error' in input) return readErrorMessage(new Error(input.error));
    if ('text' in input) return readErrorMessage(input.text);
    if ('number' in input) return readErrorMessage(input.number);
    return readErrorMessage(null);
  }), rows);
  rows.forEach(([input, want], i) => assert.equal(got[i], want, JSON.stringify(input)));

  const counts = await page.evaluate(async () => {
    showToast('一');
    showToast('<b>二</b>');
    const box = document.getElementById('toast-container');
    const during = box.children.length;
    const asText = box.lastElementChild.textContent;
    await new Promise((ok) => setTimeout(ok, 2900));
    return { during, asText, after: box.children.length };
  });
  assert.deepEqual(counts, { during: 2, asText: '<b>二</b>', after: 0 });
});

test('the local drafts store: a draft saved again under its id moves to the top without a second entry', async () => {
  const r = await page.evaluate(() => {
    localStorage.removeItem('tavio:works:v2:local');
    const a = TavioWorks.save('image', '  第一张图  ', { prompt: 'a' });
    const b = TavioWorks.save('copy', '文'.repeat(70), { text: 'b' });
    const again = TavioWorks.save('image', '第一张图（改）', { prompt: 'a2' }, a);
    const list = JSON.parse(localStorage.getItem('tavio:works:v2:local'));
    let refused = '';
    try { TavioWorks.save('audio', 'x', {}); } catch (e) { refused = e.message; }
    return { again: again === a, ids: list.map((d) => d.id), a, b, first: list[0], secondTitle: list[1].title.length, refused };
  });
  assert.equal(r.again, true);
  assert.deepEqual(r.ids, [r.a, r.b]);
  assert.equal(r.first.title, '第一张图（改）');
  assert.deepEqual(r.first.data, { prompt: 'a2' });
  assert.equal(r.secondTitle, 60);
  assert.equal(r.refused, '草稿类型无效');
});

test('the launch-card kit: figures, progress and step texts', async () => {
  const r = await page.evaluate(() => {
    const { kit } = TavioDrama.context;
    const now = Date.parse('2026-03-10T12:00:00Z');
    const items = [
      { id: 'a', title: '甲', created_at: '2026-03-01T00:00:00Z', updated_at: '2026-03-09T00:00:00Z', output_path: 'x.mp4' },
      { id: 'b', title: '乙', created_at: '2026-03-08T00:00:00Z', last_opened_at: '2026-03-09T12:00:00Z', status: '已出片' },
      { id: 'c', title: '丙', created_at: 'not a date' },
    ];
    const orb = kit.progressOrb('long-video');
    const percents = [123.6, -5, 41.5].map((v) => { orb.set(v, 'running', '生成中'); return orb.root.textContent; });
    const panel = kit.heroPanel('状态');
    const redraws = [panel.set([{ label: '镜头', value: 3 }]), panel.set([{ label: '镜头', value: 3 }]), panel.set([{ label: '镜头', value: 4 }])];
    const shelf = (list) => kit.projectShelf(TavioDrama.context, { title: '我的项目', items: list, empty: '还没有' }).querySelector('h3').textContent;
    return {
      stats: kit.projectStats(items, { noun: '剧集', now }),
      latest: kit.latestProject(items).id,
      none: kit.latestProject([]),
      stages: [
        kit.stagePercent({ a: { state: 'done' }, b: { fraction: 0.5 }, c: { state: 'running', fraction: 2 } }, ['a', 'b', 'c']),
        kit.stagePercent({ a: { state: 'skip' }, b: { fraction: 0.5 } }, ['a', 'b', 'c'], undefined, { a: 3, b: 1 }),
        kit.stagePercent({ a: { state: 'ready' } }, ['a'], ['ready']),
        kit.stagePercent({}, []),
      ],
      kickers: [kit.stepKicker(['a', 'b', 'c'], 'b', false), kit.stepKicker(['a', 'b'], 'x', false), kit.stepKicker(['a'], 'a', true)],
      durations: ['abc', null, 59.4, 60, 65, -3, 3600].map(kit.formatDuration),
      percents,
      redraws,
      shelves: [shelf(items.slice(0, 2)), shelf([])],
      theme: [kit.applyTheme(document.createElement('div'), 'long-home').dataset.theme, kit.applyTheme(document.createElement('div'), 'home').dataset.theme],
    };
  });
  assert.deepEqual(r, {
    stats: [{ label: '我的剧集', value: 3 }, { label: '已出片', value: 2, highlight: true }, { label: '本周新建', value: 1 }],
    latest: 'b',
    none: null,
    stages: [83, 88, 100, 0],
    kickers: ['第 2 步 · 共 3 步', '准备开始', '全部完成'],
    durations: ['-', '-', '59 秒', '1 分钟', '1 分 5 秒', '0 秒', '60 分钟'],
    percents: ['100%生成中', '0%生成中', '42%生成中'],
    redraws: [true, false, true],
    shelves: ['我的项目 · 2', '我的项目'],
    theme: ['long', 'viral'],
  });
});

const bodyColours = (p) =>
  p.evaluate(() => ({
    dark: document.body.classList.contains('design-dark'),
    background: getComputedStyle(document.body).backgroundColor,
    label: document.getElementById('design-appearance-toggle').getAttribute('aria-label'),
  }));

test('the appearance is kept across reloads, and light is the fallback when storage fails', async () => {
  await page.evaluate(() => navigateTo('home'));
  const p = await open();
  assert.deepEqual(await bodyColours(p), { dark: false, background: 'rgb(248, 250, 252)', label: '切换到深色外观' });
  await p.screenshot({ path: path.join(artifacts, 'home-light.png') });

  await p.click('#design-appearance-toggle');
  const dark = { dark: true, background: 'rgb(7, 10, 19)', label: '切换到浅色外观' };
  assert.deepEqual(await bodyColours(p), dark);
  await p.reload();
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready');
  assert.deepEqual(await bodyColours(p), dark);
  assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('design-header')).backgroundColor), 'rgb(13, 18, 32)');
  await p.screenshot({ path: path.join(artifacts, 'home-dark.png') });

  // Storage that throws: the page stays light and keeps working.
  const broken = await open(() => {
    Storage.prototype.getItem = () => { throw new Error('storage unavailable'); };
    Storage.prototype.setItem = () => { throw new Error('storage unavailable'); };
  });
  assert.deepEqual(await bodyColours(broken), { dark: false, background: 'rgb(248, 250, 252)', label: '切换到深色外观' });
  await broken.click('#design-appearance-toggle');
  assert.equal((await bodyColours(broken)).dark, true);
  await broken.close();

  await p.click('#design-appearance-toggle');
  await p.reload();
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready');
  assert.equal((await bodyColours(p)).dark, false);
  await p.close();
});

test('the looks read as what they say: a disabled main button, a failed update check, the publishing notice, a check box', async () => {
  const p = await open();
  // The update check fails on its way to the program.
  await p.route('**/__tavio/call/CheckDesktopUpdate', (route) => route.abort());
  await p.evaluate(() => applyAppearance(true));
  const looks = await p.evaluate(async () => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      const [r, g, b] = rgb(c);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const contrast = (a, b) => { const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
    const muted = (c) => { const v = rgb(c); return Math.max(...v) - Math.min(...v) <= 48; };
    const main = document.getElementById('design-main');
    // Two main buttons, one of them disabled.
    const [on, off] = ['开始', '下载模型'].map((t) => main.appendChild(Object.assign(document.createElement('button'), { className: 'design-button-primary', textContent: t })));
    off.disabled = true;
    const css = (e) => getComputedStyle(e);
    const page = css(document.body).backgroundColor;
    const button = {
      unlikeEnabled: css(off).backgroundColor !== css(on).backgroundColor,
      muted: muted(css(off).backgroundColor) && Number(css(off).opacity) === 1,
      readable: contrast(css(off).color, css(off).backgroundColor) >= 3,
      standsOut: contrast(css(off).backgroundColor, page) >= 1.3,
    };
    on.remove();
    off.remove();
    // The update check's failure is red, unlike its line before.
    const line = document.getElementById('update-status-text');
    const calm = css(line).color;
    document.getElementById('check-update-button').click();
    for (let i = 0; i < 400 && line.dataset.state !== 'error'; i += 1) await new Promise((r) => setTimeout(r, 25));
    const failed = css(line).color;
    const [r, g] = rgb(failed);
    // The publishing notice of a refusal, on the dark page.
    document.querySelectorAll('.design-page, #view-home').forEach((x) => x.classList.add('hidden'));
    document.getElementById('page-batch-publish').classList.remove('hidden');
    await window.TavioBatchPublish.open();
    [...document.querySelectorAll('#page-batch-publish button')].find((b) => b.textContent === '批量编辑文案').click();
    const notice = document.getElementById('batch-publish-notice');
    // Its box as seen over the page: a translucent colour mixed with the page's.
    const fill = (css(notice).backgroundColor.match(/[\d.]+/g) || []).map(Number);
    const alpha = fill.length > 3 ? fill[3] : 1;
    const seen = `rgb(${rgb(page).map((v, i) => fill[i] * alpha + v * (1 - alpha)).join(', ')})`;
    const noticeLook = { text: notice.textContent, dark: lum(seen) < 0.1, readable: contrast(css(notice).color, seen) >= 4.5 };
    // A check box of the pages' shared field stands just before its caption.
    const { wrap, input } = window.TavioDrama.context.field('加字幕', true, null, 'checkbox');
    main.appendChild(wrap);
    const box = input.getBoundingClientRect();
    const caption = wrap.querySelector('span').getBoundingClientRect();
    const check = { beside: caption.left - box.right >= 0 && caption.left - box.right <= 16, inLine: Math.abs((box.top + box.bottom) / 2 - (caption.top + caption.bottom) / 2) <= 4,
      small: box.width <= 24 };
    wrap.remove();
    return { button, update: { unlike: failed !== calm, red: r > g + 80 }, notice: noticeLook, check };
  });
  assert.deepEqual(looks, {
    button: { unlikeEnabled: true, muted: true, readable: true, standsOut: true },
    update: { unlike: true, red: true },
    notice: { text: '请先勾选草稿', dark: true, readable: true },
    check: { beside: true, inLine: true, small: true },
  });
  await p.evaluate(() => applyAppearance(false));
  await p.close();
});

// A bridge with only the sign-in methods: nothing of the later features.
function standInBridge(edition) {
  const calls = [];
  const app = {
    IsCloudBuild: async () => {
      if (edition === 'unreachable') throw new Error('SERVER_UNAVAILABLE: 无法连接');
      return edition === 'cloud';
    },
    GetVersion: async () => { calls.push('GetVersion'); return 'v9.9.9'; },
    RestoreSession: async () => null,
    SendLoginSMS: async (phone) => { calls.push('SendLoginSMS ' + phone); return { dev_code: '246810', resend_after: 2, expires_in: 300 }; },
    Login: async (phone, code) => {
      calls.push('Login ' + phone + ' ' + code);
      if (code !== '246810') throw new Error('CODE_INVALID: 验证码错误');
      return { profile: { user_id: 7, phone }, notice: '登录成功' };
    },
    LoginWithPassword: async (phone, password) => {
      calls.push('LoginWithPassword ' + phone + ' ' + password);
      return { profile: { user_id: 7, phone }, notice: '登录成功' };
    },
  };
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
  window.__calls = calls;
  window.__capabilityEvents = 0;
  window.addEventListener('tavio-capabilities-changed', () => { window.__capabilityEvents += 1; });
}

test('SMS sign-in: validation, the development code line, the cool-down, a refused code, the account header', async () => {
  const p = await open(standInBridge, 'demo');
  await p.click('#account-menu-button');
  await p.click('#account-menu [data-design-route="mine"]');
  await p.click('#auth-action-button');
  assert.equal(await p.isVisible('#modal-login'), true);
  assert.equal(await p.isVisible('#login-close'), true, 'nothing is locked in this edition');
  assert.equal(await p.isVisible('#login-password-fields'), false);

  await p.fill('#login-phone-input', '1380013');
  await p.click('#send-sms-button');
  await p.waitForFunction(() => document.getElementById('toast-container').textContent.includes('请输入有效的 11 位手机号'));

  // The cool-down counts on the page's clock, which the test holds still and moves on by whole seconds.
  await p.clock.install();
  await p.clock.pauseAt(Date.now() + 60000);
  await p.fill('#login-phone-input', '13800138000');
  await p.click('#send-sms-button');
  await waitUntil(() => p.isVisible('#login-dev-code-hint'), 20000, 'the development code line');
  assert.equal(await p.textContent('#login-dev-code-hint'), '开发模拟验证码 验证码：246810');
  // Whether it takes a press: disabled, or while it keeps the focus marked unavailable.
  const smsButton = () => p.evaluate(() => {
    const b = document.getElementById('send-sms-button');
    return [b.textContent, b.disabled || b.getAttribute('aria-disabled') === 'true' || b.getAttribute('aria-busy') === 'true'];
  });
  assert.deepEqual(await smsButton(), ['2 秒后重发', true]);
  await p.clock.runFor(999);
  assert.deepEqual(await smsButton(), ['2 秒后重发', true]);
  await p.clock.runFor(1);
  assert.deepEqual(await smsButton(), ['1 秒后重发', true]);
  await p.clock.runFor(1000);
  assert.deepEqual(await smsButton(), ['发送验证码', false]);
  // Once the cool-down is over, a code that expired can be asked for again:
  // pressed by keyboard, the button sends and counts down once more. The
  // user reads its caption, changed under the finger, before pressing it.
  await p.clock.runFor(500);
  await p.focus('#send-sms-button');
  await p.keyboard.press('Enter');
  await waitUntil(() => p.evaluate(() => window.__calls.filter((c) => c.startsWith('SendLoginSMS')).length === 2), 20000, 'a second code');
  await waitUntil(async () => (await smsButton())[0] === '2 秒后重发', 20000, 'the second cool-down');
  await p.clock.runFor(2000);
  assert.deepEqual(await smsButton(), ['发送验证码', false]);
  await p.clock.resume();

  await p.fill('#login-code-input', '12345');
  await p.click('#login-submit-button');
  assert.equal(await p.textContent('#login-status'), '请输入 6 位验证码');
  await p.fill('#login-code-input', '111111');
  await p.click('#login-submit-button');
  // The service's code is left out: the user reads its message.
  await p.waitForFunction(() => document.getElementById('login-status').textContent === '验证码错误');
  assert.equal(await p.textContent('#login-submit-button'), '登录');

  const eventsBefore = await p.evaluate(() => window.__capabilityEvents);
  await p.fill('#login-code-input', '246810');
  await p.click('#login-submit-button');
  await p.waitForFunction(() => appState.authenticated);
  assert.equal(await p.isVisible('#modal-login'), false);
  const state = await p.evaluate(() => ({
    phone: document.getElementById('mine-phone').textContent,
    header: document.getElementById('header-account-phone').textContent,
    action: document.getElementById('auth-action-label').textContent,
    refreshShown: !document.getElementById('refresh-profile-button').classList.contains('hidden'),
    calls: window.__calls,
    events: window.__capabilityEvents,
  }));
  assert.deepEqual(state, {
    phone: '13800138000', header: '13800138000', action: '退出登录', refreshShown: true,
    calls: ['GetVersion', 'SendLoginSMS 13800138000', 'SendLoginSMS 13800138000', 'Login 13800138000 111111', 'Login 13800138000 246810'],
    events: eventsBefore + 1,
  });

  // Signing out without a Logout method on the bridge still clears the page's account.
  await p.click('#auth-action-button');
  await p.waitForFunction(() => !appState.authenticated);
  assert.equal(await p.textContent('#mine-phone'), '未登录');
  await p.close();
});

// A phone typed in the sign-in dialog is the user's work: a reload asks first
// (answered "stay": the phone is kept), and once the dialog is closed a
// reload asks nothing.
test('a reload with a phone typed in the sign-in dialog asks first, and nothing once the dialog is closed', async () => {
  const p = await open(standInBridge, 'demo');
  await p.click('#account-menu-button');
  await p.click('#account-menu [data-design-route="mine"]');
  await p.click('#auth-action-button');
  await p.click('#login-phone-input');
  await p.keyboard.type('13800138000', { delay: 20 });
  // Answered "stay", the reload never ends: the question is what is waited for.
  const question = p.waitForEvent('dialog');
  p.reload().catch(() => {});
  const asked = await question;
  assert.equal(asked.type(), 'beforeunload', 'the reload is asked about');
  await asked.dismiss();
  assert.equal(await p.inputValue('#login-phone-input'), '13800138000', 'staying keeps the phone');
  await p.click('#login-close');
  await p.locator('#modal-login').waitFor({ state: 'hidden' });
  const later = [];
  const leave = (d) => { later.push(d.type()); return d.accept(); };
  p.on('dialog', leave);
  await p.reload();
  p.off('dialog', leave);
  assert.deepEqual(later, [], 'a closed dialog leaves nothing to ask about');
  await p.close();
});

test('after 退出登录 the sign-in dialog holds no used code or password, and the phone it kept is not asked about on a reload', async () => {
  const p = await open(accountBridge);
  await p.evaluate(() => window.navigateTo('mine'));
  await p.click('#auth-action-button');
  await p.waitForSelector('#modal-login:not(.hidden)');
  await p.fill('#login-phone-input', '13800138000');
  await p.fill('#login-code-input', '246810');
  await p.click('#login-submit-button');
  await p.waitForFunction(() => appState.authenticated && document.getElementById('modal-login').classList.contains('hidden'));
  await p.click('#auth-action-button');
  await p.waitForFunction(() => !appState.authenticated);
  await p.click('#auth-action-button');
  await p.waitForSelector('#modal-login:not(.hidden)');
  const fields = await p.evaluate(() => ['login-phone-input', 'login-code-input', 'login-password-input'].map((id) => document.getElementById(id).value));
  assert.deepEqual(fields, ['13800138000', '', ''], 'the phone stays, the used code and the password are gone');
  const asked = [];
  const leave = (d) => { asked.push(d.type()); return d.accept(); };
  p.on('dialog', leave);
  await p.reload();
  p.off('dialog', leave);
  assert.deepEqual(asked, [], 'nothing the user typed is on the dialog');
  await p.close();
});

test('the cloud edition keeps the page locked behind the sign-in dialog until a user signs in', async () => {
  const p = await open(standInBridge, 'cloud');
  await p.waitForSelector('#modal-login:not(.hidden)');
  const locked = await p.evaluate(() => ({
    close: !document.getElementById('login-close').classList.contains('hidden'),
    inert: document.getElementById('design-shell').hasAttribute('inert'),
    password: !document.getElementById('login-password-fields').classList.contains('hidden'),
    sms: !document.getElementById('login-sms-fields').classList.contains('hidden'),
    calls: window.__calls.slice(),
  }));
  assert.deepEqual(locked, { close: false, inert: true, password: true, sms: false, calls: [] });
  await p.mouse.click(10, 10); // the backdrop
  assert.equal(await p.isVisible('#modal-login'), true);

  await p.fill('#login-phone-input', '13800138000');
  await p.fill('#login-password-input', 'ninechars');
  await p.click('#login-submit-button');
  assert.equal(await p.textContent('#login-status'), '密码长度须为 10 至 72 字节');
  await p.fill('#login-password-input', '四个汉字');
  await p.click('#login-submit-button');
  await p.waitForFunction(() => appState.authenticated);
  const open_ = await p.evaluate(() => ({
    dialog: !document.getElementById('modal-login').classList.contains('hidden'),
    inert: document.getElementById('design-shell').hasAttribute('inert'),
    calls: window.__calls.slice(),
  }));
  assert.deepEqual(open_, { dialog: false, inert: false, calls: ['LoginWithPassword 13800138000 四个汉字', 'GetVersion'] });
  await p.close();
});

// Sign-in plus a published configuration whose revisions the test hands out.
function configBridge() {
  const answers = [];
  window.__configAnswers = answers;
  const app = {
    IsCloudBuild: async () => false,
    GetVersion: async () => 'v9.9.9',
    SendLoginSMS: async () => ({ dev_code: '246810', resend_after: 60 }),
    Login: async (phone) => ({ profile: { user_id: 7, phone }, notice: '登录成功' }),
    Logout: async () => null,
    RefreshCloudConfig: async () => answers.shift() || { schema: 1, revision: 0, config: {} },
  };
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

test('the published configuration: a module switched off, relabelled and fixed fields, a revision that waits for the next view', async () => {
  const p = await open(configBridge);
  const off = {
    schema: 1,
    revision: 2,
    config: {
      modules: { VIRAL_DRAMA: false },
      nodes: { 'drama-series:标题': { label: '新标题' } },
      fields: { 'drama-series': { 'label:时长': { fixed: 30 } } },
    },
  };
  await p.evaluate((answer) => window.__configAnswers.push(answer), off);
  // Signed in from the home page: the answer arrives while the dialog is open and
  // is installed when the dialogs close on the home view.
  await p.evaluate(() => openLoginModal(false));
  await p.fill('#login-phone-input', '13800138000');
  await p.fill('#login-code-input', '246810');
  await p.click('#login-submit-button');
  await p.waitForFunction(() => CloudUI.revision === 2);
  await p.waitForFunction(() => document.querySelector('#view-home [data-design-route="viral-drama"]').dataset.cloudHidden === 'true');
  const r = await p.evaluate(async () => {
    const ctx = TavioDrama.context;
    const page = document.getElementById('page-drama-series');
    const heading = ctx.el('h3', '', '标题');
    const { wrap, input } = ctx.field('时长', '15', null, 'number');
    page.append(heading, wrap);
    await new Promise((ok) => setTimeout(ok, 50));
    return {
      refused: await navigateTo('viral-drama'),
      view: appState.currentView,
      sidebarHidden: document.querySelector('#design-drawer [data-design-route="viral-drama"]').dataset.cloudHidden,
      heading: heading.textContent,
      value: input.value,
      readOnly: input.readOnly,
      toast: document.getElementById('toast-container').textContent.includes('该模块暂不可用'),
    };
  });
  assert.deepEqual(r, { refused: false, view: 'home', sidebarHidden: 'true', heading: '新标题', value: '30', readOnly: true, toast: true });

  // A new revision fetched while another view is open waits until the view changes.
  const on = { schema: 1, revision: 3, config: { modules: {} } };
  const waiting = await p.evaluate(async (answer) => {
    await navigateTo('works');
    window.__configAnswers.push(answer);
    CloudUI.refresh();
    await new Promise((ok) => setTimeout(ok, 200));
    const before = { revision: CloudUI.revision, enabled: CloudUI.enabled('viral-drama') };
    await navigateTo('home');
    await new Promise((ok) => setTimeout(ok, 50));
    return {
      before,
      after: { revision: CloudUI.revision, enabled: CloudUI.enabled('viral-drama') },
      shown: document.querySelector('#view-home [data-design-route="viral-drama"]').dataset.cloudHidden === undefined,
      opened: await navigateTo('viral-drama'),
    };
  }, on);
  assert.deepEqual(waiting, { before: { revision: 2, enabled: false }, after: { revision: 3, enabled: true }, shown: true, opened: true });

  // Signing out drops the document.
  await p.evaluate(() => window.__configAnswers.push({ schema: 1, revision: 4, config: { modules: { VIRAL_DRAMA: false } } }));
  await p.evaluate(() => CloudUI.refresh());
  await p.evaluate(() => navigateTo('mine'));
  await p.evaluate(() => navigateTo('home'));
  await p.waitForFunction(() => !CloudUI.enabled('viral-drama'));
  await p.evaluate(() => navigateTo('mine'));
  await p.click('#auth-action-button');
  await p.waitForFunction(() => !appState.authenticated);
  assert.equal(await p.evaluate(() => CloudUI.enabled('viral-drama') && CloudUI.revision === -1), true);
  await p.close();
});

test('a failing edition question opens the sign-in dialog with its text and ends the start-up', async () => {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(standInBridge, 'unreachable');
  await p.goto(program.origin + '/');
  await p.waitForSelector('#modal-login:not(.hidden)');
  await p.waitForFunction(() => document.getElementById('login-status').textContent !== '');
  assert.equal(await p.textContent('#login-status'), '无法连接服务端，请确认服务已启动并检查网络');
  assert.deepEqual(await p.evaluate(() => window.__calls), [], 'no workspace initialisation');
  await p.close();
});

// The sign-in bridge with 45 notices, 20 to a page.
function noticesBridge() {
  const items = Array.from({ length: 45 }, (_, i) => ({
    version_name: `1.${45 - i}.0`, changelog: `第 ${45 - i} 版改进`, published_at: '2026-01-01T08:00:00Z',
  }));
  window.__tavio = Object.freeze({
    app: Object.freeze({
      IsCloudBuild: async () => false,
      GetVersion: async () => 'v9.9.9',
      RestoreSession: async () => null,
      GetChangelogs: async (page, size) => ({
        items: items.slice((page - 1) * size, page * size), page, total: items.length, total_pages: Math.ceil(items.length / size),
      }),
    }),
  });
}

// What has the focus, as the user would name it.
const focused = () => {
  const a = document.activeElement;
  return !a || a === document.body ? 'the body' : `${a.tagName.toLowerCase()} ${(a.textContent || '').trim().slice(0, 20)}`;
};

// After an action the focus never lands on a control the user did not
// press, nor on the body, not even for a frame: the control's successor by
// key, else a heading near where it stood. Each case draws a fixture part
// on the account page, presses its button by keyboard (the button's action
// is the case's change) and reads the focus two frames on and once settled.
test('when a pressed control leaves or turns into its opposite, its successor by key or a heading near it takes the focus in the same frame, never a control', async () => {
  const p = await open(standInBridge, 'demo');
  await p.evaluate(() => window.navigateTo('mine'));
  await p.waitForFunction(() => appState.currentView === 'mine');
  const CASES = [
    // [what, the change its press makes, where the focus belongs, where Tab goes from there]
    ['the button taken away: the heading of its own row', 'remove', 'h3 甲的记录'],
    ['the button disabled for good: its row\'s heading', 'disable', 'h3 甲的记录'],
    ['its whole row taken away: the list\'s heading, never the other record\'s row or the main button', 'remove row', 'h2 记录列表'],
    ['drawn anew as its successor by key', 'successor', 'button 查看结果'],
    ['drawn anew under the same key after a while: the heading first, then the control', 'later', 'button 重试'],
    // A control that stops what was pressed, in its place: pressed, it would undo the press.
    ['drawn anew as the control that stops it: its row\'s heading, that control one Tab on', 'stopper', 'h3 甲的记录', 'button 停止处理'],
    ['kept in place with the opposite action: its row\'s heading, the control one Tab on', 'opposite', 'h3 甲的记录', 'button 停止处理'],
    ['taken away from a flex row: its heading, the ring round its text', 'remove in a row', 'h3 丙的记录'],
  ];
  const faults = [];
  for (const [what, change, want, tabTo] of CASES) {
    await p.evaluate((kind) => {
      document.getElementById('focus-fixture')?.remove();
      const part = document.createElement('section');
      part.id = 'focus-fixture';
      part.innerHTML = '<button type="button" class="design-button-primary">开始全部</button><h2>记录列表</h2>'
        + '<div data-fixture-id="b"><h3>乙的记录</h3><button type="button">处理</button></div>'
        + '<div data-fixture-id="a"><h3>甲的记录</h3><p>说明</p><button type="button" data-focus-key="fixture-step">处理</button></div>'
        + '<div data-fixture-id="c" class="flex items-center gap-3"><h3 class="flex-1">丙的记录</h3><button type="button">处理</button></div>';
      document.getElementById('page-mine').prepend(part);
      const b = part.querySelector(kind === 'remove in a row' ? '[data-fixture-id="c"] button' : '[data-fixture-id="a"] button');
      const row = b.parentElement;
      const button = (text, key) => {
        const x = document.createElement('button');
        x.type = 'button';
        x.textContent = text;
        x.dataset.focusKey = key;
        return x;
      };
      const changes = {
        remove: () => b.remove(),
        disable: () => { b.disabled = true; },
        'remove row': () => row.remove(),
        successor: () => b.replaceWith(button('查看结果', 'fixture-result fixture-step')),
        later: () => {
          b.remove();
          setTimeout(() => row.appendChild(button('重试', 'fixture-step')), 300);
        },
        stopper: () => b.replaceWith(button('停止处理', 'fixture-stop !fixture-step')),
        opposite: () => {
          b.textContent = '停止处理';
          b.dataset.focusKey = 'fixture-stop !fixture-step';
        },
        'remove in a row': () => b.remove(),
      };
      const name = () => {
        const a = document.activeElement;
        return !a || a === document.body ? 'the body' : `${a.tagName.toLowerCase()} ${(a.textContent || '').trim().slice(0, 20)}`;
      };
      window.__frames = [];
      b.addEventListener('click', () => {
        changes[kind]();
        requestAnimationFrame(() => requestAnimationFrame(() => window.__frames.push(name())));
      });
      b.focus();
    }, change);
    await takesKeys(p);
    await p.keyboard.press('Enter');
    const pressed = await p.waitForFunction(() => window.__frames.length > 0, null, { timeout: 5000 }).then(() => true, () => false);
    if (!pressed) {
      faults.push(`${what}: Enter did not press the button (the focus is on ${await p.evaluate(focused)})`);
      continue;
    }
    const [atOnce] = await p.evaluate(() => window.__frames);
    if (atOnce === 'the body' || /^button (开始全部|处理)$/.test(atOnce) && atOnce !== want) faults.push(`${what}: at once on ${atOnce}`);
    try {
      await p.waitForFunction((w) => {
        const a = document.activeElement;
        return !!a && `${a.tagName.toLowerCase()} ${(a.textContent || '').trim().slice(0, 20)}` === w;
      }, want, { timeout: 5000 });
    } catch (e) {
      faults.push(`${what}: on ${await p.evaluate(focused)}, not ${want}`);
    }
    // A stand-in does nothing on Enter: a second press leaves it where it is.
    if (want.startsWith('h')) {
      await p.keyboard.press('Enter');
      if ((await p.evaluate(focused)) !== want) faults.push(`${what}: a second Enter moved the focus`);
      if (await p.evaluate(() => window.__frames.length > 1)) faults.push(`${what}: a second Enter pressed the control`);
      const ring = await p.evaluate(() => {
        const a = document.activeElement;
        const range = document.createRange();
        range.selectNodeContents(a);
        return a.getBoundingClientRect().width - range.getBoundingClientRect().width;
      });
      if (ring > 2) faults.push(`${what}: the heading's ring is ${Math.round(ring)} px wider than its text`);
    }
    if (tabTo) {
      await p.keyboard.press('Tab');
      if ((await p.evaluate(focused)) !== tabTo) faults.push(`${what}: Tab goes to ${await p.evaluate(focused)}`);
    }
  }
  await p.evaluate(() => document.getElementById('focus-fixture').remove());
  assert.deepEqual(faults, []);
  await p.close();
});

// A bridge for the account page whose calls are counted; a call named in
// window.__hold waits until the test lets it go (window.__release).
function accountBridge() {
  const calls = [];
  const gates = new Map();
  window.__hold = (name) => {
    let open;
    gates.set(name, { wait: new Promise((r) => { open = r; }), open: () => open() });
  };
  window.__release = (name) => {
    const g = gates.get(name);
    gates.delete(name);
    if (g) g.open();
  };
  const held = async (name) => {
    calls.push(name);
    if (gates.has(name)) await gates.get(name).wait;
  };
  let signedIn = false;
  const profile = { user_id: 7, phone: '13800138000' };
  const app = {
    IsCloudBuild: async () => false,
    GetVersion: async () => 'v9.9.9',
    SendLoginSMS: async () => ({ dev_code: '246810', resend_after: 60, expires_in: 300 }),
    Login: async (phone, code) => {
      await held('Login');
      if (code !== '246810') throw new Error('SMS_CODE_INVALID: 验证码错误或已过期，请重新获取');
      signedIn = true;
      return { profile, notice: '登录成功' };
    },
    Logout: async () => {
      await held('Logout');
      signedIn = false;
    },
    GetUserProfile: async () => {
      if (!signedIn) return null;
      await held('GetUserProfile');
      return profile;
    },
    OpenFolder: async () => held('OpenFolder'),
    CheckDesktopUpdate: async () => {
      await held('CheckDesktopUpdate');
      return { available: false, latest: true, current: '9.9.9' };
    },
  };
  window.__calls = calls;
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

// Enter, then Enter again at once, after the page settled, and a while on.
async function enterThrice(p) {
  await p.keyboard.press('Enter');
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await p.keyboard.press('Enter');
  await p.waitForTimeout(300);
  await p.keyboard.press('Enter');
  await p.waitForTimeout(1200);
  await p.keyboard.press('Enter');
}

test('signing in never leaves the focus on 退出登录, nor signing out on 登录, however the sign-in dialog closed', async () => {
  const p = await open(accountBridge);
  await p.evaluate(() => window.navigateTo('mine'));
  await p.waitForFunction(() => appState.currentView === 'mine' && !appState.authenticated);
  const faults = [];
  // [how the dialog is left: a key pressed in a field, or a click]
  for (const how of ['Enter in the code field', 'Enter on 登录', 'a click on 登录']) {
    await p.focus('#auth-action-button');
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await p.waitForSelector('#modal-login:not(.hidden)');
    await p.fill('#login-phone-input', '13800138000');
    await p.fill('#login-code-input', '246810');
    await p.evaluate(() => { window.__calls.length = 0; });
    if (how === 'a click on 登录') {
      await p.click('#login-submit-button');
    } else {
      await p.focus(how === 'Enter on 登录' ? '#login-submit-button' : '#login-code-input');
      await takesKeys(p);
      await p.keyboard.press('Enter');
    }
    await p.waitForFunction(() => appState.authenticated && document.getElementById('modal-login').classList.contains('hidden'));
    await p.keyboard.press('Enter');
    await p.waitForTimeout(300);
    await p.keyboard.press('Enter');
    await p.waitForTimeout(1200);
    await p.keyboard.press('Enter');
    const after = await p.evaluate(() => ({ signedIn: appState.authenticated, calls: window.__calls.slice(), focus: document.activeElement.id
      || `${document.activeElement.tagName.toLowerCase()} ${document.activeElement.textContent.trim()}` }));
    if (!after.signedIn || after.calls.includes('Logout')) faults.push(`after ${how}, Enter signs out (${after.calls.join(', ')})`);
    if (!['h2 我的', 'mine-phone'].includes(after.focus)) faults.push(`after ${how}, the focus is on ${after.focus}`);
    // Signed out again by 退出登录, pressed by Enter: the next presses do not open the sign-in dialog.
    await p.focus('#auth-action-button');
    await enterThrice(p);
    const out = await p.evaluate(() => ({ signedIn: appState.authenticated, dialog: !document.getElementById('modal-login').classList.contains('hidden') }));
    if (out.signedIn || out.dialog) faults.push(`after 退出登录 (${how}), ${out.signedIn ? 'still signed in' : 'Enter opens the sign-in dialog'}`);
    if (out.dialog) await p.evaluate(() => closeAllModals());
  }
  assert.deepEqual(faults, []);
  await p.close();
});

test('a refused code lets 发送验证码 ask for a new one at once', async () => {
  const p = await open(accountBridge);
  await p.evaluate(() => openLoginModal(false));
  await p.fill('#login-phone-input', '13800138000');
  await p.click('#send-sms-button');
  await p.waitForFunction(() => /秒后重发/.test(document.getElementById('send-sms-button').textContent));
  await p.fill('#login-code-input', '111111');
  await p.click('#login-submit-button');
  await p.waitForFunction(() => document.getElementById('login-status').textContent !== '');
  const sms = await p.evaluate(() => {
    const b = document.getElementById('send-sms-button');
    return [b.textContent, b.disabled || b.getAttribute('aria-disabled') === 'true'];
  });
  assert.deepEqual(sms, ['发送验证码', false]);
  await p.close();
});

test('a control that makes a call takes no second press while it runs, and the account menu stays closed after its item', async () => {
  const p = await open(accountBridge);
  await p.evaluate(() => window.navigateTo('mine'));
  await p.waitForFunction(() => appState.currentView === 'mine');
  await p.evaluate(() => window.applyProfile({ user_id: 7, phone: '13800138000' }));
  await p.evaluate(() => getGoApp().Login('13800138000', '246810'));
  const faults = [];
  // [the control, the call it makes]
  for (const [id, method] of [['open-storage-folder-button', 'OpenFolder'], ['refresh-profile-button', 'GetUserProfile'],
    ['check-update-button', 'CheckDesktopUpdate'], ['auth-action-button', 'Logout']]) {
    await p.evaluate((m) => { window.__calls.length = 0; window.__hold(m); }, method);
    await p.focus('#' + id);
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await p.waitForFunction((m) => window.__calls.includes(m), method);
    await p.keyboard.press('Enter');
    await p.keyboard.press('Enter');
    await p.evaluate((m) => window.__release(m), method);
    await p.waitForFunction((i) => document.getElementById(i).getAttribute('aria-busy') !== 'true', id);
    const n = await p.evaluate((m) => window.__calls.filter((c) => c === m).length, method);
    if (n !== 1) faults.push(`${id}: Enter, Enter makes ${n} calls`);
  }
  // The menu's 检测更新, then Enter: the check runs once and the menu stays closed.
  await p.evaluate(() => closeAllModals());
  await p.evaluate(() => window.navigateTo('home'));
  await p.waitForFunction(() => appState.currentView === 'home');
  await p.evaluate(() => { window.__calls.length = 0; window.__hold('CheckDesktopUpdate'); });
  await p.focus('#account-menu-button');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForSelector('#account-menu:not(.hidden)');
  await p.focus('#menu-check-update');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => window.__calls.includes('CheckDesktopUpdate'));
  await p.keyboard.press('Enter');
  await p.waitForTimeout(300);
  if (await p.isVisible('#account-menu')) faults.push('the menu opens again after its 检测更新, while the check runs');
  await p.evaluate(() => window.__release('CheckDesktopUpdate'));
  await p.waitForFunction(() => document.getElementById('update-status-text').dataset.state === 'ok');
  await p.keyboard.press('Enter');
  await p.waitForTimeout(300);
  if (await p.isVisible('#account-menu')) faults.push('the menu opens again after its 检测更新, once the check ran');
  // Tab past its last item, or Shift+Tab back past its button: the menu closes.
  for (const [from, key] of [['#menu-support', 'Tab'], ['#account-menu-button', 'Shift+Tab']]) {
    await p.keyboard.press('Escape');
    await p.waitForSelector('#account-menu', { state: 'hidden' });
    await p.focus('#account-menu-button');
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await p.waitForSelector('#account-menu:not(.hidden)');
    await p.focus(from);
    await p.keyboard.press(key);
    if (await p.isVisible('#account-menu')) faults.push(`the menu stays open when ${key} leaves it`);
  }
  assert.deepEqual(faults, []);
  await p.close();
});

// The sign-in bridge of the notices, whose notices answer only once the test lets them.
function heldNoticesBridge() {
  let open;
  const gate = new Promise((r) => { open = r; });
  window.__releaseNotices = () => open();
  const items = Array.from({ length: 19 }, (_, i) => ({ version_name: `1.${19 - i}.0`, changelog: `第 ${19 - i} 版改进`, published_at: '2026-01-01T08:00:00Z' }));
  window.__tavio = Object.freeze({
    app: Object.freeze({
      IsCloudBuild: async () => false,
      GetVersion: async () => 'v9.9.9',
      RestoreSession: async () => null,
      GetChangelogs: async (page, size) => {
        await gate;
        return { items: items.slice((page - 1) * size, page * size), page, total: items.length, total_pages: 1 };
      },
      CheckDesktopUpdate: async () => ({ available: false, latest: true, current: '9.9.9' }),
    }),
  });
}

for (const [when, late] of [['at once', 0], ['late (after the first frames of the move)', 3500]]) test(`the account menu's 检测更新 leaves the focus on 我的's 检测更新, in view, and there it stays once the notices are drawn above it ${when}`, async () => {
  const p = await open(heldNoticesBridge);
  await p.evaluate(() => window.navigateTo('home'));
  await p.waitForFunction(() => appState.currentView === 'home');
  await p.focus('#account-menu-button');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForSelector('#menu-check-update', { state: 'visible' });
  await p.focus('#menu-check-update');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  const inView = () => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    return a.id === 'check-update-button' && r.top >= 0 && r.bottom <= window.innerHeight;
  };
  await p.waitForFunction(inView, null, { timeout: 10000 });
  // The notices answer whenever the service does: however late, the focused control stays in view.
  if (late) await p.waitForTimeout(late);
  await p.evaluate(() => window.__releaseNotices());
  await p.waitForFunction(() => document.querySelectorAll('#mine-notices .notice-row').length > 10);
  const seen = await p.waitForFunction(inView, null, { timeout: 5000 }).then(() => true, () => false);
  assert.equal(seen, true, 'the focused 检测更新 is in view once the notices are drawn');
  await p.close();
});

test('the navigation drawer opened by its handle takes the focus at its first item and keeps Tab until it closes', async () => {
  const p = await open(standInBridge, 'demo');
  await p.focus('#design-drawer-handle');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.getElementById('design-drawer').dataset.open === 'true');
  assert.equal(await p.evaluate(() => document.activeElement === document.querySelector('#design-drawer [data-design-route]')), true,
    'the first item has the focus');
  const count = await p.evaluate(() => Array.from(document.querySelectorAll('#design-drawer button')).filter((b) => b.getClientRects().length).length);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 1; i <= count + 2; i += 1) {
      await p.keyboard.press(key);
      assert.equal(await p.evaluate(() => document.getElementById('design-drawer').contains(document.activeElement)), true, `${key} ×${i} stays in the drawer`);
    }
  }
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => document.getElementById('design-drawer').dataset.open === 'false');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'design-drawer-handle');
  await p.close();
});

test('查看更早的公告 puts the focus on the first notice it added, in view, on a middle page and on the last', async () => {
  const p = await open(noticesBridge);
  await p.evaluate(() => window.navigateTo('mine'));
  await p.waitForFunction(() => document.querySelectorAll('#mine-notices .notice-row').length === 19);
  for (const [rows, more] of [[39, true], [44, false]]) {
    const first = await p.evaluate(() => document.querySelectorAll('#mine-notices .notice-row').length);
    await p.focus('#mine-notices-more');
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await p.waitForFunction((n) => document.querySelectorAll('#mine-notices .notice-row').length === n, rows);
    await p.waitForFunction((i) => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      return a.closest('.notice-row') === document.querySelectorAll('#mine-notices .notice-row')[i] && r.top >= 0 && r.bottom <= innerHeight;
    }, first, { timeout: 5000 });
    assert.equal(await p.isVisible('#mine-notices-more'), more);
  }
  await p.close();
});
