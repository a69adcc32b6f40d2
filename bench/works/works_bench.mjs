// The works page (我的作品) at a user's real sizes, on the browser road in
// headless Chromium over the real program and a demo server of its own.
// Each case builds its works in a fresh program through the bound methods
// (and the local drafts in the page's storage), then measures:
//
//   dramas   n comic dramas of 200 shots each (20 episodes of 10 shots, the
//            texts of a written episode)
//   entries  n entries on the page: one in twenty a local draft, ten
//            teaching examples, the rest comic-drama projects
//   videos   n videos made from a brief, each document large: a prompt of
//            8000 characters, an idea of 1000 and 20 clips imported from a
//            short video
//
//   list_cpu_ms     the program's CPU for one answer of the case's list
//                   (ListCreationVideos for videos, ListTeachingProjects for
//                   the others; the mean of 3 to 50 calls, no page open);
//                   list_bytes: the answer's bytes
//   open_ms         from the page's navigation to 我的作品 until the list is
//                   drawn and its status line cleared (median of 3 openings)
//   longtask_max_ms the longest long task on the page's main thread from the
//                   navigation until a second after the list was drawn (the
//                   most of 3 openings; PerformanceObserver 'longtask');
//                   longtask_ms their sum (the most of 3)
//   cards_drawn     the cards in the document once drawn
//   count_text      what the page says of the number of works
//
// Run: `bash bench/works/run` (after a build), or `ctest -R works_bench` in
// the build. Settings (environment):
//   TAVIO_WORKS_BENCH_CASES  e.g. "dramas:100,entries:1000,videos:100" (the default)
//   TAVIO_WORKS_BENCH_OUT    the JSON file (default works-bench.json here)
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, loadPlaywright, pageKey, skipTours, startProgram } from '../../tests/e2e/harness.mjs';
import { startDemoServer } from '../../tests/e2e/demo_server.mjs';

const OUT = path.resolve(process.env.TAVIO_WORKS_BENCH_OUT || 'works-bench.json');
const OPENINGS = 3;
const SHOTS = 200;
const SHOTS_PER_EPISODE = 10;
const EXAMPLES = 10;
const VIDEO_CLIPS = 20;

const log = (...a) => console.error(`[works-bench ${new Date().toISOString().slice(11, 19)}]`, ...a);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim() || 100);
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_MS;
}

function chosenCases() {
  const text = (process.env.TAVIO_WORKS_BENCH_CASES || 'dramas:100,entries:1000,videos:100').trim();
  return text.split(',').map((s) => s.trim()).filter(Boolean).map((item) => {
    const [name, size] = item.split(':');
    if (!builders[name]) throw new Error(`unknown case ${name}: one of ${Object.keys(builders).join(', ')}`);
    return { name, n: Number(size) || 100 };
  });
}

async function inBatches(items, width, fn) {
  for (let i = 0; i < items.length; i += width) await Promise.all(items.slice(i, i + width).map(fn));
}

