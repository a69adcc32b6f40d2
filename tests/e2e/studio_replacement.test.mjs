// The studio's replacement projects in headless Chromium on the browser road,
// over the program's real methods, Debian's ffmpeg and a demo server of the
// test's own: a character replacement walked through its material, range,
// prompts, clip and compose to the finished video, with the headline and the
// stage list drawn from the document; an image-to-video project from its
// picture to the exported video; and a project in auto mode that writes its
// prompts and composes on its own once a clip arrives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram } from './harness.mjs';
import { startDemoServer } from './demo_runtime.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');
let dir;
let server;
let program;
let browser;
let page;
const pageErrors = [];
const media = {};

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: 'inherit' });
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'tavio-studio-'));
  media.source = path.join(dir, 'source.mp4');
  media.picture = path.join(dir, 'person.png');
  media.clip = path.join(dir, 'clip.mp4');
  media.clip2 = path.join(dir, 'clip2.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', media.source);
  ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=240x320', '-frames:v', '1', '-update', '1', media.picture);
  for (const [file, colour] of [[media.clip, 'blue'], [media.clip2, 'green']]) {
    ffmpeg('-f', 'lavfi', '-i', `color=c=${colour}:s=320x568:rate=15`, '-t', '2', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', file);
  }
  server = await startDemoServer(path.join(dir, 'server'));
  program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.base } });
  const { chromium } = await loadPlaywright();
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipTours(context);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioStudio, null, { timeout: limit(20000) });
  // Signed in to the demo server with the code it shows.
  await page.evaluate(async () => {
    const app = getGoApp();
    const sms = await app.SendLoginSMS('13712345670');
    await app.Login('13712345670', sms.dev_code);
  });
  // The replacement pages have no navigation entry in this build: the page
  // context's navigation is let through to the project page, as the entry would.
  await page.evaluate(() => {
    const ctx = window.TavioDrama.context;
    const route = ctx.route;
    ctx.route = async (view) => {
      if (view !== 'studio-home') return route(view);
      const category = appState.studioCategory;
      appState.studioCategory = 'img-to-video';
      try {
        return await route(view);
      } finally {
        appState.studioCategory = category;
      }
    };
  });
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (server) await server.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors');
});

const stage = (key) => page.evaluate((k) => {
  const li = document.querySelector(`#page-studio-home li[data-stage="${k}"]`);
  return li ? li.dataset.state + ':' + ((li.querySelector('.studio-note') || {}).textContent || '') : null;
}, key);
const waitStage = (key, state, timeout = limit(60000)) => page.waitForFunction(([k, s]) => {
  const li = document.querySelector(`#page-studio-home li[data-stage="${k}"]`);
  return li && li.dataset.state === s;
}, [key, state], { timeout });
const studioText = () => page.textContent('#page-studio-home');
const click = (selector) => page.click('#page-studio-home ' + selector);

async function newProject(category, mode) {
  return page.evaluate(async ([c, m]) => {
    const made = await getGoApp().CreateProject({ category: c, title: c === 'char-replace' ? '人物替换' : '产品替换', duration: '15 秒', status: '准备素材' });
    if (m) localStorage.setItem('tavio-studio-mode:' + made.id, m);
    return made.id;
  }, [category, mode]);
}

