// What the user typed or edited on the clone and studio pages is never lost:
// a failed action keeps the typed text in its box, and a prompt edited with
// "修改" is still the shot's prompt after leaving the project and coming back;
// a step started in one tab locks the project in a second tab, after a
// reload and in a page opened again, with its reason, and a step refused
// meanwhile is no failure on any card; so does a series' plot analysis.
// In headless Chromium, in the product page served by the real program on the
// browser road, over a stand-in bridge whose answers the test controls (the
// clone's fetch and model steps and a video made from a brief need the cloud).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram, takesKeys } from './harness.mjs';

let program;
let browser;
let context;
const pageErrors = [];
const LONG = { timeout: limit(30000) };

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await first.close();
  // One program behind every tab of a case that needs one (sharedClone).
  await context.exposeBinding('sharedProgram', (source, op, ...args) => shared[op](...args));
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

// The page's bridge: every call is recorded in window.calls with its
// arguments, and answered from window.fake, which each case fills; the
// texts of the page's toasts are kept in window.toasts.
function standIn() {
  window.calls = [];
  window.toasts = [];
  window.fake = { IsCloudBuild: async () => false, GetProjectStats: async () => ({ total_projects: 1 }), ListProjects: async () => [] };
  const app = new Proxy({}, {
    has: (_, name) => typeof name === 'string' && name in window.fake,
    get: (_, name) => (typeof name === 'string' && name in window.fake
      ? async (...a) => {
        window.calls.push([name, ...JSON.parse(JSON.stringify(a))]);
        return window.fake[name](...a);
      }
      : undefined),
  });
  window.__tavio = Object.freeze({ app, _emit: () => {}, _fileDrop: () => {} });
  // While window.holdPolls is set the clone page's 2 s poll and the series
  // home's 1.8 s poll do nothing.
  const plain = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    if (![2000, 1800].includes(ms) || typeof fn !== 'function') return plain.call(this, fn, ms, ...rest);
    return plain.call(this, function (...a) { return window.holdPolls ? undefined : fn.apply(this, a); }, ms, ...rest);
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.toasts.push(n.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
}

async function openPage(fake, options) {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(standIn);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioClone && window.TavioStudio, null, LONG);
  await p.evaluate(fake, options || {});
  return p;
}

