// The creation workshop and the copywriting page in headless Chromium on the
// browser road, over a stand-in bridge whose answers the test controls:
// purposes and reference roles, answers dropped after an edit, image jobs and
// their progress texts, reference budgets, briefs made once per confirmation,
// and copywriting with its drafts in the works list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distBin, launchChromium, loadPlaywright, startProgram, takesKeys } from './harness.mjs';

let program;
let browser;
let context;
const pageErrors = [];

// The purposes as the program answers them (two per mode are enough here, plus the three of the edge cases).
function standInBridge() {
  const calls = [];
  const waiting = [];
  const purposes = [
    { id: 'design-image', mode: 'image', label: '设计创作', example: '比如做一张海报', roles: [
      { id: 'subject', label: '主体' }, { id: 'style', label: '风格' }, { id: 'palette', label: '配色' }, { id: 'composition', label: '构图' }] },
    { id: 'edit-image', mode: 'image', label: '图片修改', example: '比如换背景', required_role: 'original', roles: [
      { id: 'original', label: '待修改原图', unique: true }, { id: 'effect', label: '目标效果' }] },
    { id: 'animate-image', mode: 'video', label: '图片动起来', example: '比如头发被风吹动', required_role: 'first-frame', roles: [
      { id: 'first-frame', label: '首帧', unique: true }] },
    { id: 'show-product', mode: 'video', label: '产品展示', example: '比如推近', roles: [
      { id: 'product', label: '商品' }, { id: 'scene', label: '场景' }, { id: 'first-frame', label: '首帧', unique: true },
      { id: 'last-frame', label: '尾帧', unique: true }] },
    { id: 'creative-shot', mode: 'video', label: '漫剧镜头', example: '比如回头', roles: [
      { id: 'character', label: '角色' }, { id: 'scene', label: '场景' }, { id: 'storyboard', label: '分镜' },
      { id: 'first-frame', label: '首帧', unique: true }, { id: 'last-frame', label: '尾帧', unique: true }] },
  ];
  const held = (name, value) => new Promise((resolve) => waiting.push({ name, resolve: () => resolve(value()) }));
  window.__answers = { task: [] };
  const app = {
    IsCloudBuild: async () => false,
    GetCreationPromptOptions: async () => ({ purposes, max_references: 6, max_description: 4000, max_prompt: 8000 }),
    OrganizeCreationPrompt: (input) => {
      calls.push(['OrganizeCreationPrompt', input]);
      return held('organize', () => '整理后的提示词：' + input.description);
    },
    StartCreationImage: async (input, key) => {
      calls.push(['StartCreationImage', input, key]);
      return { task_no: 'AIT-0123456789ABCDEF0123456789ABCDEF' };
    },
    GetCreationImageTask: async (no) => {
      calls.push(['GetCreationImageTask', no]);
      return window.__answers.task.shift() || { task_no: no, status: 'running', progress: 40 };
    },
    CreateVideoFromBrief: async (brief) => {
      calls.push(['CreateVideoFromBrief', brief]);
      return { id: 'proj_' + calls.length };
    },
    GenerateCopywriting: (input) => {
      calls.push(['GenerateCopywriting', input]);
      return held('copy', () => ({ title: '早餐', scenes: [{ spoken: '先说结论', visual: '近景', seconds: 20 }, { spoken: '再看做法', visual: '特写', seconds: 40 }] }));
    },
    CopyDramaText: async (text) => { calls.push(['CopyDramaText', text]); return null; },
  };
  window.__calls = calls;
  window.__release = (name) => {
    const i = waiting.findIndex((w) => w.name === name);
    if (i >= 0) waiting.splice(i, 1)[0].resolve();
    return i >= 0;
  };
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

async function open() {
  const p = await context.newPage({ viewport: { width: 1440, height: 900 } });
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(standInBridge);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioCreation && window.TavioCopywriting);
  // Images made in the page: a file input gets them through a DataTransfer.
  await p.evaluate(() => {
    window.__makeImage = async (name, type, w, h, padTo = 0) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      for (let i = 0; i < 400; i += 1) {
        g.fillStyle = `hsl(${(i * 37) % 360} 80% ${30 + (i % 50)}%)`;
        g.fillRect((i * 53) % w, (i * 97) % h, 40, 40);
      }
      const blob = await new Promise((ok) => c.toBlob(ok, type === 'image/webp' ? 'image/webp' : type, 0.98));
      const parts = [blob];
      if (padTo > blob.size) parts.push(new Uint8Array(padTo - blob.size));
      return new File(parts, name, { type });
    };
    window.__addFiles = async (specs) => {
      const dt = new DataTransfer();
      for (const s of specs) dt.items.add(await window.__makeImage(...s));
      const input = document.getElementById('creation-reference-input');
      input.files = dt.files;
      input.dispatchEvent(new Event('change'));
    };
  });
  return p;
}

