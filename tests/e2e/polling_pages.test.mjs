// Pages that poll never take away what the user is doing: on each page that
// redraws on a timer, a focused field with typed text (and a playing video
// where the page has one) keeps its element, text, focus, caret and play
// position through three poll periods, also while the data behind the page
// changes; a prompt edited in a dialog over such a page lands in what the
// page shows and saves; and typing across two fields on every page that saves
// per field or polls survives its polls, saves, reorders and model results
// (the table at the end). In headless Chromium on the browser road, over the real program,
// a demo server of the test's own and media made here with ffmpeg; the
// series home's recognition steps and the clone page's project come from
// stand-in bridges.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { limit, waitUntil } from './harness.mjs';
import { startSignedIn } from './demo_session.mjs';
import { composingWhile, dramaVideo } from './record_edits.mjs';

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
  // Polls of the unchanged project (a read in full records no new opening
  // within the minute) draw nothing anew: every element of the page is
  // still the one it was.
  await p.evaluate((sel) => { window.__drawn = [...document.querySelectorAll(sel + ' *')]; }, root);
  const seen = openings.length;
  await afterThreePolls(p, 2000);
  assert.ok(new Set(openings.slice(seen - 1)).size <= 1, `the reads recorded new openings: ${openings.slice(seen - 1)}`);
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
  const made = await dramaVideo(p, media, '守候之夜', '守候');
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

// ---- what the user wrote survives every redraw, save and model result ----
// On every page that saves per field or polls: the user types into one field,
// presses Tab and types into the next at once (or stops on the control Tab
// reaches); then three polls pass, with a save, a change from elsewhere or a
// model result among them. The focus stays where the user put it (the same
// field, or for a button the one drawn in its place), both texts are shown
// and, once committed, stored, and the cards keep the stored order.

// Types first into field (its text replaced), presses Tab and types second
// (null: nothing) into what Tab reached, which is marked.
async function typeThenTab(p, field, first, second) {
  await field.click();
  await p.keyboard.press('Control+A');
  await p.keyboard.type(first);
  await p.keyboard.press('Tab');
  await p.evaluate(() => { window.__next = document.activeElement; });
  if (second !== null) {
    await p.keyboard.press('Control+A');
    await p.keyboard.type(second);
  }
}

// Waits for three more runs of the page's poll; answers where the focus is
// against the element marked by typeThenTab.
async function focusAfterPolls(p, period) {
  const start = await p.evaluate((ms) => window.__polls[ms] || 0, period);
  await p.waitForFunction(([ms, n]) => (window.__polls[ms] || 0) >= n, [period, start + 3], LONG);
  return p.evaluate(() => {
    const a = document.activeElement;
    const m = window.__next;
    return { same: a === m, tag: a.tagName, text: a.textContent.trim(), value: 'value' in a ? a.value : null,
      marked: { tag: m.tagName, text: m.textContent.trim() } };
  });
}

// A case of the table: its waits end before it does, so a failed wait names itself.
const CASE = { timeout: limit(200000) };

// The focus is on the marked field, which shows text.
function focusOnField(state, text) {
  assert.equal(state.same, true, `the focus stays in the field typed into (now on a ${state.tag} "${state.text}")`);
  assert.equal(state.value, text);
}

// The focus is on the marked button or its counterpart drawn anew.
function focusOnButton(state) {
  assert.deepEqual([state.tag, state.text], [state.marked.tag, state.marked.text], 'the focus stays on the button Tab reached');
}

const waitStored = async (read, want, what) => {
  const end = Date.now() + LONG.timeout;
  let got;
  while (Date.now() < end) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(got, want, what);
};