// A clone project in the page (window.detail), rewritten into two new shots
// when o.rewritten; without a source video when o.fetching, and then a fetch
// ends with o.fetchError. Every read answers a copy of window.detail. A save
// of the rewrite takes window.writeDelay ms and is refused when the rewrite
// moved on since it was read, as the program does; a model rewrite waits for
// window.rewriteGate.
function cloneFake(o) {
  const shots = ['s1', 's2'];
  const detail = {
    workspace: { clone_revision: 'r0', clone_cut_revision: 'cut1', tasks: [],
      project: { id: 'p1', title: '视频复刻', settings_json: '{"source_asset_id":"src"}' },
      storyboards: o.fetching ? [] : shots.map((s, i) => ({ id: s, source_asset_id: 'src', sequence_num: i + 1, source_start_seconds: i, source_duration_seconds: 1, status: 'pending' })) },
    document: { source: { platform: 'douyin', author: '作者', title: '原片' }, transcript: [] },
    source: o.fetching ? undefined : { id: 'src', duration_seconds: 2, width: 720, height: 1280 },
    fetch: { running: false, stage: '', message: '' },
  };
  if (o.rewritten) {
    Object.assign(detail.document, {
      frames_revision: 'cut1', transcript_asset: 'src', transcript_state: 'no_audio',
      analysis: { timeline_revision: 'cut1', topic: '美食', structure: [], shots: shots.map((s) => ({ shot_id: s, role: '开场', scene: '厨房', camera: '推近', text: '' })) },
      rewrite: { timeline_revision: 'cut1', revision: 0, title: '标题', caption: '文案', tags: ['美食'], idea: '',
        shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新镜头' + s, dialogue: '', text: '', prompt: '生成的提示词' + s })) },
    });
  }
  window.detail = detail;
  localStorage.setItem('tavio-clone-mode:p1', 'manual');
  Object.assign(window.fake, {
    GetCloneProject: async () => JSON.parse(JSON.stringify(window.detail)),
    CloneLinkInfo: async () => ({ label: '抖音', id: '123' }),
    StartCloneFetch: async () => {
      window.detail.fetch = { running: false, stage: 'failed', message: o.fetchError || '链接已失效' };
      return null;
    },
    UpdateProject: async () => { throw new Error('项目名称保存失败'); },
    SaveCloneRewrite: async (id, r) => {
      await new Promise((done) => setTimeout(done, window.writeDelay || 0));
      const doc = window.detail.document;
      if (doc.rewrite.revision !== r.revision) throw new Error('改写内容已在别处更新，请刷新后再改');
      doc.rewrite = { ...JSON.parse(JSON.stringify(r)), revision: r.revision + 1 };
      return JSON.parse(JSON.stringify(doc));
    },
    RewriteClone: async (id, idea) => {
      await window.rewriteGate;
      const doc = window.detail.document;
      doc.rewrite = { ...doc.rewrite, revision: doc.rewrite.revision + 1, idea, title: '改写后的标题', caption: '改写后的文案',
        shots: doc.rewrite.shots.map((n) => ({ ...n, keep: false, scene: '改写后的画面' + n.shot_id })) };
      return JSON.parse(JSON.stringify(doc));
    },
    GetDramaBrowserZoom: async () => 0.75,
    SetDramaBrowserZoom: async (z) => z,
    GetDramaBrowserState: async () => ({ open: true }),
    SetDramaBrowserBounds: async () => null,
    HideDramaBrowsers: async () => null,
    FillDoubaoPrompt: async () => null,
    GetSpeechSettings: async () => ({ configured: true }),
  });
}

// A video made from a brief with one confirmed prompt.
function studioFake() {
  const doc = {
    ratio: '16:9', duration_seconds: 10, chosen_prompt: 'confirmed', selected: '',
    prompts: { basis: '', items: [{ id: 'confirmed', type: 'creation-video', title: '已确认', prompt: '人物慢慢回头' }] },
    clips: [],
  };
  Object.assign(window.fake, {
    GetStudioProject: async () => ({
      project: { id: 'p2', category: 'img-to-video', title: '回头', status: '生成视频' },
      document: doc, kind: { name: '图生爆款视频' }, assets: [],
      prompts_fresh: false, result_fresh: false, job: { running: false, message: '', progress: 0, error: '' },
    }),
    GetDramaBrowserZoom: async () => 0.8,
    GetDramaBrowserState: async () => ({ open: true, status: '' }),
    FillDoubaoPrompt: async () => null,
    SetDramaBrowserBounds: async () => null,
    HideDramaBrowsers: async () => null,
    SaveStudioInputs: async () => doc,
  });
}

const clone = '#page-clone-home';
const studio = '#page-studio-home';
const press = (p, scope, name) => p.locator(scope).getByRole('button', { name, exact: true }).first().click();
const sent = (p) => p.evaluate(() => window.calls.filter((c) => c[0] === 'FillDoubaoPrompt').map((c) => c[3]));

async function editPrompt(p, scope, text) {
  await p.locator(`${scope} .prompt-panel`).getByRole('button', { name: '修改', exact: true }).click();
  const area = p.locator('[data-frame-dialog] textarea');
  await area.fill(text);
  await p.locator('[data-frame-dialog]').getByRole('button', { name: '保存', exact: true }).click();
  await p.locator('[data-frame-dialog]').waitFor({ state: 'detached', ...LONG });
}

const kept = [
  ['clone, a failed 获取视频 keeps the typed link for a retry', async () => {
    const p = await openPage(cloneFake, { fetching: true, fetchError: '作品已删除或设为私密' });
    await p.evaluate(() => window.TavioClone.open('p1'));
    const link = p.locator(`${clone} [data-stage="source"] [data-field="link"]`);
    await link.fill('https://v.douyin.com/abc123/');
    await press(p, `${clone} [data-stage="source"]`, '获取视频');
    await p.locator(`${clone} [data-stage="source"][data-state="error"]`).waitFor(LONG);
    assert.equal(await link.inputValue(), 'https://v.douyin.com/abc123/');
    // A retry sends the same link without pasting it again.
    await press(p, `${clone} [data-stage="source"]`, '获取视频');
    await p.waitForFunction(() => window.calls.filter((c) => c[0] === 'StartCloneFetch').length === 2, null, LONG);
    await p.locator(`${clone} [data-stage="source"][data-state="error"]`).waitFor(LONG);
    assert.deepEqual(await p.evaluate(() => window.calls.filter((c) => c[0] === 'StartCloneFetch').map((c) => c[2])),
      ['https://v.douyin.com/abc123/', 'https://v.douyin.com/abc123/']);
    assert.equal(await link.inputValue(), 'https://v.douyin.com/abc123/');
    return p;
  }],
  ['clone, a fetch started from the library that fails shows its link in the source card', async () => {
    const p = await openPage(cloneFake, { fetching: true });
    await p.evaluate(() => window.TavioClone.open('p1', { link: 'https://xhslink.com/a/xyz' }));
    await p.locator(`${clone} [data-stage="source"][data-state="error"]`).waitFor(LONG);
    assert.equal(await p.locator(`${clone} [data-stage="source"] [data-field="link"]`).inputValue(), 'https://xhslink.com/a/xyz');
    return p;
  }],
  ['clone, a failed rename keeps the dialog open with the typed name', async () => {
    const p = await openPage(cloneFake, { rewritten: true });
    await p.evaluate(() => window.TavioClone.open('p1'));
    await press(p, clone, '改名');
    const input = p.locator('[data-frame-dialog] input');
    await input.fill('街头采访');
    await p.locator('[data-frame-dialog]').getByRole('button', { name: '保存', exact: true }).click();
    await p.waitForFunction(() => window.toasts.some((t) => t.includes('项目名称保存失败')), null, LONG);
    assert.equal(await input.inputValue(), '街头采访');
    return p;
  }],
  ['clone, a prompt edited on 生成镜头 is the shot\'s prompt after 返回 and opening the project again', async () => {
    let p = await openPage(cloneFake, { rewritten: true });
    await p.evaluate(() => localStorage.removeItem('tavio-clone-prompts:p1'));
    await p.evaluate(() => window.TavioClone.open('p1'));
    await press(p, clone, '生成镜头');
    await press(p, clone, '镜头 1 待生成');
    await editPrompt(p, clone, '站台上的人回头');
    await press(p, clone, '返回');
    await p.waitForFunction(() => appState.currentView === 'video-clone', null, LONG);
    await p.evaluate(() => window.TavioClone.open('p1'));
    await press(p, clone, '生成镜头');
    await press(p, clone, '镜头 1 待生成');
    assert.equal(await p.locator(`${clone} .prompt-text`).textContent(), '站台上的人回头', 'kept after 返回');
    await p.close();
    // A new page of the program: the edit is still there, and it is what goes to Doubao.
    p = await openPage(cloneFake, { rewritten: true });
    await p.evaluate(() => window.TavioClone.open('p1'));
    await press(p, clone, '生成镜头');
    await press(p, clone, '镜头 1 待生成');
    assert.equal(await p.locator(`${clone} .prompt-text`).textContent(), '站台上的人回头', 'kept in a new page');
    await press(p, clone, '镜头 2 待生成');
    assert.match(await p.locator(`${clone} .prompt-text`).textContent(), /^生成的提示词s2/, 'the other shot keeps its own prompt');
    await press(p, clone, '镜头 1 待生成');
    await p.locator(`${clone} .prompt-panel`).getByRole('button', { name: '发到豆包', exact: true }).click();
    await p.waitForFunction(() => window.calls.some((c) => c[0] === 'FillDoubaoPrompt'), null, LONG);
    assert.deepEqual(await sent(p), ['站台上的人回头']);
    return p;
  }],
  ['studio, a prompt edited with 修改 is the project\'s prompt after leaving and opening it again', async () => {
    let p = await openPage(studioFake);
    await p.evaluate(() => localStorage.removeItem('tavio-studio-prompts:p2'));
    await p.evaluate(() => window.TavioStudio.open('p2'));
    await p.locator(`${studio} .prompt-panel`).waitFor(LONG);
    await editPrompt(p, studio, '人物回头，雨停了');
    await p.close();
    p = await openPage(studioFake);
    await p.evaluate(() => window.TavioStudio.open('p2'));
    await p.locator(`${studio} .prompt-panel`).waitFor(LONG);
    assert.equal(await p.locator(`${studio} .prompt-text`).textContent(), '人物回头，雨停了');
    await p.locator(`${studio} .prompt-panel`).getByRole('button', { name: '发到豆包', exact: true }).click();
    await p.waitForFunction(() => window.calls.some((c) => c[0] === 'FillDoubaoPrompt'), null, LONG);
    assert.deepEqual(await sent(p), ['人物回头，雨停了\n横屏 16:9，视频约 10 秒，画面连贯自然，不要字幕和水印。']);
    return p;
  }],
];

// The edit tab of the clone project (rewritten), opened.
async function cloneEditTab() {
  const p = await openPage(cloneFake, { rewritten: true });
  await p.evaluate(() => localStorage.removeItem('tavio-clone-prompts:p1'));
  await p.evaluate(() => window.TavioClone.open('p1'));
  await press(p, clone, '对照编辑');
  await p.locator(`${clone} [data-edit-status="rewrite"]`).waitFor(LONG);
  return p;
}
const editField = (p, label) => p.locator(`${clone} label:has-text("${label}")`).locator('input:not([type=checkbox]), textarea').first();
const keepBox = (p, i) => p.locator(`${clone} input[type=checkbox]`).nth(i);
const storedRewrite = (p) => p.evaluate(() => window.detail.document.rewrite);
const editStatus = (p) => p.locator(`${clone} [data-edit-status="rewrite"]`).textContent();
// How the fields and buttons of 对照编辑 stand: those usable (neither disabled
// nor, holding the focus, marked unavailable), and the lock's reason in view.
const editControls = (p) => p.locator(`${clone} [data-block="body"]`).evaluate((body) => {
  const all = [...body.querySelectorAll('input, textarea, button')].filter((c) => !c.closest('[data-prompt-of]') || !c.closest('[data-prompt-of]').hidden);
  const note = body.querySelector('.record-lock-note');
  return {
    enabled: all.filter((c) => !c.disabled && c.getAttribute('aria-disabled') !== 'true').map((c) => c.textContent || c.closest('label')?.textContent || c.type),
    reason: note && !note.hidden && note.isConnected ? note.textContent : '',
    described: all.every((c) => c.getAttribute('aria-describedby') === (note && note.id)),
  };
});

// Waits until read() gives want (compared as JSON), at most ms.
async function waitFor(read, want, what, ms = 20000) {
  const end = Date.now() + limit(ms);
  let got;
  for (;;) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(got, want, what);
}

// Counts the moments the status line says "已保存" while a field shows text
// that is not stored: each frame, and on each change of the page.
async function watchStatus(p) {
  await p.evaluate(() => {
    window.falseSaved = [];
    const check = () => {
      const status = document.querySelector('[data-edit-status="rewrite"]');
      const title = [...document.querySelectorAll('#page-clone-home label')].find((l) => l.textContent.startsWith('发布标题'));
      const field = title && title.querySelector('input');
      if (status && field && status.textContent === '已保存' && field.value !== window.detail.document.rewrite.title) window.falseSaved.push(field.value);
    };
    new MutationObserver(check).observe(document.getElementById('page-clone-home'), { subtree: true, childList: true, characterData: true });
    const frame = () => { check(); requestAnimationFrame(frame); };
    frame();
  });
}

const rewriteCases = [
  ['clone 对照编辑, three fields by Tab and two check boxes 200 ms apart stay in the working copy until "保存修改" stores them all, each write taking 600 ms', async () => {
    const p = await cloneEditTab();
    await p.evaluate(() => { window.writeDelay = 600; });
    await editField(p, '发布标题').click();
    await p.keyboard.press('Control+A');
    for (const [text, last] of [['站台', false], ['再见', false], ['雨夜 站台', true]]) {
      await p.keyboard.type(text, { delay: 30 });
      await p.keyboard.press('Tab');
      if (!last) await p.keyboard.press('Control+A');
    }
    await keepBox(p, 0).focus();
    await takesKeys(p);
    await p.keyboard.press('Space');
    await p.waitForTimeout(200);
    await keepBox(p, 1).focus();
    await takesKeys(p);
    await p.keyboard.press('Space');
    assert.equal(await editStatus(p), '有未保存的修改');
    assert.equal(await p.evaluate(() => window.calls.filter((c) => c[0] === 'SaveCloneRewrite').length), 0, 'nothing stored before "保存修改"');
    await press(p, clone, '保存修改');
    await waitFor(async () => { const r = await storedRewrite(p); return [r.title, r.caption, r.tags, r.shots.map((n) => n.keep)]; },
      ['站台', '再见', ['雨夜', '站台'], [true, true]], 'every field stored');
    await waitFor(async () => [await editField(p, '发布标题').inputValue(), await editField(p, '发布文案').inputValue(), await editField(p, '话题标签').inputValue(),
      await keepBox(p, 0).isChecked(), await keepBox(p, 1).isChecked(), await editStatus(p)], ['站台', '再见', '雨夜 站台', true, true, '已保存'], 'every field shown, all saved');
    await p.waitForFunction(() => window.toasts.some((t) => t.includes('改写已保存')), null, LONG);
    return p;
  }],
  ['clone 对照编辑, "放弃修改" puts the stored text back in every field and stores nothing', async () => {
    const p = await cloneEditTab();
    await editField(p, '发布标题').fill('不要的标题');
    await editField(p, '新画面').fill('不要的画面');
    await keepBox(p, 1).check();
    await editField(p, '画面文字').click();
    await p.keyboard.type('不要的文字');
    assert.equal(await editStatus(p), '有未保存的修改');
    await press(p, clone, '放弃修改');
    await waitFor(async () => [await editField(p, '发布标题').inputValue(), await editField(p, '新画面').inputValue(), await keepBox(p, 1).isChecked(),
      await editField(p, '画面文字').inputValue(), await editStatus(p)], ['标题', '新镜头s1', false, '', '已保存'], 'the stored text back');
    assert.equal(await p.evaluate(() => window.calls.filter((c) => c[0] === 'SaveCloneRewrite').length), 0, 'nothing stored');
    assert.equal((await storedRewrite(p)).title, '标题');
    // What is typed after it is the working copy's again.
    await editField(p, '发布标题').fill('新的标题');
    await press(p, clone, '保存修改');
    await waitFor(async () => (await storedRewrite(p)).title, '新的标题', 'typing after "放弃修改" stored by "保存修改"');
    return p;
  }],
  ['clone 对照编辑, "重新改写" with edits not saved asks first: "取消" keeps them, "确认" lets the rewrite replace them', async () => {
    const p = await cloneEditTab();
    await p.evaluate(() => { window.rewriteGate = Promise.resolve(); });
    await editField(p, '发布标题').fill('我的标题');
    const ask = async () => {
      await press(p, clone, '换个方向重新改写');
      await p.locator('[data-frame-dialog]').getByRole('button', { name: '开始改写', exact: true }).click();
      const q = p.locator('[data-frame-dialog]').filter({ hasText: '对照编辑中还有未保存的修改，重新改写会覆盖它们。' });
      await q.waitFor(LONG);
      return q;
    };
    let q = await ask();
    assert.equal(await q.locator('h2').textContent(), '重新改写');
    // It replaces work: it starts on "取消".
    assert.equal(await p.evaluate(() => document.activeElement.textContent), '取消');
    await takesKeys(p);
    await p.keyboard.press('Enter');
    await q.waitFor({ state: 'detached', ...LONG });
    assert.equal(await editField(p, '发布标题').inputValue(), '我的标题', 'kept after "取消"');
    assert.equal(await editStatus(p), '有未保存的修改');
    q = await ask();
    await p.keyboard.press('Escape');
    await q.waitFor({ state: 'detached', ...LONG });
    assert.equal(await editField(p, '发布标题').inputValue(), '我的标题', 'kept after Escape');
    assert.equal(await p.evaluate(() => window.calls.filter((c) => c[0] === 'RewriteClone').length), 0, 'no rewrite asked');
    q = await ask();
    await q.getByRole('button', { name: '确认', exact: true }).click();
    await waitFor(async () => [await editField(p, '发布标题').inputValue(), await editStatus(p)], ['改写后的标题', '已保存'], 'the new rewrite shown');
    assert.equal(await p.evaluate(() => window.calls.filter((c) => c[0] === 'SaveCloneRewrite').length), 0, 'the edits were not stored');
    return p;
  }],
  ['clone 对照编辑, leaving the page with edits not saved asks: "继续编辑" and Escape stay, "保存并离开" stores them and leaves', async () => {
    const p = await cloneEditTab();
    await editField(p, '发布标题').fill('离开前的标题');
    const ask = async () => {
      await press(p, clone, '返回');
      const q = p.locator('[data-frame-dialog]').filter({ hasText: '保存对照编辑中的修改后再离开？' });
      await q.waitFor(LONG);
      assert.equal(await q.locator('h2').textContent(), '改写内容尚未保存');
      return q;
    };
    let q = await ask();
    await q.getByRole('button', { name: '继续编辑', exact: true }).click();
    await q.waitFor({ state: 'detached', ...LONG });
    q = await ask();
    await p.keyboard.press('Escape');
    await q.waitFor({ state: 'detached', ...LONG });
    assert.equal(await p.evaluate(() => appState.currentView), 'clone-home');
    assert.equal(await editField(p, '发布标题').inputValue(), '离开前的标题', 'the edit kept in the page');
    assert.equal((await storedRewrite(p)).title, '标题', 'nothing stored by staying');
    q = await ask();
    await q.getByRole('button', { name: '保存并离开', exact: true }).click();
    await p.waitForFunction(() => appState.currentView === 'video-clone', null, LONG);
    assert.equal((await storedRewrite(p)).title, '离开前的标题');
    return p;
  }],
  ['clone 对照编辑, a reload with an edit not saved asks first; staying keeps it, nothing is stored without the user\'s word', async () => {
    const p = await cloneEditTab();
    await editField(p, '发布标题').click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('重新载入前的标题');
    const asked = [];
    p.on('dialog', (d) => { asked.push(d.type()); d.dismiss(); });
    await p.reload({ timeout: 3000 }).catch(() => {});
    assert.deepEqual(asked, ['beforeunload'], 'the reload is asked about');
    assert.equal(await editField(p, '发布标题').inputValue(), '重新载入前的标题', 'staying keeps the edit');
    assert.equal(await p.evaluate(() => window.calls.filter((c) => c[0] === 'SaveCloneRewrite').length), 0, 'nothing stored');
    return p;
  }],
  ['clone 对照编辑, a rewrite held open locks every field and button with the reason in view; an edit after it lands on its result', async () => {
    const p = await cloneEditTab();
    await p.evaluate(() => { window.writeDelay = 600; window.rewriteGate = new Promise((r) => { window.releaseRewrite = r; }); });
    await press(p, clone, '换个方向重新改写');
    await p.locator('[data-frame-dialog]').getByRole('button', { name: '开始改写', exact: true }).click();
    await p.waitForFunction(() => window.calls.some((c) => c[0] === 'RewriteClone'), null, LONG);
    const controls = () => editControls(p);
    await waitFor(controls, { enabled: [], reason: '正在创新改写，改写完成后才能修改对照编辑', described: true }, 'every control of the rewrite locked, the reason in view');
    // A poll meanwhile draws the tab again: still locked.
    await p.evaluate(() => { window.detail.workspace.project.title = '另一个名字'; });
    await p.waitForFunction(() => document.querySelector('#page-clone-home h2').textContent === '另一个名字', null, LONG);
    assert.deepEqual(await controls(), { enabled: [], reason: '正在创新改写，改写完成后才能修改对照编辑', described: true });
    await p.evaluate(() => window.releaseRewrite());
    await waitFor(async () => [await editField(p, '发布标题').inputValue(), await editField(p, '新画面').inputValue(), await editField(p, '发布标题').isDisabled()],
      ['改写后的标题', '改写后的画面s1', false], 'the rewrite shown, the fields back');
    assert.equal((await controls()).reason, '');
    await editField(p, '发布文案').fill('改写后再改');
    await press(p, clone, '保存修改');
    await waitFor(async () => { const r = await storedRewrite(p); return [r.title, r.caption, r.revision]; }, ['改写后的标题', '改写后再改', 2], 'an edit after the step lands on its result');
    return p;
  }],
  ['clone 生成镜头, while a rewrite runs every control that changes the shots is locked with the reason in view, and usable after', async () => {
    const p = await openPage(cloneFake, { rewritten: true });
    await p.evaluate(() => {
      Object.assign(window.detail.workspace.storyboards[0], { video_path: 'clip.mp4', status: 'generated' });
      window.rewriteGate = new Promise((r) => { window.releaseRewrite = r; });
    });
    await p.evaluate(() => window.TavioClone.open('p1'));
    await press(p, clone, '对照编辑');
    await press(p, clone, '换个方向重新改写');
    await p.locator('[data-frame-dialog]').getByRole('button', { name: '开始改写', exact: true }).click();
    await p.waitForFunction(() => window.calls.some((c) => c[0] === 'RewriteClone'), null, LONG);
    await press(p, clone, '生成镜头');
    await press(p, clone, '镜头 1 已生成');
    const reason = '正在创新改写，改写完成后才能修改对照编辑';
    const names = ['换本地视频', '改用原画面', '修改', '发到豆包', '合成成片'];
    const states = () => p.locator(clone).evaluate((root, want) => want.map((name) => {
      const b = [...root.querySelectorAll('button')].find((x) => x.textContent === name && x.getClientRects().length > 0);
      if (!b) return [name, 'missing'];
      const note = document.getElementById(b.getAttribute('aria-describedby') || '');
      return [name, b.disabled, b.title, !!note && !note.hidden && note.getClientRects().length > 0 ? note.textContent : ''];
    }), names);
    await waitFor(states, names.map((n) => [n, true, reason, reason]), 'every control of the shots locked, the reason in view');
    await p.evaluate(() => window.releaseRewrite());
    // The page shows the rewrite's result in 对照编辑; back on the shot, every control is usable.
    await waitFor(async () => [await editField(p, '发布标题').inputValue(), await editField(p, '发布标题').isDisabled()], ['改写后的标题', false], 'the rewrite shown');
    await press(p, clone, '生成镜头');
    await press(p, clone, '镜头 1 已生成');
    await waitFor(async () => (await states()).map(([n, off]) => [n, off]), names.map((n) => [n, false]), 'usable after the rewrite');
    return p;
  }],
  ['clone 对照编辑, another tab saves the rewrite while a field is focused: the typing after it is stored, never under "已保存"', async () => {
    const p = await cloneEditTab();
    await watchStatus(p);
    await editField(p, '发布标题').click();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('我的标题');
    await p.evaluate(() => { window.held = document.activeElement; });
    assert.equal(await editStatus(p), '有未保存的修改');
    // Another tab stores a new caption; the poll brings it into the tab.
    await p.evaluate(() => {
      const r = window.detail.document.rewrite;
      window.detail.document.rewrite = { ...r, revision: r.revision + 1, caption: '另一个标签页的文案' };
    });
    await waitFor(() => editField(p, '发布文案').inputValue(), '另一个标签页的文案', 'the other tab\'s save shown');
    assert.equal(await p.evaluate(() => document.activeElement === window.held), true, 'the field being typed in is the same element, focused');
    await p.keyboard.type('，续写');
    assert.equal(await editStatus(p), '有未保存的修改');
    await p.keyboard.press('Tab');
    assert.equal(await editStatus(p), '有未保存的修改', 'leaving the field stores nothing');
    await press(p, clone, '保存修改');
    await waitFor(async () => { const r = await storedRewrite(p); return [r.title, r.caption]; }, ['我的标题，续写', '另一个标签页的文案'], 'the typing stored onto the other tab\'s save');
    await waitFor(() => editStatus(p), '已保存', 'saved');
    // Another save from elsewhere while the field holds typing, then 保存修改.
    await editField(p, '发布标题').click();
    await p.keyboard.type('！');
    await p.evaluate(() => {
      const r = window.detail.document.rewrite;
      window.detail.document.rewrite = { ...r, revision: r.revision + 1, tags: ['别处'] };
    });
    await press(p, clone, '保存修改');
    await waitFor(async () => { const r = await storedRewrite(p); return [r.title, r.tags]; }, ['我的标题，续写！', ['别处']], 'the save puts the typing onto what another tab stored');
    await p.waitForFunction(() => window.toasts.some((t) => t.includes('改写已保存')), null, LONG);
    assert.deepEqual(await p.evaluate(() => window.falseSaved), [], 'never "已保存" over text that is not stored');
    return p;
  }],
  ['clone 对照编辑, leaving the tab with typing not yet stored asks: "继续编辑" stays, "保存" stores it first', async () => {
    const p = await cloneEditTab();
    await p.evaluate(() => { window.writeDelay = 600; });
    await editField(p, '画面文字').fill('限时特惠');
    await press(p, clone, '生成镜头');
    const q = p.locator('[data-frame-dialog]').filter({ hasText: '切换前保存对照编辑中的修改？' });
    await q.getByRole('button', { name: '继续编辑', exact: true }).click();
    await q.waitFor({ state: 'detached', ...LONG });
    assert.equal(await editField(p, '画面文字').inputValue(), '限时特惠', 'still on the edit tab, the typing kept');
    await press(p, clone, '生成镜头');
    await q.getByRole('button', { name: '保存', exact: true }).click();
    await p.locator(`${clone} .prompt-panel`).waitFor(LONG);
    assert.equal((await storedRewrite(p)).shots[0].text, '限时特惠');
    assert.match(await p.locator(`${clone} .prompt-text`).textContent(), /画面文字：限时特惠/);
    return p;
  }],
];

// A page over the program's own methods.
async function programPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioStudio, null, LONG);
  return p;
}
const call = (p, name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);

