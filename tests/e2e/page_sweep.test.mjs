// Every view the navigation reaches and the dialogs opened from them, checked
// as a whole in headless Chromium over the real program and a demo server,
// with data made through the page: a series whose episode gives 8 candidate
// frames, a lesson, a comic-drama project, a publishing draft with two
// targets made into tasks, workbench projects, a long video whose composition
// failed on a spoiled clip and a clone project whose share link could not be
// opened. At 1440×900 and 1024×768,
// light and dark, each state passes the checks of sweep.mjs (axe-core, dialog
// buttons in reach, gaps, covered text, chosen tabs, Chinese texts). Escape
// with two dialogs open closes only the top one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeClip } from './demo_server.mjs';
import { limit } from './harness.mjs';
import { closeTop, endSweep, found, go, openBatchPublish, startSweep, sweepEveryLook } from './sweep.mjs';

let session;
let page;

const LONG = { timeout: limit(60000) };
const call = (name, ...args) => page.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
const dialogSel = '[data-frame-dialog] [role="dialog"]';

// The publishing tasks, one with its result recorded and one waiting.
async function openPublishTasks() {
  await openBatchPublish();
  await page.locator('#page-batch-publish [role=tab]', { hasText: '任务记录' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#page-batch-publish tr[data-task-id]').length === 2
    && document.getElementById('page-batch-publish').textContent.includes('打开作品'));
}

async function openSeriesHome() {
  await page.evaluate(() => window.TavioDrama.openSeries(window.__sweep.series));
  await page.waitForFunction(() => appState.currentView === 'drama-series' && document.querySelector('#page-drama-series [data-stage="import"]'));
}

before(async () => {
  session = await startSweep('tavio-sweep-', '13800000021');
  page = session.page;
  // A series of one 4 s episode, imported through the library's dialog; its 8 candidate frames.
  const folder = path.join(session.media, '夜色');
  mkdirSync(folder, { recursive: true });
  makeClip(path.join(folder, '第1集.mp4'), 4);
  await go('viral-drama');
  await page.click('text=＋ 选择视频，开始制作');
  await call('TestQueueDialogAnswers', [folder]);
  await page.click(`${dialogSel} button:has-text("选择剧集文件夹")`);
  await page.waitForFunction(() => appState.currentView === 'drama-series' &&
    /1 集/.test(document.querySelector('#page-drama-series [data-stage="import"]')?.textContent || ''), null, LONG);
  await page.click('#page-drama-series .drama-tab[data-tab="cast"]');
  await page.click('#page-drama-series button:has-text("从画面中选人物")');
  await page.click(`${dialogSel} button:has-text("提取本集候选画面")`);
  await page.waitForFunction((s) => document.querySelectorAll(s + ' .frame-card').length === 8, dialogSel, LONG);
  await closeTop();
  await page.evaluate(async () => { window.__sweep = { series: (await getGoApp().GetDramaLibrary()).series[0].id }; });

  // A comic-drama project with an episode cut into shots.
  await page.evaluate(async () => {
    const app = getGoApp();
    const p = await app.CreateHotDrama('', '雨夜的车站');
    await app.SaveHotDrama(p.id, {
      request: '',
      series: { title: '车站', genre: '悬疑', logline: '雨夜里等一个人', world: '', style: '', characters: [], outline: [] },
      episodes: [{ number: 1, title: '等待', script: '【场景一：站台】\n林夏：你来了', shots: [
        { id: '', duration_seconds: 5, scene: '站台', prompt: '雨夜的站台' },
        { id: '', duration_seconds: 5, scene: '车厢', prompt: '车厢里回头' }] }],
    });
    window.__sweep.hot = p.id;
  });

  // The example lesson, started from the teaching page.
  await go('creation-teaching');
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('以你的方式'));
  await page.click('#page-creation-teaching >> text=跟着学');
  await page.click('text=查看练习');
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('流程示例'));
  await page.click('text=开始制作资产');
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('已采用 0/2 类资产'));

  // Workbench projects of two categories, made in the new-project dialog.
  for (const [category, name] of [['img-to-video', '海边的风'], ['char-replace', '换个主角']]) {
    await page.evaluate((c) => window.openCreateProjectModal(c), category);
    await page.fill('#create-project-name', name);
    await page.click('#modal-create-project button:has-text("创建并进入准备素材")');
    await page.waitForFunction((n) => document.getElementById('wb-title')?.textContent === n, name, LONG);
  }
  await page.evaluate(() => { window.__sweep.project = window.TavioWorkbench.state.projectId; });

  // Publishing drafts with two targets.
  const clip = makeClip(path.join(session.media, '第一集.mp4'), 1);
  await openBatchPublish();
  await call('TestQueueDialogAnswers', [clip]);
  await page.locator('#page-batch-publish').getByRole('button', { name: '批量导入视频', exact: true }).click();
  await page.waitForFunction(() => /已导入/.test(document.getElementById('batch-publish-notice').textContent), null, LONG);
  // Two targets over the draft, confirmed into tasks; one task's result recorded.
  const publish = page.locator('#page-batch-publish');
  for (const [platform, note] of [['douyin', '主号'], ['kuaishou', '']]) {
    await page.selectOption('#page-batch-publish select', platform);
    await page.fill('#page-batch-publish input[maxlength="60"]', note);
    await publish.getByRole('button', { name: '添加目标', exact: true }).click();
  }
  await publish.getByRole('button', { name: /^预览分发/ }).click();
  await publish.getByRole('button', { name: '确认创建任务', exact: true }).click();
  await page.waitForFunction(() => /已创建 2 条任务/.test(document.getElementById('batch-publish-notice').textContent), null, LONG);
  await page.locator('tr[data-task-id]').first().getByRole('button', { name: '登记结果' }).click();
  await page.fill('#page-batch-publish [role=dialog]:visible input', 'https://www.douyin.com/video/1');
  await publish.getByRole('button', { name: '保存为已发布', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '发布结果已保存', null, LONG);

  // A long video whose second clip is spoiled on disk after its import, with
  // the default settings but subtitles: its composition fails.
  const clips = [makeClip(path.join(session.media, '好的.mp4'), 1), makeClip(path.join(session.media, '坏的.mp4'), 1)];
  const long = await call('CreateProject', { category: 'long-video', title: '坏片段', duration: '300 秒', status: '准备素材' });
  const settings = JSON.parse((await call('GetProjectWorkspace', long.id)).project.settings_json || '{}');
  await call('UpdateWorkflowSettings', long.id, JSON.stringify({ ...settings, subtitles_enabled: false }));
  await call('TestQueueDialogAnswers', [clips.join('\n')]);
  const assets = await call('ChooseAndImportProjectAssets', long.id, 'storyboard-video', true);
  for (const a of assets) {
    const sb = await call('CreateStoryboard', { project_id: long.id, duration_seconds: 2, status: 'pending' });
    await call('AttachAssetToStoryboard', long.id, a.id, sb.id, 'video');
  }
  writeFileSync(path.join(await call('GetStoragePath'), assets[1].path), 'not a video');
  await call('CreateOfflinePlan', long.id);
  await page.waitForFunction(async (id) => {
    const tasks = (await getGoApp().GetProjectWorkspace(id)).tasks || [];
    return tasks.some((t) => t.kind === 'compose_normalized' && t.status === 'failed')
      && tasks.every((t) => ['succeeded', 'failed', 'canceled'].includes(t.status));
  }, long.id, { ...LONG, polling: 250 });
  await page.evaluate((id) => { window.__sweep.long = id; }, long.id);

  // A clone project whose share link cannot be opened.
  const clone = await call('CreateProject', { category: 'video-clone', title: '打不开的链接', duration: '15 秒', status: '获取视频' });
  await call('StartCloneFetch', clone.id, 'https://v.douyin.com/AbCdEf/');
  await page.waitForFunction(async (id) => (await getGoApp().GetCloneProject(id)).fetch?.stage === 'failed', clone.id, { ...LONG, polling: 250 });
  await page.evaluate((id) => { window.__sweep.clone = id; }, clone.id);
  await go('home');
});

