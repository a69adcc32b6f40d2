// The comic-drama project page in headless Chromium on the browser road, over
// the program's real methods and database: the series tab of a new project,
// saving an edit, a refused model action, a model step of another tab that
// locks the project, reopening on the last episode, the
// padding and button gaps of the drama pages at both window sizes, and the
// Doubao window hidden under the page's overlays and placed again after them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distBin, fetchInFull, launchChromium, limit, loadPlaywright, skipTours, startProgram } from './harness.mjs';
import { holdCall } from './record_edits.mjs';

let program;
let browser;
let page;
const pageErrors = [];

before(async () => {
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'));
  browser = await launchChromium(chromium);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // The tests walk the pages, not their tours: on a slow machine a library's
  // first-visit tour would open over the next step.
  await skipTours(context);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(program.url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
});

after(async () => {
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

// A hot-drama project saved with the given series title and episodes; answers its id.
const savedProject = (topic, title, episodes) => page.evaluate(async ([t, name, eps]) => {
  const app = getGoApp();
  const p = await app.CreateHotDrama('', t);
  await app.SaveHotDrama(p.id, {
    request: '',
    series: { title: name, genre: '', logline: '', world: '', style: '', characters: [], outline: [] },
    episodes: eps,
  });
  return p.id;
}, [topic, title, episodes]);

const pageText = () => page.evaluate(() => document.getElementById('page-hot-home').textContent);

test('the page helpers read scripts, heat and segments as the page shows them', async () => {
  const out = await page.evaluate(async () => {
    const m = await import('/src/pages/comic-drama/index.js');
    const ep = { shots: [{ id: 'a' }, { id: 'b' }], segments: [{ id: 'g', shot_ids: ['a', 'b'] }] };
    return {
      heat: [m.formatHeat(150000000), m.formatHeat(100000000), m.formatHeat(25400), m.formatHeat(9999)],
      fit: [m.segmentsFit(ep), m.segmentsFit({ ...ep, segments: [{ id: 'g', shot_ids: ['b', 'a'] }] }), m.segmentsFit({ shots: [] })],
      script: m.parseScript('【场景二：街角】\n林夏（低声）：别走\n旁白：那天下雨\n一段描写').map((b) => b.type + ':' + (b.speaker || b.tag || b.number || '')),
      // A speaker's name is counted in characters: ten characters outside the
      // basic plane are twenty UTF-16 units, fifteen are one too many.
      names: ['𠀀'.repeat(10) + '：台词', '𠀀'.repeat(15) + '：台词'].map((t) => m.parseScript(t)[0].type),
      shot: [m.shotPrompt({ prompt: ' p ' }), m.shotPrompt({ image_prompt: '图', video_prompt: ' 动 ' }), m.shotPrompt({ video_prompt: '动' })],
      estimate: m.estimateSegments([{ duration_seconds: 30 }, { duration_seconds: 30 }, { duration_seconds: 1 }]),
    };
  });
  assert.deepEqual(out.heat, ['1.5 亿', '1 亿', '3 万', '9999']);
  assert.deepEqual(out.fit, [true, false, false]);
  assert.deepEqual(out.script, ['scene:场景二', 'dialogue:林夏（低声）', 'direction:旁白', 'direction:']);
  assert.deepEqual(out.names, ['dialogue', 'direction']);
  assert.deepEqual(out.shot, ['p', '图。动', '动']);
  assert.equal(out.estimate, 2);
});

test('a new project opens on its series tab, saves an edit and reports a refused model action', async () => {
  const id = await page.evaluate(async () => (await getGoApp().CreateHotDrama('', '夜跑的少年')).id);
  await page.evaluate((pid) => window.TavioHot.open(pid), id);
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('还没有系列设定'));
  assert.match(await pageText(), /我的题材/);
  assert.match(await pageText(), /夜跑的少年/);

  await page.fill('#page-hot-home textarea', '节奏快一点');
  await page.click('#hot-save');
  await page.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存');
  const stored = await page.evaluate(async (pid) => (await getGoApp().GetHotDrama(pid)).document.request, id);
  assert.equal(stored, '节奏快一点');

  await page.click('text=AI 写系列与剧本');
  await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('请先登录'));
});

test('a project with episodes opens on the last one at its first unfinished step', async () => {
  const id = await savedProject('城市里的猫', '猫城', [
    { number: 1, title: '一', script: '【场景一：屋顶】\n小橘：喵' },
    { number: 2, title: '二', script: '林夏：你好', shots: [{ id: '', duration_seconds: 5, scene: '街角', prompt: '猫' }] },
  ]);
  await page.evaluate((pid) => window.TavioHot.open(pid), id);
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('点「发到豆包」'));
  const text = await pageText();
  assert.match(text, /第 2 集/);
  assert.match(text, /0\/1/);
  await page.click('text=1 剧本');
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('重新拆分镜'));
});

