// The drama library and the drama pages' shared helpers in headless Chromium
// on the browser road, over a stand-in bridge whose answers the test
// controls: the library's figures and shelf, the new-series flow with its
// title rule, and the helpers as tables (durations, time ranges in a plot
// summary, the Doubao prompt, the draft holder, speech progress).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distBin, launchChromium, loadPlaywright, startProgram, takesKeys } from './harness.mjs';

let program;
let browser;
let context;
const pageErrors = [];

function standInBridge() {
  const calls = [];
  const now = new Date().toISOString();
  const old = '2020-01-01T00:00:00Z';
  window.__library = {
    series: [
      { id: 'proj_a', title: '  重生之战', source_path: '/v/a', plot: '', analysis_status: 'asr_completed', created_at: now },
      { id: 'proj_b', title: '', source_path: '/v/b', plot: '', analysis_status: 'something', created_at: old },
    ],
    legacy: [{ id: 'proj_old', title: '旧项目', category: 'viral-drama' }],
  };
  window.__source = null;
  const app = {
    IsCloudBuild: async () => false,
    GetDramaLibrary: async () => {
      calls.push(['GetDramaLibrary']);
      if (window.__libraryError) throw new Error(window.__libraryError);
      return window.__library;
    },
    ChooseDramaSource: async (kind) => { calls.push(['ChooseDramaSource', kind]); return window.__source; },
    CreateDramaSeries: async (title, path) => {
      calls.push(['CreateDramaSeries', title, path]);
      return { id: 'proj_new', title, source_path: path, plot: '', analysis_status: 'awaiting_ai', created_at: now };
    },
    ChooseAndAddCharacter: async (id, name, desc) => {
      calls.push(['ChooseAndAddCharacter', id, name, desc]);
      if (window.__cancelImage) throw new Error('未选择图片');
      return { character: { id: 'char_1', name } };
    },
    UpdateDramaCharacter: async (c, oldName) => { calls.push(['UpdateDramaCharacter', c.id, c.name, c.description, oldName]); return null; },
    GetProjectStats: async () => ({ drama_count: 2, total_projects: 3, output_count: 0 }),
    // The series home's reads and steps, over window.__detail.
    GetDramaModelStatus: async () => ({ text: true, vision: true }),
    GetDramaSeries: async () => {
      if (!window.__detail) throw new Error('剧集不存在');
      return JSON.parse(JSON.stringify(window.__detail));
    },
    GetMediaToolsDownload: async () => window.__tools || { state: 'ready' },
    RetryMediaToolsDownload: async () => { calls.push(['RetryMediaToolsDownload']); window.__tools = { state: 'ready' }; },
    ImportDramaEpisodes: async () => {
      calls.push(['ImportDramaEpisodes']);
      if (window.__holdImport) await window.__holdImport;
      Object.assign(window.__detail, { episodes: window.__episodes });
      window.__detail.series.analysis_status = 'awaiting_ai';
      return JSON.parse(JSON.stringify(window.__detail));
    },
    GetSpeechSettings: async () => window.__speech || { configured: true, runtime_available: true, download: {} },
    RefreshCloudConfig: async () => window.__cloudConfig || { schema: 1, revision: 0, config: {} },
    StartDramaTranscription: async (id) => {
      calls.push(['StartDramaTranscription', id]);
      // A recognition that keeps running, answered when the test lets it.
      if (window.__startGate) {
        await window.__startGate;
        window.__detail.series.analysis_status = 'asr_running';
        return;
      }
      window.__detail.series.analysis_status = 'asr_failed';
      window.__detail.episodes[0].asr = { state: 'completed' };
      window.__detail.episodes[1].asr = { state: 'failed', last_error: '音频解码失败' };
    },
    PauseDramaTranscription: async (id) => {
      calls.push(['PauseDramaTranscription', id]);
      window.__detail.series.analysis_status = 'asr_paused';
    },
  };
  window.__calls = calls;
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

async function open() {
  const p = await context.newPage({ viewport: { width: 1440, height: 900 } });
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(standInBridge);
  // The library's first-visit tour is tested with the guide; here it stays seen.
  await p.addInitScript(() => localStorage.setItem('tavio-tour:viral-drama', '1'));
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.renderLibrary);
  return p;
}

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