// A stand-in bridge for the clone page: a project rewritten into two new
// shots, whose every read brings a new name and a fetch's progress, as a
// rename from another tab and a running fetch do, and while
// window.__otherTab is set a new caption of the rewrite, as another tab's
// save does; the prompts sent to Doubao are kept in window.__sent, the
// rewrite as stored in window.__rewrite.
function cloneInProgress() {
  let reads = 0;
  const shots = ['s1', 's2'];
  window.__rewrite = { timeline_revision: 'cut1', revision: 0, title: 't', caption: '', tags: [], shots: shots.map((s) => ({ shot_id: s, keep: false, scene: '新镜头' + s, prompt: '生成的提示词' + s })) };
  const detail = () => {
    reads += 1;
    if (window.__otherTab) window.__rewrite = { ...window.__rewrite, revision: window.__rewrite.revision + 1, caption: '另一个标签页的文案 ' + reads };
    return {
      workspace: { clone_revision: 'r0', clone_cut_revision: 'cut1', tasks: [],
        project: { id: 'p1', title: '视频复刻 ' + reads, settings_json: '{"source_asset_id":"src"}' },
        storyboards: shots.map((s, i) => ({ id: s, source_asset_id: 'src', sequence_num: i + 1, source_start_seconds: i, source_duration_seconds: 1, status: 'pending' })) },
      document: { source: { platform: 'douyin', author: '作者', title: '原片' }, transcript: [], frames_revision: 'cut1', transcript_asset: 'src', transcript_state: 'no_audio',
        analysis: { timeline_revision: 'cut1', topic: '美食', structure: [], shots: shots.map((s) => ({ shot_id: s, role: '开场', scene: '厨房', camera: '推近', text: '' })) },
        rewrite: JSON.parse(JSON.stringify(window.__rewrite)) },
      source: { id: 'src', duration_seconds: 2, width: 720, height: 1280 },
      fetch: { running: false, stage: '', message: '第 ' + reads + ' 次读取' },
    };
  };
  window.__sent = [];
  const fake = {
    IsCloudBuild: async () => false,
    GetProjectStats: async () => ({ total_projects: 1 }),
    ListProjects: async () => [],
    GetCloneProject: async () => detail(),
    GetDramaBrowserZoom: async () => 0.75,
    SetDramaBrowserZoom: async (z) => z,
    GetDramaBrowserState: async () => ({ open: true }),
    SetDramaBrowserBounds: async () => null,
    HideDramaBrowsers: async () => null,
    OpenCloneDoubao: async () => null,
    FillDoubaoPrompt: async (p, shot, text) => { window.__sent.push([shot, text]); return null; },
    GetSpeechSettings: async () => ({ configured: true }),
    SaveCloneRewrite: async (p, r) => {
      if (r.revision !== window.__rewrite.revision) throw new Error('改写内容已在别处更新，请刷新后再改');
      window.__rewrite = { ...JSON.parse(JSON.stringify(r)), revision: r.revision + 1 };
      return { rewrite: JSON.parse(JSON.stringify(window.__rewrite)) };
    },
  };
  const app = new Proxy({}, {
    has: (_, name) => typeof name === 'string' && name in fake,
    get: (_, name) => (typeof name === 'string' && name in fake ? fake[name] : undefined),
  });
  window.__tavio = Object.freeze({ app, _emit: () => {}, _fileDrop: () => {} });
  localStorage.setItem('tavio-clone-mode:p1', 'manual');
}

const longPage = '#page-long-home';
const longCards = (p) => p.locator(`${longPage} [data-shot-id]`).evaluateAll((cards) => cards.map((c) => c.dataset.shotId));
const storedShots = async (p, id) => (await api(p, 'GetProjectWorkspace', id)).storyboards.slice().sort((a, b) => a.sequence_num - b.sequence_num);

const WORKBENCH = ['img-to-video', 'viral-drama', 'char-replace', 'prod-replace'];

