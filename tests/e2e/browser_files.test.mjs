// The browser road as a whole interface, over the real program and a demo
// server of the test's own: the program's file and folder dialogs become the
// browser's own choices (Playwright's file chooser, files made here), the
// chosen files are uploaded into a staging folder and imported as on the
// desktop, saved files arrive as downloads, cut-off and oversized uploads
// leave nothing behind, and a reload keeps the signed-in account.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, pageKey, skipTours, startProgram } from './harness.mjs';

let server;
let serverDir;
let program;
let browser;
let page;
let files;
const pageErrors = [];

// Waits until fn() is truthy (bounded); answers its value.
async function until(fn, what, ms = 20000) {
  const end = Date.now() + limit(ms);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

function clip(file, seconds = 1) {
  mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=160x120:rate=10:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-shortest', file]);
  return file;
}

function png(file, color) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${color}:s=64x64`, '-frames:v', '1', file]);
  return file;
}

// Every entry below the staging folder (files and folders), relative.
function staged() {
  const root = path.join(program.home, 'storage', 'temp', 'browser-road');
  const out = [];
  const walk = (dir, rel) => {
    let list = [];
    try { list = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of list) {
      const r = rel ? rel + '/' + e.name : e.name;
      out.push(r);
      if (e.isDirectory()) walk(path.join(dir, e.name), r);
    }
  };
  walk(root, '');
  return out;
}

async function startDemoServer() {
  serverDir = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-server-'));
  const portFile = path.join(serverDir, 'port');
  const bin = path.join(path.dirname(path.dirname(distBin('x'))), 'server', 'tavio-server');
  server = spawn(bin, [], {
    env: { ...process.env, TAVIO_ENV: 'demo', TAVIO_ADDR: '127.0.0.1:0', TAVIO_PORT_FILE: portFile,
      TAVIO_DB_PATH: path.join(serverDir, 'data', 'tavio-demo.db'), TAVIO_DEV_UPLOAD_DIR: path.join(serverDir, 'uploads'),
      TAVIO_DOWNLOADS_DIR: path.join(serverDir, 'downloads'), TAVIO_DEMO_POLLS: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const port = await until(() => {
    try { return readFileSync(portFile, 'utf8').trim(); } catch { return ''; }
  }, 'the demo server port', 60000);
  return `http://127.0.0.1:${port}`;
}

before(async () => {
  const url = await startDemoServer();
  // Share links of Douyin lead to a closed port of this machine.
  const hosts = path.join(serverDir, 'link-hosts.json');
  writeFileSync(hosts, JSON.stringify({ resolve: ['v.douyin.com:443:127.0.0.1'] }));
  program = await startProgram(distBin('tavio-ai-drama-test'), [], {
    env: { TAVIO_CLIENT_SERVER_URL: url, TAVIO_TEST_LINK_HOSTS: hosts },
  });
  files = path.join(program.home, 'chosen');
  mkdirSync(files, { recursive: true });
  const { chromium } = await loadPlaywright();
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipTours(context);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (server) server.kill('SIGTERM');
  if (serverDir) rmSync(serverDir, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors');
});

const library = () => page.evaluate(() => getGoApp().GetDramaLibrary());

// Starts a new series on the library page and answers its file chooser.
async function createSeries(button, answer) {
  await page.evaluate(() => navigateTo('viral-drama'));
  await page.getByRole('button', { name: '＋ 选择视频，开始制作' }).click();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: button }).click()]);
  await answer(chooser);
}

// The series once it holds n episodes.
function imported(id, n) {
  return until(async () => {
    const d = await page.evaluate((s) => getGoApp().GetDramaSeries(s), id);
    return d && Array.isArray(d.episodes) && d.episodes.length >= n ? d : null;
  }, `${n} imported episodes`, 60000);
}

