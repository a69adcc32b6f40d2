// The studio page in headless Chromium on the browser road: the Doubao text
// and the stage states as the page derives them, a studio-made project that
// the page leaves alone (over the program's real methods), and a video made
// from a brief over a stand-in bridge whose calls the test reads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distBin, launchChromium, loadPlaywright, startProgram, takesKeys } from './harness.mjs';

let program;
let browser;
let context;
let entered = false;
const pageErrors = [];

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

async function open(init) {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  if (init) await p.addInitScript(init);
  await p.goto(entered ? program.origin + '/' : program.url);
  entered = true;
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioStudio);
  return p;
}

test('the Doubao text and the stages follow the document', async () => {
  const p = await open();
  const out = await p.evaluate(async () => {
    const m = await import('/src/pages/studio/index.js');
    const img = { project: { category: 'img-to-video' }, assets: [],
      document: { ratio: '9:16', duration_seconds: 8, prompts: { items: [{ id: 'a', prompt: ' 人物回头 ' }] } } };
    const rep = { project: { category: 'char-replace' }, assets: [],
      document: { start_seconds: 2.0, end_seconds: 4.4, prompts: { items: [{ id: 'x', prompt: '换人' }] }, chosen_prompt: 'x' } };
    const wide = { project: { category: 'prod-replace' }, assets: [{ id: 's', width: 1920, height: 1080 }],
      document: { source_asset_id: 's' } };
    const stages = (d) => Object.fromEntries(Object.entries(m.deriveStudioStages(d)).map(([k, v]) => [k, v.state + ':' + v.note]));
    return {
      texts: [m.studioPromptText(img), m.studioPromptText(rep), m.studioPromptText(wide), m.studioPromptText(img, '自己改的')],
      fresh: stages({ ...rep, prompts_fresh: true, document: { ...rep.document, image_asset_id: 'i', source_asset_id: 's', target: '红衣',
        clips: [{ id: 'c' }] }, job: { running: true, message: '正在合成成片', progress: 0.5 } }),
      empty: stages({ project: { category: 'img-to-video', status: '' }, document: {} }),
    };
  });
  assert.deepEqual(out.texts, [
    '人物回头\n竖屏 9:16，视频约 8 秒，画面连贯自然，不要字幕和水印。',
    '换人\n画幅 竖屏 9:16，视频约 2 秒，保持原视频的动作、镜头和节奏，画面连贯，不要字幕和水印。',
    '画幅 横屏 16:9，视频约 5 秒，保持原视频的动作、镜头和节奏，画面连贯，不要字幕和水印。',
    '自己改的\n竖屏 9:16，视频约 8 秒，画面连贯自然，不要字幕和水印。',
  ]);
  assert.deepEqual(out.fresh, {
    material: 'done:原视频和参考图已就绪', range: 'done:2.0 – 4.4 秒 · 共 2.4 秒', prompts: 'done:1 种提示词',
    generate: 'done:已有 1 个视频', compose: 'run:正在合成成片',
  });
  assert.deepEqual(out.empty, {
    material: 'ready:选择一张图片', prompts: 'wait:选好图片后可写提示词', generate: 'wait:先完成前面的步骤', result: 'wait:生成视频后可导出',
  });
  await p.close();
});

