// ---- a change put onto the record as stored ----
//
//   ontoStored(origin, mine, fresh)
//                   what the user made of origin (mine) put onto fresh, the
//                   same value as stored now: a record keeps fresh's fields
//                   but those the user changed; a list of records keeps
//                   fresh's items (another tab's added, changed, moved or
//                   deleted ones) but for the items the user added, changed
//                   or deleted, each known by its id, never by its place. An
//                   item the user changed that is no longer stored is
//                   refused (throws GONE_ITEM); so is a list without ids
//                   that is no longer stored as the user began from
//                   (CHANGED_ELSEWHERE). Any other value is the user's as
//                   it stands.
//   movedOnto(ids, id, by)
//                   the ids of a list as stored now with the item id moved
//                   by places (-1: up one, 1: down one) past its neighbours
//                   as stored now; throws when the item is no longer stored
import { same, snapshot } from './values.js';

export const GONE_ITEM = '修改的内容已在别处删除，请刷新后重试';
// The refusal of an item's change kept on its own row (a reload would drop
// it): what the user can do with it there.
export const GONE_KEPT = '这一项已在别处删除，修改仍留在本页：可以保留为新的一项，或放弃这项修改';
export const CHANGED_ELSEWHERE = '内容已在别处修改，请刷新后重试';
// The program's refusal of a change read before another tab stored the same
// field: the typing stays pending, and saving it again puts it over that.
export const CHANGED_SINCE_READ = '内容已在别处修改，再次保存将以本页为准';

const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const isRecordList = (v) => Array.isArray(v) && v.every(isRecord);
const idOf = (item) => (typeof item.id === 'string' && item.id) || (typeof item.id === 'number' && Number.isFinite(item.id)) ? String(item.id) : '';