test('two tabs each saving a shot of a different episode both keep their edits, each save sending only its episode', async () => {
  const episode = (n) => ({ number: n, title: String(n), script: '林夏：你好', shots: [{ id: '', duration_seconds: 5, scene: `原画面${n}`, prompt: '猫' }] });
  const id = await savedProject('两个标签页', '双页', [episode(1), episode(2)]);
  const other = await page.context().newPage();
  other.on('pageerror', (e) => pageErrors.push(e.message));
  await other.goto(program.origin + '/');
  await other.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioHot);
  // Each tab types a new 画面 into the shot of its episode.
  const typeScene = async (p, n, scene) => {
    await p.evaluate((pid) => window.TavioHot.open(pid), id);
    const root = p.locator('#page-hot-home');
    await root.getByRole('button', { name: `第 ${n} 集`, exact: true }).click();
    await root.getByRole('button', { name: /^2 分镜/ }).click();
    const field = root.locator('.rounded-xl input:not([type=number])').first();
    await field.waitFor();
    assert.equal(await field.inputValue(), `原画面${n}`);
    await field.fill(scene);
  };
  await typeScene(page, 1, '第一集新画面');
  await typeScene(other, 2, '第二集新画面');
  // This tab's save has read the document and is held on its way while the
  // other tab saves its episode.
  const sent = [];
  let release;
  let reached;
  const held = new Promise((r) => { release = r; });
  const onItsWay = new Promise((r) => { reached = r; });
  await page.route('**/__tavio/call/SaveHotDrama', async (route) => {
    sent.push(route.request().postData() || '');
    reached();
    await held;
    await route.continue();
  });
  try {
    await page.click('#hot-save');
    await onItsWay;
    await other.click('#hot-save');
    await other.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存');
    release();
    await page.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存');
  } finally {
    release();
    await page.unroute('**/__tavio/call/SaveHotDrama');
  }
  const scenes = await page.evaluate(async (pid) => (await getGoApp().GetHotDrama(pid)).document.episodes.map((e) => e.shots[0].scene), id);
  assert.deepEqual(scenes, ['第一集新画面', '第二集新画面'], 'both tabs\' edits stored');
  assert.equal(sent.length, 1);
  assert.match(sent[0], /第一集新画面/);
  assert.doesNotMatch(sent[0], /原画面2/, 'the episode not changed here is not sent');
  await other.close();
});

