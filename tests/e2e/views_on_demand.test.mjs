// Views loaded when first opened: at start the page has fetched the code of
// none of them; opening one from the navigation, or through its outside
// name, fetches its code once and draws it, and a reload starts without it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openOverDemoServer, signIn } from './demo_server.mjs';

let run;
let page;
const ON_DEMAND = ['/src/pages/workbench/index.js', '/src/pages/clone/index.js', '/src/pages/comic-drama/index.js', '/src/pages/long-video/index.js',
  '/src/pages/studio/index.js', '/src/pages/teaching/index.js'];

before(async () => {
  run = await openOverDemoServer('tavio-views-on-demand-');
  page = run.page;
  await signIn(page, '13800000031');
});

after(async () => {
  if (run) {
    const { exit, pageErrors } = await run.end();
    assert.equal(exit.code, 0);
    assert.deepEqual(pageErrors, [], 'no script errors');
  }
});

const fetched = () => page.evaluate((names) => names.filter((n) => performance.getEntriesByType('resource')
  .some((e) => new URL(e.name).pathname === n)), ON_DEMAND);

test('a view loaded on demand is fetched at its first opening, once, and drawn', async () => {
  assert.deepEqual(await fetched(), [], 'no view of these is fetched at start');
  await page.evaluate(() => navigateTo('video-clone'));
  await page.waitForFunction(() => appState.currentView === 'video-clone' && document.getElementById('page-video-clone').childElementCount > 0);
  assert.deepEqual(await fetched(), ['/src/pages/clone/index.js']);
  // Through its outside name: the comic drama's library, drawn once its code came.
  await page.evaluate(() => navigateTo('creation-teaching'));
  await page.waitForFunction(() => appState.currentView === 'creation-teaching' && document.getElementById('page-creation-teaching').childElementCount > 0);
  await page.evaluate(() => window.TavioHot.renderLibrary());
  const got = await fetched();
  assert.deepEqual(got.sort(), ['/src/pages/clone/index.js', '/src/pages/comic-drama/index.js', '/src/pages/teaching/index.js']);
  const times = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/src/pages/clone/index.js')).length);
  assert.equal(times, 1, 'fetched once');
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
  assert.deepEqual(await fetched(), [], 'a reload starts without them');
});
