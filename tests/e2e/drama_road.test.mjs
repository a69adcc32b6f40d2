// The viral-drama road in headless Chromium over the real program, the demo
// server and media made at test time: the speech-model dialog (a refusal,
// progress and cancel, then a finished download from a loopback server of a
// small model of the SenseVoice interface made here), then
// a new series from a folder of clips with espeak-ng speech through
// transcription on the installed recogniser, analysis, a
// character cropped from a candidate frame, a video with outline, storyboard,
// rewrite and risk review, clips, composition and the finished output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { copyFileSync, existsSync, readdirSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, startProgram } from './harness.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'tavio-drama-road-'));
// The installed recogniser through a link of its own, so that this test can
// take its VAD model away.
const installed = path.join(path.dirname(distBin('x')), 'tools', 'sherpa');
const runtime = path.join(work, 'runtime');
const modelDir = path.join(work, 'models');
const vad = path.join(runtime, 'silero_vad.onnx');
let server;
let models;
let model;
let tokens;
let program;
let browser;
let page;
const pageErrors = [];

// A clip with a tone, or with the words of `speech` (a WAV file) and silence after them.
function clip(file, seconds, hue, size = '64x112', speech = '') {
  mkdirSync(path.dirname(file), { recursive: true });
  const sound = speech ? ['-i', speech, '-af', 'apad'] : ['-f', 'lavfi', '-i', `sine=f=${300 + hue * 40}:d=${seconds}`];
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x${(0x203040 + hue * 0x101010).toString(16)}:s=${size}:d=${seconds}:r=10`,
    ...sound, '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file]);
}

// Serves the two model files; while `slow` is set it trickles them out.
function modelServer(files) {
  const state = { slow: false };
  const srv = http.createServer((req, res) => {
    const body = files[req.url];
    if (!body) {
      res.writeHead(404);
      res.end();
      return;
    }
    const m = /bytes=(\d+)-/.exec(req.headers.range || '');
    const from = m ? Number(m[1]) : 0;
    res.writeHead(m ? 206 : 200, { 'Content-Length': body.length - from, 'Content-Type': 'application/octet-stream',
      ...(m ? { 'Content-Range': `bytes ${from}-${body.length - 1}/${body.length}` } : {}) });
    let at = from;
    const pump = () => {
      if (res.destroyed) return;
      if (at >= body.length) {
        res.end();
        return;
      }
      const piece = state.slow ? 8192 : body.length;
      res.write(body.subarray(at, at + piece));
      at += piece;
      setTimeout(pump, state.slow ? 150 : 0);
    };
    pump();
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state, port: srv.address().port })));
}

async function startDemoServer() {
  const dir = path.join(work, 'server');
  mkdirSync(dir, { recursive: true });
  const portFile = path.join(dir, 'port');
  const child = spawn(path.join(path.dirname(distBin('x')), '..', 'server', 'tavio-server'), [], {
    env: { ...process.env, TAVIO_ENV: 'demo', TAVIO_ADDR: '127.0.0.1:0', TAVIO_PORT_FILE: portFile, TAVIO_DB_PATH: path.join(dir, 'demo.db'),
      TAVIO_DEV_UPLOAD_DIR: path.join(dir, 'uploads'), TAVIO_DEMO_AI_DELAY_MS: '0' },
    stdio: ['ignore', 'ignore', 'pipe'], detached: true,
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  for (const end = Date.now() + limit(30000); !existsSync(portFile) && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  const text = existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : '';
  if (!text) throw new Error('the demo server wrote no port: ' + err);
  const port = /(\d+)\s*$/.exec(text)[1];
  return { child, url: `http://127.0.0.1:${port}` };
}

const toast = () => page.textContent('#toast-container');
const dialogSel = '[data-frame-dialog] [role="dialog"]';
const call = (name, ...args) => page.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);
const home = '#page-drama-series';
const artifacts = process.env.TAVIO_E2E_ARTIFACTS || '';
async function shot(name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
}
const editor = '#page-drama-video';

