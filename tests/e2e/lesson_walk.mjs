// The example lesson walked on the teaching page as a learner walks it, in
// the steps the page tests share: the lesson opened, references chosen, an
// asset made by the cloud and adopted, the shots' clips imported on the
// comic-drama page, the episode composed. Each step ends once the page shows
// its result; files are handed to the program's dialogs in order.
import { limit, waitUntil } from './harness.mjs';

const teach = '#page-creation-teaching';
export const KIND_NAMES = { character: '人物', scene: '环境' };

export const waitTeach = (page, text, ms = 30000) => page.waitForFunction(
  (t) => document.getElementById('page-creation-teaching').textContent.includes(t), text, { timeout: limit(ms) });
export const answerDialogs = (page, answers) => page.evaluate((a) => getGoApp().TestQueueDialogAnswers(a), answers);
const press = (page, name, scope = teach) => page.locator(scope).getByRole('button', { name, exact: true }).click();
const panel = (kind) => `${teach} .teaching-asset[data-kind="${kind}"]`;

// From anywhere: the example lesson's storyboard.
export async function openExampleLesson(page) {
  await page.evaluate(() => navigateTo('creation-teaching'));
  await page.locator(teach).getByRole('button', { name: /^跟着学/ }).click();
  await press(page, '查看练习');
  await waitTeach(page, '流程示例');
}

// From wherever the teaching page was left (its entry, free making, the list
// of lessons, another lesson): the lesson of that title.
export async function showLessonByTitle(page, title) {
  await page.evaluate(() => navigateTo('creation-teaching'));
  const scope = page.locator(teach);
  const listed = scope.getByRole('button', { name: title, exact: true });
  const entry = scope.getByRole('button', { name: /^跟着学/ });
  const back = scope.getByRole('button', { name: '返回练习列表', exact: true });
  const leave = scope.getByRole('button', { name: '返回', exact: true });
  const shown = () => page.evaluate(([sel, t]) => document.querySelector(sel + ' h3')?.textContent === t
    && document.querySelector(sel).textContent.includes('返回练习列表'), [teach, title]);
  // Back towards the list of lessons, one page at a time, until the lesson is listed.
  for (let i = 0; i < 4 && !(await shown()); i += 1) {
    await listed.or(entry).or(back).or(leave).first().waitFor();
    if (await listed.count()) {
      await listed.click();
      break;
    }
    const way = (await entry.count()) ? entry : (await back.count()) ? back : leave;
    await way.click();
    await way.waitFor({ state: 'detached' });
  }
  await page.waitForFunction(([sel, t]) => document.querySelector(sel + ' h3')?.textContent === t, [teach, title]);
}

export async function chooseReferences(page, kind, files) {
  await answerDialogs(page, [files.join('\n')]);
  await page.locator(panel(kind)).getByRole('button', { name: '选择参考图', exact: true }).click();
  await waitTeach(page, '参考图已保存，可以生成新资产。');
}

// The prompt as it stands is sent; ends once the made image is shown.
export async function generateAsset(page, kind) {
  await page.locator(panel(kind)).getByRole('button', { name: '确认提示词并生成', exact: true }).click();
  await page.waitForSelector(`${panel(kind)} >> text=采用为资产`);
  await page.waitForFunction((sel) => {
    const img = document.querySelector(sel + ' .teaching-preview');
    return img && img.complete && img.naturalWidth > 0;
  }, panel(kind));
}

export async function adoptAsset(page, kind) {
  await page.locator(panel(kind)).getByRole('button', { name: '采用为资产', exact: true }).click();
  await waitTeach(page, `已保存可用的${KIND_NAMES[kind]}资产。`);
}

// At the assets step: both kinds made from their references and adopted.
export async function makeLessonAssets(page, refs) {
  for (const kind of Object.keys(KIND_NAMES)) {
    await chooseReferences(page, kind, refs[kind]);
    await generateAsset(page, kind);
    await adoptAsset(page, kind);
  }
  await waitTeach(page, '已采用 2/2 类资产');
}

// At the shots step: one local clip per shot imported on the comic-drama
// page, then back on the lesson with every clip counted.
export async function importLessonClips(page, clips) {
  await press(page, '打开镜头工作台');
  const hot = '#page-hot-home';
  await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('用本地视频'));
  for (const [i, clip] of clips.entries()) {
    await answerDialogs(page, [clip]);
    await press(page, '用本地视频', hot);
    // The steps bar counts the clip once its import has finished (the previous
    // unit's preview may still be on the page until then).
    await page.waitForFunction(([made, all]) => document.getElementById('page-hot-home').textContent.includes(`豆包出片 · ${made}/${all}`)
      && document.querySelector('#page-hot-home video'), [i + 1, clips.length], { timeout: limit(60000) });
    if (i + 1 < clips.length) await press(page, '下一个待生成', hot);
  }
  await press(page, '返回', hot);
  await page.waitForFunction(() => appState.currentView === 'creation-teaching');
  await waitTeach(page, `已完成 ${clips.length}/${clips.length} 段镜头视频。`);
}

// From the shots step with every clip made: the episode composed and shown.
export async function composeLesson(page) {
  await press(page, '下一步，合成成片');
  await waitTeach(page, '对白完整');
  await press(page, '合成成片');
  await waitTeach(page, '已提交合成，可以刷新进度查看结果。');
  // Progress is not polled: the learner refreshes until the film is there
  // (composing runs ffmpeg, which takes minutes on a loaded machine).
  // A refresh button gone before its click means the page moved on.
  try {
    await waitUntil(async () => {
      if (await page.locator(`${teach} video`).count()) return true;
      const refresh = page.locator(`${teach} >> text=刷新合成进度`);
      if (await refresh.count()) await refresh.click({ timeout: limit(5000) }).catch(() => {});
      return false;
    }, 240000, 'the composed episode');
  } catch (e) {
    throw new Error(e.message + ': ' + (await page.textContent(teach)));
  }
  await waitTeach(page, '已完成一段对话。');
}
