// What the long-video page and the project workbench show while a step runs,
// after a refusal or a failure, and around their fields, in headless Chromium
// on the browser road over the real program, a demo server of the test's own
// and clips made here with ffmpeg. A call of the page can be held at a gate
// (window.__gates) to see the page while the program works on it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { limit, takesKeys, waitUntil } from './harness.mjs';
import { startSignedIn } from './demo_session.mjs';

let session;
let program;
let context;
let media;
const pageErrors = [];
const LONG = { timeout: limit(120000) };

function clip(name, seconds, size = '320x180') {
  const file = path.join(media, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=15:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  return file;
}

// The bridge as the bridge script makes it, with a gate per method name:
// a call waits for window.__gates[name] (a promise) when there is one.
function gatedBridge() {
  window.__gates = {};
  let real;
  Object.defineProperty(window, '__tavio', {
    configurable: true,
    get: () => real,
    set: (v) => {
      const app = Object.create(null);
      for (const name of Object.keys(v.app)) {
        const fn = v.app[name];
        app[name] = async (...args) => {
          if (window.__gates[name]) await window.__gates[name];
          return fn(...args);
        };
      }
      Object.freeze(app);
      real = Object.freeze({ ...v, app });
    },
  });
}

async function freshPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(gatedBridge);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioLong && window.TavioWorkbench, null, LONG);
  return p;
}

const api = (p, name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
const answer = (p, ...files) => p.evaluate((a) => window.__tavio.app.TestQueueDialogAnswers([a]), files.join('\n'));
const card = (p, key) => p.locator(`#page-long-home [data-stage="${key}"]`);

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-states-'));
  session = await startSignedIn(path.join(media, 'server'), '13800000026', { width: 1440, height: 900 });
  ({ program, context } = session);
});