// Waits for the element's text to match (model steps and media work have
// room on a busy machine); a wait that runs out says what the element, the
// toasts and the editor's model note showed instead.
async function waitText(selector, pattern, timeout = limit(120000)) {
  try {
    await page.waitForFunction(([s, p]) => {
      const n = document.querySelector(s);
      return n && new RegExp(p).test(n.textContent);
    }, [selector, pattern], { timeout });
  } catch (e) {
    const seen = await page.evaluate((s) => [document.querySelector(s)?.textContent ?? '(no element)',
      document.getElementById('toast-container')?.textContent ?? '',
      document.querySelector('.drama-outline-status')?.textContent ?? ''], selector).catch(() => ['(page gone)', '', '']);
    throw new Error(`${selector} did not show /${pattern}/: it showed "${seen[0]}", toasts "${seen[1]}", `
      + `model note "${seen[2]}" (${e.message.split('\n')[0]})`);
  }
}

before(async () => {
  mkdirSync(runtime, { recursive: true });
  symlinkSync(path.join(installed, 'sherpa-onnx-vad-with-offline-asr'), path.join(runtime, 'sherpa-onnx-vad-with-offline-asr'));
  copyFileSync(path.join(installed, 'silero_vad.onnx'), vad);
  mkdirSync(modelDir, { recursive: true });
  // Every segment the test model hears reads 你好; padded to 0.6 MiB so that its download shows progress.
  const made = path.join(work, 'test-model');
  execFileSync('/usr/bin/python3', [path.resolve('tests/support/sensevoice_test_model.py'), made, '你好', String(600 * 1024)]);
  model = readFileSync(path.join(made, 'model.int8.onnx'));
  tokens = readFileSync(path.join(made, 'tokens.txt'));
  const speech = path.join(work, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en', '-w', speech, 'hello']);
  models = await modelServer({ '/model.int8.onnx': model, '/tokens.txt': tokens });
  const base = `http://127.0.0.1:${models.port}`;
  const table = [
    { name: 'model.int8.onnx', url: base + '/model.int8.onnx', sha256: createHash('sha256').update(model).digest('hex'), size: model.length },
    { name: 'tokens.txt', url: base + '/tokens.txt', sha256: createHash('sha256').update(tokens).digest('hex'), size: tokens.length },
  ];
  writeFileSync(path.join(work, 'models.json'), JSON.stringify(table));

  for (const [name, hue] of [['第10集.mp4', 1], ['第2集.mp4', 2], ['第1集.mp4', 3]]) clip(path.join(work, '重生之战', name), 1.5, hue, '64x112', speech);
  for (let i = 0; i < 4; i += 1) clip(path.join(work, 'clips', `seg${i}.mp4`), 1, 4 + i, '144x256');

  server = await startDemoServer();
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'), [], {
    env: {
      TAVIO_CLIENT_SERVER_URL: server.url, TAVIO_SHERPA_EXECUTABLE: path.join(runtime, 'sherpa-onnx-vad-with-offline-asr'),
      TAVIO_SPEECH_MODEL_DIR: modelDir, TAVIO_TEST_SPEECH_MODEL_FILES: path.join(work, 'models.json'),
    },
  });
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // The page's copies go to the browser's own clipboard, read back here.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(() => localStorage.setItem('tavio-tour:viral-drama', '1'));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioDrama.openVideo);
  const sms = await call('SendLoginSMS', '13800000000');
  await call('Login', '13800000000', sms.dev_code);
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (server) {
    try {
      process.kill(-server.child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  if (models) models.srv.close();
  rmSync(work, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors');
});

test('the speech-model dialog refuses without a runtime, shows progress, cancels and downloads', async () => {
  // Without the recogniser's VAD model the runtime counts as missing.
  renameSync(vad, vad + '.away');
  let shown = page.evaluate(() => window.TavioDrama.context.speechSettings(true));
  await waitText(dialogSel, '语音运行库缺失或不完整，请重新安装TavioAI');
  assert.equal(await page.isDisabled(`${dialogSel} button:has-text("下载模型")`), true);
  // Nothing in the dialog asks for what cannot be done.
  assert.equal(await page.textContent(`${dialogSel} .speech-size`), '语音运行库缺失，模型暂时无法下载或使用');
  await page.click(`${dialogSel} button:has-text("完成")`);
  await waitText('#toast-container', '语音运行库缺失或不完整');
  await page.click(`${dialogSel} button:has-text("关闭")`);
  assert.equal(await shown, false);
  renameSync(vad + '.away', vad);

  // Opened to download: the download starts at once and reports its bytes.
  models.state.slow = true;
  shown = page.evaluate(() => window.TavioDrama.context.speechSettings(true));
  await waitText(`${dialogSel} .speech-size`, '\\d+\\.\\d / 0\\.6 MiB');
  await shot('drama-speech-dialog');
  assert.equal(await page.isVisible(`${dialogSel} progress`), true);
  await page.click(`${dialogSel} button:has-text("完成")`);
  await waitText('#toast-container', '模型正在下载，请等待完成');
  await page.click(`${dialogSel} button:has-text("取消下载")`);
  await page.waitForSelector(`${dialogSel} button:has-text("重新下载")`);
  await waitText(`${dialogSel} .speech-size`, '下载失败或取消后，可点击重新下载');

  models.state.slow = false;
  await page.click(`${dialogSel} button:has-text("重新下载")`);
  await page.waitForSelector(`${dialogSel} button:has-text("检查模型")`, { timeout: limit(60000) });
  await waitText(`${dialogSel} .speech-message`, '本地语音模型已下载；识别前自动校验，之后无需联网');
  await page.click(`${dialogSel} button:has-text("完成")`);
  assert.equal(await shown, true);
});

test('a series from a folder becomes a composed clip video in the page alone', async () => {
  // The speech models in place, also when the test before did not download them.
  for (const [name, body] of [['model.int8.onnx', model], ['tokens.txt', tokens]]) {
    const file = path.join(modelDir, name);
    if (existsSync(file) && readFileSync(file).equals(body)) continue;
    writeFileSync(file + '.test-part', body);
    renameSync(file + '.test-part', file);
  }
  await page.evaluate(() => navigateTo('viral-drama'));
  await page.click('text=＋ 选择视频，开始制作');
  await call('TestQueueDialogAnswers', [path.join(work, '重生之战')]);
  await page.click(`${dialogSel} button:has-text("选择剧集文件夹")`);

  // The import runs on opening; episodes stand in natural order.
  await waitText(`${home} [data-stage="import"]`, '3 集 · 共');
  const order = await page.$$eval(`${home} [data-episode] h4`, (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(order, ['第 1 集 · 第1集.mp4', '第 2 集 · 第2集.mp4', '第 3 集 · 第10集.mp4']);

  // A read of the series already on its way when 识别台词 starts the run
  // answers what was stored before the start: the stage waits for a read made
  // after it, and never takes the run for paused.
  let releaseRead;
  const readHeld = new Promise((r) => { releaseRead = r; });
  let readSeen;
  const readCame = new Promise((r) => { readSeen = r; });
  let holding = true;
  await page.route('**/__tavio/call/GetDramaSeries', async (route) => {
    if (!holding) return route.continue();
    holding = false;
    const answer = await route.fetch();
    readSeen();
    await readHeld;
    await route.fulfill({ response: answer });
  });
  await page.route('**/__tavio/call/StartDramaTranscription', async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer });
    // Once the page has the start's answer and asks for the series again.
    setTimeout(releaseRead, 300);
  });
  await readCame;
  await page.click(`${home} [data-stage="speech"] button:has-text("识别台词")`);
  await waitText(`${home} [data-stage="speech"]`, '3 / 3 集已处理');
  await page.unroute('**/__tavio/call/GetDramaSeries');
  await page.unroute('**/__tavio/call/StartDramaTranscription');
  await waitText(`${home} .drama-tab-body`, '你好');

  await page.click(`${home} [data-stage="plot"] button:has-text("分析剧情")`);
  await waitText(`${home} [data-stage="plot"]`, '3 集剧情已整理');
  await shot('drama-series-home');

  // A candidate frame cropped into a character.
  await page.click(`${home} .drama-tab[data-tab="cast"]`);
  await page.click(`${home} button:has-text("从画面中选人物")`);
  await page.click(`${dialogSel} button:has-text("提取本集候选画面")`);
  await page.waitForSelector(`${dialogSel} .frame-card`, { timeout: limit(60000) });
  await page.click(`${dialogSel} .frame-card >> nth=0`);
  const canvas = `${dialogSel} canvas`;
  await page.waitForFunction((s) => document.querySelector(s) && document.querySelector(s).width > 0, canvas);
  const box = await page.locator(canvas).boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.7, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.textContent(`${dialogSel}:has(canvas) h2`), '从候选画面添加人物');
  await page.fill(`${dialogSel}:has(canvas) input`, '林晚');
  await shot('drama-crop-dialog');
  await page.click(`${dialogSel} button:has-text("添加人物")`);
  await waitText('#toast-container', '人物已保存');
  await page.click(`${dialogSel} button:has-text("关闭")`);
  await waitText(`${home} .drama-tab-body`, '人物参考 · 1');

  // The draft stage makes a video with the character and opens the editor.
  await page.click(`${home} [data-stage="draft"] button:has-text("进入写梗概")`);
  await page.waitForSelector(`${editor} .drama-editor`);
  assert.equal(await page.getAttribute(`${editor} .drama-person`, 'aria-pressed'), 'true');
  await page.click(`${editor} button:has-text("AI 写梗概与剧本")`);
  await page.click(`${dialogSel} button:has-text("确认")`);
  await waitText(`${editor} .drama-saved-label`, '梗概与剧本已更新并保存');
  assert.notEqual(await page.inputValue(`${editor} [data-field="script"]`), '');

  await page.click(`${editor} button:has-text("下一步：分镜脚本")`);
  await page.click(`${editor} button:has-text("生成全部分镜")`);
  await page.click(`${dialogSel} button:has-text("确认")`);
  await waitText(`${editor} .drama-saved-label`, '模型结果已保存');
  await page.evaluate(() => { document.querySelector('#page-drama-video .drama-saved-label').textContent = ''; });
  await page.click(`${editor} [data-segment="1"] button:has-text("AI 修改本段")`);
  await page.fill(`${dialogSel} textarea`, '节奏更快');
  await page.click(`${dialogSel} button:has-text("生成并替换本段")`);
  await waitText(`${editor} .drama-saved-label`, '模型结果已保存');
  await page.evaluate(() => { document.querySelector('#page-drama-video .drama-saved-label').textContent = ''; });
  await page.click(`${editor} button:has-text("检查风险")`);
  await waitText(`${editor} .drama-saved-label`, '模型结果已保存');
  // A check that ran says so, with or without findings.
  await waitText(`${editor} .drama-risk-line`, '发现 \\d+ 项建议|已检查当前分镜，没有发现需要修改的风险');

  // The segment's prompt reaches the user's clipboard: on this road the browser's.
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.locator(`${editor} [data-segment="1"]`).getByRole('button', { name: '复制本段提示词' }).click();
  await waitText('#toast-container', '提示词已复制');
  // What lands there is the first segment's prompt as the page builds it from the saved video.
  const expected = await page.evaluate(async () => {
    const m = await import('/src/shared/state.js');
    const app = getGoApp();
    const series = (await app.GetDramaLibrary()).series.find((x) => x.title === '重生之战');
    const video = (await app.GetDramaSeries(series.id)).videos[0];
    const d = await app.GetDramaVideo(video.id);
    return m.segmentPrompt(d.video, d.video.segments[0], d.characters || []);
  });
  assert.match(expected, /\S/);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
  await shot('drama-editor-storyboard');

  // Clips for every segment, a reference image saved, the composition.
  await page.click(`${editor} button:has-text("下一步：生成视频")`);
  await page.waitForSelector(`${editor} .drama-chip`);
  const segments = await page.$$eval(`${editor} .drama-chip`, (cs) => cs.length);
  for (let i = 0; i < segments; i += 1) {
    await page.click(`${editor} .drama-chip[data-segment="${i + 1}"]`);
    await call('TestQueueDialogAnswers', [path.join(work, 'clips', `seg${i}.mp4`)]);
    await page.click(`${editor} button:has-text("用本地视频")`);
    await waitText(`${editor} .drama-chip[data-segment="${i + 1}"]`, '已导入');
  }
  await waitText(`${editor} .drama-clip-line`, `已导入 ${segments}/${segments} 段`);
  await shot('drama-editor-clips');
  const saved = path.join(work, 'reference');
  await call('TestQueueDialogAnswers', [saved]);
  await page.click(`${editor} .drama-refs button:has-text("保存")`);
  await waitText('#toast-container', '参考图已保存');
  assert.ok(readdirSync(work).some((n) => /^reference\.(png|jpe?g|webp)$/.test(n)), 'the reference image was saved with its extension');

  await page.click(`${editor} button:has-text("合成本地成片")`);
  await waitText('#toast-container', '已提交本地合成任务');
  await page.waitForSelector(`${editor} button:has-text("查看成片")`, { timeout: limit(120000) });
  await page.click(`${editor} button:has-text("查看成片")`);
  await waitText(`${editor} .drama-output-info`, '\\d+ × \\d+');
  // The file is there before its task is stored as done: the status that
  // follows redraws the editor, whose result and 导出 MP4 stay the same
  // elements (a press held on them across that redraw is not lost).
  const kept = await page.$(`${editor} button:has-text("导出 MP4")`);
  await waitText(`${editor} .drama-task-status`, '^合成完成$');
  assert.ok(await kept.evaluate((b) => b.isConnected), '导出 MP4 outlived the redraw of the task status');
  const exported = path.join(work, 'final');
  await call('TestQueueDialogAnswers', [exported]);
  await page.click(`${editor} button:has-text("导出 MP4")`);
  await waitText('#toast-container', '已导出：');
  assert.ok(existsSync(exported + '.mp4'));
  await page.click(`${editor} button:has-text("系统播放器打开")`);
  await page.waitForFunction(async () => (await getGoApp().TestOpened()).some((p) => /exports\/final-\d+\.mp4$/.test(p)));
  // This road opens nothing: it names the file to open by hand, not a file manager.
  await waitText('#toast-container', '无法用系统程序打开文件，请手动打开：.*exports/final-\\d+\\.mp4');
  await shot('drama-editor-output');
});

test('the editor keeps a local edit on top of a newer save and stores both, and resizes its segments after asking', async () => {
  // A series of its own, so that this test stands without the one before it.
  const folder = path.join(work, '冲突之夜');
  clip(path.join(folder, '第1集.mp4'), 1, 5);
  const series = await call('CreateDramaSeries', '冲突之夜', folder);
  await call('ImportDramaEpisodes', series.id);
  const video = await call('CreateDramaVideo', series.id, '冲突', 60);
  await page.evaluate((id) => window.TavioDrama.openVideo(id), video.id);
  await page.waitForSelector(`${editor} [data-field="synopsis"]`);
  await page.fill(`${editor} [data-field="synopsis"]`, '本地改写');

  // Another save moves the stored revision while the page holds the edit:
  // the edit stays on top of what that save stored, which the page shows.
  const stored = (await call('GetDramaVideo', video.id)).video;
  await call('SaveDramaVideo', { ...stored, idea: '别处改的' });
  await waitText(`${editor} .drama-saved-label`, '你的修改已保留在最新内容之上，保存后生效');
  await page.waitForFunction((sel) => document.querySelector(sel).value === '别处改的', `${editor} [data-field="idea"]`);
  assert.equal(await page.inputValue(`${editor} [data-field="synopsis"]`), '本地改写');
  await page.click(`${editor} button:has-text("保存草稿")`);
  await waitText(`${editor} .drama-saved-label`, '已保存到本地');
  const both = (await call('GetDramaVideo', video.id)).video;
  assert.deepEqual([both.synopsis, both.idea], ['本地改写', '别处改的']);

  // Reopening asks about an unsaved edit; dropping it shows the stored text.
  await page.fill(`${editor} [data-field="synopsis"]`, '再改一次');
  const reopened = page.evaluate((id) => window.TavioDrama.openVideo(id), video.id);
  await page.waitForSelector(`${dialogSel} h2:has-text("草稿尚未保存")`);
  await page.click(`${dialogSel} button:has-text("放弃修改")`);
  assert.equal(await reopened, true);
  await page.waitForSelector(`${editor} [data-field="synopsis"]`);
  assert.equal(await page.inputValue(`${editor} [data-field="synopsis"]`), '本地改写');

  // 60 s to 30 s drops segments 3 and 4 after a confirmation; back to 60 s adds fresh ones.
  await page.click(`${editor} [data-seconds="30"]`);
  await waitText(dialogSel, '将移除第 3 段起的分镜和视频关联，保存后生效。');
  await page.click(`${dialogSel} button:has-text("确认")`);
  await waitText(`${editor} .drama-step-body`, '2 段 × 15 秒');
  await page.click(`${editor} [data-seconds="60"]`);
  await waitText(`${editor} .drama-step-body`, '4 段 × 15 秒');
  await page.click(`${editor} button:has-text("保存草稿")`);
  await waitText(`${editor} .drama-saved-label`, '已保存到本地');
  const after = (await call('GetDramaVideo', video.id)).video;
  assert.equal(after.duration_seconds, 60);
  assert.deepEqual(after.segments.slice(0, 2).map((s) => s.id), stored.segments.slice(0, 2).map((s) => s.id));
  assert.notEqual(after.segments[2].id, stored.segments[2].id);
  assert.deepEqual(after.segments[3].shots.map((s) => [s.start_seconds, s.end_seconds]), [[0, 3], [3, 6], [6, 9], [9, 12], [12, 15]]);
});
