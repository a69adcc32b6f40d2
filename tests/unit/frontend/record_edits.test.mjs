// The record edit model on its own: saves of one record run one after
// another, each sending only the changed fields onto the record as stored
// after the save before; a failure keeps what was typed, to be sent again; a
// refused value goes back; the status says "已保存" only when nothing shown is
// unsaved; a lock saves what is pending first, refuses what comes during it,
// and locks count; a change of one item of a list goes onto the list as
// stored at the save, keeping the items another tab changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { recordEdits, unsavedEdits, dropEdits, ontoStored, movedOnto, newItemId, goneError, GONE_ITEM, CHANGED_ELSEWHERE } from '../../../frontend/src/shared/edits.js';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A stored record behind a slow write, with every call it answered.
function slowStore(initial, ms = 30) {
  const store = { record: { ...initial }, calls: [], running: 0, overlapped: false, fail: null };
  store.save = async (changes, stored) => {
    store.running += 1;
    if (store.running > 1) store.overlapped = true;
    store.calls.push({ changes: { ...changes }, stored: { ...stored } });
    await pause(ms);
    store.running -= 1;
    if (store.fail) {
      const why = store.fail;
      store.fail = null;
      throw new Error(why);
    }
    // The whole record written from what the page knew as stored.
    store.record = { ...stored, ...changes };
    return { ...store.record };
  };
  return store;
}

test('fields saved in a row each reach the stored record, one save after another', async () => {
  const store = slowStore({ id: 's1', scene: '', line: '', caption: '', video: 'a.mp4' });
  const e = recordEdits('t:row', { save: store.save });
  e.adopt(store.record);
  const answers = [];
  let chosen;
  for (const [f, v] of [['scene', '站台'], ['line', '再见'], ['caption', '字幕二']]) {
    e.set(f, v);
    answers.push(e.commit());
    await pause(5);
    // Another change of the page between them (a clip choice): the next saves keep it.
    if (f === 'scene') {
      chosen = e.run(async () => {
        store.record = { ...store.record, video: 'b.mp4' };
        return store.record;
      });
    }
  }
  assert.deepEqual(await Promise.all(answers), [true, true, true]);
  await chosen;
  assert.deepEqual(e.work, { id: 's1', scene: '站台', line: '再见', caption: '字幕二', video: 'b.mp4' });
  assert.equal(store.overlapped, false);
  assert.deepEqual(store.calls.map((c) => c.changes), [{ scene: '站台' }, { line: '再见' }, { caption: '字幕二' }]);
  assert.equal(store.calls[2].stored.line, '再见');
  assert.deepEqual(store.record, { id: 's1', scene: '站台', line: '再见', caption: '字幕二', video: 'b.mp4' });
  assert.deepEqual(e.stored, store.record);
  assert.equal(e.statusText, '已保存');
  dropEdits('t:');
});

test('the status line says "已保存" only when what is shown is stored', async () => {
  const store = slowStore({ title: 'a' });
  const seen = [];
  const e = recordEdits('t:status', { save: store.save, onChange: (x) => seen.push([x.state, x.statusText, x.unsaved]) });
  e.adopt(store.record);
  assert.equal(e.statusText, '已保存');
  e.set('title', 'ab');
  assert.equal(e.statusText, '有未保存的修改');
  const done = e.commit();
  assert.equal(e.statusText, '正在保存…');
  e.set('title', 'abc');
  assert.equal(e.state, 'saving');
  await done;
  assert.equal(e.statusText, '有未保存的修改');
  assert.equal(e.work.title, 'abc');
  // Typing back to what is stored leaves nothing to save.
  e.set('title', 'ab');
  assert.equal(e.statusText, '已保存');
  for (const [state, text, unsaved] of seen) if (text === '已保存') assert.equal(unsaved, false, `${state} said saved over unsaved text`);
  dropEdits('t:');
});

