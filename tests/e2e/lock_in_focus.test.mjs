// A step started in one tab locks its record in a second tab whose focus
// sits in a field of it: within a poll the field turns read-only in place,
// its text and the focus kept, the reason beside it, and no typing is taken;
// once the step ends the field is writable again, what was typed before the
// lock is still shown on top of what the step stored, and it can be saved.
// One table over the pages whose model steps the demo server answers, and one
// over the pages locked by a composition (its task row read as running). Over
// the real program on the browser road, a demo server of the test's own and,
// between them, a loopback relay that holds the model's answers while the
// test says so (the step runs until then).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distBin, launchChromium, limit, loadPlaywright, skipTours, startProgram, takesKeys, waitUntil } from './harness.mjs';
import { startDemoServer } from './demo_runtime.mjs';
import { api, composingWhile, dramaVideo, statusNow, waitStored } from './record_edits.mjs';

let server;
let relay;
let program;
let browser;
let context;
let media;
const pageErrors = [];
const WAIT = { timeout: limit(60000) };

// Relays every request to the demo server; while held, the model's text
// answers wait (held() resolves once one does) until release().
function startRelay(target) {
  const gate = { closed: false, waiting: [], seen: [], paths: [] };
  const MODEL = /^\/api\/v1\/ai\/(script\/generate|risk\/check)/;
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      gate.paths.push(req.method + ' ' + req.url.split('?')[0]);
      const go = () => {
        const out = http.request(target + req.url, { method: req.method, headers: req.headers }, (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        });
        out.on('error', () => res.destroy());
        out.end(Buffer.concat(chunks));
      };
      if (gate.closed && MODEL.test(req.url)) {
        gate.waiting.push(go);
        for (const s of gate.seen.splice(0)) s();
      } else go();
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    base: `http://127.0.0.1:${srv.address().port}`,
    hold() {
      gate.closed = true;
      return new Promise((r, fail) => {
        gate.seen.push(r);
        setTimeout(() => fail(new Error('no model call came; the program asked for ' + [...new Set(gate.paths)].join(', '))), limit(60000)).unref();
      });
    },
    release() {
      gate.closed = false;
      for (const go of gate.waiting.splice(0)) go();
    },
    stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  })));
}

before(async () => {
  media = mkdtempSync(path.join(tmpdir(), 'tavio-e2e-lock-focus-'));
  server = await startDemoServer(path.join(media, 'server'));
  relay = await startRelay(server.base);
  const { chromium } = await loadPlaywright();
  program = await startProgram(distBin('tavio-ai-drama-test'), [], { env: { TAVIO_CLIENT_SERVER_URL: relay.base } });
  browser = await launchChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 } });
  await skipTours(context);
  const first = await context.newPage();
  await first.goto(program.url);
  await first.waitForFunction(() => document.body.dataset.bridge === 'ready', null, WAIT);
  await first.evaluate(async () => {
    const app = getGoApp();
    const sms = await app.SendLoginSMS('13800000071');
    await app.Login('13800000071', sms.dev_code);
  });
  await first.close();
});

after(async () => {
  if (relay) relay.release();
  if (browser) await browser.close();
  if (program) assert.equal((await program.stop()).code, 0);
  if (relay) await relay.stop();
  if (server) await server.stop();
  if (media) rmSync(media, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'no script errors on the pages');
});

