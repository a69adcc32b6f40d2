// Pages that poll never take away what the user is doing: on each page that
// redraws on a timer, a focused field with typed text (and a playing video
// where the page has one) keeps its element, text, focus, caret and play
// position through three poll periods, also while the data behind the page
// changes; a prompt edited in a dialog over such a page lands in what the
// page shows and saves. In headless Chromium on the browser road, over the real program,
// a demo server of the test's own and media made here with ffmpeg; the
// series home's recognition steps come from a stand-in bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { limit } from './harness.mjs';
import { startSignedIn } from './demo_session.mjs';

let session;
let program;
let context;
let media;
const pageErrors = [];
const LONG = { timeout: limit(60000) };

function ffmpeg(args, file) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, file]);
  return file;
}

// A 60 s clip that keeps playing through the poll periods.
const longClip = (name) => ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=15', '-t', '60', '-pix_fmt', 'yuv420p',
  '-c:v', 'libx264', '-preset', 'ultrafast'], path.join(media, name));

// Counts the finished runs of every timer of a second or longer, per period.
function countPolls() {
  window.__polls = {};
  const plain = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    if (typeof fn !== 'function' || !(ms >= 1000)) return plain.call(this, fn, ms, ...rest);
    const counted = function (...args) {
      const done = () => { window.__polls[ms] = (window.__polls[ms] || 0) + 1; };
      let r;
      try {
        r = fn.apply(this, args);
      } finally {
        Promise.resolve(r).then(done, done);
      }
    };
    return plain.call(this, counted, ms, ...rest);
  };
}

const api = (p, name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
const answer = (p, ...files) => p.evaluate((a) => window.__tavio.app.TestQueueDialogAnswers([a]), files.join('\n'));

// Plays the video, muted, and marks it; answers its play position.
async function startVideo(p, video) {
  await video.evaluate(async (v) => {
    v.muted = true;
    window.__video = v;
    await v.play();
  });
  await p.waitForFunction(() => window.__video.currentTime > 0.2, null, LONG);
  return p.evaluate(() => window.__video.currentTime);
}

// Puts the user's work on the page: the field focused with the text typed and
// the caret after its second character, and the video playing; both marked.
async function startWork(p, field, text, video) {
  await field.click();
  await field.fill('');
  await p.keyboard.type(text);
  await field.evaluate((f) => {
    f.setSelectionRange(2, 2);
    window.__field = f;
  });
  return video ? startVideo(p, video) : 0;
}

// Counts the page's calls of a bridge method as they are answered.
async function countReads(p, name) {
  const seen = { n: 0 };
  await p.route('**/__tavio/call/' + name, async (route) => {
    await route.continue();
    seen.n += 1;
  });
  return seen;
}

// Waits for three more runs of the page's poll (its period in ms; when reads
// is given, each run's read of the page's data counted too), then reads what
// became of the work.
async function afterThreePolls(p, period, reads) {
  const start = await p.evaluate((ms) => window.__polls[ms] || 0, period);
  const read = reads ? reads.n : 0;
  await p.waitForFunction(([ms, n]) => (window.__polls[ms] || 0) >= n, [period, start + 3], LONG);
  if (reads) {
    const end = Date.now() + LONG.timeout;
    while (reads.n < read + 3) {
      assert.ok(Date.now() < end, `three reads of the page's data (${reads.n - read} seen)`);
      await p.waitForTimeout(50);
    }
    await p.waitForFunction(([ms, n]) => (window.__polls[ms] || 0) >= n, [period, start + 4], LONG);
  }
  return p.evaluate(() => {
    const f = window.__field;
    const v = window.__video;
    return {
      field: f ? {
        inPage: f.isConnected,
        focused: document.activeElement === f,
        text: f.value,
        caret: [f.selectionStart, f.selectionEnd],
      } : null,
      video: v ? { inPage: v.isConnected, playing: !v.paused, time: v.currentTime } : null,
    };
  });
}

// text null: the case has no field; playedFrom undefined: no video.
function assertKept(state, text, playedFrom) {
  if (text !== null) {
    assert.equal(state.field.inPage, true, 'the typed field is still the one on the page');
    assert.equal(state.field.focused, true, 'the typed field keeps the focus');
    assert.equal(state.field.text, text);
    assert.deepEqual(state.field.caret, [2, 2]);
  }
  if (playedFrom !== undefined) {
    assert.equal(state.video.inPage, true, 'the playing video is still the one on the page');
    assert.equal(state.video.playing, true, 'the video still plays');
    assert.ok(state.video.time > playedFrom, `the video went on from ${playedFrom} s (now ${state.video.time} s)`);
  }
}

async function freshPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(countPolls);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioClone && window.TavioLong, null, LONG);
  await p.evaluate(() => { window.__field = null; window.__video = null; });
  return p;
}

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-polls-'));
  session = await startSignedIn(path.join(media, 'server'), '13800000025', { width: 1440, height: 1000 });
  ({ program, context } = session);
});

