// The teaching page walked as a learner walks it, the trending-topic page,
// and the comic-drama page's answers after it was left, in headless Chromium
// on the browser road over the real program and a demo server of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openOverDemoServer, signIn, makePNG, makeClip } from './demo_server.mjs';
import { KIND_NAMES, adoptAsset, answerDialogs as answerLessonDialogs, chooseReferences, composeLesson, generateAsset, importLessonClips,
  openExampleLesson, waitTeach as waitLesson } from './lesson_walk.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

let opened;
let page;
let media;

before(async () => {
  opened = await openOverDemoServer('tavio-lesson-media-');
  ({ page, media } = opened);
  await signIn(page, '13900000001');
});

after(async () => {
  if (!opened) return;
  const { exit, pageErrors } = await opened.end();
  assert.equal(exit.code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

const teach = '#page-creation-teaching';
const waitTeach = (text) => waitLesson(page, text);
const toasts = () => page.evaluate(() => document.getElementById('toast-container').textContent);
const answerDialogs = (answers) => answerLessonDialogs(page, answers);

test('a lesson is walked from its storyboard to an exported episode, with assets made by the cloud and adopted', async () => {
  const refs = {
    character: [makePNG(path.join(media, 'face.png'), 'orange'), makePNG(path.join(media, 'clothes.png'), 'blue')],
    scene: [makePNG(path.join(media, 'street.png'), 'green', '160x90')],
  };
  const clips = [makeClip(path.join(media, 'shot1.mp4')), makeClip(path.join(media, 'shot2.mp4'))];

  await openExampleLesson(page);

  // The guide switch: the workbench version first, then the general craft.
  const guide = () => page.textContent(`${teach} .teaching-guide-text`);
  assert.match(await guide(), /下载/);
  await page.locator(teach).getByRole('button', { name: '通用方法', exact: true }).click();
  assert.match(await guide(), /通读|读一遍/);
  await page.locator(teach).getByRole('button', { name: '工作台操作', exact: true }).click();

  await page.locator(teach).getByRole('button', { name: '开始制作资产', exact: true }).click();
  await waitTeach('已采用 0/2 类资产');
  assert.equal(await page.locator(teach).getByRole('button', { name: '下一步，制作镜头', exact: true }).isDisabled(), true);

  for (const [kind, name] of Object.entries(KIND_NAMES)) {
    const panel = `${teach} .teaching-asset[data-kind="${kind}"]`;
    await chooseReferences(page, kind, refs[kind]);
    assert.equal(await page.locator(`${panel} img`).count(), refs[kind].length);
    const prompt = await page.inputValue(`${panel} textarea`);
    assert.match(prompt, kind === 'character' ? /^根据参考图生成可复用的漫剧人物资产图/ : /画面中不添加人物。$/);
    await generateAsset(page, kind);
    if (kind === 'character') await page.screenshot({ path: path.join(artifacts, 'teaching-asset-generated.png') });
    await adoptAsset(page, kind);
    assert.match(await page.textContent(panel), new RegExp(`已采用 · ${name}资产 1`));
    assert.match(await page.textContent(panel), /重新生成/);
  }
  await waitTeach('已采用 2/2 类资产');
  const adopted = await page.evaluate(async () => {
    const list = await getGoApp().ListTeachingProjects();
    const lesson = list.find((x) => x.example);
    return (await getGoApp().GetHotDrama(lesson.project.id)).document.teaching;
  });
  assert.equal(adopted.character.images.length, 1);
  assert.equal(adopted.scene.images.length, 1);
  assert.equal(adopted.character.reference_ids.length, 2);

  await page.locator(teach).getByRole('button', { name: '下一步，制作镜头', exact: true }).click();
  await waitTeach('已完成 0/2 段镜头视频。');
  await importLessonClips(page, clips);
  await composeLesson(page);
  const src = await page.getAttribute(`${teach} video`, 'src');
  assert.match(src, /\/hot-episode\/1\?version=/);
  assert.equal(await page.evaluate(async (u) => (await fetch(u, { headers: { Range: 'bytes=0-15' } })).status, src), 206);
  await page.screenshot({ path: path.join(artifacts, 'teaching-lesson-complete.png') });

  const target = path.join(media, 'exported.mp4');
  await answerDialogs([target]);
  await page.locator(teach).getByRole('button', { name: '导出成片', exact: true }).click();
  await waitTeach('成片已保存。');
  assert.ok(existsSync(target) && statSync(target).size > 1000, 'the exported film is on disk');
});

test('an asset job reports a failed task, retries a submission that did not arrive, and is dropped with new references', async () => {
  const refs = [makePNG(path.join(media, 'hero.png'), 'purple'), makePNG(path.join(media, 'hero2.png'), 'yellow')];
  const id = await page.evaluate(async () => (await getGoApp().StartTeachingExample()).id);
  await page.evaluate(async (pid) => {
    TavioTeaching.restore(pid);
    await navigateTo('home');
    await navigateTo('creation-teaching');
  }, id);
  await waitTeach('开始制作资产');
  await page.locator(teach).getByRole('button', { name: '开始制作资产', exact: true }).click();
  const panel = `${teach} .teaching-asset[data-kind="character"]`;
  const generate = () => page.locator(panel).getByRole('button', { name: /^(确认提示词并生成|重新生成)$/ });
  await answerDialogs([refs[0]]);
  await page.locator(panel).getByRole('button', { name: '选择参考图', exact: true }).click();
  await waitTeach('参考图已保存，可以生成新资产。');

  // A blank prompt is refused.
  await page.fill(`${panel} textarea`, '   ');
  await generate().click();
  await waitTeach('请填写资产提示词。');

  // The cloud task fails: its error shows in the panel, and it can be made again.
  await page.fill(`${panel} textarea`, '人物资产 [demo-fail:CONTENT_REJECTED]');
  await generate().click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('重新生成'), panel);
  assert.equal(await page.locator(panel).getByRole('button', { name: '采用为资产' }).count(), 0);
  assert.match(await page.textContent(panel), /失败|CONTENT_REJECTED|拒绝/);

  // A submission that never reached the program is retried with the same job.
  await page.route('**/__tavio/call/StartCreationImage', (route) => route.abort());
  await page.fill(`${panel} textarea`, '人物资产，正面半身');
  await generate().click();
  await page.locator(panel).getByRole('button', { name: '重试提交', exact: true }).waitFor();
  await page.unroute('**/__tavio/call/StartCreationImage');
  await page.locator(panel).getByRole('button', { name: '重试提交', exact: true }).click();
  await page.locator(panel).getByRole('button', { name: '采用为资产', exact: true }).waitFor();

  // New references drop the finished job: it can no longer be adopted.
  await answerDialogs([refs[1]]);
  await page.locator(panel).getByRole('button', { name: '更换参考图', exact: true }).click();
  await waitTeach('参考图已保存，可以生成新资产。');
  assert.equal(await page.locator(panel).getByRole('button', { name: '采用为资产' }).count(), 0);
  assert.equal(await generate().textContent(), '确认提示词并生成');
  assert.equal(await page.inputValue(`${panel} textarea`), '人物资产，正面半身', 'the edited prompt is kept');
});

test('the trending page lists the cloud topics with covers and writes a script from one', async () => {
  await page.evaluate(async () => {
    localStorage.setItem('tavio-tour:trending', '1');
    await import('/src/pages/trending/index.js');
    appState.currentView = 'trending';
    document.querySelectorAll('.design-page').forEach((p) => p.classList.toggle('hidden', p.id !== 'page-trending'));
    document.getElementById('view-home').classList.add('hidden');
    TavioTrending.render();
  });
  await page.waitForSelector('#page-trending .trend-card');
  const first = await page.evaluate(() => {
    const c = document.querySelector('#page-trending .trend-card');
    return { text: c.textContent, cover: !!c.querySelector('img'), count: document.querySelectorAll('#page-trending .trend-card').length };
  });
  assert.match(first.text, /TOP 1/);
  assert.match(first.text, /热搜：/);
  assert.match(first.text, /热度 /);
  await page.waitForFunction(() => {
    const img = document.querySelector('#page-trending .trend-card img');
    return !img || (img.complete && img.naturalWidth > 0);
  });
  assert.match(await page.textContent('#page-trending .launch-hero'), new RegExp(`${first.count}`));
  await page.screenshot({ path: path.join(artifacts, 'trending-page.png') });
  await page.locator('#page-trending').getByRole('button', { name: '刷新', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('已更新'));

  await page.locator('#page-trending .trend-card').first().locator('text=写剧本').click();
  await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('抖音热搜'));
});

test('a model answer that arrives after the project page was left touches no page', async () => {
  const [a, b] = await page.evaluate(async () => {
    const app = getGoApp();
    return [(await app.CreateHotDrama('', '旧楼里的钢琴')).id, (await app.CreateHotDrama('', '海边的灯塔')).id];
  });
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/__tavio/call/GenerateHotDrama', async (route) => {
    await gate;
    await route.continue().catch(() => {});
  });
  await page.evaluate((pid) => TavioHot.open(pid), a);
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('旧楼里的钢琴'));
  await page.locator('#page-hot-home').getByRole('button', { name: 'AI 写系列与剧本', exact: true }).click();
  await page.waitForSelector('#ai-progress-card');
  // Another project opens over the page while the model writes.
  await page.evaluate((pid) => TavioHot.open(pid), b);
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('海边的灯塔'));
  release();
  await page.unroute('**/__tavio/call/GenerateHotDrama');
  await page.waitForSelector('#ai-progress-card', { state: 'detached' });
  const stored = await page.evaluate(async (pid) => (await getGoApp().GetHotDrama(pid)).document.series, a);
  assert.ok(stored && stored.title, 'the model result was saved');
  assert.doesNotMatch(await toasts(), /写系列与剧本完成/);
  assert.equal(await page.locator('#page-hot-home').getByRole('button', { name: 'AI 写系列与剧本', exact: true }).isDisabled(), false, 'the shown project is not busy');
  assert.doesNotMatch(await page.textContent('#page-hot-home'), /旧楼里的钢琴/);
});