test('a drama series is created from an uploaded clip and from an uploaded folder, and the staged files go once imported', async () => {
  const one = clip(path.join(files, '雨夜 第1集.mp4'));
  await createSeries('选择视频文件', async (chooser) => {
    assert.equal(chooser.isMultiple(), false);
    await chooser.setFiles(one);
  });
  const first = await until(async () => (await library()).series.find((s) => s.title === '雨夜 第1集'), 'the first series');
  assert.match(first.source_path, /\/storage\/temp\/browser-road\/[0-9a-f]{32}\/雨夜 第1集\.mp4$/);
  assert.equal(statSync(first.source_path).size, statSync(one).size, 'the file arrived whole');
  // The series home that opens on the new series imports its episodes by itself.
  const detail = await imported(first.id, 1);
  assert.deepEqual(detail.episodes.map((e) => e.title), ['雨夜 第1集.mp4']);
  // The run log names the file as the user chose it, not its staging place.
  const log = detail.events.map((e) => e.message).join('\n');
  assert.match(log, /正在导入：雨夜 第1集\.mp4/);
  assert.doesNotMatch(log, /browser-road|temp\//);
  await until(() => staged().every((e) => !e.includes('雨夜')), 'the imported clip leaves the staging folder');

  const folder = path.join(files, '夏日短剧');
  // Different lengths: equal content would be skipped as a duplicate.
  clip(path.join(folder, '第2集.mp4'), 1.2);
  clip(path.join(folder, '第1集.mp4'), 1.4);
  clip(path.join(folder, '花絮', '第3集.mov'), 1.6);
  writeFileSync(path.join(folder, '说明.txt'), '不是视频');
  await createSeries('选择剧集文件夹', (chooser) => chooser.setFiles(folder));
  const second = await until(async () => (await library()).series.find((s) => s.title === '夏日短剧'), 'the folder series');
  assert.match(second.source_path, /\/browser-road\/[0-9a-f]{32}\/夏日短剧$/);
  const all = await imported(second.id, 3);
  assert.match(all.events.map((e) => e.message).join('\n'), /正在导入：夏日短剧\/第1集\.mp4/);
  assert.deepEqual(all.episodes.map((e) => e.title), ['第1集.mp4', '第2集.mp4', '第3集.mov']);
  await until(() => staged().length === 0, 'the staging folder emptied');
});

// The browser's file or folder choice, opened at once after the press or
// from the road's own small dialog; answers the chooser once it is set.
async function answerChoice(press, chosen, asks = '选择文件夹…') {
  const chooser = page.waitForEvent('filechooser', { timeout: limit(60000) });
  await press();
  const ask = page.getByRole('button', { name: asks, exact: true });
  const opened = ask.waitFor({ timeout: limit(60000) }).then(async () => {
    await ask.click();
    return chooser;
  });
  const c = await Promise.race([chooser, opened]);
  const asked = { multiple: c.isMultiple(), folder: await c.element().evaluate((e) => e.webkitdirectory) };
  await c.setFiles(chosen);
  return asked;
}
const answerFolderChoice = (press, folder) => answerChoice(press, folder);

// The files the page uploads while fn runs, by the path it names.
async function uploadsDuring(fn) {
  const paths = [];
  const seen = (req) => {
    const m = req.url().match(/\/__tavio\/upload\/[0-9a-f]+\?path=(.*)$/);
    if (m) paths.push(decodeURIComponent(m[1]));
  };
  page.on('request', seen);
  try {
    await fn(paths);
  } finally {
    page.off('request', seen);
  }
  return paths.sort();
}

test('a series made from an uploaded folder is scanned again: the folder is asked again, only what the series does not hold is uploaded, its new file imported, and no staging place is shown', async () => {
  const series = (await library()).series.find((s) => s.title === '夏日短剧');
  const folder = path.join(files, '夏日短剧');
  clip(path.join(folder, '第4集.mp4'), 1.8);
  await page.evaluate((id) => window.TavioDrama.openSeries(id), series.id);
  const home = page.locator('#page-drama-series');
  const scan = home.locator('[data-stage="import"]').getByRole('button', { name: '扫描新增', exact: true });
  await scan.waitFor({ timeout: limit(60000) });
  const sent = await uploadsDuring(async () => {
    await answerFolderChoice(() => scan.click(), folder);
    await imported(series.id, 4);
  });
  assert.deepEqual(sent, ['夏日短剧/第4集.mp4', '夏日短剧/说明.txt'], 'the three episodes the series holds stay on the machine');
  const all = await imported(series.id, 4);
  assert.deepEqual(all.episodes.map((e) => e.title), ['第1集.mp4', '第2集.mp4', '第3集.mov', '第4集.mp4']);
  await until(() => staged().length === 0, 'the folder uploaded again leaves the staging folder');
  await scan.waitFor({ timeout: limit(60000) });
  // Chosen again with nothing new, it imports nothing and fails nothing.
  const again = await uploadsDuring(async (paths) => {
    await answerFolderChoice(() => scan.click(), folder);
    await until(() => paths.length > 0 && staged().length === 0, 'the second choice leaves the staging folder');
    await scan.waitFor({ timeout: limit(60000) });
  });
  assert.deepEqual(again, ['夏日短剧/说明.txt']);
  const still = await page.evaluate((id) => getGoApp().GetDramaSeries(id), series.id);
  assert.equal(still.episodes.length, 4);
  assert.notEqual(still.series.analysis_status, 'import_failed');
  const said = await home.innerText();
  assert.doesNotMatch(said, /browser-road|temp\/|[0-9a-f]{32}/, 'the series home names no staging place');
  // 源文件夹 says where the folder came from, in a sentence.
  await home.getByRole('button', { name: '源文件夹', exact: true }).click();
  const toast = page.locator('#toast-container').getByText('这个剧集的视频是从你的浏览器上传的', { exact: false });
  await toast.waitFor({ timeout: limit(10000) });
  assert.doesNotMatch(await toast.textContent(), /\/|[0-9a-f]{32}/);
});

test('a series made from one uploaded video is scanned again: that video is asked again, not a folder; the chooser cancelled leaves the stages as they were', async () => {
  const series = (await library()).series.find((s) => s.title === '雨夜 第1集');
  const one = path.join(files, '雨夜 第1集.mp4');
  await page.evaluate((id) => window.TavioDrama.openSeries(id), series.id);
  const home = page.locator('#page-drama-series');
  const scan = home.locator('[data-stage="import"]').getByRole('button', { name: '扫描新增', exact: true });
  await scan.waitFor({ timeout: limit(60000) });
  const stages = () => home.locator('[data-stage]').evaluateAll((cards) => cards.map((c) => [c.dataset.stage, c.dataset.state, [...c.querySelectorAll('button')].map((b) => b.textContent)]));
  const shown = await stages();
  const answered = page.waitForResponse('**/__tavio/call/ImportDramaEpisodes', { timeout: limit(60000) });
  await answerChoice(() => scan.click(), [], '选择文件…');
  await answered;
  await until(async () => JSON.stringify(await stages()) === JSON.stringify(shown), 'the stages as they were after the cancelled chooser');
  assert.notEqual((await page.evaluate((id) => getGoApp().GetDramaSeries(id), series.id)).series.analysis_status, 'import_failed');
  let asked;
  const sent = await uploadsDuring(async () => {
    asked = await answerChoice(() => scan.click(), one, '选择文件…');
    await until(async () => (await page.evaluate((id) => getGoApp().GetDramaSeries(id), series.id))
      .events.some((e) => e.message.includes('跳过重复内容')), 'the video chosen again is imported');
    await until(() => staged().length === 0, 'the video chosen again leaves the staging folder');
  });
  assert.deepEqual(asked, { multiple: false, folder: false }, 'one file is asked, not a folder');
  assert.deepEqual(sent, ['雨夜 第1集.mp4']);
  const d = await page.evaluate((id) => getGoApp().GetDramaSeries(id), series.id);
  assert.deepEqual(d.episodes.map((e) => e.title), ['雨夜 第1集.mp4'], 'the same video again adds no episode');
  assert.match(d.events.map((e) => e.message).join('\n'), /跳过重复内容：雨夜 第1集\.mp4/);
  await home.getByRole('button', { name: '源文件夹', exact: true }).click();
  await page.locator('#toast-container').getByText('请点「扫描新增」，再选择另一个视频文件', { exact: false }).waitFor({ timeout: limit(10000) });
});

test('a course package and a reference image are loaded in 跟着学, and the reference shows', async () => {
  const course = path.join(files, '雨夜练习.json');
  writeFileSync(course, JSON.stringify({ stage: 1, title: '雨夜练习', script: 'A：你好。B：再见。',
    shots: [1, 2].map(() => ({ duration_seconds: 4, scene: '画面', prompt: '提示', line: '台词' })) }));
  await page.evaluate(() => navigateTo('creation-teaching'));
  await page.locator('#page-creation-teaching').getByRole('button', { name: /跟着学/ }).click();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
    page.getByRole('button', { name: '载入平台课程包' }).click()]);
  await chooser.setFiles(course);
  await page.getByRole('button', { name: '开始制作资产' }).click();

  const ref = png(path.join(files, '人物.png'), 'red');
  const [refChooser] = await Promise.all([page.waitForEvent('filechooser'),
    page.getByRole('button', { name: '选择参考图' }).first().click()]);
  assert.equal(refChooser.isMultiple(), true);
  await refChooser.setFiles(ref);
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('参考图已保存'));
  // The preview comes through the media capability.
  const shown = await page.waitForFunction(() => {
    const img = document.querySelector('#page-creation-teaching img');
    return img && img.complete && img.naturalWidth === 64 ? img.getAttribute('src') : false;
  });
  const src = await shown.jsonValue();
  assert.match(src, /^\/__tavio\/m\/[0-9a-f]{64}\/media\//);
  // The media answer forbids guessing its type, once.
  assert.equal(await page.evaluate(async (u) => (await fetch(u)).headers.get('x-content-type-options'), src), 'nosniff');
  // Page code that reads the plain local address gets it too.
  const plain = src.replace(/^\/__tavio\/m\/[0-9a-f]{64}/, '');
  assert.equal(await page.evaluate(async (u) => (await fetch(u)).status, plain), 200);
  await until(() => staged().length === 0, 'the imported files leave the staging folder');
});

