// The working copy of the project's rewrite that the edit tab edits: how it
// is kept and saved, how a fresh read is taken in, and what is asked before
// edits not saved are left.
import { recordEdits } from '../../shared/edits.js';
import { currentRewrite } from './rules.js';

const SHOT_FIELDS = ['keep', 'scene', 'dialogue', 'text', 'prompt'];

// The rewrite as the edit model keeps it: one field per value the user
// edits (the shots' by their id), with the revision it was read at.
export function rewriteRecord(r) {
  if (!r) return { revision: null };
  const out = { revision: r.revision, title: r.title || '', caption: r.caption || '', tags: r.tags || [] };
  for (const n of r.shots || []) for (const f of SHOT_FIELDS) out[`${n.shot_id}:${f}`] = f === 'keep' ? !!n.keep : n[f] || '';
  return out;
}

// The rewrite of the project with the changed fields put onto it.
export function withChanges(r, changes) {
  const next = JSON.parse(JSON.stringify(r));
  for (const [key, value] of Object.entries(changes)) {
    const at = key.lastIndexOf(':');
    if (at < 0) {
      next[key] = value;
      continue;
    }
    const shot = (next.shots || []).find((n) => n.shot_id === key.slice(0, at));
    if (shot) shot[key.slice(at + 1)] = value;
  }
  return next;
}

// The one working copy of the project's rewrite. A save reads the rewrite
// as now stored (another tab may have saved it) and puts only the changed
// fields onto it.
export function rewriteEdits(studio, v) {
  const { ctx, api } = studio;
  return recordEdits(`clone:${v.id}:rewrite`, {
    // What changed goes beside what it was as read: the program puts it
    // onto the rewrite as stored then (another tab's shot stays) and refuses
    // a field another tab saved since this tab read it.
    save: async (changes, known, onto, sent) => {
      const d = await api().GetCloneProject(v.id);
      const r = currentRewrite(d);
      if (!r) throw new Error('镜头已重新拆解，这份改写已过期');
      const from = {};
      for (const k of Object.keys(changes)) if (sent.from[k] !== undefined) from[k] = sent.from[k];
      const doc = await api().SaveCloneRewrite(v.id, { ...withChanges(r, changes), from: withChanges(r, from) });
      return rewriteRecord(doc && doc.rewrite);
    },
    reload: async () => rewriteRecord(currentRewrite(await api().GetCloneProject(v.id))),
    onChange: (e) => paintEdits(studio, v, e),
    onFailure: (err) => ctx.toast(err),
    // Saved on the user's word ("保存修改", or before a step that uses it).
    word: true,
  });
}

// The status line and the shown-or-hidden prompts of the edit tab follow
// the working copy.
export function paintEdits(studio, v, e) {
  const { page } = studio;
  const root = page('home');
  if (studio.view !== v || !root) return;
  for (const n of root.querySelectorAll('[data-edit-status="rewrite"]')) {
    if (n.textContent !== e.statusText) n.textContent = e.statusText;
  }
  const work = e.work;
  for (const n of root.querySelectorAll('[data-prompt-of]')) n.hidden = !!work[`${n.dataset.promptOf}:keep`];
  const slot = root.querySelector('[data-lock-slot="rewrite"]');
  if (slot && !slot.firstChild) slot.appendChild(e.note());
}

// The stored rewrite of a fresh read, taken in by the working copy: the
// changes not yet stored stay on top of it.
export function adoptRewrite(studio, v) {
  const e = rewriteEdits(studio, v);
  const fresh = rewriteRecord(currentRewrite(v.detail));
  if (e.state !== 'saving' && e.stored.revision !== fresh.revision) e.adopt(fresh);
}

// Whether the edits of the rewrite are stored, or the user lets them go:
// edits not saved ask before the user moves on.
export async function editsStored(studio, v, question, saveText) {
  const { ctx } = studio;
  const e = rewriteEdits(studio, v);
  if (!e.unsaved) return true;
  const a = await ctx.dialog('改写内容尚未保存', question, [
    { text: '继续编辑', value: 'stay', kind: 'secondary' },
    { text: '放弃修改', value: 'drop', kind: 'secondary' },
    { text: saveText, value: 'save', kind: 'primary', run: async () => {
      if (!(await e.flush())) throw new Error(e.failure || '改写没有保存');
    } },
  ]);
  if (a === 'drop') discardEdits(e);
  return a === 'save' || a === 'drop';
}

// Puts every field not yet stored back to what is stored.
export function discardEdits(e) {
  const stored = e.stored;
  const work = e.work;
  for (const f of Object.keys(work)) if (JSON.stringify(work[f]) !== JSON.stringify(stored[f])) e.set(f, stored[f]);
  // The fields show what is stored again.
  e.adopt(e.stored);
}