test('a failed save keeps what was typed, says so, and the next change or a retry sends it again', async () => {
  const store = slowStore({ a: 1, b: 2, c: 3 });
  const failures = [];
  const e = recordEdits('t:fail', { save: store.save, onFailure: (err, sentence) => failures.push(sentence) });
  e.adopt(store.record);
  store.fail = '磁盘已满。';
  e.set('a', 10);
  const first = e.commit();
  e.set('b', 20);
  const second = e.commit();
  assert.equal(await first, false);
  assert.equal(await second, true);
  assert.deepEqual(failures, ['磁盘已满。']);
  assert.deepEqual(store.record, { a: 1, b: 20, c: 3 });
  assert.deepEqual(e.work, { a: 10, b: 20, c: 3 }, 'the failed field still shows what was typed');
  assert.equal(e.unsaved, true, 'leaving asks');
  assert.deepEqual([e.state, e.statusText], ['dirty', '有未保存的修改']);
  // Failed alone: the line names the failure over the kept typing.
  store.fail = '项目已删除';
  assert.equal(await e.commit(), false);
  assert.deepEqual([e.state, e.statusText, e.work.a], ['failed', '保存失败：项目已删除，修改已保留', 10]);
  // The next change sends the kept one with it.
  e.set('c', 30);
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.calls.at(-1).changes, { a: 10, c: 30 });
  assert.deepEqual(store.record, { a: 10, b: 20, c: 30 });
  assert.equal(e.statusText, '已保存');
  // A retry (flush) sends a kept change again.
  store.fail = '网络中断';
  e.set('a', 11);
  assert.equal(await e.commit(), false);
  assert.equal(await e.flush(), true);
  assert.deepEqual([store.record.a, e.statusText], [11, '已保存']);
  // Typing back to what is stored leaves nothing kept and no failure.
  store.fail = '网络中断';
  e.set('b', 21);
  assert.equal(await e.commit(), false);
  e.set('b', 20);
  assert.deepEqual([e.state, e.statusText, e.unsaved], ['saved', '已保存', false]);
  dropEdits('t:');
});

test('a failed save keeps the typing when the page reads the record again and hands it over meanwhile', async () => {
  const store = slowStore({ scene: '', caption: '' });
  // As the pages do: the record read after a save is handed over (adopt) by
  // the page's own reading, while the failed save is still answering.
  const e = recordEdits('t:failreload', { save: store.save, reload: async () => e.adopt(store.record).stored, onFailure: () => e.adopt(store.record) });
  e.adopt(store.record);
  store.fail = '磁盘已满';
  e.set('scene', '雨夜的站台');
  assert.equal(await e.commit(), false);
  assert.deepEqual([e.work.scene, e.unsaved, e.statusText], ['雨夜的站台', true, '保存失败：磁盘已满，修改已保留']);
  e.set('caption', '再见');
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.record, { scene: '雨夜的站台', caption: '再见' });
  assert.equal(e.statusText, '已保存');
  dropEdits('t:');
});

test('a value a field refuses goes back to what is stored', async () => {
  const store = slowStore({ n: 5 });
  const e = recordEdits('t:refuse', { save: store.save });
  e.adopt(store.record);
  e.set('n', -1);
  assert.equal(await e.refuse('时长要大于 0', ['n']), false);
  assert.deepEqual([e.work.n, e.statusText, store.calls.length], [5, '时长要大于 0', 0]);
  dropEdits('t:');
});

test('flush answers for the saves it waited for: typing that came meanwhile does not make a stored save a failure', async () => {
  const store = slowStore({ text: '' }, 40);
  const e = recordEdits('t:flush', { save: store.save });
  e.adopt(store.record);
  e.set('text', '第一句');
  const saved = e.flush();
  await pause(5);
  e.set('text', '第一句，又打了字');
  assert.equal(await saved, true, 'the save that stored is reported as stored');
  assert.equal(store.record.text, '第一句');
  assert.deepEqual([e.state, e.unsaved], ['dirty', true]);
  store.fail = '磁盘已满';
  assert.equal(await e.flush(), false);
  dropEdits('t:');
});

test('a fresh stored copy keeps the unsaved changes on top', () => {
  const e = recordEdits('t:adopt', { save: async () => undefined });
  e.adopt({ a: 'x', b: 'y' });
  e.set('a', 'typed');
  e.adopt({ a: 'other tab', b: 'changed' });
  assert.deepEqual(e.work, { a: 'typed', b: 'changed' });
  assert.equal(e.state, 'dirty');
  // The other tab stored what was typed: nothing is left to save.
  e.adopt({ a: 'typed', b: 'changed' });
  assert.equal(e.state, 'saved');
  dropEdits('t:');
});