test('the Doubao zoom stays between 50 % and 150 %', async () => {
  const id = await page.evaluate(async () => {
    const app = getGoApp();
    const p = await app.CreateHotDrama('', '缩放');
    await app.SaveHotDrama(p.id, { request: '', series: { title: '缩放', genre: '', logline: '', world: '', style: '', characters: [], outline: [] },
      episodes: [{ number: 1, title: '一', script: '林夏：你好', shots: [{ id: '', duration_seconds: 5, scene: '街角', prompt: '猫' }] }] });
    localStorage.setItem('tavio-doubao-zoom', '1.45');
    return p.id;
  });
  await page.evaluate((pid) => TavioHot.open(pid), id);
  const value = () => page.textContent('#page-hot-home [data-zoom="value"]');
  await page.waitForSelector('#page-hot-home [data-zoom="in"]');
  assert.equal(await value(), '145%');
  await page.click('#page-hot-home [data-zoom="in"]');
  await page.waitForFunction(() => document.querySelector('#page-hot-home [data-zoom="value"]').textContent === '150%');
  assert.equal(await page.isDisabled('#page-hot-home [data-zoom="in"]'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('tavio-doubao-zoom')), '1.5');
  const helpers = await page.evaluate(async () => {
    const m = await import('/src/pages/comic-drama/index.js');
    return [m.clampZoom(0.45), m.clampZoom(1.55), m.clampZoom(0.55 - 0.05), m.clampZoom('x')];
  });
  assert.deepEqual(helpers, [0.5, 1.5, 0.5, 0.75]);
  assert.doesNotMatch(await toasts(), /缩放|zoom/i);
});
