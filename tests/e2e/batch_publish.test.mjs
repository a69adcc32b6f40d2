// The batch-publishing page in headless Chromium on the browser road, over the
// real program and database: importing videos (made with ffmpeg here), the
// draft order, bulk edits, targets, the preview and its confirmation, the
// task records and their results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { distBin, launchChromium, loadPlaywright, startProgram, takesKeys } from './harness.mjs';

let program;
let browser;
let page;
const pageErrors = [];
const browserDialogs = [];

function clip(file, video = true) {
  const args = video
    ? ['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-t', '1', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p']
    : ['-f', 'lavfi', '-i', 'sine=duration=1', '-c:a', 'aac'];
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, file]);
  return file;
}

const notice = () => page.textContent('#batch-publish-notice');
const press = async (label, scope = '#page-batch-publish') => {
  await page.locator(scope).getByRole('button', { name: label, exact: true }).first().click();
};
const rows = () =>
  page.$$eval('#page-batch-publish tr[data-draft-id]', (trs) =>
    trs.map((tr) => tr.querySelector('td:nth-child(2) div').textContent));

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // The page asks through its own dialogs; a browser dialog is a fault.
  page.on('dialog', (d) => {
    browserDialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  await page.evaluate(async () => {
    document.querySelectorAll('.design-page, #view-home').forEach((p) => p.classList.add('hidden'));
    document.getElementById('page-batch-publish').classList.remove('hidden');
    await window.TavioBatchPublish.open();
  });
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors on the page');
});

