// The account page 我的 in headless Chromium on the browser road, over the real
// program and the demo server (each on its own ports): the notices with their
// paging, the update check with its dialogs, the forced release at start, the
// progress dialog, the storage card and the media-tools panel.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, startProgram, takesKeys } from './harness.mjs';
import { startDemoServer as startServer } from './demo_server.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || null;
if (artifacts) mkdirSync(artifacts, { recursive: true });
const ZIP_SHA = 'a'.repeat(64);

// The demo server on a free port, publishing `settings` (releases, notices).
async function startDemoServer(settings, env = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavio-settings-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings));
  return startServer({ env: { TAVIO_DEMO_SETTINGS_FILE: path.join(dir, 'settings.json'), ...env } });
}

function release(n, extra = {}) {
  const minor = String(n).padStart(2, '0');
  return { title: `TavioAI漫剧 0.4.${minor} 更新说明`, id: n, version_code: 400 + n, version_name: `0.4.${minor}`,
    download_url: '', sha256: '', force_update: false,
    changelog: `- 第 ${n} 版改进\n- 修复问题\n\n说明段落 ${n}`,
    published_at: `2025-01-${minor}T02:00:00Z`, ...extra };
}

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

let browser;
async function openPage(program) {
  if (!browser) {
    const { chromium } = await loadPlaywright();
    browser = await launchChromium(chromium);
    cleanups.unshift(() => browser.close());
  }
  const context = await browser.newContext({ viewport: { width: 1440, height: 960 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  return { page, errors };
}

async function start(options, program = distBin('tavio-ai-drama-test')) {
  const p = await startProgram(program, [], options);
  cleanups.push(async () => assert.equal((await p.stop()).code, 0));
  return p;
}

const toasts = (page) => page.textContent('#toast-container');
const waitToast = (page, text) =>
  page.waitForFunction((t) => document.getElementById('toast-container').textContent.includes(t), text);

test('notices, the update check with a download page, the progress dialog, the storage card and a failed tools download', async () => {
  const newest = { ...release(23), title: '', version_name: '0.4.23',
    changelog: '· 新增\u00a0<b>粗体</b>不会变成标签\n普通段落\n*  第二条要点\n• 第三条\n\n最后一段' };
  const notices = [newest];
  for (let n = 22; n >= 1; n -= 1) notices.push(release(n));
  notices[5].changelog = '';
  const server = await startDemoServer({
    releases: {
      latest: { ...release(60), version_name: '0.6.0', download_url: 'https://example.com/download/tavio-0.6.0.tar.gz' },
      notices,
    },
  });
  cleanups.push(() => server.stop());
  // Tools that do not run: the download has no other road, so it fails.
  const tools = mkdtempSync(path.join(tmpdir(), 'tavio-tools-'));
  for (const name of ['ffmpeg', 'ffprobe']) {
    writeFileSync(path.join(tools, name), '#!/bin/sh\nexit 1\n');
    chmodSync(path.join(tools, name), 0o755);
  }
  cleanups.push(() => rmSync(tools, { recursive: true, force: true }));
  const program = await start({ env: { TAVIO_CLIENT_SERVER_URL: server.url, TAVIO_FFMPEG_PATH: path.join(tools, 'ffmpeg'),
    TAVIO_FFPROBE_PATH: path.join(tools, 'ffprobe') } });
  const { page, errors } = await openPage(program);

  // The media-tools panel after the failed download.
  await page.waitForSelector('#media-tools-download:not(.hidden)');
  assert.equal(await page.textContent('#media-tools-download-status'), '下载失败，请重试');
  assert.equal(await page.textContent('#media-tools-download-retry'), '重新下载');
  assert.equal(await page.isVisible('#media-tools-download-retry'), true);
  assert.equal(await page.isVisible('#media-tools-download-pause'), false);
  assert.equal(await page.isVisible('#media-tools-download-progress'), false);

  await page.click('#account-menu-button');
  await page.click('#account-menu [data-design-route="mine"]');
  await page.waitForSelector('#mine-notices .notice-latest');
  assert.equal(await page.textContent('#mine-notices-total'), '共 23 条');
  const latest = await page.$eval('#mine-notices .notice-latest', (el) => ({
    title: el.querySelector('.notice-title').textContent,
    badge: el.textContent.includes('最新'),
    bullets: [...el.querySelectorAll('li')].map((li) => li.textContent),
    paragraphs: [...el.querySelectorAll('.notice-body > p')].map((p) => p.textContent),
    bold: el.querySelectorAll('b').length,
  }));
  assert.deepEqual(latest, { title: '0.4.23', badge: true, bullets: ['新增\u00a0<b>粗体</b>不会变成标签', '第二条要点', '第三条'],
    paragraphs: ['普通段落', '最后一段'], bold: 0 });
  assert.deepEqual(await page.$$eval('#mine-notices .notice-latest ul', (uls) => uls.map((u) => u.children.length)), [1, 2]);
  assert.equal(await page.$$eval('#mine-notices .notice-row', (r) => r.length), 19);
  assert.match(await page.textContent('#mine-notices'), /历史公告/);
  const row = page.locator('#mine-notices .notice-row').first();
  assert.equal(await row.locator('.notice-preview').textContent(), '第 22 版改进');
  await row.getByRole('button', { name: '查看详情' }).click();
  assert.equal(await row.locator('.notice-toggle').textContent(), '收起');
  assert.deepEqual(await row.locator('li').allTextContents(), ['第 22 版改进', '修复问题']);
  await row.getByRole('button', { name: '收起' }).click();
  assert.equal(await row.locator('.notice-body').isVisible(), false);
  // An empty notice text reads "暂无更新说明".
  await page.locator('#mine-notices .notice-row').nth(4).getByRole('button', { name: '查看详情' }).click();
  assert.match(await page.locator('#mine-notices .notice-row').nth(4).textContent(), /暂无更新说明/);

  // The last page, asked by keyboard: the first notice just added takes the focus, in view.
  await page.focus('#mine-notices-more');
  await takesKeys(page);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#mine-notices .notice-row').length === 22);
  assert.equal(await page.isVisible('#mine-notices-more'), false);
  await page.waitForFunction(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    return a.closest('.notice-row') === document.querySelectorAll('#mine-notices .notice-row')[19] && r.top >= 0 && r.bottom <= innerHeight;
  }, null, { timeout: limit(10000) });
  assert.equal(await page.textContent('#mine-notices-total'), '共 23 条');

  // The update check finds 0.6.0; it is not a package, so it opens its page.
  assert.equal(await page.textContent('#update-status-text'), '点「检测更新」查看有没有新版本');
  await page.click('#check-update-button');
  await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
  assert.equal(await page.textContent('#update-status-text'), '发现新版本 0.6.0');
  assert.equal(await page.textContent('#desktop-update-confirm-title'), '更新客户端');
  assert.equal(await page.textContent('#desktop-update-confirm-message'), '将打开 0.6.0 的下载页面。');
  assert.equal(await page.textContent('#desktop-update-accept'), '前往下载');
  // Asked by a press, it starts on 取消: a second Enter opens nothing.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'desktop-update-cancel');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'desktop-update-accept');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#desktop-update-confirm', { state: 'hidden' });
  await page.waitForFunction(() => !document.getElementById('check-update-button').disabled && document.getElementById('check-update-button').getAttribute('aria-disabled') !== 'true');
  assert.deepEqual(await page.evaluate(() => window.__tavio.app.TestOpened()), []);
  // The focus is back where the user was: on "检测更新".
  assert.equal(await page.evaluate(() => document.activeElement.id), 'check-update-button');

  await page.click('#check-update-button');
  await page.click('#desktop-update-accept');
  // The browser road cannot open the system browser: it says so and names the page.
  await waitToast(page, '无法打开系统浏览器，请手动访问：https://example.com/download/tavio-0.6.0.tar.gz');
  // The address stays in the update line after the toast has gone.
  assert.equal(await page.textContent('#update-status-text'), '当前为浏览器访问模式，无法打开系统浏览器，请手动访问：https://example.com/download/tavio-0.6.0.tar.gz');
  assert.deepEqual(await page.evaluate(() => window.__tavio.app.TestOpened()), ['https://example.com/download/tavio-0.6.0.tar.gz']);
  if (artifacts) await page.screenshot({ path: path.join(artifacts, 'mine-notices.png'), fullPage: true });

  // The progress dialog fed by the shell's event: an unknown length is "下载中".
  await page.evaluate(() => openDesktopUpdateModal());
  await page.waitForSelector('#desktop-update-modal:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-modal-title'), '正在更新客户端');
  const emit = (p) => page.evaluate((r) => window.__tavio._emit('desktop-update-progress', r), p);
  await emit({ active: true, stage: 'download', done: 4096, total: 0, percent: 0, message: '正在下载更新包', error: '' });
  assert.equal(await page.textContent('#desktop-update-percent'), '下载中');
  assert.equal(await page.$eval('#desktop-update-bar', (b) => b.hasAttribute('value')), false, 'indeterminate');
  // An unknown length is drawn as a moving bar, unlike the still, empty track of 0 %.
  const look = () => page.$eval('#desktop-update-bar', (b) => {
    const s = getComputedStyle(b);
    return { moving: s.animationName !== 'none' && s.animationPlayState === 'running', picture: s.backgroundImage !== 'none' };
  });
  assert.deepEqual(await look(), { moving: true, picture: true });
  await emit({ active: true, stage: 'download', done: 45, total: 100, percent: 40, message: '正在下载更新包', error: '' });
  assert.equal(await page.textContent('#desktop-update-percent'), '40%');
  assert.deepEqual(await look(), { moving: false, picture: false }, 'a known length shows its part done');
  await emit({ active: false, stage: '', done: 0, total: 0, percent: 0, message: '', error: '' });
  assert.equal(await page.textContent('#desktop-update-percent'), '40%', 'an inactive record is not shown');
  assert.equal(await page.isVisible('#desktop-update-close'), false);
  await emit({ active: true, stage: 'error', done: 0, total: 0, percent: 0, message: '更新失败', error: '更新包校验失败' });
  assert.equal(await page.textContent('#desktop-update-text'), '更新包校验失败');
  assert.equal(await page.textContent('#desktop-update-modal-title'), '更新失败');
  await page.click('#desktop-update-close');
  await page.waitForSelector('#desktop-update-modal', { state: 'hidden' });

  // The storage card: the path, a move that lands the files, and a cancelled choice.
  const oldRoot = path.join(program.home, 'storage');
  assert.equal(await page.textContent('#storage-path-text'), oldRoot);
  assert.match(await page.textContent('#mine-storage-size'), /^已占用 \d+\.\d\d MB$/);
  mkdirSync(path.join(oldRoot, 'projects', 'p1'), { recursive: true });
  writeFileSync(path.join(oldRoot, 'projects', 'p1', 'clip.txt'), 'frames');
  await page.click('#open-storage-folder-button');
  await waitToast(page, `打开目录失败：当前为浏览器访问模式，无法打开文件管理器：${oldRoot}`);
  // A folder inside it is named as a folder of that place, not by its machine path;
  // another long one is cut to its start and its end.
  const refusal = (folder) => page.evaluate(async (f) => {
    try { await getGoApp().OpenFolder(f); return 'opened'; } catch (e) { return e.message; }
  }, folder);
  assert.equal(await refusal(path.join(oldRoot, 'projects', 'p1')),
    `当前为浏览器访问模式，无法打开文件管理器：这个文件夹在存放位置 ${oldRoot} 中`);
  const deep = path.join(program.home, 'd'.repeat(200), 'folder');
  mkdirSync(deep, { recursive: true });
  assert.equal(await refusal(deep), `当前为浏览器访问模式，无法打开文件管理器：${deep.slice(0, 80)}…${deep.slice(-79)}`);

  await page.evaluate(() => window.__tavio.app.TestQueueDialogAnswers(['']));
  await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
  await page.click('#change-storage-button');
  await page.waitForFunction(() => !document.getElementById('change-storage-button').disabled &&
    document.getElementById('change-storage-button').textContent === '更改位置');
  assert.equal(await toasts(page), '', 'a cancelled choice shows nothing');
  assert.equal(await page.textContent('#storage-path-text'), oldRoot);

  const newRoot = path.join(program.home, 'moved', 'root');
  await page.evaluate((p) => window.__tavio.app.TestQueueDialogAnswers([p]), newRoot);
  await page.click('#change-storage-button');
  await waitToast(page, '存储数据已安全复制；旧目录保留用于人工确认');
  assert.equal(await page.textContent('#storage-path-text'), newRoot);
  assert.equal(readFileSync(path.join(newRoot, 'projects', 'p1', 'clip.txt'), 'utf8'), 'frames');
  assert.ok(existsSync(path.join(oldRoot, 'projects', 'p1', 'clip.txt')), 'the old folder stays');
  assert.equal(await page.evaluate(() => window.__tavio.app.GetStoragePath()), newRoot);

  // A second move into a folder that holds data is refused with the program's words.
  mkdirSync(path.join(program.home, 'busy', 'temp'), { recursive: true });
  writeFileSync(path.join(program.home, 'busy', 'temp', 'x'), 'x');
  await page.evaluate((p) => window.__tavio.app.TestQueueDialogAnswers([p]), path.join(program.home, 'busy'));
  await page.click('#change-storage-button');
  await waitToast(page, '目标目录 temp 已有数据');
  assert.equal(await page.textContent('#storage-path-text'), newRoot);
  if (artifacts) await page.screenshot({ path: path.join(artifacts, 'mine-storage.png'), fullPage: true });
  assert.deepEqual(errors, []);
});

test('a forced release offered at start cannot be dismissed, and its failure leaves the program answering', async () => {
  const server = await startDemoServer({
    releases: {
      latest: { ...release(60), version_name: '0.6.0', force_update: true, sha256: ZIP_SHA,
        download_url: 'https://127.0.0.1/api/v1/downloads/tavio-ai-drama-0.6.0-linux-amd64.zip' },
      notices: [],
    },
  });
  cleanups.push(() => server.stop());
  const program = await start({ env: { TAVIO_CLIENT_SERVER_URL: server.url } });
  const { page, errors } = await openPage(program);

  await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-confirm-title'), '需要更新客户端');
  assert.equal(await page.textContent('#desktop-update-confirm-message'), '将下载并安装 0.6.0，完成后客户端将自动重启。');
  assert.equal(await page.textContent('#desktop-update-accept'), '立即更新');
  assert.equal(await page.isVisible('#desktop-update-cancel'), false);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  await page.mouse.click(20, 20);
  assert.equal(await page.isVisible('#desktop-update-confirm'), true, 'Escape, Tab and a click outside keep it');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'desktop-update-accept');
  if (artifacts) await page.screenshot({ path: path.join(artifacts, 'mine-forced-update.png') });

  // This edition does not update itself: the progress dialog reports the failure.
  await page.click('#desktop-update-accept');
  await page.waitForSelector('#desktop-update-close:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-text'), '当前客户端不支持在线更新');
  assert.equal(await page.textContent('#desktop-update-modal-title'), '更新失败');
  await page.click('#desktop-update-close');
  assert.equal(await page.evaluate(() => window.__tavio.app.GetVersion()), 'v0.5.49');

  // The notices list of a server without notices.
  await page.evaluate(() => window.navigateTo('mine'));
  await page.waitForFunction(() => document.getElementById('mine-notices').textContent === '暂无公告');
  assert.equal(await page.textContent('#mine-notices-total'), '');
  assert.deepEqual(errors, []);
});