const builders = {
  async dramas(call, n) {
    const script = '【场景一：操场·夜】\n画面：跑道的灯一盏盏亮起，风把旗子吹得猎猎作响。\n林夏：你每天都来？\n少年：只有晚上没人的时候。\n'.repeat(20);
    const prompt = '夜晚的学校操场，橙色路灯沿着跑道排开，少年穿着旧运动服独自奔跑，镜头从看台高处缓缓下摇，影子被灯光拉长，远处教学楼只亮着一扇窗，冷色调，胶片颗粒，电影感构图。';
    const episodes = Array.from({ length: SHOTS / SHOTS_PER_EPISODE }, (_, e) => ({
      number: e + 1, title: `第 ${e + 1} 集`, script,
      shots: Array.from({ length: SHOTS_PER_EPISODE }, (_, s) => ({
        id: '', duration_seconds: 5, scene: `操场 ${s + 1}`, line: '你每天都来？只有晚上没人的时候。',
        prompt: prompt.repeat(3), image_prompt: prompt, video_prompt: prompt,
      })),
    }));
    await inBatches(Array.from({ length: n }, (_, i) => i), 4, async (i) => {
      const p = await call('CreateHotDrama', '', `夜跑的少年 ${i + 1}`);
      await call('SaveHotDrama', p.id, {
        request: '', episodes,
        series: { title: '夜跑', genre: '青春', logline: '', world: '', style: '', characters: [], outline: [] },
      });
    });
    return { drafts: 0, total: n };
  },

  async entries(call, n) {
    const drafts = Math.floor(n / 20);
    const examples = Math.min(EXAMPLES, n - drafts);
    for (let i = 0; i < examples; i++) await call('StartTeachingExample');
    await inBatches(Array.from({ length: n - drafts - examples }, (_, i) => i), 8, (i) => call('CreateHotDrama', '', `第 ${i + 1} 部漫剧`));
    return { drafts, total: n };
  },

  async videos(call, n) {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'works-bench-'));
    try {
      const clip = path.join(dir, 'clip.mp4');
      execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x90:d=1:r=10',
        '-pix_fmt', 'yuv420p', clip]);
      const prompt = '夜晚的学校操场，橙色路灯沿着跑道排开，少年穿着旧运动服独自奔跑，镜头从看台高处缓缓下摇，影子被灯光拉长。';
      const idea = '一个少年在夜晚的操场上奔跑，灯一盏盏亮起，风把旗子吹得猎猎作响。';
      await inBatches(Array.from({ length: n }, (_, i) => i), 4, async (i) => {
        const p = await call('CreateVideoFromBrief', {
          purpose: 'creative-shot', idea: `${i + 1} ${idea.repeat(40)}`.slice(0, 1000),
          prompt: prompt.repeat(200).slice(0, 8000), ratio: '16:9', duration: 5,
        });
        for (let c = 0; c < VIDEO_CLIPS; c++) await call('ImportStudioPath', p.id, 'clip', clip);
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    return { drafts: 0, total: n };
  },
};

// The list call whose program CPU a case measures.
const listMethod = (name) => (name === 'videos' ? 'ListCreationVideos' : 'ListTeachingProjects');

// The page's local drafts: `count` of them, as the creation pages save them.
const saveDrafts = (page, count) => page.evaluate((c) => {
  for (let i = 0; i < c; i++) window.TavioWorks.save(['image', 'video', 'copy'][i % 3], `草稿 ${i + 1}`, { idea: `想法 ${i + 1}` });
}, count);

// Opens 我的作品 from the home page; resolves with the ms until the list is
// drawn, the long tasks from the navigation until a second after, and what
// the page shows.
const openWorks = (page) => page.evaluate(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  await window.navigateTo('home');
  await frame();
  const long = [];
  const watch = new PerformanceObserver((l) => { for (const e of l.getEntries()) long.push(e.duration); });
  watch.observe({ type: 'longtask', buffered: false });
  const t0 = performance.now();
  window.navigateTo('works');
  const drawn = () => {
    const status = document.getElementById('works-status');
    return status && status.textContent === '' && document.querySelector('#works-list .works-card');
  };
  while (!drawn()) {
    if (performance.now() - t0 > 180000) throw new Error('the works list was not drawn in 180 s');
    await frame();
  }
  const at = performance.now() - t0;
  await frame();
  await new Promise((r) => setTimeout(r, 1000));
  watch.disconnect();
  const count = document.getElementById('works-count');
  return {
    ms: at,
    longMax: long.length ? Math.max(...long) : 0,
    longSum: long.reduce((a, d) => a + d, 0),
    cards: document.querySelectorAll('#works-list .works-card').length,
    countText: count ? count.textContent : '',
  };
});

// call(method, ...args): the bound method's result, called as the page calls
// it (with the page's key).
const bridge = (program, key) => async (method, ...args) => {
  const res = await fetch(`${program.origin}/__tavio/call/${method}`, {
    method: 'POST', body: JSON.stringify(args),
    headers: { Origin: program.origin, 'X-Tavio-Bridge': '1', 'X-Tavio-Key': key, 'Content-Type': 'application/json' },
  });
  const r = JSON.parse(await res.text());
  if (!r.ok) throw new Error(`${method}: ${r.error}`);
  return r.result;
};

async function listCost(call, pid, method) {
  await call(method);
  const c0 = cpuMs(pid);
  let times = 0;
  let bytes = 0;
  while (times < 50 && (times < 3 || cpuMs(pid) - c0 < 1000)) {
    const answer = await call(method);
    bytes = Buffer.byteLength(JSON.stringify(answer));
    times += 1;
  }
  return { cpu: (cpuMs(pid) - c0) / times, bytes };
}

