// The demo edition as a user starts it (no folders given; a demo server of its
// own on an ephemeral port): a first start keeps its library in the edition's
// folder; once the user moved the storage root, the next start lists the same
// library from the moved root, with every file of its rows there, and the
// old folder is not taken up again. A move killed before it saved its root
// comes back on the root it left, one killed after on the new root, each
// with nothing of the other left over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { bridgeCaller, distBin, killWhereStopped, startProgram } from './harness.mjs';
import { makeClip, startDemoServer } from './demo_server.mjs';

const CLIPS = 2;

let home;
let clips;
let server;
let program;
let call;

// The edition's own folders below the test's home.
const editionRoot = () => path.join(home, 'data', 'TavioAIDrama', 'user_data');
const savedConfig = () => JSON.parse(readFileSync(path.join(home, 'config', 'TavioAIDrama', 'config.json'), 'utf8'));

async function start(name = 'tavio-ai-drama', env = {}) {
  program = await startProgram(distBin(name), [], {
    home,
    env: { TAVIO_CLIENT_CONFIG_DIR: null, TAVIO_CLIENT_STORAGE_PATH: null, TAVIO_CLIENT_SERVER_URL: server.url, ...env },
  });
  call = await bridgeCaller(program);
}

async function ok(method, ...args) {
  const answer = await call(method, ...args);
  assert.equal(answer.ok, true, `${method}: ${answer.error}`);
  return answer.result;
}

// The series the library lists, each with the files of its asset rows under
// `root`; fails when a row names a file that is not there.
async function libraryIn(root) {
  const { series } = await ok('GetDramaLibrary');
  const out = {};
  for (const s of series) {
    const { assets } = await ok('GetProjectWorkspace', s.id);
    for (const a of assets) assert.ok(existsSync(path.join(root, a.path)), `${a.path} of ${s.title} is in ${root}`);
    out[s.title] = assets.map((a) => a.path).sort();
  }
  return out;
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'tavio-moved-root-'));
  clips = path.join(home, '我的剧集');
  mkdirSync(clips);
  for (let n = 1; n <= CLIPS; n++) makeClip(path.join(clips, `第${n}集.mp4`), n);  // clips of their own lengths differ
  server = await startDemoServer();
});

after(async () => {
  if (program) await program.stop();
  if (server) await server.stop();
  rmSync(home, { recursive: true, force: true });
});

test('a storage root the user moved to is the root after a restart of the demo edition', async () => {
  await start();
  assert.equal(await ok('GetStoragePath'), editionRoot(), 'a first start uses the edition\'s folder');
  const series = await ok('CreateDramaSeries', '搬家前的剧集', clips);
  assert.equal((await ok('ImportDramaEpisodes', series.id)).episodes.length, CLIPS);
  const before = await libraryIn(editionRoot());
  assert.equal(before['搬家前的剧集'].length >= CLIPS, true, JSON.stringify(before));

  const moved = path.join(home, '新的素材位置');
  await ok('MigrateStoragePath', moved);
  assert.equal(await ok('GetStoragePath'), moved);
  assert.equal(savedConfig().storage_path, moved, 'the move saved its root');
  await program.stop();

  await start();
  assert.equal(await ok('GetStoragePath'), moved, 'the restart keeps the moved root');
  assert.deepEqual(await libraryIn(moved), before, 'the same library, its files in the moved root');
  // What the program writes now lands in the moved root too.
  const later = await ok('CreateDramaSeries', '搬家后的剧集', clips);
  await ok('ImportDramaEpisodes', later.id);
  const after = await libraryIn(moved);
  assert.deepEqual(Object.keys(after).sort(), ['搬家前的剧集', '搬家后的剧集'].sort());
  assert.equal(existsSync(path.join(editionRoot(), 'projects', later.id)), false, 'nothing is written into the old folder');
  await program.stop();
});

// Where a move is killed (the test variant stops itself there), and whether
// the configuration names the new root by then.
const KILLED_MOVES = [
  { point: 'storage.move.placed@2', switched: false },
  { point: 'storage.move.switched', switched: true },
];

test('a move of the demo edition killed before or after it saved its root comes back on the root the configuration names', async () => {
  await start();
  let root = await ok('GetStoragePath');
  const library = await libraryIn(root);
  await program.stop();
  for (const [n, c] of KILLED_MOVES.entries()) {
    const target = path.join(home, `第${n + 1}次选的位置`);
    await start('tavio-ai-drama-test', { TAVIO_TEST_STOP_AT: c.point });
    await killWhereStopped(program, call, 'MigrateStoragePath', target);
    await start();
    const expected = c.switched ? target : root;
    assert.equal(await ok('GetStoragePath'), expected, `the root after a kill at ${c.point}`);
    assert.equal(savedConfig().storage_path, expected);
    assert.deepEqual(await libraryIn(expected), library, `the library after a kill at ${c.point}`);
    if (c.switched) {
      assert.deepEqual(readdirSync(target).filter((n) => n.startsWith('.')), [], 'no staging folder stays');
      for (const name of ['projects', 'downloads', 'exports', 'temp'])
        assert.deepEqual(readdirSync(path.join(target, name)).filter((f) => f.startsWith('.tavio')), [], `${name} carries no mark`);
    } else {
      assert.equal(existsSync(target), false, `nothing of the copy killed at ${c.point} stays`);
    }
    await program.stop();
    root = expected;
  }
});