const studioCases = [
  ['studio, another tab saves the inputs while the idea is typed: the typing is stored onto the other tab\'s save, each write taking 600 ms', async () => {
    const p = await programPage();
    const made = await call(p, 'CreateProject', { category: 'img-to-video', title: '图生视频', duration: '15 秒', status: '准备素材' });
    await p.route('**/__tavio/call/SaveStudioInputs', async (route) => {
      await new Promise((r) => setTimeout(r, 600));
      await route.continue().catch(() => {});
    });
    await p.evaluate((id) => window.TavioStudio.openProject(id), made.id);
    await p.locator(`${studio} .studio-tabs [data-tab="material"]`).click();
    const idea = p.locator('#studio-idea');
    await idea.click();
    await p.keyboard.type('雨夜车站');
    await waitFor(async () => (await call(p, 'GetStudioProject', made.id)).document.idea || '', '雨夜车站', 'the idea stored while typed');
    // Another tab stores the ratio and the length.
    const doc = (await call(p, 'GetStudioProject', made.id)).document;
    await call(p, 'SaveStudioInputs', made.id, { idea: doc.idea, target: '', start_seconds: null, end_seconds: null, ratio: '16:9', duration_seconds: 10 });
    await p.keyboard.type('，人物回头');
    await waitFor(async () => { const d = (await call(p, 'GetStudioProject', made.id)).document; return [d.idea, d.ratio, d.duration_seconds]; },
      ['雨夜车站，人物回头', '16:9', 10], 'the typing stored, the other tab\'s inputs kept');
    await p.keyboard.press('Tab');
    await waitFor(async () => [await p.locator('#studio-ratio').inputValue(), await p.locator('#studio-length').inputValue(), await idea.inputValue()],
      ['16:9', '10', '雨夜车站，人物回头'], 'the other tab\'s inputs shown once the field is left');
    return p;
  }],
];

