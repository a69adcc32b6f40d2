// The clone pages in headless Chromium, in the product page frontend/index.html
// served by the real program on the browser road, over a stand-in bridge
// whose answers the test controls: stages drawn from the detail, outside
// texts shown as text, the automatic mode running the split, the analysis and
// the rewrite only, the library with the latest project, the header's mode
// switch, the side-by-side edit and result tabs, the Doubao zoom and slot,
// a page that is up to date as soon as a step ends, and a composition
// started here that moves with the progress the program stores.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, launchChromium, loadPlaywright, skipTours, startProgram, takesKeys } from '../harness.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/e2e-artifacts');
mkdirSync(artifacts, { recursive: true });

let program;
let browser;
let context;
let page;
let media;

// The bridge of the page: every call is recorded (window.calls, with its
// arguments in window.args) and answered from window.fake; the page's toasts
// are kept in window.toasts. While window.holdPolls is set the pages' 2 s
// polls do nothing, so what the page shows comes from its own drawing.
function standIn() {
  window.calls = [];
  window.args = [];
  window.toasts = [];
  window.fake = { IsCloudBuild: async () => false, GetProjectStats: async () => ({ total_projects: 0 }) };
  const app = new Proxy({}, {
    has: (_, name) => typeof name === 'string' && name in window.fake,
    get: (_, name) => (typeof name === 'string' && name in window.fake
      ? async (...a) => {
        window.calls.push(name);
        window.args.push([name, a]);
        return window.fake[name](...a);
      }
      : undefined),
  });
  window.__tavio = Object.freeze({ app, _emit: () => {}, _fileDrop: () => {} });
  window.tavioShell = Object.freeze({
    on: () => () => {},
    onFileDrop: (fn) => { window.drop = fn; },
    offFileDrop: () => { window.drop = null; },
  });
  const plain = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    if (ms !== 2000 || typeof fn !== 'function') return plain.call(this, fn, ms, ...rest);
    return plain.call(this, function (...a) { return window.holdPolls ? undefined : fn.apply(this, a); }, ms, ...rest);
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.toasts.push(n.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
}

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-clone-'));
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await first.close();
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
});

async function openPage() {
  page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(standIn);
  await page.goto(program.origin + '/');
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioClone);
  return errors;
}

const home = '#page-clone-home';
const press = (name, scope = home) => page.locator(scope).getByRole('button', { name, exact: true }).first().click();
const openClone = () => page.evaluate(() => window.TavioClone.open('p1'));