after(endSweep);

// The dialogs reached from the views, each opened and left by its own road.
const DIALOGS = [
  ['the sign-in dialog', async () => {
    await go('home');
    await page.evaluate(() => openLoginModal(false));
    await page.waitForSelector('#modal-login:not(.hidden)');
  }, () => page.evaluate(() => closeAllModals())],
  ['the support dialog', async () => {
    await page.evaluate(() => openSupportDialog());
    await page.waitForSelector('#modal-support:not(.hidden)');
  }, () => page.evaluate(() => closeAllModals())],
  ['the update question and its progress', async () => {
    page.evaluate(() => confirmDesktopUpdate({ version_name: '2.0.0' }, true));
    await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
  }, () => closeTop()],
  ['the update progress', async () => {
    await page.evaluate(() => { openDesktopUpdateModal(); updateModal.state = 'shown'; });
    await page.waitForSelector('#desktop-update-modal:not(.hidden)');
  }, () => page.evaluate(() => closeDesktopUpdateModal())],
  ['the new-project dialog', async () => {
    await page.evaluate(() => window.openCreateProjectModal('img-to-video'));
    await page.waitForSelector('#modal-create-project:not(.hidden)');
  }, () => page.evaluate(() => closeAllModals())],
  ['the candidate frames', async () => {
    await openSeriesHome();
    await page.click('#page-drama-series .drama-tab[data-tab="cast"]');
    await page.click('#page-drama-series button:has-text("从画面中选人物")');
    await page.waitForFunction((s) => document.querySelectorAll(s + ' .frame-card').length === 8, dialogSel);
  }, () => closeTop()],
  ['the crop dialog over the frames', async () => {
    await page.click('#page-drama-series button:has-text("从画面中选人物")');
    await page.click(`${dialogSel} .frame-card >> nth=0`);
    await page.waitForSelector(`${dialogSel} canvas`);
  }, async () => {
    await closeTop();
    await closeTop();
  }],
  ['the comic-drama re-split question', async () => {
    await page.evaluate(() => window.TavioHot.open(window.__sweep.hot));
    await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('复制全部'));
    await page.click('text=1 剧本');
    await page.click('#page-hot-home button:has-text("重新拆分镜")');
    await page.waitForSelector(dialogSel);
  }, () => closeTop()],
  ['the publishing text editor', async () => {
    await openBatchPublish();
    await page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' }).click();
    await page.locator('tr[data-draft-id]').first().getByRole('button', { name: '编辑' }).click();
    await page.waitForSelector('#page-batch-publish [role=dialog]:not(.hidden)');
  }, () => page.locator('#page-batch-publish [role=dialog]:not(.hidden)').getByRole('button', { name: '取消' }).click()],
  ['the publishing result form', async () => {
    await openPublishTasks();
    await page.locator('#page-batch-publish tr[data-task-id]').getByRole('button', { name: '登记结果', exact: true }).click();
    await page.waitForSelector('#page-batch-publish [role=dialog]:not(.hidden)');
  }, () => page.locator('#page-batch-publish [role=dialog]:not(.hidden)').getByRole('button', { name: '取消' }).click()],
  ['the storage folder question of the browser road', async () => {
    await go('mine');
    await page.click('#change-storage-button');
    await page.waitForSelector('dialog[data-tavio-choice]');
    const said = await page.textContent('#change-storage-button');
    if (said !== '更改位置') found.push(`the storage button reads "${said}" while the folder is asked`);
  }, async () => {
    await page.click('dialog[data-tavio-choice] button:has-text("取消")');
    await page.waitForFunction(() => !document.getElementById('change-storage-button').disabled);
  }],
];