test('imports, edits, plans and records publishing by hand', async () => {
  // As first opened, before any tab is pressed, the shown tab is marked chosen.
  assert.deepEqual(await page.$$eval('#page-batch-publish [role=tab]', (tabs) => tabs.map((t) => [t.textContent, t.getAttribute('aria-selected')])),
    [['发布准备', 'true'], ['任务记录', 'false']]);
  const src = path.join(program.home, 'src');
  mkdirSync(src, { recursive: true });
  const files = [clip(path.join(src, '第一集.mp4')), clip(path.join(src, '声音.mp4'), false), clip(path.join(src, '第二集.MOV'))];
  await page.evaluate((answer) => window.__tavio.app.TestQueueDialogAnswers([answer]), files.join('\n'));
  await press('批量导入视频');
  await page.waitForFunction(() => /已导入/.test(document.getElementById('batch-publish-notice').textContent));
  assert.equal(await notice(), '已导入 2 个视频，1 个未导入', await page.textContent('#page-batch-publish ul'));
  assert.match(await page.textContent('#page-batch-publish ul'), /声音\.mp4：无法读取视频流，请检查文件是否损坏/);
  assert.deepEqual(await rows(), ['第一集', '第二集']);
  assert.equal(await page.textContent('#page-batch-publish button:has-text("预览分发")'), '预览分发（2 个视频）');

  // Episode 0 goes last: the first draft loses its number.
  await page.locator('tr[data-draft-id]').first().getByRole('button', { name: '编辑' }).click();
  assert.equal(await page.inputValue('#page-batch-publish [role=dialog] input >> nth=1'), '1');
  await page.fill('#page-batch-publish [role=dialog] input >> nth=1', '');
  await press('保存文案');
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '文案已保存');
  await page.waitForFunction(() => document.querySelector('#page-batch-publish tr[data-draft-id] td:nth-child(3)').textContent === '2');
  assert.deepEqual(await rows(), ['第二集', '第一集']);

  // A bulk edit with nothing filled in is refused on the page.
  await press('批量编辑文案');
  assert.match(await page.textContent('#page-batch-publish [role=dialog]:visible'), /已选 2 条草稿，留空的字段保留原值。/);
  await press('保存文案');
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '请至少填写一项文案');
  await press('取消');

  // The target row stands in one line: the platform, the note and 添加目标
  // share their bottom edge. In dark, the sections and the rows keep dark lines.
  const row = await page.evaluate(() => {
    const bottom = (e) => Math.round(e.getBoundingClientRect().bottom);
    const add = Array.from(document.querySelectorAll('#page-batch-publish button')).find((b) => b.textContent === '添加目标');
    return [bottom(document.querySelector('#page-batch-publish select')), bottom(document.querySelector('#page-batch-publish input[maxlength="60"]')), bottom(add)];
  });
  assert.ok(Math.max(...row) - Math.min(...row) <= 1, `the target fields in one line (bottoms ${row.join(', ')})`);
  await page.evaluate(() => applyAppearance(true));
  const light = await page.evaluate(() => {
    const lines = [...document.querySelectorAll('#page-batch-publish section, #page-batch-publish tr[data-draft-id], #page-batch-publish select, #page-batch-publish input[maxlength="60"]')];
    const lum = (c) => { const [r, g, b] = (c.match(/[\d.]+/g) || []).map(Number); return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; };
    return lines.filter((e) => e.getClientRects().length && parseFloat(getComputedStyle(e).borderTopWidth) > 0
      && lum(getComputedStyle(e).borderTopColor) > 0.5).map((e) => e.tagName.toLowerCase());
  });
  await page.evaluate(() => applyAppearance(false));
  assert.deepEqual(light, [], 'no light lines in dark');

  // Targets: the same note in another letter case is refused.
  await page.selectOption('#page-batch-publish select', 'douyin');
  await page.fill('#page-batch-publish input[maxlength="60"]', 'main');
  await press('添加目标');
  await page.fill('#page-batch-publish input[maxlength="60"]', 'Main');
  await press('添加目标');
  assert.equal(await notice(), '该目标已添加');
  await page.selectOption('#page-batch-publish select', 'kuaishou');
  await page.fill('#page-batch-publish input[maxlength="60"]', '');
  await press('添加目标');
  assert.match(await page.textContent('#page-batch-publish'), /抖音 · main.*快手 · 当前登录账号/s);

  await press('预览分发（2 个视频）');
  await page.waitForFunction(() => /分发预览 ·/.test(document.body.textContent));
  assert.equal(await page.textContent('#batch-publish-preview h2'), '分发预览 · 4 条新任务，0 条已有');
  // Another mode drops the preview: confirming asks for a new one.
  await page.check('input[value=split]');
  assert.equal(await page.isVisible('text=确认创建任务'), false);
  await page.check('input[value=each]');
  await press('预览分发（2 个视频）');
  await page.waitForFunction(() => /4 条新任务/.test(document.body.textContent));
  await press('确认创建任务');
  await page.waitForFunction(() => /已创建/.test(document.getElementById('batch-publish-notice').textContent));
  assert.equal(await notice(), '已创建 4 条任务，沿用 0 条已有任务');

  const tasks = await page.$$eval('tr[data-task-id]', (trs) => trs.map((tr) => tr.textContent));
  assert.equal(tasks.length, 4);
  assert.match(tasks[0], /第二集.*第 2 集.*抖音 · main.*待人工发布/s);
  // A second plan over the same drafts and targets reuses every task.
  await page.click('[role=tab]:has-text("发布准备")');
  await press('预览分发（2 个视频）');
  await page.waitForFunction(() => /0 条新任务，4 条已有/.test(document.body.textContent));

  await page.click('[role=tab]:has-text("任务记录")');
  await page.locator('tr[data-task-id]').first().getByRole('button', { name: '登记结果' }).click();
  await page.fill('#page-batch-publish [role=dialog]:visible input', 'http://www.douyin.com/video/1');
  await press('保存为已发布');
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '作品链接须为有效的 HTTPS 地址');
  await page.fill('#page-batch-publish [role=dialog]:visible input', ' https://www.douyin.com/video/1 ');
  await press('保存为已发布');
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '发布结果已保存');
  // The notice may come before the row is drawn again with the result.
  await page.waitForFunction(() => /已发布/.test(document.querySelector('tr[data-task-id]')?.textContent || ''));
  const first = await page.locator('tr[data-task-id]').first().textContent();
  assert.match(first, /已发布/);
  assert.match(first, /编辑结果.*打开作品/s);

  // A task's texts reach the user's clipboard: on this road the browser's.
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.locator('tr[data-task-id]').first().getByRole('button', { name: '复制文案' }).click();
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '文案已复制');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /第二集/);
});