// Two tabs type into the 性格 of a character each (or of the same one) and
// press 保存修改 at once; the first tab's save is held on its way until the
// other tab's save has landed.
for (const [what, second, want] of [
  ['different characters: both changes are kept', '丙', { 乙: '原性格乙，先手的补充', 丙: '原性格丙，后手的补充' }],
  ['the same character: the save read before the other landed is refused, its typing kept, the button not 已保存', '乙', null],
]) {
  test(`two tabs saving a comic drama at once, ${what}`, async () => {
    const id = await page.evaluate(async () => {
      const app = getGoApp();
      const p = await app.CreateHotDrama('', '同时保存');
      const character = (name) => ({ name, role: '', look: '', personality: '原性格' + name });
      await app.SaveHotDrama(p.id, {
        request: '',
        series: { title: '同时', genre: '', logline: '', world: '', style: '', characters: ['甲', '乙', '丙'].map(character), outline: [] },
        episodes: null,
      });
      return p.id;
    });
    const stored = () => page.evaluate(async (pid) => Object.fromEntries((await getGoApp().GetHotDrama(pid)).document.series.characters.map((c) => [c.name, c.personality])), id);
    const other = await page.context().newPage();
    other.on('pageerror', (e) => pageErrors.push(e.message));
    await other.goto(program.origin + '/');
    await other.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioHot);
    const ids = await page.evaluate(async (pid) => Object.fromEntries((await getGoApp().GetHotDrama(pid)).document.series.characters.map((c) => [c.name, c.id])), id);
    const personality = async (p, name) => p.locator(`#page-hot-home [data-item-id="${ids[name]}"]`).locator('label:has-text("性格")').locator('input, textarea');
    const typeAfter = async (p, name, text) => {
      await p.evaluate((pid) => window.TavioHot.open(pid), id);
      await p.locator('#page-hot-home').getByRole('button', { name: '系列设定', exact: true }).click();
      const field = await personality(p, name);
      await field.waitFor();
      await field.click();
      await p.keyboard.press('End');
      await p.keyboard.type(text, { delay: 20 });
      return field;
    };
    const mine = await typeAfter(page, '乙', '，先手的补充');
    const theirs = await typeAfter(other, second, '，后手的补充');
    const { held, release } = await holdCall(page, 'SaveHotDrama');
    try {
      await page.click('#hot-save');
      await held;
      await other.click('#hot-save');
      await other.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, { timeout: limit(30000) });
      release();
      await page.waitForFunction(() => document.getElementById('hot-save').textContent !== '正在保存…', null, { timeout: limit(30000) });
    } finally {
      release();
      await page.unroute('**/__tavio/call/SaveHotDrama');
    }
    if (want) {
      assert.equal(await page.locator('#hot-save').textContent(), '已保存');
      assert.deepEqual(await stored(), { 甲: '原性格甲', ...want }, 'both tabs\' changes stored');
      assert.equal(await theirs.inputValue(), want[second]);
      await other.close();
      return;
    }
    const refusal = '内容已在别处修改，再次保存将以本页为准';
    await page.locator('#toast-container', { hasText: refusal }).waitFor({ timeout: limit(30000) });
    assert.deepEqual(await stored(), { 甲: '原性格甲', 乙: '原性格乙，后手的补充', 丙: '原性格丙' }, 'the save that landed first stands');
    assert.equal(await mine.inputValue(), '原性格乙，先手的补充', 'the refused typing kept on screen');
    await page.waitForFunction(() => document.getElementById('hot-save').textContent === '保存修改', null, { timeout: limit(30000) });
    assert.equal(await page.locator('#hot-save').isEnabled(), true, 'the kept typing can be saved');
    // Saved again, knowingly, it goes over what the other tab stored.
    await page.click('#hot-save');
    await page.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, { timeout: limit(30000) });
    assert.deepEqual(await stored(), { 甲: '原性格甲', 乙: '原性格乙，先手的补充', 丙: '原性格丙' });
    await other.close();
  });
}

