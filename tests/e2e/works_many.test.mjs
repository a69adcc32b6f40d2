// The works page with a thousand works, in headless Chromium on the browser
// road over the real program and a demo server of its own: the counts and
// filters hold over every entry while a window of cards is drawn, the last
// card is reached by scrolling and by the keyboard, and a card far down
// opens its own work.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openOverDemoServer } from './demo_server.mjs';
import { takesKeys, waitUntil } from './harness.mjs';

const artifacts = process.env.TAVIO_E2E_ARTIFACTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

const OLDEST = '最早的一部漫剧';
const PROJECTS = 950;
const DRAFTS = 50;
const EXAMPLES = 2;

let opened;
let page;
// The titles and labels in the order the page lists them, as the stores say.
let order;
let labels;

before(async () => {
  opened = await openOverDemoServer('tavio-works-many-');
  ({ page } = opened);
  order = await page.evaluate(async ({ projects, drafts, examples, oldest }) => {
    const app = getGoApp();
    await app.CreateHotDrama('', oldest);
    for (let i = 0; i < examples; i++) await app.StartTeachingExample();
    const rest = Array.from({ length: projects - 1 - examples }, (_, i) => `第 ${i + 1} 部漫剧`);
    for (let i = 0; i < rest.length; i += 20) await Promise.all(rest.slice(i, i + 20).map((t) => app.CreateHotDrama('', t)));
    for (let i = 0; i < drafts; i++) TavioWorks.save(['image', 'video', 'copy'][i % 3], `草稿 ${i + 1}`, { idea: `想法 ${i + 1}`, topic: `选题 ${i + 1}` });
    const listed = await app.ListTeachingProjects();
    const kinds = { image: '生图草稿', video: '生视频草稿', copy: '写文案草稿' };
    return [...TavioWorks.list().map((d) => [d.title, kinds[d.kind]]),
      ...listed.map((t) => [t.project.title, t.stage ? '教学练习' : '漫剧制作项目'])];
  }, { projects: PROJECTS, drafts: DRAFTS, examples: EXAMPLES, oldest: OLDEST }).then((all) => {
    labels = all.map(([, l]) => l);
    return all.map(([t]) => t);
  });
  assert.equal(order.length, PROJECTS + DRAFTS);
  assert.equal(order.at(-1), OLDEST);
});

after(async () => {
  if (!opened) return;
  const { exit, pageErrors } = await opened.end();
  assert.equal(exit.code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors');
});

async function go(view) {
  assert.equal(await page.evaluate((v) => navigateTo(v), view), true, view);
}

async function openWorks() {
  await go('home');
  await go('works');
  await page.waitForFunction((n) => (document.getElementById('works-count') || {}).textContent === `共 ${n} 件作品`
    && document.getElementById('works-status').textContent === '', PROJECTS + DRAFTS);
}

// The drawn cards: their place in the whole list, title and label.
const drawn = () => page.$$eval('#works-list .works-card', (cards) => cards.map((c) => ({
  at: Number(c.getAttribute('aria-posinset')), of: Number(c.getAttribute('aria-setsize')),
  title: c.querySelector('.works-card-title').textContent, label: c.querySelector('.works-card-label').textContent,
})));

// The focused card's place in the list and whether it stands in view.
const focused = () => page.evaluate(() => {
  const box = document.activeElement && document.activeElement.closest('.works-card');
  if (!box) return null;
  const r = box.getBoundingClientRect();
  const m = document.getElementById('design-main').getBoundingClientRect();
  return { at: Number(box.getAttribute('aria-posinset')), title: box.querySelector('.works-card-title').textContent,
    inView: r.top >= m.top - 1 && r.bottom <= m.bottom + 1 };
});

test('a thousand works: counts and filters hold over every entry while a window of cards is drawn', async () => {
  await openWorks();
  const filters = await page.$$eval('#works-filters button', (b) => b.map((x) => [x.dataset.filter, Number(x.dataset.count), x.getAttribute('aria-pressed')]));
  const counts = new Map();
  for (const l of labels) counts.set(l, (counts.get(l) || 0) + 1);
  assert.deepEqual(filters, [['', 1000, 'true'], ...[...counts].map(([l, n]) => [l, n, 'false'])]);
  assert.equal(counts.get('教学练习'), EXAMPLES);
  await page.screenshot({ path: path.join(artifacts, 'works-many.png') });
  const cards = await drawn();
  assert.ok(cards.length > 0 && cards.length < 100, `a window of cards is drawn, not all: ${cards.length}`);
  for (const c of cards) {
    assert.equal(c.of, 1000);
    assert.equal(c.title, order[c.at - 1], `card ${c.at} stands in its place`);
  }

  await page.locator('#works-filters').getByRole('button', { name: `教学练习 ${EXAMPLES}`, exact: true }).click();
  await page.waitForFunction(() => document.getElementById('works-count').textContent === '共 1000 件作品，显示「教学练习」2 件');
  assert.deepEqual((await drawn()).map((c) => [c.at, c.of, c.label]), [[1, 2, '教学练习'], [2, 2, '教学练习']]);
  await page.locator('#works-filters').getByRole('button', { name: '全部 1000', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('works-count').textContent === '共 1000 件作品');
});

test('the last card is reached by scrolling, the cards on the way drawn in their places', async () => {
  await openWorks();
  // Down the list a screen at a time, by the wheel.
  const box = await page.locator('#design-main').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const scrolled = () => page.evaluate(() => {
    const m = document.getElementById('design-main');
    return m.scrollTop;
  });
  for (let seen = 0; ;) {
    const from = await scrolled();
    await page.mouse.wheel(0, box.height);
    await waitUntil(async () => (await scrolled()) > from || page.evaluate(() => {
      const m = document.getElementById('design-main');
      return m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
    }), 10000, 'the wheel scrolled');
    const end = await page.evaluate(() => {
      const m = document.getElementById('design-main');
      return m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
    });
    const at = await waitUntil(async () => {
      const shown = await page.evaluate(() => {
        const m = document.getElementById('design-main').getBoundingClientRect();
        return [...document.querySelectorAll('#works-list .works-card')].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > m.top && r.top < m.bottom;
        }).map((c) => [Number(c.getAttribute('aria-posinset')), c.querySelector('.works-card-title').textContent]);
      });
      return shown.length && shown;
    }, 10000, 'cards in view after a scroll');
    for (const [n, title] of at) assert.equal(title, order[n - 1], `card ${n}`);
    const first = Math.min(...at.map(([n]) => n));
    assert.ok(first >= seen, `the view moved down the list: ${seen} then ${JSON.stringify(at)}`);
    seen = first;
    if (end) {
      assert.ok(at.some(([n]) => n === 1000), 'the last card is in view at the bottom');
      break;
    }
  }
  assert.ok((await drawn()).length < 100, 'the cards scrolled past are not kept');
});

