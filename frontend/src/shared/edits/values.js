// The texts of a record's status line, and how its edits compare, copy and
// word values.

export const SAVED_TEXT = '已保存';
export const DIRTY_TEXT = '有未保存的修改';
export const SAVING_TEXT = '正在保存…';

export function same(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

// A value as it is at this moment: a page may go on changing the object it set.
export function snapshot(v) {
  return v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v;
}

export function copy(record) {
  return record && typeof record === 'object' ? { ...record } : {};
}

export function sentenceOf(err) {
  if (typeof globalThis.readErrorMessage === 'function') return globalThis.readErrorMessage(err);
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return String(err || '保存失败');
}

// A failure's sentence in the status line, when what was typed is kept.
export function keptText(sentence) {
  return '保存失败：' + String(sentence || '').replace(/[。.！!]+$/, '') + '，修改已保留';
}
