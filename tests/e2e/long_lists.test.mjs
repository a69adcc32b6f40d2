// The workbench's long lists in headless Chromium on the browser road, over
// the real program and a demo server of the test's own: a storyboard or asset
// card's signature keeps its size however long the list grows, a poll after
// one storyboard changed or was added draws only the cards it touched, a list
// longer than its window says how much is shown and shows the rest on the
// user's word, and a project with many images draws its cards before their
// previews are read, a few at a time, those on screen first, and a chooser
// of every storyboard on a long plan's cards fills once it is near or reached.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { limit } from './harness.mjs';
import { startSignedIn } from './demo_session.mjs';
import { makePNG } from './demo_server.mjs';

let session;
let page;
let media;
const pageErrors = [];
const LONG = { timeout: limit(60000) };

const api = (name, ...args) => page.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
const answer = (...files) => page.evaluate((a) => window.__tavio.app.TestQueueDialogAnswers([a]), files.join('\n'));
const open = (id) => page.evaluate((pid) => window.TavioWorkbench.open(pid), id);
const cards = (list) => page.locator(`#${list} > [data-item-id], #${list} > [data-asset-id]`);

// The longest signature among the cards of a list.
const longestSignature = (list) => page.evaluate((id) => Math.max(...[...document.getElementById(id).children]
  .filter((c) => c.dataset.itemId || c.dataset.assetId).map((c) => c.dataset.blockSig.length)), list);

// Marks every card drawn now; answers, after the next poll that shows
// `until`, how many cards were drawn anew.
async function redrawnAfter(list, change, until) {
  await page.evaluate((id) => {
    for (const c of document.getElementById(id).children) c.__before = true;
  }, list);
  await change();
  await page.waitForFunction(until, null, LONG);
  return page.evaluate((id) => [...document.getElementById(id).children].filter((c) => !c.__before).length, list);
}

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-lists-'));
  session = await startSignedIn(media, '13800000061');
  page = await session.context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(session.program.origin + '/');
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready', null, LONG);
});

after(async () => {
  if (session) assert.equal((await session.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the page');
});

test('a card keeps its signature and its element while the list around it grows', { timeout: limit(300000) }, async () => {
  const project = await api('CreateProject', { category: 'long-video', title: '长长的分镜', duration: '300 秒', status: '准备素材' });
  const add = (n) => page.evaluate(async ([pid, count]) => {
    for (let i = 0; i < count; i++) await getGoApp().CreateStoryboard({ project_id: pid, duration_seconds: 2, status: 'pending' });
  }, [project.id, n]);
  await add(5);
  await answer(makePNG(path.join(media, 'cover.png')));
  await api('ChooseAndImportProjectAssets', project.id, 'storyboard-first-frame', true);
  await open(project.id);
  await page.waitForFunction(() => document.querySelectorAll('#wb-storyboards > [data-item-id]').length === 5, null, LONG);
  await page.waitForFunction(() => document.querySelectorAll('#wb-assets > [data-asset-id]').length === 1, null, LONG);
  const small = { boards: await longestSignature('wb-storyboards'), assets: await longestSignature('wb-assets') };

  await add(145);
  // The list shows its first hundred and says how many there are.
  const more = page.locator('#wb-storyboards').getByRole('button', { name: '显示更多分镜', exact: true });
  await more.waitFor(LONG);
  // A poll that came while storyboards were still being added counted fewer: the next one counts all.
  await page.locator('#wb-storyboards [data-list-more]', { hasText: '已显示 100 / 150 个分镜' }).waitFor(LONG);
  assert.equal(await cards('wb-storyboards').count(), 100);
  await more.click();
  await page.waitForFunction(() => document.querySelectorAll('#wb-storyboards > [data-item-id]').length === 150, null, LONG);
  assert.equal(await more.count(), 0, 'every storyboard is shown');
  const big = { boards: await longestSignature('wb-storyboards'), assets: await longestSignature('wb-assets') };
  // Only the storyboard's own number grows by two digits.
  assert.ok(big.boards <= small.boards + 4, `storyboard signature ${small.boards} → ${big.boards} characters`);
  assert.ok(big.assets <= small.assets + 4, `asset signature ${small.assets} → ${big.assets} characters`);

  // One storyboard changed: its card alone is drawn anew.
  const boards = (await api('GetProjectWorkspace', project.id)).storyboards;
  const middle = boards[70];
  const changed = await redrawnAfter('wb-storyboards', () => api('UpdateStoryboard', { ...middle, scene_description: '城市夜景' }),
    () => [...document.querySelectorAll('#wb-storyboards textarea[data-field="scene_description"]')].some((t) => t.value === '城市夜景'));
  assert.equal(changed, 1);

  // One added at the end: its card and the one before it (whose "下移" now moves it).
  const added = await redrawnAfter('wb-storyboards', () => add(1),
    () => document.querySelectorAll('#wb-storyboards > [data-item-id]').length === 151);
  assert.equal(added, 2);
  const last = page.locator('#wb-storyboards > [data-item-id]').nth(149);
  assert.equal(await last.getByRole('button', { name: '下移', exact: true }).isDisabled(), false);
  assert.equal(await page.locator('#wb-storyboards > [data-item-id]').nth(150).getByRole('button', { name: '下移', exact: true }).isDisabled(), true);
});

test('the long-video page draws its storyboards a window at a time and a poll redraws only the card that changed', { timeout: limit(300000) }, async () => {
  const project = await api('CreateProject', { category: 'long-video', title: '长片分镜', duration: '300 秒', status: '准备素材' });
  await page.evaluate(async (pid) => {
    for (let i = 0; i < 120; i++) await getGoApp().CreateStoryboard({ project_id: pid, duration_seconds: 2, status: 'pending' });
  }, project.id);
  await page.evaluate((id) => window.TavioLong.open(id), project.id);
  const shots = '#page-long-home [data-shot-id]';
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 100, shots, LONG);
  const body = page.locator('#page-long-home [role="tabpanel"]');
  assert.match(await body.innerText(), /已显示 100 \/ 120 个分镜/);
  await body.getByRole('button', { name: '显示更多分镜', exact: true }).click();
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 120, shots, LONG);
  const marked = () => page.evaluate((sel) => {
    for (const c of document.querySelectorAll(sel)) c.__before = true;
  }, shots);
  await marked();
  const middle = (await api('GetProjectWorkspace', project.id)).storyboards.find((b) => b.sequence_num === 60);
  await api('UpdateStoryboard', { ...middle, scene_description: '河边的桥' });
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((c) => c.textContent.includes('河边的桥')), shots, LONG);
  assert.equal(await page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((c) => !c.__before).length, shots), 1);
  assert.equal(await page.locator(shots).count(), 120);
});

