// Edits of stored records on the pages, one table over pages and record
// kinds: (a) on a slow disk (each write 600 ms later) fields filled in a row
// by Tab are all stored and shown, and check boxes toggled 200 ms apart keep
// their state, and an edit of one item of a list while another tab deletes,
// adds or moves items is stored on that item, or refused with the typing
// kept once that item is deleted; (b) while a model step, a composition or
// a merge is held open, every control that would change its record is
// disabled with the reason in view, and after it the stored result and every
// earlier edit are shown;
// (c) another tab saves the record while a field is focused: what is typed
// next is stored, and the status line never says "已保存" over unsaved
// text; two tabs that change two items of one list both have their change
// stored; (e) a reload with typing not stored, in a page's field or a
// dialog's form, asks, and a value the page refuses is not stored on the way
// out; items stored without ids get them once, the same in every tab; an
// edited prompt outlives leaving the drama editor; and a field typed in, or
// a video playing, stays in its own item's card when another tab moves, adds
// or deletes items of the list, its typing stored on that item alone. In headless
// Chromium on the browser road, over the real program, a demo server of the
// test's own and clips made here with ffmpeg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fetchInFull, limit, takesKeys } from './harness.mjs';
import { startSignedIn } from './demo_session.mjs';
import { api, slowWrites, holdCall, fillInRow, waitStored, assertLocked, assertUnlocked, waitLocked, controlStates, watchSaved, composingWhile, dramaVideo,
  slowDraftWrites, storedDrafts, failNext, statusNow, storedDocument, rewriteStoredDocument } from './record_edits.mjs';

let session;
let context;
let program;
let media;
const pageErrors = [];
const WAIT = { timeout: limit(60000) };

function ffmpeg(args, file) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, file]);
  return file;
}
const clip = (name) => ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=15', '-t', '1', '-pix_fmt', 'yuv420p',
  '-c:v', 'libx264', '-preset', 'ultrafast'], path.join(media, name));
const answer = (p, ...files) => p.evaluate((a) => window.__tavio.app.TestQueueDialogAnswers([a]), files.join('\n'));

async function freshPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioLong && window.TavioHot && window.TavioDrama && window.TavioWorkbench, null, WAIT);
  return p;
}

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-edits-'));
  session = await startSignedIn(path.join(media, 'server'), '13800000036');
  ({ program, context } = session);
});