const typing = [
  ['long video, a storyboard saved field by field while another storyboard arrives; no edit during a composition, nor 删除项目', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'long-video', title: '雨夜', duration: '300 秒', status: '准备素材' });
    const first = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
    await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
    const composition = { running: false };
    await composingWhile(p, composition);
    await p.evaluate((id) => window.TavioLong.open(id), project.id);
    const card = p.locator(`${longPage} [data-shot-id="${first.id}"]`);
    const scene = card.locator('label:has-text("画面") input');
    await scene.waitFor(LONG);
    await typeThenTab(p, scene, '雨夜的车站', '你好');
    await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
    focusOnField(await focusAfterPolls(p, 2000), '你好');
    assert.equal(await scene.inputValue(), '雨夜的车站');
    await p.keyboard.press('Tab');
    await waitStored(async () => { const s = (await storedShots(p, project.id))[0]; return [s.scene_description, s.voiceover_text]; }, ['雨夜的车站', '你好'], 'both fields stored');
    await p.locator(`${longPage} [data-shot-id]`).nth(2).waitFor(LONG);
    assert.deepEqual(await longCards(p), (await storedShots(p, project.id)).map((s) => s.id), 'the cards in the stored order');

    // While a composition runs the field takes no edit: it is unavailable with the reason in view.
    composition.running = true;
    await p.locator(`${longPage} :text("正在合成，请等合成结束后再修改分镜和片段")`).first().waitFor(LONG);
    await waitUntil(() => scene.isDisabled(), 60000, 'the field unavailable during the composition');
    assert.equal(await scene.getAttribute('title'), '正在合成，请等合成结束后再修改分镜和片段');
    assert.equal(await scene.inputValue(), '雨夜的车站');
    // 删除项目: disabled with its reason as title and in the line it names, or usable with none.
    const removeShown = () => p.locator(longPage).getByRole('button', { name: '删除项目', exact: true }).evaluate((b) => {
      const note = document.getElementById(b.getAttribute('aria-describedby') || '');
      return [b.disabled, b.title, note && !note.hidden ? note.textContent : ''];
    });
    const removing = '正在合成成片，完成后才能删除项目';
    await waitStored(removeShown, [true, removing, removing], '删除项目 locked with the reason in view');
    composition.running = false;
    await waitUntil(() => scene.isEnabled(), 60000, 'the field available after the composition');
    await waitStored(removeShown, [false, '', ''], '删除项目 usable after the composition');
    assert.equal(await scene.inputValue(), '雨夜的车站');
    assert.equal((await storedShots(p, project.id))[0].scene_description, '雨夜的车站');
    await p.unroute('**/__tavio/call/GetProjectWorkspace');
  }],
  ['long video, the settings saved field by field', async (p) => {
    const project = await api(p, 'CreateProject', { category: 'long-video', title: '设置', duration: '300 秒', status: '准备素材' });
    await p.evaluate((id) => window.TavioLong.open(id), project.id);
    await p.locator(longPage).getByRole('tab', { name: '设置', exact: true }).click();
    const target = p.locator(`${longPage} label:has-text("目标时长") input`);
    await target.waitFor(LONG);
    await typeThenTab(p, target, '400', '20');
    focusOnField(await focusAfterPolls(p, 2000), '20');
    assert.equal(await target.inputValue(), '400');
    await p.keyboard.press('Tab');
    const settings = async () => {
      const s = JSON.parse((await api(p, 'GetProjectWorkspace', project.id)).project.settings_json || '{}');
      return [s.target_duration_seconds, s.segment_duration_seconds];
    };
    await waitStored(settings, [400, 20], 'both settings stored');
  }],
  ...WORKBENCH.map((category) => [`workbench of ${category}, a storyboard typed in while the cards are reordered`, async (p) => {
    const project = await api(p, 'CreateProject', { category, title: '四个分镜', duration: '15 秒', status: '准备素材' });
    for (const n of ['甲', '乙', '丙', '丁']) {
      await api(p, 'UpdateStoryboard', { ...(await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 5, status: 'pending' })), scene_description: n });
    }
    const stored = async () => (await api(p, 'GetProjectWorkspace', project.id)).storyboards.slice().sort((a, b) => a.sequence_num - b.sequence_num);
    const byName = Object.fromEntries((await stored()).map((s) => [s.scene_description, s.id]));
    await p.evaluate((id) => window.TavioWorkbench.open(id), project.id);
    const card = (n) => p.locator(`#wb-storyboards [data-storyboard-id="${byName[n]}"]`);
    const scene = card('乙').locator('label:has-text("画面描述") textarea');
    await scene.waitFor(LONG);
    await typeThenTab(p, scene, '乙：雨夜', '乙：你好');
    const line = card('乙').locator('label:has-text("台词") textarea');
    assert.equal(await p.evaluate(() => window.__next.closest('label').textContent.startsWith('台词')), true, 'Tab goes to 台词');
    // 下移 on 甲 while 乙 holds unsaved typing.
    await card('甲').getByRole('button', { name: '下移', exact: true }).click();
    await waitStored(async () => (await stored()).map((s) => s.id), ['乙', '甲', '丙', '丁'].map((n) => byName[n]), '甲 moved down');
    const state = await focusAfterPolls(p, 2000);
    assert.deepEqual([state.tag, state.text], ['BUTTON', '下移'], 'the focus stays on 下移');
    const shown = async () => p.locator('#wb-storyboards [data-storyboard-id]').evaluateAll((cards) => cards.map((c) => [c.dataset.storyboardId, c.querySelector('h4').textContent]));
    assert.deepEqual(await shown(), (await stored()).map((s, i) => [s.id, '分镜 ' + (i + 1)]), 'the cards in the stored order, each with its own number');
    assert.deepEqual([await scene.inputValue(), await line.inputValue()], ['乙：雨夜', '乙：你好'], 'the typing in 乙 is kept');
    // 下移 on the card being typed in moves it from where it is now.
    await card('乙').getByRole('button', { name: '下移', exact: true }).click();
    await waitStored(async () => (await stored()).map((s) => s.id), [byName['甲'], byName['乙'], byName['丙'], byName['丁']], '乙 moved down from the top');
    await p.waitForFunction((want) => [...document.querySelectorAll('#wb-storyboards [data-storyboard-id]')].map((c) => c.dataset.storyboardId).join() === want,
      [byName['甲'], byName['乙'], byName['丙'], byName['丁']].join(), LONG);
    await card('乙').getByRole('button', { name: '保存', exact: true }).click();
    await waitStored(async () => { const s = (await stored())[1]; return [s.scene_description, s.voiceover_text]; }, ['乙：雨夜', '乙：你好'], 'both texts of 乙 stored');
    assert.deepEqual(await shown(), (await stored()).map((s, i) => [s.id, '分镜 ' + (i + 1)]));
  }]),
  ['hot drama, the series typed and saved, then an episode split while its content is locked', async (p) => {
    const made = await api(p, 'CreateHotDrama', '', '雨夜的车站');
    await api(p, 'SaveHotDrama', made.id, {
      request: '',
      series: { title: '车站', genre: '', logline: '', world: '', style: '', characters: [], outline: [] },
      episodes: [{ number: 1, title: '一', shots: [],
        script: '【场景一：站台】\n林夏：等等，我还有话没说完。\n陈默：雨这么大，你先回去吧，明天再说。\n旁白：雨一直下，站台上只剩他们两个人，末班车的灯从远处慢慢亮起来。' }],
    });
    await p.evaluate((id) => window.TavioHot.open(id), made.id);
    const root = '#page-hot-home';
    await p.locator(root).getByRole('button', { name: '系列设定', exact: true }).click();
    const title = p.locator(`${root} label:has-text("剧名") input`);
    await title.waitFor(LONG);
    await typeThenTab(p, title, '车站夜话', '悬疑');
    focusOnField(await focusAfterPolls(p, 2000), '悬疑');
    // The episode's split while the fields are locked; its result replaces the draft.
    await p.locator(root).getByRole('button', { name: '第 1 集', exact: true }).click();
    let release;
    const gate = new Promise((r) => { release = r; });
    const url = '**/__tavio/call/GenerateHotDramaStoryboard';
    await p.route(url, async (route) => { await gate; await route.continue().catch(() => {}); });
    await p.locator(root).getByRole('button', { name: 'AI 拆分镜', exact: true }).click();
    const episodeTitle = p.locator(`${root} label:has-text("本集标题") input`);
    await p.waitForFunction(() => document.querySelector('#page-hot-home').textContent.includes('AI 正在拆分镜'), null, LONG);
    assert.equal(await episodeTitle.isDisabled(), true, 'the content is locked while the model step runs');
    // An edit tried meanwhile does not land.
    await episodeTitle.focus();
    await p.keyboard.type('改');
    release();
    await p.locator(root).getByText('镜头 1', { exact: true }).waitFor(LONG);
    await p.unroute(url);
    const doc = (await api(p, 'GetHotDrama', made.id)).document;
    assert.deepEqual([doc.series.title, doc.series.genre], ['车站夜话', '悬疑'], 'the typing saved before the step');
    assert.equal(doc.episodes[0].title, '一');
    assert.ok(doc.episodes[0].shots.length > 0, 'the split stored');
    assert.equal(await p.locator(root).getByText(/^镜头 \d+$/).count(), doc.episodes[0].shots.length, 'every stored shot shown');
  }],
  ['drama editor, the title and the synopsis typed while its polls pass', async (p) => {
    const made = await dramaVideo(p, media, '等候', '等候');
    await p.evaluate((id) => window.TavioDrama.openVideo(id), made.id);
    const root = '#page-drama-video';
    await p.locator('#drama-step-synopsis').click();
    const title = p.locator(`${root} [data-field="title"]`);
    await title.waitFor(LONG);
    await typeThenTab(p, title, '雨夜等人', '她在站台等了一夜');
    focusOnField(await focusAfterPolls(p, 1800), '她在站台等了一夜');
    assert.equal(await title.inputValue(), '雨夜等人');
    await p.locator(root).getByRole('button', { name: '保存草稿', exact: true }).click();
    await waitStored(async () => { const v = (await api(p, 'GetDramaVideo', made.id)).video; return [v.title, v.synopsis]; }, ['雨夜等人', '她在站台等了一夜'], 'both stored');
  }],
  ['studio, the idea typed and Tab on to a preset while a clip arrives', async (p) => {
    await p.waitForFunction(() => window.TavioStudio, null, LONG);
    const made = await api(p, 'CreateProject', { category: 'img-to-video', title: '图生视频', duration: '15 秒', status: '准备素材' });
    await p.evaluate((id) => window.TavioStudio.openProject(id), made.id);
    await p.locator('#page-studio-home .studio-tabs [data-tab="material"]').click();
    const idea = p.locator('#studio-idea');
    await idea.waitFor(LONG);
    await typeThenTab(p, idea, '雨夜车站，人物回头', null);
    await api(p, 'ImportStudioPath', made.id, 'clip', shortClip('工作室.mp4'));
    focusOnButton(await focusAfterPolls(p, 2000));
    assert.equal(await idea.inputValue(), '雨夜车站，人物回头');
    await waitStored(async () => JSON.stringify((await api(p, 'GetStudioProject', made.id)).document).includes('雨夜车站，人物回头'), true, 'the idea stored');
  }],
];