// One clone project behind every tab, as the program keeps it: a read
// answers the detail with the tasks and steps that run; a composition is a
// task that runs until end(); a rewrite or a transcription runs (in the
// detail's steps) until end(); a step asked for while another runs is
// refused as the program refuses it.
let shared = null;
function sharedClone(o) {
  const shots = ['s1', 's2'];
  const detail = {
    workspace: { clone_revision: 'r0', clone_cut_revision: 'cut1', tasks: [],
      project: { id: 'p1', title: '视频复刻', settings_json: '{"source_asset_id":"src"}' },
      storyboards: shots.map((s, i) => ({ id: s, source_asset_id: 'src', sequence_num: i + 1, source_start_seconds: i, source_duration_seconds: 1, status: 'pending' })) },
    document: { source: { platform: 'douyin', author: '作者', title: '原片' }, transcript: [],
      frames_revision: 'cut1', transcript_asset: 'src', transcript_state: o.transcribed === false ? '' : 'no_audio',
      analysis: { timeline_revision: 'cut1', topic: '美食', structure: [], shots: shots.map((s) => ({ shot_id: s, role: '开场', scene: '厨房', camera: '推近', text: '' })) },
      rewrite: { timeline_revision: 'cut1', revision: 0, title: '标题', caption: '文案', tags: ['美食'], idea: '',
        shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新镜头' + s, dialogue: '', text: '', prompt: '生成的提示词' + s })) } },
    source: { id: 'src', duration_seconds: 2, width: 720, height: 1280 },
    fetch: { running: false, stage: '', message: '' },
    steps: [],
  };
  let end = null;
  const running = () => detail.steps.length > 0 || detail.workspace.tasks.some((t) => ['pending', 'running', 'retry_wait'].includes(t.status));
  const held = (step, done) => {
    if (running()) return { ok: false, error: step === 'transcribe' ? '请等待当前项目任务完成' : '已有 AI 任务正在处理' };
    detail.steps.push(step);
    return new Promise((r) => {
      end = () => {
        detail.steps = detail.steps.filter((x) => x !== step);
        done();
        r({ ok: true, result: JSON.parse(JSON.stringify(detail.document)) });
      };
    });
  };
  shared = {
    read: () => ({ ok: true, result: { ...JSON.parse(JSON.stringify(detail)), workspace: { ...JSON.parse(JSON.stringify(detail.workspace)),
      project: { ...detail.workspace.project, last_opened_at: new Date().toISOString() } } } }),
    compose: () => {
      if (running()) return { ok: false, error: '请等待当前项目任务完成' };
      const task = { id: 't1', kind: 'clone_compose', status: 'running', progress: 0.3, created_at: new Date().toISOString(), timeline_revision: 'r0' };
      detail.workspace.tasks.push(task);
      end = () => {
        task.status = 'succeeded';
        detail.workspace.project.output_path = '/x/final.mp4';
      };
      return { ok: true, result: task };
    },
    rewrite: () => held('rewrite', () => {
      const r = detail.document.rewrite;
      detail.document.rewrite = { ...r, revision: r.revision + 1, title: '改写后的标题' };
    }),
    transcribe: () => held('transcribe', () => { detail.document.transcript_state = 'no_audio'; }),
    runs: () => running(),
    end: () => end(),
  };
}

// A tab of the program over the shared project, showing it (p: a tab
// reloaded, to be set up again).
async function sharedTab(p) {
  if (p) {
    await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioClone, null, LONG);
    await p.evaluate(cloneFake, { rewritten: true });
  } else {
    p = await openPage(cloneFake, { rewritten: true });
  }
  await p.evaluate(() => {
    localStorage.removeItem('tavio-clone-prompts:p1');
    window.errorCards = [];
    const call = async (op, ...a) => {
      const r = await window.sharedProgram(op, ...a);
      if (!r.ok) throw new Error(r.error);
      return r.result;
    };
    Object.assign(window.fake, {
      GetCloneProject: () => call('read'),
      ComposeCloneTimeline: () => call('compose'),
      RewriteClone: () => call('rewrite'),
      TranscribeCloneSource: () => call('transcribe'),
    });
    // Every stage card that ever reads as failed.
    const look = () => {
      for (const c of document.querySelectorAll('#page-clone-home .clone-stage[data-state="error"]')) window.errorCards.push(c.textContent);
    };
    new MutationObserver(look).observe(document.getElementById('page-clone-home'), { subtree: true, childList: true, attributes: true });
  });
  await p.evaluate(() => window.TavioClone.open('p1'));
  await p.locator(`${clone} [data-stage="compose"]`).waitFor(LONG);
  return p;
}

// The stage card's state, note and buttons.
const stageCard = (p, key) => p.locator(`${clone} [data-stage="${key}"]`).evaluate((card) => ({
  state: card.dataset.state,
  note: card.querySelector('[data-stage-note]').textContent,
  buttons: [...card.querySelectorAll('button')].map((b) => b.textContent),
}));
// A stage card's button pressed, and its dialog answered.
async function askInCard(p, key, name, answer) {
  await press(p, `${clone} [data-stage="${key}"]`, name);
  await p.locator('[data-frame-dialog]').getByRole('button', { name: answer, exact: true }).click();
}
const heroButtons = (p) => p.locator(`${clone} [data-block="hero"] button`).allTextContents();
// 对照编辑 locked with the reason, and the card of the step running with nothing to press.
async function editLocked(p, what, reason, card) {
  await press(p, clone, '对照编辑');
  await waitFor(() => editControls(p), { enabled: [], reason, described: true }, `${what}: 对照编辑 locked with the reason`);
  await waitFor(async () => { const c = await stageCard(p, card); return [c.state, c.buttons]; }, ['run', []], `${what}: the ${card} card runs, with nothing to press`);
}

// Each step, started in one tab, and how the project shows while it runs:
// ask is how the user starts it (a card, its button, the dialog's answer),
// in the first tab, and, when the step is refused while another runs, in
// the second tab before that tab read that it runs; shows(p) checks the
// project locked in a tab; after(p) checks it once the step ended.
const running = [
  ['a composition', {
    ask: ['compose', '合成成片', '确认'],
    removing: '正在合成成片，完成后才能删除项目',
    shows: async (p, what) => {
      await editLocked(p, what, '正在合成成片，合成结束后才能修改对照编辑', 'compose');
      await press(p, clone, '成片');
      const guarded = await p.locator(clone).evaluate((root) => [...root.querySelectorAll('button')].filter((b) => b.textContent === '修改')
        .map((b) => [b.disabled, b.title]));
      assert.deepEqual(guarded, [[true, '正在合成成片，合成结束后才能修改对照编辑']], `${what}: 成片's 修改 locked`);
      await press(p, clone, '对照编辑');
    },
    after: async (p) => {
      await waitFor(async () => (await stageCard(p, 'compose')).state, 'done', 'the composition done');
      await press(p, clone, '对照编辑');
      await waitFor(async () => (await editControls(p)).reason, '', 'the lock gone');
      assert.ok((await editControls(p)).enabled.includes('保存修改'), 'the controls come back');
    },
  }],
  ['a rewrite', {
    ask: ['rewrite', '重新改写', '开始改写'],
    removing: '正在创新改写，完成后才能删除项目',
    shows: async (p, what) => {
      await editLocked(p, what, '正在创新改写，改写完成后才能修改对照编辑', 'rewrite');
      for (const key of ['split', 'analyze', 'compose']) assert.deepEqual((await stageCard(p, key)).buttons, [], `${what}: nothing to start on ${key}`);
      assert.deepEqual(await heroButtons(p), [], `${what}: the hero offers nothing to start`);
    },
    after: async (p) => {
      await waitFor(async () => [(await stageCard(p, 'rewrite')).state, (await editControls(p)).reason], ['done', ''], 'the rewrite done, the lock gone');
      await waitFor(() => editField(p, '发布标题').inputValue(), '改写后的标题', 'the result of the rewrite shown');
      assert.equal(await editField(p, '发布标题').isDisabled(), false, 'the fields come back');
    },
  }],
  ['a transcription', {
    project: { transcribed: false },
    removing: '正在拆解视频，完成后才能删除项目',
    // Another transcription is not refused: the second tab asks for none.
    start: (p) => press(p, `${clone} [data-stage="split"]`, '开始拆解'),
    shows: async (p, what) => {
      await waitFor(() => stageCard(p, 'split'), { state: 'run', note: '正在本机识别台词…', buttons: [] }, `${what}: the split card runs with the reason, nothing to press`);
      for (const key of ['source', 'analyze', 'rewrite', 'compose']) assert.deepEqual((await stageCard(p, key)).buttons, [], `${what}: nothing to start on ${key}`);
      assert.deepEqual(await heroButtons(p), [], `${what}: the hero offers nothing to start`);
    },
    after: async (p) => {
      await waitFor(async () => (await stageCard(p, 'split')).state, 'done', 'the transcription done');
      assert.ok((await stageCard(p, 'split')).buttons.includes('重新切分镜头'), 'the controls come back');
    },
  }],
];

// 删除项目: disabled with its reason as title and in the line it names, or usable with none.
const removeShown = (p) => p.locator(clone).getByRole('button', { name: '删除项目', exact: true }).evaluate((b) => {
  const note = document.getElementById(b.getAttribute('aria-describedby') || '');
  return [b.disabled, b.title, note && !note.hidden ? note.textContent : ''];
});

const runningCases = running.map(([step, c]) => [`a step locks its project in every tab, its deletion too: ${step} started in one tab shows in a second tab, after a reload and in the page opened again, and no card fails`, async () => {
  sharedClone(c.project || {});
  const first = await sharedTab();
  const second = await sharedTab();
  await second.evaluate(() => { window.holdPolls = true; });
  await (c.start ? c.start(first) : askInCard(first, ...c.ask));
  await waitFor(() => shared.runs(), true, 'the step runs');
  if (c.ask) {
    // The second tab has not read it yet: the step asked there is refused, and shown as the one that runs.
    await askInCard(second, ...c.ask);
    await second.waitForFunction(() => window.calls.filter((x) => ['ComposeCloneTimeline', 'RewriteClone'].includes(x[0])).length === 1, null, LONG);
  }
  await second.evaluate(() => { window.holdPolls = false; });
  await c.shows(second, 'a second tab');
  await waitFor(() => removeShown(second), [true, c.removing, c.removing], 'a second tab: 删除项目 locked with the reason');
  await c.shows(first, 'the tab that started it');
  await waitFor(() => removeShown(first), [true, c.removing, c.removing], 'the tab that started it: 删除项目 locked with the reason');
  const errorsBefore = await second.evaluate(() => window.errorCards);
  await second.reload();
  const again = await sharedTab(second);
  await c.shows(again, 'a reload');
  await waitFor(() => removeShown(again), [true, c.removing, c.removing], 'a reload: 删除项目 locked with the reason');
  await again.evaluate(() => window.navigateTo('video-clone'));
  await again.waitForFunction(() => appState.currentView === 'video-clone', null, LONG);
  await again.evaluate(() => window.TavioClone.open('p1'));
  await again.locator(`${clone} [data-stage="compose"]`).waitFor(LONG);
  await c.shows(again, 'the page opened again');
  shared.end();
  await c.after(again);
  await c.after(first);
  await waitFor(() => removeShown(again), [false, '', ''], 'the step ended: 删除项目 usable');
  assert.deepEqual([errorsBefore, await again.evaluate(() => window.errorCards), await first.evaluate(() => window.errorCards)], [[], [], []],
    'no card read as failed while the step ran');
  await first.close();
  return again;
}]);

// One drama series behind every tab, as the program keeps it: a read
// answers the series with the model step that runs on it; an analysis runs
// until end() and is refused while another runs, as the program refuses it.
function sharedSeries() {
  const detail = {
    series: { id: 'd1', title: '小城', analysis_status: 'asr_completed', plot: '' },
    episodes: [{ id: 'e1', sequence: 1, title: '第1集.mp4', duration_seconds: 60, asset_id: 'a1', asr: { state: 'completed' },
      transcript: [{ start_seconds: 0, end_seconds: 1, text: '你好' }] }],
    events: [], characters: [{ id: 'c1', name: '林夏', description: '女主' }], videos: [], frames: [],
    analysis: { episodes: [], plot: '' },
    step: '',
  };
  let end = null;
  shared = {
    read: () => ({ ok: true, result: JSON.parse(JSON.stringify(detail)) }),
    analyze: () => {
      if (detail.step) return { ok: false, error: '已有模型任务正在处理' };
      detail.step = 'analyze';
      return new Promise((r) => {
        end = () => {
          detail.analysis = { plot: '第 1 集 · 重逢', episodes: [{ episode_id: 'e1', summary: '重逢', timeline: [], characters: [], conflicts: [] }] };
          detail.step = '';
          r({ ok: true, result: JSON.parse(JSON.stringify(detail.analysis)) });
        };
      });
    },
    savePlot: (id, plot) => {
      detail.series.plot = typeof plot === 'string' ? plot : plot.text;
      return { ok: true, result: null };
    },
    runs: () => !!detail.step,
    end: () => end(),
  };
}

// A tab of the program once the page holds ready (p: a tab reloaded),
// whose calls of the methods named in ops go to the shared record as the op
// given for each, its model steps offered.
async function programTab(p, ready, ops) {
  if (!p) {
    p = await context.newPage();
    p.on('pageerror', (e) => pageErrors.push(e.message));
    await p.addInitScript(standIn);
    await p.goto(program.origin + '/');
  }
  await p.waitForFunction(ready, null, LONG);
  await p.evaluate((names) => {
    const call = async (op, ...a) => {
      const r = await window.sharedProgram(op, ...a);
      if (!r.ok) throw new Error(r.error);
      return r.result;
    };
    for (const [method, op] of Object.entries(names)) window.fake[method] = (...a) => call(op, ...a);
    window.fake.GetDramaModelStatus = async () => ({ text: true, vision: true });
  }, ops);
  return p;
}

const series = '#page-drama-series';
// A tab of the program showing the shared series (p: a tab reloaded).
async function seriesTab(p) {
  p = await programTab(p, () => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openSeriesHome,
    { GetDramaSeries: 'read', AnalyzeDramaSeries: 'analyze', SaveDramaPlot: 'savePlot' });
  await p.evaluate(() => {
    localStorage.setItem('tavio-drama-mode:d1', 'manual');
    window.errorCards = [];
    const look = () => {
      for (const c of document.querySelectorAll('#page-drama-series .drama-stage[data-state="error"]')) window.errorCards.push(c.textContent);
    };
    new MutationObserver(look).observe(document.getElementById('page-drama-series'), { subtree: true, childList: true, attributes: true });
  });
  await p.evaluate(() => window.TavioDrama.openSeriesHome('d1'));
  await p.locator(`${series} [data-stage="plot"]`).waitFor(LONG);
  await p.locator(`${series} .drama-tab[data-tab="plot"]`).click();
  await p.locator(`${series} summary`).click();
  return p;
}

// The plot stage card and the plot's field as they stand.
const plotShown = (p) => p.locator(series).evaluate((root) => {
  const card = root.querySelector('[data-stage="plot"]');
  const area = [...root.querySelectorAll('label')].find((l) => l.textContent.startsWith('创作梗概'))?.querySelector('textarea');
  const note = root.querySelector('.drama-tab-body .record-lock-note');
  return {
    card: [card.dataset.state, [...card.querySelectorAll('button')].map((b) => b.textContent)],
    field: area ? (area.disabled ? 'locked' : 'usable') : 'none',
    reason: note && !note.hidden ? note.textContent : '',
  };
});

const seriesCases = [
  ['a step locks its series in every tab: a plot analysis started in one tab shows in a second tab and after a reload, and no card fails', async () => {
    sharedSeries();
    const first = await seriesTab();
    const second = await seriesTab();
    await second.evaluate(() => { window.holdPolls = true; });
    await press(first, `${series} [data-stage="plot"]`, '分析剧情');
    await waitFor(() => shared.runs(), true, 'the analysis runs');
    // The second tab has not read it yet: the analysis asked there is refused, and shown as the one that runs.
    await press(second, `${series} [data-stage="plot"]`, '分析剧情');
    await second.waitForFunction(() => window.calls.filter((x) => x[0] === 'AnalyzeDramaSeries').length === 1, null, LONG);
    await second.evaluate(() => { window.holdPolls = false; });
    const running = { card: ['run', []], field: 'locked', reason: '正在分析剧情，完成后才能修改梗概' };
    await waitFor(() => plotShown(second), running, 'a second tab: the plot stage runs, the plot locked with the reason');
    await waitFor(() => plotShown(first), running, 'the tab that started it');
    const errorsBefore = await second.evaluate(() => window.errorCards);
    await second.reload();
    const again = await seriesTab(second);
    await waitFor(() => plotShown(again), running, 'a reload');
    shared.end();
    const done = { card: ['done', ['查看剧情']], field: 'usable', reason: '' };
    await waitFor(() => plotShown(again), done, 'the analysis done, the controls back');
    await waitFor(() => plotShown(first), done, 'the analysis done in the tab that started it');
    assert.deepEqual([errorsBefore, await again.evaluate(() => window.errorCards), await first.evaluate(() => window.errorCards)], [[], [], []],
      'no card read as failed while the step ran');
    await first.close();
    return again;
  }],
  ['a step locks its video in every tab: an outline written in one tab shows in a second tab and after a reload, and no failure shows', async () => {
    sharedVideo();
    const first = await videoTab();
    const second = await videoTab();
    await second.evaluate(() => { window.holdPolls = true; });
    const ask = async (p) => {
      await press(p, editor, 'AI 写梗概与剧本');
      await p.locator('[data-frame-dialog]').getByRole('button', { name: '确认', exact: true }).click();
    };
    await ask(first);
    await waitFor(() => shared.runs(), true, 'the outline runs');
    // The second tab has not read it yet: the outline asked there is refused, and shown as the one that runs.
    await ask(second);
    await second.waitForFunction(() => window.calls.filter((x) => x[0] === 'GenerateDramaVideo').length === 1, null, LONG);
    await second.evaluate(() => { window.holdPolls = false; });
    const running = { fields: 'locked', working: '正在生成梗概与剧本', failure: '', synopsis: '旧梗概' };
    await waitFor(() => outlineShown(second), running, 'a second tab: every field locked, the step in view, no failure');
    await waitFor(() => outlineShown(first), running, 'the tab that started it');
    await second.reload();
    const again = await videoTab(second);
    await waitFor(() => outlineShown(again), running, 'a reload');
    shared.end();
    const done = { fields: 'usable', working: '', failure: '', synopsis: '新梗概' };
    await waitFor(() => outlineShown(again), done, 'the outline stored, the controls back');
    await waitFor(() => outlineShown(first), done, 'the outline stored in the tab that started it');
    await first.close();
    return again;
  }],
];

// One drama video behind every tab, as the program keeps it: a read answers
// the video with the model step that runs on it; an outline runs until end()
// and is refused while another runs, as the program refuses it.
function sharedVideo() {
  const video = { id: 'v1', series_id: 'd1', revision: 1, title: '第一条', template_id: 'original', generation_mode: 'doubao', parallel: false,
    duration_seconds: 15, character_ids: [], idea: '', synopsis: '旧梗概', script: '旧剧本',
    segments: [{ id: 'segment_1', summary: '', video_asset_id: '', shots: [{ id: 'shot_1', start_seconds: 0, end_seconds: 15, speaker: '', dialogue: '', prompt: '' }] }] };
  const detail = { video, series: { id: 'd1', title: '小城', plot: '林夏回到小城' }, characters: [], assets: [],
    project: { id: 'v1', title: '第一条', output_path: '' }, tasks: [], step: '' };
  let end = null;
  shared = {
    read: () => ({ ok: true, result: JSON.parse(JSON.stringify(detail)) }),
    outline: () => {
      if (detail.step) return { ok: false, error: '已有模型任务正在处理' };
      detail.step = 'outline';
      return new Promise((r) => {
        end = () => {
          Object.assign(video, { revision: video.revision + 1, synopsis: '新梗概', script: '新剧本' });
          detail.step = '';
          r({ ok: true, result: JSON.parse(JSON.stringify(video)) });
        };
      });
    },
    runs: () => !!detail.step,
    end: () => end(),
  };
}

const editor = '#page-drama-video';
// A tab of the program showing the shared video (p: a tab reloaded).
async function videoTab(p) {
  p = await programTab(p, () => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openVideo,
    { GetDramaVideo: 'read', GenerateDramaVideo: 'outline' });
  await p.evaluate(() => Object.assign(window.fake, { SetDramaBrowserZoom: async (z) => z, HideDramaBrowsers: async () => null }));
  await p.evaluate(() => window.TavioDrama.openVideo('v1'));
  await p.locator(`${editor} [data-field="synopsis"]`).waitFor(LONG);
  return p;
}

// The synopsis step's fields, the line of the operation that runs and a failure shown.
const outlineShown = (p) => p.locator(editor).evaluate((root) => {
  const fields = [...root.querySelectorAll('[data-field]')];
  return {
    fields: fields.every((f) => f.disabled) ? 'locked' : fields.every((f) => !f.disabled) ? 'usable' : 'mixed',
    working: root.querySelector('.drama-operation')?.textContent || '',
    failure: root.querySelector('.drama-outline-status')?.textContent || '',
    synopsis: root.querySelector('[data-field="synopsis"]').value,
  };
});

for (const [name, run] of [...kept, ...rewriteCases, ...studioCases, ...runningCases, ...seriesCases]) {
  test('what the user typed is kept: ' + name, async () => {
    const p = await run();
    await p.close();
  });
}