// A raw request to the road with the page's key.
function road(opts, body) {
  return new Promise((resolve, reject) => {
    const headers = { ...opts.headers };
    if (body !== undefined && headers['Content-Length'] === undefined) headers['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port: program.port, ...opts, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    // Bodies travel with their length, as the browser sends them.
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// A choice opened by a call of this test (the page ignores choices of other
// tabs), read from an event stream of its own.
async function openChoice(key, method, args) {
  const headers = { Host: `127.0.0.1:${program.port}`, 'X-Tavio-Key': key, 'X-Tavio-Tab': 'test' };
  // The stream stays open while the choice is answered: a choice whose page
  // is gone is cancelled.
  let stream;
  const choice = new Promise((resolve, reject) => {
    stream = http.get({ host: '127.0.0.1', port: program.port, path: '/__tavio/events', headers }, (res) => {
      let buf = '';
      res.on('data', (d) => {
        buf += d;
        const m = buf.match(/data: (\{"choose".*)\n/);
        if (m) resolve(JSON.parse(m[1]).choose);
      });
    });
    stream.on('error', () => {});
    setTimeout(() => reject(new Error('no choice arrived')), 20000);
  });
  await new Promise((ok) => setTimeout(ok, 200)); // the stream is open before the call
  const answer = road({ method: 'POST', path: '/__tavio/call/' + method,
    headers: { ...headers, Origin: program.origin, 'X-Tavio-Bridge': '1', 'Content-Type': 'application/json' } }, JSON.stringify(args));
  return { choice: await choice, answer, close: () => stream.destroy() };
}

test('an upload cut off midway, or over its limit while it arrives, leaves nothing behind', async () => {
  const [key] = await pageKey(page);
  const series = (await library()).series[0];
  const { choice, answer, close } = await openChoice(key, 'ChooseAndAddCharacter', [series.id, '林夏', '']);
  const headers = { Host: `127.0.0.1:${program.port}`, Origin: program.origin, 'X-Tavio-Key': key };
  const failChoice = () => road({ method: 'POST', path: '/__tavio/choice/' + choice.id,
    headers: { ...headers, 'Content-Type': 'application/json' } }, JSON.stringify({ failed: true }));
  let upload;
  let done = false;
  try {
    assert.equal(choice.kind, 'file');
    assert.equal(choice.max_bytes, 12 * 1024 * 1024);
    const uploadPath = `/__tavio/upload/${choice.id}?path=${encodeURIComponent('人物.png')}`;

    // Cut off: half of the announced bytes, then the connection ends.
    await new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: program.port, method: 'POST', path: uploadPath,
        headers: { ...headers, 'Content-Length': String(1 << 20) } });
      req.on('error', () => resolve());
      req.write(Buffer.alloc(1 << 19, 7), async () => {
        await until(() => staged().some((e) => e.includes('.upload-')), 'the partial upload');
        req.destroy();
        resolve();
      });
    });
    await until(() => staged().every((e) => e === choice.id), 'the cut-off upload removed');

    // Over the limit: announced too large, refused before any byte is read.
    const announced = await road({ method: 'POST', path: uploadPath, headers: { ...headers, 'Content-Length': String(13 << 20) } });
    assert.equal(announced.status, 413);
    assert.equal(JSON.parse(announced.body).error, '人物图片不能超过 12 MiB');

    // Over the limit without a length: the body never ends (the sender goes
    // on until the answer has come, however fast it writes), so an answer
    // at all is a refusal given while the body arrived.
    const refused = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the upload was not refused while it arrived')), limit(60000));
      upload = http.request({ host: '127.0.0.1', port: program.port, method: 'POST', path: uploadPath, headers }, (res) => {
        let data = '';
        res.on('data', (d) => { data += d; });
        res.on('end', () => {
          clearTimeout(timer);
          resolve({ status: res.statusCode, body: data, ended: upload.writableEnded });
        });
      });
      upload.on('error', () => {});
      const chunk = Buffer.alloc(1 << 20, 9);
      const more = () => {
        if (upload.destroyed || upload.writableEnded) return;
        if (upload.write(chunk)) setImmediate(more);
        else upload.once('drain', more);
      };
      more();
    });
    upload.destroy();
    assert.equal(refused.status, 413);
    assert.equal(refused.ended, false, 'answered before the body ended');
    assert.equal(JSON.parse(refused.body).error, '人物图片不能超过 12 MiB');
    assert.deepEqual(staged().filter((e) => e !== choice.id), [], 'nothing of the refused file stays');

    // The page reports the failure; the call answers the import's own text.
    await failChoice();
    const reply = JSON.parse((await answer).body);
    assert.deepEqual(reply, { ok: false, error: '人物图片不能超过 12 MiB' });
    done = true;
  } finally {
    // A case that failed leaves no open choice, upload or batch to the next.
    if (upload) upload.destroy();
    if (!done) await failChoice().catch(() => {});
    close();
    if (!done) await until(() => staged().length === 0, 'the batch removed').catch(() => {});
  }
  await until(() => staged().length === 0, 'the batch removed');
});

