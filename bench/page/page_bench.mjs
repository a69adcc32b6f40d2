// The pages at a user's real sizes, on the browser road in headless Chromium
// over the real program and a demo server of its own. Each case builds its
// record through the bound methods (the bridge's own calls with the page's
// key, as the page makes them), opens it in a fresh tab and measures:
//
//   assets       an image-to-video project with n reference images
//   storyboards  one with n storyboards (typed into: a storyboard's 画面描述)
//   tasks        one with n tasks: plans of 49 storyboards' clips and their
//                composition, each stopped once made (as a user stops one),
//                the last one left running while the page is open (above
//                5000, the rows of the earlier plans copied beside the
//                program, as re-plans leave them)
//   tasks-idle   the same with every plan stopped: nothing moves
//   drama        a comic drama of n shots, 10 to an episode (typed into: a
//                shot's scene; saved with 保存修改)
//   series       a series whose folder holds n episode videos (one tiny clip
//                made with ffmpeg, each copy told apart by its title), imported
//   clone        a video-clone project of n one-second shots, analysed and
//                rewritten by the demo server, whose composition the page
//                starts (合成成片) just before the window; the window lasts
//                until the composition ended (at least the idle window)
//
//   draw_ms           from the page's open call until the list is on screen
//                     (its first min(n, 50) items drawn, then a frame)
//   read_cpu_ms       the program's CPU for one answer of the page's read of
//                     the record (its first), asked with the encodings
//                     Chromium accepts, no page open; read_bytes: as sent
//   poll_cpu_ms       the same for the page's last idle poll, sent again as
//                     the page sent it; poll_bytes: as sent
//   cpu_per_poll_ms   the program's CPU (utime+stime of its process) over the
//                     idle window, over the page's polls in that window
//   idle_cpu_pct      the same CPU as a share of one core
//   poll_median_bytes the median of the page's poll answers in the window,
//                     as sent; polls_changed: those not answered "unchanged",
//                     changed_median_bytes: the median of those,
//                     poll_max_bytes: the largest, polls_whole: those that
//                     answered the whole record (not "unchanged", not changes)
//   idle_longtask_ms  long tasks on the page's main thread in the window
//                     (PerformanceObserver 'longtask'); longtask_max_ms the
//                     longest of them
//   rss_before_mib    the program's RSS once the record is built, before it
//                     is read; at the end of the window (rss_open_mib); and
//                     once the page closed, its work ended and the program
//                     settled (rss_after_mib)
//   save_ms           leaving a storyboard field: from the key until the
//                     plan's line says "已保存" (median of 5);
//                     save_reads_first: reads of the workspace the page sent
//                     before the save
//   heap_mib          the page's JS heap after the window, once collected (CDP)
//   key_ms            a keystroke's handler: keydown to the end of the input
//                     event's handlers (median of the keys typed), where the
//                     page has a field to type in
//   save_wal_bytes    the WAL frames one save of the page commits (comic
//                     drama; every other call of the page is held meanwhile)
//   save_sent_bytes   the bytes of that save's call as the page sent it
//   idle_wal_bytes    the WAL frames the idle window committed
//   dom_nodes         the page's elements after the window
//   import_ms         the series' import, from the call until its episodes
//                     are stored
//
// and, per figure, the large size over the small one against the work's own
// growth, with the goals met or not. It prints the table and "name=value
// unit" lines, and writes the table and a JSON file.
//
// Run: `bash bench/page/run` (after a build), or `ctest -R page_bench` in
// the build. Settings (environment):
//   TAVIO_PAGE_BENCH_CASES  cases and sizes to run, e.g. "assets:10,tasks",
//                           default all: assets:10,1000 storyboards:10,1000,5000
//                           tasks:100,5000,50000 tasks-idle:100,5000
//                           drama:10,200 series:2,80 clone:10,50, in any order
//   TAVIO_PAGE_BENCH_CLIP_S  the length of the task cases' clips (2 s): a
//                           task of the running plan ends every second or
//                           two, and the plan outlasts the window
//   TAVIO_PAGE_BENCH_SMALL=1 only the small size of each case (a quick run)
//   TAVIO_PAGE_BENCH_IDLE_S  the idle window in seconds (20)
//   TAVIO_PAGE_BENCH_DRAW_CAP_S  the longest wait for a page to draw (180)
//   TAVIO_PAGE_BENCH_OUT     the JSON file (default page-bench.json here);
//                            the table goes beside it as .txt
// `--table run.json` prints a saved run's table again; `--table before.json
// after.json` prints each figure of two runs side by side.
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, loadPlaywright, pageKey, skipTours, startProgram } from '../../tests/e2e/harness.mjs';
import { makeClip, makePNG, startDemoServer } from '../../tests/e2e/demo_server.mjs';
import { composableClone } from '../../tests/e2e/clone/composable.mjs';

const IDLE_S = Number(process.env.TAVIO_PAGE_BENCH_IDLE_S) || 20;
const DRAW_CAP_MS = (Number(process.env.TAVIO_PAGE_BENCH_DRAW_CAP_S) || 180) * 1000;
const OUT = path.resolve(process.env.TAVIO_PAGE_BENCH_OUT || 'page-bench.json');
const SHOWN = 50;  // a list counts as drawn once this many of its items are (or all of a shorter one)
const SHOTS_PER_EPISODE = 10;
const SCENE = '#page-hot-home input.design-input.flex-1';  // a shot's scene field in the comic drama's editor
const TASKS_PER_PLAN = 50;  // 49 storyboards normalised and one composition

const SIZES = { assets: [10, 1000], storyboards: [10, 1000, 5000], tasks: [100, 5000, 50000], 'tasks-idle': [100, 5000], drama: [10, 200], series: [2, 80], clone: [10, 50] };
const UNITS = { assets: '张参考图', storyboards: '个分镜', tasks: '个任务', 'tasks-idle': '个任务', drama: '个镜头', series: '集', clone: '个镜头' };
// The longest window of a case that runs until its work ends.
const BUSY_CAP_MS = 300000;
// The clips of the task cases: long enough that the plan left running goes
// on normalising them through the whole window.
const TASK_CLIP_S = Number(process.env.TAVIO_PAGE_BENCH_CLIP_S) || 2;
// Tasks above this many are the rows of earlier plans copied in the
// database beside the program (as re-plans would have left them), not
// made plan by plan.
const PLANNED_TASKS = 5000;