test('the library shows its figures, shelf and older projects', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('viral-drama'));
  await p.waitForSelector('#page-viral-drama [data-series-id="proj_b"]');
  const cards = await p.$$eval('#page-viral-drama [data-series-id]', (cs) => cs.map((c) => c.textContent));
  assert.deepEqual(cards, ['重  重生之战台词处理完成', '剧等待导入']);
  const figures = await p.$$eval('#page-viral-drama .launch-hero .grid > div', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(figures, ['2我的剧集', '1台词已就绪', '1本周新建']);
  assert.match(await p.textContent('#page-viral-drama'), /已有项目旧项目/);
  // The latest series with its status label.
  assert.match(await p.textContent('#page-viral-drama .launch-hero'), /最近：\s*重生之战台词处理完成继续/);

  // A failing library read shows its text and offers a reload.
  await p.evaluate(() => { window.__libraryError = '数据库未就绪'; return window.TavioDrama.renderLibrary(); });
  assert.match(await p.textContent('#page-viral-drama'), /数据库未就绪/);
  await p.evaluate(() => { window.__libraryError = ''; });
  await p.click('#page-viral-drama button:has-text("重新加载")');
  await p.waitForSelector('#page-viral-drama [data-series-id="proj_a"]');
  await p.close();
});

test('a new series takes the source title cut to 120 characters, or a default name', async () => {
  const p = await open();
  await p.evaluate(() => navigateTo('viral-drama'));
  await p.waitForSelector('#page-viral-drama [data-series-id]');
  const cases = [
    { title: '剧'.repeat(130), kind: '选择剧集文件夹', want: '剧'.repeat(120), call: 'folder' },
    { title: '   ', kind: '选择视频文件', want: '未命名剧集', call: 'file' },
  ];
  for (const c of cases) {
    await p.evaluate((t) => { window.__source = { path: '/v/x', title: t, count: 1 }; window.__calls.length = 0; }, c.title);
    await p.click('text=＋ 选择视频，开始制作');
    await p.click('[data-mode="auto"]');
    await p.click(`button:has-text("${c.kind}")`);
    await p.waitForFunction(() => window.__calls.some((x) => x[0] === 'CreateDramaSeries'));
    const calls = await p.evaluate(() => window.__calls);
    assert.deepEqual(calls.find((x) => x[0] === 'ChooseDramaSource'), ['ChooseDramaSource', c.call]);
    assert.deepEqual(calls.find((x) => x[0] === 'CreateDramaSeries'), ['CreateDramaSeries', c.want, '/v/x']);
    assert.equal(await p.evaluate(() => localStorage.getItem('tavio-drama-mode:proj_new')), 'auto');
    await p.evaluate(() => navigateTo('viral-drama'));
  }
  // A cancelled choice ends the flow silently: nothing made, the dialog gone.
  await p.evaluate(() => { window.__source = null; window.__calls.length = 0; });
  await p.click('text=＋ 选择视频，开始制作');
  await p.click('button:has-text("选择视频文件")');
  await p.waitForFunction(() => window.__calls.some((x) => x[0] === 'ChooseDramaSource'));
  await p.waitForSelector('[data-frame-dialog]', { state: 'detached' });
  assert.equal(await p.evaluate(() => window.__calls.some((x) => x[0] === 'CreateDramaSeries')), false);
  assert.equal(await p.evaluate(() => appState.currentView), 'viral-drama');
  await p.close();
});

