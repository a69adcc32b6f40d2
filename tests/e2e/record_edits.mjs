// Helpers for the tables of record edits over the pages on the browser road:
// writes slowed in the route, calls held open, fields filled in a row by Tab,
// the lock of a record checked control by control, and the status lines
// watched for "已保存" over text that is not stored.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fetchInFull, limit, waitUntil } from './harness.mjs';

export const api = (p, name, ...args) => p.evaluate(([n, a]) => getGoApp()[n](...a), [name, args]);

// Each call of the named methods reaches the program ms later (a slow disk).
export async function slowWrites(p, names, ms = 600) {
  for (const name of names) {
    await p.route('**/__tavio/call/' + name, async (route) => {
      await new Promise((r) => setTimeout(r, ms));
      await route.continue();
    });
  }
}

// Holds the calls of a method: held resolves once one waits (and fails when
// none comes within a minute); release() lets it and every later one through.
export async function holdCall(p, name) {
  let open;
  const gate = new Promise((r) => { open = r; });
  let seen;
  const held = new Promise((r, fail) => {
    seen = r;
    setTimeout(() => fail(new Error(`no call of ${name} came`)), limit(60000)).unref();
  });
  held.catch(() => {});
  await p.route('**/__tavio/call/' + name, async (route) => {
    seen();
    await gate;
    await route.continue();
  });
  return { held, release: () => open() };
}

// Types each text into the field in focus, key by key, replacing what it
// shows, and goes on with Tab; the first field is clicked.
export async function fillInRow(p, first, texts, delay = 30) {
  await first.click();
  for (const t of texts) {
    await p.keyboard.press('Control+A');
    await p.keyboard.type(t, { delay });
    await p.keyboard.press('Tab');
  }
}

// Waits until read() answers want (deep equal).
export async function waitStored(read, want, what, ms = 30000) {
  let last;
  try {
    await waitUntil(async () => {
      last = await read();
      try {
        assert.deepEqual(last, want);
        return true;
      } catch (e) {
        return false;
      }
    }, ms, what);
  } catch (e) {
    assert.deepEqual(last, want, what);
  }
}

// How each control of [name, locator] stands: disabled (or, holding the
// focus, marked unavailable), its title, and the line its aria-describedby
// names (text and whether it is shown).
export function controlStates(controls) {
  return Promise.all(controls.map(async ([name, l]) => [name, await l.evaluate((n) => {
    const note = document.getElementById(n.getAttribute('aria-describedby') || '');
    return {
      disabled: n.disabled === true || n.getAttribute('aria-disabled') === 'true',
      title: n.title,
      note: note ? note.textContent : '',
      shown: !!note && !note.hidden && note.getClientRects().length > 0,
    };
  })]));
}

// Every control is disabled with the reason as its title and in a shown line.
export async function assertLocked(controls, reason, what) {
  for (const [name, st] of await controlStates(controls)) {
    assert.deepEqual(st, { disabled: true, title: reason, note: reason, shown: true }, `${what}: ${name}`);
  }
}

// Every control is usable again, with no reason left on it.
export async function assertUnlocked(controls, what) {
  for (const [name, st] of await controlStates(controls)) {
    assert.equal(st.disabled, false, `${what}: ${name} is usable again`);
    assert.equal(st.title, '', `${what}: ${name} has no reason left`);
  }
}

// Waits for the first control to be locked with the reason.
export async function waitLocked(p, locator, reason) {
  await locator.waitFor({ timeout: limit(60000) });
  await waitUntil(async () => (await locator.evaluate((n, r) => (n.disabled || n.getAttribute('aria-disabled') === 'true') && n.title === r, reason)), 60000, `locked with "${reason}"`);
}