// The detail builder and the fake bridge, installed in the page.
function installFake({ title, author, fetch, shots, mode, prepared, analysed }) {
  const detail = {
    workspace: { clone_revision: 'r0', clone_cut_revision: '', project: { id: 'p1', title, settings_json: '{"source_asset_id":"src"}' }, storyboards: [], tasks: [] },
    document: { source: { platform: 'douyin', author, title }, transcript: [] },
    source: fetch ? undefined : { id: 'src', duration_seconds: 3, width: 720, height: 1280 },
    fetch: fetch || { running: false, stage: '', message: '' },
  };
  const cut = () => {
    detail.workspace.storyboards = shots.map((s, i) => ({ id: s, source_asset_id: 'src', sequence_num: i + 1, source_start_seconds: i, source_duration_seconds: 1, status: 'pending' }));
    detail.workspace.clone_cut_revision = 'cut1';
  };
  // Every read records an opening, as the program's read does.
  const copy = () => {
    detail.workspace.project.last_opened_at = new Date().toISOString();
    return JSON.parse(JSON.stringify(detail));
  };
  window.detail = detail;
  if (prepared || analysed) {
    cut();
    Object.assign(detail.document, {
      frames_revision: 'cut1', transcript_asset: 'src', transcript_state: 'no_audio',
    });
  }
  if (analysed) detail.document.analysis = undefined;
  if (prepared) {
    Object.assign(detail.document, {
      analysis: { timeline_revision: 'cut1', topic: '美食', structure: [], shots: shots.map((s) => ({ shot_id: s, role: '开场', scene: '厨房', camera: '推近', text: '限时特惠' })) },
      rewrite: { timeline_revision: 'cut1', revision: 0, title: 't', tags: [], shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新', prompt: 'p' })) },
    });
  }
  localStorage.setItem('tavio-clone-mode:p1', mode || 'manual');
  window.calls.length = 0;
  window.args.length = 0;
  window.fake = {
    ...window.fake,
    GetCloneProject: async () => copy(),
    GetDramaBrowserZoom: async () => 0.75,
    SetDramaBrowserZoom: async (z) => z,
    GetDramaBrowserState: async () => ({ open: false }),
    ListProjects: async () => [],
    UpdateProject: async () => null,
    HideDramaBrowsers: async () => null,
    GetSpeechSettings: async () => ({ configured: true }),
    SetDramaBrowserBounds: async () => null,
    ImportDroppedCloneShot: async (p, shot, file) => { window.dropped = [p, shot, file]; return null; },
    DetectCloneTimeline: async () => { cut(); return null; },
    ExtractCloneFrames: async () => { detail.document.frames_revision = 'cut1'; return detail.document; },
    TranscribeCloneSource: async () => { Object.assign(detail.document, { transcript_asset: 'src', transcript_state: 'no_audio' }); return detail.document; },
    AnalyzeClone: async () => { detail.document.analysis = { timeline_revision: 'cut1', topic: '美食', structure: [{ name: '开场', from_shot: 1, to_shot: 1 }], shots: [] }; return detail.document; },
    RewriteClone: async () => { detail.document.rewrite = { timeline_revision: 'cut1', revision: 0, title: 't', tags: [], shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新', prompt: 'p' })) }; return detail.document; },
  };
}

test('a fetch waiting for a login shows the waiting source stage, and outside texts stay text', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, {
    title: '<img src=x onerror="window.hacked=1">',
    author: '<b>作者</b>',
    fetch: { running: true, stage: 'login', message: '请在窗口中登录抖音' },
    shots: [],
  });
  await openClone();
  await page.waitForSelector('[data-stage="source"]');
  const source = await page.$eval('[data-stage="source"]', (n) => ({ state: n.dataset.state, text: n.textContent }));
  assert.equal(source.state, 'wait-user');
  assert.match(source.text, /请在窗口中登录抖音/);
  assert.match(source.text, /取消获取/);
  assert.match(await page.textContent('body'), /请在弹出的窗口中登录或完成验证/);
  assert.match(await page.textContent(`${home} h2`), /<img src=x onerror/);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('automatic mode splits, analyses and rewrites, and stops before shots and composition', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], mode: 'auto' });
  await openClone();
  await page.waitForFunction(() => window.calls.includes('RewriteClone'));
  await page.waitForFunction(() => document.querySelector('[data-stage="rewrite"]')?.dataset.state === 'done');
  await new Promise((r) => setTimeout(r, 500));
  const steps = await page.evaluate(() => window.calls.filter((c) => !['GetCloneProject', 'GetDramaBrowserZoom', 'HideDramaBrowsers', 'GetProjectStats', 'IsCloudBuild'].includes(c)));
  assert.deepEqual(steps, ['DetectCloneTimeline', 'ExtractCloneFrames', 'GetSpeechSettings', 'TranscribeCloneSource', 'AnalyzeClone', 'RewriteClone']);
  const generate = await page.$eval('[data-stage="generate"]', (n) => n.dataset.state);
  assert.equal(generate, 'ready');
  assert.deepEqual(errors, []);
  assert.deepEqual(await page.evaluate(() => window.toasts), []);
  await page.close();
});