test('a lock saves what is pending first and refuses changes until it ends', async () => {
  const store = slowStore({ text: '' }, 40);
  const e = recordEdits('t:lock', { save: store.save });
  e.adopt(store.record);
  e.set('text', 'before the step');
  const saved = e.lock('正在写第 2 集，写完后可以修改');
  assert.equal(e.locked, true);
  assert.equal(await saved, true);
  assert.equal(store.record.text, 'before the step');
  assert.equal(e.set('text', 'during'), false);
  assert.equal(e.work.text, 'before the step');
  let ran = false;
  assert.equal(await e.run(async () => {
    ran = true;
  }), false);
  assert.equal(ran, false);
  assert.equal(e.failure, '正在写第 2 集，写完后可以修改');
  // The step's result arrives; the record is the step's.
  e.adopt({ text: 'before the step', episode: '第 2 集' });
  e.unlock();
  assert.equal(e.locked, false);
  e.set('text', 'after');
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.record, { text: 'after', episode: '第 2 集' });
  dropEdits('t:');
});

test('other changes of a record wait for the saves queued before them; flush waits for all', async () => {
  const order = [];
  const e = recordEdits('t:run', {
    save: async (changes) => {
      await pause(30);
      order.push('save ' + Object.keys(changes).join());
    },
    reload: async () => ({ n: order.length }),
  });
  e.adopt({});
  e.set('a', 1);
  e.commit();
  const moved = e.run(async () => {
    order.push('reorder');
  });
  e.set('b', 2);
  const all = e.flush();
  assert.equal(await moved, true);
  assert.equal(await all, true);
  assert.deepEqual(order, ['save a', 'reorder', 'save b']);
  assert.deepEqual(e.stored, { n: 3 });
  dropEdits('t:');
});

test('locks count: the record stays locked until every step that locked it ended', async () => {
  const e = recordEdits('t:locks', { save: async () => undefined });
  e.adopt({ text: 'a' });
  const rewrite = '正在创新改写，改写完成后才能修改';
  const compose = '正在合成成片，合成结束后才能修改';
  await e.lock(rewrite);
  await e.lock(compose);
  assert.deepEqual([e.locked, e.lockReason], [true, compose]);
  e.unlock(rewrite);
  assert.deepEqual([e.locked, e.lockReason], [true, compose], 'the rewrite ended during the composition');
  assert.equal(e.set('text', 'b'), false);
  e.unlock(rewrite);
  assert.equal(e.locked, true, 'a lock ends once');
  e.unlock(compose);
  assert.equal(e.locked, false);
  // The same reason twice is two locks; unlock() ends every one.
  await e.lock(rewrite);
  await e.lock(rewrite);
  e.unlock(rewrite);
  assert.equal(e.locked, true);
  await e.lock(compose);
  e.unlock();
  assert.equal(e.locked, false);
  assert.equal(e.set('text', 'b'), true);
  dropEdits('t:');
});

test('a step the program says runs locks the record beside the page\'s own, without sending what is pending, until a read leaves it out', async () => {
  const store = slowStore({ title: '标题' }, 5);
  const e = recordEdits('t:follow', { save: store.save });
  e.adopt(store.record);
  const compose = '正在合成成片，合成结束后才能修改';
  const rewrite = '正在创新改写，改写完成后才能修改';
  e.set('title', '打了一半');
  e.follow([compose]);
  assert.deepEqual([e.locked, e.lockReason, e.unsaved, store.calls.length], [true, compose, true, 0], 'locked; the typing kept, nothing sent into the refusal');
  assert.equal(e.set('title', '锁住时'), false);
  assert.equal(await e.commit(), false, 'a save asked for during the lock is refused');
  assert.deepEqual([e.state, store.calls.length], ['failed', 0]);
  e.follow([compose]);
  await e.lock(rewrite);
  assert.deepEqual([e.locked, e.lockReason], [true, rewrite], 'the page\'s own step beside it');
  e.follow([]);
  assert.deepEqual([e.locked, e.lockReason], [true, rewrite], 'the stored step ended, the own one runs on');
  e.follow([rewrite]);
  e.unlock(rewrite);
  assert.deepEqual([e.locked, e.lockReason], [true, rewrite], 'the own step ended, the program says it still runs');
  e.unlock(rewrite);
  assert.equal(e.locked, true, 'a page ends only its own locks');
  e.follow(['', undefined]);
  assert.equal(e.locked, false, 'the controls come back once no read names a step');
  assert.deepEqual([e.state, e.statusText], ['dirty', '有未保存的修改'], 'refused only for the lock: offered unsaved, no failure');
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.record, { title: '打了一半' }, 'the typing kept through the lock is stored after it');
  e.follow([compose]);
  e.unlock();
  assert.equal(e.locked, false, 'unlock() ends every lock');
  e.follow([compose]);
  assert.equal(e.locked, true, 'and the next read takes it again');
  dropEdits('t:');
});