after(async () => {
  if (session) assert.equal((await session.stop()).code, 0);
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

test('the workbench keeps a storyboard being typed in while other storyboards come and go', async () => {
  const p = await freshPage();
  const project = await api(p, 'CreateProject', { category: 'img-to-video', title: '橘猫抬头', duration: '15 秒', status: '准备素材' });
  const first = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
  await p.evaluate((id) => window.TavioWorkbench.open(id), project.id);
  const card = p.locator(`#wb-storyboards [data-storyboard-id="${first.id}"]`);
  await card.waitFor(LONG);
  await startWork(p, card.locator('label:has-text("画面描述") textarea'), '橘猫慢慢抬头');
  await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 4, status: 'pending' });
  assertKept(await afterThreePolls(p, 2000), '橘猫慢慢抬头');
  assert.equal(await p.locator('#wb-storyboards [data-storyboard-id]').count(), 2, 'the new storyboard was drawn');
  await p.close();
});

test('the workbench of a viral-drama project keeps a typed style and a chosen target storyboard', async () => {
  const p = await freshPage();
  const png = ffmpeg(['-f', 'lavfi', '-i', 'color=c=orange:s=320x180', '-frames:v', '1'], path.join(media, '参考.png'));
  const project = await api(p, 'CreateProject', { category: 'viral-drama', title: '引流短片', duration: '30 秒', status: '准备素材' });
  await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
  const second = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
  await answer(p, png);
  await api(p, 'ChooseAndImportProjectAssets', project.id, 'reference-image', true);
  await p.evaluate((id) => window.TavioWorkbench.open(id), project.id);
  const target = p.locator('#wb-assets select').first();
  await target.waitFor(LONG);
  await target.selectOption(second.id);
  await p.evaluate(() => { window.__target = document.querySelector('#wb-assets select'); });
  await startWork(p, p.locator('#wb-settings label:has-text("风格") input'), '国风水墨');
  await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' });
  assertKept(await afterThreePolls(p, 2000), '国风水墨');
  assert.deepEqual(await p.evaluate(() => [window.__target.isConnected, window.__target.value]), [true, second.id]);
  await p.close();
});

test('the long-video page keeps a storyboard field being typed in and a playing clip', async () => {
  const p = await freshPage();
  const clip = longClip('第1段.mp4');
  const project = await api(p, 'CreateProject', { category: 'long-video', title: '城市漫步', duration: '300 秒', status: '准备素材' });
  const board = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
  await answer(p, clip);
  const [asset] = await api(p, 'ChooseAndImportProjectAssets', project.id, 'storyboard-video', true);
  await api(p, 'AttachAssetToStoryboard', project.id, asset.id, board.id, 'video');
  await p.evaluate((id) => window.TavioLong.open(id), project.id);
  const field = p.locator('#page-long-home label:has-text("画面") input').first();
  await field.waitFor(LONG);
  const video = p.locator('#page-long-home video').first();
  await video.waitFor(LONG);
  const from = await startWork(p, field, '清晨的街道', video);
  await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
  assertKept(await afterThreePolls(p, 2000), '清晨的街道', from);
  await p.close();
});

