// The works page, the AI progress card, the first-visit tours and the worked
// examples in headless Chromium on the browser road, over the real program
// and a demo server of its own (loopback, free port).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openOverDemoServer, signIn, makePNG, makeClip } from './demo_server.mjs';
import { takesKeys, waitUntil } from './harness.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

let opened;
let page;
let media;

before(async () => {
  opened = await openOverDemoServer('tavio-works-media-');
  ({ page, media } = opened);
});

after(async () => {
  if (!opened) return;
  const { exit, pageErrors } = await opened.end();
  assert.equal(exit.code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

const worksText = () => page.evaluate(() => document.getElementById('page-works').textContent);
const cardTitles = () => page.$$eval('#works-list .works-card', (cards) => cards.map((c) => [c.querySelector('.works-card-title').textContent, c.querySelector('.works-card-label').textContent]));

// Holds the bridge calls of the named methods until the returned release is called.
async function hold(methods) {
  let release;
  const gate = new Promise((r) => { release = r; });
  const routes = [];
  for (const m of methods) {
    const url = `**/__tavio/call/${m}`;
    const handler = async (route) => {
      await gate;
      await route.continue().catch(() => {});
    };
    await page.route(url, handler);
    routes.push([url, handler]);
  }
  return async () => {
    release();
    for (const [url, handler] of routes) await page.unroute(url, handler);
  };
}

async function go(view) {
  assert.equal(await page.evaluate((v) => navigateTo(v), view), true, view);
}

test('a new user finds the empty works page and its way to start', async () => {
  await page.click('#design-header [data-design-route="works"]');
  await page.waitForFunction(() => document.getElementById('page-works').textContent.includes('你的第一件作品'));
  assert.equal(await page.evaluate(() => document.getElementById('works-status').textContent), '');
  await page.locator('#page-works').getByRole('button', { name: '去创作', exact: true }).click();
  await page.waitForFunction(() => appState.currentView === 'home');
});

test('the works page lists drafts and projects in order, reopens them, and survives one failing list', async () => {
  const png = makePNG(path.join(media, 'frame.png'));
  const clip = makeClip(path.join(media, 'episode01.mp4'));
  const made = await page.evaluate(async ({ png64, clipPath }) => {
    const app = getGoApp();
    TavioWorks.save('image', '海边的猫', { purpose: 'design-image', idea: '海边的猫', prompt: '', settings: { ratio: '16:9', style: 'realistic' } });
    TavioWorks.save('copy', '早餐店文案', { idea: '早餐' });
    // An entry of an unknown kind and one without data are not listed.
    const key = 'tavio:works:v2:local';
    const list = JSON.parse(localStorage.getItem(key));
    list.push({ id: 'x1', kind: 'audio', title: '未知类型', data: {}, updated: 1 }, { id: 'x2', kind: 'image', title: '没有数据', updated: 1 });
    localStorage.setItem(key, JSON.stringify(list));
    const lesson = await app.StartTeachingExample();
    const free = await app.CreateFreeDrama('自由的猫');
    const video = await app.CreateVideoFromBrief({ purpose: 'animate-image', idea: '头发被风吹动', prompt: '人物保持原姿势', references: ['first-frame'],
      image_data_urls: ['data:image/png;base64,' + png64], ratio: '16:9', duration: 5 });
    const series = await app.CreateDramaSeries('重生之我是总裁', clipPath);
    return { lesson: lesson.id, free: free.id, video: video.id, series: series.id, lessonTitle: lesson.title, videoTitle: video.title };
  }, { png64: readFileSync(png).toString('base64'), clipPath: clip });

  await go('works');
  await page.waitForFunction(() => document.querySelectorAll('#works-list .works-card').length === 6);
  assert.deepEqual(await cardTitles(), [
    ['早餐店文案', '写文案草稿'],
    ['海边的猫', '生图草稿'],
    // The teaching list is newest first.
    ['自由的猫', '漫剧制作项目'],
    [made.lessonTitle, '教学练习'],
    [made.videoTitle, '视频制作项目'],
    ['重生之我是总裁', '爆款引流剧集'],
  ]);
  assert.doesNotMatch(await worksText(), /未知类型|没有数据/);
  const undated = await page.$$eval('#works-list .works-card', (cards) => cards.filter((c) => !/更新于 \d/.test(c.textContent))
    .map((c) => c.querySelector('.works-card-title').textContent));
  assert.deepEqual(undated, [], 'every card says when it was last changed');
  assert.equal(await page.textContent('#works-status'), '');
  await page.screenshot({ path: path.join(artifacts, 'works-page.png') });

  // One list failing alone: the others stand, with the partial line.
  await page.route('**/__tavio/call/ListCreationVideos', (route) => route.abort());
  await go('home');
  await go('works');
  await page.waitForFunction(() => document.getElementById('works-status').textContent.includes('部分本机作品暂时无法读取'));
  assert.deepEqual((await cardTitles()).map((c) => c[1]), ['写文案草稿', '生图草稿', '漫剧制作项目', '教学练习', '爆款引流剧集']);
  await page.unroute('**/__tavio/call/ListCreationVideos');

  // Unreadable drafts count as a failed read, not as no drafts.
  await page.evaluate(() => localStorage.setItem('tavio:works:v2:local', '{broken'));
  await go('home');
  await go('works');
  await page.waitForFunction(() => document.getElementById('works-status').textContent.includes('部分本机作品暂时无法读取'));
  assert.equal((await cardTitles()).length, 4);
  await page.evaluate(() => localStorage.removeItem('tavio:works:v2:local'));
  await page.evaluate(() => TavioWorks.save('image', '海边的猫', { purpose: 'design-image', idea: '海边的猫', prompt: '' }));

  // Each card reopens the page where it was made.
  const reopen = async (title, view, check) => {
    await go('home');
    await go('works');
    await page.waitForFunction(() => document.querySelectorAll('#works-list .works-card').length === 5);
    await page.locator('#works-list .works-card', { hasText: title }).locator('button').click();
    await page.waitForFunction((v) => appState.currentView === v, view);
    if (check) await page.waitForFunction(check);
  };
  await reopen('海边的猫', 'creation-image', () => (document.getElementById('creation-idea') || {}).value === '海边的猫');
  await reopen(made.lessonTitle, 'creation-teaching', () => document.getElementById('page-creation-teaching').textContent.includes('流程示例'));
  await reopen('自由的猫', 'hot-home', () => document.getElementById('page-hot-home').textContent.includes('自由的猫'));
  await page.locator('#page-hot-home').getByRole('button', { name: '返回', exact: true }).click();
  await page.waitForFunction(() => appState.currentView === 'works');
  await reopen('重生之我是总裁', 'drama-series');

  // 打开 pressed twice by Enter while the series is read: it is busy, and reads once.
  await go('home');
  await go('works');
  await page.waitForFunction(() => document.querySelectorAll('#works-list .works-card').length === 5);
  const reads = [];
  const counted = (r) => { if (/\/__tavio\/call\/(GetDramaSeries|GetStoragePath)$/.test(r.url())) reads.push(r.url().split('/').pop()); };
  page.on('request', counted);
  const release = await hold(['GetDramaSeries']);
  const opener = page.locator('#works-list .works-card', { hasText: '重生之我是总裁' }).locator('button');
  await opener.focus();
  await takesKeys(page);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  assert.equal(await opener.getAttribute('aria-busy'), 'true', '打开 is busy while the series is read');
  // A call made after the presses: once it is sent, so is every read they made.
  await page.evaluate(() => { getGoApp().GetStoragePath(); });
  for (const end = Date.now() + 10000; !reads.includes('GetStoragePath') && Date.now() < end;) await page.waitForTimeout(20);
  await release();
  await page.waitForFunction(() => appState.currentView === 'drama-series');
  page.off('request', counted);
  assert.deepEqual(reads.slice(0, reads.indexOf('GetStoragePath')), ['GetDramaSeries'], 'one read for two presses');

  // A project deleted after the list was drawn: its card says why it does
  // not open, in red in the status line, the user stays on the list, and
  // the list read again no longer has the card.
  // The series' episode is imported in the background: a series is deleted once that ended.
  await waitUntil(() => page.evaluate((id) => getGoApp().GetDramaSeries(id).then((d) => d.series.analysis_status !== 'importing'),
    made.series), 60000, 'the series\' import ended');
  const gone = [
    [made.videoTitle, 'GetStudioProject', made.video, 'DeleteProject'],
    ['重生之我是总裁', 'GetDramaSeries', made.series, 'DeleteDramaSeries'],
    ['自由的猫', 'GetHotDrama', made.free, 'DeleteProject'],
    [made.lessonTitle, 'GetHotDrama', made.lesson, 'DeleteProject'],
  ];
  for (const [i, [title, read, id, remove]] of gone.entries()) {
    await go('home');
    await go('works');
    await page.waitForFunction((t) => [...document.querySelectorAll('#works-list .works-card-title')].some((e) => e.textContent === t), title);
    // A delete goes once the import's end is recorded; until then it is refused with the import's sentence.
    await waitUntil(() => page.evaluate(([m, pid]) => getGoApp()[m](pid).then(() => true, (e) => {
      if (e.message === '正在导入视频，完成后才能删除') return false;
      throw e;
    }), [remove, id]), 60000, `${title}: the delete`);
    const said = await page.evaluate(([m, pid]) => getGoApp()[m](pid).then(() => 'read', (e) => e.message), [read, id]);
    assert.notEqual(said, 'read', `${title}: the project is gone`);
    await page.locator('#works-list .works-card', { hasText: title }).locator('button').click();
    await page.waitForFunction(() => document.getElementById('works-status').dataset.error === 'true');
    const line = await page.$eval('#works-status', (e) => ({ text: e.textContent, colour: getComputedStyle(e).color }));
    assert.deepEqual(line, { text: said, colour: 'rgb(225, 29, 72)' }, title);
    assert.equal(await page.evaluate(() => appState.currentView), 'works', title);
    await page.waitForFunction((n) => document.querySelectorAll('#works-list .works-card').length === n, 4 - i);
    assert.ok(!(await cardTitles()).some(([t]) => t === title), `${title}: the card is gone`);
    assert.deepEqual(await page.$eval('#works-status', (e) => [e.textContent, e.dataset.error]), [said, 'true'], `${title}: the reason stays`);
  }
});

test('signing in as another user while the page loads drops the late results', async () => {
  await signIn(page, '13800000001');
  await page.evaluate(() => TavioWorks.save('copy', '甲的草稿', { idea: 'a' }));
  await go('home');
  await page.evaluate(() => {
    window.__seen = new Set();
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('#works-list .works-card-title')) window.__seen.add(t.textContent);
    }).observe(document.getElementById('page-works'), { childList: true, subtree: true });
  });
  const release = await hold(['ListTeachingProjects', 'ListCreationVideos', 'GetDramaLibrary']);
  await go('works');
  await page.waitForFunction(() => document.getElementById('works-status').textContent === '正在读取本机作品');
  // The second user's drafts are already on this machine.
  await page.evaluate(() => localStorage.setItem('tavio:works:v2:13800000002',
    JSON.stringify([{ id: 'b1', kind: 'copy', title: '乙的草稿', data: { idea: 'b' }, updated: Date.now() }])));
  await signIn(page, '13800000002');
  await release();
  await page.waitForFunction(() => window.__seen.has('乙的草稿'));
  const seen = await page.evaluate(() => [...window.__seen]);
  assert.ok(!seen.includes('甲的草稿'), `the first user's drafts never show: ${seen}`);
  assert.match(await worksText(), /乙的草稿/);
});