test('a change held back while the record is locked stays, to be sent after the lock', async () => {
  const store = slowStore({ start: null, end: null }, 5);
  const e = recordEdits('t:locked-held', { save: store.save, hold: (changes, work) => ((work.start === null) !== (work.end === null) ? ['start', 'end'] : []) });
  e.adopt(store.record);
  e.set('start', 2);
  await e.lock('正在合成');
  assert.equal(await e.commit(), false);
  assert.deepEqual([e.work.start, e.unsaved], [2, true], 'the held end is not thrown away');
  e.unlock('正在合成');
  e.set('end', 4);
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.record, { start: 2, end: 4 });
  dropEdits('t:');
});

test('one object per record key, found by prefix while unsaved and forgotten when dropped', () => {
  const a = recordEdits('page:1:a', { save: async () => undefined });
  const b = recordEdits('page:1:b', { save: async () => undefined });
  const other = recordEdits('page:2:a', { save: async () => undefined });
  let latest = '';
  assert.equal(recordEdits('page:1:a', { save: async () => undefined, onChange: () => { latest = 'newest'; } }), a);
  a.set('x', 1);
  other.set('x', 1);
  assert.equal(latest, 'newest');
  assert.deepEqual(unsavedEdits('page:1:'), [a]);
  assert.deepEqual(unsavedEdits('page:'), [a, other]);
  dropEdits('page:1:');
  assert.notEqual(recordEdits('page:1:a', {}), a);
  assert.deepEqual(unsavedEdits('page:1:'), []);
  assert.equal(recordEdits('page:1:b', {}) === b, false);
  dropEdits('page:');
});

test('changes the page holds back stay pending until they can be sent with the rest', async () => {
  const store = slowStore({ idea: '', start: null, end: null }, 5);
  const half = (changes, work) => ('start' in changes || 'end' in changes) && (work.start === null) !== (work.end === null);
  const e = recordEdits('t:hold', { save: store.save, hold: (changes, work) => (half(changes, work) ? ['start', 'end'] : []) });
  e.adopt(store.record);
  e.set('start', 2);
  e.set('idea', '雨夜');
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.calls.map((c) => c.changes), [{ idea: '雨夜' }], 'one end of the range waits');
  assert.equal(e.work.start, 2);
  assert.equal(e.statusText, '有未保存的修改');
  assert.equal(await e.flush(), false, 'flush does not call a held change stored');
  e.set('end', 5);
  assert.equal(await e.commit(), true);
  assert.deepEqual(store.calls.map((c) => c.changes), [{ idea: '雨夜' }, { start: 2, end: 5 }]);
  assert.deepEqual(store.record, { idea: '雨夜', start: 2, end: 5 });
  assert.equal(e.statusText, '已保存');
  dropEdits('t:');
});