after(async () => {
  if (session) assert.equal((await session.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

// Another tab saves the storyboard's 字幕 while its 画面 field (f.scene) is
// focused: the save is shown, the field keeps the focus, what is typed next
// is said to be unsaved and then stored beside the other tab's save, and
// the status line (below within) never says "已保存" over unsaved text.
async function savedElsewhereWhileTyping(p, f, projectID, boardID, within) {
  await f.scene.waitFor(WAIT);
  await f.scene.click();
  const status = await watchSaved(p, f.scene, within);
  const other = await freshPage();
  await api(other, 'UpdateStoryboard', { ...(await storedShot(other, projectID, boardID)), subtitle_text: '别处的字幕' });
  await other.close();
  await waitStored(() => f.caption.inputValue(), '别处的字幕', 'the other tab\'s save shown');
  assert.equal(await f.scene.evaluate((n) => document.activeElement === n), true, 'the field keeps the focus');
  await p.keyboard.type('车站', { delay: 30 });
  assert.deepEqual(await status.now(), ['有未保存的修改'], 'typed text not yet saved is said so');
  await p.keyboard.press('Tab');
  await waitStored(async () => { const s = await storedShot(p, projectID, boardID); return [s.scene_description, s.subtitle_text]; }, ['车站', '别处的字幕'], 'both stored');
  await waitStored(() => status.now(), ['已保存'], 'saved once stored');
  for (const text of await status.said()) assert.ok(['', '车站'].includes(text), `"已保存" over "${text}"`);
}

// ---- the long-video page ----

const LONG_PAGE = '#page-long-home';
const COMPOSING = '正在合成，请等合成结束后再修改分镜和片段';
const SUBMITTING = '正在提交合成，请等合成结束后再修改分镜和片段';
const SETTINGS_COMPOSING = '正在合成，请等合成结束后再修改成片设置';

async function longProject(p, title, boards = 1) {
  const project = await api(p, 'CreateProject', { category: 'long-video', title, duration: '300 秒', status: '准备素材' });
  const made = [];
  for (let i = 0; i < boards; i += 1) made.push(await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' }));
  return { project, boards: made };
}
const storedShot = async (p, projectID, id) => (await api(p, 'GetProjectWorkspace', projectID)).storyboards.find((s) => s.id === id);
const storedSettings = async (p, projectID) => JSON.parse((await api(p, 'GetProjectWorkspace', projectID)).project.settings_json || '{}');
const shotFields = (card) => ({
  duration: card.locator('label:has-text("时长") input'),
  scene: card.locator('label:has-text("画面") input'),
  line: card.locator('label:has-text("台词") input'),
  caption: card.locator('label:has-text("字幕") input'),
  clip: card.locator('select[aria-label="视频"]'),
});
const values = (locators) => Promise.all(locators.map((l) => l.evaluate((n) => (n.type === 'checkbox' ? n.checked : n.value))));

async function openLong(p, id, tab) {
  await p.evaluate((pid) => window.TavioLong.open(pid), id);
  await p.locator(`${LONG_PAGE} [role=tab]`).first().waitFor(WAIT);
  if (tab) await p.locator(LONG_PAGE).getByRole('tab', { name: tab, exact: true }).click();
}

// ---- the comic-drama page ----

const HOT_PAGE = '#page-hot-home';
const hotButton = (p, name) => p.locator(HOT_PAGE).getByRole('button', { name, exact: true });

async function editPrompt(p, root, text) {
  await p.locator(`${root} .prompt-panel`).getByRole('button', { name: '修改', exact: true }).click();
  const area = p.locator('[data-frame-dialog] textarea');
  await area.waitFor(WAIT);
  await area.fill(text);
  await p.locator('[data-frame-dialog]').getByRole('button', { name: '保存', exact: true }).click();
  await p.locator('[data-frame-dialog]').waitFor({ state: 'detached', ...WAIT });
}
const promptShown = (p, root) => p.locator(`${root} .prompt-text`).textContent();

// What another tab does to a list while this tab edits its second item:
// [what, the list it stores made from the stored one (and an item to add),
// whether the item edited here is gone].
// The refusal on a comic drama's row, and on a storyboard's card, whose item
// another tab deleted: what to do with the typing kept there.
const GONE_KEPT = '这一项已在别处删除，修改仍留在本页：可以保留为新的一项，或放弃这项修改';
const GONE_SHOT = '这个分镜已在别处删除，修改仍留在本页：可以保留为新分镜，或放弃这项修改';
const elsewhere = [
  ['deletes the first', (l) => l.slice(1), false],
  ['deletes the one edited here', (l) => [l[0], ...l.slice(2)], true],
  ['adds one before it', (l, added) => [l[0], added, ...l.slice(1)], false],
  ['moves it up', (l) => [l[1], l[0], ...l.slice(2)], false],
];

// ---- the project workbench ----

const WB = '#page-project-workbench';
const WB_PLAN_LOCK = '请等待当前视频任务结束后再修改分镜和素材';
const WB_SETTINGS_LOCK = '请等待当前视频任务结束后再修改设置';
const boardFields = (card) => ({
  duration: card.locator('label:has-text("时长秒") input'),
  scene: card.locator('label:has-text("画面描述") textarea'),
  line: card.locator('label:has-text("台词") textarea'),
  caption: card.locator('label:has-text("字幕") textarea'),
});
const wbSetting = (p, label) => p.locator(`${WB} #wb-settings label:has-text("${label}") input`);

async function openWorkbench(p, id) {
  await p.evaluate((pid) => window.openProjectWorkbench(pid), id);
  await p.waitForFunction((pid) => appState.currentView === 'project-workbench' && window.TavioWorkbench.state.projectId === pid
    && document.getElementById('wb-title').textContent !== '', id, WAIT);
}

// ---- the drafts of 「我的作品」: copywriting and the creation workshop ----

const draftData = async (p) => (await storedDrafts(p))[0].data;

// Copywriting with a draft put in 「我的作品」 by "保存草稿".
async function copyDraft(p, topic) {
  await p.evaluate(() => window.navigateTo('copywriting'));
  await p.locator('#copy-topic').waitFor(WAIT);
  await p.fill('#copy-topic', topic);
  await p.click('#copy-save');
  await p.waitForFunction(() => document.getElementById('copy-status').textContent === '草稿已保存到「我的作品」。', null, WAIT);
}

// The image workshop's design purpose with a draft put in 「我的作品」.
async function imageDraft(p, idea) {
  await p.evaluate(() => window.navigateTo('creation-image'));
  await p.locator('[data-purpose="design-image"]').click();
  await p.fill('#creation-idea', idea);
  await p.click('#creation-save-draft');
  await p.waitForFunction(() => document.getElementById('creation-notice').textContent === '草稿已保存到「我的作品」。', null, WAIT);
}

// Another tab of the program saves the newest draft with fields changed.
async function otherTabSavesDraft(change) {
  const other = await freshPage();
  // The works list is the signed-in account's once the tab knows the account.
  await other.waitForFunction(() => window.TavioWorks.list().length > 0, null, WAIT);
  await other.evaluate((c) => {
    const [d] = window.TavioWorks.list();
    window.TavioWorks.save(d.kind, d.title, { ...d.data, ...c, settings: { ...d.data.settings, ...(c.settings || {}) } }, d.id);
  }, change);
  await other.close();
}

// ---- batch publishing ----

// A publish draft of a clip made here (named file), opened in "编辑发布文案".
async function editPublishDraft(p, file) {
  await answer(p, clip(file));
  const [draft] = (await api(p, 'ChooseAndImportPublishVideos')).imported;
  await p.evaluate(async () => {
    document.querySelectorAll('.design-page, #view-home').forEach((n) => n.classList.add('hidden'));
    document.getElementById('page-batch-publish').classList.remove('hidden');
    await window.TavioBatchPublish.open();
  });
  await p.locator(`tr[data-draft-id="${draft.id}"]`).getByRole('button', { name: '编辑' }).click();
  return { draft, dialog: p.locator('#page-batch-publish [role=dialog]').filter({ hasText: '编辑发布文案' }) };
}

// ---- leaving: a reload, "← 返回项目" ----

// Reloads p while a field holds typing not stored: the browser asks first
// (answered with "stay"), and the page keeps the typing (field shows text);
// stored() then reads it once it is stored (saved: true), or what is
// stored still (saved: false, a page that saves on the user's word); a
// dialog of a record not made yet gives no stored().
async function reloadAsked(p, field, text, stored, want) {
  const asked = [];
  const stay = (d) => { asked.push(d.type()); d.dismiss(); };
  p.on('dialog', stay);
  await p.reload({ timeout: limit(10000) }).catch(() => {});
  p.off('dialog', stay);
  assert.deepEqual(asked, ['beforeunload'], 'the reload is asked about');
  assert.equal(await field.inputValue(), text, 'staying keeps the typing');
  if (stored) await waitStored(stored, want, 'what is stored after staying');
}

// A reload once all is stored asks nothing (or asks what asks names, each
// answered with "leave").
async function reloadQuiet(p, asks = []) {
  const asked = [];
  const leave = (d) => { asked.push(d.type()); d.accept(); };
  p.on('dialog', leave);
  await p.reload();
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready', null, WAIT);
  p.off('dialog', leave);
  assert.deepEqual(asked, asks, asks.length ? 'leaving is asked about' : 'nothing left to ask about');
}

// A clone project open in the workbench with its source (black, then white)
// chosen; answers the project and its 检测镜头, usable.
async function cloneSource(p, name) {
  const project = await api(p, 'CreateProject', { category: 'video-clone', title: name, duration: '15 秒', status: '准备素材' });
  await answer(p, ffmpeg(['-f', 'lavfi', '-i', 'color=c=black:s=160x90:r=25:d=2', '-f', 'lavfi', '-i', 'color=c=white:s=160x90:r=25:d=2',
    '-filter_complex', '[0:v][1:v]concat=n=2:v=1:a=0[v]', '-map', '[v]', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
  path.join(media, name + '.mp4')));
  const [source] = await api(p, 'ChooseAndImportProjectAssets', project.id, 'source-video', true);
  await api(p, 'UpdateWorkflowSettings', project.id, JSON.stringify({ source_asset_id: source.id }));
  await openWorkbench(p, project.id);
  const detect = p.locator(`${WB} #wb-storyboards button:has-text("检测镜头"):not([disabled])`);
  await detect.waitFor(WAIT);
  return { project, detect };
}
const cloneShot = (p, i) => p.locator(`${WB} #wb-storyboards [data-shot-index="${i}"]`);

// The same, its source detected into two shots; answers the project and a
// locator of the i-th shot card.
async function cloneTimeline(p, name) {
  const { project, detect } = await cloneSource(p, name);
  await detect.click();
  const shot = (i) => cloneShot(p, i);
  await shot(1).waitFor(WAIT);
  return { project, shot };
}
const storedPrompts = async (p, id) => (await api(p, 'GetProjectWorkspace', id)).storyboards.sort((a, b) => a.sequence_num - b.sequence_num).map((s) => s.prompt);

const leaving = [
  // A field typed in and not left: stored by the reload, unless the page
  // refuses what it holds (asked about again by the next reload, and never
  // stored on the way out).
  ...[['a storyboard field typed in and not left asks, and the typing is stored', 'scene', '夜里的站台', 'scene_description', '夜里的站台', []],
    ['a storyboard length the page refuses typed in asks, and neither staying nor leaving stores it', 'duration', '0', 'duration_seconds', 10, ['beforeunload']]]
    .map(([what, name, text, key, want, asks]) => [`(e) long video: a reload with ${what}`, async (p) => {
      const { project, boards: [board] } = await longProject(p, '重新载入');
      await openLong(p, project.id);
      const field = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${board.id}"]`))[name];
      await field.waitFor(WAIT);
      await field.click();
      await p.keyboard.press('Control+A');
      await p.keyboard.type(text, { delay: 30 });
      const stored = async () => (await storedShot(p, project.id, board.id))[key];
      await reloadAsked(p, field, text, stored, want);
      await reloadQuiet(p, asks);
      assert.equal(await stored(), want, 'what is stored after leaving');
    }]),
  ['(e) workbench: a reload with a storyboard field typed in and not left asks, and the typing is stored', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '重新载入的工作台', duration: '15 秒', status: '准备素材' });
    const board = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
    await openWorkbench(p, project.id);
    const f = boardFields(p.locator(`${WB} [data-storyboard-id="${board.id}"]`));
    await f.scene.waitFor(WAIT);
    await f.scene.click();
    await p.keyboard.type('橘猫跳上窗台', { delay: 30 });
    await reloadAsked(p, f.scene, '橘猫跳上窗台', async () => (await storedShot(p, project.id, board.id)).scene_description, '橘猫跳上窗台');
    await reloadQuiet(p);
  }],
  ['(e) copywriting: a reload with the draft typed in and not left asks, and the typing is stored in 「我的作品」', async (p) => {
    await copyDraft(p, '早餐');
    await p.click('#copy-draft');
    await p.keyboard.type('先说结论', { delay: 30 });
    await reloadAsked(p, p.locator('#copy-draft'), '先说结论', async () => (await draftData(p)).draft, '先说结论');
    await reloadQuiet(p);
  }],
  ['(e) creation workshop: a reload with the idea typed in and not left asks, and the typing is stored in 「我的作品」', async (p) => {
    await imageDraft(p, '海边');
    await p.click('#creation-idea');
    await p.keyboard.press('End');
    await p.keyboard.type('的猫', { delay: 30 });
    await reloadAsked(p, p.locator('#creation-idea'), '海边的猫', async () => (await draftData(p)).idea, '海边的猫');
    await reloadQuiet(p);
  }],
  ['(e) comic drama: a reload with a prompt edit not saved asks, and nothing is stored without "保存修改"', async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    const storedPrompt = async () => (await api(p, 'GetHotDrama', project.id)).document.episodes[0].shots[0].prompt;
    const before = await storedPrompt();
    await editPrompt(p, HOT_PAGE, '站台上的灯熄了');
    const asked = [];
    const stay = (d) => { asked.push(d.type()); d.dismiss(); };
    p.on('dialog', stay);
    await p.reload({ timeout: limit(10000) }).catch(() => {});
    p.off('dialog', stay);
    assert.deepEqual(asked, ['beforeunload'], 'the reload is asked about');
    assert.equal(await promptShown(p, HOT_PAGE), '站台上的灯熄了', 'staying keeps the edit');
    assert.equal(await p.locator('#hot-save').textContent(), '保存修改');
    assert.equal(await storedPrompt(), before, 'nothing stored without the user\'s word');
    await p.locator('#hot-save').click();
    await waitStored(storedPrompt, '站台上的灯熄了', 'stored by "保存修改"');
    await reloadQuiet(p);
  }],
  ['(e) workbench clone timeline: "← 返回项目" and a reload ask while shot adjustments are not saved; "继续编辑" and Escape stay, "保存并离开" stores them', async (p) => {
    const { project, shot } = await cloneTimeline(p, '离开复刻');
    await shot(0).locator('[data-clone-prompt]').fill('人物转身');
    const question = p.locator('[data-frame-dialog]').filter({ hasText: '离开前要保存修改吗？' });
    const back = p.locator(WB).getByRole('button', { name: '← 返回项目', exact: true });
    const ask = async () => {
      await back.click();
      await question.waitFor(WAIT);
      assert.equal(await question.locator('h2').textContent(), '修改尚未保存');
      assert.deepEqual(await question.getByRole('button').allTextContents(), ['继续编辑', '放弃修改', '保存并离开']);
    };
    await ask();
    await question.getByRole('button', { name: '继续编辑', exact: true }).click();
    await question.waitFor({ state: 'detached', ...WAIT });
    await ask();
    await p.keyboard.press('Escape');
    await question.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await p.evaluate(() => document.activeElement.textContent), '← 返回项目', 'the focus back on the button');
    assert.equal(await p.evaluate(() => appState.currentView), 'project-workbench', 'still on the project');
    assert.equal(await shot(0).locator('[data-clone-prompt]').inputValue(), '人物转身', 'the adjustment kept');
    // Still a live page: a change elsewhere is polled in.
    await api(p, 'UpdateProject', { ...(await api(p, 'GetProjectWorkspace', project.id)).project, title: '别处改的名字' });
    await p.waitForFunction(() => document.getElementById('wb-title').textContent.includes('别处改的名字'), null, WAIT);
    assert.deepEqual(await storedPrompts(p, project.id), ['', ''], 'nothing stored by staying');
    const asked = [];
    const stay = (d) => { asked.push(d.type()); d.dismiss(); };
    p.on('dialog', stay);
    await p.reload({ timeout: limit(10000) }).catch(() => {});
    p.off('dialog', stay);
    assert.deepEqual(asked, ['beforeunload'], 'the reload is asked about');
    await ask();
    await question.getByRole('button', { name: '保存并离开', exact: true }).click();
    await p.waitForFunction(() => appState.currentView !== 'project-workbench', null, WAIT);
    assert.deepEqual(await storedPrompts(p, project.id), ['人物转身', ''], 'the adjustment stored');
  }],
  // A dialog's form: open(p) opens the dialog on a stored record and answers
  // its field, what is stored of it, and how the dialog is closed.
  ...[['batch publishing "编辑发布文案"', async (p) => {
    const { draft, dialog } = await editPublishDraft(p, '离开发布.mp4');
    return { field: dialog.locator('input').first(), stored: async () => (await api(p, 'ListPublishDrafts')).find((d) => d.id === draft.id).title,
      close: () => dialog.getByRole('button', { name: '取消', exact: true }).click() };
  }], ['long video "修改项目名称"', async (p) => {
    const { project } = await longProject(p, '改名之前');
    await openLong(p, project.id);
    await p.locator(LONG_PAGE).getByRole('button', { name: '改名', exact: true }).click();
    const dialog = p.locator('[data-frame-dialog]');
    return { field: dialog.locator('input'), stored: async () => (await api(p, 'GetProjectWorkspace', project.id)).project.title,
      close: () => dialog.getByRole('button', { name: '取消', exact: true }).click() };
  }], ['comic drama "修改提示词"', async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    await p.locator(`${HOT_PAGE} .prompt-panel`).getByRole('button', { name: '修改', exact: true }).click();
    const dialog = p.locator('[data-frame-dialog]');
    return { field: dialog.locator('textarea'), stored: async () => (await api(p, 'GetHotDrama', project.id)).document.episodes[0].shots[0].prompt,
      close: () => dialog.getByRole('button', { name: '取消', exact: true }).click() };
  }]].map(([where, open]) => [`(e) ${where}: a reload with the dialog's form typed in asks; staying keeps the typing, nothing is stored without the user's word`, async (p) => {
    const { field, stored, close } = await open(p);
    await field.waitFor(WAIT);
    const before = await stored();
    await field.click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('夜里改的', { delay: 30 });
    await reloadAsked(p, field, '夜里改的', stored, before);
    await close();
    await field.waitFor({ state: 'hidden', ...WAIT });
    await reloadQuiet(p);
  }]),
  // A dialog that takes typing: open(p) opens it and answers the dialog.
  ...[['series home "添加人物参考图"', async (p) => {
    const video = await dramaVideo(p, media, '添加人物的剧', '第一条');
    await openSeries(p, video.series_id);
    await p.locator(`${SERIES} .drama-tab[data-tab="cast"]`).click();
    await p.locator(SERIES).getByRole('button', { name: '添加本地图片', exact: true }).click();
    return p.locator('[data-frame-dialog]').filter({ hasText: '添加人物参考图' });
  }], ['series home "新建视频"', async (p) => {
    const video = await dramaVideo(p, media, '新建视频的剧', '第一条');
    await openSeries(p, video.series_id);
    await p.locator(`${SERIES} .drama-tab[data-tab="videos"]`).click();
    await p.locator(SERIES).getByRole('button', { name: '新建视频', exact: true }).click();
    return p.locator('[data-frame-dialog]').filter({ hasText: '新建视频' });
  }], ['drama editor "修改本段分镜"', async (p) => {
    const video = await dramaVideo(p, media, '修改分镜的剧', '第一条');
    await p.route('**/__tavio/call/GetDramaModelStatus', (route) => route.fulfill({ json: { ok: true, result: { text: true, vision: true } } }));
    await p.evaluate((id) => window.TavioDrama.openVideo(id), video.id);
    await p.locator('#drama-step-storyboard').click();
    await p.locator('#page-drama-video').getByRole('button', { name: 'AI 修改本段', exact: true }).first().click();
    return p.locator('[data-frame-dialog]').filter({ hasText: '修改本段分镜' });
  }], ['batch publishing "编辑发布文案"', async (p) => (await editPublishDraft(p, '按下退出.mp4')).dialog],
  ['copywriting "创作要求"', async (p) => {
    await copyDraft(p, '雨夜的站台');
    await p.locator('#copy-review').click();
    return p.locator('#copy-dialog');
  }]].map(([where, open]) => [`(c) ${where}: what is typed in the dialog is asked about by a reload and by Escape, and dropped only on the user's word`, async (p) => {
    const dialog = await open(p);
    const field = dialog.locator('input[type=text], input:not([type]), textarea').first();
    await field.waitFor(WAIT);
    await field.click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('夜里写的', { delay: 30 });
    await reloadAsked(p, field, '夜里写的');
    const question = p.locator('[data-frame-dialog]').filter({ hasText: '修改尚未保存' });
    await p.keyboard.press('Escape');
    await question.getByRole('button', { name: '继续编辑', exact: true }).click();
    await question.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await field.inputValue(), '夜里写的', 'continuing keeps the dialog and its typing');
    await p.keyboard.press('Escape');
    await question.getByRole('button', { name: '放弃修改', exact: true }).click();
    await dialog.waitFor({ state: 'hidden', ...WAIT });
    await reloadQuiet(p);
  }]),
  ['workbench clone timeline: a boundary changed and Tab keep the focus on the next field, and what is typed there is kept', async (p) => {
    const { project, shot } = await cloneTimeline(p, '分界');
    const edge = shot(0).locator('[data-clone-edge]');
    await edge.click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('1.5');
    await p.keyboard.press('Tab');
    await p.keyboard.type('人物回头', { delay: 30 });
    await waitStored(() => shot(0).locator('h4').textContent(), '镜头 1 · 0.000–1.500 秒', 'the editor drawn with the new boundary');
    const focused = () => p.evaluate(() => {
      const a = document.activeElement;
      const card = a && a.closest('[data-shot-index]');
      return [card ? card.dataset.shotIndex : null, a ? a.dataset.clonePrompt || '' : '', a ? a.value : ''];
    });
    assert.deepEqual(await focused(), ['0', 'true', '人物回头'], 'the focus on the prompt after the boundary, with what was typed');
    await p.keyboard.type('，慢慢地', { delay: 30 });
    assert.equal(await shot(0).locator('[data-clone-prompt]').inputValue(), '人物回头，慢慢地');
    await p.locator(WB).getByRole('button', { name: '保存镜头调整', exact: true }).click();
    await waitStored(async () => (await storedPrompts(p, project.id))[0], '人物回头，慢慢地', 'the typing stored with the boundary');
    const boards = (await api(p, 'GetProjectWorkspace', project.id)).storyboards.sort((a, b) => a.sequence_num - b.sequence_num);
    assert.equal(Number(boards[0].source_duration_seconds), 1.5);
  }],
];

// ---- the drama series home ----

const SERIES = '#page-drama-series';
const CASTING = '正在识别人物，完成后才能修改';

