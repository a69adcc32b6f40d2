// The local drafts store: unfinished work of the creation workshop and of
// copywriting, kept per account in local storage (newest first). The works
// page lists it.
const KEY_PREFIX = 'tavio:works:v2:';
const TITLE_LIMIT = 60;

export const draftKinds = {
  image: { label: '生图草稿', view: 'creation-image' },
  video: { label: '生视频草稿', view: 'creation-video' },
  copy: { label: '写文案草稿', view: 'copywriting' },
};

function storeKey() {
  return KEY_PREFIX + (appState.authenticated && appState.phone ? appState.phone : 'local');
}

// The drafts of the signed-in account; unreadable entries are left out.
export function listDrafts() {
  let raw = null;
  try {
    raw = window.localStorage.getItem(storeKey());
  } catch (e) {
    return [];
  }
  let list;
  try {
    list = JSON.parse(raw || '[]');
  } catch (e) {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter(
    (d) => d && typeof d === 'object' && d.id && d.data !== undefined && d.data !== null && Object.hasOwn(draftKinds, d.kind),
  );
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

window.TavioWorks = Object.assign(window.TavioWorks || {}, { save: saveDraft, list: listDrafts });