test('overlapping model calls keep one card until both settle, with the later title', async () => {
  const ids = await page.evaluate(async () => {
    const app = getGoApp();
    return [(await app.CreateHotDrama('', '雨夜的便利店')).id, (await app.CreateHotDrama('', '屋顶上的猫')).id];
  });
  const releaseFirst = await hold(['GenerateHotDrama']);
  const releaseSecond = await hold(['GenerateHotDramaEpisode']);
  await page.evaluate((pid) => {
    const api = TavioDrama.context.api();
    window.__first = api.GenerateHotDrama(pid).then(() => 'ok', (e) => 'failed: ' + e.message);
  }, ids[0]);
  await page.waitForSelector('#ai-progress-card');
  const first = await page.evaluate(() => {
    const c = document.getElementById('ai-progress-card');
    return { title: c.querySelector('[data-part="title"]').textContent, top: c.matches(':popover-open'), stages: c.querySelectorAll('li').length };
  });
  assert.deepEqual(first, { title: 'AI 正在写系列和第 1 集', top: true, stages: 4 });
  await page.waitForFunction(() => /^已用 \d+ 秒 · 通常 30–90 秒$/.test(document.querySelector('#ai-progress-card [data-part="time"]').textContent));
  await page.screenshot({ path: path.join(artifacts, 'ai-progress-card.png') });

  await page.evaluate((pid) => {
    window.__second = TavioDrama.context.api().GenerateHotDramaEpisode(pid).then(() => 'ok', (e) => 'failed: ' + e.message);
  }, ids[1]);
  await page.waitForFunction(() => document.querySelector('#ai-progress-card [data-part="title"]').textContent === 'AI 正在写下一集');
  assert.equal(await page.locator('#ai-progress-card').count(), 1);

  // The later call fails (the project has no series): the card stays for the first.
  await releaseSecond();
  assert.match(await page.evaluate(() => window.__second), /^failed: /);
  assert.equal(await page.locator('#ai-progress-card').count(), 1);
  assert.equal(await page.textContent('#ai-progress-card [data-part="title"]'), 'AI 正在写下一集');
  assert.ok(Number((await page.textContent('#ai-progress-card [data-part="percent"]')).replace('%', '')) <= 92);

  await releaseFirst();
  assert.equal(await page.evaluate(() => window.__first), 'ok');
  await page.waitForFunction(() => {
    const c = document.getElementById('ai-progress-card');
    return !c || c.querySelector('[data-part="time"]').textContent === '完成';
  });
  await page.waitForSelector('#ai-progress-card', { state: 'detached' });
  const series = await page.evaluate(async (pid) => (await getGoApp().GetHotDrama(pid)).document.series, ids[0]);
  assert.ok(series && series.title, 'the model wrote the series');
});