const notice = (p) => p.textContent('#creation-notice');
const roles = (p) => p.$$eval('.creation-reference-role', (ss) => ss.map((s) => s.value));

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const first = await context.newPage();
  await first.goto(program.url);
  await first.close();
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors on any page');
});

test('purposes, reference limits and roles that survive a change of purpose', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('creation-video'));
  await p.waitForSelector('#creation-purposes');
  assert.deepEqual(await p.$$eval('.creation-purpose-card', (cs) => cs.map((c) => c.dataset.purpose)),
    ['animate-image', 'show-product', 'creative-shot']);
  await p.click('[data-purpose="animate-image"]');
  await p.evaluate(() => window.__addFiles([['a.png', 'image/png', 40, 30], ['b.png', 'image/png', 40, 30]]));
  assert.equal(await notice(p), '当前用途最多添加 1 张参考图');
  assert.deepEqual(await roles(p), ['first-frame']);
  assert.equal(await p.textContent('#creation-reference-hint'),
    '首帧必填。已添加 1 张，当前用途最多 1 张。整理时发送创作想法和用途标注，图片在本机预览。');

  await p.click('#creation-repick');
  await p.click('[data-purpose="show-product"]');
  await p.click('.creation-reference button');
  await p.evaluate(() => window.__addFiles([['p.png', 'image/png', 8, 8], ['s.png', 'image/png', 8, 8], ['f.png', 'image/png', 8, 8],
    ['x.gif', 'image/gif', 8, 8]]));
  assert.equal(await notice(p), '请选择非空的 PNG、JPG 或 WebP 图片');
  await p.selectOption('.creation-reference[data-index="1"] select', 'scene');
  await p.selectOption('.creation-reference[data-index="2"] select', 'first-frame');
  assert.deepEqual(await roles(p), ['product', 'scene', 'first-frame']);
  assert.equal(await p.$eval('.creation-reference[data-index="0"] option[value="first-frame"]', (o) => o.disabled), true);
  // A purpose chosen by keyboard: the idea box takes the focus, not the button past it.
  await p.click('#creation-repick');
  await p.focus('[data-purpose="creative-shot"]');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'creation-idea', null, { timeout: 5000 });
  assert.deepEqual(await roles(p), ['', 'scene', 'first-frame']);
  await p.fill('#creation-idea', '雨夜车站');
  await p.click('#creation-organize');
  assert.equal(await notice(p), '请为参考图 1 选择用途');
  await p.close();
});