test('a character replacement goes from material and range through prompts and a clip to the composed video', async () => {
  const id = await newProject('char-replace');
  await page.evaluate((pid) => window.TavioStudio.openProject(pid), id);
  await page.waitForFunction(() => appState.currentView === 'studio-home' && document.querySelector('#page-studio-home li[data-stage]'));
  assert.equal(await stage('material'), 'ready:导入原视频和参考图');
  assert.equal(await stage('range'), 'wait:素材就绪后选择区间');
  assert.match(await studioText(), /下一步：准备素材/);
  assert.deepEqual(await page.$$eval('#page-studio-home .studio-tabs button', (b) => b.map((x) => x.textContent)),
    ['素材', '替换区间', '生成', '成片']);

  // A file choice the user cancels is no news.
  await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
  await page.evaluate(() => getGoApp().TestQueueDialogAnswers(['']));
  await Promise.all([page.waitForResponse((r) => r.url().includes('/__tavio/call/ChooseStudioFile')),
    click('[data-slot="source"] button:has-text("选择文件")')]);
  await page.waitForFunction(() => document.querySelector('#page-studio-home [data-slot="source"] button').dataset.running !== 'true');
  assert.equal(await page.textContent('#toast-container'), '');

  // Material: the source video and the person, each through the file dialog.
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), media.source);
  await click('[data-slot="source"] button:has-text("选择文件")');
  await page.waitForFunction(() => document.querySelector('#page-studio-home [data-slot="source"]').textContent.includes('source.mp4'));
  assert.equal(await stage('material'), 'ready:还差参考图');
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), media.picture);
  await click('[data-slot="image"] button:has-text("选择文件")');
  await waitStage('material', 'done');
  assert.equal(await stage('range'), 'ready:选出要替换的一段');

  // The range and the target, saved by the form's own timer.
  await click('button[data-tab="range"]');
  // A typed value out of rule shows as the value kept once the field is left.
  for (const [typed, kept] of [['-3', '0'], ['1.04', '1'], ['2.96', '3']]) {
    await page.fill('#studio-start', typed);
    await page.press('#studio-start', 'Tab');
    assert.equal(await page.inputValue('#studio-start'), kept, typed);
  }
  await page.fill('#studio-start', '0.5');
  await page.fill('#studio-end', '0.9');
  assert.match(await page.textContent('.studio-range-info'), /区间 0\.4 秒，需要在 1 到 30 秒之间。/);
  await page.fill('#studio-end', '2.5');
  assert.match(await page.textContent('.studio-range-info'), /区间 2\.0 秒。豆包一次通常生成 5 到 15 秒/);
  await page.fill('#studio-target', '换成参考图里穿红衣的女生');
  await waitStage('range', 'done');
  assert.equal(await stage('range'), 'done:0.5 – 2.5 秒 · 共 2.0 秒');
  assert.match(await studioText(), /区间 2\.0 秒/);

  // Prompts from the demo server's model.
  await click('li[data-stage="prompts"] button:has-text("让 AI 写提示词")');
  await waitStage('prompts', 'done', 90000);
  assert.match(await stage('prompts'), /^done:\d+ 种提示词$/);
  assert.equal(await stage('generate'), 'ready:还没有生成视频');
  await click('li[data-stage="generate"] button:has-text("去生成")');
  await page.waitForSelector('#studio-doubao-slot');
  const promptText = await page.textContent('#page-studio-home .prompt-text');
  assert.ok(promptText.trim().length > 0);
  assert.match(await studioText(), /打开素材文件夹，把参考图和片段拖进豆包/);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'studio-replacement-generate.png'), fullPage: true });

  // Doubao cannot open without a desktop window: the failure is shown, the page stays.
  await click('button:has-text("发到豆包")');
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('需要在桌面窗口中使用'));

  // A clip that came back, then the compose.
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), media.clip);
  await click('button:has-text("导入本地视频")');
  await page.waitForFunction(() => document.getElementById('page-studio-home').textContent.includes('生成的视频 · 1'));
  assert.equal(await stage('generate'), 'done:已有 1 个视频');
  assert.equal(await stage('compose'), 'ready:可以合成成片');
  await click('.studio-headline button:has-text("合成成片")');
  await waitStage('compose', 'done', 90000);
  assert.equal(await stage('compose'), 'done:成片已生成');
  assert.match(await studioText(), /全部完成/);

  await click('button[data-tab="result"]');
  await page.waitForSelector('#studio-output-player');
  await page.screenshot({ path: path.join(artifacts, 'studio-replacement-result.png'), fullPage: true });
  const src = await page.getAttribute('#studio-output-player', 'src');
  assert.match(src, new RegExp('^/__tavio/m/[0-9a-f]{64}/media/' + id + '/output/final\\?v='));
  const playable = await page.evaluate(async (u) => (await fetch(u, { headers: { Range: 'bytes=0-1' } })).status, src);
  assert.equal(playable, 206);
  await click('button:has-text("打开文件夹")');
  await page.waitForFunction(async (pid) => (await getGoApp().TestOpened()).some((o) => o.includes(pid)), id)
    .catch(async () => assert.fail('the folder was not opened: ' + JSON.stringify(await page.evaluate(() => getGoApp().TestOpened()))));

  // The composed file: the source's length, with its sound.
  const detail = await page.evaluate((pid) => getGoApp().GetStudioProject(pid), id);
  const stored = detail.project.output_path;
  const file = path.isAbsolute(stored) ? stored : path.join(program.home, 'storage', stored);
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type', '-of', 'json',
    file]).toString());
  assert.ok(Math.abs(Number(probe.format.duration) - 4) < 0.3, probe.format.duration);
  assert.deepEqual(probe.streams.map((s) => s.codec_type).sort(), ['audio', 'video']);

  // A changed range marks the video as stale.
  await click('button[data-tab="range"]');
  await page.fill('#studio-end', '3');
  await waitStage('compose', 'ready');
  assert.equal(await stage('compose'), 'ready:视频或区间有更新，可以重新合成');

  // Typing an idea and leaving at once still saves it.
  await click('button[data-tab="material"]');
  await page.fill('#studio-idea', '表情更自然');
  assert.equal(await page.evaluate(() => window.TavioDrama.context.route('home')), true);
  const saved = await page.evaluate((pid) => getGoApp().GetStudioProject(pid), id);
  assert.equal(saved.document.idea, '表情更自然');
});