test('a failing model call removes the card at once; other methods pass through without a card', async () => {
  const out = await page.evaluate(async () => {
    const api = TavioDrama.context.api();
    const app = getGoApp();
    const same = api.GetVersion === app.GetVersion && api === TavioDrama.context.api() && 'GetVersion' in api;
    const version = await api.GetVersion();
    const noCard = !document.getElementById('ai-progress-card');
    let error = '';
    try {
      await api.GenerateHotDramaStoryboard('proj_missing', 1, 0);
    } catch (e) {
      error = e.message;
    }
    return { same, version, noCard, error, cardAfter: !!document.getElementById('ai-progress-card') };
  });
  assert.equal(out.same, true);
  assert.match(out.version, /^v\d/);
  assert.equal(out.noCard, true);
  assert.notEqual(out.error, '');
  assert.equal(out.cardAfter, false);
  const curve = await page.evaluate(async () => {
    const g = await import('/src/shared/guide.js');
    return {
      f: [0, 30, 600].map((t) => Math.round(g.progressFraction(t, 60) * 1000) / 1000),
      stage: [g.stageIndex(0, 4), g.stageIndex(0.46, 4), g.stageIndex(0.92, 4)],
      kinds: ['outline', 'risk', 'other'].map((k) => g.taskFor('GenerateDramaVideo', ['v', 1, k]).title),
      none: g.taskFor('GetVersion'),
    };
  });
  assert.deepEqual(curve.f, [0, 0.52, 0.92]);
  assert.deepEqual(curve.stage, [0, 2, 3]);
  assert.deepEqual(curve.kinds, ['AI 正在写梗概和剧本', 'AI 正在做风险检查', 'AI 正在处理']);
  assert.equal(curve.none, null);
});