test('organising keeps the draft editable: typing meanwhile drops its answer; an answer over an unchanged draft opens the prompt to confirm', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('creation-image'));
  await p.click('[data-purpose="design-image"]');
  await p.click('#creation-organize');
  assert.equal(await notice(p), '请输入创作想法');
  await p.fill('#creation-idea', '春日市集');
  await p.click('#creation-organize');
  await p.waitForFunction(() => document.getElementById('creation-notice').textContent === '正在通过Tavio服务整理提示词');
  assert.equal(await p.textContent('#creation-organize'), '整理中');
  for (const id of ['#creation-idea', '#creation-ratio', '#creation-style', '#creation-edit-prompt', '#creation-save-draft', '#creation-repick', '#creation-add-reference']) {
    assert.equal(await p.isDisabled(id), false, `${id} stays usable while the prompt is written`);
  }
  // Typed meanwhile: the answer is dropped, the typing kept.
  await p.click('#creation-idea');
  await p.keyboard.press('End');
  await p.keyboard.type('海报，清新');
  assert.equal(await notice(p), '内容已更新，本次整理结果将被忽略');
  await p.evaluate(() => window.__release('organize'));
  await p.waitForFunction(() => document.getElementById('creation-organize').textContent === '整理提示词');
  assert.equal(await p.inputValue('#creation-idea'), '春日市集海报，清新');
  assert.equal(await notice(p), '内容已更新，本次整理结果将被忽略');
  assert.equal(await p.$('#creation-prompt-dialog'), null, 'the dropped answer opens nothing');
  await p.click('#creation-organize');
  await p.waitForFunction(() => document.getElementById('creation-notice').textContent === '正在通过Tavio服务整理提示词');
  await p.evaluate(() => window.__release('organize'));
  await p.waitForSelector('#creation-prompt-dialog');
  assert.equal(await p.isDisabled('#creation-idea'), false);
  assert.equal(await p.inputValue('#creation-prompt'), '整理后的提示词：春日市集海报，清新');
  assert.equal(await notice(p), '提示词已整理，可以修改或确认');
  const sent = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'OrganizeCreationPrompt').pop()[1]);
  assert.deepEqual(sent, { purpose: 'design-image', description: '春日市集海报，清新', references: [], ratio: '16:9', style: 'realistic' });
  await p.click('#creation-prompt-confirm');
  assert.equal(await notice(p), '提示词已确认');
  assert.equal(await p.textContent('#creation-organize'), '重新整理');
  await p.click('#creation-copy-prompt');
  await p.waitForFunction(() => document.getElementById('creation-notice').textContent === '提示词已复制');
  await p.close();
});

test('an image job: submission, progress texts, a preview that fails to load, one job at a time', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('creation-image'));
  await p.click('[data-purpose="design-image"]');
  assert.equal(await p.textContent('#creation-job-status'), '确认提示词后可生成图片。');
  await p.fill('#creation-idea', '橘猫');
  await p.evaluate(() => window.__addFiles([['cat.png', 'image/png', 64, 48]]));
  await p.click('#creation-edit-prompt');
  await p.fill('#creation-prompt', '窗台上的橘猫');
  await p.click('#creation-prompt-confirm');
  await p.evaluate(() => {
    const no = 'AIT-0123456789ABCDEF0123456789ABCDEF';
    window.__answers.task.push({ task_no: no, status: 'running', progress: 1 },
      { task_no: no, status: 'succeeded', progress: 100, width: 64, height: 48, preview_url: '/creation-image/' + no });
  });
  await p.click('#creation-generate');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'StartCreationImage'));
  assert.equal(await p.isDisabled('#creation-generate'), true, 'one unfinished job at a time');
  const start = await p.evaluate(() => window.__calls.find((c) => c[0] === 'StartCreationImage'));
  assert.equal(start[1].prompt, '窗台上的橘猫');
  assert.deepEqual(start[1].references, ['subject']);
  assert.match(start[1].image_data_urls[0], /^data:image\/png;base64,/);
  assert.match(start[2], /^[0-9a-f-]{36}$/);
  await p.waitForFunction(() => document.getElementById('creation-job-status').textContent === '等待生成');

  await p.waitForFunction(() => document.getElementById('creation-job-status').textContent === '正在生成图片');
  assert.equal(await p.getAttribute('#creation-job-progress', 'data-indeterminate'), 'true', 'a progress of 1 is indeterminate');
  // The program has no cloud behind it, so the image address answers 502 and the preview fails.
  await p.waitForFunction(() => document.getElementById('creation-job-status').textContent === '预览加载失败，可重新加载或保存 PNG。');
  assert.equal(await p.textContent('#creation-image-size'), '64 × 48');
  assert.equal(await p.textContent('#creation-generate'), '再次生成');
  assert.equal(await p.isEnabled('#creation-generate'), true);
  await p.click('#creation-reload-preview');
  assert.match(await p.getAttribute('#creation-preview', 'src'), /\?retry=1$/);
  await p.close();
});