test('the character dialogs add from an image and rename with a confirmation', async () => {
  const p = await open();
  const dialog = '[data-frame-dialog] [role="dialog"]';
  let added = p.evaluate(() => window.TavioDrama.context.addCharacter('proj_a'));
  await p.click(`${dialog} button:has-text("选择图片并添加")`);
  await p.waitForFunction(() => document.getElementById('toast-container').textContent === '请填写人物名称');
  await p.fill(`${dialog} input`, '  林晚 ');
  await p.evaluate(() => { window.__cancelImage = true; });
  await p.click(`${dialog} button:has-text("选择图片并添加")`);
  await p.waitForFunction(() => window.__calls.some((x) => x[0] === 'ChooseAndAddCharacter'));
  assert.equal(await p.isVisible(dialog), true, 'a cancelled image choice keeps the dialog');
  await p.evaluate(() => { window.__cancelImage = false; });
  await p.fill(`${dialog} textarea`, '女主');
  await p.click(`${dialog} button:has-text("选择图片并添加")`);
  assert.equal(await added, true);
  assert.deepEqual(await p.evaluate(() => window.__calls.filter((x) => x[0] === 'ChooseAndAddCharacter').pop()),
    ['ChooseAndAddCharacter', 'proj_a', '林晚', '女主']);

  const edited = p.evaluate(() => window.TavioDrama.context.editCharacter({ id: 'char_1', project_id: 'proj_a', name: '林晚', description: '女主' }));
  await p.fill(`${dialog} input`, '苏晚');
  await p.click(`${dialog} button:has-text("保存人物")`);
  await p.waitForSelector(`${dialog} h2:has-text("同步人物改名")`);
  assert.match(await p.textContent(`${dialog}:has(h2:has-text("同步人物改名"))`),
    /将剧集剧情、已有视频的创作想法、剧本和分镜中出现的“林晚”统一替换为“苏晚”。已生成视频的画面和声音需要重新生成。/);
  await p.click(`${dialog}:has(h2:has-text("同步人物改名")) button:has-text("确认")`);
  assert.equal(await edited, true);
  assert.deepEqual(await p.evaluate(() => window.__calls.filter((x) => x[0] === 'UpdateDramaCharacter').pop()),
    ['UpdateDramaCharacter', 'char_1', '苏晚', undefined, '林晚'], 'the description, not changed here, is not sent');
  await p.close();
});

test('shared helpers as tables', async () => {
  const p = await open();
  const r = await p.evaluate(async () => {
    const m = await import('/src/shared/state.js');
    const durations = [59.6, 125, 60, 90, 0, -3, 'abc', null].map(m.formatDuration);
    const codes = [0, 59.9, 61, 3600, -1].map(m.timecode);
    const plot = m.episodePlotView({ summary: '0:05-0:12 女主被赶出门 12秒到20秒 男主出现' }, 25);
    const unmarked = m.episodePlotView({ summary: '2-3 人冲突' }, 25);
    const timeline = m.episodePlotView({ summary: ' 总述 ', timeline: [
      { start_seconds: 8, end_seconds: 9, text: ' 后 ' }, { start_seconds: 1, end_seconds: 2, text: '先' },
      { start_seconds: 3, end_seconds: 30, text: '超出' }, { start_seconds: 4, end_seconds: 5, text: '  ' }] }, 20);
    const idea = m.buildIdea('hook', ['ending', 'hook']);
    const video = { character_ids: ['c2', 'c1'], segments: [{ id: 's1' }, { id: 's2' }] };
    const chars = [{ id: 'c1', name: '林晚', description: '女主' }, { id: 'c3', name: '路人' }, { id: 'c2', name: '顾沉', description: '男主' }];
    const seg = { id: 's1', summary: '相遇', shots: [{ start_seconds: 0, end_seconds: 3, prompt: '雨夜', dialogue: '你好', speaker: '' },
      { start_seconds: 3, end_seconds: 6, prompt: '回头', dialogue: '' }] };
    const first = m.segmentPrompt(video, seg, chars);
    const last = m.segmentPrompt(video, { id: 's2', shots: [] }, chars);
    const progress = [
      m.speechProgress([]).text,
      m.speechProgress([{ asr: { state: 'completed' } }, { asr: { state: 'no_audio' } }, { asr: { state: 'failed' } }, {}]).text,
    ];

    const d = m.createDraftState();
    d.open('v1');
    const steps = [];
    steps.push(d.receive('v1', { video: { id: 'v1', revision: 2, title: 'a' } }));
    d.change((x) => { x.title = 'local'; });
    steps.push(d.receive('v1', { video: { id: 'v1', revision: 3, title: 'remote' } }), d.draft.title, d.conflict);
    steps.push(d.receive('v2', { video: { id: 'v2', revision: 9 } }), d.receive('v1', { video: { id: 'v1', revision: 1 } }));
    const gen = d.generation;
    d.change((x) => { x.title = 'later'; });
    steps.push(d.saved('v1', { id: 'v1', revision: 4, title: 'local' }, gen), d.draft.title, d.draft.revision, d.dirty, d.conflict);
    const gen2 = d.generation;
    steps.push(d.saved('v1', { id: 'v1', revision: 5, title: 'later' }, gen2), d.dirty, d.draft.revision);
    return { durations, codes, plot, unmarked, timeline, idea, first, last, progress, steps, hookIdea: m.templateIdeas.hook,
      sentences: m.ideaPresets.filter((x) => x.id === 'hook' || x.id === 'ending').map((x) => x.sentence) };
  });
  assert.deepEqual(r.durations, ['1 分钟', '2 分 5 秒', '1 分钟', '1 分 30 秒', '0 秒', '0 秒', '—', '—']);
  assert.deepEqual(r.codes, ['0:00', '0:59', '1:01', '60:00', '0:00']);
  assert.deepEqual(r.plot, { overview: '', rows: [{ start: 5, end: 12, text: '女主被赶出门' }, { start: 12, end: 20, text: '男主出现' }] });
  assert.deepEqual(r.unmarked, { overview: '2-3 人冲突', rows: [] });
  assert.deepEqual(r.timeline, { overview: '总述', rows: [{ start: 1, end: 2, text: '先' }, { start: 8, end: 9, text: '后' }] });
  assert.equal(r.idea, [r.hookIdea, ...r.sentences].join('\n'));
  assert.equal(r.first, '生成一段15秒、9:16的视频。人物外观与参考图保持一致。\n\n参考图1：林晚。女主\n参考图2：顾沉。男主\n\n相遇\n\n0—3秒：雨夜\n旁白：你好\n3—6秒：回头');
  assert.ok(!r.first.includes('点击左下角链接观看全集'));
  assert.ok(r.last.endsWith('视频结尾：画面中央出现醒目字幕“点击左下角链接观看全集”，同时旁白清晰地说出“点击左下角链接观看全集”。'));
  assert.deepEqual(r.progress, ['等待导入剧集', '2 / 4 集已处理 · 1 集失败']);
  // A newer stored video under a local change keeps the change on top of it (no conflict: the next save stores it).
  assert.deepEqual(r.steps, [true, true, 'local', false, false, false, true, 'later', 4, true, false, true, false, 5]);
  await p.close();
});