// [what, origin (what the user began from), mine (what the user made of it),
// fresh (stored at the save, after another tab's save), the value saved, or
// the sentence the save is refused with].
const c = (id, name, role = '') => ({ id, name, role });
const shot = (id, prompt, clip = '') => ({ id, prompt, clip });
const [甲, 乙, 丙] = [c('1', '甲'), c('2', '乙'), c('3', '丙')];
const 乙改 = c('2', '乙', '改');
const lists = [
  ['another tab deleted an earlier item: the change stays on its own item', [甲, 乙, 丙], [甲, 乙改, 丙], [乙, 丙], [乙改, 丙]],
  ['another tab deleted the item changed here: refused', [甲, 乙, 丙], [甲, 乙改, 丙], [甲, 丙], GONE_ITEM],
  ['another tab added one before it', [甲, 乙, 丙], [甲, 乙改, 丙], [c('4', '丁'), 甲, 乙, 丙], [c('4', '丁'), 甲, 乙改, 丙]],
  ['another tab moved it first', [甲, 乙, 丙], [甲, 乙改, 丙], [乙, 甲, 丙], [乙改, 甲, 丙]],
  ['another tab changed another item and this tab deleted one', [甲, 乙, 丙], [甲, 丙], [c('1', '甲', '别处'), 乙, 丙],
    [c('1', '甲', '别处'), 丙]],
  ['both tabs add one', [甲], [甲, c('5', '这里加的')], [甲, c('6', '别处加的')], [甲, c('5', '这里加的'), c('6', '别处加的')]],
  ['an item added here that is stored already (a save that stored but did not answer) is not added twice', [甲], [甲, c('5', '这里加的', '又改')],
    [甲, c('5', '这里加的')], [甲, c('5', '这里加的', '又改')]],
  ['items by id: another tab moved and added shots, this tab changed one and added one', [shot('1', 'a'), shot('2', 'b')],
    [shot('1', 'a改'), shot('2', 'b'), { prompt: '新' }], [shot('2', 'b'), shot('3', 'c'), shot('1', 'a')],
    [shot('2', 'b'), { prompt: '新' }, shot('3', 'c'), shot('1', 'a改')]],
  ['items by id: this tab moved one, another tab changed a field of it', [shot('1', 'a'), shot('2', 'b')], [shot('2', 'b'), shot('1', 'a')],
    [shot('1', 'a', 'x.mp4'), shot('2', 'b')], [shot('2', 'b'), shot('1', 'a', 'x.mp4')]],
  ['a record: the fields another tab changed stay, and a list inside it merges by item', { title: '一', shots: [shot('1', 'a'), shot('2', 'b')] },
    { title: '一', shots: [shot('1', 'a改'), shot('2', 'b')] }, { title: '别处', shots: [shot('1', 'a'), shot('2', 'b', 'y.mp4')] },
    { title: '别处', shots: [shot('1', 'a改'), shot('2', 'b', 'y.mp4')] }],
  ['a list of texts is the user\'s as it stands', ['美食'], ['美食', '早餐'], ['旅行'], ['美食', '早餐']],
  // Items without ids are never paired by their place.
  ...[['deleted an earlier item', [{ name: '乙' }, { name: '丙' }]], ['changed another item', [{ name: '甲', role: '别处' }, { name: '乙' }, { name: '丙' }]],
    ['added one', [{ name: '甲' }, { name: '乙' }, { name: '丙' }, { name: '丁' }]]].map(([what, fresh]) => [
    `items without ids: another tab ${what}: refused`, [{ name: '甲' }, { name: '乙' }, { name: '丙' }],
    [{ name: '甲' }, { name: '乙', role: '改' }, { name: '丙' }], fresh, CHANGED_ELSEWHERE]),
  ['items without ids, stored as the user began from: the user\'s list', [{ name: '甲' }, { name: '乙' }], [{ name: '乙', role: '改' }],
    [{ name: '甲' }, { name: '乙' }], [{ name: '乙', role: '改' }]],
];

test('a change of a list goes onto the list as stored by each item\'s id: only the items changed here are replaced', () => {
  for (const [what, origin, mine, fresh, want] of lists) {
    if (typeof want === 'string') assert.throws(() => ontoStored(origin, mine, fresh), { message: want }, what);
    else assert.deepEqual(ontoStored(origin, mine, fresh), want, what);
  }
  assert.deepEqual(movedOnto(['a', 'c', 'b'], 'a', 1), ['c', 'a', 'b'], 'a move past the neighbour as stored now');
  assert.deepEqual(movedOnto(['a', 'b'], 'a', -1), ['a', 'b'], 'the first stays first');
  assert.throws(() => movedOnto(['a'], 'b', 1), { message: GONE_ITEM });
  const made = [newItemId('char'), newItemId('char')];
  assert.match(made[0], /^char_[0-9a-f]{32}$/);
  assert.notEqual(made[0], made[1]);
});

