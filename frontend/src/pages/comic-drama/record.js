// The project's document as the page edits it: a draft, a record of its
// parts, the edit sent for the parts changed, the items set aside when
// another tab deleted them, and the signature of its clips. Pure.
import { deepCopy } from './rules.js';

export function draftFrom(detail) {
  const d = detail.document || {};
  return { request: d.request || '', series: d.series ? deepCopy(d.series) : null, episodes: deepCopy(d.episodes || []) };
}

// The project's document as one record of the request, the series and
// each episode by its number.
// The series is kept part by part (剧名, 题材, 人物…), so that only the
// parts the user changed are ever sent.
export const EPISODE = 'episode:';
export const SERIES = 'series:';
export function recordFrom(draft) {
  const out = { request: draft.request, series: !!draft.series };
  for (const [k, v] of Object.entries(draft.series || {})) out[SERIES + k] = v;
  for (const ep of draft.episodes || []) out[EPISODE + ep.number] = ep;
  return out;
}
export const partsOf = (record, prefix) => Object.keys(record).filter((k) => k.startsWith(prefix));
export function draftOf(record) {
  const episodes = partsOf(record, EPISODE).map((k) => record[k]);
  const series = record.series ? Object.fromEntries(partsOf(record, SERIES).map((k) => [k.slice(SERIES.length), record[k]])) : null;
  return deepCopy({ request: record.request || '', series, episodes });
}
export const storedRecord = (detail) => recordFrom(draftFrom(detail));

// What the user changed in the draft is saved on the user's word (or
// before a step): only the parts changed, onto the document as stored now,
// so a series or an episode another tab saved or wrote meanwhile stays.
export const editsKey = (s) => `hot:${s.id}`;
// Only what the user changed is sent, beside each part as the user began
// from it: the program puts it onto the document as stored at that moment
// (a 题材, a 人物, an outline row or an episode another tab saved stays) and
// refuses a part another tab changed too since this tab read it.
export function editOf(changes, from) {
  const edit = {};
  if ('request' in changes) {
    edit.request = changes.request;
    if (typeof from.request === 'string') edit.request_from = from.request;
  }
  const series = Object.keys(changes).filter((k) => k.startsWith(SERIES));
  if (series.length) {
    edit.series_changes = {};
    edit.series_from = {};
    for (const k of series) {
      edit.series_changes[k.slice(SERIES.length)] = changes[k];
      if (from[k] !== undefined) edit.series_from[k.slice(SERIES.length)] = from[k];
    }
  }
  const episodes = Object.keys(changes).filter((k) => k.startsWith(EPISODE));
  if (episodes.length) {
    edit.changed_episodes = episodes.map((k) => changes[k]);
    edit.episodes_from = episodes.map((k) => from[k]).filter((x) => x && typeof x === 'object');
  }
  return edit;
}

// ---- changes refused for good ----
//
// An item another tab deleted while it was changed here (a character, an
// outline row, a shot) stays in the draft, on its own row, marked with
// the refusal, until the user drops it or keeps it as a new item; it is
// never part of what is saved, so every other change is.
export const goneKey = (key, id) => key + '#' + id;
// The draft's list an item set aside under key belongs to.
export function goneList(draft, key) {
  if (key.startsWith(SERIES)) return draft.series ? draft.series[key.slice(SERIES.length)] : null;
  if (!key.startsWith(EPISODE)) return null;
  const ep = (draft.episodes || []).find((x) => EPISODE + x.number === key);
  return ep ? ep.shots : null;
}
// A part's value without the items set aside.
export function withoutGone(e, key, value) {
  if (!e.aside.size || !value || typeof value !== 'object') return value;
  const keep = (list) => list.filter((x) => !(x && x.id && e.aside.has(goneKey(key, x.id))));
  if (Array.isArray(value)) return keep(value);
  if (Array.isArray(value.shots)) return { ...value, shots: keep(value.shots) };
  return value;
}
export function dropGone(draft, e) {
  for (const x of e.aside.values()) {
    const list = x.id ? goneList(draft, x.field) : null;
    const at = Array.isArray(list) ? list.indexOf(x.value) : -1;
    if (at >= 0) list.splice(at, 1);
  }
}

// The clips of the shots and segments as stored in fresh, taken into the
// draft (a clip is chosen or cleared by its own call, never typed).
export function takeClips(s, fresh) {
  const clips = new Map();
  for (const ep of (fresh.document || {}).episodes || []) {
    for (const x of (ep.shots || []).concat(ep.segments || [])) clips.set(x.id, [x.clip_asset_id, x.clip_source]);
  }
  for (const ep of s.draft.episodes || []) {
    for (const item of (ep.shots || []).concat(ep.segments || [])) {
      const c = clips.get(item.id);
      if (c) [item.clip_asset_id, item.clip_source] = c;
    }
  }
}

export function clipSignature(detail) {
  const parts = [JSON.stringify(detail.job || {}), detail.step || ''];
  for (const ep of (detail.document || {}).episodes || []) {
    parts.push(ep.output || '');
    for (const s of ep.shots || []) parts.push(s.id + '=' + (s.clip_asset_id || ''));
    for (const s of ep.segments || []) parts.push(s.id + '=' + (s.clip_asset_id || ''));
  }
  return parts.join('|');
}