function chosenCases() {
  const chosen = (process.env.TAVIO_PAGE_BENCH_CASES || '').trim();
  const small = process.env.TAVIO_PAGE_BENCH_SMALL === '1';
  const out = [];
  const names = chosen ? chosen.split(',').map((s) => s.trim()).filter(Boolean) : Object.keys(SIZES);
  for (const item of names) {
    const [name, size] = item.split(':');
    if (!SIZES[name]) throw new Error(`unknown case ${name}: one of ${Object.keys(SIZES).join(', ')}`);
    const sizes = size ? [Number(size)] : small ? [SIZES[name][0]] : SIZES[name];
    for (const n of sizes) out.push({ name, n });
  }
  return out;
}

const log = (...a) => console.error(`[page-bench ${new Date().toISOString().slice(11, 19)}]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (v) => {
  if (!v.length) return null;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
};
// Resolves with the promise, or with `fallback` after ms.
const within = (ms, promise, fallback = null) => {
  let timer;
  const late = new Promise((r) => { timer = setTimeout(() => r(fallback), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
};

// ---- the program from outside: its CPU and its database's WAL ----

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim() || 100);
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_MS;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : null;
}

// Runs python3's sqlite3 over the program's database, beside the program.
const programDB = (program) => path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db');
const sqlite = (program, lines, args) => execFileSync('/usr/bin/python3', ['-c',
  ['import sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=60)', ...lines, 'con.commit()'].join('\n'),
  programDB(program), ...args.map(String)]).toString('utf8');

// The ids of the project's tasks that have not ended, read from the database.
const activeTasks = (program, pid) => sqlite(program, [
  'for (i,) in con.execute("SELECT id FROM tasks WHERE project_id = ? AND status IN (\'pending\', \'running\', \'retry_wait\')", (sys.argv[2],)): print(i)',
], [pid]).split('\n').filter(Boolean);

// Stops every task of the project not ended, as a user stops a plan.
async function stopTasks(call, program, pid) {
  for (let round = 0; round < 50; round++) {
    const open = activeTasks(program, pid);
    if (!open.length) return;
    await inBatches(open, 8, (t) => call('CancelTask', t).catch(() => {}));
    if (round) await sleep(100);
  }
}

// Starts the project's offline plan, once the one before it has ended.
async function startPlan(call, pid) {
  const end = Date.now() + 60000;
  for (;;) {
    try {
      return await call('CreateOfflinePlan', pid);
    } catch (e) {
      if (Date.now() > end) throw e;
      await sleep(50);
    }
  }
}

function walFiles(dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walFiles(p, out);
    else if (e.name.endsWith('.db-wal') || e.name.endsWith('-wal')) out.push(p);
  }
  return out;
}

// The committed frames of one WAL file: its salt and their count.
function walState(file) {
  let fd;
  try {
    fd = openSync(file, 'r');
  } catch {
    return { salt: '', frames: 0, frameBytes: 0 };
  }
  try {
    const head = Buffer.alloc(32);
    if (readSync(fd, head, 0, 32, 0) < 32) return { salt: '', frames: 0, frameBytes: 0 };
    const pageSize = head.readUInt32BE(8) === 1 ? 65536 : head.readUInt32BE(8);
    const salt = head.subarray(16, 24).toString('hex');
    const frameBytes = 24 + pageSize;
    const size = statSync(file).size;
    const fh = Buffer.alloc(24);
    let committed = 0;
    for (let i = 0; 32 + (i + 1) * frameBytes <= size; i++) {
      readSync(fd, fh, 0, 24, 32 + i * frameBytes);
      if (fh.subarray(8, 16).toString('hex') !== salt) break;
      if (fh.readUInt32BE(4) !== 0) committed = i + 1;
    }
    return { salt, frames: committed, frameBytes };
  } finally {
    closeSync(fd);
  }
}

const walSnapshot = (home) => new Map(walFiles(home).map((f) => [f, walState(f)]));
// Bytes of the frames committed between two snapshots (a WAL restarted in
// between counts its frames from its start).
function walBytes(before, after) {
  let bytes = 0;
  for (const [file, a] of after) {
    const b = before.get(file);
    const frames = b && b.salt === a.salt ? a.frames - b.frames : a.frames;
    bytes += Math.max(0, frames) * a.frameBytes;
  }
  return bytes;
}

// ---- the bound methods, called with the page's key ----

// call(method, ...args) resolves with the result; call.asBrowser(method,
// body) sends the arguments' JSON text with the encodings Chromium accepts
// and resolves with the bytes of the answer as sent.
function bridge(program, key) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  // A kept-alive connection the program closed while it stood idle (10 s,
  // longer while a case copied its clips with the event loop held) fails on
  // its next request before any answer: that request is sent again, once,
  // on a new connection. The program never saw it, so nothing runs twice.
  const send = async (extra, method, body) => {
    for (let tries = 0; ; tries++) {
      try {
        return await sendOnce(extra, method, body);
      } catch (e) {
        if (!(e.reusedSocket && !e.answered && tries === 0)) throw e;
      }
    }
  };
  const sendOnce = (extra, method, body) => new Promise((resolve, reject) => {
    let answered = false;
    const req = http.request({
      host: '127.0.0.1', port: program.port, method: 'POST', path: '/__tavio/call/' + method, agent,
      headers: { Host: `127.0.0.1:${program.port}`, Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key,
        'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...extra },
    }, (res) => {
      answered = true;
      if (extra['Accept-Encoding']) {
        let bytes = 0;
        res.on('data', (d) => { bytes += d.length; });
        res.on('end', () => resolve(bytes));
        return;
      }
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        let r;
        try {
          r = JSON.parse(Buffer.concat(parts).toString('utf8'));
        } catch {
          reject(new Error(`${method}: answer ${res.statusCode} is not JSON`));
          return;
        }
        if (r.ok) resolve(r.result);
        else reject(new Error(`${method}: ${r.error}`));
      });
    });
    req.on('error', (e) => reject(Object.assign(e, { reusedSocket: req.reusedSocket, answered })));
    req.end(body);
  });
  const call = (method, ...args) => send({}, method, JSON.stringify(args));
  call.asBrowser = (method, body) => send({ 'Accept-Encoding': 'gzip, deflate, br, zstd' }, method, body);
  return call;
}

// The program's CPU for one answer of the call, asked as the browser asks,
// and the bytes sent: the mean of 3 to 50 calls, no page open.
async function callCost(call, pid, method, body) {
  await call.asBrowser(method, body);
  const c0 = cpuMs(pid);
  let bytes = 0;
  let times = 0;
  while (times < 50 && (times < 3 || cpuMs(pid) - c0 < 1000)) {
    bytes = await call.asBrowser(method, body);
    times += 1;
  }
  return { cpu: (cpuMs(pid) - c0) / times, bytes };
}

// Runs fn over items, `width` at a time.
async function inBatches(items, width, fn) {
  for (let i = 0; i < items.length; i += width) await Promise.all(items.slice(i, i + width).map(fn));
}

// ---- the records, made as a user's work would be ----

async function newWorkbenchProject(call, title) {
  return call('CreateProject', { category: 'img-to-video', title, duration: '15 秒', status: '准备素材' });
}

const CLONE_PAGE = '#page-clone-home';

const builders = {
  async clone(call, n, media, figures, program) {
    const { project } = await composableClone(call, program, media, n);
    const compose = () => `${CLONE_PAGE} [data-stage="compose"]`;
    return {
      id: project.id, kind: 'clone', poll: 'GetCloneProject',
      // The page starts the composition: its own loop and its poll watch it.
      async startInPage(page) {
        await page.locator(compose()).getByRole('button', { name: '合成成片', exact: true }).click();
        await page.waitForFunction((sel) => /^正在本地合成/.test(document.querySelector(sel)?.textContent || ''), `${compose()} [data-stage-note]`);
      },
      busy: () => activeTasks(program, project.id).length > 0,
    };
  },

  async assets(call, n, media) {
    const p = await newWorkbenchProject(call, `${n} 张参考图`);
    const png = makePNG(path.join(media, '参考图.png'), 'orange', '320x180');
    const paths = Array.from({ length: n }, () => png);
    await inBatches(Array.from({ length: Math.ceil(n / 100) }, (_, i) => paths.slice(i * 100, (i + 1) * 100)), 1,
      (chunk) => call('ImportProjectAssets', { project_id: p.id, role: 'reference-image', paths: chunk }));
    return { id: p.id, kind: 'workbench', list: '#wb-assets [data-asset-id]', poll: 'GetProjectWorkspace' };
  },

  async storyboards(call, n) {
    const p = await newWorkbenchProject(call, `${n} 个分镜`);
    await inBatches(Array.from({ length: n }, (_, i) => i), 1, (i) => call('CreateStoryboard', {
      project_id: p.id, duration_seconds: 5, status: 'pending', shot_type: '中景', camera_movement: '缓推',
      scene_description: `第 ${i + 1} 个分镜：橘猫在窗台上慢慢抬头，看向窗外的雨`, subtitle_text: `第 ${i + 1} 句字幕`,
    }));
    return { id: p.id, kind: 'workbench', list: '#wb-storyboards [data-storyboard-id]', poll: 'GetProjectWorkspace',
      typeIn: '#wb-storyboards [data-storyboard-id] textarea', saveLine: '#wb-plan-state [data-record-line="status"]' };
  },

  // Plans of 49 storyboards (50 tasks each), every one stopped by the user
  // once made, until the project holds n tasks; above PLANNED_TASKS the
  // rows of those plans are copied beside the program. The moving case
  // leaves its last plan to run while the page is open (started right
  // before), as a user who queued it watches it.
  tasks: (call, n, media, figures, program) => taskProject(call, n, media, program, true),
  'tasks-idle': (call, n, media, figures, program) => taskProject(call, n, media, program, false),

  // Texts of the lengths a written episode has: a script of about 1200
  // characters, shots with prompts of a few hundred.
  async drama(call, n) {
    const p = await call('CreateHotDrama', '', '夜跑的少年');
    const script = '【场景一：操场·夜】\n画面：跑道的灯一盏盏亮起，风把旗子吹得猎猎作响。\n林夏：你每天都来？\n少年：只有晚上没人的时候。\n'.repeat(20);
    const prompt = '夜晚的学校操场，橙色路灯沿着跑道排开，少年穿着旧运动服独自奔跑，镜头从看台高处缓缓下摇，影子被灯光拉长，远处教学楼只亮着一扇窗，冷色调，胶片颗粒，电影感构图。';
    const episodes = Array.from({ length: Math.ceil(n / SHOTS_PER_EPISODE) }, (_, e) => ({
      number: e + 1,
      title: `第 ${e + 1} 集`,
      script,
      shots: Array.from({ length: Math.min(SHOTS_PER_EPISODE, n - e * SHOTS_PER_EPISODE) }, (_, s) => ({
        id: '', duration_seconds: 5, scene: `操场 ${s + 1}`, line: '你每天都来？只有晚上没人的时候。',
        prompt: prompt.repeat(3), image_prompt: prompt, video_prompt: prompt,
      })),
    }));
    await call('SaveHotDrama', p.id, {
      request: '', episodes,
      series: { title: '夜跑', genre: '青春', logline: '', world: '', style: '', characters: [], outline: [] },
    });
    return { id: p.id, kind: 'drama', poll: 'GetHotDrama' };
  },

  async series(call, n, media, figures) {
    const dir = path.join(media, `剧集-${n}`);
    mkdirSync(dir, { recursive: true });
    const clip = path.join(media, '分镜.mp4');
    // One clip, each copy told apart by its title (the import keeps one of equal files).
    for (let i = 1; i <= n; i++) {
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', clip, '-c', 'copy', '-metadata', `title=第${i}集`,
        path.join(dir, `第${String(i).padStart(2, '0')}集.mp4`)]);
    }
    const s = await call('CreateDramaSeries', `${n} 集的剧`, dir);
    const t0 = Date.now();
    await call('ImportDramaEpisodes', s.id);
    const end = Date.now() + 600000;
    for (;;) {
      const d = await call('GetDramaSeries', s.id);
      if ((d.episodes || []).length >= n && d.series.analysis_status !== 'importing') break;
      if (Date.now() > end) throw new Error(`the series import of ${n} did not end`);
      await sleep(200);
    }
    figures.import_ms = Date.now() - t0;
    return { id: s.id, kind: 'series', list: '#page-drama-series [data-episode]', poll: 'GetDramaSeries' };
  },
};

async function taskProject(call, n, media, program, moving) {
  const p = await newWorkbenchProject(call, `${n} 个任务${moving ? '' : '（已停止）'}`);
  const png = makePNG(path.join(media, '任务参考图.png'), 'teal', '320x180');
  const clip = path.join(media, '任务分镜.mp4');
  const [ref] = await call('ImportProjectAssets', { project_id: p.id, role: 'reference-image', paths: [png] });
  const ws = await call('GetProjectWorkspace', p.id);
  const settings = JSON.parse(ws.project.settings_json || '{}');
  await call('UpdateWorkflowSettings', p.id, JSON.stringify({ ...settings, image_asset_id: ref.id, subtitles_enabled: false }));
  const t1 = Date.now();
  const clips = await call('ImportProjectAssets', { project_id: p.id, role: 'storyboard-video', paths: Array(TASKS_PER_PLAN - 1).fill(clip) });
  for (const a of clips) {
    const sb = await call('CreateStoryboard', { project_id: p.id, duration_seconds: 1, status: 'pending', scene_description: '街角' });
    await call('AttachAssetToStoryboard', p.id, a.id, sb.id, 'video');
  }
  log(`  tasks: clips and storyboards in ${Date.now() - t1} ms`);
  const before = n - (moving ? TASKS_PER_PLAN : 0);
  for (let made = 0; made < Math.min(before, PLANNED_TASKS); made += TASKS_PER_PLAN) {
    const t0 = Date.now();
    await startPlan(call, p.id);
    await stopTasks(call, program, p.id);
    if ((made / TASKS_PER_PLAN) % 10 === 9) log(`  tasks: ${made + TASKS_PER_PLAN} made, ${Date.now() - t0} ms`);
  }
  if (before > PLANNED_TASKS) {
    const t0 = Date.now();
    sqlite(program, [
      'pid, want = sys.argv[2], int(sys.argv[3])',
      'cols = [r[1] for r in con.execute("PRAGMA table_info(tasks)")]',
      'rows = con.execute("SELECT * FROM tasks WHERE project_id = ? ORDER BY created_at", (pid,)).fetchall()',
      'have, out = len(rows), []',
      'at = {c: cols.index(c) for c in ("id", "idempotency_key", "created_at")}',
      'while have + len(out) < want:',
      '    i = len(out)',
      '    r = list(rows[i % len(rows)])',
      '    r[at["id"]] = "task_copy_%07d" % i',
      '    r[at["idempotency_key"]] = "copy_%07d_" % i + r[at["idempotency_key"]]',
      '    r[at["created_at"]] = con.execute("SELECT datetime(?, ?)", (r[at["created_at"]], "-%d minutes" % (1 + i // len(rows)))).fetchone()[0]',
      '    out.append(r)',
      'con.executemany("INSERT INTO tasks (%s) VALUES (%s)" % (", ".join(cols), ", ".join("?" * len(cols))), out)',
    ], [p.id, before]);
    log(`  tasks: copied to ${before} in ${Date.now() - t0} ms`);
  }
  const rec = { id: p.id, kind: 'workbench', list: '#wb-tasks [data-task-id]', poll: 'GetProjectWorkspace' };
  if (moving) {
    rec.start = () => startPlan(call, p.id);
    rec.stop = () => stopTasks(call, program, p.id);
    rec.active = () => activeTasks(program, p.id).length;
  }
  return rec;
}

// ---- in the page ----

// Opens the record in the page and resolves with the ms until its list shows.
async function openAndDraw(page, rec, n) {
  const want = Math.min(n, SHOWN);
  return page.evaluate(async ({ rec, want, cap }) => {
    const t0 = performance.now();
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    let open;
    if (rec.kind === 'workbench') open = window.TavioWorkbench.open(rec.id);
    else if (rec.kind === 'drama') open = window.TavioHot.open(rec.id);
    else if (rec.kind === 'clone') open = window.TavioClone.open(rec.id);
    else open = window.TavioDrama.openSeriesHome(rec.id);
    Promise.resolve(open).catch(() => {});
    // A list drawn whole counts once `want` items are; one that shows a
    // window of a long list counts from its last change once it stood still
    // for a second.
    let count = 0;
    let changed = t0;
    const shown = () => {
      if (rec.kind === 'drama') {
        const root = document.getElementById('page-hot-home');
        return !!root && [...root.querySelectorAll('button')].some((b) => /^2 分镜/.test(b.textContent)) && performance.now();
      }
      if (rec.kind === 'clone') {
        const stage = document.querySelector('#page-clone-home [data-stage="compose"]');
        return !!stage && [...stage.querySelectorAll('button')].some((b) => b.textContent === '合成成片') && performance.now();
      }
      const now = performance.now();
      const seen = document.querySelectorAll(rec.list).length;
      if (seen !== count) [count, changed] = [seen, now];
      if (count >= want) return now;
      return count > 0 && now - changed >= 1000 && changed;
    };
    let at;
    while (!(at = shown())) {
      if (performance.now() - t0 > cap) return null;
      await frame();
    }
    await frame();
    return at - t0;
  }, { rec: { id: rec.id, kind: rec.kind, list: rec.list }, want, cap: DRAW_CAP_MS });
}

// Long tasks from now on, summed by the page when asked.
const watchLongTasks = (page) => page.evaluate(() => {
  window.__benchLong = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__benchLong.push([e.startTime, e.duration]); })
    .observe({ type: 'longtask', buffered: false });
});
// The long tasks since then: their sum and the longest, in ms.
const longTaskSince = (page, since) => page.evaluate((t) => {
  const list = (window.__benchLong || []).filter(([s]) => s >= t).map(([, d]) => d);
  return { sum: list.reduce((a, d) => a + d, 0), max: list.length ? Math.max(...list) : 0 };
}, since);

// Types `keys` into the first field matching the selector, one key at a
// time; resolves with each key's handler time.
async function typeKeys(page, selector, keys) {
  const field = page.locator(selector).first();
  await field.waitFor({ timeout: 60000 });
  await field.scrollIntoViewIfNeeded();
  await field.click();
  await page.keyboard.press('End');
  await page.evaluate(() => {
    window.__benchKeys = [];
    let down = 0;
    window.addEventListener('keydown', () => { down = performance.now(); }, true);
    window.addEventListener('input', () => { if (down) window.__benchKeys.push(performance.now() - down); down = 0; });
  });
  for (const k of keys) {
    await page.keyboard.press(k);
    await sleep(60);
  }
  return page.evaluate(() => window.__benchKeys);
}

// One save of the comic drama's editor, its WAL alone: clicked right after a
// poll was answered (a save waits for a read in flight); every call the page
// starts once the save was sent is held until the page shows it saved.
// Resolves with the WAL bytes committed meanwhile and the bytes the save
// sent (both null when no save was sent).
async function measureSave(page, home) {
  const held = [];
  let holding = false;
  let saves = 0;
  let sent = 0;
  const inFlight = new Set();
  let lastEnd = 0;
  const started = (r) => { if (r.url().includes('/__tavio/call/')) inFlight.add(r); };
  const ended = (r) => {
    if (inFlight.delete(r)) lastEnd = Date.now();
  };
  page.on('request', started);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  const hold = async (route) => {
    if (/\/Save[^/]*$/.test(route.request().url())) {
      holding = true;
      saves += 1;
      sent += Buffer.byteLength(route.request().postData() || '');
    } else if (holding) {
      await new Promise((r) => held.push(r));
    }
    await route.continue().catch(() => {});
  };
  const release = () => {
    holding = false;
    for (const r of held.splice(0)) r();
  };
  await page.route('**/__tavio/call/**', hold);
  try {
    const mark = Date.now();
    const end = mark + 30000;
    while ((inFlight.size || lastEnd <= mark) && Date.now() < end) await sleep(5);
    const before = walSnapshot(home);
    await page.locator('#hot-save').click();
    await page.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, { timeout: 60000 });
    return saves ? { wal: walBytes(before, walSnapshot(home)), sent } : { wal: null, sent: null };
  } finally {
    release();
    page.off('request', started);
    page.off('requestfinished', ended);
    page.off('requestfailed', ended);
    await page.unroute('**/__tavio/call/**', hold);
  }
}

// Leaving a storyboard field, the field's save alone: pressed once no call
// of the page is in flight; resolves with the ms from the key that leaves
// the field until the plan's status line says it is saved, and the reads of
// the workspace the page sent before the save went out.
async function measureFieldSave(page, field, line, poll) {
  const inFlight = new Set();
  let lastEnd = 0;
  let saveSent = false;
  let readsFirst = 0;
  const started = (r) => {
    if (!r.url().includes('/__tavio/call/')) return;
    inFlight.add(r);
    if (r.url().endsWith('/UpdateStoryboard')) saveSent = true;
    else if (r.url().endsWith('/' + poll) && !saveSent && measuring) readsFirst += 1;
  };
  const ended = (r) => {
    if (inFlight.delete(r)) lastEnd = Date.now();
  };
  let measuring = false;
  page.on('request', started);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  try {
    await field.click();
    await page.keyboard.press('End');
    await page.keyboard.press('x');
    const mark = Date.now();
    const end = mark + 30000;
    while ((inFlight.size || lastEnd <= mark) && Date.now() < end) await sleep(5);
    await page.evaluate((sel) => {
      window.__benchSaved = null;
      const node = document.querySelector(sel);
      window.addEventListener('keydown', () => { window.__benchLeft = performance.now(); }, { capture: true, once: true });
      const seen = () => {
        if (window.__benchLeft && node.dataset.state === 'saved' && node.textContent === '已保存' && window.__benchSaved === null) {
          window.__benchSaved = performance.now() - window.__benchLeft;
        }
      };
      new MutationObserver(seen).observe(node, { attributes: true, childList: true, characterData: true, subtree: true });
    }, line);
    measuring = true;
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => window.__benchSaved !== null, null, { timeout: 120000 });
    return { ms: await page.evaluate(() => window.__benchSaved), readsFirst };
  } finally {
    page.off('request', started);
    page.off('requestfinished', ended);
    page.off('requestfailed', ended);
  }
}

async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await within(60000, cdp.send('HeapProfiler.collectGarbage'));
    const h = await within(60000, cdp.send('Runtime.getHeapUsage'));
    return h ? h.usedSize / 1048576 : null;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// Waits (bounded) until the program spends under 5 % of a core.
async function programSettles(pid) {
  const end = Date.now() + 120000;
  for (;;) {
    const c0 = cpuMs(pid);
    await sleep(1000);
    if (cpuMs(pid) - c0 < 50 || Date.now() > end) return;
  }
}

async function measure(context, program, call, rec, name, n, figures) {
  const pid = program.child.pid;
  await programSettles(pid);
  figures.rss_before_mib = rssMiB(pid);
  const read = await callCost(call, pid, rec.poll, JSON.stringify([rec.id]));
  figures.read_cpu_ms = read.cpu;
  figures.read_bytes = read.bytes;
  await programSettles(pid);
  // The plan left to run starts now: the page opens on it moving.
  if (rec.start) await rec.start();
  const page = await context.newPage();
  page.setDefaultTimeout(DRAW_CAP_MS + 60000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  let polls = 0;
  let counting = false;
  let lastPoll = null;
  const answers = [];
  page.on('request', (r) => {
    if (!counting || !r.url().endsWith('/__tavio/call/' + rec.poll)) return;
    polls += 1;
    lastPoll = r.postData();
  });
  // Each poll's answer in the window: its bytes as sent, and whether it
  // found the record unchanged.
  page.on('requestfinished', async (r) => {
    if (!counting || !r.url().endsWith('/__tavio/call/' + rec.poll)) return;
    const entry = { bytes: null, unchanged: false, changes: false };
    answers.push(entry);
    try {
      entry.bytes = (await r.sizes()).responseBodySize;
      const head = (await (await r.response()).text()).slice(0, 64);
      entry.unchanged = head.includes('"unchanged":true');
      entry.changes = head.includes('"changes":true');
    } catch {
      // the page closed meanwhile
    }
  });
  try {
    await page.goto(program.origin + '/');
    await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
    await watchLongTasks(page);
    figures.draw_ms = await openAndDraw(page, rec, n);
    if (figures.draw_ms === null) {
      log(`  ${name} ${n}: not drawn within ${DRAW_CAP_MS / 1000} s`);
      return;
    }
    await sleep(1000);
    const since = await page.evaluate(() => performance.now());
    const wal0 = walSnapshot(program.home);
    const cpu0 = cpuMs(program.child.pid);
    counting = true;
    const t0 = Date.now();
    if (rec.startInPage) await rec.startInPage(page);
    await sleep(IDLE_S * 1000 - (Date.now() - t0));
    while (rec.busy && rec.busy() && Date.now() - t0 < BUSY_CAP_MS) await sleep(500);
    const windowMs = Date.now() - t0;
    figures.window_s = windowMs / 1000;
    counting = false;
    const cpu = cpuMs(program.child.pid) - cpu0;
    if (rec.active) figures.plan_active_after_window = rec.active();
    figures.idle_wal_bytes = walBytes(wal0, walSnapshot(program.home));
    figures.idle_cpu_pct = (100 * cpu) / windowMs;
    figures.idle_polls = polls;
    figures.cpu_per_poll_ms = polls ? cpu / polls : null;
    const sized = answers.filter((a) => typeof a.bytes === 'number');
    figures.poll_median_bytes = median(sized.map((a) => a.bytes));
    figures.polls_changed = sized.filter((a) => !a.unchanged).length;
    figures.changed_median_bytes = median(sized.filter((a) => !a.unchanged).map((a) => a.bytes));
    figures.poll_max_bytes = sized.length ? Math.max(...sized.map((a) => a.bytes)) : null;
    figures.polls_whole = sized.filter((a) => !a.unchanged && !a.changes).length;
    const long = await within(120000, longTaskSince(page, since), { sum: null, max: null });
    figures.idle_longtask_ms = long.sum;
    figures.longtask_max_ms = long.max;
    figures.rss_open_mib = rssMiB(pid);
    figures.heap_mib = await heapMiB(page);
    figures.dom_nodes = await within(60000, page.evaluate(() => document.getElementsByTagName('*').length));
    const keys = 'abcdefghijklmnopqrstuvwxyzabcdefghijklmn'.split('');
    if (rec.kind === 'drama') {
      await page.locator('#page-hot-home button', { hasText: /^2 分镜/ }).first().click();
      const times = await typeKeys(page, SCENE, keys);
      figures.key_ms = median(times);
      figures.key_max_ms = Math.max(...times);
      const wal = [];
      for (const k of ['x', 'y', 'z']) {
        await page.locator(SCENE).first().click();
        await page.keyboard.press('End');
        await page.keyboard.press(k);
        wal.push(await measureSave(page, program.home));
      }
      figures.save_wal_bytes = median(wal.map((x) => x.wal).filter((x) => x !== null));
      figures.save_sent_bytes = median(wal.map((x) => x.sent).filter((x) => x !== null));
    } else if (rec.typeIn) {
      const times = await typeKeys(page, rec.typeIn, keys);
      figures.key_ms = median(times);
      figures.key_max_ms = Math.max(...times);
      if (rec.saveLine) {
        const saves = [];
        for (let i = 0; i < 5; i++) saves.push(await measureFieldSave(page, page.locator(rec.typeIn).first(), rec.saveLine, rec.poll));
        figures.save_ms = median(saves.map((x) => x.ms));
        figures.save_reads_first = Math.max(...saves.map((x) => x.readsFirst));
      }
    }
  } finally {
    if (errors.length) figures.page_errors = errors.slice(0, 5);
    await within(30000, page.close({ runBeforeUnload: false }));
  }
  // The page's last poll again, as it sent it (with the plan moving, the
  // revision it names is behind: the answer of a changed record).
  if (lastPoll !== null) {
    await programSettles(pid);
    const poll = await callCost(call, pid, rec.poll, lastPoll);
    figures.poll_cpu_ms = poll.cpu;
    figures.poll_bytes = poll.bytes;
  }
  if (rec.stop) await rec.stop();
  // What the program holds once the page is gone and the work has ended.
  await programSettles(pid);
  await sleep(10000);
  figures.rss_after_mib = rssMiB(pid);
}

// ---- the table ----

const COLUMNS = [
  ['draw_ms', 'ms'],
  ['read_cpu_ms', 'ms'],
  ['read_bytes', 'B'],
  ['poll_cpu_ms', 'ms'],
  ['poll_bytes', 'B'],
  ['cpu_per_poll_ms', 'ms'],
  ['idle_cpu_pct', '%'],
  ['idle_longtask_ms', 'ms'],
  ['heap_mib', 'MiB'],
  ['dom_nodes', ''],
  ['poll_median_bytes', 'B'],
  ['polls_changed', ''],
  ['changed_median_bytes', 'B'],
  ['poll_max_bytes', 'B'],
  ['polls_whole', ''],
  ['longtask_max_ms', 'ms'],
  ['rss_before_mib', 'MiB'],
  ['rss_open_mib', 'MiB'],
  ['rss_after_mib', 'MiB'],
  ['save_ms', 'ms'],
  ['save_reads_first', ''],
  ['key_ms', 'ms'],
  ['save_wal_bytes', 'B'],
  ['save_sent_bytes', 'B'],
  ['idle_wal_bytes', 'B'],
  ['import_ms', 'ms'],
];

function goals(results) {
  const by = (name, n) => results.find((r) => r.name === name && r.n === n);
  const out = [];
  // Growth: each large figure over its small one, at most the work's growth.
  for (const name of Object.keys(SIZES)) {
    const [a, b] = SIZES[name].map((n) => by(name, n));
    if (!a || !b) continue;
    const work = b.n / a.n;
    for (const [key] of COLUMNS) {
      if (['idle_cpu_pct', 'polls_changed', 'polls_whole', 'rss_before_mib', 'rss_open_mib', 'rss_after_mib', 'save_reads_first'].includes(key)) continue;
      const x = a.figures[key];
      const y = b.figures[key];
      if (x === undefined && y === undefined) continue;
      const known = typeof x === 'number' && typeof y === 'number';
      let ratio = known && x > 0 ? y / x : null;
      if (known && x === 0 && y > 0) ratio = Infinity;
      const met = !known ? null : x === 0 && y === 0 ? true : ratio <= work;
      out.push({ goal: `${name} ${key} grows at most ${work}x`, small: x ?? null, large: y ?? null, ratio, met });
    }
  }
  for (const [name, n] of [['storyboards', 1000], ['tasks-idle', 5000]]) {
    const r = by(name, n);
    if (!r) continue;
    out.push({ goal: `${name} ${n}: no long task on the idle page`, large: r.figures.idle_longtask_ms ?? null,
      met: r.figures.idle_longtask_ms === 0 });
    out.push({ goal: `${name} ${n}: program under 2 % of a core idle`, large: r.figures.idle_cpu_pct ?? null,
      met: typeof r.figures.idle_cpu_pct === 'number' && r.figures.idle_cpu_pct < 2 });
  }
  // Watching a running plan costs what changes, not what the project holds.
  const num = (v) => (typeof v === 'number' ? v : null);
  for (const n of [5000, 50000]) {
    const r = by('tasks', n);
    if (!r) continue;
    const f = r.figures;
    // Of the polls that found something moved (all of them while a task
    // ends every second or two; the unchanged ones are short anyway).
    out.push({ goal: `tasks ${n}, plan running: median changed poll answer under 64 KB`, large: num(f.changed_median_bytes),
      met: num(f.changed_median_bytes) === null ? null : f.changed_median_bytes < 65536 });
    out.push({ goal: `tasks ${n}, plan running: program under 2 % of a core`, large: num(f.idle_cpu_pct),
      met: num(f.idle_cpu_pct) === null ? null : f.idle_cpu_pct < 2 });
    out.push({ goal: `tasks ${n}, plan running: no long task over 100 ms`, large: num(f.longtask_max_ms),
      met: num(f.longtask_max_ms) === null ? null : f.longtask_max_ms <= 100 });
    if (n === 50000) {
      const ratio = num(f.rss_before_mib) && num(f.rss_after_mib) ? f.rss_after_mib / f.rss_before_mib : null;
      out.push({ goal: `tasks ${n}: RSS after the page closed within 1.5x of before`, small: num(f.rss_before_mib), large: num(f.rss_after_mib),
        ratio, met: ratio === null ? null : ratio <= 1.5 });
    }
  }
  // Watching a composition costs what it moves, not the project's shots.
  const c50 = by('clone', 50);
  if (c50) {
    const f = c50.figures;
    out.push({ goal: 'clone 50, composing: every poll answer under 8 KB', large: num(f.poll_max_bytes),
      met: num(f.poll_max_bytes) === null ? null : f.poll_max_bytes < 8192 });
    out.push({ goal: 'clone 50, composing: no long task over 100 ms', large: num(f.longtask_max_ms),
      met: num(f.longtask_max_ms) === null ? null : f.longtask_max_ms <= 100 });
  }
  const [s10, s5000] = [by('storyboards', 10), by('storyboards', 5000)];
  if (s10 && s5000) {
    const [x, y] = [num(s10.figures.save_ms), num(s5000.figures.save_ms)];
    const ratio = x && y !== null ? y / x : null;
    out.push({ goal: 'storyboards: a field\'s save at 5000 within 2x of 10', small: x, large: y, ratio, met: ratio === null ? null : ratio <= 2 });
  }
  // An unchanged poll of a large record: well under a millisecond of the
  // program's CPU per thousand items it holds.
  for (const [name, n] of [['assets', 1000], ['storyboards', 1000], ['tasks-idle', 5000]]) {
    const r = by(name, n);
    if (!r) continue;
    const v = r.figures.poll_cpu_ms;
    out.push({ goal: `${name} ${n}: an unchanged poll under 1 ms CPU per 1000 items`, large: typeof v === 'number' ? v / (n / 1000) : null,
      met: typeof v === 'number' ? v / (n / 1000) < 1 : null });
  }
  const sb = by('storyboards', 1000);
  if (sb) out.push({ goal: 'storyboards 1000: the editor draws in under 2 s', large: sb.figures.draw_ms ?? null,
    met: typeof sb.figures.draw_ms === 'number' && sb.figures.draw_ms < 2000 });
  const [d10, d200] = [by('drama', 10), by('drama', 200)];
  if (d10 && d200) {
    const ratio = d10.figures.key_ms > 0 ? d200.figures.key_ms / d10.figures.key_ms : null;
    out.push({ goal: 'drama: a key at 200 shots within 2x of 10', small: d10.figures.key_ms, large: d200.figures.key_ms,
      ratio, met: ratio !== null && ratio <= 2 });
  }
  return out;
}

const fmt = (v) => {
  if (v === null || v === undefined) return '—';
  if (v === Infinity) return '∞';
  if (typeof v !== 'number') return String(v);
  if (Math.abs(v) >= 100) return v.toFixed(0);
  if (Math.abs(v) >= 1) return v.toFixed(2);
  return v.toFixed(3);
};

function table(results, goalRows, meta) {
  const lines = [`page benchmark · ${meta.date} · ${meta.tree} · idle window ${meta.idle_s} s · draw cap ${meta.draw_cap_s} s`, ''];
  const head = ['case', 'n', ...COLUMNS.map(([k, u]) => (u ? `${k} (${u})` : k))];
  const rows = results.map((r) => [r.name, String(r.n), ...COLUMNS.map(([k]) => fmt(r.figures[k]))]);
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ');
  lines.push(line(head), ...rows.map(line), '');
  const gw = Math.max(...goalRows.map((g) => g.goal.length), 4);
  lines.push(`${'goal'.padEnd(gw)}  ${'small'.padStart(10)}  ${'large'.padStart(10)}  ${'ratio'.padStart(8)}  result`);
  for (const g of goalRows) {
    const res = g.met === null ? 'not measured' : g.met ? 'met' : 'NOT met';
    lines.push(`${g.goal.padEnd(gw)}  ${fmt(g.small).padStart(10)}  ${fmt(g.large).padStart(10)}  ${fmt(g.ratio).padStart(8)}  ${res}`);
  }
  for (const r of results) if (r.figures.page_errors) lines.push(`page errors at ${r.name} ${r.n}: ${r.figures.page_errors.join(' | ')}`);
  for (const r of results) if (r.error) lines.push(`${r.name} ${r.n} failed: ${r.error}`);
  return lines.join('\n') + '\n';
}

// Each figure of two runs side by side (before → after, after over before).
function comparison(a, b) {
  const lines = [`${a.tree} (${a.date}) → ${b.tree} (${b.date})`, ''];
  for (const r of b.results) {
    const old = a.results.find((x) => x.name === r.name && x.n === r.n);
    if (!old) continue;
    for (const [k, u] of COLUMNS) {
      const [x, y] = [old.figures[k], r.figures[k]];
      if (typeof x !== 'number' && typeof y !== 'number') continue;
      const ratio = typeof x === 'number' && typeof y === 'number' && x > 0 ? y / x : null;
      lines.push(`${`${r.name} ${r.n} ${k}`.padEnd(34)} ${fmt(x).padStart(10)} → ${fmt(y).padStart(10)} ${u.padEnd(3)} ${ratio === null ? '' : `×${fmt(ratio)}`}`);
    }
  }
  return lines.join('\n') + '\n';
}

// ---- the run ----

async function run() {
  const cases = chosenCases();
  const media = mkdtempSync(path.join(tmpdir(), 'tavio-page-bench-'));
  const results = [];
  let tree = '';
  try {
    tree = execFileSync('git', ['describe', '--always', '--dirty'], { cwd: path.dirname(new URL(import.meta.url).pathname) }).toString().trim();
  } catch {
    // not a checkout
  }
  const server = await startDemoServer();
  const program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.url } });
  const { chromium } = await loadPlaywright();
  const browser = await launchChromium(chromium);
  let stopped = null;
  const stopAll = () => {
    stopped ??= (async () => {
      await within(30000, browser.close());
      await program.stop();
      await server.stop();
      rmSync(media, { recursive: true, force: true });
    })();
    return stopped;
  };
  // A failure nothing awaited still ends the program, the server and the browser.
  process.once('unhandledRejection', async (e) => {
    log('failed:', e && e.message ? e.message : e);
    await stopAll();
    process.exit(1);
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
    await skipTours(context);
    const first = await context.newPage();
    await first.goto(program.url);
    await first.waitForFunction(() => document.body.dataset.bridge === 'ready');
    const [key] = await pageKey(first);
    await first.evaluate(async () => {
      const app = getGoApp();
      const sms = await app.SendLoginSMS('13800000059');
      await app.Login('13800000059', sms.dev_code);
    });
    await first.close();
    const call = bridge(program, key);
    makeClip(path.join(media, '分镜.mp4'), 1);
    makeClip(path.join(media, '任务分镜.mp4'), TASK_CLIP_S);

    for (const { name, n } of cases) {
      const figures = {};
      const entry = { name, n, unit: UNITS[name], figures };
      results.push(entry);
      try {
        log(`${name} ${n}: building`);
        const t0 = Date.now();
        const rec = await builders[name](call, n, media, figures, program);
        figures.build_s = (Date.now() - t0) / 1000;
        log(`${name} ${n}: built in ${figures.build_s.toFixed(1)} s, measuring`);
        await measure(context, program, call, rec, name, n, figures);
        log(`${name} ${n}: ${JSON.stringify(figures)}`);
      } catch (e) {
        entry.error = String(e && e.message ? e.message : e).slice(0, 300);
        log(`${name} ${n}: failed: ${entry.error}`);
      }
    }
  } finally {
    await stopAll();
  }


  const goalRows = goals(results);
  const meta = { date: new Date().toISOString(), tree, idle_s: IDLE_S, draw_cap_s: DRAW_CAP_MS / 1000 };
  const text = table(results, goalRows, meta);
  process.stdout.write(text);
  for (const r of results) {
    for (const [k, u] of COLUMNS) {
      const v = r.figures[k];
      if (typeof v === 'number') console.log(`page_${r.name}_${r.n}_${k}=${v.toFixed(3)} ${u || 'count'}`);
    }
  }
  mkdirSync(path.dirname(OUT), { recursive: true });
  writeFileSync(OUT, JSON.stringify({ ...meta, results, goals: goalRows }, null, 2) + '\n');
  writeFileSync(OUT.replace(/\.json$/, '') + '.txt', text);
  console.error(`page-bench: wrote ${OUT}`);
  if (results.some((r) => r.error)) process.exitCode = 1;
}

// `--table a.json [b.json]`: the table of a saved run again, or two runs compared.
if (process.argv[2] === '--table') {
  const [a, b] = process.argv.slice(3).map((f) => JSON.parse(readFileSync(f, 'utf8')));
  process.stdout.write(b ? comparison(a, b) : table(a.results, goals(a.results), a));
} else {
  await run();
}