// Watches the record's status lines on the page (those below within, when
// a page shows the lines of several records): each time one says "已保存",
// the text of the watched field (locator) is noted. Answers said(): the
// field texts seen under "已保存".
export async function watchSaved(p, field, within = '') {
  const lines = (within ? within + ' ' : '') + '[data-record-line="status"]';
  await field.evaluate((f, sel) => {
    window.__watched = f;
    window.__savedOver = [];
    const look = () => {
      for (const line of document.querySelectorAll(sel)) {
        if (line.isConnected && line.textContent === '已保存') window.__savedOver.push(window.__watched.value);
      }
    };
    if (window.__savedWatch) window.__savedWatch.disconnect();
    window.__savedWatch = new MutationObserver(look);
    window.__savedWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, lines);
  return {
    said: () => p.evaluate(() => [...new Set(window.__savedOver)]),
    // The status shown now beside the watched field's record.
    now: () => p.evaluate((sel) => [...document.querySelectorAll(sel)].filter((n) => n.isConnected).map((n) => n.textContent), lines),
  };
}

// Shows a running composition in every read of a long-video project while
// on.running is set (the composition held open).
export async function composingWhile(p, on) {
  await p.route('**/__tavio/call/GetProjectWorkspace', async (route) => {
    const res = await fetchInFull(route);
    const body = await res.json();
    if (on.running && body.ok && body.result) {
      body.result.tasks = [...(body.result.tasks || []), { id: 'task_running', kind: 'compose_normalized', status: 'running', progress: 0.3,
        created_at: new Date().toISOString(), payload_json: '{}' }];
    }
    await route.fulfill({ response: res, json: body });
  });
}

// A series of one episode made with ffmpeg in a folder named series below
// dir, and a 60 s drama video of it named title; answers the video.
export async function dramaVideo(p, dir, series, title) {
  const folder = path.join(dir, series);
  mkdirSync(folder);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x304050:s=64x112:d=1:r=10', '-f', 'lavfi', '-i', 'sine=f=400:d=1', '-shortest',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path.join(folder, '第1集.mp4')]);
  const made = await api(p, 'CreateDramaSeries', series, folder);
  await api(p, 'ImportDramaEpisodes', made.id);
  return api(p, 'CreateDramaVideo', made.id, title, 60);
}

// Each save of a draft to 「我的作品」 reaches the works list ms later (a slow disk).
export function slowDraftWrites(p, ms = 600) {
  return p.evaluate((delay) => {
    const works = window.TavioWorks;
    const save = works.save;
    works.save = async (...args) => {
      await new Promise((r) => setTimeout(r, delay));
      return save(...args);
    };
  }, ms);
}

// The drafts of 「我的作品」 as the works list holds them, newest first.
export const storedDrafts = (p) => p.evaluate(() => window.TavioWorks.list());

// The next n calls of the method are refused by the program with the sentence
// (a full disk, another window's change); the later ones go through.
export async function failNext(p, name, sentence, n = 1) {
  let left = n;
  await p.route('**/__tavio/call/' + name, async (route) => {
    if (left <= 0) return route.continue();
    left -= 1;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: sentence }) });
  });
}

// The texts of the record's status lines shown now (below within).
export const statusNow = (p, within = '') => p.evaluate((sel) => [...document.querySelectorAll(sel)]
  .filter((n) => n.isConnected && n.getClientRects().length > 0).map((n) => n.textContent), (within ? within + ' ' : '') + '[data-record-line="status"]');

// The comic-drama document of the project as the program's database holds
// it now, read beside the running program (python3's sqlite3).
const programDB = (program) => path.join(program.env.TAVIO_CLIENT_CONFIG_DIR, 'tavio_data.db');
const sqlite = (lines, args, input = '') => execFileSync('/usr/bin/python3', ['-c', ['import sqlite3, sys', 'con = sqlite3.connect(sys.argv[1], timeout=30)', ...lines].join('\n'), ...args],
  { input: Buffer.from(input, 'utf8') }).toString('utf8');

export const storedDocument = (program, projectID) => JSON.parse(sqlite(
  ['row = con.execute("SELECT document_json FROM hot_drama_documents WHERE project_id=?", (sys.argv[2],)).fetchone()',
    'sys.stdout.buffer.write(row[0].encode("utf-8"))'], [programDB(program), projectID]));

// Stores change(document) of the project's document in the database, as a
// document stored by an earlier version would read.
export function rewriteStoredDocument(program, projectID, change) {
  const doc = change(storedDocument(program, projectID));
  sqlite(['con.execute("UPDATE hot_drama_documents SET document_json=? WHERE project_id=?", (sys.stdin.buffer.read().decode("utf-8"), sys.argv[2]))',
    'con.commit()'], [programDB(program), projectID], JSON.stringify(doc));
  return doc;
}