// Writes into the program's database beside it (python3's sqlite3).
const sqlite = (lines, args) => execFileSync('/usr/bin/python3', ['-c', ['import sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=30)', ...lines, 'con.commit()'].join('\n'),
  path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db'), ...args]);

// The series' episodes recognised, one line each, as a finished recognition leaves them.
function recognised(seriesID) {
  sqlite(['for (eid,) in con.execute("SELECT id FROM drama_episodes WHERE series_id=?", (sys.argv[2],)).fetchall():',
    '  con.execute("INSERT OR REPLACE INTO drama_asr_tasks(episode_id, state) VALUES (?, \'completed\')", (eid,))',
    '  con.execute("UPDATE drama_episodes SET transcript_json=? WHERE id=?", (sys.argv[3], eid))'],
  [seriesID, JSON.stringify([{ start_seconds: 0, end_seconds: 1, text: '我回来了，这一次不走了。' }])]);
}

async function freshPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  await p.goto(program.origin + '/');
  await p.waitForFunction(() => document.body.dataset.bridge === 'ready' && window.TavioDrama && window.TavioHot && window.TavioLong && window.TavioWorkbench, null, WAIT);
  return p;
}

// How the field stands: its text, whether it holds the focus, takes typing,
// and the reason named beside it (shown, next to it in the page).
const fieldShown = (field) => field.evaluate((f) => {
  const note = document.getElementById(f.getAttribute('aria-describedby') || '');
  const beside = !!note && (note.previousElementSibling === f || note.parentElement === f.parentElement);
  return {
    text: f.value,
    focused: document.activeElement === f,
    locked: f.readOnly || f.disabled || f.getAttribute('aria-disabled') === 'true',
    reason: note && !note.hidden && note.getClientRects().length > 0 && beside ? note.textContent : '',
  };
});

const EDITOR = '#page-drama-video';
const SERIES = '#page-drama-series';
const HOT = '#page-hot-home';

// [page, make the record (in a tab) and answer its id, open it in a tab and
// answer the field to type in, start the step there, the lock's reason, save
// what the tab kept, read [the field as stored, a sign of the step's result
// stored], and (where the page shows it in place) [the step's result as
// shown in the tab, as stored]].
const pages = [
  ['the drama editor: AI 写梗概与剧本', {
    make: async (p) => {
      const video = await dramaVideo(p, media, '锁的小城', '第一条');
      await api(p, 'SaveDramaPlot', video.series_id, '林夏离开小城十年，为了母亲的病回到故乡，与旧友重逢。');
      return video.id;
    },
    open: async (p, id) => {
      await p.evaluate((v) => window.TavioDrama.openVideo(v), id);
      const f = p.locator(`${EDITOR} [data-field="synopsis"]`);
      await f.waitFor(WAIT);
      return f;
    },
    start: async (p) => {
      await p.locator(EDITOR).getByRole('button', { name: 'AI 写梗概与剧本', exact: true }).click();
      await p.locator('[data-frame-dialog]').getByRole('button', { name: '确认', exact: true }).click();
    },
    reason: '正在生成梗概与剧本',
    save: async (p) => {
      await p.locator(EDITOR).getByRole('button', { name: '保存草稿', exact: true }).click();
      await waitUntil(async () => (await p.locator(`${EDITOR} .drama-saved-label`).textContent()) === '已保存到本地', 30000, 'the draft saved');
    },
    stored: async (p, id) => {
      const v = (await api(p, 'GetDramaVideo', id)).video;
      return [v.synopsis, v.script.trim() !== ''];
    },
    // The script the step wrote is shown beside the field the user is in, without a redraw.
    shown: async (p, id) => [await p.locator(`${EDITOR} [data-field="script"]`).inputValue(), (await api(p, 'GetDramaVideo', id)).video.script],
  }],
  ['the series home: 分析剧情', {
    make: async (p) => {
      const { series_id: id } = await dramaVideo(p, media, '剧情的小城', '第一条');
      recognised(id);
      return id;
    },
    open: async (p, id) => {
      await p.route('**/__tavio/call/GetDramaModelStatus', (route) => route.fulfill({ json: { ok: true, result: { text: true, vision: true } } }));
      await p.evaluate((sid) => {
        localStorage.setItem('tavio-drama-mode:' + sid, 'manual');
        return window.TavioDrama.openSeriesHome(sid);
      }, id);
      await p.locator(`${SERIES} [data-stage="plot"]`).waitFor(WAIT);
      await p.locator(`${SERIES} .drama-tab[data-tab="plot"]`).click();
      const summary = p.locator(`${SERIES} summary`);
      if (await summary.count()) await summary.first().click();
      const f = p.locator(`${SERIES} label:has-text("创作梗概") textarea`);
      await f.waitFor(WAIT);
      return f;
    },
    start: async (p) => {
      await p.locator(`${SERIES} [data-stage="plot"]`).getByRole('button', { name: '分析剧情', exact: true }).click();
    },
    reason: '正在分析剧情，完成后才能修改梗概',
    save: async (p) => {
      await p.locator(SERIES).getByRole('button', { name: '保存梗概', exact: true }).click();
    },
    stored: async (p, id) => {
      const d = await api(p, 'GetDramaSeries', id);
      return [d.series.plot, !!d.analysis];
    },
  }],
  ['the comic drama: 写第 2 集', {
    make: async (p) => {
      await p.evaluate(() => window.TavioHot.createDemo());
      await p.locator(`${HOT} .prompt-panel`).waitFor(WAIT);
      return (await api(p, 'ListProjects', 'hot-drama'))[0].id;
    },
    open: async (p, id) => {
      await p.evaluate((v) => window.TavioHot.open(v), id);
      await p.locator(HOT).getByRole('button', { name: '系列设定', exact: true }).click();
      const f = p.locator(`${HOT} label:has-text("世界观") textarea`);
      await f.waitFor(WAIT);
      return f;
    },
    start: async (p) => {
      await p.locator(HOT).getByRole('button', { name: '写第 2 集', exact: true }).first().click();
    },
    reason: '正在写下一集，完成后才能修改',
    save: async (p) => {
      await p.locator('#hot-save').click();
      await waitUntil(async () => (await p.locator('#hot-save').textContent()) === '已保存', 30000, 'the drama saved');
    },
    stored: async (p, id) => {
      const doc = (await api(p, 'GetHotDrama', id)).document;
      return [doc.series.world, doc.episodes.length === 2];
    },
  }],
];

for (const [name, row] of pages) {
  test(`${name}: a second tab's focused field locks in place with the reason beside it, and keeps its typing to save after the step`, async () => {
    const a = await freshPage();
    const b = await freshPage();
    try {
      const id = await row.make(a);
      await row.open(a, id);
      const field = await row.open(b, id);
      await field.click();
      await takesKeys(b);
      await b.keyboard.press('Control+End');
      await b.keyboard.type('，她回来了', { delay: 20 });
      const typed = await field.inputValue();
      assert.ok(typed.endsWith('，她回来了'), 'the typing is in the field');

      const held = relay.hold();
      await row.start(a);
      await held;
      // Within a poll, in place: the same element, read-only, focused, its text kept, the reason beside it.
      const element = await field.elementHandle();
      await waitStored(() => fieldShown(field), { text: typed, focused: true, locked: true, reason: row.reason }, 'locked in place in the second tab', 15000);
      assert.ok(await element.evaluate((f) => f.isConnected), 'the field is the one the user is in, not drawn anew');
      await b.keyboard.type('不该进来');
      assert.equal(await field.inputValue(), typed, 'a locked field takes no typing');

      relay.release();
      await waitStored(async () => {
        const s = await fieldShown(field);
        return [s.locked, s.reason, s.text];
      }, [false, '', typed], 'writable again once the step ended, the typing offered on top', 90000);
      if (row.shown) {
        await waitUntil(async () => { const [shown, stored] = await row.shown(b, id); return shown === stored; }, 30000, 'the step\'s result shown in place');
      }
      await row.save(b);
      await waitStored(() => row.stored(b, id), [typed, true], 'the typing stored onto the step\'s result');
    } finally {
      relay.release();
      await a.close();
      await b.close();
    }
  });
}

// ---- a composition another tab started ----
// A composition runs in the program's task engine and is over within
// seconds here: its task row is shown running in every read of the tab while
// the test says so, as a composition started in another tab leaves it.

const LONG = '#page-long-home';
const WB = '#page-project-workbench';

async function longProject(p, title) {
  const project = await api(p, 'CreateProject', { category: 'long-video', title, duration: '300 秒', status: '准备素材' });
  const board = await api(p, 'CreateStoryboard', { project_id: project.id, duration_seconds: 10, status: 'pending' });
  return { id: project.id, board: board.id };
}
const storedScene = async (p, made) => (await api(p, 'GetProjectWorkspace', made.id)).storyboards.find((b) => b.id === made.board).scene_description;

// [page, open the project in the tab and answer its storyboard's scene field,
// the lock's reason, save what the field kept].
const composing = [
  ['the long-video page', {
    open: async (p, made) => {
      await p.evaluate((pid) => window.TavioLong.open(pid), made.id);
      await p.locator(LONG).getByRole('tab', { name: '分镜', exact: true }).click();
      const f = p.locator(`${LONG} [data-shot-id="${made.board}"] label:has-text("画面") input`);
      await f.waitFor(WAIT);
      return f;
    },
    reason: '正在合成，请等合成结束后再修改分镜和片段',
    // Leaving the field saves it.
    save: (p) => p.keyboard.press('Tab'),
  }],
  ['the workbench', {
    open: async (p, made) => {
      await p.evaluate((pid) => window.openProjectWorkbench(pid), made.id);
      const f = p.locator(`${WB} [data-storyboard-id="${made.board}"] label:has-text("画面描述") textarea`);
      await f.waitFor(WAIT);
      return f;
    },
    reason: '请等待当前视频任务结束后再修改分镜和素材',
    save: (p, made) => p.locator(`${WB} [data-storyboard-id="${made.board}"]`).getByRole('button', { name: '保存', exact: true }).click(),
  }],
];

for (const [name, row] of composing) {
  test(`${name}: a composition read as running locks the focused storyboard field in place, sends nothing into the refusal, and offers the typing after it`, async () => {
    const p = await freshPage();
    try {
      const made = await longProject(p, name);
      const on = { running: false };
      await composingWhile(p, on);
      const field = await row.open(p, made);
      await field.click();
      await takesKeys(p);
      await p.keyboard.type('雨夜的站台', { delay: 20 });
      on.running = true;
      await waitStored(() => fieldShown(field), { text: '雨夜的站台', focused: true, locked: true, reason: row.reason }, 'locked in place', 15000);
      await p.keyboard.type('不该进来');
      assert.equal(await field.inputValue(), '雨夜的站台', 'a locked field takes no typing');
      assert.equal(await storedScene(p, made), '', 'nothing typed is sent while the composition runs');

      on.running = false;
      await waitStored(async () => {
        const st = await fieldShown(field);
        return [st.locked, st.reason, st.text];
      }, [false, '', '雨夜的站台'], 'writable again once the composition ended, the typing offered');
      assert.ok(!(await statusNow(p)).some((t) => t.startsWith('保存失败')), 'the lock is no failure of the save');
      await row.save(p, made);
      await waitStored(() => storedScene(p, made), '雨夜的站台', 'the typing stored after the composition');
    } finally {
      await p.unroute('**/__tavio/call/GetProjectWorkspace');
      await p.close();
    }
  });
}