test('a draft is deleted after the frame\'s own question', async () => {
  const file = clip(path.join(program.home, 'src', '删除用.mp4'));
  await page.click('[role=tab]:has-text("发布准备")');
  await page.evaluate((answer) => window.__tavio.app.TestQueueDialogAnswers([answer]), file);
  await press('批量导入视频');
  await page.waitForFunction(() => document.querySelector('#page-batch-publish tr[data-draft-id]') &&
    document.getElementById('page-batch-publish').textContent.includes('删除用'));
  const row = page.locator('#page-batch-publish tr[data-draft-id]', { hasText: '删除用' });
  await row.getByRole('button', { name: '删除' }).click();
  const question = page.locator('[data-frame-dialog] [role="dialog"]');
  await question.waitFor();
  assert.match(await question.textContent(), /删除草稿「删除用」？已有任务记录将保留。/);
  // Cancelled: the draft stays.
  await question.getByRole('button', { name: '取消' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(await row.count(), 1);
  await row.getByRole('button', { name: '删除' }).click();
  await question.getByRole('button', { name: '确认' }).click();
  await page.waitForFunction(() => document.getElementById('batch-publish-notice').textContent === '草稿已删除');
  assert.equal(await row.count(), 0);
  assert.deepEqual(browserDialogs, []);
});

test('a draft deleted elsewhere while its texts are edited keeps the typing and says what to do with it', async () => {
  const file = clip(path.join(program.home, 'src', '别处删除.mp4'));
  await page.click('[role=tab]:has-text("发布准备")');
  await page.evaluate((answer) => window.__tavio.app.TestQueueDialogAnswers([answer]), file);
  await press('批量导入视频');
  const row = page.locator('#page-batch-publish tr[data-draft-id]', { hasText: '别处删除' });
  await row.waitFor();
  const id = await row.getAttribute('data-draft-id');
  await row.getByRole('button', { name: '编辑' }).click();
  const box = page.locator('#page-batch-publish [role=dialog]:visible');
  await box.locator('input >> nth=0').fill('另一个窗口删掉之前输入的标题');
  // Another window deletes the draft meanwhile.
  await page.evaluate((d) => window.__tavio.app.DeletePublishDraft(d), id);
  await press('保存文案');
  await page.waitForFunction(() => /已在别处删除/.test(document.getElementById('batch-publish-notice').textContent));
  assert.equal(await notice(), '这条草稿已在别处删除，填写的文案仍在本窗口中：可先复制需要的文字，再关闭窗口');
  assert.equal(await box.locator('input >> nth=0').inputValue(), '另一个窗口删掉之前输入的标题', 'the typing stays');
  await row.waitFor({ state: 'detached' });
  await press('取消', '#page-batch-publish [role=dialog]');
});

test('a tab chosen again while its records still load is shown at once', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const url = '**/__tavio/call/ListManualPublishTasks';
  const handler = async (route) => {
    await gate;
    await route.continue().catch(() => {});
  };
  await page.route(url, handler);
  const shown = () => page.evaluate(() => {
    const tabs = [...document.querySelectorAll('#page-batch-publish [role=tab]')];
    return tabs.filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.textContent);
  });
  try {
    const tasksTab = page.locator('#page-batch-publish [role=tab]', { hasText: '任务记录' });
    const listTab = page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' });
    await tasksTab.click();
    assert.deepEqual(await shown(), ['任务记录']);
    await listTab.click();
    assert.deepEqual(await shown(), ['发布准备']);
    // The first load of the records is still held: the tab shows all the same.
    await tasksTab.focus();
    await takesKeys(page);
    await page.keyboard.press('Enter');
    assert.deepEqual(await shown(), ['任务记录']);
    assert.equal(await page.locator('#page-batch-publish').getByText('本地任务记录').isVisible(), true);
  } finally {
    const answered = page.waitForResponse((r) => r.url().includes('/__tavio/call/ListManualPublishTasks'));
    release();
    await answered;
    await page.unroute(url, handler);
  }
  assert.deepEqual(await shown(), ['任务记录']);
  await page.locator('#page-batch-publish [role=tab]', { hasText: '发布准备' }).click();
});