async function views() {
  const routes = await page.evaluate(() => Array.from(new Set(Array.from(document.querySelectorAll('[data-design-route]'), (e) => e.dataset.designRoute))));
  const out = routes.map((r) => [r, () => go(r)]);
  out.push(['the series home', openSeriesHome]);
  out.push(['the comic-drama project', async () => {
    await page.evaluate(() => window.TavioHot.open(window.__sweep.hot));
    await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('复制全部'));
  }]);
  out.push(['the lesson', async () => {
    await go('creation-teaching');
    const lesson = page.locator('#page-creation-teaching').getByRole('button', { name: /示例练习/ }).first();
    if (await lesson.count()) await lesson.click();
    await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('已采用'));
  }]);
  out.push(['the workbench', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.project));
    await page.waitForFunction(() => appState.currentView === 'project-workbench' && document.getElementById('wb-title'));
  }]);
  out.push(['batch publishing', async () => {
    await openBatchPublish();
    await page.locator('#page-batch-publish [role=tab]').first().click();
  }]);
  out.push(['batch publishing\'s task records', openPublishTasks]);
  out.push(['the failed composition', async () => {
    await page.evaluate(() => window.TavioLong.open(window.__sweep.long));
    await page.waitForFunction(() => appState.currentView === 'long-home'
      && document.querySelector('#page-long-home [data-stage="compose"]')?.dataset.state === 'error');
  }]);
  out.push(['the failed tasks of the workbench', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.long));
    await page.waitForFunction(() => appState.currentView === 'project-workbench' && document.querySelector('#page-project-workbench [data-task-id][data-status="failed"]'));
  }]);
  out.push(['the failed fetch of a share link', async () => {
    await page.evaluate(() => window.TavioClone.open(window.__sweep.clone));
    await page.waitForFunction(() => appState.currentView === 'clone-home' && document.querySelector('.clone-stage[data-stage="source"]')?.dataset.state === 'error');
  }]);
  return out;
}

sweepEveryLook(views, DIALOGS);

test('Escape closes only the top dialog', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await go('home');
  await page.evaluate(() => {
    const context = window.TavioDrama.context;
    window.__outer = context.dialog('外层', '第一个对话框', [
      { text: '再问一次', kind: 'primary', run: async () => { window.__inner = context.confirm('内层', '第二个对话框'); return false; } },
      { text: '关闭', value: 'closed' },
    ]);
  });
  await page.click(`${dialogSel} button:has-text("再问一次")`);
  await page.waitForFunction(() => document.querySelectorAll('[data-frame-dialog]').length === 2);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('[data-frame-dialog]').length === 1);
  assert.equal(await page.evaluate(() => window.__inner), false);
  assert.match(await page.textContent(dialogSel), /第一个对话框/);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('[data-frame-dialog]').length === 0);
  assert.equal(await page.evaluate(() => window.__outer), null);
});