after(async () => {
  if (session) assert.equal((await session.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

// A long-video project with one storyboard per clip, bound in order.
async function longProject(p, title, files, settings) {
  const project = await api(p, 'CreateProject', { category: 'long-video', title, duration: '300 秒', status: '准备素材' });
  if (settings) await api(p, 'UpdateWorkflowSettings', project.id, JSON.stringify(settings));
  await answer(p, ...files);
  const assets = await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
  for (const a of assets) {
    const sb = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 2, status: 'pending' });
    await api(p, 'AttachAssetToStoryboard', project.id, a.id, sb.id, 'video');
  }
  return { project, assets };
}

test('long video: the library names the latest project and its status once, and reading a project shows as busy', async () => {
  const p = await freshPage();
  await api(p, 'CreateProject', { category: 'long-video', title: '最近的长片', duration: '300 秒', status: '离线任务进行中' });
  await p.evaluate(() => navigateTo('long-video'));
  const latest = p.locator('#page-long-video div:has(> span:text-is("最近："))');
  await latest.waitFor(LONG);
  assert.deepEqual(await latest.locator('> span').allTextContents(), ['最近：', '最近的长片', '离线任务进行中']);
  await p.evaluate(() => { window.__gates.GetProjectWorkspace = new Promise((r) => { window.__release = r; }); });
  await latest.getByRole('button', { name: '继续', exact: true }).click();
  const reading = p.locator('#page-long-home [aria-busy="true"]');
  await reading.waitFor(LONG);
  assert.deepEqual([await reading.textContent(), await reading.getAttribute('role')], ['正在读取项目…', 'status']);
  await p.evaluate(() => window.__release());
  await card(p, 'compose').waitFor(LONG);
  assert.equal(await p.locator('#page-long-home [aria-busy="true"]').count(), 0);
  assert.equal(await p.evaluate(() => window.TavioLong && appState.currentView), 'long-home');
  await p.close();
});

test('long video: the compose step shows the plan being submitted, and a refused plan stays with its refusal in view', async () => {
  const p = await freshPage();
  const { project } = await longProject(p, '字幕没写', [clip('甲.mp4', 2)]);
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  await card(p, 'compose').locator('button:has-text("合成成片")').waitFor(LONG);
  await p.locator('#page-long-home').getByRole('tab', { name: '分镜' }).click();
  await p.evaluate(() => { window.__gates.CreateOfflinePlan = new Promise((r) => { window.__release = r; }); });
  await card(p, 'compose').locator('button:has-text("合成成片")').click();
  await p.waitForFunction(() => document.querySelector('#page-long-home [data-stage="compose"]').dataset.state === 'run', null, LONG);
  assert.match(await card(p, 'compose').textContent(), /正在提交合成…/);
  await p.evaluate(() => window.__release());
  // Subtitles are on and no storyboard has one: the plan is refused, and the
  // page stays on its tab with the refusal on the compose step and in the hero.
  await p.waitForFunction(() => document.querySelector('#page-long-home [data-stage="compose"]').dataset.state === 'error', null, LONG);
  assert.match(await card(p, 'compose').textContent(), /已启用字幕，请至少为一个分镜填写字幕/);
  assert.match(await p.textContent('#page-long-home'), /合成成片没有完成/);
  assert.equal(await p.locator('#page-long-home [role=tab][aria-selected=true]').textContent(), '分镜');
  await p.close();
});

test('long video: 合成成片 pressed by Enter in the hero leaves the focus on the hero\'s heading beside it', async () => {
  const p = await freshPage();
  const { project } = await longProject(p, '回车合成', [clip('丁.mp4', 2)], { aspect_ratio: '16:9', target_duration_seconds: 300, segment_duration_seconds: 10, subtitles_enabled: false });
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  const hero = p.locator('#page-long-home [data-focus-key~="hero-compose"]');
  await hero.waitFor(LONG);
  await p.evaluate(() => { window.__gates.CreateOfflinePlan = new Promise((r) => { window.__release = r; }); });
  await hero.focus();
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.querySelector('#page-long-home [data-stage="compose"]').dataset.state === 'run', null, LONG);
  await p.waitForFunction(() => document.activeElement && document.activeElement !== document.body && !document.activeElement.matches('button'), null, LONG);
  assert.equal(await p.evaluate(() => document.activeElement.dataset.longHeading || document.activeElement.id || document.activeElement.tagName), 'true',
    'the focus is on the hero heading, not the page title');
  await p.evaluate(() => window.__release());
  // The plan submitted, the composition runs or is done: the focus has stayed by the hero.
  await p.waitForFunction(() => !/正在提交合成/.test(document.querySelector('#page-long-home [data-stage="compose"]').textContent), null, LONG);
  // (the hero's heading, or the hero's next button by key once the composition is done)
  const at = await p.evaluate(() => {
    const a = document.activeElement;
    return a.dataset.longHeading === 'true' ? 'heading' : (a.dataset.focusKey || '').includes('hero-compose') ? 'hero button' : a.id || a.tagName + ' ' + a.textContent.slice(0, 20);
  });
  assert.ok(['heading', 'hero button'].includes(at), `after the plan, the focus stays by the hero (on ${at})`);
  await p.close();
});

test('long video: the media tools becoming ready while the project is open let 合成成片 go on', async () => {
  const p = await freshPage();
  const { project } = await longProject(p, '工具就绪', [clip('丙.mp4', 2)]);
  // The tools are not there when the project opens.
  const missing = 'ffmpeg 不可用：找不到本地视频工具';
  await p.route('**/__tavio/call/CheckMediaTools', (route) => route.fulfill({ json: { ok: true, result: { available: false, message: missing } } }));
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  const compose = card(p, 'compose').locator('button:has-text("合成成片")');
  await compose.waitFor(LONG);
  await p.waitForFunction(() => document.getElementById('page-long-home').textContent.includes('本地视频工具未就绪'), null, LONG);
  const plans = [];
  p.on('request', (r) => { if (r.url().endsWith('/__tavio/call/CreateOfflinePlan')) plans.push(r.url()); });
  await compose.click();
  await p.locator('#toast-container', { hasText: missing }).waitFor(LONG);
  assert.deepEqual(plans, [], 'refused while the tools are missing');
  // They are downloaded: the page hears it and asks again.
  await p.unroute('**/__tavio/call/CheckMediaTools');
  await p.evaluate(() => window.dispatchEvent(new CustomEvent('tavio-media-tools-changed')));
  await p.waitForFunction(() => !document.getElementById('page-long-home').textContent.includes('本地视频工具未就绪'), null, LONG);
  await card(p, 'compose').locator('button:has-text("合成成片")').click();
  await waitUntil(() => plans.length === 1, 60000, 'the composition asked for');
  await p.close();
});

test('long video: auto-lay follows the clip order, and the result player fits the window with its buttons', async () => {
  const p = await freshPage();
  const project = await api(p, 'CreateProject', { category: 'long-video', title: '竖屏长片', duration: '300 秒', status: '准备素材' });
  await api(p, 'UpdateWorkflowSettings', project.id, JSON.stringify({ aspect_ratio: '9:16', target_duration_seconds: 300, segment_duration_seconds: 10, subtitles_enabled: false }));
  await p.evaluate((id) => localStorage.setItem('tavio-long-mode:' + id, 'auto'), project.id);
  await answer(p, clip('第10段.mp4', 1, '180x320'), clip('第2段.mp4', 1, '180x320'));
  await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  await p.waitForFunction(() => document.querySelector('#page-long-home [data-stage="compose"]')?.dataset.state === 'done', null, LONG);
  const w = await api(p, 'GetProjectWorkspace', project.id);
  const clipsListed = w.assets.filter((a) => a.kind === 'storyboard-video').map((a) => a.original_name);
  const laid = w.storyboards.map((s) => w.assets.find((a) => a.path === s.video_path)?.original_name);
  assert.deepEqual(laid, clipsListed, 'the storyboards take the clips in the order the clips tab lists them');
  assert.deepEqual(clipsListed, ['第10段.mp4', '第2段.mp4']);

  await p.locator('#page-long-home').getByRole('tab', { name: '成片' }).click();
  const video = p.locator('#page-long-home video').first();
  await video.waitFor(LONG);
  await p.waitForFunction(() => /× /.test(document.querySelector('[data-long-output-info]')?.textContent || ''), null, LONG);
  await video.scrollIntoViewIfNeeded();
  const fit = await p.evaluate(() => {
    const v = document.querySelector('#page-long-home video');
    const exportButton = [...document.querySelectorAll('#page-long-home button')].find((b) => b.textContent === '导出 MP4' && v.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
    const r = v.getBoundingClientRect();
    return { height: r.height, width: r.width, span: exportButton.getBoundingClientRect().bottom - r.top, window: innerHeight, page: document.querySelector('#page-long-home').clientWidth };
  });
  assert.ok(fit.height > 100, 'the player shows the video');
  assert.ok(fit.span <= fit.window, `the player and its export button fit in the window together (${fit.span} px of ${fit.window})`);

  // Saved as a download named after the project, as its toast says.
  const [download] = await Promise.all([p.waitForEvent('download', LONG),
    p.locator('#page-long-home button', { hasText: '导出 MP4' }).first().click()]);
  assert.equal(download.suggestedFilename(), '竖屏长片.mp4');
  await p.waitForFunction(() => document.getElementById('toast-container').textContent.includes('已导出：竖屏长片.mp4'), null, LONG);
  await p.close();
});

test('long video: a failed composition, with the default settings, says in one sentence which clip failed and why', async () => {
  const p = await freshPage();
  const { project, assets } = await longProject(p, '坏片段', [clip('坏的.mp4', 1), clip('好的.mp4', 1)], {
    aspect_ratio: '16:9', target_duration_seconds: 300, segment_duration_seconds: 10, subtitles_enabled: false });
  // The first clip, whose last frame starts the second storyboard, is spoiled on disk after its import.
  writeFileSync(path.join(program.home, 'storage', assets[0].path), 'not a video');
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  await card(p, 'compose').locator('button:has-text("合成成片")').click();
  await p.waitForFunction(() => document.querySelector('#page-long-home [data-stage="compose"]').dataset.state === 'error', null, LONG);
  const cause = '分镜 1 的片段「坏的.mp4」：媒体处理失败：文件内容无法识别，可能已损坏或不是可用的视频';
  const lines = (await card(p, 'compose').innerText()).split('\n').filter((l) => l.trim());
  assert.deepEqual(lines, ['!', '合成成片', '统一画幅、加字幕，按顺序拼接', cause, '重新合成']);
  await p.waitForFunction((c) => document.querySelector('#page-long-home').innerText.includes('上次合成失败：' + c), cause, LONG);
  // Nothing of the tool's output, no machine path and no stored name anywhere on the page.
  assert.doesNotMatch(await p.locator('#page-long-home').innerText(), /ffmpeg|libav|媒体命令|exit status|\/[\w.-]+\/|[0-9a-f]{16}|依赖任务失败或取消/);
  await p.close();
});

test('workbench: a project that cannot be read clears the header, says so once and stops asking', async () => {
  const p = await freshPage();
  const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '能读的项目', duration: '15 秒', status: '准备素材' });
  await p.evaluate((id) => window.TavioWorkbench.open(id), project.id);
  await p.waitForFunction(() => document.getElementById('wb-title').textContent === '能读的项目', null, LONG);
  // What the readable project showed: its service line, main action and asset use.
  await p.waitForFunction(() => document.getElementById('wb-service').textContent !== '正在检查视频生成服务'
    && document.getElementById('wb-main-action').textContent === '生成视频', null, LONG);
  const controls = () => p.evaluate(() => {
    const wb = document.getElementById('page-project-workbench');
    const named = (e) => e.textContent.trim() || e.getAttribute('aria-label') || e.placeholder;
    return {
      service: document.getElementById('wb-service').textContent,
      main: [document.getElementById('wb-main-action').textContent, document.getElementById('wb-main-action').disabled],
      role: document.getElementById('wb-role').value,
      usable: [...wb.querySelectorAll('button, select, input, textarea')].filter((e) => !e.disabled && !e.closest('.hidden')).map(named),
    };
  });
  const before = await controls();
  assert.equal(before.role, 'reference-image');
  assert.notEqual(before.service, '');
  await p.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.__toasts.push(n.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
  await p.evaluate(() => window.TavioWorkbench.open('proj_missing'));
  await p.waitForFunction(() => window.__toasts.length > 0, null, LONG);
  assert.equal(await p.textContent('#wb-title'), '项目读取失败');
  assert.equal(await p.textContent('#wb-category'), '');
  // Nothing of the project shown before stays, and only going back and
  // reading again remain to press.
  assert.deepEqual(await controls(), { service: '', main: ['准备离线任务', true], role: 'source-video', usable: ['← 返回项目', '刷新'] });
  assert.equal(await p.evaluate(() => window.TavioWorkbench.state.timer), null, 'no poll keeps asking');
  assert.equal(await p.evaluate(() => window.__toasts.length), 1);
  await p.close();
});

test('workbench: only a range start or end may be left blank; source length falls back to the duration; asset choices have captions', async () => {
  const p = await freshPage();
  const toastSeen = (text) => p.waitForFunction((t) => document.getElementById('toast-container').textContent.includes(t), text, LONG);
  const drama = await api(p, 'CreateProject', { category: 'viral-drama', title: '引流片', duration: '30 秒', status: '准备素材' });
  const board = await api(p, 'CreateStoryboard', { project_id: drama.id, duration_seconds: 5, status: 'pending' });
  assert.equal(Number(board.source_duration_seconds || 0), 0);
  await answer(p, clip('素材.mp4', 1));
  await api(p, 'ChooseAndImportProjectAssets', drama.id, 'source-video', true);
  await p.evaluate((id) => window.TavioWorkbench.open(id), drama.id);
  const wb = '#page-project-workbench';
  const length = p.locator(`${wb} [data-storyboard-id="${board.id}"] label:has-text("来源时长秒") input`);
  await length.waitFor(LONG);
  assert.equal(await length.inputValue(), '5');
  // The asset card's two choices are captioned on the page, not only for screen readers.
  assert.equal(await p.locator(`${wb} #wb-assets`).getByLabel('目标分镜').count(), 1);
  assert.equal(await p.locator(`${wb} #wb-assets`).getByLabel('槽位').count(), 1);
  assert.match(await p.locator(`${wb} #wb-assets`).innerText(), /目标分镜[\s\S]*槽位/);

  // A blank target length is refused and nothing is saved.
  const before = (await api(p, 'GetProjectWorkspace', drama.id)).project.settings_json;
  await p.fill(`${wb} #wb-settings label:has-text("目标时长（秒）") input`, '');
  await p.locator(wb).getByRole('button', { name: '保存工作流设置' }).click();
  await toastSeen('请填写目标时长（秒）');
  assert.equal((await api(p, 'GetProjectWorkspace', drama.id)).project.settings_json, before);

  // In a replacement project a blank range start and end remove those keys.
  const swap = await api(p, 'CreateProject', { category: 'char-replace', title: '换人', duration: '15 秒', status: '准备素材' });
  await answer(p, clip('原片.mp4', 6));
  const [source] = await api(p, 'ChooseAndImportProjectAssets', swap.id, 'source-video', true);
  await api(p, 'UpdateWorkflowSettings', swap.id, JSON.stringify({ source_asset_id: source.id, replace_start_seconds: 1, replace_end_seconds: 5 }));
  await p.evaluate((id) => window.TavioWorkbench.open(id), swap.id);
  const end = p.locator(`${wb} #wb-settings label:has-text("终点（秒）") input`);
  await end.waitFor(LONG);
  await end.fill('');
  await p.fill(`${wb} #wb-settings label:has-text("起点（秒）") input`, '');
  await p.locator(wb).getByRole('button', { name: '保存工作流设置' }).click();
  await toastSeen('设置已保存');
  const kept = JSON.parse((await api(p, 'GetProjectWorkspace', swap.id)).project.settings_json || '{}');
  assert.equal(kept.source_asset_id, source.id);
  assert.equal('replace_start_seconds' in kept || 'replace_end_seconds' in kept, false);
  await p.close();
});
