// The page-wide sweep over the lesson's later steps: the example lesson
// walked through the page to a composed episode (assets made by the demo
// server, one clip a shot made with ffmpeg), then each of its four steps
// shown at 1440×900 and 1024×768, light and dark, and checked as every other
// state of the sweep is. A file of its own beside the main sweep, for the
// walk takes long and the two run side by side.
import { before, after } from 'node:test';
import path from 'node:path';
import { makeClip, makePNG } from './demo_server.mjs';
import { composeLesson, importLessonClips, makeLessonAssets, openExampleLesson, waitTeach } from './lesson_walk.mjs';
import { endSweep, go, startSweep, sweepEveryLook } from './sweep.mjs';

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
});

after(endSweep);

// Each step of the finished lesson, chosen by its button, with what shows it is drawn.
const STEPS = [
  ['1 读平台分镜', '开始制作资产'],
  ['2 生成人物与环境资产', '已采用 2/2 类资产'],
  ['3 按分镜制作镜头', '已完成 2/2 段镜头视频。'],
  ['4 检查并导出成片', '导出成片'],
];
const views = () => STEPS.map(([step, shown]) => [`the lesson at step ${step}`, async () => {
  await go('creation-teaching');
  await page.locator(teach).getByRole('button', { name: step, exact: true }).click();
  await waitTeach(page, shown);
  // The episode's video has its size before the page is measured.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#page-creation-teaching video')).every((v) => v.readyState >= 1));
}]);

sweepEveryLook(views, []);
