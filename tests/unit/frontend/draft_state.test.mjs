// The drama editor's draft on its own: a newer stored video read while the
// user has changes (a model step's result, another tab's save) takes those
// changes on top of it, item by item, so that the next save stores both;
// only a change whose item is gone there leaves the draft in conflict.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDraftState, clone } from '../../../frontend/src/shared/state.js';

const video = (o = {}) => ({
  id: 'v1', revision: 1, title: '第一条', idea: '', synopsis: '旧梗概', script: '旧剧本',
  segments: [{ id: 'seg1', summary: '', shots: [{ id: 'shot1', dialogue: '', prompt: '' }, { id: 'shot2', dialogue: '', prompt: '' }] }],
  ...o,
});

test('a newer stored video under the user\'s changes keeps them on top of it, and a save takes the newer one as its base', () => {
  const ds = createDraftState();
  ds.open('v1');
  ds.receive('v1', { video: video() });
  ds.change((d) => {
    d.synopsis = '我改的梗概';
    d.segments[0].shots[1].dialogue = '我写的台词';
  });
  // A step stored a new script and the first shot's prompt meanwhile.
  const stepped = video({ revision: 2, script: '新剧本' });
  stepped.segments[0].shots[0].prompt = '新画面';
  assert.equal(ds.receive('v1', { video: stepped }), true);
  assert.deepEqual([ds.conflict, ds.rebased, ds.dirty], [false, true, true]);
  assert.equal(ds.draft.revision, 2, 'the draft is saved onto the newer revision');
  assert.deepEqual([ds.draft.synopsis, ds.draft.script], ['我改的梗概', '新剧本']);
  assert.deepEqual(ds.draft.segments[0].shots.map((s) => [s.prompt, s.dialogue]), [['新画面', ''], ['', '我写的台词']]);

  // Stored as sent: the next newer read changes only what it changed.
  ds.saved('v1', clone({ ...ds.draft, revision: 3 }), ds.generation);
  assert.equal(ds.dirty, false);
  ds.change((d) => { d.title = '新名字'; });
  ds.receive('v1', { video: { ...clone(ds.base), revision: 4, idea: '别处的想法' } });
  assert.deepEqual([ds.draft.title, ds.draft.idea, ds.draft.synopsis, ds.conflict], ['新名字', '别处的想法', '我改的梗概', false]);
});

test('a change whose item the newer stored video no longer holds leaves the draft in conflict, the typing kept', () => {
  const ds = createDraftState();
  ds.open('v1');
  ds.receive('v1', { video: video() });
  ds.change((d) => { d.segments[0].shots[1].dialogue = '我写的台词'; });
  const gone = video({ revision: 2 });
  gone.segments[0].shots = gone.segments[0].shots.slice(0, 1);
  ds.receive('v1', { video: gone });
  assert.deepEqual([ds.conflict, ds.rebased], [true, false]);
  assert.equal(ds.draft.segments[0].shots[1].dialogue, '我写的台词');
});