test('an image-to-video project goes from its picture, length and presets through Doubao to the exported video', async () => {
  const id = await page.evaluate(async () => (await getGoApp().CreateProject({ category: 'img-to-video', title: '图生爆款视频',
    duration: '15 秒', status: '准备素材' })).id);
  await page.evaluate((pid) => window.TavioStudio.openProject(pid), id);
  await page.waitForFunction(() => appState.currentView === 'studio-home' && document.querySelector('#page-studio-home li[data-stage]'));
  assert.deepEqual(await page.$$eval('#page-studio-home .studio-tabs button', (b) => b.map((x) => x.textContent)), ['素材', '生成', '成片']);
  assert.equal(await stage('material'), 'ready:选择一张图片');
  assert.equal(await stage('prompts'), 'wait:选好图片后可写提示词');

  // The picture through the file dialog; the presets join the idea; the length.
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), media.picture);
  await click('[data-slot="image"] button:has-text("选择文件")');
  await waitStage('material', 'done');
  assert.equal(await stage('material'), 'done:图片已选择');
  // Each preset follows "，" unless the idea holds it already: [typed, presets pressed, idea].
  const joins = [
    ['', ['温柔治愈'], '温柔治愈'],
    ['人物慢慢回头', ['温柔治愈', '制造悬念', '温柔治愈'], '人物慢慢回头，温柔治愈，制造悬念'],
    ['人物慢慢回头。', ['温柔治愈'], '人物慢慢回头。，温柔治愈'],
    ['要温柔治愈一点', ['温柔治愈'], '要温柔治愈一点'],
    ['  人物回头  ', ['制造悬念'], '人物回头，制造悬念'],
  ];
  for (const [typed, presets, idea] of joins) {
    await page.fill('#studio-idea', typed);
    for (const p of presets) await click(`button:has-text("${p}")`);
    assert.equal(await page.inputValue('#studio-idea'), idea, JSON.stringify([typed, presets]));
  }
  await page.fill('#studio-idea', '人物慢慢回头，温柔治愈。');
  await page.selectOption('#studio-length', '10');
  await page.waitForFunction(async (pid) => {
    const d = await getGoApp().GetStudioProject(pid);
    return d.document.duration_seconds === 10 && d.document.idea === '人物慢慢回头，温柔治愈。';
  }, id, { polling: 200 });
  assert.equal(await page.inputValue('#studio-length'), '10');

  // "直接去豆包" skips the prompts: this road has no Doubao window and says so.
  await click('.studio-headline button:has-text("直接去豆包")');
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('需要在桌面窗口中使用'));
  await page.waitForSelector('#studio-doubao-slot');

  // Prompts from the demo server's model read as whole sentences.
  await click('li[data-stage="prompts"] button:has-text("让 AI 写提示词")');
  await waitStage('prompts', 'done', 90000);
  const prompts = await page.evaluate(async (pid) => {
    const d = await getGoApp().GetStudioProject(pid);
    return JSON.stringify(d.document);
  }, id);
  assert.match(prompts, /人物慢慢回头，温柔治愈/);
  assert.doesNotMatch(prompts, /。。|；。|，。|。，/);

  // The prompt sent to Doubao is on the browser's clipboard even though the window cannot open.
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await click('li[data-stage="generate"] button:has-text("去生成")');
  await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
  await click('button:has-text("发到豆包")');
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('需要在桌面窗口中使用'));
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /人物慢慢回头/);

  // A clip comes back, is chosen and exported: the project reads "已出片".
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), media.clip);
  await click('button:has-text("导入本地视频")');
  await page.waitForFunction(() => document.getElementById('page-studio-home').textContent.includes('生成的视频 · 1'));
  if (await page.locator('#page-studio-home button:has-text("选用这个")').count()) await click('button:has-text("选用这个")');
  await page.waitForSelector('#page-studio-home button:has-text("已选用")');
  assert.equal(await stage('result'), 'ready:选好视频后导出');
  await click('button[data-tab="result"]');
  const exported = path.join(dir, 'exported-image-video');
  await page.evaluate((f) => getGoApp().TestQueueDialogAnswers([f]), exported);
  await click('button:has-text("导出 MP4")');
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('已导出：'));
  await waitStage('result', 'done');
  assert.equal(await stage('result'), 'done:已导出');
  const done = await page.evaluate((pid) => getGoApp().GetStudioProject(pid), id);
  assert.equal(done.project.status, '已出片');
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'json',
    exported + '.mp4']).toString());
  assert.ok(Math.abs(Number(probe.format.duration) - 2) < 0.3, probe.format.duration);
  await page.evaluate(() => window.TavioDrama.context.route('home'));
});