test('a library tour shows on the first visit only, and 看引导 shows it again', async () => {
  await go('viral-drama');
  await page.waitForSelector('#tavio-tour');
  const steps = [];
  for (let i = 0; i < 4; i += 1) {
    steps.push(await page.evaluate(() => {
      const t = document.getElementById('tavio-tour');
      const tip = t.querySelector('[data-part="tip"]');
      return [t.querySelector('h3').textContent, t.querySelector('[data-part="count"]').textContent, tip.dataset.place, t.querySelector('[data-part="cutout"]').hidden];
    }));
    if (i === 0) await page.screenshot({ path: path.join(artifacts, 'tour-viral-drama.png') });
    await page.locator('#tavio-tour').getByRole('button', { name: i === 3 ? '知道了' : '下一步' }).click();
  }
  assert.deepEqual(steps.map((s) => s.slice(0, 2)), [
    ['这个功能是做什么的', '1 / 4'], ['一共几步', '2 / 4'], ['从这里开始', '3 / 4'], ['不会用？先看示例', '4 / 4'],
  ]);
  assert.ok(steps.every((s) => s[3] === false), 'every step cuts out its target');
  await page.waitForSelector('#tavio-tour', { state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('tavio-tour:viral-drama')), '1');

  await go('home');
  await go('viral-drama');
  await page.waitForSelector('#page-viral-drama [data-tour="help"]');
  // Longer than the tour's delay: a seen page shows no tour.
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('#tavio-tour').count(), 0);
  await page.locator('#page-viral-drama').getByRole('button', { name: '看引导', exact: true }).click();
  await page.waitForSelector('#tavio-tour');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#tavio-tour', { state: 'detached' });
});

