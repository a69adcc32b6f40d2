// The page scripts import in layers: following the imports from any script
// never leads back to it, so a shared piece never waits on a page that uses it.
// Every script the page loads is a module, so what one script uses from
// another is an import that these checks see, not a shared global.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend');
const src = path.join(frontend, 'src');

function scripts(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' ? [] : scripts(p);
    return e.name.endsWith('.js') ? [p] : [];
  });
}

function importsOf(file) {
  const text = readFileSync(file, 'utf8');
  const out = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\b[^'"]*?\bfrom\s+['"](\.{1,2}\/[^'"]+)['"]/gms)) out.push(path.resolve(path.dirname(file), m[1]));
  for (const m of text.matchAll(/^\s*import\s+['"](\.{1,2}\/[^'"]+)['"]/gm)) out.push(path.resolve(path.dirname(file), m[1]));
  return out;
}

test('no page script reaches itself through its imports', () => {
  const graph = new Map(scripts(src).map((f) => [f, importsOf(f)]));
  assert.ok(graph.size > 10, 'the page scripts are found');
  const state = new Map();
  const cycles = [];
  const visit = (f, trail) => {
    if (state.get(f) === 'done') return;
    if (state.get(f) === 'open') {
      cycles.push(trail.slice(trail.indexOf(f)).concat(f).map((x) => path.relative(src, x)).join(' → '));
      return;
    }
    state.set(f, 'open');
    for (const g of graph.get(f) || []) visit(g, trail.concat(f));
    state.set(f, 'done');
  };
  for (const f of graph.keys()) visit(f, []);
  assert.deepEqual(cycles, []);
});

test('every script the page loads is a module', () => {
  const html = readFileSync(path.join(frontend, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  const loaded = tags.map((t) => (t.match(/\bsrc="([^"]+)"/) || [])[1]).filter((x) => x);
  for (const name of ['src/outside.js']) {
    assert.ok(loaded.includes(name), `${name} is loaded`);
  }
  assert.deepEqual(tags.filter((t) => !/\btype="module"/.test(t)), []);
});

// The frame and the pieces every page is built on, with the data they draw
// from: none of them may lead to a page.
test('the frame and the shared pieces lead to no page', () => {
  const shared = new Set([...scripts(path.join(src, 'frame')), ...scripts(path.join(src, 'shared'))]);
  assert.ok(shared.size > 10, 'the frame and the shared pieces are found');
  const outside = [];
  for (const start of shared) {
    const seen = new Set();
    const walk = (f) => {
      if (seen.has(f)) return;
      seen.add(f);
      if (!shared.has(f)) outside.push(`${path.relative(src, start)} → ${path.relative(src, f)}`);
      for (const g of importsOf(f)) walk(g);
    };
    walk(start);
  }
  assert.deepEqual(outside, []);
  for (const page of ['pages/workbench/index.js', 'pages/batch-publish/index.js', 'pages/accounts/index.js']) {
    assert.ok(importsOf(path.join(src, page)).includes(path.join(src, 'frame/main.js')), `${page} imports the frame`);
  }
  // The frame's parts use the published configuration, which reads the page's
  // state from those parts: never from the frame's entry, which leads to them.
  const config = importsOf(path.join(src, 'frame/cloud-config.js'));
  assert.ok(config.includes(path.join(src, 'frame/state.js')), 'the configuration reads the page state');
  assert.ok(!config.includes(path.join(src, 'frame/main.js')), 'the configuration leaves the frame entry alone');
});

// One helper owns the busy marks: a script that set or cleared them itself
// could leave a button refusing every press after its action.
test('only the focus module sets the busy marks, and pages take the focus rule from it', () => {
  const owner = path.join(src, 'shared/focus/busy.js');
  const marks = /(set|remove|toggle)Attribute\(\s*['"]aria-(busy|disabled)['"]|\.aria(Busy|Disabled)\s*=/;
  const setters = scripts(src).filter((f) => f !== owner && marks.test(readFileSync(f, 'utf8'))).map((f) => path.relative(src, f));
  assert.deepEqual(setters, []);
  for (const file of scripts(path.join(src, 'frame'))) {
    const frame = readFileSync(file, 'utf8');
    for (const name of ['whileBusy', 'setUsable', 'isBusy', 'openDialogLayer']) {
      assert.doesNotMatch(frame, new RegExp(`function ${name}\\b`), `${name} is the focus module's`);
    }
  }
});

// Views reach each other through the table of views: a view's modules
// import the frame, the shared pieces and their own folder, never another view.
test('no view imports another view', () => {
  const pages = path.join(src, 'pages');
  const crossing = [];
  for (const f of scripts(pages)) {
    const own = path.relative(pages, f).split(path.sep)[0];
    for (const g of importsOf(f)) {
      const rel = path.relative(pages, g);
      if (!rel.startsWith('..') && rel.split(path.sep)[0] !== own) crossing.push(`${path.relative(src, f)} → ${path.relative(src, g)}`);
    }
  }
  assert.deepEqual(crossing, []);
});

// The names outside scripts call on the window are set in one file and
// used by nothing inside the page.
test('only the outside interface touches the names outside scripts call', () => {
  const NAMES = /\bwindow\.(Tavio[A-Z]\w*|navigateTo|openProject\w*|openCreateProjectModal|confirmCreateProject|deleteProjectCard|updateHomeStats|renderCategoryGrid|renderAccountsPage|CloudUI|frameDialogs|desktopViewTitles|getGoApp|appState|openLoginModal|showToast|readErrorMessage|applyAppearance|applyProfile|closeAllModals)\b/g;
  const outside = path.join(src, 'outside.js');
  const uses = [];
  for (const f of scripts(src)) {
    if (f === outside) continue;
    const text = readFileSync(f, 'utf8');
    for (const m of text.matchAll(NAMES)) uses.push(`${path.relative(src, f)}: window.${m[1]}`);
  }
  assert.deepEqual(uses, []);
  assert.match(readFileSync(outside, 'utf8'), /Object\.assign\(window,/);
});