// After a dialog's save in a long list, the focus goes on to the saved row,
// in view where the user works (not up to the saved line at the top of the
// page): the next Enter, once the page takes one, opens the dialog of the
// opener no more. A result saved on a task of a later page keeps every page
// read so far.
test('保存文案 on draft 501 and 保存为已发布 on a task of the second page, by Enter: the focus on the saved row, in view, and Enter after opens nothing', async () => {
  const dialogs = () => page.$$eval('#page-batch-publish [role=dialog]', (ds) => ds.filter((d) => d.getClientRects().length > 0).length);
  const made = await page.evaluate(async () => {
    const app = getGoApp();
    const drafts = await app.ListPublishDrafts();
    const mp4 = drafts.find((d) => d.video_path.endsWith('.mp4'));
    const more = Array.from({ length: 501 - drafts.length }, (_, i) => drafts.length + i + 1);
    // A few at a time: the program probes each video.
    for (let i = 0; i < more.length; i += 8) {
      await Promise.all(more.slice(i, i + 8).map((n) => app.SavePublishDraft({ title: '草稿 ' + n, video_path: mp4.video_path, file_name: mp4.file_name })));
    }
    const all = await app.ListPublishDrafts();
    // Tasks over more than one page of records: the first 30 drafts to each target.
    window.TavioBatchPublish.state.selected = new Set(all.slice(0, 30).map((d) => d.id));
    await window.TavioBatchPublish.load();
    return all.length;
  });
  assert.ok(made >= 501, `${made} drafts`);
  await press('预览分发（30 个视频）');
  await press('确认创建任务');
  await page.waitForFunction(() => /已创建 \d+ 条任务/.test(document.getElementById('batch-publish-notice').textContent));
  await page.click('[role=tab]:has-text("发布准备")');
  const tasks = page.locator('#page-batch-publish tr[data-task-id]');
  let tasksShown = 0;
  const inView = (row) => row.evaluate((tr) => {
    const r = tr.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  for (const [tab, row, opener, fill, save, said, after] of [
    ['发布准备', page.locator('#page-batch-publish tr[data-draft-id]').last(), '编辑', 'input >> nth=0', '保存文案', '文案已保存', '按键保存的标题'],
    ['任务记录', tasks.last(), '登记结果', 'input', '保存为已发布', '发布结果已保存', '已发布'],
  ]) {
    await page.click(`[role=tab]:has-text("${tab}")`);
    if (tab === '任务记录') {
      await press('加载更多');
      await page.waitForFunction(() => document.querySelectorAll('#page-batch-publish tr[data-task-id]').length > 40);
      tasksShown = await tasks.count();
    }
    const key = await row.evaluate((tr) => tr.dataset.draftId || tr.dataset.taskId);
    await row.getByRole('button', { name: opener }).focus();
    await takesKeys(page);
    const before = await row.evaluate((tr) => tr.getBoundingClientRect().top);
    await page.keyboard.press('Enter');
    const box = page.locator('#page-batch-publish [role=dialog]:visible');
    await box.waitFor();
    await box.locator(fill).fill(save === '保存为已发布' ? 'https://www.douyin.com/video/2' : '按键保存的标题');
    await box.getByRole('button', { name: save, exact: true }).focus();
    await takesKeys(page);
    await page.keyboard.press('Enter');
    await page.waitForFunction((t) => document.getElementById('batch-publish-notice').textContent === t, said);
    const saved = page.locator(`#page-batch-publish tr[data-draft-id="${key}"], #page-batch-publish tr[data-task-id="${key}"]`);
    await page.waitForFunction((k) => {
      const a = document.activeElement;
      const tr = a && a.closest('tr');
      return !!tr && (tr.dataset.draftId || tr.dataset.taskId) === k && a.isConnected && !a.hasAttribute('data-settling');
    }, key);
    // The line is said once its row shows what was saved, and the row carries it where the user looks.
    assert.match(await saved.textContent(), new RegExp(after), `${save}: the row shows what was saved when the line says so`);
    assert.equal(await saved.locator('[data-saved-line]').textContent(), said, `${save}: the saved line beside its row`);
    assert.equal(await page.getAttribute('#batch-publish-notice', 'role'), 'status', `${save}: the line is announced`);
    assert.equal(await inView(saved), true, `${save}: the saved row in view`);
    assert.ok(Math.abs(await saved.evaluate((tr) => tr.getBoundingClientRect().top) - before) < 200, `${save}: the view stays where the user works`);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await dialogs(), 0, `${save}: Enter after the save opens nothing`);
    assert.equal(await notice(), said, `${save}: the saved line stays`);
  }
  assert.equal(await tasks.count(), tasksShown, 'the records read so far stay shown');
  await page.click('[role=tab]:has-text("发布准备")');
});