test('in auto mode a replacement writes its prompts and composes once for each clip that arrives', async () => {
  const id = await newProject('prod-replace', 'auto');
  await page.evaluate(async ([pid, f]) => {
    const app = getGoApp();
    await app.ImportStudioPath(pid, 'source', f.source);
    await app.ImportStudioPath(pid, 'image', f.picture);
    await app.SaveStudioInputs(pid, { target: '换成蓝色保温杯', start_seconds: 1, end_seconds: 3, idea: '', ratio: '', duration_seconds: 0 });
  }, [id, media]);
  await page.evaluate((pid) => window.TavioStudio.openProject(pid), id);
  // The prompts are written on opening, then the generate tab is shown.
  await waitStage('prompts', 'done', 90000);
  await page.waitForFunction(() => document.getElementById('studio-doubao-slot'));
  assert.equal(await page.getAttribute('#page-studio-home .studio-mode button[data-mode="auto"]', 'class'), 'design-button-primary');

  // A clip arrives (as a Doubao download would): composed on its own, then the result tab.
  await page.evaluate(([pid, f]) => getGoApp().ImportStudioPath(pid, 'clip', f), [id, media.clip]);
  await page.waitForSelector('#studio-output-player', { timeout: limit(90000) });
  await waitStage('compose', 'done', 90000);
  const first = await page.evaluate((pid) => getGoApp().GetStudioProject(pid), id);

  // Another clip selected: composed once more, for it.
  await page.evaluate(([pid, f]) => getGoApp().ImportStudioPath(pid, 'clip', f), [id, media.clip2]);
  await page.waitForFunction(async ([pid, before]) => {
    const d = await getGoApp().GetStudioProject(pid);
    return d.document.composed && d.document.composed !== before && !d.job.running && d.result_fresh;
  }, [id, first.document.composed], { timeout: limit(90000), polling: 500 });
  await page.waitForFunction(() => document.getElementById('page-studio-home').textContent.includes('已有 2 个视频') &&
    document.querySelector('#page-studio-home li[data-stage="compose"]').dataset.state === 'done');
  await page.evaluate(() => window.TavioDrama.context.route('home'));
});

test('a kind library lists its projects and makes a new one in the chosen mode', async () => {
  await page.evaluate(async () => {
    document.getElementById('view-home').classList.add('hidden');
    document.querySelectorAll('.design-page').forEach((x) => x.classList.toggle('hidden', x.id !== 'page-char-replace'));
    await window.TavioStudio.renderLibrary('char-replace');
  });
  const library = await page.textContent('#page-char-replace');
  assert.match(library, /我的人物替换 · 1/);
  // The launch card asks for its view's help row and first-visit tour.
  assert.equal(await page.getAttribute('#page-char-replace [data-tour-view]', 'data-tour-view'), 'char-replace');
  assert.equal(await page.locator('#page-char-replace [data-tour="help"]').count(), 1);
  assert.match(library, /准备素材[\s\S]*替换区间[\s\S]*AI 写提示词[\s\S]*豆包生成[\s\S]*合成成片/);
  await page.screenshot({ path: path.join(artifacts, 'studio-library.png') });
  await page.click('#page-char-replace button[data-mode="auto"]');
  await page.click('#page-char-replace button:has-text("＋ 新建人物替换")');
  await page.waitForFunction(() => appState.currentView === 'studio-home' && document.querySelector('#page-studio-home [data-slot="source"]'));
  const made = await page.evaluate(async () => {
    const list = await getGoApp().ListProjects('char-replace');
    const p = list.find((x) => x.status === '准备素材' && !x.output_path && x.title === '人物替换' &&
      localStorage.getItem('tavio-studio-mode:' + x.id) === 'auto');
    return p ? { duration: p.duration, count: list.length } : null;
  });
  assert.deepEqual(made, { duration: '15 秒', count: 2 });
  assert.equal(await page.getAttribute('#page-studio-home .studio-mode button[data-mode="auto"]', 'class'), 'design-button-primary');
  await page.screenshot({ path: path.join(artifacts, 'studio-replacement-material.png') });
  await page.evaluate(() => window.TavioDrama.context.route('home'));
});
