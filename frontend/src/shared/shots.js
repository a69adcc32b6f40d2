// The storyboards of a project and the edits kept on them: the clips and
// storyboards in order, the plan as one record of edited fields, the saves
// of those fields and the cards of storyboards deleted in another tab. The
// long video and the project workbench both draw their storyboards with these.
import { readErrorMessage } from '../frame/main.js';
import { goneError } from './edits.js';

export const SHOT_FIELDS = ['duration_seconds', 'scene_description', 'voiceover_text', 'subtitle_text'];

// The clips and the storyboards in order, worked out once per list held: a
// poll that changed nothing of a list leaves the same array (neither is to
// be changed by its callers).
const clipLists = new WeakMap();
const shotLists = new WeakMap();
function derived(cache, list, make) {
  if (!Array.isArray(list)) return make([]);
  if (!cache.has(list)) cache.set(list, make(list));
  return cache.get(list);
}

export function longClips(workspace) {
  return derived(clipLists, workspace && workspace.assets, (all) => all.filter((a) => a.kind === 'storyboard-video'));
}

export function longShots(workspace) {
  return derived(shotLists, workspace && workspace.storyboards, (all) => all.slice().sort((a, b) => a.sequence_num - b.sequence_num));
}

// How many storyboards have a clip of the project (shotClip), once per pair
// of lists held.
const boundCounts = new WeakMap();
export function boundShots(workspace) {
  const shots = longShots(workspace);
  const clips = longClips(workspace);
  const held = boundCounts.get(shots);
  if (held && held.clips === clips) return held.n;
  const paths = new Set(clips.map((c) => c.path));
  const n = shots.filter((x) => x.video_path && paths.has(x.video_path)).length;
  boundCounts.set(shots, { clips, n });
  return n;
}

// A storyboard's field in the plan's record: "<storyboard id>/<key>".
export const shotField = (id, key) => id + '/' + key;

// The plan as one record of the storyboards' edited fields, so that all of
// its saves run in one queue with the reorders, deletions and clip choices.
export function planRecord(workspace) {
  const out = {};
  for (const shot of longShots(workspace)) {
    for (const key of SHOT_FIELDS) {
      const v = shot[key];
      out[shotField(shot.id, key)] = key === 'duration_seconds' ? (v ?? null) : String(v ?? '');
    }
  }
  return out;
}

// The plan's changed fields, storyboard by storyboard.
export function shotChanges(changes) {
  const by = new Map();
  for (const [field, value] of Object.entries(changes || {})) {
    const at = field.lastIndexOf('/');
    const id = field.slice(0, at);
    if (!by.has(id)) by.set(id, {});
    by.get(id)[field.slice(at + 1)] = value;
  }
  return by;
}

// The program's refusal of a storyboard that is no longer stored.
const SHOT_GONE = '分镜不存在';
// The refusal kept on the card of a storyboard deleted elsewhere.
export const GONE_SHOT = '这个分镜已在别处删除，修改仍留在本页：可以保留为新分镜，或放弃这项修改';

// Saves the plan's changed fields storyboard by storyboard with
// update(id, fields), only those fields: the program puts them onto the
// storyboard as stored and answers it, or refuses a storyboard no longer
// stored, whose fields are then refused for good once the others are.
// Answers the storyboards as now stored.
export async function saveShots(changes, update) {
  const gone = [];
  const saved = [];
  for (const [id, fields] of shotChanges(changes)) {
    try {
      const stored = await update(id, fields);
      if (stored && stored.id === id) saved.push(stored);
    } catch (err) {
      if (readErrorMessage(err) !== SHOT_GONE) throw err;
      gone.push(...Object.keys(fields).map((k) => shotField(id, k)));
    }
  }
  if (gone.length) throw goneError(gone, GONE_SHOT);
  return saved;
}

// The workspace with the storyboards a save answered in place of their older copies.
export function withSavedShots(workspace, saved) {
  if (!workspace || !Array.isArray(workspace.storyboards) || !saved.length) return workspace;
  const by = new Map(saved.map((b) => [b.id, b]));
  return { ...workspace, storyboards: workspace.storyboards.map((b) => by.get(b.id) || b) };
}