test('the keyboard goes card by card past the drawn window, and End reaches the last card', async () => {
  await openWorks();
  await page.evaluate(() => { document.getElementById('design-main').scrollTop = 0; });
  const last = page.locator('#works-filters button').last();
  await last.focus();
  await takesKeys(page);
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { at: 1, title: order[0], inView: true });
  await page.keyboard.press('ArrowRight');
  assert.equal((await focused()).at, 2);
  const cols = await page.$eval('#works-list .works-grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
  await page.keyboard.press('ArrowDown');
  assert.equal((await focused()).at, 2 + cols);
  await page.keyboard.press('Home');
  assert.equal((await focused()).at, 1);
  // Tab on beyond the cards drawn at first: each next card is drawn and takes the focus.
  const firstDrawn = (await drawn()).filter((c) => c.at < 1000).length;
  for (let i = 1; i <= firstDrawn + 10; i++) await page.keyboard.press('Tab');
  await waitUntil(async () => (await focused())?.inView, 10000, 'the card tabbed to in view');
  assert.deepEqual(await focused(), { at: firstDrawn + 11, title: order[firstDrawn + 10], inView: true });

  await page.keyboard.press('End');
  await waitUntil(async () => (await focused())?.inView, 10000, 'the last card in view');
  assert.deepEqual(await focused(), { at: 1000, title: OLDEST, inView: true });
  await page.keyboard.press('Shift+Tab');
  await waitUntil(async () => (await focused())?.inView, 10000, 'the card before the last in view');
  assert.deepEqual(await focused(), { at: 999, title: order[998], inView: true });
  await page.keyboard.press('PageUp');
  assert.ok((await focused()).at < 999 - cols, 'Page Up goes back by what is in view');
});

test('the last card, reached by the keyboard, opens its own work', async () => {
  await openWorks();
  await page.locator('#works-list .works-card button').first().focus();
  await takesKeys(page);
  await page.keyboard.press('End');
  assert.equal((await focused()).title, OLDEST);
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => appState.currentView === 'hot-home' && document.getElementById('page-hot-home').textContent.includes(t), OLDEST);
  await page.locator('#page-hot-home').getByRole('button', { name: '返回', exact: true }).click();
  await page.waitForFunction(() => appState.currentView === 'works');

  // A draft far down a filtered list reopens where it was made.
  await page.waitForFunction(() => (document.getElementById('works-count') || {}).textContent === '共 1000 件作品');
  const copies = order.filter((t, i) => labels[i] === '写文案草稿');
  const lastCopy = copies.at(-1);
  await page.locator('#works-filters').getByRole('button', { name: `写文案草稿 ${copies.length}`, exact: true }).click();
  const card = page.locator(`#works-list .works-card[aria-posinset="${copies.length}"]`);
  await card.scrollIntoViewIfNeeded();
  assert.equal(await card.locator('.works-card-title').textContent(), lastCopy);
  await card.locator('button').click();
  await page.waitForFunction((t) => appState.currentView === 'copywriting' && document.getElementById('page-copywriting').textContent.length > 0
    && [...document.querySelectorAll('#page-copywriting input, #page-copywriting textarea')].some((e) => e.value === t),
  lastCopy.replace('草稿', '选题'));
});