test('progress texts, reference budgets and re-encoding', async () => {
  const p = await open();
  const r = await p.evaluate(async () => {
    const m = await import('/src/pages/creation/index.js');
    const job = (taskNo, record, error = '') => ({ taskNo, record, error, save: { busy: false, message: '' }, preview: { failed: false } });
    const texts = [
      job('', null), job('AIT-1', { status: 'queued' }), job('AIT-1', { status: 'running', progress: 55.4 }),
      job('AIT-1', { status: 'running', progress: 100 }), job('AIT-1', { status: 'expired' }), job('AIT-1', { status: 'cancelled' }),
      job('AIT-1', { status: 'failed' }), job('AIT-1', { status: 'succeeded' }), job('AIT-1', null, '查询进度失败'),
    ].map((j) => [m.imageTaskProgress(j).text, m.imageTaskProgress(j).percent]);
    const big = await window.__makeImage('big.jpg', 'image/jpeg', 1600, 1200, 300 * 1024);
    const budget = m.imageBudget(3);
    const shrunk = await m.encodeImageReference(big, budget);
    const webp = await m.encodeImageReference(await window.__makeImage('w.webp', 'image/webp', 20, 20), budget);
    const small = await window.__makeImage('s.png', 'image/png', 20, 20);
    const kept = await m.encodeImageReference(small, budget);
    let empty = '';
    try {
      await m.encodeImageReference(new File([], 'e.png', { type: 'image/png' }), budget);
    } catch (e) {
      empty = e.message;
    }
    const bytes = (u) => atob(u.slice(u.indexOf(',') + 1)).length;
    return { texts, budget, one: m.imageBudget(1), big: big.size, shrunk: bytes(shrunk), shrunkType: shrunk.slice(0, 23),
      webp: webp.slice(0, 23), kept: bytes(kept) === small.size, empty,
      errorText: [m.errorText(new Error('AUTH_REQUIRED: 请先登录。'), 'x'), m.errorText(new Error('  '), '备用')] };
  });
  assert.deepEqual(r.texts, [
    ['正在提交生图任务', null], ['等待生成', null], ['正在生成图片', 55], ['正在生成图片', null], ['生图任务已过期', null],
    ['生图任务已取消', null], ['生图失败，请重试', null], ['图片已生成', 100], ['生图进度已暂停', null]]);
  assert.equal(r.budget, 225280);
  assert.equal(r.one, 524288);
  assert.ok(r.big > r.budget);
  assert.ok(r.shrunk <= r.budget, `${r.shrunk} within ${r.budget}`);
  assert.equal(r.shrunkType, 'data:image/jpeg;base64,');
  assert.equal(r.webp, 'data:image/jpeg;base64,');
  assert.equal(r.kept, true);
  assert.equal(r.empty, '参考图为空');
  assert.deepEqual(r.errorText, ['请先登录', '备用']);
  await p.close();
});

test('video mode makes one project per confirmation and opens the studio on it', async () => {
  const p = await open();
  await p.evaluate(async () => {
    window.__studio = [];
    const { viewApi } = await import('/src/frame/views.js');
    (await viewApi('studio-home')).open = (id) => window.__studio.push(id);
    navigateTo('creation-video');
  });
  await p.click('[data-purpose="animate-image"]');
  await p.fill('#creation-idea', '头发被风吹动');
  await p.evaluate(() => window.__addFiles([['first.jpg', 'image/jpeg', 64, 64]]));
  await p.selectOption('#creation-duration', '10');
  await p.click('#creation-edit-prompt');
  await p.fill('#creation-prompt', '人物保持原姿势');
  await p.click('#creation-prompt-confirm');
  await p.click('#creation-open-video');
  await p.waitForFunction(() => document.getElementById('creation-open-video').textContent === '继续视频制作');
  await p.click('#creation-open-video');
  await p.waitForFunction(() => window.__studio.length === 2);
  const r = await p.evaluate(() => ({ studio: window.__studio, briefs: window.__calls.filter((c) => c[0] === 'CreateVideoFromBrief').map((c) => c[1]) }));
  assert.equal(r.briefs.length, 1);
  assert.equal(r.studio[0], r.studio[1]);
  const b = r.briefs[0];
  assert.deepEqual([b.purpose, b.idea, b.prompt, b.references, b.ratio, b.duration],
    ['animate-image', '头发被风吹动', '人物保持原姿势', ['first-frame'], '16:9', 10]);
  assert.match(b.image_data_urls[0], /^data:image\/jpeg;base64,/);
  await p.close();
});