for (const [name, run] of typing) {
  test('what the user types survives redraws, saves and model results: ' + name, CASE, async () => {
    const p = await freshPage();
    try {
      await run(p);
    } finally {
      await p.close();
    }
  });
}

// A page over the stand-in bridge installed by bridge, its polls counted,
// once ready() holds in it.
async function standInPage(bridge, ready) {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.addInitScript(countPolls);
  await p.addInitScript(bridge);
  await p.goto(program.origin + '/');
  await p.waitForFunction(ready, null, LONG);
  return p;
}

test('what the user types survives redraws: the clone page keeps an edited prompt with its shot and the focus through renames and a fetch\'s progress, and a title typed while other tabs save the rewrite', CASE, async () => {
  const p = await standInPage(cloneInProgress, () => document.body.dataset.bridge === 'ready' && window.TavioClone);
  await p.evaluate(() => window.TavioClone.open('p1'));
  const root = '#page-clone-home';
  await p.locator(root).getByRole('button', { name: '生成镜头', exact: true }).click();
  const strip = p.locator(root).getByRole('button', { name: '镜头 1 待生成', exact: true });
  await strip.click();
  // The strip may be drawn anew as the shots arrive: the focus is on it (or
  // its counterpart) once the click has settled.
  await p.waitForFunction(() => document.activeElement?.textContent.trim() === '镜头 1 待生成', null, LONG);
  await p.evaluate(() => { window.__next = document.activeElement; });
  focusOnButton(await focusAfterPolls(p, 2000));
  assert.equal(await p.evaluate(() => document.activeElement === window.__next), true, 'the strip button was not drawn again');
  // The prompt edited in the dialog while the project changes behind it.
  const area = await editPrompt(p, root);
  await area.fill('站台上的人回头');
  await focusAfterPolls(p, 2000).catch(() => {});
  await savePrompt(p);
  const shown = () => p.locator(`${root} .prompt-text`).textContent();
  assert.equal(await shown(), '站台上的人回头');
  await p.evaluate(() => { window.__next = document.activeElement; });
  await focusAfterPolls(p, 2000);
  assert.equal(await shown(), '站台上的人回头', 'the edit outlives the next changes of the project');
  await p.locator(root).getByRole('button', { name: '镜头 2 待生成', exact: true }).click();
  await p.locator(root).getByRole('button', { name: '镜头 1 待生成', exact: true }).click();
  assert.equal(await shown(), '站台上的人回头', 'the edit stays with its shot');
  await p.locator(`${root} .prompt-panel`).getByRole('button', { name: '发到豆包', exact: true }).click();
  await p.waitForFunction(() => window.__sent.length > 0, null, LONG);
  assert.deepEqual(await p.evaluate(() => window.__sent[0]), ['s1', '站台上的人回头']);

  // The edit tab redrawn around the field being typed in: every read brings another tab's caption.
  await p.locator(`${root} button[data-active]`).filter({ hasText: /^对照编辑$/ }).click();
  const title = p.locator(`${root} label:has-text("发布标题") input`);
  const caption = p.locator(`${root} label:has-text("发布文案") textarea`);
  await title.waitFor(LONG);
  await p.evaluate(() => { window.__otherTab = true; });
  await startWork(p, title, '站台夜话');
  await p.evaluate(() => { window.__next = window.__field; });
  const shownCaption = async () => caption.inputValue();
  const before = await shownCaption();
  focusOnField(await focusAfterPolls(p, 2000), '站台夜话');
  assert.notEqual(await shownCaption(), before, 'the other tabs\' captions are shown');
  assert.equal(await p.locator(`${root} [data-edit-status="rewrite"]`).textContent(), '有未保存的修改');
  await p.evaluate(() => { window.__otherTab = false; });
  await p.keyboard.press('End');
  await p.keyboard.type('！');
  await p.keyboard.press('Tab');
  // The edit tab saves on the user's word.
  await p.locator(root).getByRole('button', { name: '保存修改', exact: true }).click();
  await waitStored(() => p.evaluate(() => window.__rewrite.title), '站台夜话！', 'the title typed through the redraws stored');
  await waitStored(async () => [await shownCaption(), await p.locator(`${root} [data-edit-status="rewrite"]`).textContent()],
    [await p.evaluate(() => window.__rewrite.caption), '已保存'], 'the last caption stored by another tab kept and shown');
  await p.close();
});

test('what the user types survives redraws: the series home keeps the focus on a line while recognised lines arrive', CASE, async () => {
  const p = await standInPage(recognisingSeries, () => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openSeries);
  await p.evaluate(() => window.TavioDrama.openSeries('proj_r'));
  await p.locator('#page-drama-series').getByRole('tab', { name: '台词', exact: true }).click();
  const search = p.locator('#page-drama-series input[placeholder="搜索台词"]');
  await search.waitFor(LONG);
  await p.locator('#page-drama-series .drama-line').first().waitFor(LONG);
  await typeThenTab(p, search, '台词第1', null);
  await p.keyboard.press('Tab');
  await p.evaluate(() => { window.__next = document.activeElement; });
  assert.equal(await p.evaluate(() => document.activeElement.className), 'drama-line', 'Tab reaches the first line');
  focusOnButton(await focusAfterPolls(p, 1800));
  assert.equal(await search.inputValue(), '台词第1');
  await p.close();
});