test('a project page starts on the tab of its progress and saves a range only with both ends', async () => {
  const p = await open();
  const out = await p.evaluate(async () => {
    const m = await import('/src/pages/studio/index.js');
    const rep = (doc) => ({ project: { category: 'char-replace' }, document: doc });
    const img = (doc) => ({ project: { category: 'img-to-video' }, document: doc });
    const creation = { project: { category: 'img-to-video' }, document: { prompts: { items: [{ id: 'c', type: 'creation-video' }] } } };
    return {
      tabs: [
        m.startTab(rep({})), m.startTab(rep({ image_asset_id: 'i', source_asset_id: 's' })),
        m.startTab(rep({ prompts: { items: [{ id: 'a' }] } })), m.startTab(rep({ clips: [{ id: 'c' }] })),
        m.startTab(img({ clips: [{ id: 'c' }] })), m.startTab(img({})), m.startTab(creation),
        m.startTab({ ...creation, document: { ...creation.document, selected: 'x' } }),
      ],
      next: m.nextStage(m.studioKinds['char-replace'], m.deriveStudioStages(rep({ image_asset_id: 'i', source_asset_id: 's' }))),
      oneEnd: m.inputsToSave({ idea: ' 想法 ', target: '', start_seconds: 2, end_seconds: null, ratio: '', duration_seconds: 0 },
        { start_seconds: 1, end_seconds: 3 }),
      bothEnds: m.inputsToSave({ idea: '', target: '', start_seconds: 2, end_seconds: 4, ratio: '', duration_seconds: 0 }, {}),
    };
  });
  assert.deepEqual(out.tabs, ['material', 'range', 'generate', 'result', 'generate', 'material', 'generate', 'result']);
  assert.equal(out.next, 'range');
  assert.deepEqual(out.oneEnd, { idea: '想法', target: '', start_seconds: 1, end_seconds: 3, ratio: '', duration_seconds: 0 });
  assert.deepEqual([out.bothEnds.start_seconds, out.bothEnds.end_seconds], [2, 4]);
  await p.close();
});

test('a project made in the studio itself is not opened', async () => {
  const p = await open();
  const view = await p.evaluate(async () => {
    const made = await getGoApp().CreateProject({ category: 'img-to-video', title: '样片', duration: '60s' });
    await window.TavioStudio.open(made.id);
    return appState.currentView;
  });
  assert.notEqual(view, 'studio-home');
  await p.close();
});