// A series of two episodes made with ffmpeg, a character cropped from a frame
// of the first and a video; answers their ids.
async function castSeries(p, name) {
  const folder = path.join(media, name);
  mkdirSync(folder);
  for (const n of [1, 2]) {
    ffmpeg(['-f', 'lavfi', '-i', `color=c=0x30${n}050:s=64x112:d=1:r=10`, '-f', 'lavfi', '-i', 'sine=f=400:d=1', '-shortest',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'], path.join(folder, `第${n}集.mp4`));
  }
  const series = await api(p, 'CreateDramaSeries', name, folder);
  const { episodes } = await api(p, 'ImportDramaEpisodes', series.id);
  const first = episodes.find((e) => e.sequence === 1);
  const [frame] = await api(p, 'ExtractDramaFrames', series.id, first.id);
  const made = await api(p, 'AddDramaFrameCharacter', series.id, frame.id, '林夏', '女主', { x: 0.25, y: 0.25, width: 0.5, height: 0.5 });
  const video = await api(p, 'CreateDramaVideo', series.id, '第一条', 60);
  return { id: series.id, character: made.character.id, video: video.id };
}

// The series home of a tab, the vision model offered, its polls on.
async function openSeries(p, id) {
  await p.route('**/__tavio/call/GetDramaModelStatus', (route) => route.fulfill({ json: { ok: true, result: { text: true, vision: true } } }));
  await p.evaluate((sid) => window.TavioDrama.openSeriesHome(sid), id);
  await p.locator(`${SERIES} [data-stage="cast"]`).waitFor(WAIT);
}

// The cast stage card: its state and the buttons it offers.
const castStage = (p) => p.locator(`${SERIES} [data-stage="cast"]`).evaluate((card) => [card.dataset.state, [...card.querySelectorAll('button')].map((b) => b.textContent)]);
// What the program answers to a call: '' when it was done, else its sentence.
const refusal = (p, name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a).then(() => '', (e) => e.message), [name, args]);

const seriesCases = [
  ['(d) drama series: a model step on one of its videos locks that video\'s 删除 and 删除剧集 with the reason; the other video\'s 删除 stays usable', async (p) => {
    const video = await dramaVideo(p, media, '两条视频的剧', '第一条');
    const other = await api(p, 'CreateDramaVideo', video.series_id, '第二条', 60);
    // The series as the program reads it while a step runs on the first video.
    const on = { running: true };
    await p.route('**/__tavio/call/GetDramaSeries', async (route) => {
      const res = await fetchInFull(route);
      const body = await res.json();
      if (on.running && body.ok && body.result) body.result.video_steps = { [video.id]: 'storyboard' };
      await route.fulfill({ response: res, json: body });
    });
    await openSeries(p, video.series_id);
    const page = p.locator(SERIES);
    await page.locator('.drama-tab[data-tab="videos"]').click();
    const remove = (id) => p.locator(`${SERIES} [data-video-id="${id}"]`).getByRole('button', { name: '删除', exact: true });
    const controls = [['删除剧集', page.getByRole('button', { name: '删除剧集', exact: true })], ['删除视频', remove(video.id)]];
    const reason = '正在生成分镜，完成后才能修改';
    await waitLocked(p, controls[1][1], reason);
    await assertLocked(controls, reason, 'while the step runs');
    await assertUnlocked([['the other video\'s 删除', remove(other.id)]], 'while the step runs');
    on.running = false;
    await waitStored(async () => (await controlStates(controls)).map(([, st]) => st.disabled), [false, false], 'usable once the step ended');
    await assertUnlocked(controls, 'after the step');
    await p.unroute('**/__tavio/call/GetDramaSeries');
  }],
  ['(d) drama series: while 识别人物 runs, between its model calls too, a second tab and a reload show it running with the series\' deletes and character edits locked, the program refuses the deletes, and a series deleted elsewhere sends its page back to the library', async (p) => {
    const made = await castSeries(p, '等人的小城');
    await openSeries(p, made.id);
    await waitStored(() => castStage(p), ['done', ['再识别一次', '管理人物']], 'the characters found, the step offered again');
    // The model finds no one new; the second episode's frames are held: the loop stands between its model calls.
    await p.route('**/__tavio/call/SuggestDramaCharacters', (route) => route.fulfill({ json: { ok: true, result: [] } }));
    const frames = await holdCall(p, 'ExtractDramaFrames');
    await p.locator(`${SERIES} [data-stage="cast"]`).getByRole('button', { name: '再识别一次', exact: true }).click();
    await frames.held;

    const locked = async (q, what) => {
      await waitStored(() => castStage(q), ['run', []], `${what}: 识别人物 runs, 再识别一次 away`);
      const page = q.locator(SERIES);
      await waitLocked(q, page.getByRole('button', { name: '删除剧集', exact: true }), CASTING);
      await page.locator('.drama-tab[data-tab="cast"]').click();
      const card = q.locator(`${SERIES} .drama-character[data-character-id="${made.character}"]`);
      await assertLocked([['删除剧集', page.getByRole('button', { name: '删除剧集', exact: true })],
        ['编辑', card.getByRole('button', { name: '编辑', exact: true })], ['删除', card.getByRole('button', { name: '删除', exact: true })]], CASTING, what);
      await page.locator('.drama-tab[data-tab="videos"]').click();
      await assertLocked([['删除视频', q.locator(`${SERIES} [data-video-id="${made.video}"]`).getByRole('button', { name: '删除', exact: true })]], CASTING, what);
    };
    const second = await freshPage();
    try {
      await openSeries(second, made.id);
      await locked(second, 'a second tab');
      // A tab that has not read it yet is refused by the program.
      const deleting = '正在识别人物，完成后才能删除';
      assert.deepEqual([await refusal(second, 'DeleteDramaCharacter', made.id, made.character), await refusal(second, 'DeleteDramaVideo', made.video),
        await refusal(second, 'DeleteDramaSeries', made.id)], [deleting, deleting, deleting], 'the program refuses the deletes');
      await second.reload();
      await second.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openSeriesHome, null, WAIT);
      await openSeries(second, made.id);
      await locked(second, 'a reload');
      await locked(p, 'the tab that runs it');

      frames.release();
      // The loop still cuts the held episode's frames and asks the model: on a
      // busy machine that takes a while, so the wait is a long one.
      await waitStored(() => castStage(second), ['done', ['再识别一次', '管理人物']], 'the step ended: offered again', 90000);
      await second.locator(`${SERIES} .drama-tab[data-tab="cast"]`).click();
      const card = second.locator(`${SERIES} .drama-character[data-character-id="${made.character}"]`);
      await assertUnlocked([['删除剧集', second.locator(SERIES).getByRole('button', { name: '删除剧集', exact: true })],
        ['编辑', card.getByRole('button', { name: '编辑', exact: true })], ['删除', card.getByRole('button', { name: '删除', exact: true })]], 'after the step');
      await waitStored(() => castStage(p), ['done', ['再识别一次', '管理人物']], 'the step ended in the tab that ran it', 90000);

      await p.evaluate(() => {
        window.__toasts = [];
        new MutationObserver((list) => {
          for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.__toasts.push(n.textContent);
        }).observe(document.getElementById('toast-container'), { childList: true });
      });
      assert.equal(await refusal(second, 'DeleteDramaSeries', made.id), '', 'deleted once the step ended');
      await p.waitForFunction(() => appState.currentView === 'viral-drama', null, WAIT);
      await p.waitForFunction(() => window.__toasts.length > 0, null, WAIT);
      assert.deepEqual(await p.evaluate(() => window.__toasts), ['这个剧集已在别处删除，已回到剧集库'], 'the page that showed it says so');
    } finally {
      frames.release();
      await second.close();
    }
  }],
  ['(c) drama series: two tabs save the plot, the first tab\'s save held on its way while the second\'s lands: the first is refused with its typing kept and its status not 已保存; saved again it goes over', async (p) => {
    const made = await castSeries(p, '两处写梗概');
    const plotField = async (q) => {
      await openSeries(q, made.id);
      await q.locator(`${SERIES} .drama-tab[data-tab="plot"]`).click();
      await q.locator(`${SERIES} summary`, { hasText: '查看或编辑创作梗概' }).click();
      const area = q.locator(`${SERIES} label:has-text("创作梗概") textarea`);
      await area.waitFor(WAIT);
      return area;
    };
    const mine = await plotField(p);
    const second = await freshPage();
    const plot = async () => (await api(p, 'GetDramaSeries', made.id)).series.plot;
    try {
      const theirs = await plotField(second);
      await mine.fill('本页写的梗概');
      await theirs.fill('另一个标签页写的梗概');
      const save = (q) => q.locator(SERIES).getByRole('button', { name: '保存梗概', exact: true });
      const status = (q) => q.locator(`${SERIES} .record-edit-status`).textContent();
      const held = await holdCall(p, 'SaveDramaPlot');
      await save(p).click();
      await held.held;
      await save(second).click();
      await waitStored(plot, '另一个标签页写的梗概', 'the second tab\'s save landed');
      held.release();
      await waitStored(() => status(p), '保存失败：内容已在别处修改，再次保存将以本页为准，修改已保留', 'the first tab\'s save refused, said so');
      await p.unroute('**/__tavio/call/SaveDramaPlot');
      assert.equal(await plot(), '另一个标签页写的梗概', 'the plot that landed first stands');
      assert.equal(await mine.inputValue(), '本页写的梗概', 'the refused typing kept on screen');
      await save(p).click();
      await waitStored(() => status(p), '已保存', 'saved again');
      assert.equal(await plot(), '本页写的梗概', 'saved again, it goes over');
    } finally {
      await second.close();
    }
  }],
];

// ---- the drama editor ----

