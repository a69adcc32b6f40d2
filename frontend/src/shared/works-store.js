// The local drafts of the creation workshop and copywriting, per account:
// the list 我的作品 shows, and what the draft pages save into.
import { appState } from '../frame/main.js';

const KEY_PREFIX = 'tavio:works:v2:';
const TITLE_LIMIT = 60;

export const draftKinds = {
  image: { label: '生图草稿', view: 'creation-image' },
  video: { label: '生视频草稿', view: 'creation-video' },
  copy: { label: '写文案草稿', view: 'copywriting' },
};

export function storeKey() {
  return KEY_PREFIX + (appState.authenticated && appState.phone ? appState.phone : 'local');
}

function usable(d) {
  return !!d && typeof d === 'object' && !!d.id && d.data !== undefined && d.data !== null && Object.hasOwn(draftKinds, d.kind);
}

// The drafts of the signed-in account; `ok` is false when the store could not
// be read (no storage, or a value that is not a list).
export function readDrafts() {
  let raw;
  try {
    raw = window.localStorage.getItem(storeKey());
  } catch (e) {
    return { drafts: [], ok: false };
  }
  if (raw === null) return { drafts: [], ok: true };
  let list;
  try {
    list = JSON.parse(raw);
  } catch (e) {
    return { drafts: [], ok: false };
  }
  if (!Array.isArray(list)) return { drafts: [], ok: false };
  return { drafts: list.filter(usable), ok: true };
}

export function listDrafts() {
  return readDrafts().drafts;
}

export function saveDraft(kind, title, data, id) {
  if (!Object.hasOwn(draftKinds, kind)) throw new Error('草稿类型无效');
  const draftId = id || crypto.randomUUID();
  const entry = {
    id: draftId,
    kind,
    title: Array.from(String(title || '').trim()).slice(0, TITLE_LIMIT).join(''),
    data,
    updated: Date.now(),
  };
  const list = [entry].concat(listDrafts().filter((d) => d.id !== draftId));
  try {
    window.localStorage.setItem(storeKey(), JSON.stringify(list));
  } catch (e) {
    throw new Error('无法保存本机草稿，请检查存储空间。');
  }
  return draftId;
}