test('series home stages, percentages and the editor helpers as tables', async () => {
  const p = await open();
  const r = await p.evaluate(async () => {
    const h = await import('/src/pages/drama-series/index.js');
    const w = await import('/src/pages/drama-video/index.js');
    const ep = (state, d = 10) => ({ id: 'e' + Math.random(), sequence: 1, duration_seconds: d, asr: state ? { state } : undefined });
    const series = (status) => ({ id: 's', title: 't', analysis_status: status, plot: '' });
    const models = { text: true, vision: true };
    const five = [ep('completed'), ep('completed'), ep('no_audio'), ep('completed'), ep('recognizing')];
    const running = h.deriveStages({ series: series('asr_running'), episodes: five }, models);
    const done = [ep('completed'), ep('completed')];
    const skippedPlot = h.deriveStages({ series: series('asr_completed'), episodes: done, characters: [{ id: 'c', name: 'x' }] }, models, {}, { plot: '已跳过' });
    const failed = h.deriveStages({ series: series('asr_failed'), episodes: [ep('completed'), ep('failed')] }, models);
    const noText = h.deriveStages({ series: series('asr_completed'), episodes: done }, { vision: false, notice: '服务维护中' });
    const fresh = h.deriveStages({ series: series('awaiting_ai'), episodes: [] }, models);
    const seen = new Set(['林晚']);
    const picked = h.pickPortraits([{ name: ' 林 晚 ', frame_id: 'f1' }, { name: '', frame_id: 'f2' }, { name: '顾沉', frame_id: '' },
      { name: ' 顾沉 ', frame_id: 'f3' }, { name: '顾 沉', frame_id: 'f4' }, { name: '苏', frame_id: 'f5' }], seen, 1);
    const segs = w.resizeSegments([{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }], 30);
    const longer = w.resizeSegments(segs, 60);
    return {
      fraction: h.speechFraction(five),
      runningNote: running[1].state + ' ' + running[1].note,
      skipped: [h.homePercent(skippedPlot), h.nextStage(skippedPlot).key, skippedPlot.map((x) => x.state).join(',')],
      failed: [failed[1].state, failed[1].note, failed[2].state],
      noText: [noText[2].state, noText[2].note, noText[3].state, noText[3].note],
      fresh: fresh.map((x) => x.state).join(','),
      picked: picked.map((x) => x.name + x.frame_id),
      segs: segs.map((x) => x.id),
      longer: [longer.length, longer[3].shots.map((x) => x.start_seconds + '-' + x.end_seconds).join(' '), /^segment_[0-9a-f]{32}$/.test(longer[3].id)],
      shot: [w.nextShot([{ end_seconds: 15 }]), w.nextShot([{ end_seconds: 12 }]).start_seconds],
      mode: [h.readMode('nothing'), (h.saveMode('m1', 'auto'), h.readMode('m1'))],
    };
  });
  assert.ok(Math.abs(r.fraction - 0.9) < 1e-9);
  assert.equal(r.runningNote, 'run 正在识别 · 4 / 5 集已处理');
  assert.deepEqual(r.skipped, [100, 'draft', 'done,done,skip,done,ready']);
  assert.deepEqual(r.failed, ['error', '1 集台词识别失败', 'wait']);
  assert.deepEqual(r.noText, ['off', '服务维护中', 'off', '服务维护中']);
  assert.equal(r.fresh, 'ready,wait,wait,wait,wait');
  assert.deepEqual(r.picked, ['顾沉f3']);
  assert.deepEqual(r.segs, ['a', 'b']);
  assert.deepEqual(r.longer, [4, '0-3 3-6 6-9 9-12 12-15', true]);
  assert.deepEqual(r.shot, [null, 12]);
  assert.deepEqual(r.mode, ['manual', 'auto']);
  await p.close();
});