const cases = [
  ...seriesCases,
  ['(a) long video: three storyboard fields filled in a row by Tab on a slow disk are all stored and shown', async (p) => {
    const { project, boards: [, second] } = await longProject(p, '站台', 2);
    await slowWrites(p, ['UpdateStoryboard']);
    await openLong(p, project.id);
    const f = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${second.id}"]`));
    await f.scene.waitFor(WAIT);
    await fillInRow(p, f.scene, ['站台', '再见', '字幕二']);
    const want = ['站台', '再见', '字幕二'];
    await waitStored(async () => { const s = await storedShot(p, project.id, second.id); return [s.scene_description, s.voiceover_text, s.subtitle_text]; }, want, 'all three fields stored');
    await waitStored(() => values([f.scene, f.line, f.caption]), want, 'all three fields shown');
    await waitStored(async () => (await watchSaved(p, f.scene)).now(), ['已保存'], 'the status line says saved once all is stored');
  }],
  ['(a) long video: settings filled in a row and two check boxes toggled 200 ms apart on a slow disk all keep their state', async (p) => {
    const { project } = await longProject(p, '设置');
    await slowWrites(p, ['UpdateWorkflowSettings']);
    await openLong(p, project.id, '设置');
    const at = (label) => p.locator(`${LONG_PAGE} label:has-text("${label}") input`);
    await at('每段时长').waitFor(WAIT);
    await fillInRow(p, at('每段时长'), ['20', '赛博']);
    // The focus is on 加字幕 now.
    await p.keyboard.press('Space');
    await p.waitForTimeout(200);
    await p.keyboard.press('Tab');
    await p.keyboard.press('Space');
    const want = [20, '赛博', false, false];
    await waitStored(async () => { const s = await storedSettings(p, project.id); return [s.segment_duration_seconds, s.style, s.subtitles_enabled, s.extract_tail_frames]; }, want, 'every setting stored');
    await waitStored(() => values([at('每段时长'), at('风格'), at('加字幕'), at('提取尾帧')]), ['20', '赛博', false, false], 'every setting shown');
  }],
  ['(b) long video: while a composition is submitted and runs, the storyboards and settings are locked with the reason in view; an edit typed just before is saved first', async (p) => {
    const { project, boards: [board] } = await longProject(p, '合成');
    await answer(p, clip('片段.mp4'));
    const [asset] = await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
    await api(p, 'AttachAssetToStoryboard', project.id, asset.id, board.id, 'video');
    await api(p, 'UpdateStoryboard', { ...(await storedShot(p, project.id, board.id)), subtitle_text: '第一句' });
    const plan = await holdCall(p, 'CreateOfflinePlan');
    const running = { running: false };
    await composingWhile(p, running);
    await openLong(p, project.id, '分镜');
    const card = p.locator(`${LONG_PAGE} [data-shot-id="${board.id}"]`);
    const f = shotFields(card);
    await f.scene.waitFor(WAIT);
    // Typed, and the composition asked for at once.
    await f.scene.click();
    await p.keyboard.type('雨夜的站台', { delay: 30 });
    await p.locator(`${LONG_PAGE} [data-stage="compose"]`).getByRole('button', { name: '合成成片' }).click();
    await plan.held;
    const planControls = () => [['时长', f.duration], ['画面', f.scene], ['台词', f.line], ['字幕', f.caption], ['视频', f.clip],
      ['上移', card.getByRole('button', { name: '上移' })], ['删除', card.getByRole('button', { name: '删除' })],
      ['添加分镜', p.locator(LONG_PAGE).getByRole('button', { name: '添加分镜', exact: true })]];
    await waitLocked(p, f.scene, SUBMITTING);
    await assertLocked(planControls(), SUBMITTING, 'while the composition is submitted');
    assert.equal((await storedShot(p, project.id, board.id)).scene_description, '雨夜的站台', 'the edit typed just before is stored first');
    running.running = true;
    plan.release();
    // The real composition runs to its end, and is shown as running until the test lets it end.
    await waitStored(async () => !!(await api(p, 'GetProjectWorkspace', project.id)).project.output_path, true, 'the composition stored', 120000);
    await p.locator(LONG_PAGE).getByRole('tab', { name: '设置', exact: true }).click();
    const setting = (label) => p.locator(`${LONG_PAGE} label:has-text("${label}") input`);
    await waitLocked(p, setting('风格'), SETTINGS_COMPOSING);
    await assertLocked([['目标时长', setting('目标时长')], ['每段时长', setting('每段时长')], ['风格', setting('风格')],
      ['加字幕', setting('加字幕')], ['提取尾帧', setting('提取尾帧')], ['画幅', p.locator(`${LONG_PAGE} label:has-text("画幅") select`)]], SETTINGS_COMPOSING, 'settings while composing');
    await p.locator(LONG_PAGE).getByRole('tab', { name: '分镜', exact: true }).click();
    await waitLocked(p, f.scene, COMPOSING);
    await assertLocked(planControls(), COMPOSING, 'storyboards while composing');
    running.running = false;
    await p.locator(`${LONG_PAGE} [data-stage="compose"][data-state="done"]`).waitFor({ timeout: limit(120000) });
    await p.locator(LONG_PAGE).getByRole('tab', { name: '分镜', exact: true }).click();
    await waitStored(() => f.scene.evaluate((n) => [n.disabled, n.value]), [false, '雨夜的站台'], 'the edit shown in a usable field after the composition');
    await assertUnlocked(planControls().filter(([name]) => name !== '上移'), 'after the composition');
    assert.ok((await api(p, 'GetProjectWorkspace', project.id)).project.output_path, 'the composition is stored');
    await p.unroute('**/__tavio/call/GetProjectWorkspace');
  }],
  ['(c) long video: another tab saves the storyboard while a field is focused; what is typed next is stored, never "已保存" over it', async (p) => {
    const { project, boards: [board] } = await longProject(p, '两个窗口');
    await openLong(p, project.id);
    const f = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${board.id}"]`));
    await savedElsewhereWhileTyping(p, f, project.id, board.id);
  }],
  ['(b) comic drama: while "写第 N 集" and "AI 合并" run, "修改", the clip choice and the save button are locked with the reason in view; the edit made before is stored and shown after', async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    const panel = p.locator(`${HOT_PAGE} .prompt-panel`);
    await panel.waitFor(WAIT);
    await editPrompt(p, HOT_PAGE, '站台上的灯熄了');
    assert.equal(await p.locator('#hot-save').textContent(), '保存修改');
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    const storedPrompt = async () => (await api(p, 'GetHotDrama', project.id)).document.episodes[0].shots[0].prompt;
    const controls = () => [['修改', panel.getByRole('button', { name: '修改', exact: true })], ['用本地视频', hotButton(p, '用本地视频')], ['保存', p.locator('#hot-save')]];

    const episode = await holdCall(p, 'GenerateHotDramaEpisode');
    await hotButton(p, '写第 2 集').first().click();
    await episode.held;
    const writing = '正在写第2集，完成后才能修改';
    await waitLocked(p, hotButton(p, '用本地视频'), writing);
    await assertLocked(controls(), writing, 'while the next episode is written');
    assert.equal(await storedPrompt(), '站台上的灯熄了', 'the edit is saved before the step');
    assert.equal(await p.locator('#hot-save').textContent(), '已保存');
    episode.release();
    await hotButton(p, '第 2 集').waitFor(WAIT);
    await hotButton(p, '第 1 集').click();
    await hotButton(p, '3 豆包出片 · 0/3').click();
    await panel.waitFor(WAIT);
    assert.equal(await promptShown(p, HOT_PAGE), '站台上的灯熄了', 'the earlier edit shown after the step');
    await assertUnlocked(controls().slice(0, 2), 'after the step');

    const merge = await holdCall(p, 'MergeHotDramaShots');
    await hotButton(p, 'AI 合并').click();
    await merge.held;
    const merging = '正在合并提示词，完成后才能修改';
    await waitLocked(p, hotButton(p, '用本地视频'), merging);
    await assertLocked(controls(), merging, 'while the shots are merged');
    merge.release();
    await hotButton(p, '重新合并').waitFor(WAIT);
    const doc = (await api(p, 'GetHotDrama', project.id)).document;
    assert.ok(doc.episodes[0].segments.length > 0, 'the merge is stored');
    assert.equal(await promptShown(p, HOT_PAGE), doc.episodes[0].segments[0].prompt, 'the merged prompt shown');
    await assertUnlocked(controls().slice(0, 2), 'after the merge');
  }],
  ['(a) workbench: three storyboard fields filled in a row by Tab on a slow disk are all stored and shown', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '橘猫', duration: '15 秒', status: '准备素材' });
    await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
    const second = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
    await slowWrites(p, ['UpdateStoryboard']);
    await openWorkbench(p, project.id);
    const f = boardFields(p.locator(`${WB} [data-storyboard-id="${second.id}"]`));
    await f.scene.waitFor(WAIT);
    const want = ['橘猫抬头', '你好', '字幕二'];
    await fillInRow(p, f.scene, want);
    await waitStored(async () => { const s = await storedShot(p, project.id, second.id); return [s.scene_description, s.voiceover_text, s.subtitle_text]; }, want, 'all three fields stored');
    await waitStored(() => values([f.scene, f.line, f.caption]), want, 'all three fields shown');
    await waitStored(async () => (await watchSaved(p, f.scene, '#wb-plan-state')).now(), ['已保存'], 'the status line says saved once all is stored');
  }],
  ['(a) workbench: settings filled in a row and two check boxes toggled 200 ms apart on a slow disk all keep their state', async (p) => {
    const { project } = await longProject(p, '工作台设置');
    await slowWrites(p, ['UpdateWorkflowSettings']);
    await openWorkbench(p, project.id);
    await wbSetting(p, '目标时长').waitFor(WAIT);
    await fillInRow(p, wbSetting(p, '目标时长'), ['90', '8', '赛博']);
    // The focus is on 启用字幕 now.
    await p.keyboard.press('Space');
    await p.waitForTimeout(200);
    await p.keyboard.press('Tab');
    await p.keyboard.press('Space');
    await waitStored(async () => { const s = await storedSettings(p, project.id); return [s.target_duration_seconds, s.segment_duration_seconds, s.style, s.subtitles_enabled, s.extract_tail_frames]; },
      [90, 8, '赛博', false, false], 'every setting stored');
    await waitStored(() => values(['目标时长', '分段时长', '风格', '启用字幕', '提取尾帧'].map((l) => wbSetting(p, l))), ['90', '8', '赛博', false, false], 'every setting shown');
  }],
  ['(b) workbench: while a composition is submitted and runs, the storyboards, assets and settings are locked with the reason in view; an edit typed just before is saved first', async (p) => {
    const { project, boards: [board] } = await longProject(p, '工作台合成');
    await answer(p, clip('工作台片段.mp4'));
    const [asset] = await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
    await api(p, 'AttachAssetToStoryboard', project.id, asset.id, board.id, 'video');
    await api(p, 'UpdateWorkflowSettings', project.id, JSON.stringify({ subtitles_enabled: false }));
    const plan = await holdCall(p, 'CreateOfflinePlan');
    const running = { running: false };
    await composingWhile(p, running);
    await openWorkbench(p, project.id);
    const card = p.locator(`${WB} [data-storyboard-id="${board.id}"]`);
    const f = boardFields(card);
    await f.scene.waitFor(WAIT);
    await p.waitForFunction(() => { const b = document.getElementById('wb-main-action'); return b && !b.disabled && b.getAttribute('aria-disabled') !== 'true' && b.textContent === '合成视频'; }, null, WAIT);
    // Typed, and the composition asked for at once.
    await f.scene.click();
    await p.keyboard.type('雨夜的站台', { delay: 30 });
    await p.locator('#wb-main-action').click();
    await plan.held;
    const planControls = () => [['时长秒', f.duration], ['画面描述', f.scene], ['台词', f.line], ['字幕', f.caption],
      ['分镜视频', card.locator('select[aria-label="分镜视频"]')], ['保存', card.getByRole('button', { name: '保存', exact: true })],
      ['删除', card.getByRole('button', { name: '删除', exact: true })], ['新增分镜', p.locator('#wb-add-storyboard')],
      ['删除资产', p.locator(`${WB} [data-asset-id="${asset.id}"]`).getByRole('button', { name: '删除资产', exact: true })]];
    const settingControls = () => [['目标时长', wbSetting(p, '目标时长')], ['风格', wbSetting(p, '风格')], ['启用字幕', wbSetting(p, '启用字幕')],
      ['提取尾帧', wbSetting(p, '提取尾帧')], ['画幅比例', p.locator(`${WB} #wb-settings label:has-text("画幅比例") select`)],
      ['保存工作流设置', p.locator(WB).getByRole('button', { name: '保存工作流设置', exact: true })]];
    await waitLocked(p, f.scene, WB_PLAN_LOCK);
    await assertLocked(planControls(), WB_PLAN_LOCK, 'storyboards while the composition is submitted');
    await assertLocked(settingControls(), WB_SETTINGS_LOCK, 'settings while the composition is submitted');
    assert.equal((await storedShot(p, project.id, board.id)).scene_description, '雨夜的站台', 'the edit typed just before is stored first');
    running.running = true;
    plan.release();
    await waitStored(async () => !!(await api(p, 'GetProjectWorkspace', project.id)).project.output_path, true, 'the composition stored', 120000);
    await p.waitForFunction(() => document.getElementById('wb-main-action').textContent === '正在合成…', null, WAIT);
    await assertLocked(planControls(), WB_PLAN_LOCK, 'storyboards while composing');
    await assertLocked(settingControls(), WB_SETTINGS_LOCK, 'settings while composing');
    running.running = false;
    await waitStored(() => f.scene.evaluate((n) => [n.disabled, n.value]), [false, '雨夜的站台'], 'the edit shown in a usable field after the composition');
    await assertUnlocked([...planControls(), ...settingControls()], 'after the composition');
    await p.locator(`${WB} #wb-result video`).waitFor(WAIT);
    await p.unroute('**/__tavio/call/GetProjectWorkspace');
  }],
  ['(b) workbench: while the clone timeline is saved, no shot can be changed and the reason is in view; the saved prompt is shown after', async (p) => {
    const { project, shot } = await cloneTimeline(p, '复刻时间轴');
    const prompt = shot(0).locator('[data-clone-prompt]');
    await prompt.fill('人物转身');
    const save = await holdCall(p, 'SaveCloneTimeline');
    await p.locator(WB).getByRole('button', { name: '保存镜头调整', exact: true }).click();
    await save.held;
    const controls = () => [['镜头提示词', prompt], ['分界', shot(0).locator('[data-clone-edge]')],
      ['拆分镜头', shot(0).getByRole('button', { name: '拆分镜头', exact: true })], ['与下一镜合并', shot(0).getByRole('button', { name: '与下一镜合并', exact: true })],
      ['放弃未保存调整', p.locator(WB).getByRole('button', { name: '放弃未保存调整', exact: true })]];
    await waitLocked(p, prompt, WB_PLAN_LOCK);
    await assertLocked(controls(), WB_PLAN_LOCK, 'while the timeline is saved');
    save.release();
    await waitStored(async () => (await api(p, 'GetProjectWorkspace', project.id)).storyboards.map((s) => s.prompt)[0], '人物转身', 'the prompt stored');
    await waitStored(() => prompt.evaluate((n) => [n.disabled, n.value]), [false, '人物转身'], 'the saved prompt shown in a usable field');
    await assertUnlocked(controls(), 'after the save');
  }],
  ['(b) workbench: a refused 保存镜头调整 keeps the focus on the button while the timeline is locked and after the refusal', async (p) => {
    const { shot } = await cloneTimeline(p, '被拒的保存');
    await shot(0).locator('[data-clone-prompt]').fill('人物转身');
    let refuse;
    const gate = new Promise((r) => { refuse = r; });
    let asked;
    const seen = new Promise((r) => { asked = r; });
    await p.route('**/__tavio/call/SaveCloneTimeline', async (route) => {
      asked();
      await gate;
      await route.fulfill({ json: { ok: false, error: '镜头时间轴已在别处修改，请重新检测' } });
    });
    const save = p.locator(WB).getByRole('button', { name: '保存镜头调整', exact: true });
    await save.click();
    // Every frame from the press on, and every time the button loses the focus.
    await save.evaluate((b) => {
      window.__away = [];
      const name = () => {
        const a = document.activeElement;
        return !a || a === document.body ? 'the body' : `${a.tagName.toLowerCase()} ${(a.textContent || '').trim().slice(0, 20)}`;
      };
      b.addEventListener('blur', () => window.__away.push('blur to ' + name()));
      window.__looking = true;
      const look = () => {
        if (document.activeElement !== b) window.__away.push(name());
        if (window.__looking) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await seen;
    await waitLocked(p, shot(0).locator('[data-clone-prompt]'), WB_PLAN_LOCK);
    refuse();
    await p.waitForFunction(() => document.getElementById('toast-container').textContent.includes('镜头时间轴已在别处修改'), null, WAIT);
    await save.evaluate((b) => new Promise((r) => {
      const usable = () => !b.disabled && b.getAttribute('aria-disabled') !== 'true';
      const look = () => (usable() ? requestAnimationFrame(() => requestAnimationFrame(r)) : requestAnimationFrame(look));
      look();
    }));
    const away = await save.evaluate((b) => {
      window.__looking = false;
      return [...new Set(window.__away)].concat(document.activeElement === b ? [] : ['not back']);
    });
    await p.unroute('**/__tavio/call/SaveCloneTimeline');
    assert.deepEqual(away, [], 'the focus stays on 保存镜头调整');
  }],
  ['(c) workbench: another tab saves the storyboard while a field is focused; what is typed next is stored, never "已保存" over it', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '两个窗口的工作台', duration: '15 秒', status: '准备素材' });
    const board = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
    await openWorkbench(p, project.id);
    const f = boardFields(p.locator(`${WB} [data-storyboard-id="${board.id}"]`));
    await savedElsewhereWhileTyping(p, f, project.id, board.id, '#wb-plan-state');
  }],
  ['(c) comic drama: another tab writes the next episode and renames the series while a prompt edit waits; "保存修改" stores the edit onto both', async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    await editPrompt(p, HOT_PAGE, '站台上的灯熄了');
    const other = await freshPage();
    await api(other, 'GenerateHotDramaEpisode', project.id);
    const doc = (await api(other, 'GetHotDrama', project.id)).document;
    await api(other, 'SaveHotDrama', project.id, { request: doc.request, series: { ...doc.series, title: '别处的剧名' }, episodes: null });
    await other.close();
    await p.locator('#hot-save').click();
    await waitStored(async () => { const d = (await api(p, 'GetHotDrama', project.id)).document; return [d.series.title, d.episodes.length, d.episodes[0].shots[0].prompt]; },
      ['别处的剧名', 2, '站台上的灯熄了'], 'the edit stored, the other tab\'s episode and series kept');
    await waitStored(() => p.locator('#hot-save').textContent(), '已保存', 'saved');
    await hotButton(p, '第 2 集').waitFor(WAIT);
  }],
  ['(a) copywriting: the topic, the tone and the draft changed in a row on a slow disk are all stored in 「我的作品」 and shown', async (p) => {
    await copyDraft(p, '早餐');
    await slowDraftWrites(p);
    await fillInRow(p, p.locator('#copy-topic'), ['上班族的早餐']);
    await p.selectOption('#copy-tone', 'story');
    await fillInRow(p, p.locator('#copy-draft'), ['先说结论']);
    const want = ['上班族的早餐', 'story', '先说结论'];
    await waitStored(async () => { const d = await draftData(p); return [d.topic, d.tone, d.draft]; }, want, 'all three stored');
    await waitStored(async () => [await p.inputValue('#copy-topic'), await p.inputValue('#copy-tone'), await p.inputValue('#copy-draft')], want, 'all three shown');
    await waitStored(async () => (await watchSaved(p, p.locator('#copy-draft'))).now(), ['已保存'], 'saved once all is stored');
    assert.equal((await storedDrafts(p)).length, 1, 'one draft, saved again');
  }],
  ['(f) copywriting: the draft edited while the text is written keeps the edit, stored, and the answer is dropped', async (p) => {
    await copyDraft(p, '上班族的早餐');
    const writing = await holdCall(p, 'GenerateCopywriting');
    await p.click('#copy-review');
    await p.click('#copy-dialog-generate');
    await writing.held;
    assert.equal(await p.isDisabled('#copy-draft'), false, 'the draft stays editable');
    await fillInRow(p, p.locator('#copy-draft'), ['我先写的开头']);
    writing.release();
    await p.waitForFunction(() => document.getElementById('copy-status').textContent === '输入或稿件已编辑，保留当前内容。', null, WAIT);
    assert.match(await p.textContent('#copy-progress-note'), /^保留当前稿件 · 已用 \d+ 秒$/);
    assert.equal(await p.inputValue('#copy-draft'), '我先写的开头', 'the edit shown, not the answer');
    await waitStored(async () => (await draftData(p)).draft, '我先写的开头', 'the edit stored');
  }],
  ['(c) copywriting: another tab saves the draft while its text is typed: the other tab\'s tone shows, the typing after it is stored, never "已保存" over it', async (p) => {
    await copyDraft(p, '早餐');
    const field = p.locator('#copy-draft');
    await field.click();
    const status = await watchSaved(p, field);
    await p.keyboard.type('开头', { delay: 30 });
    await otherTabSavesDraft({ tone: 'story' });
    await waitStored(() => p.inputValue('#copy-tone'), 'story', 'the other tab\'s save shown');
    assert.equal(await field.evaluate((n) => document.activeElement === n), true, 'the field keeps the focus');
    await p.keyboard.type('，续写', { delay: 30 });
    assert.deepEqual(await status.now(), ['有未保存的修改']);
    await p.keyboard.press('Tab');
    await waitStored(async () => { const d = await draftData(p); return [d.draft, d.tone, d.topic]; }, ['开头，续写', 'story', '早餐'], 'the typing stored onto the other tab\'s save');
    await waitStored(() => status.now(), ['已保存'], 'saved once stored');
    for (const text of await status.said()) assert.ok(['', '开头，续写'].includes(text), `"已保存" over "${text}"`);
  }],
  ['(a) creation workshop: the idea, the ratio and the style changed in a row on a slow disk are all stored in 「我的作品」 and shown', async (p) => {
    await imageDraft(p, '海边的猫');
    await slowDraftWrites(p);
    await fillInRow(p, p.locator('#creation-idea'), ['海边的橘猫']);
    await p.selectOption('#creation-ratio', '9:16');
    await p.selectOption('#creation-style', 'illustrated');
    const want = ['海边的橘猫', '9:16', 'illustrated'];
    await waitStored(async () => { const d = await draftData(p); return [d.idea, d.settings.ratio, d.settings.style]; }, want, 'all three stored');
    await waitStored(async () => [await p.inputValue('#creation-idea'), await p.inputValue('#creation-ratio'), await p.inputValue('#creation-style')], want, 'all three shown');
    await waitStored(async () => (await watchSaved(p, p.locator('#creation-idea'))).now(), ['已保存'], 'saved once all is stored');
  }],
  ['(f) creation workshop: typing during 整理提示词 keeps the typing, stored, and drops the answer with its notice', async (p) => {
    await imageDraft(p, '春日市集海报');
    const organizing = await holdCall(p, 'OrganizeCreationPrompt');
    await p.click('#creation-organize');
    await organizing.held;
    const idea = p.locator('#creation-idea');
    assert.equal(await idea.isDisabled(), false, 'the idea stays editable');
    await idea.click();
    await p.keyboard.press('End');
    await p.keyboard.type('，清新', { delay: 30 });
    assert.equal(await p.textContent('#creation-notice'), '内容已更新，本次整理结果将被忽略');
    await p.keyboard.press('Tab');
    organizing.release();
    await p.waitForFunction(() => document.getElementById('creation-organize').textContent === '整理提示词', null, WAIT);
    assert.equal(await p.textContent('#creation-notice'), '内容已更新，本次整理结果将被忽略');
    assert.equal(await p.locator('#creation-prompt-dialog').count(), 0, 'the dropped answer opens nothing');
    assert.equal(await idea.inputValue(), '春日市集海报，清新');
    await waitStored(async () => { const d = await draftData(p); return [d.idea, d.prompt]; }, ['春日市集海报，清新', ''], 'the typing stored, no prompt from the answer');
  }],
  ['(c) creation workshop: another tab saves the draft while the idea is typed: the other tab\'s style shows, the typing after it is stored, never "已保存" over it', async (p) => {
    await imageDraft(p, '海边');
    const field = p.locator('#creation-idea');
    await field.click();
    await p.keyboard.press('End');
    const status = await watchSaved(p, field);
    await p.keyboard.type('的猫', { delay: 30 });
    await otherTabSavesDraft({ settings: { style: 'illustrated' } });
    await waitStored(() => p.inputValue('#creation-style'), 'illustrated', 'the other tab\'s save shown');
    assert.equal(await field.evaluate((n) => document.activeElement === n), true, 'the field keeps the focus');
    await p.keyboard.type('在晒太阳', { delay: 30 });
    assert.deepEqual(await status.now(), ['有未保存的修改']);
    await p.keyboard.press('Tab');
    await waitStored(async () => { const d = await draftData(p); return [d.idea, d.settings.style]; }, ['海边的猫在晒太阳', 'illustrated'], 'the typing stored onto the other tab\'s save');
    await waitStored(() => status.now(), ['已保存'], 'saved once stored');
    for (const text of await status.said()) assert.ok(['海边', '海边的猫在晒太阳'].includes(text), `"已保存" over "${text}"`);
  }],
  ['the drama editor keeps a prompt edited with "修改" through leaving and opening the video again', async (p) => {
    const made = await dramaVideo(p, media, '等人的夜', '等人');
    const root = '#page-drama-video';
    await p.evaluate((id) => window.TavioDrama.openVideo(id), made.id);
    await p.locator('#drama-step-generate').click();
    await p.locator(`${root} .prompt-panel`).waitFor(WAIT);
    const generated = await promptShown(p, root);
    await editPrompt(p, root, '第一段：雨夜里等人');
    await p.evaluate(() => window.navigateTo('viral-drama'));
    await p.waitForFunction(() => appState.currentView === 'viral-drama', null, WAIT);
    await p.evaluate((id) => window.TavioDrama.openVideo(id), made.id);
    await p.locator('#drama-step-generate').click();
    await p.locator(`${root} .prompt-panel`).waitFor(WAIT);
    assert.notEqual(generated, '第一段：雨夜里等人');
    assert.equal(await promptShown(p, root), '第一段：雨夜里等人', 'the edited prompt is there after opening again');
  }],
  ...[['long video', async (p, id) => openLong(p, id), (p, id) => shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${id}"]`)), ''],
    ['workbench', openWorkbench, (p, id) => boardFields(p.locator(`${WB} [data-storyboard-id="${id}"]`)), '#wb-plan-state']].map(([where, open, fields, within]) => [
    `(a) ${where}: a storyboard save the program refuses keeps the typed text shown, says so, and the next change sends it again`, async (p) => {
      const { project, boards: [board] } = await longProject(p, '存不下');
      await open(p, project.id);
      const f = fields(p, board.id);
      await f.scene.waitFor(WAIT);
      await failNext(p, 'UpdateStoryboard', '磁盘已满');
      await fillInRow(p, f.scene, ['雨夜的站台']);
      await waitStored(() => statusNow(p, within), ['保存失败：磁盘已满，修改已保留'], 'the failure named, the typing kept');
      assert.equal(await f.scene.inputValue(), '雨夜的站台', 'the typed text stays in its field');
      assert.equal((await storedShot(p, project.id, board.id)).scene_description, '', 'nothing stored yet');
      await fillInRow(p, f.caption, ['再见']);
      await waitStored(async () => { const s = await storedShot(p, project.id, board.id); return [s.scene_description, s.subtitle_text]; }, ['雨夜的站台', '再见'], 'both sent with the next change');
      await waitStored(() => statusNow(p, within), ['已保存'], 'saved once stored');
    }]),
  ['(a) the storage move: a folder typed for a move that fails is in the dialog again, shown but not taken by the next Enter; typing there is asked about', async (p) => {
    const busy = path.join(media, 'busy');
    mkdirSync(path.join(busy, 'temp'), { recursive: true });
    writeFileSync(path.join(busy, 'temp', 'x'), 'x');
    await p.evaluate(() => window.navigateTo('mine'));
    await p.locator('#change-storage-button').waitFor(WAIT);
    const root = await api(p, 'GetStoragePath');
    await p.click('#change-storage-button');
    const ask = p.locator('dialog[data-tavio-choice]');
    await ask.waitFor(WAIT);
    await p.keyboard.type(busy);
    await p.keyboard.press('Enter');
    await p.locator('#toast-container', { hasText: '目标目录 temp 已有数据' }).waitFor(WAIT);
    await p.waitForFunction(() => !document.getElementById('change-storage-button').disabled, null, WAIT);
    // The folder is empty now: a move there would land at once.
    rmSync(path.join(busy, 'temp'), { recursive: true, force: true });
    await p.locator('#change-storage-button').focus();
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await ask.waitFor(WAIT);
    await p.keyboard.press('Enter');
    await p.keyboard.press('Enter');
    const field = ask.locator('input');
    assert.equal(await field.inputValue(), busy, 'the typed folder is there to be mended');
    // Typed in: a reload asks, Escape asks, and "继续编辑" keeps the typing.
    await p.keyboard.press('End');
    await p.keyboard.type('-新');
    await reloadAsked(p, field, busy + '-新', () => api(p, 'GetStoragePath'), root);
    await p.keyboard.press('Escape');
    const question = p.locator('dialog[data-tavio-choice]', { hasText: '放弃输入的文件夹吗？' });
    await question.waitFor(WAIT);
    await question.getByRole('button', { name: '继续编辑', exact: true }).click();
    await question.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await field.inputValue(), busy + '-新', 'staying keeps the typing');
    await p.keyboard.press('Escape');
    await question.getByRole('button', { name: '放弃修改', exact: true }).click();
    await ask.waitFor({ state: 'detached', ...WAIT });
    await p.waitForFunction(() => document.getElementById('change-storage-button').textContent === '更改位置'
      && document.getElementById('change-storage-button').getAttribute('aria-busy') !== 'true', null, WAIT);
    assert.equal(await api(p, 'GetStoragePath'), root, 'no Enter moved the storage');
  }],
  ['(a) the storage move: a folder typed for a move refused before its dialog has closed is in the dialog again', async (p) => {
    const busy = path.join(media, 'busy-early');
    mkdirSync(path.join(busy, 'temp'), { recursive: true });
    writeFileSync(path.join(busy, 'temp', 'x'), 'x');
    await p.evaluate(() => window.navigateTo('mine'));
    const button = p.locator('#change-storage-button');
    await button.click();
    const ask = p.locator('dialog[data-tavio-choice]');
    await ask.waitFor(WAIT);
    // The program's word on the dialog's answer comes after the move's refusal.
    let letGo = () => {};
    const held = new Promise((r) => { letGo = r; });
    await p.route('**/__tavio/choice/**', async (route) => {
      const res = await route.fetch();
      await held;
      await route.fulfill({ response: res });
    });
    try {
      await p.keyboard.type(busy);
      await p.keyboard.press('Enter');
      await p.locator('#toast-container', { hasText: '目标目录 temp 已有数据' }).waitFor(WAIT);
    } finally {
      letGo();
    }
    await ask.waitFor({ state: 'detached', ...WAIT });
    await p.unroute('**/__tavio/choice/**');
    await p.waitForFunction(() => document.getElementById('change-storage-button').getAttribute('aria-busy') !== 'true', null, WAIT);
    await button.click();
    await ask.waitFor(WAIT);
    assert.equal(await ask.locator('input').inputValue(), busy, 'the typed folder is there to be mended');
    await p.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached', ...WAIT });
  }],
  ['(b) long video: another tab saves the storyboard and the settings just before this tab saves them: both changes are stored', async (p) => {
    const { project, boards: [board] } = await longProject(p, '同时保存');
    await api(p, 'UpdateWorkflowSettings', project.id, JSON.stringify({ style: '写实', segment_duration_seconds: 10 }));
    await openLong(p, project.id);
    const f = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${board.id}"]`));
    await f.scene.waitFor(WAIT);
    await f.scene.click();
    await p.keyboard.type('车站', { delay: 30 });
    const other = await freshPage();
    await api(other, 'UpdateStoryboard', { ...(await storedShot(other, project.id, board.id)), subtitle_text: '别处的字幕' });
    await p.keyboard.press('Tab');
    await waitStored(async () => { const s = await storedShot(p, project.id, board.id); return [s.scene_description, s.subtitle_text]; }, ['车站', '别处的字幕'], 'both storyboard changes stored');
    await p.locator(LONG_PAGE).getByRole('tab', { name: '设置', exact: true }).click();
    const at = (label) => p.locator(`${LONG_PAGE} label:has-text("${label}") input`);
    await at('每段时长').waitFor(WAIT);
    await at('每段时长').click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('20');
    await api(other, 'UpdateWorkflowSettings', project.id, JSON.stringify({ ...(await storedSettings(other, project.id)), style: '别处的风格' }));
    await other.close();
    await p.keyboard.press('Tab');
    await waitStored(async () => { const s = await storedSettings(p, project.id); return [s.segment_duration_seconds, s.style]; }, [20, '别处的风格'], 'both settings stored');
  }],
  ...[false, true].map((reread) => [`(b) comic drama: another tab saves 题材 just before this tab saves 剧名${reread ? ', the page reading the document again between' : ''}: both are stored`, async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    if (reread) {
      // The first shot has a clip; "不用这个视频" reads the document again while 剧名 waits to be saved.
      await answer(p, clip('镜头.mp4'));
      const [shot] = (await api(p, 'GetHotDrama', project.id)).document.episodes[0].shots;
      await api(p, 'ChooseHotDramaShotClip', project.id, 1, shot.id);
      await p.evaluate((id) => window.TavioHot.open(id), project.id);
      await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    }
    await hotButton(p, '系列设定').click();
    const title = p.locator(`${HOT_PAGE} label:has-text("剧名") input`);
    await title.fill('站台之夜');
    const other = await freshPage();
    const doc = (await api(other, 'GetHotDrama', project.id)).document;
    await api(other, 'SaveHotDrama', project.id, { request: doc.request, series: { ...doc.series, genre: '悬疑' }, episodes: null });
    await other.close();
    if (reread) {
      await hotButton(p, '第 1 集').click();
      await p.locator(HOT_PAGE).getByRole('button', { name: /^1 · .* ✓$/ }).click();
      await Promise.all([p.waitForResponse((r) => r.url().includes('/__tavio/call/GetHotDrama')), hotButton(p, '不用这个视频').click()]);
      await hotButton(p, '用本地视频').waitFor(WAIT);
      await hotButton(p, '系列设定').click();
      const genre = p.locator(`${HOT_PAGE} label:has-text("题材") input`);
      await waitStored(async () => [await title.inputValue(), await genre.inputValue()], ['站台之夜', '悬疑'], 'the typing kept, the other tab\'s 题材 shown');
    }
    await p.locator('#hot-save').click();
    await waitStored(async () => { const d = (await api(p, 'GetHotDrama', project.id)).document; return [d.series.title, d.series.genre]; }, ['站台之夜', '悬疑'], 'both stored');
  }]),
  // Two tabs each change one item of the same list: each save keeps the
  // item the other tab changed.
  ...[['人物', '名字', (d) => d.series.characters.map((c) => c.name)],
    ['分集大纲', '梗概', (d) => d.series.outline.map((o) => o.summary)]].map(([list, label, read]) => [
    `(c) comic drama: two tabs change two different items of ${list}: both changes are stored`, async (p) => {
      await p.evaluate(() => window.TavioHot.createDemo());
      await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
      const [project] = await api(p, 'ListProjects', 'hot-drama');
      const stored = async () => read((await api(p, 'GetHotDrama', project.id)).document);
      const [first, , third] = await stored();
      const item = (q, i) => q.locator(`${HOT_PAGE} label:has-text("${label}")`).locator('input, textarea').nth(i);
      await hotButton(p, '系列设定').click();
      await item(p, 0).fill('这一个标签页改的');
      const other = await freshPage();
      await other.evaluate((id) => window.TavioHot.open(id), project.id);
      await other.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
      await hotButton(other, '系列设定').click();
      await item(other, 1).fill('另一个标签页改的');
      await other.locator('#hot-save').click();
      await waitStored(stored, [first, '另一个标签页改的', third], 'the other tab\'s change stored');
      await other.close();
      await p.locator('#hot-save').click();
      await waitStored(stored, ['这一个标签页改的', '另一个标签页改的', third], 'both changes stored');
    }]),
  // Another tab changes a list while this tab edits its second item: the
  // edit is stored on that item wherever it stands now, or, once that item
  // is deleted, refused with the sentence and the typing kept.
  ...[['人物', 'characters', '身份', 'name', 'role', { name: '陈老板', role: '隔壁摊主', look: '', personality: '' }],
    ['分集大纲', 'outline', '梗概', 'title', 'summary', { title: '新的一集', summary: '别处加的', hook: '' }]].flatMap(([list, key, label, name, field, added]) =>
    elsewhere.map(([what, change, gone]) => [
      `(a) comic drama ${list}: another tab ${what} while this tab edits the second: ${gone ? 'refused, the typing kept' : 'the edit stored on its own item'}`, async (p) => {
        await p.evaluate(() => window.TavioHot.createDemo());
        await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
        const [project] = await api(p, 'ListProjects', 'hot-drama');
        await hotButton(p, '系列设定').click();
        const typed = p.locator(`${HOT_PAGE} label:has-text("${label}")`).locator('input, textarea').nth(1);
        await typed.fill('这一个标签页改的');
        const other = await freshPage();
        const doc = (await api(other, 'GetHotDrama', project.id)).document;
        const before = doc.series[key];
        const after = change(before, added);
        await api(other, 'SaveHotDrama', project.id, { request: doc.request, series: { ...doc.series, [key]: after }, episodes: null });
        await other.close();
        await p.locator('#hot-save').click();
        const view = (items) => items.map((x) => [x[name], x[field]]);
        const stored = async () => view((await api(p, 'GetHotDrama', project.id)).document.series[key]);
        if (gone) {
          await p.locator('#toast-container', { hasText: GONE_KEPT }).waitFor(WAIT);
          assert.equal(await typed.inputValue(), '这一个标签页改的', 'the typing kept on screen');
          assert.equal(await p.locator(`${HOT_PAGE} [data-refused="true"]`).filter({ hasText: GONE_KEPT }).count(), 1, 'on its own row, with the refusal');
          assert.deepEqual(await stored(), view(after), 'nothing of it stored on another item');
        } else {
          await waitStored(stored, view(after.map((x) => (x.id === before[1].id ? { ...x, [field]: '这一个标签页改的' } : x))), 'stored on its own item');
        }
      }])),
  ...elsewhere.map(([what, , gone]) => [
    `(a) long video storyboards: another tab ${what} while this tab types in the second: ${gone ? 'refused, the typing kept' : 'the typing stored on its own storyboard'}`, async (p) => {
      const { project, boards } = await longProject(p, '别处改了分镜', 3);
      const [a, b, c] = boards.map((x) => x.id);
      await openLong(p, project.id);
      const f = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${b}"]`));
      await f.scene.waitFor(WAIT);
      await f.scene.click();
      await p.keyboard.type('雨夜的站台', { delay: 30 });
      const other = await freshPage();
      if (what.startsWith('deletes')) await api(other, 'DeleteStoryboard', project.id, gone ? b : a);
      else if (what.startsWith('adds')) {
        const d = await api(other, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
        await api(other, 'ReorderStoryboards', project.id, [a, d.id, b, c]);
      } else await api(other, 'ReorderStoryboards', project.id, [b, a, c]);
      await other.close();
      await p.keyboard.press('Tab');
      const scenes = async () => Object.fromEntries((await api(p, 'GetProjectWorkspace', project.id)).storyboards.filter((x) => x.scene_description).map((x) => [x.id, x.scene_description]));
      if (gone) {
        await p.locator('#toast-container', { hasText: GONE_SHOT }).waitFor(WAIT);
        assert.equal(await f.scene.inputValue(), '雨夜的站台', 'the typing kept on screen, on its own storyboard\'s card');
        assert.deepEqual(await scenes(), {}, 'nothing of it stored on another storyboard');
      } else {
        await waitStored(scenes, { [b]: '雨夜的站台' }, 'stored on its own storyboard, on no other');
      }
    }]),
  // Another tab deletes the item typed in here; this tab's save of it is
  // refused for good: the typing stays on its own item, marked, and every
  // later edit of another item and another field is stored; dropped, the
  // item leaves the page and nothing of it is stored.
  // The refused card stays in its place in the list; 放弃这项修改 and
  // 保留为新分镜 leave the focus on the list, no control of it, and the
  // latter says the typing was kept.
  ...[
    ['long video storyboards', LONG_PAGE, '[data-shot-id]', shotFields, async (p, id) => openLong(p, id), `${LONG_PAGE} [role=tabpanel]`],
    ['workbench storyboards', WB, '[data-storyboard-id]', boardFields, async (p, id) => openWorkbench(p, id), `${WB} #wb-storyboards`],
  ].flatMap((row) => ['放弃这项修改', '保留为新分镜'].map((end) => [...row, end])).map(([list, root, cards, fieldsOf, open, listBox, end]) => [
    `(a) ${list}: another tab deletes the one typed in; the refused typing stays on its own card, in its place, until ${end}, and every later edit is stored`, async (p) => {
      const { project, boards } = await longProject(p, '别处删了分镜', 3);
      const [a, b, c] = boards.map((x) => x.id);
      await open(p, project.id);
      const card = (id) => p.locator(`${root} ${cards}[data-item-id="${id}"]`);
      const fb = fieldsOf(card(b));
      await fb.scene.waitFor(WAIT);
      await fb.scene.click();
      await p.keyboard.type('雨夜的站台', { delay: 30 });
      const other = await freshPage();
      await api(other, 'DeleteStoryboard', project.id, b);
      await p.keyboard.press('Tab');
      await p.locator('#toast-container', { hasText: GONE_SHOT }).waitFor(WAIT);
      await card(b).filter({ hasText: GONE_SHOT }).waitFor(WAIT);
      assert.equal(await fb.scene.inputValue(), '雨夜的站台', 'the typing kept on its own card');
      const shownCards = () => p.locator(`${root} ${cards}`).evaluateAll((cs) => cs.map((c) => c.dataset.itemId));
      assert.deepEqual(await shownCards(), [a, b, c], 'the refused card in its place');
      // The other tab's changes are shown as they come.
      await api(other, 'UpdateStoryboard', { ...(await storedShot(other, project.id, c)), subtitle_text: '别处的字幕' });
      await other.close();
      await waitStored(() => fieldsOf(card(c)).caption.inputValue(), '别处的字幕', 'the other tab\'s later change shown');
      const stored = async () => (await api(p, 'GetProjectWorkspace', project.id)).storyboards.sort((x, y) => x.sequence_num - y.sequence_num)
        .map((x) => [x.id, x.scene_description || '', x.voiceover_text || '', x.subtitle_text || '']);
      await fieldsOf(card(a)).line.fill('先到的台词');
      await fieldsOf(card(a)).line.press('Tab');
      await fieldsOf(card(c)).scene.fill('后来的画面');
      await fieldsOf(card(c)).scene.press('Tab');
      await waitStored(stored, [[a, '', '先到的台词', ''], [c, '后来的画面', '', '别处的字幕']], 'every later edit stored');
      assert.equal(await fb.scene.inputValue(), '雨夜的站台', 'the refused typing still shown');
      assert.equal(await card(b).filter({ hasText: GONE_SHOT }).count(), 1, 'still marked');
      // Leaving the page would drop it: asked first, as a reload is.
      const view = await p.evaluate(() => appState.currentView);
      const left = p.evaluate(() => window.navigateTo('home'));
      const question = p.locator('[data-frame-dialog]').filter({ hasText: '离开后这些修改会丢失' });
      await question.getByRole('button', { name: '继续编辑', exact: true }).click();
      assert.equal(await left, false, 'staying keeps the page');
      assert.equal(await p.evaluate(() => appState.currentView), view);
      assert.equal(await fb.scene.inputValue(), '雨夜的站台', 'and the refused typing on it');
      await card(b).getByRole('button', { name: end, exact: true }).click();
      await card(b).waitFor({ state: 'detached', ...WAIT });
      const focus = await p.evaluate((box) => {
        const a = document.activeElement;
        return [a.tagName.toLowerCase() + ' ' + (a.textContent || '').trim().slice(0, 20), !!a.closest(box), a.matches('button, input, textarea, select')];
      }, listBox);
      assert.deepEqual(focus.slice(1), [true, false], `the focus on the list, no control of it: ${focus[0]}`);
      if (end === '保留为新分镜') {
        await p.locator('#toast-container', { hasText: '已保留为新分镜' }).waitFor(WAIT);
        const made = (await stored()).find(([id]) => ![a, c].includes(id));
        assert.deepEqual(made && made.slice(1), ['雨夜的站台', '', ''], 'the typing stored as a new storyboard');
        return;
      }
      await fieldsOf(card(a)).caption.fill('放弃之后');
      await fieldsOf(card(a)).caption.press('Tab');
      await waitStored(stored, [[a, '', '先到的台词', '放弃之后'], [c, '后来的画面', '', '别处的字幕']], 'stored after the drop, nothing of the dropped one');
    }]),
  ...[['人物', 'characters', '身份', 'role', '名字', 'name'], ['分集大纲', 'outline', '梗概', 'summary', '标题', 'title']].map(([list, key, label, field, otherLabel, otherField]) => [
    `(a) comic drama ${list}: another tab deletes the one edited here; the refused edit stays on its own row until dropped or kept as new, and the later edits of another ${list} and 题材 are stored`, async (p) => {
      await p.evaluate(() => window.TavioHot.createDemo());
      await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
      const [project] = await api(p, 'ListProjects', 'hot-drama');
      await hotButton(p, '系列设定').click();
      const rows = p.locator(`${HOT_PAGE} [data-item-id]`).filter({ has: p.locator(`label:has-text("${label}")`) });
      const input = (row, name) => row.locator(`label:has-text("${name}")`).locator('input, textarea');
      const before = (await api(p, 'GetHotDrama', project.id)).document.series[key];
      const gone = p.locator(`${HOT_PAGE} [data-item-id="${before[1].id}"]`);
      await input(gone, label).fill('这一个标签页改的');
      const other = await freshPage();
      const doc = (await api(other, 'GetHotDrama', project.id)).document;
      await api(other, 'SaveHotDrama', project.id, { request: doc.request, series: { ...doc.series, [key]: [doc.series[key][0], ...doc.series[key].slice(2)] }, episodes: null });
      await other.close();
      // 保存修改 at the top of a short window, the row far below it.
      await p.setViewportSize({ width: 1440, height: 420 });
      await p.locator('#hot-save').click();
      await gone.filter({ hasText: GONE_KEPT }).waitFor(WAIT);
      assert.equal(await input(gone, label).inputValue(), '这一个标签页改的', 'the typing kept on its own row');
      assert.equal(await gone.evaluate((row) => { const r = row.getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight; }), true,
        'the refused row brought into view');
      await input(rows.first(), otherLabel).fill('后来改的');
      await p.locator(`${HOT_PAGE} label:has-text("题材") input`).fill('悬疑');
      await p.locator('#hot-save').click();
      const stored = async () => { const d = (await api(p, 'GetHotDrama', project.id)).document; return [d.series.genre, d.series[key].map((x) => [x.id, x[otherField], x[field]])]; };
      const left = [before[0], ...before.slice(2)].map((x) => [x.id, x[otherField], x[field]]);
      left[0][1] = '后来改的';
      await waitStored(stored, ['悬疑', left], 'both later edits stored, nothing of the refused one');
      assert.equal(await input(gone, label).inputValue(), '这一个标签页改的', 'the refused edit still shown');
      assert.equal(await gone.filter({ hasText: GONE_KEPT }).count(), 1, 'still marked');
      if (key === 'characters') {
        await gone.getByRole('button', { name: '保留为新的一项', exact: true }).click();
        await p.locator('#hot-save').click();
        await waitStored(async () => (await stored())[1].map(([, , v]) => v), [left[0][2], '这一个标签页改的', ...left.slice(1).map(([, , v]) => v)], 'kept as a new item in its place');
      } else {
        await gone.getByRole('button', { name: '放弃这项修改', exact: true }).click();
        await gone.waitFor({ state: 'detached', ...WAIT });
        await input(rows.first(), otherLabel).fill('放弃之后');
        await p.locator('#hot-save').click();
        left[0][1] = '放弃之后';
        await waitStored(stored, ['悬疑', left], 'a later edit stored after the drop, the dropped one nowhere');
      }
    }]),
  ['(e) comic drama: characters stored without ids get them once, the same in two tabs, never shown; an edit in one tab lands on its character after the other deleted the first', async (p) => {
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    rewriteStoredDocument(program, project.id, (d) => {
      for (const x of [...d.series.characters, ...d.series.outline]) delete x.id;
      return d;
    });
    const other = await freshPage();
    const tabs = [p, other];
    for (const t of tabs) {
      await t.evaluate((id) => window.TavioHot.open(id), project.id);
      await t.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    }
    const ids = (series) => [...series.characters, ...series.outline].map((x) => x.id);
    const given = ids(storedDocument(program, project.id).series);
    assert.equal(new Set(given.filter(Boolean)).size, 6, 'each character and outline row has an id of its own, stored');
    for (const t of tabs) assert.deepEqual(ids((await api(t, 'GetHotDrama', project.id)).document.series), given, 'each tab and each later read the same');
    for (const t of tabs) {
      await hotButton(t, '系列设定').click();
      assert.deepEqual(await t.evaluate((list) => list.filter((id) => document.body.innerText.includes(id)
        || [...document.querySelectorAll('input, textarea')].some((n) => n.value.includes(id))), given), [], 'no id shown');
    }
    await p.locator(`${HOT_PAGE} label:has-text("身份") input`).nth(1).fill('这一个标签页改的');
    await other.locator(HOT_PAGE).getByRole('button', { name: '删除', exact: true }).first().click();
    await other.locator('#hot-save').click();
    const stored = async () => (await api(p, 'GetHotDrama', project.id)).document.series.characters.map((x) => [x.name, x.role]);
    await waitStored(stored, [['外婆', '早餐摊的老摊主'], ['周医生', '每天来吃早饭的夜班医生']], 'the other tab deleted the first');
    await other.close();
    await p.locator('#hot-save').click();
    await waitStored(stored, [['外婆', '这一个标签页改的'], ['周医生', '每天来吃早饭的夜班医生']], 'the edit stored on its own character');
  }],
  ...[['long video', async (p, id) => openLong(p, id), (p, id) => p.locator(`${LONG_PAGE} [data-shot-id="${id}"]`)],
    ['workbench', openWorkbench, (p, id) => p.locator(`${WB} [data-storyboard-id="${id}"]`)]].map(([where, open, card]) => [
    `(c) ${where}: another tab moves one storyboard just before this tab moves another: both moves are stored`, async (p) => {
      const { project, boards: [a, b, c] } = await longProject(p, '两处调整顺序', 3);
      // This tab's reads answer the project as first read until it moves:
      // the other tab's move comes between two of its polls.
      const reads = { stale: false, first: null };
      await p.route('**/__tavio/call/GetProjectWorkspace', async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        if (!reads.stale || !reads.first) reads.first = body;
        await route.fulfill({ response: res, json: reads.stale ? reads.first : body });
      });
      await open(p, project.id);
      const down = card(p, a.id).getByRole('button', { name: '下移', exact: true });
      await down.waitFor(WAIT);
      reads.stale = true;
      const order = async () => (await api(p, 'GetProjectWorkspace', project.id)).storyboards.sort((x, y) => x.sequence_num - y.sequence_num).map((x) => x.id);
      const other = await freshPage();
      await api(other, 'ReorderStoryboards', project.id, [a.id, c.id, b.id]);
      await other.close();
      reads.stale = false;
      await down.click();
      await waitStored(order, [c.id, a.id, b.id], 'the other tab\'s move and this one stored');
    }]),
  ['(b) batch publishing: another tab saves 简介 while this tab edits 标题: both are stored; 标题 saved there too refuses this tab\'s save, its typing kept, and saved again it goes over', async (p) => {
    const { draft, dialog } = await editPublishDraft(p, '发布.mp4');
    await dialog.locator('input').first().fill('新标题');
    const other = await freshPage();
    await api(other, 'EditPublishDrafts', [draft.id], { caption: '别处的简介' });
    await other.close();
    const sent = [];
    await p.route('**/__tavio/call/EditPublishDrafts', async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await route.continue();
    });
    await dialog.getByRole('button', { name: '保存文案', exact: true }).click();
    await p.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '文案已保存', null, WAIT);
    const stored = (await api(p, 'ListPublishDrafts')).find((d) => d.id === draft.id);
    assert.deepEqual([stored.title, stored.caption], ['新标题', '别处的简介']);
    const [, edit] = sent.at(-1);
    assert.deepEqual(edit, { title: '新标题', from: { title: draft.title } }, 'only the field changed here goes, beside it as read');

    await p.locator(`tr[data-draft-id="${draft.id}"]`).getByRole('button', { name: '编辑' }).click();
    const title = dialog.locator('input').first();
    await title.fill('本页再改的标题');
    const third = await freshPage();
    await api(third, 'EditPublishDrafts', [draft.id], { title: '别处的标题' });
    await third.close();
    const save = dialog.getByRole('button', { name: '保存文案', exact: true });
    const notice = () => p.evaluate(() => document.getElementById('batch-publish-notice').textContent);
    await save.click();
    await waitStored(notice, '内容已在别处修改，再次保存将以本页为准', 'the save refused');
    const storedTitle = async () => (await api(p, 'ListPublishDrafts')).find((d) => d.id === draft.id).title;
    assert.equal(await storedTitle(), '别处的标题', 'the other window\'s title stands');
    assert.equal(await title.inputValue(), '本页再改的标题', 'the typing kept in the open dialog');
    await save.click();
    await waitStored(notice, '文案已保存', 'saved again');
    assert.equal(await storedTitle(), '本页再改的标题', 'saved again, it goes over');
  }],
  ['(c) long video: while the project is composed again, "重新合成" is locked with the reason in view; a locked field looks locked in light and dark', async (p) => {
    const { project } = await longProject(p, '重新合成');
    const on = { running: false };
    await p.route('**/__tavio/call/GetProjectWorkspace', async (route) => {
      const res = await fetchInFull(route);
      const body = await res.json();
      if (body.ok && body.result) {
        body.result.project.output_path = body.result.project.output_path || path.join(media, 'final.mp4');
        if (on.running) body.result.tasks = [...(body.result.tasks || []), { id: 'task_running', kind: 'compose_normalized', status: 'running', progress: 0.3,
          created_at: new Date().toISOString(), payload_json: '{}' }];
      }
      await route.fulfill({ response: res, json: body });
    });
    await openLong(p, project.id, '成片');
    const again = p.locator(LONG_PAGE).getByRole('button', { name: '重新合成', exact: true });
    await again.waitFor(WAIT);
    assert.equal(await again.isDisabled(), false);
    on.running = true;
    await waitLocked(p, again, COMPOSING);
    await assertLocked([['重新合成', again]], COMPOSING, 'while composing again');
    on.running = false;
    await waitStored(() => again.isDisabled(), false, 'usable again after');
    // The look of a locked field beside a usable one.
    const looks = await p.evaluate(() => {
      const out = [];
      for (const dark of [false, true]) {
        document.documentElement.classList.toggle('dark', dark);
        const pair = [false, true].map((off) => {
          const i = document.createElement('input');
          i.className = 'design-input';
          i.disabled = off;
          document.body.appendChild(i);
          const c = getComputedStyle(i);
          const look = [c.backgroundColor, c.color];
          i.remove();
          return look;
        });
        out.push(pair);
      }
      document.documentElement.classList.remove('dark');
      return out;
    });
    for (const [[usable, locked], look] of looks.map((x, i) => [x, i ? 'dark' : 'light'])) {
      assert.notEqual(locked[0], usable[0], `${look}: a locked field has its own background`);
      assert.notEqual(locked[1], usable[1], `${look}: a locked field's text is dimmed`);
    }
    await p.unroute('**/__tavio/call/GetProjectWorkspace');
  }],
  ['(c) workbench: while an image-to-video run works on the project, "合成已导入片段" is locked with the reason in view', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '图生视频', duration: '15 秒', status: '准备素材' });
    await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
    const running = { running: false };
    await composingWhile(p, running);
    await openWorkbench(p, project.id);
    const compose = p.locator(WB).getByRole('button', { name: '合成已导入片段', exact: true });
    await compose.waitFor(WAIT);
    running.running = true;
    await waitLocked(p, compose, WB_PLAN_LOCK);
    await assertLocked([['合成已导入片段', compose]], WB_PLAN_LOCK, 'while the run works');
    running.running = false;
    await waitStored(() => compose.isDisabled(), false, 'usable again after');
    await p.unroute('**/__tavio/call/GetProjectWorkspace');
  }],
  ...[['creation workshop', async (p) => {
    await p.evaluate(() => window.navigateTo('creation-image'));
    await p.locator('[data-purpose="design-image"]').click();
    return { field: p.locator('#creation-idea'), save: '#creation-save-draft', saved: () => p.waitForFunction(() => document.getElementById('creation-notice').textContent === '草稿已保存到「我的作品」。', null, WAIT) };
  }], ['copywriting', async (p) => {
    await p.evaluate(() => window.navigateTo('copywriting'));
    return { field: p.locator('#copy-topic'), save: '#copy-save', saved: () => p.waitForFunction(() => document.getElementById('copy-status').textContent === '草稿已保存到「我的作品」。', null, WAIT) };
  }]].map(([where, open]) => [`(d) ${where}: a draft first saved 7 s after it was drawn says "有未保存的修改" while typed after, never "已保存" over it`, async (p) => {
    const { field, save, saved } = await open(p);
    await field.waitFor(WAIT);
    await p.waitForTimeout(7000);
    await field.fill('海边的猫');
    await p.click(save);
    await saved();
    await waitStored(() => statusNow(p), ['已保存'], 'saved once stored');
    await field.click();
    await p.keyboard.press('End');
    await p.keyboard.type('在晒太阳', { delay: 30 });
    assert.deepEqual(await statusNow(p), ['有未保存的修改'], 'typed text not yet saved is said so');
    await p.keyboard.press('Tab');
    await waitStored(() => statusNow(p), ['已保存'], 'saved once stored');
  }]),
];