test('the worked example walks its steps with the rail; the hot-drama one starts a project', async () => {
  await page.locator('#page-viral-drama').getByRole('button', { name: '看示例', exact: true }).click();
  await page.waitForSelector('#tavio-demo');
  assert.equal(await page.textContent('#tavio-demo [data-part="count"]'), '第 1 步 / 共 5 步');
  await page.locator('#tavio-demo .demo-rail').getByRole('button', { name: '4. 分镜', exact: true }).click();
  assert.equal(await page.textContent('#tavio-demo [data-part="count"]'), '第 4 步 / 共 5 步');
  assert.equal(await page.locator('#tavio-demo .demo-block[data-kind="shots"]').count(), 1);
  await page.screenshot({ path: path.join(artifacts, 'worked-example.png') });
  await page.locator('#tavio-demo').getByRole('button', { name: '下一步', exact: true }).click();
  assert.equal(await page.locator('#tavio-demo .demo-block[data-kind="art"] svg').count(), 1);
  assert.equal(await page.locator('#tavio-demo >> text=用这个示例开始').count(), 0);
  await page.locator('#tavio-demo').getByRole('button', { name: '我也做一个', exact: true }).click();
  await page.waitForSelector('#tavio-demo', { state: 'detached' });

  await page.evaluate(() => { TavioGuide.demo('hot-drama'); });
  await page.waitForSelector('#tavio-demo');
  const kinds = new Set();
  for (;;) {
    for (const k of await page.$$eval('#tavio-demo .demo-block', (b) => b.map((x) => x.dataset.kind))) kinds.add(k);
    if (await page.locator('#tavio-demo >> text=用这个示例开始').count()) break;
    await page.locator('#tavio-demo').getByRole('button', { name: '下一步', exact: true }).click();
  }
  assert.deepEqual([...kinds].sort(), ['art', 'list', 'shots', 'text']);
  const pair = await page.evaluate(async () => {
    const { demos } = await import('/src/shared/demos.js');
    return Object.keys(demos).sort();
  });
  assert.deepEqual(pair, ['char-replace', 'hot-drama', 'img-to-video', 'long-video', 'prod-replace', 'video-clone', 'viral-drama']);
  await page.locator('#tavio-demo').getByRole('button', { name: '用这个示例开始', exact: true }).click();
  await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('凌晨四点的早餐摊'));
  const doc = await page.evaluate(async () => {
    const list = await getGoApp().ListProjects('hot-drama');
    const p = list.find((x) => x.title === '凌晨四点的早餐摊');
    return (await getGoApp().GetHotDrama(p.id)).document;
  });
  assert.equal(doc.topic.word, '凌晨四点的早餐摊');
  assert.equal(doc.series.characters.length, 3);
  assert.equal(doc.series.outline.length, 3);
  assert.equal(doc.episodes.length, 1);
  assert.equal(doc.episodes[0].title, '第一碗豆浆');
  assert.deepEqual(doc.episodes[0].shots.map((s) => s.duration_seconds), [5, 6, 5]);
  assert.ok(doc.episodes[0].shots.every((s) => s.id && s.prompt && s.line));
  await page.screenshot({ path: path.join(artifacts, 'hot-drama-from-example.png') });
});