test('a model step another tab runs locks the project, its deletion too, with its reason in view, and the controls come back once it ends', async () => {
  const id = await savedProject('夜里的车站', '车站', [{ number: 1, title: '一', script: '林夏：等等' }]);
  // Every read of the program says the next episode is being written while on.running is set.
  const on = { running: true };
  await page.route('**/__tavio/call/GetHotDrama', async (route) => {
    const res = await fetchInFull(route);
    const body = await res.json();
    if (on.running && body.ok && body.result) body.result.step = 'episode';
    await route.fulfill({ response: res, json: body });
  });
  try {
    await page.evaluate((pid) => window.TavioHot.open(pid), id);
    await page.click('#page-hot-home >> text=1 剧本');
    const reason = '正在写下一集，完成后才能修改';
    const shown = () => page.evaluate(() => {
      const root = document.getElementById('page-hot-home');
      const fields = [...root.querySelectorAll('input, textarea')].filter((f) => f.getClientRects().length > 0);
      const note = root.querySelector('.record-lock-note');
      const remove = [...root.querySelectorAll('button')].find((b) => b.textContent === '删除项目');
      return {
        fields: fields.length > 0,
        locked: fields.every((f) => f.disabled && f.title === (note && note.textContent)),
        usable: fields.every((f) => !f.disabled && !f.title),
        note: note && !note.hidden ? note.textContent : '',
        remove: [remove.disabled, remove.title],
      };
    });
    await page.waitForFunction((why) => document.querySelector('#page-hot-home .record-lock-note')?.textContent === why, reason, { timeout: limit(30000) });
    assert.deepEqual(await shown(), { fields: true, locked: true, usable: false, note: reason, remove: [true, reason] }, 'every field and 删除项目 locked, the reason in view');
    on.running = false;
    await page.waitForFunction(() => document.querySelector('#page-hot-home .record-lock-note')?.hidden === true, null, { timeout: limit(30000) });
    assert.deepEqual(await shown(), { fields: true, locked: false, usable: true, note: '', remove: [false, ''] }, 'the controls come back');
  } finally {
    await page.unroute('**/__tavio/call/GetHotDrama');
  }
});

test('a project deleted in another tab sends its page back to 漫剧制作与教学 it came from, naming it', async () => {
  const id = await savedProject('雨夜的车站', '车站', [{ number: 1, title: '一', script: '林夏：等等' }]);
  await page.evaluate((pid) => window.TavioHot.open(pid), id);
  await page.waitForFunction(() => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes('车站'));
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) window.__toasts.push(n.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
  await page.evaluate((pid) => getGoApp().DeleteProject(pid), id);
  await page.waitForFunction(() => appState.currentView === 'creation-teaching', null, { timeout: limit(30000) });
  await page.waitForFunction(() => window.__toasts.length > 0, null, { timeout: limit(30000) });
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['这个项目已在别处删除，已回到漫剧制作与教学'], 'said in a sentence that names the page, nothing else');
});

test('the teaching page starts a free project in the workbench and opens the example lesson', async () => {
  await page.evaluate(() => window.navigateTo('creation-teaching'));
  const teach = () => page.evaluate(() => document.getElementById('page-creation-teaching').textContent);
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('以你的方式'));
  await page.click('#page-creation-teaching >> text=自由制作');
  // The name box is named by its label.
  await page.locator('#page-creation-teaching').getByLabel('项目名称').fill('自由的猫');
  await page.click('text=创建并进入工作台');
  await page.waitForFunction(() => appState.currentView === 'hot-home' &&
    document.getElementById('page-hot-home').textContent.includes('自由的猫'));

  // Coming back keeps the mode the learner left.
  await page.evaluate(() => window.navigateTo('creation-teaching'));
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('我的漫剧项目'));
  assert.match(await teach(), /自由的猫/);
  await page.click('#page-creation-teaching >> text=返回');
  await page.click('#page-creation-teaching >> text=跟着学');
  await page.click('text=查看练习');
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('流程示例'));
  assert.match(await teach(), /查看剧本和 2 个分镜/);
  await page.click('text=开始制作资产');
  await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('已采用 0/2 类资产'));
  const progress = await page.evaluate(async () => {
    const m = await import('/src/pages/teaching/index.js');
    const ep = { output: 'o.mp4', output_key: 'true|g=a1', segments: [{ id: 'g', shot_ids: ['x', 'y'], clip_asset_id: 'a1' }], shots: [{ id: 'x' }, { id: 'y' }] };
    const images = { images: [{ asset_id: 'i', task_no: 't' }] };
    const doc = { episodes: [ep], teaching: { stage: 3, character: images, scene: images } };
    const stale = { episodes: [{ ...ep, segments: [{ ...ep.segments[0], clip_asset_id: 'a2' }] }], teaching: doc.teaching };
    return [m.teachingProgress(doc), m.teachingProgress(stale).current, m.teachingProgress({ ...doc, teaching: { ...doc.teaching, decisions: 'x' } }).complete];
  });
  assert.equal(progress[0].parts, 1);
  assert.equal(progress[0].current, true);
  assert.equal(progress[0].complete, false);
  assert.equal(progress[0].reachable, 3);
  assert.equal(progress[1], false);
  assert.equal(progress[2], true);
});

