// The comic-drama page on the browser road at 10 and 200 shots (episodes of
// 10 shots each, texts of a real script's length), made through the bound
// methods: the mean time of a keystroke's handler (the median and the
// slowest of seven rounds) (the
// page's 'input' handler, run synchronously) in 题材 on the series tab and
// in a shot's scene on an episode's tab, and the bytes one save of a typed
// change writes to the database's write-ahead log. Each figure is one line
// "name=value unit"; the large sizes' figures over the small ones follow.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startSignedIn } from '../../tests/e2e/demo_session.mjs';

const SIZES = [10, 200];
const KEYS = 300;
const figure = (name, value, unit) => console.log(`${name}=${value.toFixed(3)} ${unit}`);

const dir = mkdtempSync(path.join(tmpdir(), 'tavio-bench-hot-'));
const session = await startSignedIn(path.join(dir, 'server'), '13800000091');
const db = path.join(session.program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db');
const wal = db + '-wal';
// Empties the log (the program's own connection stays open): what a save
// writes next is the log's size after it.
const checkpoint = () => execFileSync('/usr/bin/python3', ['-c',
  'import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=30)\ncon.execute("PRAGMA wal_checkpoint(TRUNCATE)")\ncon.close()', db]);
const walBytes = () => { try { return statSync(wal).size; } catch (e) { return 0; } };

const said = (n) => '这'.repeat(n);
function episodes(shots) {
  const out = [];
  for (let n = 1; shots > 0; n += 1) {
    const count = Math.min(10, shots);
    shots -= count;
    out.push({
      number: n, title: `第${n}集`, script: said(1800),
      shots: Array.from({ length: count }, (_, i) => ({ id: '', duration_seconds: 5, scene: `第${n}集镜头${i + 1}` + said(30), line: said(40), prompt: said(400) })),
    });
  }
  return out;
}

const results = {};
try {
  for (const shots of SIZES) {
    const p = await session.context.newPage();
    await p.goto(session.program.origin + '/');
    await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioHot, null, { timeout: 60000 });
    const id = await p.evaluate(async (eps) => {
      const app = getGoApp();
      const made = await window.TavioHot.createDemo();
      const doc = (await app.GetHotDrama(made.id)).document;
      await app.SaveHotDrama(made.id, { request: '', series: doc.series, episodes: eps });
      return made.id;
    }, episodes(shots));
    await p.evaluate((pid) => window.TavioHot.open(pid), id);
    await p.locator('#page-hot-home #hot-save').waitFor({ timeout: 60000 });
    // The clock is coarse (0.1 ms): each round times KEYS keys at once, and
    // the figures are the median and the slowest of the rounds' means.
    const keys = async (field) => field.evaluate((input, n) => {
      const start = input.value;
      const rounds = [];
      for (let r = 0; r < 7; r++) {
        const t = performance.now();
        for (let i = 0; i < n; i++) {
          input.value = start + String.fromCharCode(0x4e00 + ((r * n + i) % 500));
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        rounds.push((performance.now() - t) / n);
      }
      rounds.sort((a, b) => a - b);
      return [rounds[3], rounds[6]];
    }, KEYS);
    const page = '#page-hot-home';
    await p.locator(page).getByRole('button', { name: '系列设定', exact: true }).click();
    const genre = await keys(p.locator(`${page} label:has-text("题材") input`));
    // A save of the typed 题材: the bytes it writes to the log.
    checkpoint();
    await p.locator('#hot-save').click();
    await p.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, { timeout: 60000 });
    const saved = walBytes();
    const last = Math.ceil(shots / 10);
    await p.locator(page).getByRole('button', { name: `第 ${last} 集`, exact: true }).click();
    await p.locator(page).getByRole('button', { name: /^2 分镜/ }).click();
    const scene = p.locator(`${page} input.design-input.flex-1`).first();
    await scene.waitFor({ timeout: 60000 });
    const shot = await keys(scene);
    checkpoint();
    await p.locator('#hot-save').click();
    await p.waitForFunction(() => document.getElementById('hot-save').textContent === '已保存', null, { timeout: 60000 });
    const shotSaved = walBytes();
    results[shots] = { genre, shot, saved, shotSaved };
    figure(`hot_drama_${shots}_shots_genre_key_median`, genre[0], 'ms');
    figure(`hot_drama_${shots}_shots_genre_key_slowest`, genre[1], 'ms');
    figure(`hot_drama_${shots}_shots_shot_key_median`, shot[0], 'ms');
    figure(`hot_drama_${shots}_shots_shot_key_slowest`, shot[1], 'ms');
    figure(`hot_drama_${shots}_shots_series_save_wal`, saved / 1024, 'KiB');
    figure(`hot_drama_${shots}_shots_shot_save_wal`, shotSaved / 1024, 'KiB');
    await p.close();
  }
  const [small, large] = SIZES.map((n) => results[n]);
  figure('hot_drama_genre_key_growth', large.genre[0] / small.genre[0], 'x');
  figure('hot_drama_shot_key_growth', large.shot[0] / small.shot[0], 'x');
  figure('hot_drama_save_wal_growth', large.saved / small.saved, 'x');
} finally {
  await session.stop();
  rmSync(dir, { recursive: true, force: true });
}
