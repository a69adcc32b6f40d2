// The table of views: one registration per view, the road a view without
// an open of its own is reached by, and views whose code is loaded when
// first needed: loaded once, their hooks run at once after, a failed load
// tried again, and leaving a view never loaded asks nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  hasView, loadedApi, openView, registerView, setViewRoad, sidebarOf, viewCall, viewOf, viewPage, viewTitle, viewTitles,
} from '../../../frontend/src/frame/views.js';

let current = '';
const roads = [];
setViewRoad(async (id) => {
  roads.push(id);
  current = id;
  return true;
}, () => current);

test('a view registers once, and what it registered is what the table answers', async () => {
  registerView({ id: 't-list', title: '列表', page: 'page-t-list' });
  registerView({ id: 't-item', title: '条目', page: 'page-t-item', sidebar: 't-list', open: (id) => `opened ${id}` });
  assert.throws(() => registerView({ id: 't-list', title: '又一个' }), /registered twice/);
  assert.throws(() => registerView({ title: '无名' }), /needs an id/);
  assert.deepEqual([hasView('t-list'), hasView('t-none'), hasView(undefined)], [true, false, false]);
  assert.deepEqual([viewTitle('t-item'), viewPage('t-item'), sidebarOf('t-item'), sidebarOf('t-list')], ['条目', 'page-t-item', 't-list', 't-list']);
  assert.equal(viewTitles()['t-list'], '列表');
  // With what to open, through the view's open; without one, by the road.
  assert.equal(await openView('t-item', 7), 'opened 7');
  assert.equal(await openView('t-list'), true);
  assert.equal(roads.at(-1), 't-list');
  assert.equal(await openView('t-none'), false);
});

test('a view loaded on demand loads once, runs its hooks at once after, and a failed load is tried again', async () => {
  let loads = 0;
  let fail = true;
  const shown = [];
  const api = { count: () => shown.length, hello: (n) => `你好 ${n}` };
  registerView({
    id: 't-lazy', title: '按需', page: 'page-t-lazy',
    load: async () => {
      loads += 1;
      if (fail) throw new Error('加载失败');
      return { api };
    },
    hooks: (m) => ({ shown: () => shown.push(current), open: (id) => `lazy ${id}`, leave: () => false, api: m.api }),
  });
  const entry = viewOf('t-lazy');
  // Leaving a view never loaded asks nothing; its api is not there yet.
  assert.equal(entry.leave('home'), true);
  assert.equal(loadedApi('t-lazy'), null);
  await assert.rejects(() => viewCall('t-lazy', 'hello', 1), /加载失败/);
  fail = false;
  // Shown while another view is current by the time it loaded: not drawn.
  current = 'elsewhere';
  await entry.shown();
  assert.deepEqual(shown, []);
  current = 't-lazy';
  entry.shown();
  assert.deepEqual(shown, ['t-lazy'], 'once loaded, shown runs at once');
  assert.equal(await openView('t-lazy', 3), 'lazy 3');
  assert.equal(viewCall('t-lazy', 'hello', 2), '你好 2', 'a loaded view answers at once');
  assert.equal(entry.leave('home'), false);
  assert.equal(loads, 2);
});