test('copywriting: a script formatted as text, an edit that keeps the draft, drafts kept in the works list', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('copywriting'));
  await p.click('#copy-review');
  assert.equal(await p.textContent('#copy-status'), '请输入选题或想法。');
  assert.equal(await p.isDisabled('#copy-copy'), true);
  await p.click('#copy-platform-xiaohongshu');
  await p.fill('#copy-topic', '上班族的早餐');
  await p.click('#copy-review');
  assert.equal(await p.inputValue('#copy-dialog-text'), '上班族的早餐');
  await p.click('#copy-dialog-generate');
  await p.waitForFunction(() => /^正在生成拍摄稿 · 估算进度 \d+% · 已用 \d+ 秒$/.test(document.getElementById('copy-progress-note').textContent));
  const sent = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'GenerateCopywriting').pop()[1]);
  assert.deepEqual(sent, { platform: 'xiaohongshu', topic: '上班族的早餐', format: 'script', tone: 'natural', seconds: 60 });
  await p.evaluate(() => window.__release('copy'));
  await p.waitForFunction(() => document.getElementById('copy-status').textContent === '稿件已生成，可以编辑或复制。');
  assert.equal(await p.inputValue('#copy-draft'),
    '早餐\n\n预计总时长 60 秒\n\n第 1 段 · 20 秒\n口播\u3000先说结论\n画面\u3000近景\n\n第 2 段 · 40 秒\n口播\u3000再看做法\n画面\u3000特写');
  assert.match(await p.textContent('#copy-progress-note'), /^拍摄稿已生成 · 已用 \d+ 秒$/);

  // The draft edited while the next one is written: the edit is kept, the answer dropped.
  await p.click('#copy-review');
  await p.click('#copy-dialog-generate');
  await p.waitForFunction(() => /^正在生成拍摄稿/.test(document.getElementById('copy-progress-note').textContent));
  assert.equal(await p.isDisabled('#copy-draft'), false, 'the draft stays editable');
  await p.fill('#copy-draft', '我自己的稿子');
  await p.evaluate(() => window.__release('copy'));
  await p.waitForFunction(() => document.getElementById('copy-status').textContent === '输入或稿件已编辑，保留当前内容。');
  assert.equal(await p.inputValue('#copy-draft'), '我自己的稿子');
  assert.match(await p.textContent('#copy-progress-note'), /^保留当前稿件 · 已用 \d+ 秒$/);
  assert.equal(await p.isDisabled('#copy-review'), false, 'a new generation can be asked for');

  await p.click('#copy-save');
  assert.equal(await p.textContent('#copy-status'), '草稿已保存到「我的作品」。');
  const saved = await p.evaluate(() => TavioWorks.list());
  assert.equal(saved.length, 1);
  assert.equal(saved[0].kind, 'copy');
  assert.equal(saved[0].title, '上班族的早餐');
  await p.evaluate((item) => { TavioCopywriting.restore(item); }, saved[0]);
  assert.equal(await p.inputValue('#copy-draft'), '我自己的稿子');
  assert.equal(await p.getAttribute('#copy-platform-xiaohongshu', 'aria-pressed'), 'true');
  await p.fill('#copy-draft', '第二版');
  await p.click('#copy-save');
  const again = await p.evaluate(() => TavioWorks.list());
  assert.equal(again.length, 1, 'the same work item is updated');
  assert.equal(again[0].data.draft, '第二版');
  // Copying goes through the clipboard, which answers later.
  await p.click('#copy-copy');
  await p.waitForFunction(() => document.getElementById('copy-status').textContent === '稿件已复制。');
  await p.close();
});

