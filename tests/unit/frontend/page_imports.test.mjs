// The page scripts import in layers: following the imports from any script
// never leads back to it, so a shared piece never waits on a page that uses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/src');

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

// The shared pieces every page builds on, and the data they draw from.
const SHARED_PIECES = ['drama/context.js', 'drama/kit.js', 'drama/guide.js', 'drama/edits.js'];
const SHARED_DATA = ['drama/covers.js', 'drama/demos.js'];

test('the shared pieces reach no page through their imports', () => {
  const below = new Set([...SHARED_PIECES, ...SHARED_DATA].map((f) => path.join(src, f)));
  const reached = [];
  for (const piece of SHARED_PIECES) {
    const seen = new Set();
    const walk = (f) => {
      if (seen.has(f)) return;
      seen.add(f);
      if (!below.has(f)) reached.push(`${piece} → ${path.relative(src, f)}`);
      for (const g of importsOf(f)) walk(g);
    };
    walk(path.join(src, piece));
  }
  assert.deepEqual(reached, []);
});
