// Every view the navigation reaches and the dialogs opened from them, checked
// as a whole in headless Chromium over the real program and a demo server,
// with data made through the page: a series whose episode gives 8 candidate
// frames, a lesson, a comic-drama project, a publishing draft with two
// targets made into tasks, workbench projects (an older viral-drama one with
// a file of every kind, seen while the media tool is broken), a long video
// whose composition failed on a spoiled clip and a clone project whose share
// link could not be opened. At 1440×900 and 1024×768,
// light and dark, each state passes the checks of sweep.mjs (axe-core, dialog
// buttons in reach, gaps, covered text, list items in line, chosen tabs,
// Chinese texts), as do the navigation drawer, the account menu, the status
// lines of the creation workshop and copywriting, and batch publishing as it
// first opens; each dialog works by keyboard (the focus stays in it, Escape
// closes it, the focus goes back to its opener). Escape with two dialogs open
// closes only the top one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { makeClip, makePNG } from './demo_server.mjs';
import { limit, takesKeys } from './harness.mjs';
import { showLessonByTitle } from './lesson_walk.mjs';
import { holdCall } from './record_edits.mjs';
import {
  closeTop, endSweep, found, go, inspect, markInTop, openBatchPublish, pressEveryAction, saidFaults, settle, startSweep, sweepEveryLook,
} from './sweep.mjs';

let session;
let page;
const firstOpened = [];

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

// The series home, once a run of its steps pressed before has asked for the
// speech model (it asks on its way when the home opens again): answers
// whether it asked, the question closed unless `keep`.
async function openSeriesHomeAsked(keep = false) {
  await openSeriesHome();
  await settle();
  const asked = page.locator(dialogSel).filter({ hasText: '语音识别模型' });
  if (!(await asked.count())) return false;
  if (!keep) await closeTop();
  return true;
}

// A new video of the sweep's series in the drama editor, at its 生成视频 step.
async function openEditorGenerate(title) {
  await page.evaluate(async (t) => {
    const v = await getGoApp().CreateDramaVideo(window.__sweep.series, t, 60);
    await window.TavioDrama.openVideo(v.id);
  }, title);
  await page.waitForSelector('#page-drama-video .drama-editor');
  await page.locator('#page-drama-video .drama-stepper button', { hasText: '生成视频' }).click();
  await page.waitForSelector('#page-drama-video .drama-generate');
}

// The program's ffmpeg: Debian's, until the sweep breaks it for one view
// (it then fails at once with a line of its own, as a damaged install does).
const tools = mkdtempSync(path.join(tmpdir(), 'tavio-sweep-tools-'));
const brokenMark = path.join(tools, 'broken');
writeFileSync(path.join(tools, 'ffmpeg'), `#!/bin/sh\nif [ -e '${brokenMark}' ]; then echo 'broken tool' >&2; exit 1; fi\n`
  + `exec '${execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim()}' "$@"\n`);
chmodSync(path.join(tools, 'ffmpeg'), 0o755);
const breakTool = (broken) => {
  if (broken) writeFileSync(brokenMark, '');
  else if (existsSync(brokenMark)) rmSync(brokenMark);
};
const BROKEN_TOOL_VIEW = 'the workbench with a file of every kind, its media tool broken';

before(async () => {
  session = await startSweep('tavio-sweep-', '13800000021', { TAVIO_FFMPEG_PATH: tools });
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

  // Publishing drafts with two targets. The page is read once as it first
  // opens, before any of its tabs is pressed.
  const clip = makeClip(path.join(session.media, '第一集.mp4'), 1);
  await openBatchPublish();
  await inspect('batch publishing as first opened', true);
  firstOpened.push(...found.splice(0));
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

  // An older viral-drama project with a file of every kind and a storyboard
  // cut from its source video.
  const files = path.join(session.media, '素材');
  mkdirSync(files, { recursive: true });
  const tone = (file) => {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=f=440:d=1', file]);
    return file;
  };
  writeFileSync(path.join(files, '台词.srt'), '1\n00:00:00,000 --> 00:00:01,000\n你来了\n');
  const kinds = [
    ['source-video', makeClip(path.join(files, '原片.mp4'), 1)],
    ['reference-image', makePNG(path.join(files, '参考图.png'))],
    ['voice-sample', tone(path.join(files, '声音样本.wav'))],
    ['character-reference', makePNG(path.join(files, '林夏.png'), 'blue')],
    ['product-reference', makePNG(path.join(files, '产品.png'), 'green')],
    ['storyboard-video', makeClip(path.join(files, '分镜.mp4'), 1)],
    ['storyboard-audio', tone(path.join(files, '配音.wav'))],
    ['storyboard-first-frame', makePNG(path.join(files, '首帧.png'), 'yellow')],
    ['subtitle', path.join(files, '台词.srt')],
  ];
  const older = await call('CreateProject', { category: 'viral-drama', title: '早先的剧集', duration: '60 秒', status: '准备素材' });
  const imported = [];
  for (const [role, file] of kinds) imported.push(await call('ImportAssetPath', older.id, role, file));
  const shot = await call('CreateStoryboard', { project_id: older.id, duration_seconds: 2, status: 'pending' });
  await call('AttachAssetToStoryboard', older.id, imported[0].id, shot.id, 'source');
  await page.evaluate((id) => { window.__sweep.older = id; }, older.id);

  // A viral-drama project planned offline, its tasks ended; a second
  // storyboard without a source range then makes its next plan refused.
  const planned = await call('CreateProject', { category: 'viral-drama', title: '排好的剧集', duration: '60 秒', status: '准备素材' });
  const plannedSource = await call('ImportAssetPath', planned.id, 'source-video', makeClip(path.join(files, '排好的原片.mp4'), 1));
  const plannedSettings = JSON.parse((await call('GetProjectWorkspace', planned.id)).project.settings_json || '{}');
  await call('UpdateWorkflowSettings', planned.id, JSON.stringify({ ...plannedSettings, subtitles_enabled: false }));
  await call('CreateStoryboard', { project_id: planned.id, duration_seconds: 1, status: 'pending', source_asset_id: plannedSource.id,
    source_start_seconds: 0, source_duration_seconds: 1 });
  await call('CreateOfflinePlan', planned.id);
  await page.waitForFunction(async (id) => {
    const tasks = (await getGoApp().GetProjectWorkspace(id)).tasks || [];
    return tasks.some((t) => t.kind === 'cut_segment') && tasks.every((t) => ['succeeded', 'failed', 'canceled'].includes(t.status));
  }, planned.id, { ...LONG, polling: 250 });
  await call('CreateStoryboard', { project_id: planned.id, duration_seconds: 1, status: 'pending' });
  await page.evaluate((id) => { window.__sweep.planned = id; }, planned.id);

  // A clone project whose share link cannot be opened.
  const clone = await call('CreateProject', { category: 'video-clone', title: '打不开的链接', duration: '15 秒', status: '获取视频' });
  await call('StartCloneFetch', clone.id, 'https://v.douyin.com/AbCdEf/');
  await page.waitForFunction(async (id) => (await getGoApp().GetCloneProject(id)).fetch?.stage === 'failed', clone.id, { ...LONG, polling: 250 });
  await page.evaluate((id) => { window.__sweep.clone = id; }, clone.id);
  await go('home');
});