for (const [mode, purpose, next] of [['image', 'design-image', 'creation-generate'], ['video', 'show-product', 'creation-open-video']]) {
  test(`${mode} mode: 确认提示词 by Enter, pressed again 150 and 400 ms later, keeps the typed prompt and goes on to ${next}; a held Enter presses once`, async () => {
    const p = await open();
    await p.evaluate((m) => {
      navigateTo('creation-' + m);
    }, mode);
    await p.click(`[data-purpose="${purpose}"]`);
    await p.fill('#creation-idea', '雨夜车站');
    await p.focus('#creation-organize');
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'OrganizeCreationPrompt'));
    await p.evaluate(() => window.__release('organize'));
    await p.waitForSelector('#creation-prompt-dialog');
    await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'creation-prompt');
    await p.keyboard.press('Control+End');
    await p.keyboard.type('，一束光');
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'creation-prompt-confirm');
    // The user's own presses, as quick as a hurried user's: these gaps are the
    // input, not a wait. The page's clock stands still between them and moves
    // by the gaps alone, so that a busy machine's slow delivery cannot widen them.
    await p.clock.install();
    await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
    await p.keyboard.press('Enter');
    await p.clock.runFor(150);
    await p.keyboard.press('Enter');
    await p.clock.runFor(250);
    await p.keyboard.press('Enter');
    await p.clock.resume();
    await p.waitForFunction((id) => document.activeElement && document.activeElement.id === id, next, { timeout: 10000 });
    const after = await p.evaluate(() => ({
      organized: window.__calls.filter((c) => c[0] === 'OrganizeCreationPrompt').length,
      started: window.__calls.filter((c) => c[0] === 'StartCreationImage' || c[0] === 'CreateVideoFromBrief').length,
      dialog: !!document.getElementById('creation-prompt-dialog'),
      confirmed: document.getElementById('creation-confirmed').textContent,
    }));
    assert.deepEqual(after, { organized: 1, started: 0, dialog: false, confirmed: '已确认的提示词整理后的提示词：雨夜车站，一束光' });
    assert.equal(await notice(p), '提示词已确认');
    if (mode === 'image') {
      // Enter held down on 复制提示词: one press, however long the key repeats.
      await p.focus('#creation-copy-prompt');
      await takesKeys(p);
      await p.evaluate(() => {
        window.__clicks = 0;
        document.getElementById('creation-copy-prompt').addEventListener('click', () => { window.__clicks += 1; });
      });
      await p.keyboard.down('Enter');
      for (let i = 0; i < 4; i += 1) await p.keyboard.down('Enter');
      await p.keyboard.up('Enter');
      assert.equal(await p.evaluate(() => window.__clicks), 1, 'a held Enter presses once');
    }
    await p.close();
  });
}

test('整理提示词 pressed twice by Enter while it runs: the prompt dialog closed by Escape gives the focus back to 整理提示词, not to the heading that held it meanwhile', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('creation-video'));
  await p.click('[data-purpose="creative-shot"]');
  await p.fill('#creation-idea', '雨夜车站');
  await p.focus('#creation-organize');
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'OrganizeCreationPrompt'));
  // While it runs the button takes no press: a heading holds the focus, and the second Enter lands there.
  await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'creation-title');
  await p.keyboard.press('Enter');
  await p.evaluate(() => window.__release('organize'));
  await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'creation-prompt');
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => !document.getElementById('creation-prompt-dialog'));
  await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'creation-organize', null, { timeout: 10000 })
    .catch(() => {});
  assert.equal(await p.evaluate(() => document.activeElement.id || document.activeElement.tagName), 'creation-organize');
  assert.equal(await p.evaluate(() => window.__calls.filter((c) => c[0] === 'OrganizeCreationPrompt').length), 1);
  await p.close();
});