// The storyboards the plan holds typing of that the workspace no longer
// holds (deleted in another tab): [{ id, fields, sentence }], the sentence
// once their save was refused. Each is drawn on its own card until the user
// drops it or keeps it as a new storyboard.
export function keptShots(plan, boards) {
  if (!plan.pending.size && !plan.aside.size) return [];
  const known = new Set(boards.map((x) => x.id));
  const out = new Map();
  const add = (field, value, sentence) => {
    const at = field.lastIndexOf('/');
    const id = field.slice(0, at);
    if (at < 0 || known.has(id)) return;
    if (!out.has(id)) out.set(id, { id, fields: {}, sentence: '' });
    const x = out.get(id);
    x.fields[field.slice(at + 1)] = value;
    if (sentence) x.sentence = sentence;
  };
  for (const [f, v] of plan.pending) add(f, v, '');
  for (const [f, x] of plan.aside) add(f, x.value, x.sentence);
  return [...out.values()];
}

// A new storyboard made of the kept typing of one deleted elsewhere (as
// typed now), on top of base; blank and unreadable fields are left out.
export function keptAsNew(plan, kept, base) {
  const typed = keptShots(plan, []).find((x) => x.id === kept.id) || kept;
  const made = { ...base };
  for (const [k, v] of Object.entries(typed.fields)) if (v !== '' && v !== null && v !== undefined && !Number.isNaN(v)) made[k] = v;
  return made;
}

// The ids of the items drawn after card on its page, nearest first: where a
// storyboard made of the card goes, read before the card is drawn away.
export function itemsAfter(card) {
  const scope = card.closest('.design-page') || document;
  const items = [...scope.querySelectorAll('[data-item-id]')];
  // The card as drawn now (a card drawn anew under its item's id counts).
  let at = items.indexOf(card);
  if (at < 0) at = items.findIndex((e) => e.dataset.itemId === card.dataset.itemId);
  return at < 0 ? [] : items.slice(at + 1).map((e) => e.dataset.itemId);
}

// The stored order (ids) with id moved before the first of following that
// is stored: the place its card stood; null when it is last already or
// nothing after it is stored.
export function placedBefore(ids, id, following) {
  const rest = ids.filter((x) => x !== id);
  const before = following.find((x) => x !== id && rest.includes(x));
  if (!before || ids.indexOf(id) === rest.indexOf(before)) return null;
  rest.splice(rest.indexOf(before), 0, id);
  return rest;
}

// Makes the storyboard of a kept card and moves it where the card stood
// (following: itemsAfter of the card, read before it was drawn away), on
// the order as stored just after. Answers the sentence to show: a place
// another tab changed meanwhile refuses the move, and it stays last.
export async function makeKeptInPlace(api, projectID, made, following) {
  const got = await api.CreateStoryboard(made);
  const order = got && placedBefore(longShots(await api.GetProjectWorkspace(projectID)).map((x) => x.id), got.id, following);
  if (!order) return KEPT_AS_NEW;
  try {
    await api.ReorderStoryboards(projectID, order);
    return KEPT_AS_NEW;
  } catch (e) {
    return KEPT_AS_NEW + '，排在列表最后';
  }
}
const KEPT_AS_NEW = '已保留为新分镜';

// The cards of storyboards deleted elsewhere (kept: their blocks) put into
// blocks in the places they had as drawn in box: each after the nearest
// block before it there that is still drawn, else first; one not drawn
// there yet goes last. Answers the blocks in order.
export function keptInPlace(blocks, kept, box) {
  const drawn = box ? [...box.children].map((c) => c.dataset.block) : [];
  const out = blocks.slice();
  for (const k of kept) {
    const at = drawn.indexOf(String(k.key));
    let i = at < 0 ? out.length - 1 : -1;
    for (let j = at - 1; j >= 0 && i < 0; j -= 1) i = out.findIndex((b) => String(b.key) === drawn[j]);
    out.splice(i + 1, 0, k);
  }
  return out;
}

// Lets the kept typing of a storyboard go.
export function dropKept(plan, id) {
  for (const f of [...plan.aside.keys()]) if (f.startsWith(id + '/')) plan.dismiss(f);
}