test('a forced release that is not a package names its download address to open by hand', async () => {
  const url = 'https://example.com/download/tavio-0.7.0.tar.gz';
  const server = await startDemoServer({
    releases: { latest: { ...release(70), version_name: '0.7.0', force_update: true, download_url: url }, notices: [] },
  });
  cleanups.push(() => server.stop());
  const program = await start({ env: { TAVIO_CLIENT_SERVER_URL: server.url } });
  const { page, errors } = await openPage(program);
  await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-accept'), '前往下载');
  await page.click('#desktop-update-accept');
  await waitToast(page, `无法打开系统浏览器，请手动访问：${url}`);
  assert.match(await page.textContent('#update-status-text'), new RegExp('请手动访问：' + url.replace(/[.]/g, '\\.')));
  assert.deepEqual(errors, []);
});

test('without a reachable server the start shows no update prompt, and the check and notices say so', async () => {
  const program = await start({ env: { TAVIO_CLIENT_SERVER_URL: 'http://127.0.0.1:9' } });
  const { page, errors } = await openPage(program);
  await page.evaluate(() => window.navigateTo('mine'));
  await page.waitForFunction(() => document.getElementById('mine-notices').textContent === '服务不可用，公告暂不可获取');
  assert.equal(await page.isVisible('#desktop-update-confirm'), false, 'a failed check at start shows nothing');
  await page.click('#check-update-button');
  await page.waitForFunction(() => document.getElementById('update-status-text').dataset.state === 'error');
  assert.match(await page.textContent('#update-status-text'), /^检测失败：/);
  assert.equal(await page.textContent('#check-update-button'), '检测更新');
  assert.equal(await page.isVisible('#desktop-update-confirm'), false);

  // The account menu's 检测更新 by keyboard, from another page: the check
  // of 我的 runs, and its button, which takes the focus, is in view, though
  // it stands far down the page (as below a long list of notices).
  await page.evaluate(() => { document.getElementById('mine-notices').style.minHeight = '2400px'; });
  await page.evaluate(() => window.navigateTo('home'));
  await page.waitForFunction(() => appState.currentView === 'home');
  await page.evaluate(() => document.getElementById('update-status-text').removeAttribute('data-state'));
  await page.focus('#account-menu-button');
  await takesKeys(page);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#menu-check-update', { state: 'visible' });
  await page.focus('#menu-check-update');
  await takesKeys(page);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('update-status-text').dataset.state === 'error');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'check-update-button', null, { timeout: limit(10000) });
  const seen = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.equal(seen, true, 'the focused 检测更新 is in view');
  assert.deepEqual(errors, []);
});