// A new item of a list, made on the page, is known by its id from the start:
// prefix + "_" + 32 hex digits.
export function newItemId(prefix) {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return prefix + '_' + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// A list of records is changed item by item, each known by its id: the
// user's version of each item of theirs goes onto the item with that id in
// fresh (one of mine with an id neither origin nor fresh holds is new), the
// items another tab added, changed, moved or deleted stay as stored, and the
// user's order of their own items is kept among them. Items are never paired
// by their place: a list whose items have no id takes the user's list only
// when it is stored as the user began from, else the save is refused. An
// item the user changed that is no longer stored is refused: with gone (a
// list), it is left out and noted there ({ id, value, after }), the rest
// put on as usual.
function listOnto(origin, mine, fresh, gone) {
  if (![...origin, ...fresh].every((x) => idOf(x))) {
    if (!same(origin, fresh)) throw new Error(CHANGED_ELSEWHERE);
    return snapshot(mine);
  }
  const before = new Map(origin.map((x) => [idOf(x), x]));
  const present = new Set(fresh.map(idOf));
  const keys = mine.map((x) => {
    const k = idOf(x);
    return k && (before.has(k) || present.has(k)) ? k : null;
  });
  const ours = new Map();
  keys.forEach((k, j) => {
    if (k !== null && !ours.has(k)) ours.set(k, mine[j]);
  });
  const changed = new Set([...ours].filter(([k, v]) => !before.has(k) || !same(v, before.get(k))).map(([k]) => k));
  const deleted = new Set([...before.keys()].filter((k) => !ours.has(k)));
  for (const k of changed) {
    if (present.has(k)) continue;
    if (!gone) throw new Error(GONE_ITEM);
    const at = keys.indexOf(k);
    const before = keys.slice(0, at).filter((x) => x !== null);
    gone.push({ id: k, value: snapshot(ours.get(k)), after: before.length ? before[before.length - 1] : '' });
  }
  // The items the user added, each after the item before it in mine.
  const added = new Map();
  let after = '';
  keys.forEach((k, j) => {
    if (k !== null) {
      after = k;
      return;
    }
    if (!added.has(after)) added.set(after, []);
    added.get(after).push(snapshot(mine[j]));
  });
  const out = [];
  const take = (k) => {
    for (const x of added.get(k) || []) out.push(x);
    added.delete(k);
  };
  take('');
  const slots = [];
  fresh.forEach((item) => {
    const k = idOf(item);
    if (!deleted.has(k)) {
      if (ours.has(k)) slots.push([out.length, k]);
      out.push(changed.has(k) ? ontoStored(before.get(k), ours.get(k), item, gone) : snapshot(item));
    }
    take(k);
  });
  // Added after an item no longer there: at the end.
  for (const k of [...added.keys()]) take(k);
  // The user moved items: those of theirs still stored take their order.
  const order = [...ours.keys()].filter((k) => slots.some(([, s]) => s === k));
  const was = [...before.keys()].filter((k) => order.includes(k));
  if (!same(order, was)) {
    const items = new Map(slots.map(([at, k]) => [k, out[at]]));
    slots.forEach(([at], n) => {
      out[at] = items.get(order[n]);
    });
  }
  return out;
}

export function ontoStored(origin, mine, fresh, gone) {
  if (same(mine, origin)) return snapshot(fresh);
  if (isRecordList(mine) && isRecordList(origin) && isRecordList(fresh)) return listOnto(origin, mine, fresh, gone);
  if (isRecord(mine) && isRecord(origin) && isRecord(fresh)) {
    const out = snapshot(fresh);
    for (const k of new Set([...Object.keys(origin), ...Object.keys(mine)])) {
      if (!(k in mine)) delete out[k];
      else if (!same(mine[k], origin[k])) out[k] = k in fresh ? ontoStored(origin[k], mine[k], fresh[k], gone) : snapshot(mine[k]);
    }
    return out;
  }
  return snapshot(mine);
}

// The changes of a batch put onto fresh: a field holding a record or a list
// of records through ontoStored, any other as the user left it. The items
// of a list no longer stored are left out, noted in batch.gone by field.
export function changesOnto(batch, fresh) {
  const out = {};
  const from = fresh && typeof fresh === 'object' ? fresh : {};
  batch.gone = [];
  for (const [f, v] of Object.entries(batch.changes)) {
    const origin = (batch.origins || {})[f];
    const gone = [];
    out[f] = v && typeof v === 'object' && origin !== undefined && f in from ? ontoStored(origin, v, from[f], gone) : snapshot(v);
    for (const x of gone) batch.gone.push({ field: f, ...x });
  }
  return out;
}

// What a save is handed beside its changes: from, each changed field as the
// user began from it (the program refuses a field stored otherwise since,
// CHANGED_SINCE_READ, and puts the rest onto the record as stored then);
// leftOut(field, id), an item of the field's list the program did not store
// (it was deleted meanwhile): its change is set aside as onto() would.
export function sentWith(batch) {
  return {
    from: snapshot(batch.origins || {}),
    leftOut(field, id) {
      const found = itemIn(batch.changes[field], String(id));
      if (found) batch.gone.push({ field, id: String(id), ...found });
    },
  };
}

// The item with that id in a value's lists (at any depth), with the id of the
// item before it.
function itemIn(v, id) {
  if (Array.isArray(v)) {
    const at = v.findIndex((x) => isRecord(x) && idOf(x) === id);
    if (at >= 0) return { value: snapshot(v[at]), after: at > 0 ? idOf(v[at - 1]) : '' };
  }
  if (v && typeof v === 'object') {
    for (const x of Object.values(v)) {
      const found = itemIn(x, id);
      if (found) return found;
    }
  }
  return null;
}

// A save refused for good on the named fields (their item is gone), thrown
// once the save's other changes are stored.
export function goneError(fields, sentence = GONE_ITEM) {
  const err = new Error(sentence);
  err.gone = [...fields];
  return err;
}

export function movedOnto(ids, id, by) {
  const out = ids.slice();
  const at = out.indexOf(id);
  if (at < 0) throw new Error(GONE_ITEM);
  const to = Math.min(out.length - 1, Math.max(0, at + by));
  out.splice(at, 1);
  out.splice(to, 0, id);
  return out;
}