test('a save hands the page the change of a list put onto the record it read just before sending', async () => {
  let stored = { characters: [c('1', '甲'), c('2', '乙')], title: '剧' };
  const e = recordEdits('t:list', {
    save: async (changes, known, onto) => {
      stored = { ...stored, ...onto(stored) };
      return stored;
    },
  });
  e.adopt(stored);
  const mine = [c('1', '甲'), c('2', '乙')];
  mine[0].name = '甲改';
  e.set('characters', mine);
  // Another tab saves the second character meanwhile.
  stored = { ...stored, characters: [c('1', '甲'), c('2', '乙', '别处')] };
  mine[0].role = '主角';
  e.set('characters', mine);
  assert.equal(await e.commit(), true);
  assert.deepEqual(stored.characters, [c('1', '甲改', '主角'), c('2', '乙', '别处')]);
  // A failed save keeps what it began from: sent again, it still keeps the
  // item another tab changed after it failed.
  let fail = true;
  const save = e.options.save;
  e.options.save = async (...a) => {
    if (fail) {
      fail = false;
      throw new Error('磁盘已满');
    }
    return save(...a);
  };
  e.set('characters', [c('1', '甲改', '主角'), c('2', '乙', '别处'), c('3', '丙')]);
  assert.equal(await e.commit(), false);
  stored = { ...stored, characters: [c('1', '甲改', '主角'), c('2', '乙', '又一处')] };
  assert.equal(await e.commit(), true);
  assert.deepEqual(stored.characters, [c('1', '甲改', '主角'), c('2', '乙', '又一处'), c('3', '丙')]);
  dropEdits('t:');
});

// A change refused for good (its item deleted elsewhere) leaves the queue:
// it is set aside with its sentence, never sent again, and every other
// pending and later change is stored.
test('a change refused for good stands alone: every other change is saved, later typing in it stays with it until dropped', async () => {
  // Fields of items: "<item>/<key>"; the item b is no longer stored.
  const stored = { 'a/scene': '', 'c/scene': '' };
  const calls = [];
  const e = recordEdits('t:gone', {
    save: async (changes) => {
      calls.push({ ...changes });
      await pause(10);
      const gone = Object.keys(changes).filter((f) => !(f in stored));
      for (const [f, v] of Object.entries(changes)) if (f in stored) stored[f] = v;
      if (gone.length) throw goneError(gone);
      return { ...stored };
    },
  });
  e.adopt({ ...stored, 'b/scene': '' });
  const failures = [];
  e.options.onFailure = (err, sentence) => failures.push(sentence);
  e.set('b/scene', '雨夜');
  e.set('a/scene', '站台');
  assert.equal(await e.commit(), false, 'refused');
  assert.deepEqual(failures, [GONE_ITEM]);
  assert.deepEqual(stored, { 'a/scene': '站台', 'c/scene': '' }, 'the other change of the same save stored');
  assert.deepEqual([...e.aside].map(([k, x]) => [k, x.value, x.sentence]), [['b/scene', '雨夜', GONE_ITEM]]);
  assert.equal(e.unsaved, false, 'nothing left to send');
  e.set('b/scene', '雨夜的站台');
  e.set('c/scene', '车站');
  assert.equal(await e.commit(), true, 'a later change is stored');
  assert.deepEqual(calls.slice(1), [{ 'c/scene': '车站' }], 'the refused change is not sent again');
  assert.equal(e.aside.get('b/scene').value, '雨夜的站台', 'typing in it stays with it');
  assert.equal(e.statusText, '已保存');
  e.dismiss('b/scene');
  assert.equal(e.aside.size, 0);
  dropEdits('t:');
});

test('an item of a list deleted elsewhere is left out of the save and set aside; the other items\' changes are stored', async () => {
  let list = [甲, 乙, 丙];
  const e = recordEdits('t:gone-list', {
    save: async (changes, known, onto) => {
      const out = onto({ characters: list.filter((x) => x.id !== '2') });
      list = out.characters;
      return { characters: list };
    },
  });
  e.adopt({ characters: [甲, 乙, 丙] });
  e.set('characters', [c('1', '甲', '改'), 乙改, 丙]);
  assert.equal(await e.commit(), false, 'refused for the deleted item');
  assert.deepEqual(list, [c('1', '甲', '改'), 丙], 'the other item\'s change stored, the deleted one not brought back');
  assert.deepEqual([...e.aside].map(([k, x]) => [k, x.value, x.after]), [['characters#2', 乙改, '1']]);
  e.set('characters', [c('1', '甲', '改'), c('3', '丙', '又改')]);
  assert.equal(await e.commit(), true, 'a later change is stored');
  assert.deepEqual(list, [c('1', '甲', '改'), c('3', '丙', '又改')]);
  dropEdits('t:');
});