test('a file dropped on the shot tab becomes the clip of the selected shot; two files are refused', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await openClone();
  await page.waitForFunction(() => typeof window.drop === 'function' && document.getElementById('clone-doubao-slot'));
  await page.evaluate(() => { window.toasts.length = 0; });
  await page.evaluate(() => window.drop(10, 10, ['/x/1.mp4', '/x/2.mp4']));
  assert.deepEqual(await page.evaluate(() => window.toasts), ['每次请拖入一个视频文件']);
  await page.evaluate(() => window.drop(10, 10, ['/x/1.mp4']));
  await page.waitForFunction(() => window.toasts.length === 2);
  assert.deepEqual(await page.evaluate(() => window.dropped), ['p1', 'a', '/x/1.mp4']);
  assert.equal(await page.evaluate(() => window.toasts[1]), '视频已用到当前镜头');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the library draws in its own page section and continues the latest project', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '最近的复刻', author: '', fetch: null, shots: [] });
  await page.evaluate(() => {
    window.fake.ListProjects = async () => [
      { id: 'p0', title: '早先的复刻', category: 'video-clone', created_at: '2026-01-01T00:00:00Z', last_opened_at: '2026-01-02T00:00:00Z' },
      { id: 'p1', title: '最近的复刻', category: 'video-clone', created_at: '2026-01-01T00:00:00Z', last_opened_at: '2026-12-01T00:00:00Z' },
    ];
    return window.navigateTo('video-clone');
  });
  const library = '#page-video-clone';
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('刷到爆款'), library);
  assert.equal(await page.locator(library).isVisible(), true);
  assert.match(await page.textContent(library), /最近：最近的复刻/);
  // The launch card holds the link box, the way of making and both actions,
  // with room between the box and what follows it.
  const card = await page.evaluate((sel) => {
    const hero = document.querySelector(sel + ' .launch-hero');
    const named = (t) => [...hero.querySelectorAll('button')].some((b) => b.textContent === t);
    const box = hero.querySelector('textarea');
    const below = [...hero.querySelectorAll('button, span, p')].filter((e) => box && e.getBoundingClientRect().top >= box.getBoundingClientRect().bottom
      && e.getClientRects().length && e.textContent.trim());
    const gap = box && below.length ? Math.min(...below.map((e) => e.getBoundingClientRect().top)) - box.getBoundingClientRect().bottom : -1;
    return {
      box: !!box, modes: named('手动制作') && named('自动制作') && hero.textContent.includes('制作方式'),
      start: named('开始复刻'), upload: named('上传本地视频'), roomBelowBox: gap >= 8,
    };
  }, library);
  assert.deepEqual(card, { box: true, modes: true, start: true, upload: true, roomBelowBox: true });
  await press('继续', library);
  await page.waitForFunction((sel) => document.querySelector(sel + ' h2')?.textContent === '最近的复刻', home);
  assert.equal(await page.locator(home).isVisible(), true);
  assert.ok(await page.evaluate(() => window.args.some(([n, a]) => n === 'GetCloneProject' && a[0] === 'p1')));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the header switches between two modes, each marked when chosen', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a'], prepared: true });
  await openClone();
  const group = page.locator(home).getByRole('group', { name: '制作方式' });
  await group.waitFor();
  const pressed = () => group.locator('button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
  assert.deepEqual(await pressed(), [['手动制作', 'true'], ['自动制作', 'false']]);
  await group.getByRole('button', { name: '自动制作' }).click();
  await page.waitForFunction(() => localStorage.getItem('tavio-clone-mode:p1') === 'auto');
  assert.deepEqual(await pressed(), [['手动制作', 'false'], ['自动制作', 'true']]);
  await group.getByRole('button', { name: '手动制作' }).click();
  await page.waitForFunction(() => localStorage.getItem('tavio-clone-mode:p1') === 'manual');
  assert.deepEqual(errors, []);
  await page.close();
});