test('a project with many images draws its cards first and reads their previews a few at a time, those on screen first', { timeout: limit(300000) }, async () => {
  const dir = path.join(media, 'frames');
  execFileSync('mkdir', ['-p', dir]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=1', '-frames:v', '60', path.join(dir, 'f%03d.png')]);
  const files = readdirSync(dir).sort().map((f) => path.join(dir, f));
  const project = await api('CreateProject', { category: 'img-to-video', title: '六十张图', duration: '15 秒', status: '准备素材' });
  await answer(...files);
  const imported = await api('ChooseAndImportProjectAssets', project.id, 'reference-image', true);
  assert.equal(imported.length, 60);

  // Every preview read waits until the test lets it through.
  const asked = [];
  let release = null;
  const released = new Promise((r) => { release = r; });
  await page.route('**/__tavio/call/GetLocalImagePreview', async (route) => {
    asked.push(route.request().postData() || '');
    await released;
    await route.continue();
  });
  try {
    await open(project.id);
    await page.waitForFunction(() => document.querySelectorAll('#wb-assets > [data-asset-id]').length === 60, null, LONG);
    const before = asked.length;
    assert.ok(before <= 4, `${before} previews asked before the last card was drawn`);
    // The last card scrolled into view is read before the cards above it.
    const lastCard = page.locator('#wb-assets > [data-asset-id]').last();
    await lastCard.scrollIntoViewIfNeeded();
    const lastID = await lastCard.getAttribute('data-asset-id');
    const lastPath = imported.find((a) => a.id === lastID).path;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    release();
    await page.waitForFunction(() => document.querySelectorAll('#wb-assets > [data-asset-id] img').length === 60, null, LONG);
    const at = asked.findIndex((body) => body.includes(JSON.stringify(lastPath).slice(1, -1)));
    assert.ok(at >= 0 && at < 12, `the preview on screen was asked as number ${at + 1} of ${asked.length}`);
    assert.equal(asked.length, 60, 'each preview is read once');
  } finally {
    release();
    await page.unroute('**/__tavio/call/GetLocalImagePreview');
  }
});

test('on a long plan an asset card\'s storyboard chooser lists every storyboard once it is near the screen or reached, and binds the one chosen', { timeout: limit(300000) }, async () => {
  const project = await api('CreateProject', { category: 'long-video', title: '长长的素材', duration: '300 秒', status: '准备素材' });
  await page.evaluate(async (pid) => {
    for (let i = 0; i < 60; i++) await getGoApp().CreateStoryboard({ project_id: pid, duration_seconds: 2, status: 'pending' });
  }, project.id);
  const png = makePNG(path.join(media, 'frame.png'));
  const frames = await api('ImportProjectAssets', { project_id: project.id, role: 'storyboard-first-frame', paths: Array(60).fill(png) });
  await page.setViewportSize({ width: 1280, height: 720 });
  await open(project.id);
  const choosers = '#wb-assets > [data-asset-id] select[data-field="target"]';
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 60, choosers, LONG);
  // Every storyboard and the blank choice on the cards near the screen;
  // far below it, a card holds no more than what it shows.
  await page.waitForFunction((sel) => {
    const first = document.querySelector(sel);
    first.scrollIntoView({ block: 'center' });
    return first.options.length === 61;
  }, choosers, LONG);
  const counts = await page.evaluate((sel) => [...document.querySelectorAll(sel)].map((s) => s.options.length), choosers);
  assert.ok(counts.at(-1) <= 2, `the last card's chooser holds ${counts.at(-1)} options`);

  // Reached by the keyboard, a far chooser lists every storyboard at once.
  const last = page.locator(choosers).last();
  await last.focus();
  assert.equal(await last.evaluate((s) => s.options.length), 61);
  const boards = (await api('GetProjectWorkspace', project.id)).storyboards;
  const target = boards.find((b) => b.sequence_num === 45);
  await last.selectOption(target.id);
  const card = page.locator(`#wb-assets > [data-asset-id="${frames.at(-1).id}"]`);
  await card.getByRole('button', { name: '绑定资产', exact: true }).click();
  await page.waitForFunction(async ([pid, id]) => {
    const ws = await getGoApp().GetProjectWorkspace(pid);
    return !!ws.storyboards.find((b) => b.id === id).first_frame_image;
  }, [project.id, target.id], LONG);
  // Drawn again with the binding, the card's chooser shows the storyboard it is bound to.
  await page.waitForFunction(([sel, id]) => [...document.querySelectorAll(sel)].some((s) => s.value === id), [choosers, target.id], LONG);
});
