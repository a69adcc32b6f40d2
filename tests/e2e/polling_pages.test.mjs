// Pages that poll never take away what the user is doing: on each page that
// redraws on a timer, a focused field with typed text (and a playing video
// where the page has one) keeps its element, text, focus, caret and play
// position through three poll periods, also while the data behind the page
// changes. In headless Chromium on the browser road, over the real program,
// a demo server of the test's own and media made here with ffmpeg; the
// series home's recognition steps come from a stand-in bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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
  if (video) {
    await video.evaluate(async (v) => {
      v.muted = true;
      window.__video = v;
      await v.play();
    });
    await p.waitForFunction(() => window.__video.currentTime > 0.2, null, LONG);
  }
  return p.evaluate(() => (window.__video ? window.__video.currentTime : 0));
}

// Waits for three more runs of the page's poll (its period in ms), then reads
// what became of the work.
async function afterThreePolls(p, period) {
  const start = await p.evaluate((ms) => window.__polls[ms] || 0, period);
  await p.waitForFunction(([ms, n]) => (window.__polls[ms] || 0) >= n, [period, start + 3], LONG);
  return p.evaluate(() => {
    const f = window.__field;
    const v = window.__video;
    return {
      fieldInPage: f.isConnected,
      focused: document.activeElement === f,
      text: f.value,
      caret: [f.selectionStart, f.selectionEnd],
      video: v ? { inPage: v.isConnected, playing: !v.paused, time: v.currentTime } : null,
    };
  });
}

function assertKept(state, text, playedFrom) {
  assert.equal(state.fieldInPage, true, 'the typed field is still the one on the page');
  assert.equal(state.focused, true, 'the typed field keeps the focus');
  assert.equal(state.text, text);
  assert.deepEqual(state.caret, [2, 2]);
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
  await p.evaluate((id) => window.TavioClone.open(id), project.id);
  const root = '#page-clone-home';
  await p.locator(root).getByRole('button', { name: '原视频', exact: true }).click();
  const video = p.locator(`${root} video`).first();
  await video.waitFor(LONG);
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