// ---- the cloud edition's own update, over TLS with a test authority ----

// A port that was free a moment ago (the listener takes it right after).
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k += 1) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A ZIP archive holding one stored entry.
function zipOne(name, data) {
  const n = Buffer.from(name);
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(n.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
  central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
  central.writeUInt16LE(n.length, 28);
  const end = Buffer.alloc(22);
  const centralAt = local.length + n.length + data.length;
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + n.length, 12); end.writeUInt32LE(centralAt, 16);
  return Buffer.concat([local, n, data, central, n, end]);
}

function testAuthority(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=Tavio Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', 'ca.key', '-out', 'ca.crt']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr']);
  writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'ext.cnf', '-out', 'server.crt']);
}

test('a cloud-edition update that cannot replace the program shows "更新失败" and the program keeps answering', async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'tavio-update-'));
  cleanups.push(() => rmSync(work, { recursive: true, force: true }));
  testAuthority(work);
  const name = 'tavio-ai-drama-0.6.0-linux-amd64.zip';
  mkdirSync(path.join(work, 'downloads'));
  const pkg = zipOne('tavio-ai-drama', Buffer.from('#!/bin/sh\necho new program\n'));
  writeFileSync(path.join(work, 'downloads', name), pkg);
  const sha = createHash('sha256').update(pkg).digest('hex');

  // The release names the TLS listener's address, so its port is chosen first.
  const tls = `https://127.0.0.1:${await freePort()}`;
  const server = await startDemoServer({ releases: { latest: { ...release(60), version_name: '0.6.0', sha256: sha,
    download_url: `${tls}/api/v1/downloads/${name}` }, notices: [] } }, {
    TAVIO_TLS_ADDR: new URL(tls).host, TAVIO_TLS_CERT_FILE: path.join(work, 'server.crt'),
    TAVIO_TLS_KEY_FILE: path.join(work, 'server.key'), TAVIO_DOWNLOADS_DIR: path.join(work, 'downloads'),
  });
  cleanups.push(() => server.stop());

  // A copy of the program, so that its update touches nothing of the build; a
  // folder where its replacement must be written makes the replacement fail.
  const bin = path.join(work, 'bin');
  mkdirSync(bin);
  const programFile = path.join(bin, 'tavio-ai-drama-test');
  copyFileSync(distBin('tavio-ai-drama-test'), programFile);
  chmodSync(programFile, 0o755);
  mkdirSync(programFile + '.new');
  const before = createHash('sha256').update(readFileSync(programFile)).digest('hex');

  const program = await start({ env: { TAVIO_TEST_BUILTIN_SERVER_URL: tls,
    TAVIO_TEST_BUILTIN_CA: readFileSync(path.join(work, 'ca.crt')).toString('base64') } }, programFile);
  const { page, errors } = await openPage(program);
  // Signed out, the release is still offered (the release calls need no session);
  // the page's own update flow runs for the release the check found.
  await page.waitForSelector('#modal-login:not(.hidden)');
  await page.evaluate(async () => {
    const check = await getGoApp().CheckDesktopUpdate();
    window.__flow = applyDesktopRelease(check.release).catch((e) => e.message);
  });
  await page.waitForSelector('#desktop-update-confirm:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-confirm-message'), '将下载并安装 0.6.0，完成后客户端将自动重启。');
  await page.click('#desktop-update-accept');
  await page.waitForSelector('#desktop-update-close:not(.hidden)');
  assert.equal(await page.textContent('#desktop-update-modal-title'), '更新失败');
  assert.match(await page.textContent('#desktop-update-text'), /\.new/, 'the cause names the blocked file');
  const progress = await page.evaluate(() => window.__tavio.app.GetDesktopUpdateProgress());
  assert.equal(progress.stage, 'error');
  assert.equal(progress.message, '更新失败');
  if (artifacts) await page.screenshot({ path: path.join(artifacts, 'mine-update-failed.png') });
  await page.click('#desktop-update-close');
  assert.equal(await page.evaluate(() => window.__tavio.app.GetVersion()), 'v0.5.49');
  assert.equal(createHash('sha256').update(readFileSync(programFile)).digest('hex'), before, 'the program is unchanged');
  assert.equal(program.child.exitCode, null, 'the program keeps running');
  assert.deepEqual(errors, []);
});

test('before sign-in the cloud edition keeps the media-tools panel hidden', async () => {
  const program = await start({ env: { TAVIO_TEST_BUILTIN_SERVER_URL: 'https://127.0.0.1:9' } });
  const { page, errors } = await openPage(program);
  await page.waitForSelector('#media-tools-download[data-state="waiting_activation"]', { state: 'attached' });
  assert.equal(await page.isVisible('#media-tools-download'), false);
  assert.deepEqual(errors, []);
});