test('the clone page keeps a link being typed and the playing source video; reading the project is no change', async () => {
  const p = await freshPage();
  const clip = longClip('原片.mp4');
  const project = await api(p, 'CreateProject', { category: 'video-clone', title: '视频复刻', duration: '15 秒', status: '获取视频' });
  await answer(p, clip);
  await api(p, 'ImportCloneLocalVideo', project.id);
  // The opening each of the page's reads records, as the reads answer it.
  const openings = [];
  await p.route('**/__tavio/call/GetCloneProject', async (route) => {
    const answer = await route.fetch();
    const at = /"last_opened_at":"([^"]*)"/.exec(await answer.text());
    if (at) openings.push(at[1]);
    await route.fulfill({ response: answer });
  });
  await p.evaluate((id) => window.TavioClone.open(id), project.id);
  const root = '#page-clone-home';
  await p.locator(root).getByRole('button', { name: '原视频', exact: true }).click();
  const video = p.locator(`${root} video`).first();
  await video.waitFor(LONG);
  // Polls whose reads differ only in the recorded opening draw nothing anew:
  // every element of the page is still the one it was.
  await p.evaluate((sel) => { window.__drawn = [...document.querySelectorAll(sel + ' *')]; }, root);
  const seen = openings.length;
  await afterThreePolls(p, 2000);
  assert.ok(new Set(openings.slice(seen - 1)).size > 1, `the reads recorded new openings: ${openings.slice(seen - 1)}`);
  assert.deepEqual(await p.evaluate((sel) => {
    const now = [...document.querySelectorAll(sel + ' *')];
    return { same: now.length === window.__drawn.length && now.every((e, i) => e === window.__drawn[i]), gone: window.__drawn.filter((e) => !e.isConnected).length };
  }, root), { same: true, gone: 0 });
  await p.locator(`${root} [data-stage="source"] button:has-text("更换视频")`).click();
  await p.locator('[role="dialog"]').getByRole('button', { name: '确认', exact: true }).click();
  const link = p.locator(`${root} [data-stage="source"] input[placeholder="粘贴抖音或小红书的分享链接"]`);
  await link.waitFor(LONG);
  const from = await startWork(p, link, 'https://v.douyin.com/abc/', video);
  assertKept(await afterThreePolls(p, 2000), 'https://v.douyin.com/abc/', from);
  await p.close();
});

// The series home over a stand-in bridge whose every read brings one more
// recognised line, as a recognition in progress does.
function recognisingSeries() {
  const now = new Date().toISOString();
  let reads = 0;
  const detail = () => {
    reads += 1;
    const cues = Array.from({ length: reads }, (_, i) => ({ start_seconds: i, end_seconds: i + 1, text: '台词第' + (i + 1) + '句' }));
    return { series: { id: 'proj_r', title: '识别中的剧', plot: '', analysis_status: 'asr_running', created_at: now },
      episodes: [{ id: 'ep1', sequence: 1, title: '1.mp4', duration_seconds: 60, transcript: cues, asr: { state: 'running' } }],
      events: [], characters: [], videos: [], frames: [], analysis: { episodes: [], plot: '' } };
  };
  const app = {
    IsCloudBuild: async () => false,
    GetDramaLibrary: async () => ({ series: [], legacy: [] }),
    GetProjectStats: async () => ({ drama_count: 1, total_projects: 1, output_count: 0 }),
    GetDramaModelStatus: async () => ({ text: true, vision: true }),
    GetDramaSeries: async () => detail(),
    GetMediaToolsDownload: async () => ({ state: 'ready' }),
    GetSpeechSettings: async () => ({ configured: true, runtime_available: true, download: {} }),
    StartDramaTranscription: () => new Promise(() => {}),
  };
  window.__reads = () => reads;
  window.__tavio = Object.freeze({ app: Object.freeze(app) });
}

test('the series home keeps the lines search being typed in while recognised lines arrive', async () => {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(countPolls);
  await p.addInitScript(recognisingSeries);
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openSeries, null, LONG);
  await p.evaluate(() => { window.__field = null; window.__video = null; window.TavioDrama.openSeries('proj_r'); });
  await p.locator('#page-drama-series').getByRole('tab', { name: '台词', exact: true }).click();
  const search = p.locator('#page-drama-series input[placeholder="搜索台词"]');
  await search.waitFor(LONG);
  await startWork(p, search, '台词');
  const reads = await p.evaluate(() => window.__reads());
  assertKept(await afterThreePolls(p, 1800), '台词');
  const shown = await p.locator('#page-drama-series .drama-line').count();
  assert.ok(shown > reads, `the lines recognised meanwhile are shown (${shown} after ${reads} reads)`);
  await p.close();
});

