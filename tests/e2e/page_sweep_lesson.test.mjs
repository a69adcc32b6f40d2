// The page-wide sweep over the lesson's later steps: the example lesson
// walked through the page to a composed episode (assets made by the demo
// server, one clip a shot made with ffmpeg), and a third-stage course loaded
// from its file and walked to its last step, where its production record is
// kept; then each of the example's four steps and the course's last one
// shown at 1440×900 and 1024×768, light and dark, and checked as every other
// state of the sweep is. A file of its own beside the main sweep, for the
// walk takes long and the two run side by side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeClip, makePNG } from './demo_server.mjs';
import {
  answerDialogs, composeLesson, importLessonClips, makeLessonAssets, openExampleLesson, showLessonByTitle, waitTeach,
} from './lesson_walk.mjs';
import { endSweep, pressEveryAction, startSweep, sweepEveryLook } from './sweep.mjs';

let session;
let page;
const teach = '#page-creation-teaching';

before(async () => {
  session = await startSweep('tavio-sweep-lesson-', '13800000022');
  page = session.page;
  const { media } = session;
  await openExampleLesson(page);
  await page.locator(teach).getByRole('button', { name: '开始制作资产', exact: true }).click();
  await makeLessonAssets(page, {
    character: [makePNG(path.join(media, 'face.png'), 'orange')],
    scene: [makePNG(path.join(media, 'street.png'), 'green', '160x90')],
  });
  await page.locator(teach).getByRole('button', { name: '下一步，制作镜头', exact: true }).click();
  await importLessonClips(page, [makeClip(path.join(media, 'shot1.mp4')), makeClip(path.join(media, 'shot2.mp4'))]);
  await composeLesson(page);
  example = (await page.evaluate(() => getGoApp().ListTeachingProjects())).find((x) => x.example).project.title;

  // A third-stage course of one shot, loaded from its file, walked to its last step.
  const course = path.join(media, 'third.json');
  writeFileSync(course, JSON.stringify({ stage: 3, title: THIRD, script: '林夏：雨停了。\n周默：走吧。',
    shots: [{ duration_seconds: 4, scene: '站台', prompt: '雨后的站台', line: '雨停了。' }] }));
  await page.locator(teach).getByRole('button', { name: '返回练习列表', exact: true }).click();
  await answerDialogs(page, [course]);
  await page.locator(teach).getByRole('button', { name: '载入平台课程包', exact: true }).click();
  await page.waitForFunction(([sel, t]) => document.querySelector(sel + ' h3')?.textContent === t, [teach, THIRD]);
  await page.locator(teach).getByRole('button', { name: '开始制作资产', exact: true }).click();
  await makeLessonAssets(page, {
    character: [makePNG(path.join(media, 'face3.png'), 'purple')],
    scene: [makePNG(path.join(media, 'platform.png'), 'gray', '160x90')],
  });
  await page.locator(teach).getByRole('button', { name: '下一步，制作镜头', exact: true }).click();
  await importLessonClips(page, [makeClip(path.join(media, 'third1.mp4'))]);
  await page.locator(teach).getByRole('button', { name: '下一步，合成成片', exact: true }).click();
  await waitTeach(page, '制作记录');
});

after(endSweep);

const THIRD = '雨后的站台';
let example = '';

// The lesson of that title shown on the teaching page, at the step of that
// name, wherever the presses before left the page.
async function showLesson(title, step, shown) {
  await showLessonByTitle(page, title);
  await page.locator(teach).getByRole('button', { name: step, exact: true }).click();
  await waitTeach(page, shown);
}

// Each step of the finished lesson, chosen by its button, with what shows it is drawn.
const STEPS = [
  ['1 读平台分镜', '开始制作资产'],
  ['2 生成人物与环境资产', '已采用 2/2 类资产'],
  ['3 按分镜制作镜头', '已完成 2/2 段镜头视频。'],
  ['4 检查并导出成片', '导出成片'],
];
const views = () => STEPS.map(([step, shown]) => [`the lesson at step ${step}`, async () => {
  await showLesson(example, step, shown);
  // The episode's video has its size before the page is measured.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#page-creation-teaching video')).every((v) => v.readyState >= 1));
}]).concat([['the third-stage lesson at its last step, with its production record', () => showLesson(THIRD, STEPS[3][0], '保存制作记录')]]);

sweepEveryLook(views, []);

test('the production record of a third-stage lesson is named by its caption and kept', async () => {
  await showLesson(THIRD, STEPS[3][0], '保存制作记录');
  const record = page.locator(teach).getByLabel('制作记录', { exact: true });
  assert.equal(await record.evaluate((e) => e.tagName), 'TEXTAREA');
  await record.fill('换掉了第一版的环境图，节奏放慢半拍。');
  await page.locator(teach).getByRole('button', { name: '保存制作记录', exact: true }).click();
  await waitTeach(page, '制作记录已保存。');
  const kept = await page.evaluate(async (t) => {
    const lesson = (await getGoApp().ListTeachingProjects()).find((x) => x.project.title === t);
    return (await getGoApp().GetHotDrama(lesson.project.id)).document.teaching.decisions;
  }, THIRD);
  assert.equal(kept, '换掉了第一版的环境图，节奏放慢半拍。');
});

// Every action button of each step, pressed by Enter with its calls held and
// answered as the program answered before.
pressEveryAction(views);