test('the account stays shown after a reload, and a generated image is saved as a download', async () => {
  await page.evaluate(() => navigateTo('mine'));
  await page.click('#auth-action-button');
  await page.fill('#login-phone-input', '13800138000');
  await page.click('#send-sms-button');
  await page.waitForSelector('#login-dev-code-hint:not(.hidden)');
  const code = (await page.textContent('#login-dev-code-hint')).match(/(\d{6})$/)[1];
  await page.fill('#login-code-input', code);
  await page.click('#login-submit-button');
  await page.waitForFunction(() => appState.authenticated);

  await page.reload();
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  await page.waitForFunction(() => appState.authenticated);
  assert.equal(await page.textContent('#mine-phone'), '13800138000');
  assert.equal(await page.textContent('#header-account-phone'), '13800138000');

  await page.evaluate(() => navigateTo('creation-image'));
  await page.click('[data-purpose="design-image"]');
  await page.fill('#creation-idea', '窗台上的橘猫');
  await page.click('#creation-edit-prompt');
  await page.fill('#creation-prompt', '窗台上的橘猫，水彩');
  await page.click('#creation-prompt-confirm');
  await page.click('#creation-generate');
  await page.waitForSelector('#creation-save-png:not([disabled])', { timeout: limit(60000) });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#creation-save-png')]);
  assert.equal(download.suggestedFilename(), '生成图片.png', 'named as the user knows it, not by the task');
  const bytes = readFileSync(await download.path());
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  await page.waitForFunction(() => document.getElementById('page-creation').textContent.includes('图片已保存'));
  await until(() => staged().length === 0, 'the saved copy removed after its download');
  assert.ok(!existsSync(path.join(program.home, 'storage', 'temp', 'browser-road', download.suggestedFilename())));
});