// A short clip that arrives from elsewhere while the user works.
const shortClip = (name) => ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:s=320x568:rate=15', '-t', '2', '-pix_fmt', 'yuv420p',
  '-c:v', 'libx264', '-preset', 'ultrafast'], path.join(media, name));

// Opens the prompt panel's "修改" dialog below root and answers its textarea.
async function editPrompt(p, root) {
  await p.locator(`${root} .prompt-panel`).getByRole('button', { name: '修改', exact: true }).click();
  const area = p.locator('[data-frame-dialog] textarea');
  await area.waitFor(LONG);
  return area;
}

async function savePrompt(p) {
  await p.locator('[data-frame-dialog]').getByRole('button', { name: '保存', exact: true }).click();
  await p.locator('[data-frame-dialog]').waitFor({ state: 'detached', ...LONG });
}

// The prompt edited in the panel's dialog while a clip arrives, with the
// page's video playing (video given) or not: the dialog's field and the video
// stay through three polls; the saved text shows in the panel on the page,
// and still once a later poll has drawn the clip that arrived.
async function keepsPromptEdit(p, o) {
  await p.evaluate(() => { window.__field = null; window.__video = null; });
  const area = await editPrompt(p, o.root);
  const from = await startWork(p, area, o.text, o.video);
  await o.arrive();
  assertKept(await afterThreePolls(p, o.period, o.reads), o.text, o.video ? from : undefined);
  await savePrompt(p);
  const shown = () => p.locator(`${o.root} .prompt-text`).textContent();
  assert.equal(await shown(), o.text, 'the saved prompt shows on the page');
  if (o.video) await p.evaluate(() => window.__video.pause());
  await o.arrived.waitFor(LONG);
  assert.equal(await shown(), o.text, 'the page drawn again shows the saved prompt');
}

test('the studio keeps a prompt being edited and a playing clip while other clips arrive', async () => {
  const p = await freshPage();
  await p.waitForFunction(() => window.TavioStudio, null, LONG);
  const made = await api(p, 'CreateVideoFromBrief', { purpose: 'creative-shot', prompt: '雨夜车站，镜头慢慢推近', ratio: '9:16', duration: 5 });
  await api(p, 'ImportStudioPath', made.id, 'clip', longClip('豆包视频.mp4'));
  const reads = await countReads(p, 'GetStudioProject');
  await p.evaluate((id) => window.TavioStudio.open(id), made.id);
  const root = '#page-studio-home';
  await p.locator(`${root} .studio-tabs [data-tab="generate"]`).click();
  const video = p.locator(`${root} .studio-clip video`).first();
  await video.waitFor(LONG);
  const common = { root, reads, period: 2000 };
  const arrive = (name) => () => api(p, 'ImportStudioPath', made.id, 'clip', shortClip(name));
  await keepsPromptEdit(p, { ...common, text: '雨夜车站，人物回头', video, arrive: arrive('第二个.mp4'), arrived: p.locator(`${root} .studio-clip`).nth(1) });
  await keepsPromptEdit(p, { ...common, text: '雨夜车站，灯光闪烁', arrive: arrive('第三个.mp4'), arrived: p.locator(`${root} .studio-clip`).nth(2) });
  await p.close();
});