test('in the dark look the stage cards, the mode switch, the hero and the shot rows draw dark frames', async () => {
  const errors = await openPage();
  await page.setViewportSize({ width: 1440, height: 1400 });
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await page.evaluate(() => applyAppearance(true));
  await openClone();
  await press('对照编辑');
  await page.locator(`${home} .clone-shot-row`).first().waitFor();
  const light = await page.evaluate((scope) => {
    const lum = (c) => {
      const [r, g, b, a] = (c.match(/[\d.]+/g) || []).map(Number);
      return a === 0 ? 0 : (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    const frames = [...document.querySelectorAll(`${scope} .clone-stage, ${scope} .drama-mode, ${scope} .clone-hero, ${scope} .clone-shot-row`)];
    return {
      count: frames.length,
      light: frames.filter((e) => lum(getComputedStyle(e).borderTopColor) > 0.5 || lum(getComputedStyle(e).backgroundColor) > 0.5)
        .map((e) => e.className.split(' ')[0]),
    };
  }, home);
  await page.screenshot({ path: path.join(artifacts, 'clone-page-dark.png'), fullPage: true });
  await page.evaluate(() => applyAppearance(false));
  assert.equal(light.count, 6 + 1 + 1 + 2, 'six stage cards, the mode switch, the hero and two shot rows');
  assert.deepEqual(light.light, [], 'no light frame in the dark look');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the side-by-side edit shows each source shot with its time range, length and on-screen text', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await openClone();
  await press('对照编辑');
  const left = page.locator(`${home} .grid-cols-2 > div:first-child`).nth(1);
  await left.waitFor();
  const text = await left.textContent();
  assert.match(text, /镜头 2/);
  assert.match(text, /0:01 - 0:02 · 1\.0s/);
  assert.match(text, /文字：限时特惠/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the result tab notes what to do without output, and gives the length and size of the output once loaded', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a'], prepared: true });
  await openClone();
  await press('成片');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('还没有成片'), home);
  assert.match(await page.textContent(home), /还没有成片没有新视频的镜头会用原画面代替/);

  const clip = path.join(media, 'final.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=15', '-t', '2', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-preset', 'ultrafast', clip]);
  await page.route('**/media/p1/output/final**', (route) => route.fulfill({ status: 200, contentType: 'video/mp4', body: readFileSync(clip) }));
  await page.evaluate(() => {
    window.detail.workspace.project.output_path = '/x/final.mp4';
    return window.TavioClone.open('p1');
  });
  await press('成片');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('尺寸 320 × 568'), home);
  assert.match(await page.textContent(home), /时长 2 秒 · 尺寸 320 × 568/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the missing-clips question opens on 取消: Enter on 合成成片 and Enter again composes nothing', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a'], prepared: true });
  await page.evaluate(() => { window.fake.ComposeCloneTimeline = async () => null; });
  await openClone();
  await press('成片');
  await page.locator(home).getByRole('button', { name: '合成成片', exact: true }).first().focus();
  await takesKeys(page);
  await page.keyboard.press('Enter');
  const ask = page.locator('[data-frame-dialog] [role="dialog"]');
  await ask.waitFor();
  const focus = await page.evaluate(() => document.activeElement.textContent.trim());
  // The second Enter, pressed at once, lands on 取消 just put under the finger:
  // it is taken by nothing; once 取消 takes keys, Enter closes the question.
  await page.keyboard.press('Enter');
  await takesKeys(page);
  if (await ask.count()) await page.keyboard.press('Enter');
  await ask.waitFor({ state: 'detached' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual({ focus, composed: await page.evaluate(() => window.calls.includes('ComposeCloneTimeline')) }, { focus: '取消', composed: false });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Doubao zoom keeps the value the window answers, and the slot is placed again when the page layout moves', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await page.evaluate(() => { window.fake.SetDramaBrowserZoom = async (z) => Math.min(z, 0.9); });
  await openClone();
  await page.waitForSelector('#clone-doubao-slot');
  const asked = () => page.evaluate(() => window.args.filter(([n]) => n === 'SetDramaBrowserZoom').map(([, a]) => a[0]));
  // The presses meet the zoom row as drawn, not one being drawn anew by a poll.
  await page.evaluate(() => { window.holdPolls = true; });
  for (let i = 1; i <= 5; i += 1) {
    await press('+');
    await page.waitForFunction((n) => window.args.filter(([x]) => x === 'SetDramaBrowserZoom').length === n, i);
  }
  // The window stops at 0.9: the page keeps 0.9 and asks from there, not from a value it refused.
  await page.waitForFunction(() => localStorage.getItem('tavio-doubao-zoom') === '0.9');
  assert.deepEqual(await asked(), [0.8, 0.85, 0.9, 0.95, 0.95]);
  await page.evaluate(() => { window.holdPolls = false; });

  const placedAt = () => page.evaluate(() => window.args.filter(([n]) => n === 'SetDramaBrowserBounds').map(([, a]) => a[2].y));
  await page.waitForFunction(() => window.args.some(([n]) => n === 'SetDramaBrowserBounds'));
  const before = (await placedAt()).at(-1);
  await page.evaluate(() => {
    const block = document.createElement('div');
    block.style.height = '200px';
    document.querySelector('#page-clone-home').prepend(block);
  });
  await page.waitForFunction((y) => window.args.some(([n, a]) => n === 'SetDramaBrowserBounds' && a[2].y >= y + 150), before);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the library and the project page are padded and centred, and 发到豆包 leaves the prompt on the clipboard of this road', async () => {
  const errors = await openPage();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a', 'b'], prepared: true });
  await page.evaluate(() => {
    window.fake.OpenCloneDoubao = async () => null;
    window.fake.FillDoubaoPrompt = async () => null;
  });
  // The gaps between the main area and a page's content, left and right.
  const frame = (sel) => page.evaluate((s) => {
    const main = document.querySelector('main').getBoundingClientRect();
    const e = document.querySelector(s);
    const box = e.getBoundingClientRect();
    const css = getComputedStyle(e);
    return { left: Math.round(box.left + parseFloat(css.paddingLeft) - main.left), right: Math.round(main.right - box.right + parseFloat(css.paddingRight)) };
  }, sel);
  const padded = (f, what) => {
    assert.ok(f.left >= 32 && f.right >= 32, `${what}: ${JSON.stringify(f)}`);
    assert.ok(Math.abs(f.left - f.right) <= 2, `${what} is centred: ${JSON.stringify(f)}`);
  };
  for (const [width, height] of [[1440, 900], [1024, 768]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.navigateTo('video-clone'));
    await page.waitForFunction(() => document.querySelector('#page-video-clone').textContent.includes('刷到爆款'));
    padded(await frame('#page-video-clone'), `library at ${width}×${height}`);
    await openClone();
    await page.waitForSelector('#clone-doubao-slot');
    padded(await frame(home), `project page at ${width}×${height}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });

  await page.evaluate(() => navigator.clipboard.writeText(''));
  const prompt = await page.locator(`${home} .prompt-panel .prompt-text`).textContent();
  assert.match(prompt, /\S/);
  await press('发到豆包');
  await page.waitForFunction(() => window.calls.includes('FillDoubaoPrompt'));
  assert.equal(await page.evaluate(() => window.args.find(([n]) => n === 'FillDoubaoPrompt')[1][2]), prompt);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), prompt);
  assert.deepEqual(errors, []);
  await page.close();
});

test('after the analysis and the rewrite the page shows their result at once, not the state before', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a'], analysed: true });
  await openClone();
  await page.waitForSelector('[data-stage="analyze"][data-state="ready"]');
  await page.evaluate(() => { window.holdPolls = true; });
  const shown = () => page.evaluate((sel) => {
    const active = [...document.querySelectorAll(sel + ' button[data-active="true"]')].map((b) => b.textContent);
    return { active, hero: document.querySelector(sel + ' section').textContent };
  }, home);
  await press('开始 AI 解析', `${home} [data-stage="analyze"]`);
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' button[data-active="true"]')].some((b) => b.textContent === '解析'), home);
  let now = await shown();
  assert.match(now.hero, /开始创新改写/, 'the hero offers the next step, the page is not busy');

  await press('开始创新改写', `${home} section`);
  await press('开始改写', '[role="dialog"]');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' button[data-active="true"]')].some((b) => b.textContent === '对照编辑'), home);
  now = await shown();
  assert.match(now.hero, /去生成镜头/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a composition started in this tab moves with the progress the program stores, on its stage and the orb', async () => {
  const errors = await openPage();
  await page.evaluate(installFake, { title: '复刻', author: '', fetch: null, shots: ['a'], prepared: true });
  // Every shot keeps its source picture: composing asks nothing first.
  await page.evaluate(() => {
    window.detail.document.rewrite.shots[0].keep = true;
    window.fake.ComposeCloneTimeline = async () => {
      window.detail.workspace.tasks.push({ id: 'compose-1', kind: 'clone_compose', status: 'running', progress: 0.1,
        created_at: new Date().toISOString(), timeline_revision: 'r0' });
      return null;
    };
  });
  await openClone();
  const stage = `${home} [data-stage="compose"]`;
  await page.locator(stage).getByRole('button', { name: '合成成片', exact: true }).click();
  const shown = async () => ({ note: await page.textContent(`${stage} [data-stage-note]`), orb: await page.textContent(`${home} .progress-orb div`) });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '正在本地合成… 10%', `${stage} [data-stage-note]`);
  const first = await shown();
  for (const [progress, text] of [[0.4, '正在本地合成… 40%'], [0.75, '正在本地合成… 75%']]) {
    await page.evaluate((p) => { window.detail.workspace.tasks[0].progress = p; }, progress);
    await page.waitForFunction(([sel, t]) => document.querySelector(sel)?.textContent === t, [`${stage} [data-stage-note]`, text]);
  }
  const later = await shown();
  assert.notEqual(later.orb, first.orb, `the orb moved on from ${first.orb}`);
  // Once it ends, the stage says so.
  await page.evaluate(() => {
    Object.assign(window.detail.workspace.tasks[0], { status: 'succeeded', progress: 1 });
    window.detail.workspace.project.output_path = '/x/final.mp4';
  });
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'done', stage);
  assert.deepEqual(errors, []);
  await page.close();
});