after(async () => {
  await endSweep();
  rmSync(tools, { recursive: true, force: true });
});

// The drawer opens under the pointer at its handle; once it stands open, a
// click on the handle (where it is now) pins it: it stays with the pointer
// gone. A second click closes it, and it stays closed with the pointer still there.
const drawerStill = () => page.waitForFunction(() => {
  const d = document.getElementById('design-drawer');
  const left = d.getBoundingClientRect().left;
  const still = window.__drawerLeft === left;
  window.__drawerLeft = left;
  return still && (d.dataset.open === 'true' ? left === 0 : left < 0);
}, null, { timeout: limit(30000), polling: 100 });

async function openDrawerPinned() {
  await go('home');
  await page.hover('#design-drawer-handle');
  await page.waitForSelector('#design-drawer[data-open="true"]', { timeout: limit(30000) });
  await drawerStill();
  await page.click('#design-drawer-handle');
  const size = page.viewportSize();
  await page.mouse.move(size.width - 2, size.height - 2);
  await drawerStill();
  assert.equal(await page.getAttribute('#design-drawer', 'data-open'), 'true', 'the click on the handle pins the drawer open');
}

async function closeDrawerByHandle() {
  await page.click('#design-drawer-handle');
  await page.waitForSelector('#design-drawer[data-open="false"]', { timeout: limit(30000) });
  await drawerStill();
  assert.equal(await page.getAttribute('#design-drawer', 'data-open'), 'false');
  // The pointer gone from the drawer and back over its edge: hover opens it again, for as long as it stays.
  const size = page.viewportSize();
  await page.mouse.move(size.width / 2, size.height / 2, { steps: 4 });
  await page.mouse.move(8, size.height / 2, { steps: 4 });
  await page.waitForSelector('#design-drawer[data-open="true"]', { timeout: limit(30000) });
  await page.mouse.move(size.width - 2, size.height - 2, { steps: 4 });
  await page.waitForSelector('#design-drawer[data-open="false"]', { timeout: limit(30000) });
  await drawerStill();
}

// The dialogs reached from the views, each opened and left by its own road.
const DIALOGS = [
  ['the navigation drawer', openDrawerPinned, closeDrawerByHandle],
  ['the account menu', async () => {
    await page.click('#account-menu-button');
    await page.waitForSelector('#account-menu:not(.hidden)');
  }, async () => {
    await page.click('#account-menu-button');
    await page.waitForSelector('#account-menu.hidden', { state: 'attached' });
  }],
  ['the sign-in dialog', async () => {
    await go('home');
    await page.evaluate(() => openLoginModal(false));
    await page.waitForSelector('#modal-login:not(.hidden)');
  }, () => page.evaluate(() => closeAllModals())],
  ['the support dialog', async () => {
    await page.evaluate(() => openSupportDialog());
    await page.waitForSelector('#modal-support:not(.hidden)');
  }, () => page.evaluate(() => closeAllModals())],
  // A release the client installs itself, asked about first; installing it fails.
  ['the update question and its progress', async () => {
    await page.evaluate(() => {
      applyDesktopRelease({ version_name: '2.0.0', download_url: 'https://example.com/tavio-2.0.0.zip', sha256: 'ab'.repeat(32) }).catch(() => {});
    });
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
    await openSeriesHomeAsked();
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
  }, () => closeTop()],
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
  ['the writing request of copywriting', async () => {
    await go('copywriting');
    await page.fill('#copy-topic', '雨夜的车站');
    await page.click('#copy-review');
    await page.waitForSelector('#copy-dialog:not(.hidden)');
  }, () => page.click('#copy-dialog-back')],
  ['a library tour', async () => {
    await go('viral-drama');
    await page.locator('#page-viral-drama').getByRole('button', { name: '看引导', exact: true }).click();
    await page.waitForSelector('#tavio-tour');
  }, async () => {
    await page.locator('#tavio-tour').getByRole('button', { name: '跳过', exact: true }).click();
    await page.waitForSelector('#tavio-tour', { state: 'detached' });
  }],
  ['a worked example', async () => {
    await go('viral-drama');
    await page.locator('#page-viral-drama').getByRole('button', { name: '看示例', exact: true }).click();
    await page.waitForSelector('#tavio-demo');
  }, async () => {
    await page.locator('#tavio-demo').getByRole('button', { name: '关闭示例', exact: true }).click();
    await page.waitForSelector('#tavio-demo', { state: 'detached' });
  }],
  ['the speech dialog from the series home', async () => {
    if ((await page.evaluate(() => getGoApp().GetSpeechSettings())).configured) return;
    if (await openSeriesHomeAsked(true)) return;
    await page.locator('#page-drama-series [data-stage="speech"]').getByRole('button', { name: /^(识别台词|继续识别|重试)$/ }).click();
    await page.waitForSelector(dialogSel);
  }, () => closeTop()],
  // The browser road opens its file chooser only right after a press; a
  // choice that comes later is asked in a small dialog of its own. The press
  // is made to be long ago (else the sweep waits five seconds each time).
  ['the file choice of the browser road, asked after the press', async () => {
    await openBatchPublish();
    await page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' }).click();
    await page.evaluate(() => Object.defineProperty(navigator.userActivation, 'isActive', { configurable: true, get: () => false }));
    try {
      await page.locator('#page-batch-publish').getByRole('button', { name: '批量导入视频', exact: true }).click();
      await page.waitForSelector('dialog[data-tavio-choice]');
    } finally {
      await page.evaluate(() => delete navigator.userActivation.isActive);
    }
  }, async () => {
    await page.click('dialog[data-tavio-choice] button:has-text("取消")');
    await page.waitForFunction(() => !document.querySelector('dialog[data-tavio-choice]')
      && !document.querySelector('#page-batch-publish [aria-busy="true"]'), null, { timeout: limit(10000) });
  }],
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
    // At its assets' step, wherever a press on the teaching page left it.
    await showLessonByTitle(page, (await page.evaluate(() => getGoApp().ListTeachingProjects())).find((x) => x.example).project.title);
    await page.locator('#page-creation-teaching').getByRole('button', { name: '2 生成人物与环境资产', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('已采用'));
  }]);
  out.push(['the workbench', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.project));
    await page.waitForFunction(() => appState.currentView === 'project-workbench' && document.getElementById('wb-title'));
  }]);
  out.push([BROKEN_TOOL_VIEW, async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.older));
    await page.waitForFunction(() => appState.currentView === 'project-workbench'
      && document.querySelectorAll('#page-project-workbench [data-asset-id]').length === 9
      && document.querySelector('#page-project-workbench [data-storyboard-id]')
      && /不会伪造输出/.test(document.getElementById('wb-media')?.textContent || '')
      && !document.getElementById('wb-info')?.classList.contains('hidden'), null, LONG);
  }]);
  out.push(['batch publishing', async () => {
    await openBatchPublish();
    await page.locator('#page-batch-publish [role=tab]').first().click();
  }]);
  out.push(['batch publishing\'s task records', openPublishTasks]);
  // The status lines of the creation workshop and copywriting, said and refused.
  const said = async (field, value, save, line, text) => {
    await page.fill(field, value);
    await page.click(save);
    await page.waitForFunction(([id, t]) => document.getElementById(id).textContent === t, [line, text]);
  };
  const workshop = async () => {
    await go('creation-image');
    // The workshop asks for a purpose before its fields show.
    if (!(await page.locator('#creation-idea').count())) await page.locator('.creation-purpose-card').first().click();
  };
  out.push(['the image workshop refusing an empty draft', async () => {
    await workshop();
    await said('#creation-idea', '', '#creation-save-draft', 'creation-notice', '请输入创作想法或提示词');
  }]);
  out.push(['the image workshop with its draft saved', async () => {
    await workshop();
    await said('#creation-idea', '海边的猫', '#creation-save-draft', 'creation-notice', '草稿已保存到「我的作品」。');
  }]);
  out.push(['copywriting refusing an empty draft', async () => {
    await go('copywriting');
    await page.fill('#copy-draft', '');
    await said('#copy-topic', '', '#copy-save', 'copy-status', '请输入选题或稿件。');
  }]);
  out.push(['copywriting with its draft saved', () => said('#copy-topic', '早餐店开业', '#copy-save', 'copy-status', '草稿已保存到「我的作品」。')]);
  out.push(['the failed composition', async () => {
    await page.evaluate(() => window.TavioLong.open(window.__sweep.long));
    await page.waitForFunction(() => appState.currentView === 'long-home'
      && document.querySelector('#page-long-home [data-stage="compose"]')?.dataset.state === 'error');
  }]);
  out.push(['the failed tasks of the workbench', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.long));
    await page.waitForFunction(() => appState.currentView === 'project-workbench' && document.querySelector('#page-project-workbench [data-task-id][data-status="failed"]'));
  }]);
  out.push(['the tasks of an offline plan in the workbench', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.planned));
    await page.waitForFunction(() => appState.currentView === 'project-workbench'
      && document.querySelectorAll('#page-project-workbench [data-task-id]').length >= 3);
  }]);
  out.push(['the failed fetch of a share link', async () => {
    await page.evaluate(() => window.TavioClone.open(window.__sweep.clone));
    await page.waitForFunction(() => appState.currentView === 'clone-home' && document.querySelector('.clone-stage[data-stage="source"]')?.dataset.state === 'error');
  }]);
  // The media tool is broken for its one view only.
  return out.map(([name, open]) => [name, async () => {
    breakTool(name === BROKEN_TOOL_VIEW);
    await open();
  }]);
}

