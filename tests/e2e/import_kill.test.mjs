// The real program and its episode import over its bound methods, on clips
// made with ffmpeg here. Killed with SIGKILL while an episode's copy is
// probed and started again over the same files, the series' folder holds
// exactly the files its rows name, the user's own clips are as they were,
// and the next import ends whole. While a series imports, deleting it as a
// project (or one of its assets) is refused with the series' own sentence,
// and the import then ends whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { bridgeCaller, distBin, startProgram, waitUntil } from './harness.mjs';

const PROGRAM = distBin('tavio-ai-drama');
const CLIPS = 6;
const IMPORTING = '正在导入视频，完成后才能删除';

let home;
let clips;
let program;
let call;

async function start() {
  program = await startProgram(PROGRAM, [], { home });
  call = await bridgeCaller(program);
}

async function ok(method, ...args) {
  const answer = await call(method, ...args);
  assert.equal(answer.ok, true, `${method}: ${answer.error}`);
  return answer.result;
}

// What the user's folder holds, by name, with each file's SHA-256.
function folderHashes(dir) {
  return Object.fromEntries(readdirSync(dir).sort().map((n) => [n, createHash('sha256').update(readFileSync(path.join(dir, n))).digest('hex')]));
}

function assetsFolder(seriesID) {
  return path.join(home, 'storage', 'projects', seriesID, 'assets');
}

// The series' folder holds exactly the files of its assets, each the file of
// one episode, and nothing else (no copy, mark or temporary file).
async function filesAreRows(seriesID) {
  const detail = await ok('GetDramaSeries', seriesID);
  const { assets } = await ok('GetProjectWorkspace', seriesID);
  const named = assets.map((a) => path.basename(a.path)).sort();
  assert.deepEqual(readdirSync(assetsFolder(seriesID)).sort(), named, 'the folder holds the files of the rows');
  assert.deepEqual(detail.episodes.map((e) => e.asset_id).sort(), assets.map((a) => a.id).sort(), 'each asset is an episode');
  return detail;
}

// The ffprobe of a copy in the series' folder, stopped where it runs (the
// program waits on it): its pid, once one was caught running. A probe of a
// small clip lasts tens of milliseconds, so /proc is read again at once;
// `ended` (when given) answers true once no further probe can come: then 0.
async function stopProbe(seriesID, skip = new Set(), ended = () => false) {
  const folder = assetsFolder(seriesID) + path.sep;
  const catchOne = () => {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || skip.has(Number(entry))) continue;
      let argv;
      try {
        argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      } catch {
        continue;  // ended meanwhile
      }
      if (!path.basename(argv[0] || '').startsWith('ffprobe') || !argv.some((a) => a.startsWith(folder))) continue;
      try {
        process.kill(Number(entry), 'SIGSTOP');
        return Number(entry);
      } catch {
        // it ended before it could be stopped: wait for the next one
      }
    }
    return 0;
  };
  return waitUntil(async () => {
    for (let i = 0; i < 50; i += 1) {
      const pid = catchOne();
      if (pid) return pid;
      if (ended()) return -1;
      await new Promise((r) => setImmediate(r));
    }
    return 0;
  }, 60000, 'an ffprobe of a copy in the series folder').then((pid) => Math.max(pid, 0));
}

function resume(pid, signal = 'SIGCONT') {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'tavio-import-kill-'));
  clips = path.join(home, '我的剧集');
  mkdirSync(clips);
  for (let n = 1; n <= CLIPS; n++) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x${(0x204060 + n * 0x101010).toString(16)}:s=64x112:d=1:r=10`,
      '-f', 'lavfi', '-i', `sine=f=${300 + n * 50}:d=1`, '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
      path.join(clips, `第${n}集.mp4`)]);
  }
  await start();
});

after(async () => {
  if (program) await program.stop();
  rmSync(home, { recursive: true, force: true });
});

test('a kill while an episode is probed leaves the series its rows and no more; the next import is whole', async () => {
  const mine = folderHashes(clips);
  const series = await ok('CreateDramaSeries', '剧集', clips);
  // The call's connection ends with the program.
  const importing = call('ImportDramaEpisodes', series.id).catch((e) => e);
  const probe = await stopProbe(series.id);
  program.child.kill('SIGKILL');
  assert.equal((await program.exited).signal, 'SIGKILL');
  resume(probe, 'SIGKILL');
  assert.ok((await importing) instanceof Error, 'the import did not answer');

  await start();
  const after = await filesAreRows(series.id);
  assert.equal(after.series.analysis_status, 'import_failed');
  assert.ok(after.episodes.length < CLIPS, 'the kill came before the last episode');

  const again = await ok('ImportDramaEpisodes', series.id);
  assert.equal(again.series.analysis_status, 'awaiting_ai');
  assert.deepEqual(again.episodes.map((e) => e.title).sort(), Object.keys(mine).sort(), 'every clip once');
  await filesAreRows(series.id);
  assert.deepEqual(folderHashes(clips), mine, 'the user\'s clips are untouched');
});

test('a series that imports is not deleted as a project, nor its episode\'s asset; the import then ends whole', async () => {
  // Stopped at a probe once an episode is in: its asset is there to delete.
  // An import that ran past every later probe unseen (a busy machine) is
  // tried again with a series of its own.
  let series;
  let importing;
  let probe = 0;
  let episodes = [];
  for (let attempt = 1; attempt <= 3 && !probe; attempt += 1) {
    series = await ok('CreateDramaSeries', `导入中的剧集 ${attempt}`, clips);
    let finished = false;
    importing = call('ImportDramaEpisodes', series.id).finally(() => { finished = true; });
    const seen = new Set();
    for (;;) {
      probe = await stopProbe(series.id, seen, () => finished);
      if (!probe) break;
      episodes = (await ok('GetDramaSeries', series.id)).episodes;
      if (episodes.length > 0) break;
      seen.add(probe);
      resume(probe);
    }
    if (!probe) {
      const done = await importing;
      assert.equal(done.ok, true, done.error);
    }
  }
  assert.ok(probe, 'a probe was caught once an episode was in');
  try {
    assert.deepEqual(await call('DeleteProject', series.id), { ok: false, error: IMPORTING });
    assert.deepEqual(await call('DeleteDramaSeries', series.id), { ok: false, error: IMPORTING });
    assert.deepEqual(await call('DeleteAsset', series.id, episodes[0].asset_id), { ok: false, error: IMPORTING });
  } finally {
    resume(probe);
  }
  const done = await importing;
  assert.equal(done.ok, true, done.error);
  assert.equal(done.result.episodes.length, CLIPS);
  await filesAreRows(series.id);
  // Once it has ended, the project goes.
  await ok('DeleteProject', series.id);
  assert.equal((await call('GetDramaSeries', series.id)).ok, false);
});
