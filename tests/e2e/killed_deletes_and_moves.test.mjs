// The real program killed with SIGKILL at chosen points of a project's
// delete, a series' delete and a move of the storage root (the test variant
// stops itself at the point, TAVIO_TEST_STOP_AT, and is killed once it is
// seen stopped), then started again over the same home: every project it
// lists has exactly the files of its asset rows, a deleted one has none left,
// nothing stays set aside or half copied, and the user's own files (the
// clips, and what the chosen folder held) are as they were.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { bridgeCaller, distBin, killWhereStopped, startProgram } from './harness.mjs';

const PROGRAM = distBin('tavio-ai-drama-test');
const CLIPS = 3;

let home;
let clips;
let program;
let call;

async function start(stopAt = null) {
  // The root is the one the saved configuration names, as a move left it.
  program = await startProgram(PROGRAM, [], { home, env: { TAVIO_CLIENT_STORAGE_PATH: savedRoot(), TAVIO_TEST_STOP_AT: stopAt } });
  call = await bridgeCaller(program);
}

async function ok(method, ...args) {
  const answer = await call(method, ...args);
  assert.equal(answer.ok, true, `${method}: ${answer.error}`);
  return answer.result;
}

// Runs the call, kills the program where it stopped itself, and starts it
// again without a stop.
async function killDuring(method, ...args) {
  await killWhereStopped(program, call, method, ...args);
  await start();
}

function hashes(dir) {
  const out = {};
  for (const name of readdirSync(dir).sort()) {
    const p = path.join(dir, name);
    out[name] = statSync(p).isDirectory() ? hashes(p) : createHash('sha256').update(readFileSync(p)).digest('hex');
  }
  return out;
}

function savedRoot() {
  return JSON.parse(readFileSync(path.join(home, 'cfg', 'config.json'), 'utf8')).storage_path;
}

// Every project under the root is one the program lists, holding exactly
// the files of its asset rows; nothing is set aside. Answers the series ids.
async function rowsAreFiles(root) {
  const { series } = await ok('GetDramaLibrary');
  const known = new Set();
  for (const s of series) {
    const detail = await ok('GetDramaSeries', s.id);
    known.add(s.id);
    for (const v of detail.videos || []) known.add(v.id);
  }
  const folders = readdirSync(path.join(root, 'projects')).sort();
  assert.deepEqual(folders.filter((n) => !known.has(n)), [], 'no folder of a project the program does not list');
  for (const id of known) {
    const { assets } = await ok('GetProjectWorkspace', id);
    const assetsDir = path.join(root, 'projects', id, 'assets');
    const named = assets.map((a) => path.basename(a.path)).sort();
    assert.deepEqual(existsSync(assetsDir) ? readdirSync(assetsDir).sort() : [], named, `the files of ${id} are its rows`);
    for (const a of assets) assert.ok(existsSync(path.join(root, a.path)), `${a.path} is in the root in use`);
  }
  return new Set(series.map((s) => s.id));
}

async function importedSeries(title, withVideo) {
  const series = await ok('CreateDramaSeries', title, clips);
  const done = await ok('ImportDramaEpisodes', series.id);
  assert.equal(done.episodes.length, CLIPS);
  if (withVideo) await ok('CreateDramaVideo', series.id, `${title}的视频`, 60);
  return series.id;
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'tavio-kill-settle-'));
  clips = path.join(home, '我的剧集');
  mkdirSync(clips);
  for (let n = 1; n <= CLIPS; n++) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x${(0x305070 + n * 0x101010).toString(16)}:s=64x112:d=1:r=10`,
      '-f', 'lavfi', '-i', `sine=f=${320 + n * 40}:d=1`, '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
      path.join(clips, `第${n}集.mp4`)]);
  }
  mkdirSync(path.join(home, 'cfg'), { recursive: true });
  writeFileSync(path.join(home, 'cfg', 'config.json'), JSON.stringify({ storage_path: path.join(home, 'storage') }));
  await start();
});

after(async () => {
  if (program) await program.stop();
  rmSync(home, { recursive: true, force: true });
});

// Where each delete is killed, and whether its record is still there after
// the start (then its files are back, and a second delete removes both).
const DELETES = [
  { method: 'DeleteProject', point: 'project.delete.aside', stays: true },
  { method: 'DeleteProject', point: 'project.delete.rows', stays: false },
  { method: 'DeleteDramaSeries', point: 'project.delete.aside@2', stays: true },
  { method: 'DeleteDramaSeries', point: 'project.delete.removed@1', stays: false },
];

test('a delete killed at any point leaves the project with all its files or neither', async () => {
  const mine = hashes(clips);
  const ids = [];
  for (const [n, c] of DELETES.entries()) ids.push(await importedSeries(`剧集${n + 1}`, c.method === 'DeleteDramaSeries'));
  await program.stop();
  for (const [n, c] of DELETES.entries()) {
    await start(c.point);
    await killDuring(c.method, ids[n]);
    const root = path.join(home, 'storage');
    const listed = await rowsAreFiles(root);
    assert.equal(listed.has(ids[n]), c.stays, `${c.method} killed at ${c.point}`);
    if (c.stays) {
      const detail = await ok('GetDramaSeries', ids[n]);
      assert.equal(detail.episodes.length, CLIPS, 'its episodes are all there');
      await ok(c.method, ids[n]);
      assert.equal((await rowsAreFiles(root)).has(ids[n]), false, 'the second delete removes it');
    }
    assert.equal(existsSync(path.join(root, 'projects', ids[n])), false);
    await program.stop();
  }
  assert.deepEqual(hashes(clips), mine, 'the user\'s clips are untouched');
  await start();
});

// Where each move is killed, and whether the configuration names the new
// root by then.
const MOVES = [
  { point: 'storage.move.file@2', switched: false },
  { point: 'storage.move.placed@2', switched: false },
  { point: 'storage.move.switched', switched: true },
];

test('a move killed at any point leaves one whole root in use and nothing of its copy elsewhere', async () => {
  const kept = await importedSeries('迁移的剧集', true);
  const oldRoot = path.join(home, 'storage');
  const target = path.join(home, '新位置');
  // The chosen folder holds a file of the user's and an empty folder of a carried name.
  mkdirSync(path.join(target, 'exports'), { recursive: true });
  writeFileSync(path.join(target, '我的笔记.txt'), '不要动我');
  const theirs = hashes(target);
  await program.stop();
  for (const c of MOVES) {
    await start(c.point);
    await killDuring('MigrateStoragePath', target);
    const root = c.switched ? target : oldRoot;
    assert.equal(savedRoot(), c.switched ? target : oldRoot, `the root in use after a kill at ${c.point}`);
    assert.ok((await rowsAreFiles(root)).has(kept));
    if (!c.switched) {
      assert.deepEqual(hashes(target), theirs, `nothing of the copy killed at ${c.point} stays`);
    } else {
      const left = readdirSync(target).filter((n) => n.startsWith('.'));
      assert.deepEqual(left, [], 'no staging folder stays');
      for (const name of ['projects', 'downloads', 'exports', 'temp'])
        assert.deepEqual(readdirSync(path.join(target, name)).filter((n) => n.startsWith('.tavio')), [], `${name} carries no mark`);
      assert.equal(readFileSync(path.join(target, '我的笔记.txt'), 'utf8'), '不要动我');
    }
    await program.stop();
  }
  await start();
});