test('the hot-drama make step keeps a prompt being edited and the playing clip while other shots get their clips', async () => {
  const p = await freshPage();
  await p.waitForFunction(() => window.TavioHot, null, LONG);
  const made = await api(p, 'CreateHotDrama', '', '雨夜的车站');
  const shots = ['站台', '雨巷', '屋顶'].map((scene) => ({ id: '', duration_seconds: 5, scene, prompt: scene + '的雨夜' }));
  await api(p, 'SaveHotDrama', made.id, {
    request: '',
    series: { title: '车站', genre: '', logline: '', world: '', style: '', characters: [], outline: [] },
    episodes: [{ number: 1, title: '一', script: '林夏：等等', shots }],
  });
  const ids = (await api(p, 'GetHotDrama', made.id)).document.episodes[0].shots.map((s) => s.id);
  await answer(p, longClip('站台.mp4'));
  await api(p, 'ChooseHotDramaShotClip', made.id, 1, ids[0]);
  const reads = await countReads(p, 'GetHotDrama');
  await p.evaluate((id) => window.TavioHot.open(id), made.id);
  const root = '#page-hot-home';
  await p.locator(root).getByRole('button', { name: '1 · 站台 ✓', exact: true }).click();
  const video = p.locator(`${root} video`).first();
  await video.waitFor(LONG);
  const common = { root, reads, period: 2000 };
  const arrive = (i) => async () => {
    await answer(p, shortClip(`镜头${i + 1}.mp4`));
    await api(p, 'ChooseHotDramaShotClip', made.id, 1, ids[i]);
  };
  const arrived = (name) => p.locator(root).getByRole('button', { name, exact: true });
  await keepsPromptEdit(p, { ...common, text: '站台上的人回头', video, arrive: arrive(1), arrived: arrived('2 · 雨巷 ✓') });
  await keepsPromptEdit(p, { ...common, text: '站台上的灯熄了', arrive: arrive(2), arrived: arrived('3 · 屋顶 ✓') });
  // The edit is the shot's prompt once saved.
  await p.click('#hot-save');
  await p.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, LONG);
  const stored = (await api(p, 'GetHotDrama', made.id)).document.episodes[0].shots;
  assert.deepEqual(stored.map((s) => [s.prompt, !!s.clip_asset_id]), [['站台上的灯熄了', true], ['雨巷的雨夜', true], ['屋顶的雨夜', true]]);
  await p.close();
});

test('the drama editor keeps a prompt being edited and a playing segment clip while other segments get their clips, and a field typed in while the draft is saved elsewhere', async () => {
  const p = await freshPage();
  await p.waitForFunction(() => window.TavioDrama && window.TavioDrama.openVideo, null, LONG);
  const folder = path.join(media, '守候之夜');
  mkdirSync(folder);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0x304050:s=64x112:d=1:r=10', '-f', 'lavfi', '-i', 'sine=f=400:d=1', '-shortest',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'], path.join(folder, '第1集.mp4'));
  const series = await api(p, 'CreateDramaSeries', '守候之夜', folder);
  await api(p, 'ImportDramaEpisodes', series.id);
  const made = await api(p, 'CreateDramaVideo', series.id, '守候', 60);
  const segmentClip = async (i, file) => {
    const now = (await api(p, 'GetDramaVideo', made.id)).video;
    await answer(p, file);
    await api(p, 'ChooseDramaSegment', made.id, now.segments[i].id, now.revision);
  };
  await segmentClip(0, longClip('第1段.mp4'));
  const reads = await countReads(p, 'GetDramaVideo');
  await p.evaluate((id) => window.TavioDrama.openVideo(id), made.id);
  const root = '#page-drama-video';
  await p.locator('#drama-step-generate').click();
  const video = p.locator(`${root} video.drama-clip-preview`);
  await video.waitFor(LONG);
  const common = { root, reads, period: 1800 };
  const arrived = (n) => p.locator(`${root} [data-segment="${n}"]:has-text("已导入")`);
  await keepsPromptEdit(p, { ...common, text: '第一段：雨夜里等人', video, arrive: () => segmentClip(1, shortClip('第2段.mp4')), arrived: arrived(2) });
  await keepsPromptEdit(p, { ...common, text: '第一段：路灯下回头', arrive: () => segmentClip(2, shortClip('第3段.mp4')), arrived: arrived(3) });

  // The idea being typed stays while another save moves the stored draft.
  await p.locator('#drama-step-synopsis').click();
  const idea = p.locator(`${root} [data-field="idea"]`);
  await idea.waitFor(LONG);
  await p.evaluate(() => { window.__field = null; window.__video = null; });
  await startWork(p, idea, '雨夜里等一个人');
  const stored = (await api(p, 'GetDramaVideo', made.id)).video;
  await api(p, 'SaveDramaVideo', { ...stored, synopsis: '别处改的' });
  assertKept(await afterThreePolls(p, 1800, reads), '雨夜里等一个人');
  await p.close();
});