async function runCase(browser, server, name, n) {
  const program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: server.url } });
  const context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  try {
    await skipTours(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(program.url);
    await page.waitForFunction(() => document.body.dataset.bridge === 'ready');
    const call = bridge(program, (await pageKey(page))[0]);
    const t0 = Date.now();
    const made = await builders[name](call, n);
    await saveDrafts(page, made.drafts);
    const figures = { build_s: (Date.now() - t0) / 1000 };
    log(`${name} ${n}: built in ${figures.build_s.toFixed(1)} s`);
    const cost = await listCost(call, program.child.pid, listMethod(name));
    figures.list_cpu_ms = cost.cpu;
    figures.list_bytes = cost.bytes;
    const opens = [];
    for (let i = 0; i < OPENINGS; i++) opens.push(await openWorks(page));
    figures.open_ms = median(opens.map((o) => o.ms));
    figures.longtask_max_ms = Math.max(...opens.map((o) => o.longMax));
    figures.longtask_ms = Math.max(...opens.map((o) => o.longSum));
    figures.cards_drawn = opens[opens.length - 1].cards;
    figures.count_text = opens[opens.length - 1].countText;
    if (errors.length) figures.page_errors = errors.slice(0, 5);
    return figures;
  } finally {
    await context.close().catch(() => {});
    await program.stop();
  }
}

const COLUMNS = [['list_cpu_ms', 'ms'], ['list_bytes', 'B'], ['open_ms', 'ms'], ['longtask_max_ms', 'ms'], ['longtask_ms', 'ms'], ['cards_drawn', '']];

function table(results, meta) {
  const fmt = (v) => (typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(1)) : String(v ?? '—'));
  const head = ['case', 'n', ...COLUMNS.map(([k, u]) => (u ? `${k} (${u})` : k)), 'count_text'];
  const rows = results.map((r) => [r.name, String(r.n), ...COLUMNS.map(([k]) => fmt(r.figures[k])), r.figures.count_text || '']);
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ');
  const out = [`works benchmark · ${meta.date} · ${meta.tree}`, '', line(head), ...rows.map(line), ''];
  for (const r of results) {
    if (r.error) out.push(`${r.name} ${r.n} failed: ${r.error}`);
    if (r.figures.page_errors) out.push(`page errors at ${r.name} ${r.n}: ${r.figures.page_errors.join(' | ')}`);
  }
  // The goal: an opening at any size holds no long task over 100 ms.
  for (const r of results) {
    if (typeof r.figures.longtask_max_ms === 'number') {
      out.push(`goal ${r.name} ${r.n}: no long task over 100 ms at open: ${r.figures.longtask_max_ms <= 100 ? 'met' : 'NOT met'}`);
    }
  }
  return out.join('\n') + '\n';
}

async function run() {
  let tree = '';
  try {
    tree = execFileSync('git', ['describe', '--always', '--dirty'], { cwd: path.dirname(new URL(import.meta.url).pathname) }).toString().trim();
  } catch {
    // not a checkout
  }
  const cases = chosenCases();
  const server = await startDemoServer();
  const { chromium } = await loadPlaywright();
  const browser = await launchChromium(chromium);
  const results = [];
  try {
    for (const { name, n } of cases) {
      const entry = { name, n, figures: {} };
      results.push(entry);
      try {
        entry.figures = await runCase(browser, server, name, n);
        log(`${name} ${n}: ${JSON.stringify(entry.figures)}`);
      } catch (e) {
        entry.error = String(e && e.message ? e.message : e).slice(0, 300);
        log(`${name} ${n}: failed: ${entry.error}`);
      }
    }
  } finally {
    await browser.close().catch(() => {});
    await server.stop();
  }
  const meta = { date: new Date().toISOString(), tree };
  const text = table(results, meta);
  process.stdout.write(text);
  for (const r of results) {
    for (const [k, u] of COLUMNS) {
      const v = r.figures[k];
      if (typeof v === 'number') console.log(`works_${r.name}_${r.n}_${k}=${v.toFixed(3)} ${u || 'count'}`);
    }
  }
  mkdirSync(path.dirname(OUT), { recursive: true });
  writeFileSync(OUT, JSON.stringify({ ...meta, results }, null, 2) + '\n');
  writeFileSync(OUT.replace(/\.json$/, '') + '.txt', text);
  console.error(`works-bench: wrote ${OUT}`);
  if (results.some((r) => r.error)) process.exitCode = 1;
}

await run();