test('the drama library, the teaching pages and the hot-drama make step are padded, centred and keep their buttons apart', async () => {
  // The gaps left and right between the main area and a page's content (the
  // element's box inside its padding).
  const frame = (selector) => page.evaluate((sel) => {
    const main = document.querySelector('main').getBoundingClientRect();
    const e = document.querySelector(sel);
    const box = e.getBoundingClientRect();
    const css = getComputedStyle(e);
    return {
      left: Math.round(box.left + parseFloat(css.paddingLeft) - main.left),
      right: Math.round(main.right - box.right + parseFloat(css.paddingRight)),
    };
  }, selector);
  // Horizontal or vertical gap between two buttons found by their text inside a page.
  const gap = (scope, a, b) => page.evaluate(([root, x, y]) => {
    const find = (t) => Array.from(document.querySelectorAll(root + ' button')).find((e) => e.textContent.trim() === t);
    const [p, q] = [find(x), find(y)].map((e) => e.getBoundingClientRect());
    return Math.max(q.left - p.right, p.left - q.right, q.top - p.bottom, p.top - q.bottom);
  }, [scope, a, b]);
  const padded = (f, what) => {
    assert.ok(f.left >= 32 && f.right >= 32, `${what}: ${JSON.stringify(f)}`);
    assert.ok(Math.abs(f.left - f.right) <= 2, `${what} is centred: ${JSON.stringify(f)}`);
  };

  const id = await savedProject('街角的猫', '街角', [
    { number: 1, title: '一', script: '林夏：你好', shots: [{ id: '', duration_seconds: 5, scene: '街角', prompt: '猫' }] },
  ]);
  for (const [width, height] of [[1440, 900], [1024, 768]]) {
    const size = `${width}×${height}`;
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.navigateTo('viral-drama'));
    await page.waitForSelector('#page-viral-drama .launch-hero');
    padded(await frame('#page-viral-drama'), `library at ${size}`);

    // The teaching page keeps the mode it was left in; 返回 leads back to its entrance.
    const teaching = page.locator('#page-creation-teaching');
    const back = teaching.getByRole('button', { name: '返回', exact: true });
    await page.evaluate(() => window.navigateTo('creation-teaching'));
    await page.waitForFunction(() => document.querySelector('#page-creation-teaching h2'));
    if (await back.count()) await back.click();
    await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('以你的方式'));
    await page.click('#page-creation-teaching >> text=跟着学');
    await page.waitForSelector('#page-creation-teaching >> text=载入平台课程包');
    padded(await frame('#page-creation-teaching > div'), `course list at ${size}`);
    // The example lesson was started above; its project button opens it again.
    await teaching.getByRole('button', { name: /示例练习/ }).first().click();
    await page.waitForFunction(() => document.getElementById('page-creation-teaching').textContent.includes('返回练习列表'));
    padded(await frame('#page-creation-teaching > div'), `lesson at ${size}`);
    assert.ok(await gap('#page-creation-teaching', '返回', '返回练习列表') >= 4, `lesson back buttons at ${size}`);
    await back.click();

    await page.evaluate((pid) => window.TavioHot.open(pid), id);
    await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('复制全部'));
    assert.ok(await gap('#page-hot-home', '1 · 街角 · 5 秒', '复制全部') >= 4, `unit list and 复制全部 at ${size}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('the Doubao window hides under a dialog and the progress card, and follows its slot when the page shifts', async () => {
  // The calls that place or hide the window, in the order they reach the
  // program. While `slow`, a placing reaches it 400 ms late, as on a busy machine.
  const calls = [];
  let slow = false;
  let late = 0;
  const record = async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    if (name === 'HideDramaBrowsers' || name === 'SetDramaBrowserBounds') {
      if (slow && name === 'SetDramaBrowserBounds') {
        late += 1;
        await new Promise((r) => setTimeout(r, 400));
        late -= 1;
      }
      calls.push({ name, args: route.request().postDataJSON() });
    }
    return route.continue();
  };
  // The window calls the page sent that the program has not answered yet.
  const unanswered = new Set();
  const isWindowCall = (r) => /\/__tavio\/call\/(HideDramaBrowsers|SetDramaBrowserBounds)$/.test(new URL(r.url()).pathname);
  const onSent = (r) => { if (isWindowCall(r)) unanswered.add(r); };
  const onAnswered = (r) => unanswered.delete(r);
  page.on('request', onSent);
  page.on('requestfinished', onAnswered);
  page.on('requestfailed', onAnswered);
  await page.route('**/__tavio/call/*', record);
  const count = (name) => calls.filter((c) => c.name === name).length;
  // The window was last told `name`, by a call made after the first `since`.
  const told = (name, since) => calls.length > since && calls[calls.length - 1].name === name;
  const until = async (check, what) => {
    const end = Date.now() + limit(60000);
    while (!check()) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what + ': ' + JSON.stringify(calls.map((c) => c.name)));
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  try {
    const id = await savedProject('雨夜的车站', '车站', [
      { number: 1, title: '一', script: '林夏：等等', shots: [{ id: '', duration_seconds: 5, scene: '站台', prompt: '雨夜' }] },
    ]);
    await page.evaluate((pid) => window.TavioHot.open(pid), id);
    await page.waitForSelector('#hot-doubao-slot');
    await until(() => count('SetDramaBrowserBounds') > 0, 'the first placing');

    // The prompt's edit dialog hides the window; leaving it places it again.
    let since = calls.length;
    await page.click('#page-hot-home button:has-text("修改")');
    await page.waitForSelector('[data-frame-dialog]');
    await until(() => told('HideDramaBrowsers', since), 'the hide under the edit dialog');
    await page.fill('[data-frame-dialog] textarea', '雨夜，站台上的人回头');
    since = calls.length;
    // Escape asks before the typing goes; dropped, the dialog closes.
    await page.keyboard.press('Escape');
    await page.locator('[data-frame-dialog]').filter({ hasText: '修改尚未保存' }).getByRole('button', { name: '放弃修改', exact: true }).click();
    await until(() => told('SetDramaBrowserBounds', since), 'the placing after the dialog');

    // The AI progress card hides it too, until the card goes.
    since = calls.length;
    await page.evaluate(() => { window.__finish = window.TavioGuide.progress({ title: 'AI 正在合并提示词', stages: ['读全部镜头'], typical: 30 }); });
    await until(() => told('HideDramaBrowsers', since), 'the hide under the progress card');
    since = calls.length;
    await page.evaluate(() => window.__finish(false));
    await until(() => told('SetDramaBrowserBounds', since), 'the placing after the card');

    // A dialog that closes and a card that shows in the same moment: the
    // placing as the dialog goes (or the hide it turns into while an earlier
    // placing is still on its way) does not keep the window out over the card.
    await page.click('#page-hot-home button:has-text("修改")');
    await page.waitForSelector('[data-frame-dialog]');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    since = calls.length;
    await page.evaluate(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      window.__finish = window.TavioGuide.progress({ title: 'AI 正在合并提示词', stages: ['读全部镜头'], typical: 30 });
    });
    await until(() => told('HideDramaBrowsers', since), 'the hide under the card shown with it');
    since = calls.length;
    await page.evaluate(() => window.__finish(false));
    await until(() => told('SetDramaBrowserBounds', since) && unanswered.size === 0, 'the placing after the card, answered');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    // A placing slow to reach the program when a card shows: the hide for
    // the card reaches it after the placing, so the window ends hidden.
    slow = true;
    since = calls.length;
    await page.evaluate(() => {
      window.dispatchEvent(new Event('resize'));
      window.__finish = window.TavioGuide.progress({ title: 'AI 正在合并提示词', stages: ['读全部镜头'], typical: 30 });
    });
    await until(() => late === 0 && told('HideDramaBrowsers', since), 'the hide after the slow placing');
    slow = false;
    since = calls.length;
    await page.evaluate(() => window.__finish(false));
    await until(() => told('SetDramaBrowserBounds', since), 'the placing after the card');

    // A 200 px shift of the page above the slot places the window again, where the slot now is.
    const slotTop = () => page.evaluate(() => Math.ceil(Math.max(0, document.getElementById('hot-doubao-slot').getBoundingClientRect().top + 1)));
    const before = await slotTop();
    await page.evaluate(() => {
      const spacer = document.createElement('div');
      spacer.style.height = '200px';
      document.getElementById('page-hot-home').prepend(spacer);
    });
    const moved = await slotTop();
    assert.ok(moved > before, `the slot moved: ${before} → ${moved}`);
    await until(() => calls.some((c) => c.name === 'SetDramaBrowserBounds' && c.args[2].y === moved), 'the placing over the moved slot');
  } finally {
    await page.unroute('**/__tavio/call/*', record);
    page.off('request', onSent);
    page.off('requestfinished', onAnswered);
    page.off('requestfailed', onAnswered);
  }
});

// The texts every button of the project page showed while fn ran.
async function buttonTextsDuring(fn) {
  await page.evaluate(() => {
    window.__seen = new Set();
    const root = document.getElementById('page-hot-home');
    const note = () => root.querySelectorAll('button').forEach((b) => window.__seen.add(b.textContent));
    window.__watch = new MutationObserver(note);
    window.__watch.observe(root, { subtree: true, childList: true, characterData: true });
  });
  try {
    await fn();
  } finally {
    await page.evaluate(() => window.__watch.disconnect());
  }
  return page.evaluate(() => Array.from(window.__seen));
}

const toastText = () => page.evaluate(() => document.getElementById('toast-container').textContent);
const clearToasts = () => page.evaluate(() => document.getElementById('toast-container').replaceChildren());

test('the make step walks to the next unit without a clip, and a running merge or next episode shows its busy text', async () => {
  const shots = ['桥头', '雨巷', '屋顶'].map((scene) => ({ id: '', duration_seconds: 5, scene, prompt: scene + '的猫' }));
  const id = await savedProject('雨夜的猫', '雨猫', [{ number: 1, title: '一', script: '林夏：你好', shots }]);
  await page.evaluate((pid) => window.TavioHot.open(pid), id);
  const kicker = () => page.evaluate(() => Array.from(document.querySelectorAll('#page-hot-home *'))
    .map((e) => (e.childElementCount ? '' : e.textContent)).find((t) => /^镜头 \d · 5 秒$/.test(t)) || '');
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('点「发到豆包」'));
  const next = page.locator('#page-hot-home').getByRole('button', { name: '下一个待生成' });
  const seen = [await kicker()];
  for (let i = 0; i < 3; i += 1) {
    await next.click();
    await page.waitForFunction((before) => Array.from(document.querySelectorAll('#page-hot-home *'))
      .some((e) => !e.childElementCount && /^镜头 \d · 5 秒$/.test(e.textContent) && e.textContent !== before), seen[i]);
    seen.push(await kicker());
  }
  // On to the next unit without a clip, and from the last round to the first.
  assert.deepEqual(seen, ['镜头 1 · 5 秒', '镜头 2 · 5 秒', '镜头 3 · 5 秒', '镜头 1 · 5 秒']);

  // A local file choice the user cancels is no news.
  await clearToasts();
  await page.evaluate(() => getGoApp().TestQueueDialogAnswers(['']));
  const local = page.locator('#page-hot-home').getByRole('button', { name: '用本地视频' });
  await Promise.all([page.waitForResponse((r) => r.url().includes('/__tavio/call/ChooseHotDramaShotClip')), local.click()]);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#page-hot-home button'))
    .some((b) => b.textContent === '用本地视频' && b.dataset.running !== 'true'));
  assert.equal(await toastText(), '');

  // A running merge shows "AI 正在合并…" on its button (this program is not
  // signed in, so the merge is then refused).
  await clearToasts();
  const merging = await buttonTextsDuring(async () => {
    await page.locator('#page-hot-home').getByRole('button', { name: 'AI 合并' }).click();
    await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('请先登录'));
  });
  assert.ok(merging.includes('AI 正在合并…'), JSON.stringify(merging));

  // So does the next episode's tab.
  await clearToasts();
  const writing = await buttonTextsDuring(async () => {
    await page.locator('#page-hot-home').getByRole('button', { name: '写第 2 集' }).first().click();
    await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('请先登录'));
  });
  assert.ok(writing.includes('AI 正在写…'), JSON.stringify(writing));

  // With one unit there is no next one to go to.
  const one = await savedProject('独行的猫', '独猫', [{ number: 1, title: '一', script: '林夏：你好', shots: [shots[0]] }]);
  await page.evaluate((pid) => window.TavioHot.open(pid), one);
  await page.waitForFunction(() => document.getElementById('page-hot-home').textContent.includes('点「发到豆包」'));
  assert.equal(await next.count(), 0);
});

test('a project made from the library\'s own subject returns to a page the frame shows, and the library offers its help row', async () => {
  await page.evaluate(() => window.TavioHot.createOwn('楼下的猫'));
  await page.waitForFunction(() => appState.currentView === 'hot-home' &&
    document.getElementById('page-hot-home').textContent.includes('还没有系列设定'));
  await page.locator('#page-hot-home').getByRole('button', { name: '返回', exact: true }).click();
  await page.waitForFunction(() => appState.currentView === 'creation-teaching');

  // The library (drawn while its view is current) asks for the help row and
  // the first-visit tour of its view, and names the latest project's status.
  const library = await page.evaluate(async () => {
    appState.currentView = 'hot-drama';
    document.querySelectorAll('.design-page').forEach((p) => p.classList.toggle('hidden', p.id !== 'page-hot-drama'));
    await window.TavioHot.renderLibrary();
    const card = document.querySelector('#page-hot-drama [data-tour-view]');
    const line = [...document.querySelectorAll('#page-hot-drama span')].find((e) => e.textContent === '最近：').parentElement;
    const made = (await getGoApp().ListProjects('hot-drama')).find((p) => p.title === '楼下的猫');
    return { view: card && card.dataset.tourView, help: !!document.querySelector('#page-hot-drama [data-tour="help"]'),
      latest: [...line.querySelectorAll(':scope > span')].map((e) => e.textContent), status: made.status };
  });
  assert.equal(library.view, 'hot-drama');
  assert.equal(library.help, true);
  // The latest line: its title, then its status label.
  assert.match(library.status, /\S/);
  assert.deepEqual(library.latest, ['最近：', '楼下的猫', library.status]);
  await page.evaluate(() => window.navigateTo('home'));
});