test('a series home in automatic mode retries a failed import on request and stops at a failed step', async () => {
  const p = await open();
  await p.evaluate(() => {
    const now = new Date().toISOString();
    window.__detail = { series: { id: 'proj_s', title: '自动剧', plot: '', analysis_status: 'import_failed', created_at: now },
      episodes: [], events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
    window.__episodes = [1, 2].map((n) => ({ id: 'ep' + n, sequence: n, title: n + '.mp4', duration_seconds: 20, transcript: [] }));
    window.__tools = { state: 'failed', message: '媒体工具下载中断' };
    localStorage.setItem('tavio-drama-mode:proj_s', 'auto');
    window.__calls.length = 0;
    return window.TavioDrama.openSeries('proj_s');
  });
  const stage = (key) => p.textContent(`#page-drama-series [data-stage="${key}"]`);
  // Opening starts the import at once, without retrying the failed tools download.
  await p.waitForSelector('#page-drama-series [data-stage="import"][data-state="error"]');
  assert.match(await stage('import'), /媒体工具下载中断/);
  assert.equal(await p.evaluate(() => window.__calls.some((c) => c[0] === 'RetryMediaToolsDownload')), false);

  // "重试导入" restarts the download, imports, and the automatic run goes on to recognition.
  await p.click('#page-drama-series [data-stage="import"] button:has-text("重试导入")');
  await p.waitForSelector('#page-drama-series [data-stage="speech"][data-state="error"]');
  assert.match(await stage('speech'), /1 集台词识别失败/);
  assert.equal(await p.getAttribute('#page-drama-series [data-stage="plot"]', 'data-state'), 'wait');
  assert.deepEqual(await p.evaluate(() => window.__calls.map((c) => c[0]).filter((n) => n !== 'GetDramaLibrary')),
    ['RetryMediaToolsDownload', 'ImportDramaEpisodes', 'StartDramaTranscription']);
  assert.match(await stage('speech'), /重试/);
  await p.waitForFunction(() => document.querySelector('#page-drama-series .drama-tab-body').textContent.includes('音频解码失败'));
  await p.close();
});

test('while an import runs the series reads 正在导入, and its stage moves with each episode the program imported', async () => {
  const p = await open();
  await p.evaluate(() => {
    const now = new Date().toISOString();
    window.__detail = { series: { id: 'proj_i', title: '长剧', plot: '', analysis_status: 'awaiting_ai', created_at: now },
      episodes: [], events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
    window.__episodes = Array.from({ length: 30 }, (_, i) => ({ id: 'ep' + i, sequence: i + 1, title: i + '.mp4', duration_seconds: 60, transcript: [] }));
    window.__holdImport = new Promise((resolve) => { window.__releaseImport = resolve; });
    return window.TavioDrama.openSeries('proj_i');
  });
  const importStage = '#page-drama-series [data-stage="import"]';
  const shown = () => p.evaluate((sel) => ({
    status: document.querySelector('#page-drama-series .drama-series-status').textContent,
    stage: document.querySelector(sel).textContent,
    percent: document.querySelector('#page-drama-series .progress-orb div').textContent,
  }), importStage);
  // The upload is still on its way: the program has not marked the series yet.
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'ImportDramaEpisodes'));
  assert.equal((await shown()).status, '正在导入');

  const program = async (done) => {
    await p.evaluate((n) => {
      window.__detail.series.analysis_status = 'importing';
      window.__detail.import = { done: n, total: 30 };
    }, done);
    await p.waitForFunction(([sel, n]) => document.querySelector(sel).textContent.includes(n + '/30'), [importStage, done]);
    return shown();
  };
  const started = await program(0);
  assert.deepEqual([started.status, started.percent], ['正在导入', '3%']);
  const half = await program(15);
  assert.equal(half.percent, '6%');
  assert.match(half.stage, /正在导入视频… 15\/30/);
  assert.equal((await program(30)).percent, '8%');

  await p.evaluate(() => {
    delete window.__detail.import;
    window.__holdImport = null;
    window.__releaseImport();
  });
  await p.waitForSelector(`${importStage}[data-state="done"]`);
  assert.match(await p.textContent(importStage), /30 集/);
  assert.equal((await shown()).status, '素材已就绪 · 可识别台词');
  await p.close();
});