test('batch publishing as first opened passes the checks', () => {
  assert.deepEqual(firstOpened, []);
});

// Paths no page sends but the bridge takes, and storage folders the road
// hands on: each refusal says what was given, in a sentence the page can show.
test('an empty import path and refused storage folders are told in sentences of the page', async () => {
  // A move is refused while a task of the views swept before still writes
  // its output ("…完成后再更改位置"): asked again once that has ended.
  const said = await page.evaluate(async ([id, wait]) => {
    const told = async (call) => {
      for (const end = Date.now() + wait; ;) {
        try {
          await call();
          return 'accepted';
        } catch (e) {
          const text = readErrorMessage(e);
          if (!text.endsWith('完成后再更改位置') || Date.now() > end) return text;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    };
    const app = getGoApp();
    return [
      await told(() => app.ImportAssetPath(id, 'source-video', '')),
      await told(() => app.MigrateStoragePath('/tmp/新\u0007位置')),
      await told(() => app.MigrateStoragePath('/proc/self')),
    ];
  }, [await page.evaluate(() => window.__sweep.older), limit(60000)]);
  assert.deepEqual(said, ['要导入的文件路径为空', '文件夹路径中不能有换行、制表符等控制字符', '所选文件夹 /proc/self 不能存放文件，请换一个位置']);
  // Refused offline plans name fields and roles as the workbench does.
  const refused = await page.evaluate(async (id) => {
    const told = async (p) => { try { await p; return 'accepted'; } catch (e) { return readErrorMessage(e); } };
    const app = getGoApp();
    const bare = await app.CreateProject({ category: 'viral-drama', title: '没有来源的分镜', duration: '60 秒', status: '准备素材' });
    const settings = JSON.parse((await app.GetProjectWorkspace(bare.id)).project.settings_json || '{}');
    await app.UpdateWorkflowSettings(bare.id, JSON.stringify({ ...settings, subtitles_enabled: false }));
    await app.CreateStoryboard({ project_id: bare.id, duration_seconds: 1, status: 'pending' });
    return [await told(app.CreateOfflinePlan(bare.id)), await told(app.CreateOfflinePlan(id))];
  }, await page.evaluate(() => window.__sweep.project));
  assert.deepEqual(refused, ['分镜 1 缺少来源视频、来源开始秒或来源时长秒', '人物替换必须选择人物参考图']);
  for (const text of refused) assert.deepEqual(saidFaults(text), [], text);
  // The folder named is the user's own.
  for (const text of said) assert.deepEqual(saidFaults(text).filter((f) => f !== 'a machine path' || !text.includes('/proc/self ')), [], text);
});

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

// What the page shows now, with the frame's dialogs over it: the buttons
// (with their state) and the lines of text.
function pageNow() {
  const parts = [document.getElementById('design-main'), ...document.querySelectorAll('[data-frame-dialog]')];
  const visible = (e) => e.getClientRects().length > 0 && !e.closest('.hidden, [hidden]');
  const buttons = parts.flatMap((p) => Array.from(p.querySelectorAll('button'))).filter(visible).map((b) =>
    (b.textContent || b.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ')
    + (b.disabled ? ' (disabled)' : '') + (b.getAttribute('aria-busy') === 'true' ? ' (busy)' : ''));
  const lines = parts.flatMap((p) => p.innerText.split('\n')).map((l) => l.trim()).filter(Boolean);
  return { buttons, lines };
}

// Counts the bound calls by name as they end, and the toasts shown.
async function watchCalls() {
  await page.evaluate(() => {
    if (window.__ended) return;
    window.__ended = {};
    window.__open = 0;
    const pass = window.fetch;
    window.fetch = function (input, init) {
      const url = String(typeof input === 'string' || input instanceof URL ? input : input.url);
      const m = /\/__tavio\/call\/([A-Za-z]+)/.exec(url);
      if (!m) return pass.call(this, input, init);
      window.__open += 1;
      return pass.call(this, input, init).finally(() => {
        window.__open -= 1;
        window.__ended[m[1]] = (window.__ended[m[1]] || 0) + 1;
      });
    };
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__toasts.push(n.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
}

// Presses `press` with the choice it opens cancelled; answers how the page
// differs from before (buttons gone, added or disabled, lines added, toasts).
async function cancelChoice(press, method) {
  await settle();
  const before = await page.evaluate(pageNow);
  const ended = await page.evaluate((m) => window.__ended[m] || 0, method);
  await page.evaluate(() => { window.__toasts = []; });
  await call('TestQueueDialogAnswers', ['']);
  await press();
  const end = Date.now() + limit(20000);
  while (await page.evaluate(([m, n]) => (window.__ended[m] || 0) <= n || window.__open > 0, [method, ended])) {
    if (Date.now() > end) return [`${method} was not called, or did not end`];
    await page.waitForTimeout(20);
  }
  await settle();
  const after = await page.evaluate(pageNow);
  const faults = [];
  const missing = before.buttons.filter((b) => !after.buttons.includes(b));
  const added = after.buttons.filter((b) => !before.buttons.includes(b));
  if (missing.length || added.length) faults.push(`buttons gone: [${missing.join(', ')}], new: [${added.join(', ')}]`);
  const lines = after.lines.filter((l) => !before.lines.includes(l));
  if (lines.length) faults.push(`new text: ${lines.join(' | ').slice(0, 200)}`);
  const toasts = await page.evaluate(() => window.__toasts);
  if (toasts.length) faults.push(`toasts: ${toasts.join(' | ')}`);
  return faults;
}

const main = () => page.locator('#design-main');
const mainButton = (name) => main().getByRole('button', { name, exact: true }).first();

// Every button that opens a file choice, a folder question or a save, on the
// page it is on: [what, open the page, press it, the bound call it makes].
const CHOICES = [
  ['the drama library: 新建剧集 → 选择剧集文件夹', () => go('viral-drama'), async () => {
    await page.click('text=＋ 选择视频，开始制作');
    await page.click(`${dialogSel} button:has-text("选择剧集文件夹")`);
  }, 'ChooseDramaSource'],
  ['the drama library: 新建剧集 → 选择视频文件', () => go('viral-drama'), async () => {
    await page.click('text=＋ 选择视频，开始制作');
    await page.click(`${dialogSel} button:has-text("选择视频文件")`);
  }, 'ChooseDramaSource'],
  ['the drama editor: 用本地视频', async () => {
    await openEditorGenerate('取消选择');
  }, () => mainButton('用本地视频').click(), 'ChooseDramaSegment'],
  ['a clone project: 上传本地视频', async () => {
    await page.evaluate(async () => {
      const p = await getGoApp().CreateProject({ category: 'video-clone', title: '视频复刻', duration: '15 秒', status: '获取视频' });
      await window.TavioClone.open(p.id);
    });
    await main().getByRole('button', { name: '上传本地视频', exact: true }).first().waitFor();
  }, () => mainButton('上传本地视频').click(), 'ImportCloneLocalVideo'],
  ['the workbench: 原生选择并安全导入', async () => {
    await page.evaluate(() => window.TavioWorkbench.open(window.__sweep.project));
    await page.waitForFunction(() => appState.currentView === 'project-workbench' && document.getElementById('wb-title'));
  }, () => mainButton('原生选择并安全导入').click(), 'ChooseAndImportProjectAssets'],
  ['the workbench: 选择人物图并添加', () => page.fill('#wb-char-name', '林夏'), () => mainButton('选择人物图并添加').click(),
    'ChooseAndAddCharacter'],
  // A cancelled choice keeps this dialog open, as it was.
  ['the series home: 添加本地图片 → 选择图片并添加', async () => {
    await openSeriesHome();
    await page.click('#page-drama-series .drama-tab[data-tab="cast"]');
    await mainButton('添加本地图片').click();
    await page.locator(`${dialogSel} input`).first().fill('林夏');
  }, () => page.click(`${dialogSel} button:has-text("选择图片并添加")`), 'ChooseAndAddCharacter'],
  ['the lesson: 选择参考图', async () => {
    await go('creation-teaching');
    const lesson = page.locator('#page-creation-teaching').getByRole('button', { name: /示例练习/ }).first();
    if (await lesson.count()) await lesson.click();
    await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('已采用'));
  }, () => mainButton('选择参考图').click(), 'ChooseTeachingReferences'],
  ['batch publishing: 批量导入视频', async () => {
    await openBatchPublish();
    await page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' }).click();
  }, () => page.locator('#page-batch-publish').getByRole('button', { name: '批量导入视频', exact: true }).click(),
  'ChooseAndImportPublishVideos'],
  ['我的: 更改位置', () => go('mine'), () => page.click('#change-storage-button'), 'ChooseAndMigrateStorageLocation'],
];

test('a cancelled file choice, folder question or save leaves every page as it was', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.evaluate(() => applyAppearance(false));
  await watchCalls();
  const faults = [];
  for (const [name, open, press, method] of CHOICES) {
    await open();
    for (const f of await cancelChoice(press, method)) faults.push(`${name}: ${f}`);
    if (await page.evaluate(() => document.querySelectorAll('[data-frame-dialog]').length)) await closeTop();
  }
  assert.deepEqual(faults, []);
});

test('a folder given by a relative path on the browser road is refused in its dialog, and the button is back', async () => {
  await go('mine');
  await page.click('#change-storage-button');
  const ask = page.locator('dialog[data-tavio-choice]');
  await ask.waitFor();
  await page.keyboard.type('data/新位置');
  await page.keyboard.press('Enter');
  await ask.getByRole('alert').filter({ hasText: '请填写本机文件夹的完整路径' }).waitFor();
  assert.equal(await ask.locator('input').inputValue(), 'data/新位置', 'what the user wrote stays');
  await ask.getByRole('button', { name: '取消', exact: true }).click();
  await ask.waitFor({ state: 'detached' });
  // The button is back, with the focus on it.
  await page.waitForFunction(() => {
    const b = document.getElementById('change-storage-button');
    return !b.disabled && b.textContent === '更改位置' && b.getAttribute('aria-busy') !== 'true' && document.activeElement === b;
  }, null, { timeout: limit(10000) });
});

test('the browser road\'s own folder dialog, opened by Enter, takes no stray Enter: only a folder typed there is answered, and Escape asks first', async () => {
  await go('mine');
  const answers = [];
  const counted = (r) => { if (r.url().includes('/__tavio/choice/')) answers.push(r.postData() || ''); };
  page.on('request', counted);
  try {
    await page.locator('#change-storage-button').focus();
    await takesKeys(page);
    const pressedAt = Date.now();
    await page.keyboard.press('Enter');
    const ask = page.locator('dialog[data-tavio-choice]');
    await ask.waitFor();
    for (const at of [0, 150, 400]) {
      const wait = pressedAt + at - Date.now();
      if (wait > 0) await page.waitForTimeout(wait);
      await page.keyboard.press('Enter');
    }
    await page.keyboard.type('data/新位置');
    await page.keyboard.press('Enter');
    await ask.getByRole('alert').filter({ hasText: '请填写本机文件夹的完整路径' }).waitFor();
    assert.equal(answers.length, 1, 'only the typed folder is answered');
    assert.match(answers[0], /data\/新位置/);
    await page.keyboard.press('Escape');
    const question = page.locator('dialog[data-tavio-choice]', { hasText: '放弃输入的文件夹吗？' });
    await question.waitFor();
    await question.getByRole('button', { name: '放弃修改', exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.getElementById('change-storage-button').getAttribute('aria-busy') !== 'true', null, LONG);
  } finally {
    page.off('request', counted);
  }
});

// ---- the focus, by keyboard ----

// Whether the focus is on what `want` names: an id, a button's text, within
// a part of the page, or matching a selector.
function focusIs(want) {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return false;
  if (want.id && a.id !== want.id && !(want.ids || []).includes(a.id)) return false;
  if (want.text && (a.textContent || '').trim() !== want.text) return false;
  if (want.within && !a.closest(want.within)) return false;
  if (want.selector && !a.matches(want.selector)) return false;
  return a.getClientRects().length > 0 && !a.disabled;
}

// Waits until the focus is where `want` says; answers the fault, or null.
async function focusLands(what, want, ms = 60000) {
  try {
    await page.waitForFunction(focusIs, want, { timeout: limit(ms), polling: 50 });
    return null;
  } catch (e) {
    const now = await page.evaluate(() => {
      const a = document.activeElement;
      return !a || a === document.body ? 'the page body' : `${a.tagName.toLowerCase()} "${(a.textContent || a.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
    });
    return `${what}: the focus is on ${now}`;
  }
}

// Puts the focus on the control and presses Enter.
async function pressByKey(locator) {
  await locator.focus();
  await takesKeys(page);
  await page.keyboard.press('Enter');
}

async function openDraftsTab() {
  await openBatchPublish();
  await page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' }).click();
  await page.locator('#page-batch-publish tr[data-draft-id]').first().waitFor();
}

// Where the focus went wrong on the way of a road (a road answers only where it ends).
const roadFaults = [];

// Lets a held call through and takes its hold away once it has answered
// (taken away sooner, the call would be let go twice).
async function letGo(call, method) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/__tavio/call/' + method), LONG);
  call.release();
  await answered;
  await page.unroute('**/__tavio/call/' + method);
}

// A running action, pressed by Enter and, once it ended, clicked a second
// time: the focus stays on it while its call is held, and after.
async function pressWhileRunning(what, control, method, before = async () => {}) {
  const text = (await control.textContent()).trim();
  for (const how of ['Enter', 'a second click']) {
    await before();
    await control.evaluate((e) => { e.dataset.sweepRunning = ''; });
    const call = await holdCall(page, method);
    if (how === 'Enter') await pressByKey(control);
    else await control.click();
    await call.held;
    const during = await focusLands(`${what}, pressed by ${how}, while it runs`, { selector: '[data-sweep-running]' }, 2000);
    if (during) roadFaults.push(during);
    await letGo(call, method);
    await settle();
    // What it opened (an update question) is closed first.
    for (let i = 0; i < 3 && (await page.evaluate(() => window.frameDialogs.count() > 0)); i += 1) await closeTop();
    const after = await focusLands(`${what}, pressed by ${how}, after it ran`, { text }, 10000);
    if (after) roadFaults.push(after);
    await page.evaluate(() => document.querySelectorAll('[data-sweep-running]').forEach((e) => delete e.dataset.sweepRunning));
  }
}

// [what, how it is done by keyboard; answers where the focus belongs].
const KEYBOARD_ROADS = [
  ['我的: 检测更新 while it runs', async () => {
    await go('mine');
    await pressWhileRunning('检测更新', page.locator('#check-update-button'), 'CheckDesktopUpdate');
    return null;
  }],
  ['a long video: 导入片段 while it runs', async () => {
    await page.evaluate(() => window.TavioLong.open(window.__sweep.long));
    await page.waitForFunction(() => appState.currentView === 'long-home');
    await page.locator('#page-long-home [role=tab]', { hasText: '片段' }).click();
    const control = mainButton('导入片段');
    await control.waitFor();
    await pressWhileRunning('导入片段', control, 'ChooseAndImportProjectAssets', () => call('TestQueueDialogAnswers', ['']));
    return null;
  }],
  ['我的作品: 打开 of a project gone since the list was drawn', async () => {
    const gone = await page.evaluate(async () => getGoApp().CreateHotDrama('', '已经不在的项目'));
    await go('works');
    const card = page.locator('#page-works .works-card', { hasText: gone.title });
    await card.waitFor();
    await page.evaluate((id) => getGoApp().DeleteProject(id), gone.id);
    await pressByKey(card.getByRole('button', { name: '打开', exact: true }));
    // Never the control of another record: the list's heading.
    return { text: '我的作品', within: '#page-works' };
  }],
  ['the series home: the speech dialog opened by 识别台词, closed by Escape', async () => {
    if ((await page.evaluate(() => getGoApp().GetSpeechSettings())).configured) return null;
    await openSeriesHome();
    // The stage's read of the speech settings is held until its button,
    // gone while the stage runs, has left the focus to a stand-in.
    const read = await holdCall(page, 'GetSpeechSettings');
    await pressByKey(page.locator('#page-drama-series [data-stage="speech"]').getByRole('button', { name: '识别台词', exact: true }));
    await read.held;
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body
      && !document.querySelector('#page-drama-series [data-stage="speech"] .drama-stage-actions button'), null, LONG);
    await letGo(read, 'GetSpeechSettings');
    await page.waitForSelector(dialogSel);
    await page.keyboard.press('Escape');
    // The stage's button that took the place of its opener.
    return { text: '重试', within: '#page-drama-series [data-stage="speech"]' };
  }],
  ['the drama editor: 用本地视频 with a clip chosen, named 换本段视频 after', async () => {
    await openEditorGenerate('键盘换片段');
    await call('TestQueueDialogAnswers', [makeClip(path.join(session.media, '本段.mp4'), 1)]);
    await pressByKey(mainButton('用本地视频'));
    return { text: '换本段视频', within: '#page-drama-video' };
  }],
  ['联系客服 from the account menu, closed by Escape', async () => {
    await go('home');
    await pressByKey(page.locator('#account-menu-button'));
    await page.waitForSelector('#account-menu:not(.hidden)');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-support');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modal-support:not(.hidden)');
    await page.keyboard.press('Escape');
    // Not the menu's button: pressed, it would open the menu again. The view's title stands in.
    return { id: 'design-view-title' };
  }],
  ['联系客服 from the account menu, closed by its button', async () => {
    await pressByKey(page.locator('#account-menu-button'));
    await page.waitForSelector('#account-menu:not(.hidden)');
    await pressByKey(page.locator('#menu-support'));
    await page.waitForSelector('#modal-support:not(.hidden)');
    await pressByKey(page.locator('#modal-support').getByRole('button', { name: '关闭' }));
    return { id: 'design-view-title' };
  }],
  ['检测更新 from the account menu', async () => {
    await go('home');
    await pressByKey(page.locator('#account-menu-button'));
    await page.waitForSelector('#account-menu:not(.hidden)');
    await pressByKey(page.locator('#menu-check-update'));
    await page.waitForFunction(() => appState.currentView === 'mine' && !document.getElementById('check-update-button').disabled && document.getElementById('check-update-button').getAttribute('aria-disabled') !== 'true'
      && !['', 'checking'].includes(document.getElementById('update-status-text').dataset.state || ''), null, LONG);
    if (await page.evaluate(() => window.frameDialogs.count() > 0)) await closeTop();
    // The check's own button on 我的, which a second press runs again.
    return { id: 'check-update-button' };
  }],
  ['batch publishing: 编辑, then 保存文案', async () => {
    await openDraftsTab();
    const row = page.locator('#page-batch-publish tr[data-draft-id]').first();
    await pressByKey(row.getByRole('button', { name: '编辑', exact: true }));
    const editor = page.locator('#page-batch-publish [role=dialog]:not(.hidden)');
    await editor.waitFor();
    await pressByKey(editor.getByRole('button', { name: '保存文案', exact: true }));
    await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '文案已保存', null, LONG);
    // On to the saved row, where the user works: not its 编辑, which pressed again would open the dialog over it.
    return { selector: '#page-batch-publish tr[data-draft-id]' };
  }],
  ['batch publishing: 登记结果, then 保存为已发布', async () => {
    await openPublishTasks();
    const row = page.locator('#page-batch-publish tr[data-task-id]').filter({ has: page.getByRole('button', { name: '登记结果', exact: true }) }).first();
    await pressByKey(row.getByRole('button', { name: '登记结果', exact: true }));
    const form = page.locator('#page-batch-publish [role=dialog]:not(.hidden)');
    await form.waitFor();
    await pressByKey(form.getByRole('button', { name: '保存为已发布', exact: true }));
    await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '发布结果已保存', null, LONG);
    // On to the saved row, not its 编辑结果, which would open the dialog again.
    return { selector: '#page-batch-publish tr[data-task-id]' };
  }],
  ['batch publishing: 批量导入视频', async () => {
    await openDraftsTab();
    await call('TestQueueDialogAnswers', [makeClip(path.join(session.media, '键盘导入.mp4'), 1)]);
    await page.evaluate(() => { document.getElementById('batch-publish-notice').textContent = ''; });
    await pressByKey(page.locator('#page-batch-publish').getByRole('button', { name: '批量导入视频', exact: true }));
    await page.waitForFunction(() => /已导入/.test(document.getElementById('batch-publish-notice').textContent), null, LONG);
    return { text: '批量导入视频', within: '#page-batch-publish' };
  }],
  ['the series home: 扫描新增', async () => {
    await openSeriesHome();
    await pressByKey(main().getByRole('button', { name: '扫描新增', exact: true }).first());
    return { text: '扫描新增', within: '#page-drama-series' };
  }],
  ['the candidate frames: 提取本集候选画面', async () => {
    await openSeriesHome();
    await page.click('#page-drama-series .drama-tab[data-tab="cast"]');
    await page.click('#page-drama-series button:has-text("从画面中选人物")');
    await page.waitForFunction((s) => document.querySelectorAll(s + ' .frame-card').length === 8, dialogSel, LONG);
    await pressByKey(page.locator(dialogSel).getByRole('button', { name: '提取本集候选画面', exact: true }));
    return { text: '提取本集候选画面', within: dialogSel };
  }],
  ['the candidate frames: 视觉识别人物', async () => {
    await page.click('#page-drama-series button:has-text("从画面中选人物")');
    const vision = page.locator(dialogSel).getByRole('button', { name: '视觉识别人物', exact: true });
    await vision.waitFor();
    if (await vision.isDisabled()) return null;
    await pressByKey(vision);
    return { text: '视觉识别人物', within: dialogSel };
  }],
  ['the drama editor: 用本地视频, the choice cancelled', async () => {
    await page.evaluate(async () => {
      const v = await getGoApp().CreateDramaVideo(window.__sweep.series, '键盘取消', 60);
      await window.TavioDrama.openVideo(v.id);
    });
    await page.waitForSelector('#page-drama-video .drama-editor');
    await page.locator('#page-drama-video .drama-stepper button', { hasText: '生成视频' }).click();
    await page.waitForSelector('#page-drama-video .drama-generate');
    await call('TestQueueDialogAnswers', ['']);
    await pressByKey(mainButton('用本地视频'));
    return { text: '用本地视频', within: '#page-drama-video' };
  }],
  ['the first-visit tour of a library, reached from a home card', async () => {
    await go('home');
    await page.evaluate(() => localStorage.removeItem('tavio-tour:viral-drama'));
    await pressByKey(page.locator('#view-home [data-design-route="viral-drama"]'));
    await page.waitForSelector('#tavio-tour', LONG);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tavio-tour', { state: 'detached' });
    // The card that opened it is gone with the home view: the page's main control or heading.
    return { within: '#page-viral-drama', selector: 'button.design-button-primary, h1, h2, h3' };
  }],
];

test('by keyboard, the focus is never dropped to the page body: it goes back to the control, its twin or the nearest stable control', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.evaluate(() => applyAppearance(false));
  const faults = [];
  for (const [what, road] of KEYBOARD_ROADS) {
    const want = await road();
    const fault = want && (await focusLands(what, want));
    if (fault) faults.push(fault);
    faults.push(...roadFaults.splice(0));
    for (let i = 0; i < 3 && (await page.evaluate(() => window.frameDialogs.count() > 0)); i += 1) await closeTop();
  }
  await page.evaluate(() => localStorage.setItem('tavio-tour:viral-drama', '1'));
  assert.deepEqual(faults, []);
});

// [what, open its page, the control that asks, whether the work is still there].
const DESTRUCTIVE = [
  ['删除剧集 on the series home', openSeriesHome, () => mainButton('删除剧集'),
    () => page.evaluate(async () => (await getGoApp().GetDramaLibrary()).series.some((s) => s.id === window.__sweep.series))],
  ['删除 of a publishing draft', async () => {
    await openDraftsTab();
    await page.evaluate(async () => { window.__drafts = (await getGoApp().ListPublishDrafts()).length; });
  }, () => page.locator('#page-batch-publish tr[data-draft-id]').first().getByRole('button', { name: '删除', exact: true }),
  () => page.evaluate(async () => (await getGoApp().ListPublishDrafts()).length === window.__drafts)],
  ['删除项目 of a comic-drama project', () => page.evaluate(() => window.TavioHot.open(window.__sweep.hot)).then(() =>
    page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('复制全部'))),
  () => mainButton('删除项目'),
  () => page.evaluate(async () => !!(await getGoApp().GetHotDrama(window.__sweep.hot)))],
  ['重新拆分镜 of a comic-drama episode', async () => {
    await page.click('text=1 剧本');
    await mainButton('重新拆分镜').waitFor();
  }, () => mainButton('重新拆分镜'),
  () => page.evaluate(async () => (await getGoApp().GetHotDrama(window.__sweep.hot)).document.episodes[0].shots.length === 2)],
  ['删除项目 of a clone project', () => page.evaluate(() => window.TavioClone.open(window.__sweep.clone)).then(() =>
    page.waitForFunction(() => appState.currentView === 'clone-home')), () => mainButton('删除项目'),
  () => page.evaluate(async () => !!(await getGoApp().GetCloneProject(window.__sweep.clone)))],
  ['删除项目 of a long video', () => page.evaluate(() => window.TavioLong.open(window.__sweep.long)).then(() =>
    page.waitForFunction(() => appState.currentView === 'long-home')), () => mainButton('删除项目'),
  () => page.evaluate(async () => !!(await getGoApp().GetProjectWorkspace(window.__sweep.long)))],
];

test('a confirmation that deletes or replaces work starts on 取消, Enter keeps the work, and its 确认 looks destructive', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  const faults = [];
  for (const [what, open, asker, kept] of DESTRUCTIVE) {
    await open();
    await pressByKey(asker());
    await page.waitForSelector(dialogSel);
    const opened = await page.evaluate((s) => {
      const box = document.querySelector(s);
      const yes = Array.from(box.querySelectorAll('button')).find((b) => b.textContent.trim() === '确认');
      return { focus: (document.activeElement.textContent || '').trim(), danger: !!yes && yes.classList.contains('design-button-danger') };
    }, dialogSel);
    if (opened.focus !== '取消') faults.push(`${what}: the confirmation opens with the focus on "${opened.focus}"`);
    if (!opened.danger) faults.push(`${what}: its 确认 does not look destructive`);
    await takesKeys(page);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('[data-frame-dialog]').length === 0);
    await settle();
    if (!(await kept().catch(() => false))) faults.push(`${what}: Enter did not keep the work`);
    const back = await focusLands(what, { text: await asker().textContent() }, 10000);
    if (back) faults.push(back);
  }
  assert.deepEqual(faults, []);
});

test('the rename of a character asks starting on 取消, its 确认 looks destructive, and Enter keeps the name', async () => {
  await openSeriesHome();
  const edited = page.evaluate((id) => window.TavioDrama.context.editCharacter({ id: 'char_kept', project_id: id, name: '林晚', description: '' }),
    await page.evaluate(() => window.__sweep.series));
  const edit = page.locator(dialogSel).filter({ hasText: '编辑人物' });
  await edit.locator('input').first().fill('苏晚');
  await pressByKey(edit.getByRole('button', { name: '保存人物', exact: true }));
  const ask = page.locator(dialogSel).filter({ hasText: '同步人物改名' });
  await ask.waitFor();
  const opened = await ask.evaluate((box) => ({
    focus: (document.activeElement.textContent || '').trim(),
    danger: Array.from(box.querySelectorAll('button')).some((b) => b.textContent.trim() === '确认' && b.classList.contains('design-button-danger')),
  }));
  assert.deepEqual(opened, { focus: '取消', danger: true });
  await takesKeys(page);
  await page.keyboard.press('Enter');
  await ask.waitFor({ state: 'detached' });
  assert.equal(await edit.locator('input').first().inputValue(), '苏晚', 'the edit stays open with the name typed');
  await closeTop();
  assert.equal(await edited, false);
});

test('on the clip cards of a long video, where a clip is used stands apart from its 删除', async () => {
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.evaluate(() => window.TavioLong.open(window.__sweep.long));
  await page.waitForFunction(() => appState.currentView === 'long-home');
  await page.locator('#page-long-home [role=tab]', { hasText: '片段' }).click();
  await page.locator('#page-long-home [data-clip-id]').first().waitFor();
  const gaps = await page.evaluate(() => Array.from(document.querySelectorAll('#page-long-home [data-clip-id]'), (card) => {
    const used = Array.from(card.querySelectorAll('span')).find((e) => /^(用在分镜 \d+|未使用)$/.test(e.textContent));
    const remove = Array.from(card.querySelectorAll('button')).find((e) => e.textContent === '删除');
    const u = used.getBoundingClientRect();
    const r = remove.getBoundingClientRect();
    const rows = Math.min(u.bottom, r.bottom) - Math.max(u.top, r.top);
    return rows > 0 ? Math.round(Math.max(r.left - u.right, u.left - r.right)) : Math.round(Math.max(r.top - u.bottom, u.top - r.bottom));
  }));
  assert.ok(gaps.length >= 2 && gaps.every((g) => g >= 4), `gaps ${gaps.join(', ')} px`);
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('a click on the backdrop beside a frame dialog closes it', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await go('home');
  const faults = [];
  for (const [what, id, open] of [
    ['the sign-in dialog', 'modal-login', () => openLoginModal(false)],
    ['the support dialog', 'modal-support', () => openSupportDialog()],
    ['the new-project dialog', 'modal-create-project', () => window.openCreateProjectModal('img-to-video')],
  ]) {
    await page.evaluate(open);
    await page.waitForSelector(`#${id}:not(.hidden)`);
    await page.mouse.click(1440 - 6, 450);
    try {
      await page.waitForFunction((m) => document.getElementById(m).classList.contains('hidden')
        && document.getElementById('modal-backdrop').classList.contains('hidden'), id, { timeout: limit(10000) });
    } catch (e) {
      faults.push(`${what} stays open`);
      await page.evaluate(() => closeAllModals());
    }
  }
  assert.deepEqual(faults, []);
});

// [what, open it, the tab row].
const TAB_ROWS = [
  ['the series home', openSeriesHome, '#page-drama-series [role=tablist]'],
  ['a long video', () => page.evaluate(() => window.TavioLong.open(window.__sweep.long)).then(() =>
    page.waitForFunction(() => appState.currentView === 'long-home')), '#page-long-home [role=tablist]'],
  ['batch publishing', openDraftsTab, '#page-batch-publish [role=tablist]'],
];

test('a row of tabs is one Tab stop; the arrow keys, Home and End go between its tabs and show them', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  const faults = [];
  for (const [what, open, row] of TAB_ROWS) {
    await open();
    const names = await page.locator(`${row} [role=tab]`).allTextContents();
    const chosen = () => page.evaluate((r) => {
      const tabs = Array.from(document.querySelector(r).querySelectorAll('[role=tab]'));
      const a = tabs.indexOf(document.activeElement);
      return { focus: a, shown: tabs.findIndex((t) => t.getAttribute('aria-selected') === 'true'), stops: tabs.filter((t) => t.tabIndex >= 0).length };
    }, row);
    await page.locator(`${row} [role=tab][aria-selected=true]`).focus();
    let at = (await chosen()).focus;
    for (const [key, to] of [['ArrowRight', (i) => (i + 1) % names.length], ['End', () => names.length - 1], ['Home', () => 0],
      ['ArrowLeft', (i) => (i + names.length - 1) % names.length]]) {
      const want = to(at);
      await page.keyboard.press(key);
      try {
        await page.waitForFunction(([r, w]) => {
          const tabs = Array.from(document.querySelector(r).querySelectorAll('[role=tab]'));
          return tabs[w] === document.activeElement && tabs[w].getAttribute('aria-selected') === 'true'
            && tabs.filter((t) => t.tabIndex >= 0).length === 1;
        }, [row, want], { timeout: limit(10000) });
        at = want;
      } catch (e) {
        const now = await chosen();
        faults.push(`${what}: ${key} from "${names[at]}" leaves the focus on ${now.focus < 0 ? 'no tab' : `"${names[now.focus]}"`}, "${names[now.shown]}" shown, ${now.stops} Tab stops`);
        break;
      }
    }
    await page.keyboard.press('Home');
  }
  assert.deepEqual(faults, []);
});

// Marks the control the selector names for a press by Enter, as the sweep
// marks an action button, and gives it the focus.
const markControl = (selector) => () => page.evaluate((sel) => {
  document.querySelectorAll('[data-sweep-pressed]').forEach((e) => e.removeAttribute('data-sweep-pressed'));
  const b = document.querySelector(sel);
  if (!b) return null;
  b.dataset.sweepPressed = '';
  b.focus();
  const text = (b.textContent || '').trim().replace(/\s+/g, ' ');
  window.__sweepAskerText = (document.querySelector('[data-sweep-asker]')?.textContent || '').trim().replace(/\s+/g, ' ');
  window.__sweepDialogs = window.frameDialogs.count();
  window.__sweepPressed = { text, row: '', view: appState.currentView };
  return document.activeElement === b ? { key: (b.dataset.focusKey || '').split(/\s+/)[0], text } : null;
}, selector);

// The re-split question of the comic-drama episode, asked by Enter on 重新拆分镜
// (marked as the control that asked: it takes the focus back when it closes).
async function askResplit() {
  await page.evaluate(() => window.TavioHot.open(window.__sweep.hot));
  await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('复制全部'));
  await page.click('text=1 剧本');
  const asker = mainButton('重新拆分镜');
  await asker.evaluate((e) => { e.dataset.sweepAsker = ''; });
  await pressByKey(asker);
  await page.waitForSelector(dialogSel);
}

// A library's worked example at its step before the last, chosen in its list
// of steps; its 下一步 leads to the last step, whose buttons take its place.
const exampleBeforeLast = (view) => async () => {
  await go(view);
  await main().getByRole('button', { name: '看示例', exact: true }).click();
  const steps = page.locator('#tavio-demo .demo-rail button');
  await steps.first().waitFor();
  await steps.nth((await steps.count()) - 2).click();
};

// A library's tour at its step before the last, reached by its 下一步.
async function tourBeforeLast() {
  await go('viral-drama');
  await main().getByRole('button', { name: '看引导', exact: true }).click();
  const tour = page.locator('#tavio-tour');
  const next = tour.getByRole('button', { name: '下一步', exact: true });
  for (let at = 1; at < 3; at += 1) {
    await next.click();
    await tour.locator('[data-part="count"]', { hasText: `${at + 1} / 4` }).waitFor();
  }
}

// Every action button of every view, pressed by Enter with its calls held and
// answered as the program answered before; the sign-in dialog's
// 发送验证码, sent, counted down (the resend interval made one second) and
// pressed again; 退出登录 and 登录, on the page and in the sign-in dialog,
// where no Enter after them may undo them; the last 下一步 of worked
// examples and a tour; and the buttons of a question.
pressEveryAction(views, [
  ['the sign-in dialog: 发送验证码 after its countdown', async () => {
    await go('home');
    await page.evaluate(() => openLoginModal(false));
    await page.waitForSelector('#modal-login:not(.hidden)');
    await page.fill('#login-phone-input', '13800000021');
  }, markControl('#send-sms-button'), {
    again: true,
    answer: (method, before) => (method === 'SendLoginSMS' ? { ok: true, result: { ...(before && before.result), resend_after: 1 } } : before),
    settled: () => page.waitForFunction(() => {
      const b = document.getElementById('send-sms-button');
      return b.textContent === '发送验证码' && !b.disabled && b.getAttribute('aria-disabled') !== 'true';
    }, null, { timeout: limit(10000) }).catch(() => {}),
  }],
  ['我的: 退出登录', () => go('mine'), markControl('#auth-action-button'), { quietAfter: true }],
  ['我的: 登录', () => go('mine'), markControl('#auth-action-button')],
  ['the sign-in dialog: 登录', async () => {
    await go('mine');
    await pressByKey(page.locator('#auth-action-button'));
    await page.waitForSelector('#modal-login:not(.hidden)');
    await page.fill('#login-phone-input', '13800000021');
    await page.fill('#login-code-input', '000000');
  }, markControl('#login-submit-button'), { quietAfter: true }],
  // The last 下一步 of a worked example and of a tour.
  ['a worked example: 下一步 to its last step', exampleBeforeLast('viral-drama'), markInTop('下一步')],
  ['a library tour: 下一步 to its last step', tourBeforeLast, markInTop('下一步')],
  ['the re-split question: 取消', askResplit, markControl(`${dialogSel} .design-button-secondary`)],
  ['the re-split question: 确认', askResplit, markControl(`${dialogSel} .design-button-danger`)],
// The storage folder question's 确定 is pressed with a folder typed in it, by its own test.
], DIALOGS, '#send-sms-button, #login-submit-button, dialog[data-tavio-choice] input ~ div > .design-button-primary', {
  // The image workshop's prompt, as the model writes it.
  OrganizeCreationPrompt: { ok: true, result: '海边的猫，午后阳光，近景，柔和色调' },
});