// ---- another tab changed or deleted the project ----

// Counts the page's toasts from now on.
const watchToasts = (p) => p.evaluate(() => {
  window.__toasts = [];
  new MutationObserver((list) => {
    for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.__toasts.push(n.textContent);
  }).observe(document.getElementById('toast-container'), { childList: true });
});
const renameIn = async (p, root, title) => {
  await p.locator(root).getByRole('button', { name: '改名', exact: true }).click();
  const dialog = p.locator('[data-frame-dialog]').filter({ hasText: '修改项目名称' });
  await dialog.locator('input').fill(title);
  await dialog.getByRole('button', { name: '保存', exact: true }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
};
const cloneProject = (p, title) => api(p, 'CreateProject', { category: 'video-clone', title, duration: '15 秒', status: '获取视频' });
const studioProject = (p) => api(p, 'CreateVideoFromBrief', { purpose: 'creative-shot', prompt: '雨夜车站，镜头慢慢推近', ratio: '9:16', duration: 5 });
const openClone = async (p, id) => {
  await p.evaluate((pid) => window.TavioClone.open(pid), id);
  await p.locator('#page-clone-home').getByRole('button', { name: '改名', exact: true }).waitFor(WAIT);
};
const openStudio = async (p, id) => {
  await p.evaluate((pid) => window.TavioStudio.open(pid), id);
  await p.locator('#page-studio-home').getByRole('button', { name: '改名', exact: true }).waitFor(WAIT);
};

const otherTab = [
  // (b) A rename puts the name alone onto the project as stored: what another
  // tab stored after this tab read the project stays.
  ['(b) clone: another tab uploads the source, then this tab renames: the name and the source are both stored', async (p) => {
    const project = await cloneProject(p, '别处上传');
    await openClone(p, project.id);
    // This tab reads nothing new meanwhile: it renames on its copy of before the upload.
    const reads = await holdCall(p, 'GetCloneProject');
    const other = await freshPage();
    await answer(other, clip('别处的原片.mp4'));
    await api(other, 'ImportCloneLocalVideo', project.id);
    await other.close();
    await reads.held;
    await renameIn(p, '#page-clone-home', '我的复刻');
    const stored = await api(p, 'GetProjectWorkspace', project.id);
    assert.deepEqual([stored.project.title, !!JSON.parse(stored.project.settings_json).source_asset_id], ['我的复刻', true], 'the name and the source');
    const answered = p.waitForResponse('**/__tavio/call/GetCloneProject', WAIT);
    reads.release();
    await answered;
  }],
  ['(b) studio: another tab finishes the video while this tab renames: the name and "已有视频" are both stored', async (p) => {
    const made = await studioProject(p);
    await openStudio(p, made.id);
    await p.locator('#page-studio-home').getByRole('button', { name: '改名', exact: true }).click();
    const dialog = p.locator('[data-frame-dialog]').filter({ hasText: '修改项目名称' });
    await dialog.locator('input').fill('雨夜车站');
    const other = await freshPage();
    await api(other, 'ImportStudioPath', made.id, 'clip', clip('豆包视频.mp4'));
    await other.close();
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    const { project } = await api(p, 'GetProjectWorkspace', made.id);
    assert.deepEqual([project.title, project.status], ['雨夜车站', '已有视频'], 'the name and the finished video\'s status');
  }],
  // (d) A project deleted in another tab sends its page back to where it was
  // opened from, with the sentence and the focus on that page's heading.
  ...[['clone, opened from its list, with its rename dialog typed in', async (p) => {
    const project = await cloneProject(p, '别处删除的复刻');
    await p.evaluate(() => window.navigateTo('video-clone'));
    await openClone(p, project.id);
    await p.locator('#page-clone-home').getByRole('button', { name: '改名', exact: true }).click();
    await p.locator('[data-frame-dialog] input').fill('改到一半');
    return { id: project.id, back: 'video-clone', said: '这个项目已在别处删除，已回到视频复刻' };
  }], ['clone, opened from 「我的作品」', async (p) => {
    const project = await cloneProject(p, '作品里打开的复刻');
    await p.evaluate(() => window.navigateTo('works'));
    await openClone(p, project.id);
    return { id: project.id, back: 'works', said: '这个项目已在别处删除，已回到我的作品' };
  }], ['studio, opened from 「我的作品」', async (p) => {
    const made = await studioProject(p);
    await p.evaluate(() => window.navigateTo('works'));
    await openStudio(p, made.id);
    return { id: made.id, back: 'works', said: '这个项目已在别处删除，已回到我的作品' };
  }], ['comic drama, opened from the home page', async (p) => {
    await p.evaluate(() => window.navigateTo('home'));
    await p.evaluate(() => window.TavioHot.createDemo());
    await p.locator(`${HOT_PAGE} .prompt-panel`).waitFor(WAIT);
    const [project] = await api(p, 'ListProjects', 'hot-drama');
    return { id: project.id, back: 'home', said: '这个项目已在别处删除，已回到首页' };
  }], ['workbench, opened from the home page, with a storyboard typed in', async (p) => {
    const { project, boards: [board] } = await longProject(p, '别处删除的工作台');
    await p.evaluate(() => window.navigateTo('home'));
    await openWorkbench(p, project.id);
    await boardFields(p.locator(`${WB} [data-storyboard-id="${board.id}"]`)).scene.fill('改到一半');
    return { id: project.id, back: 'home', said: '这个项目已在别处删除，已回到首页' };
  }], ['drama video editor, its series kept', async (p) => {
    const video = await dramaVideo(p, media, '别处删除视频的剧', '第一条');
    await p.evaluate((id) => window.TavioDrama.openVideo(id), video.id);
    await p.locator('#page-drama-video .drama-saved-label').waitFor(WAIT);
    return { remove: (o) => api(o, 'DeleteDramaVideo', video.id), back: 'drama-series', said: '这个视频已在别处删除，已回到剧集主页' };
  }]].map(([where, open]) => [`(d) ${where}: deleted in another tab, the page goes back where it was opened from, says so and puts the focus on its heading`, async (p) => {
    const { id, remove, back, said } = await open(p);
    await watchToasts(p);
    const other = await freshPage();
    await (remove ? remove(other) : api(other, 'DeleteProject', id));
    await other.close();
    await p.waitForFunction((view) => appState.currentView === view, back, WAIT);
    await p.waitForFunction(() => window.__toasts.length > 0, null, WAIT);
    assert.deepEqual(await p.evaluate(() => window.__toasts), [said], 'said in a sentence, nothing else');
    assert.equal(await p.locator('[data-frame-dialog]').count(), 0, 'no dialog of the project left, none asking');
    assert.deepEqual(await p.evaluate(() => [document.activeElement.id, document.activeElement.textContent]),
      ['design-view-title', await p.evaluate(() => document.getElementById('design-view-title').textContent)], 'the focus on the page\'s heading');
  }]),
];

// ---- a field stays with its item ----

// Each card of the long-video page's list (the storyboards of 分镜, the
// clips of 片段) with its item's id, its 画面 and 台词 (a storyboard's), the
// source of its video, whether that video plays and whether the card holds
// the focus.
const longCards = (p) => p.locator(`${LONG_PAGE} [data-shot-id], ${LONG_PAGE} [data-clip-id]`).evaluateAll((cards) => cards.map((c) => {
  const field = (name) => [...c.querySelectorAll('label')].find((l) => l.firstChild && l.firstChild.textContent === name)?.querySelector('input')?.value;
  const video = c.querySelector('video');
  return { id: c.dataset.shotId || c.dataset.clipId, scene: field('画面'), line: field('台词'),
    video: video ? video.getAttribute('src') : null, playing: !!video && !video.paused, focused: c.contains(document.activeElement) };
}));
const shownOrder = async (p) => (await longCards(p)).map((c) => c.id);
const storedOrder = async (p, projectID) => (await api(p, 'GetProjectWorkspace', projectID)).storyboards
  .sort((a, b) => a.sequence_num - b.sequence_num).map((s) => s.id);

const withItem = [
  ...[
    ['moves the next one up', (o, pid, [first, second, third]) => api(o, 'ReorderStoryboards', pid, [first.id, third.id, second.id])],
    ['deletes the one before', (o, pid, [first]) => api(o, 'DeleteStoryboard', pid, first.id)],
    ['adds one before', async (o, pid, boards) => {
      const made = await api(o, 'CreateStoryboard', { project_id: pid, duration_seconds: 10, status: 'pending' });
      await api(o, 'ReorderStoryboards', pid, [made.id, ...boards.map((b) => b.id)]);
    }],
  ].map(([what, change]) => [`long video: another tab ${what} while a storyboard's 画面 is typed in; the typing, its caret and the focus stay in that storyboard's card, and Tab and more typing are stored on it alone`, async (p) => {
    const { project, boards } = await longProject(p, '换位', 3);
    const edited = boards[1].id;
    await openLong(p, project.id, '分镜');
    const f = shotFields(p.locator(`${LONG_PAGE} [data-shot-id="${edited}"]`));
    await f.scene.waitFor(WAIT);
    await f.scene.click();
    await p.keyboard.type('雨夜', { delay: 30 });
    await p.keyboard.press('ArrowLeft');
    const other = await freshPage();
    await change(other, project.id, boards);
    const order = await storedOrder(other, project.id);
    await other.close();
    await waitStored(() => shownOrder(p), order, 'the other tab\'s change shown');
    assert.deepEqual((await longCards(p)).map((c) => [c.id, c.scene, c.focused]), order.map((id) => [id, id === edited ? '雨夜' : '', id === edited]),
      'the typing and the focus in the edited storyboard\'s card only');
    // The caret is where it was: what is typed goes between 雨 and 夜.
    await p.keyboard.type('中', { delay: 30 });
    await p.keyboard.press('Tab');
    await p.keyboard.type('回家', { delay: 30 });
    await p.keyboard.press('Tab');
    const want = order.map((id) => (id === edited ? [id, '雨中夜', '回家'] : [id, '', '']));
    await waitStored(async () => (await api(p, 'GetProjectWorkspace', project.id)).storyboards.sort((a, b) => a.sequence_num - b.sequence_num)
      .map((s) => [s.id, s.scene_description || '', s.voiceover_text || '']), want, 'all of the typing stored on the storyboard typed in');
    await waitStored(async () => (await longCards(p)).map((c) => [c.id, c.scene, c.line]), want, 'and shown in its card only');
  }]),
  ['long video: another tab deletes the clip before a clip that plays in 片段; the playing video stays in its own clip\'s card', async (p) => {
    const { project } = await longProject(p, '片段换位', 0);
    await answer(p, clip('第一段.mp4'), clip('第二段.mp4'), clip('第三段.mp4'));
    const clips = await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
    assert.equal(clips.length, 3);
    await openLong(p, project.id, '片段');
    const playing = p.locator(`${LONG_PAGE} [data-clip-id="${clips[1].id}"] video`);
    await playing.waitFor(WAIT);
    await playing.evaluate((v) => { v.muted = true; v.loop = true; return v.play(); });
    const before = (await longCards(p)).map((c) => [c.id, c.video, c.playing]);
    assert.deepEqual(before.map(([, , on]) => on), [false, true, false], 'the second clip plays');
    const other = await freshPage();
    await api(other, 'DeleteAsset', project.id, clips[0].id);
    await other.close();
    await waitStored(() => shownOrder(p), [clips[1].id, clips[2].id], 'the other tab\'s delete shown');
    assert.deepEqual((await longCards(p)).map((c) => [c.id, c.video, c.playing]), before.slice(1), 'each card shows its own clip, the second still playing');
  }],
];

// ---- where the focus goes after an action ----

const focusAfter = [
  // 检测镜头 pressed by Enter redraws the timeline: the focus goes to the
  // button that took its place (重新检测镜头) or the timeline's heading,
  // never into a shot's prompt, where the next Enter would type a line break.
  ['workbench clone timeline: 检测镜头 by Enter, then Enter again as the shots are drawn, changes no prompt and leaves the focus on 重新检测镜头 or the heading', async (p) => {
    const { detect } = await cloneSource(p, '按键检测');
    await detect.focus();
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await cloneShot(p, 1).waitFor(WAIT);
    // Where the page put the focus once the shots are drawn (not the body,
    // nor the list that held it while the shots were detected).
    await p.waitForFunction(() => document.activeElement !== document.body && document.activeElement.id !== 'wb-storyboards', null, WAIT);
    const where = await p.evaluate(() => {
      const a = document.activeElement;
      return a.matches('textarea, input') ? 'a field' : a.matches('h3') || a.dataset.cloneDetect === 'true' ? a.textContent : a.tagName + ' ' + a.textContent;
    });
    assert.ok(['重新检测镜头', '本地分镜'].includes(where), `the focus on ${where}`);
    // The second Enter: refused while 重新检测镜头 has only just come under
    // the finger; pressed later, it asks to detect again, which is kept from.
    await p.keyboard.press('Enter');
    const again = p.locator('[data-frame-dialog]').filter({ hasText: '检测会替换此项目已保存的镜头时间轴和分镜设置' });
    if (await again.count()) await again.getByRole('button', { name: '取消', exact: true }).click();
    const prompts = await p.locator(`${WB} #wb-storyboards [data-clone-prompt]`).evaluateAll((fields) => fields.map((f) => f.value));
    assert.deepEqual(prompts, ['', ''], 'no prompt typed into');
    assert.equal(await p.textContent('#wb-clone-label'), '2 个镜头', 'no unsaved shot adjustment');
  }],
];

for (const [name, run] of [...cases, ...leaving, ...otherTab, ...withItem, ...focusAfter]) {
  test(name, async () => {
    const p = await freshPage();
    try {
      await run(p);
    } finally {
      await p.close();
    }
  });
}