test('without Node.js, 识别台词 and the speech dialog name the missing runtime, the model on disk', async () => {
  const p = await open();
  const noNode = '语音运行库缺失：本机没有 Node.js，请安装 Node.js 18 或更新版本';
  await p.evaluate((message) => {
    const now = new Date().toISOString();
    window.__detail = { series: { id: 'proj_n', title: '无运行库', plot: '', analysis_status: 'import_failed', created_at: now },
      episodes: [], events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
    window.__episodes = [1].map((n) => ({ id: 'ep' + n, sequence: n, title: n + '.mp4', duration_seconds: 20, transcript: [] }));
    // The model is on disk; without the runtime it counts as not ready.
    window.__speech = { configured: false, runtime_available: false, message, model_path: '/m', download: { state: 'ready' } };
    localStorage.setItem('tavio-drama-mode:proj_n', 'auto');
    return window.TavioDrama.openSeries('proj_n');
  }, noNode);
  const dialog = p.locator('[data-frame-dialog] [role="dialog"]');
  await dialog.locator('.speech-size').waitFor();
  assert.equal(await dialog.locator('.speech-message').textContent(), noNode);
  assert.equal(await dialog.locator('.speech-size').textContent(), '语音运行库缺失，模型暂时无法下载或使用');
  const stage = await p.textContent('#page-drama-series [data-stage="speech"]');
  assert.ok(stage.includes(noNode), stage);
  await dialog.getByRole('button', { name: '关闭' }).click();
  await p.waitForSelector('#page-drama-series [data-stage="speech"][data-state="error"]');
  assert.match(await p.textContent('#page-drama-series [data-stage="speech"]'), /语音模型还没有下载完成/);
  await p.close();
});

// What has the focus, as the user would name it.
const focusedName = () => {
  const a = document.activeElement;
  return !a || a === document.body ? 'the body' : `${a.tagName.toLowerCase()} ${(a.textContent || '').trim()}`;
};

test('a second Enter never undoes the first: 识别台词 is not paused by it, nor 暂停识别 started again', async () => {
  const p = await open();
  const speech = '#page-drama-series [data-stage="speech"]';
  const count = (name) => p.evaluate((n) => window.__calls.filter((c) => c[0] === n).length, name);
  const openSeries = (status) => p.evaluate((s) => {
    const now = new Date().toISOString();
    window.__detail = { series: { id: 'proj_t', title: '识别剧', plot: '', analysis_status: s, created_at: now },
      episodes: [1, 2].map((n) => ({ id: 'ep' + n, sequence: n, title: n + '.mp4', duration_seconds: 20, transcript: [] })),
      events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
    window.__startGate = new Promise((r) => { window.__answerStart = r; });
    return window.TavioDrama.openSeries('proj_t');
  }, status);
  const faults = [];

  // 识别台词 by Enter, its call answered, then Enter as 暂停识别 is drawn and twice after.
  await openSeries('awaiting_ai');
  await p.locator(speech).getByRole('button', { name: '识别台词', exact: true }).focus();
  await takesKeys(p);
  await p.evaluate(() => { window.__calls.length = 0; });
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => window.__calls.some((c) => c[0] === 'StartDramaTranscription'));
  await p.evaluate(() => window.__answerStart());
  await p.locator(speech).getByRole('button', { name: '暂停识别', exact: true }).waitFor();
  for (const ms of [0, 150, 200]) {
    await p.waitForTimeout(ms);
    await p.keyboard.press('Enter');
  }
  if (await count('PauseDramaTranscription')) faults.push('识别台词, then Enter: the recognition is paused');
  // The stage's heading holds the focus; 暂停识别 is one Tab on.
  if ((await p.evaluate(focusedName)) !== 'h4 识别台词') faults.push(`识别台词: the focus is on ${await p.evaluate(focusedName)}`);
  await p.keyboard.press('Tab');
  if ((await p.evaluate(focusedName)) !== 'button 暂停识别') faults.push(`识别台词: Tab goes to ${await p.evaluate(focusedName)}`);

  // 暂停识别 by Enter, then Enter as what starts the recognition again is drawn, and a second later.
  await openSeries('asr_running');
  await p.locator(speech).getByRole('button', { name: '暂停识别', exact: true }).focus();
  await takesKeys(p);
  await p.evaluate(() => { window.__calls.length = 0; });
  await p.keyboard.press('Enter');
  await p.waitForFunction((s) => /^(继续识别|识别台词|重试)$/.test(document.querySelector(s + ' .drama-stage-actions button')?.textContent || ''), speech);
  await p.keyboard.press('Enter');
  await p.waitForTimeout(1000);
  await p.keyboard.press('Enter');
  const started = await p.evaluate(() => window.__calls.filter((c) => /Transcription$/.test(c[0]) && c[0] !== 'PauseDramaTranscription').length);
  if (started) faults.push('暂停识别, then Enter: the recognition starts again');
  if ((await p.evaluate(focusedName)) !== 'h4 识别台词') faults.push(`暂停识别: the focus is on ${await p.evaluate(focusedName)}`);
  assert.deepEqual(faults, []);
  await p.close();
});

test('a lines search shows the episodes with a match, and with none says so where the cards were', async () => {
  const p = await open();
  await p.evaluate(() => {
    const now = new Date().toISOString();
    const cue = (i, text) => ({ start_seconds: i, end_seconds: i + 1, text });
    window.__detail = { series: { id: 'proj_l', title: '台词剧', plot: '', analysis_status: 'asr_completed', created_at: now },
      episodes: [
        { id: 'ep1', sequence: 1, title: '1.mp4', duration_seconds: 20, transcript: [cue(0, '你来了'), cue(1, '下雨了')], asr: { state: 'completed' } },
        { id: 'ep2', sequence: 2, title: '2.mp4', duration_seconds: 20, transcript: [cue(0, '走吧')], asr: { state: 'completed' } },
        { id: 'ep3', sequence: 3, title: '3.mp4', duration_seconds: 20, transcript: [cue(0, '雨停了')], asr: { state: 'completed' } },
      ], events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
    return window.TavioDrama.openSeries('proj_l');
  });
  await p.locator('#page-drama-series').getByRole('tab', { name: '台词', exact: true }).click();
  const search = p.locator('#page-drama-series input[placeholder="搜索台词"]');
  await search.waitFor();
  const shown = () => p.$$eval('#page-drama-series .drama-tab-body [data-episode]', (cards) => cards.map((c) => [c.dataset.episode,
    [...c.querySelectorAll('.drama-line')].map((l) => l.lastChild.textContent)]));
  assert.equal((await shown()).length, 3);
  await search.fill('雨');
  await p.waitForFunction(() => document.querySelectorAll('#page-drama-series .drama-tab-body [data-episode]').length === 2);
  assert.deepEqual(await shown(), [['1', ['下雨了']], ['3', ['雨停了']]]);
  // No match: the sentence stands where the cards would be, in view.
  await search.fill('没有这句');
  const none = p.locator('#page-drama-series .drama-tab-body p:text-is("没有匹配台词")');
  await none.waitFor();
  assert.deepEqual(await shown(), []);
  assert.equal(await none.isVisible(), true);
  const [top, line] = await p.evaluate(() => [document.querySelector('#page-drama-series input[placeholder="搜索台词"]').getBoundingClientRect().bottom,
    [...document.querySelectorAll('#page-drama-series .drama-tab-body p')].find((e) => e.textContent === '没有匹配台词').getBoundingClientRect().top]);
  assert.ok(line - top < 60, `the sentence comes right under the search (${Math.round(line - top)} px)`);
  await p.close();
});

test('the new-video name follows its published field rule, and the speech dialog says what it can do', async () => {
  const p = await open();
  // A published rule fixes the name of every new video of a series.
  await p.evaluate(() => {
    window.__cloudConfig = { schema: 1, revision: 5, config: { fields: { 'drama-series': { video_title: { fixed: '统一片名' } } } } };
    CloudUI.session(true);
  });
  await p.waitForFunction(() => CloudUI.revision === 5);
  const made = p.evaluate(async () => {
    const m = await import('/src/pages/drama-series/index.js');
    return m.createVideo({ id: 'proj_a', title: '重生之战' }, []);
  });
  const name = p.locator('[data-frame-dialog] [role="dialog"] input').first();
  await name.waitFor();
  await p.waitForFunction(() => document.querySelector('[data-frame-dialog] [role="dialog"] input').readOnly === true);
  assert.equal(await name.inputValue(), '统一片名');
  assert.equal(await name.getAttribute('data-cloud-field'), 'video_title');
  await p.locator('[data-frame-dialog] [role="dialog"]').getByRole('button', { name: '取消' }).click();
  assert.equal(await made, null);

  const lines = await p.evaluate(async () => {
    const m = await import('/src/pages/drama-series/speech.js');
    const on = { runtime_available: true };
    return [
      { ...on }, { ...on, configured: false, download: { state: 'missing' } }, { ...on, download: { state: 'failed' } },
      { ...on, download: { state: 'cancelled' } }, { ...on, configured: true, download: { state: 'ready' } },
      { ...on, download: { running: true, completed_bytes: 1048576, total_bytes: 2097152, file: 'model.int8.onnx' } },
      // Without the recogniser the download cannot be started: nothing says to,
      // and the line names what is missing, the model on disk or not.
      { runtime_available: false, configured: false, download: { state: 'missing' } },
      { runtime_available: false, download: { state: 'failed' } },
      { runtime_available: false, configured: true, download: { state: 'ready' } },
      {},
    ].map((s) => [m.sizeLine(s), m.downloadLabel(s)]);
  });
  assert.deepEqual(lines, [
    ['模型尚未下载，点「下载模型」开始下载', '下载模型'],
    ['模型尚未下载，点「下载模型」开始下载', '下载模型'],
    ['下载失败或取消后，可点击重新下载', '重新下载'],
    ['下载失败或取消后，可点击重新下载', '重新下载'],
    ['模型已下载，可离线识别', '检查模型'],
    ['1.0 / 2.0 MiB · model.int8.onnx', '下载模型'],
    ['语音运行库缺失，模型暂时无法下载或使用', '下载模型'],
    ['语音运行库缺失，模型暂时无法下载或使用', '重新下载'],
    ['语音运行库缺失，模型暂时无法下载或使用', '检查模型'],
    ['语音运行库缺失，模型暂时无法下载或使用', '下载模型'],
  ]);
  await p.close();
});