// A video made from a brief, answered by a stand-in bridge.
function standIn() {
  const calls = [];
  let doc = {
    ratio: '16:9', duration_seconds: 10, chosen_prompt: 'confirmed', selected: '',
    prompts: { basis: '', items: [{ id: 'confirmed', type: 'creation-video', title: '已确认', prompt: '人物慢慢回头' }] },
    clips: [{ id: 'clip_1', asset_id: 'asset_1', source: 'doubao' }, { id: 'clip_2', asset_id: 'asset_2', source: 'doubao' }],
  };
  const detail = () => ({
    project: { id: 'p1', category: 'img-to-video', title: '回头', status: '已有视频' },
    document: doc, kind: { name: '图生爆款视频' }, assets: [{ id: 'asset_r', kind: 'reference-image' }],
    prompts_fresh: false, result_fresh: false, job: { running: false, message: '', progress: 0, error: '' },
  });
  const record = (name) => async (...a) => {
    calls.push([name, ...a]);
    return null;
  };
  const app = {
    IsCloudBuild: async () => false,
    GetStudioProject: async (id) => { calls.push(['GetStudioProject', id]); return detail(); },
    GetDramaBrowserZoom: async () => 0.8,
    GetDramaBrowserState: async () => ({ open: false, status: '' }),
    OpenStudioDoubao: async (id) => { calls.push(['OpenStudioDoubao', id]); return { open: true, status: '浏览器启动中' }; },
    FillDoubaoPrompt: record('FillDoubaoPrompt'),
    SetDramaBrowserBounds: record('SetDramaBrowserBounds'),
    HideDramaBrowsers: record('HideDramaBrowsers'),
    SetDramaBrowserZoom: async (z) => { calls.push(['SetDramaBrowserZoom', z]); return z; },
    SaveStudioInputs: record('SaveStudioInputs'),
    SelectStudioClip: async (id, clip) => { calls.push(['SelectStudioClip', id, clip]); doc = { ...doc, selected: clip }; return doc; },
    ExportStudioResult: async (id) => { calls.push(['ExportStudioResult', id]); return '/tmp/回头.mp4'; },
    GetProjectStats: async () => ({}),
  };
  window.__calls = calls;
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

test('a video made from a brief: the prompt goes to Doubao, a clip is chosen and exported', async () => {
  const p = await open(standIn);
  await p.evaluate(() => window.TavioStudio.open('p1'));
  await p.waitForFunction(() => appState.currentView === 'studio-home' && document.getElementById('studio-doubao-slot'));
  const page = () => p.textContent('#page-studio-home');
  assert.match(await page(), /16:9 · 10 秒/);
  assert.match(await page(), /打开参考图文件夹，按需将图片拖入豆包/);
  assert.match(await page(), /80%/);

  await p.click('#page-studio-home button:has-text("发到豆包")');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'FillDoubaoPrompt'));
  const sent = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'FillDoubaoPrompt' || c[0] === 'OpenStudioDoubao'));
  assert.deepEqual(sent, [
    ['OpenStudioDoubao', 'p1'],
    ['FillDoubaoPrompt', 'p1', 'studio', '人物慢慢回头\n横屏 16:9，视频约 10 秒，画面连贯自然，不要字幕和水印。'],
  ]);
  const bounds = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SetDramaBrowserBounds').pop());
  assert.equal(bounds[2], 'studio');
  assert.equal(bounds[3].visible, true);
  // A freshly opened window gets the prompt twice more, after 3 s and 6 s.
  await p.waitForFunction(() => window.__calls.filter((c) => c[0] === 'FillDoubaoPrompt').length === 3);

  // A dialog hides the window; closing it places the window again.
  const count = (name) => p.evaluate((n) => window.__calls.filter((c) => c[0] === n).length, name);
  const [hides, places] = [await count('HideDramaBrowsers'), await count('SetDramaBrowserBounds')];
  await p.click('#page-studio-home button:has-text("改名")');
  await p.waitForSelector('[data-frame-dialog]');
  assert.ok((await count('HideDramaBrowsers')) > hides);
  await p.keyboard.press('Escape');
  await p.waitForFunction((n) => window.__calls.filter((c) => c[0] === 'SetDramaBrowserBounds').length > n, places);
  // The slot moving with the page places the window again.
  const before = await count('SetDramaBrowserBounds');
  await p.evaluate(() => { document.getElementById('studio-doubao-slot').style.height = '400px'; });
  await p.waitForFunction((n) => window.__calls.filter((c) => c[0] === 'SetDramaBrowserBounds').length > n, before);
  const resized = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SetDramaBrowserBounds').pop()[3]);
  assert.equal(resized.height, 398);

  // A clip chosen by keyboard: the focus never goes on to the other clip's 选用这个 (a second Enter would choose it).
  await p.locator('#page-studio-home .studio-clip').first().getByRole('button', { name: '选用这个' }).focus();
  await takesKeys(p);
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.getElementById('page-studio-home').textContent.includes('已选用'));
  await p.waitForFunction(() => {
    const a = document.activeElement;
    return !!a && a !== document.body && !a.closest('button, a[href], input, select, textarea');
  }, null, { timeout: 5000 }).catch(async () => {
    const on = await p.evaluate(() => `${document.activeElement.textContent} of ${document.activeElement.closest('.studio-clip')?.dataset.clipId}`);
    throw new Error(`the focus is on ${on}`);
  });
  await p.keyboard.press('Enter');
  assert.deepEqual(await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SelectStudioClip').map((c) => c[2])), ['clip_1']);
  await p.click('#page-studio-home button[data-tab="result"]');
  await p.click('#page-studio-home button:has-text("导出 MP4")');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'ExportStudioResult'));
  const hidden = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'HideDramaBrowsers').length > 0);
  assert.equal(hidden, true, 'the window is hidden off the generate tab');
  const saves = await p.evaluate(() => window.__calls.filter((c) => c[0] === 'SaveStudioInputs').length);
  assert.equal(saves, 0, 'an unchanged form is never saved');
  await p.close();
});