test('bound methods given bad arguments, and a share link that cannot be opened, answer in Chinese sentences', async () => {
  const answers = await page.evaluate(async () => {
    const app = getGoApp();
    const refusal = (p) => p.then(() => '', (e) => e.message);
    return {
      record: await refusal(app.CreateProject('不是对象')),
      field: await refusal(app.CreateProject({ category: 7 })),
      link: await refusal(app.CloneLinkInfo('https://v.douyin.com/AbCdEf/')),
    };
  });
  assert.equal(answers.record, '内容格式不正确，无法读取');
  assert.equal(answers.field, '内容格式不正确，无法读取');
  assert.equal(answers.link, '无法打开分享链接：网络连接失败，请检查网络后重试');
});

// The road's own folder dialog (更改位置): Escape with a folder typed asks
// first, the question showing the folder typed and drawing 放弃修改 as the
// lesser choice beside 继续编辑; 继续编辑 keeps the typing.
test('the road\'s folder dialog left by Escape asks about the folder typed, with 放弃修改 as the lesser choice', async () => {
  await page.evaluate(() => navigateTo('mine'));
  await page.click('#change-storage-button');
  const ask = page.locator('dialog[data-tavio-choice]').first();
  const field = ask.locator('input');
  await field.waitFor({ timeout: limit(60000) });
  await field.fill('/home/用户/新的存放位置');
  await page.keyboard.press('Escape');
  const question = page.locator('dialog[data-tavio-choice]', { hasText: '放弃输入的文件夹吗？' });
  await question.waitFor();
  assert.match(await question.textContent(), /已输入：\/home\/用户\/新的存放位置/, 'the folder typed shown');
  const looks = await question.getByRole('button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.className]));
  assert.deepEqual(looks, [['继续编辑', 'design-button-secondary'], ['放弃修改', 'design-button-secondary']], '放弃修改 drawn as the lesser choice');
  await question.getByRole('button', { name: '继续编辑', exact: true }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(await field.inputValue(), '/home/用户/新的存放位置', 'the typing kept');
  await ask.getByRole('button', { name: '取消', exact: true }).click();
  await ask.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.getElementById('change-storage-button').getAttribute('aria-busy') !== 'true', null, { timeout: limit(60000) });
});
