// The open project's workspace: read at open, polled, read again after a
// write, and the steps' states drawn from it; whether the local video tools
// are there.
import * as kit from '../../shared/kit.js';
import { readErrorMessage } from '../../frame/main.js';
import { shotField, planRecord, SHOT_FIELDS } from '../../shared/shots.js';
import { readLongExported, readLongSettings, deriveLongStages, through } from './rules.js';

export function makeWorkspace(view) {
  const { ctx } = view;
  const { isLive, planEdits, settingsEdits, syncLocks } = through(view);

  // Whether ffmpeg and ffprobe are there: asked at open and each time the
  // tools change (a download finished).
  async function checkMedia(s) {
    let media;
    try {
      media = await ctx.api().CheckMediaTools();
    } catch (err) {
      media = { available: false, message: readErrorMessage(err) };
    }
    if (view.st === s) s.media = media || { available: false, message: '' };
  }

  // True when a new workspace came. A poll names the revision it last got,
  // and an unchanged project answers only that.
  function load(s, polled) {
    if (s.loading) return s.loading;
    s.loading = (async () => {
      try {
        let w = await ctx.api().GetProjectWorkspace(s.id, polled && s.workspace ? s.workspace.revision || null : null);
        if (w && w.unchanged) return false;
        // A poll's changes go into the workspace held, and only the
        // storyboards it brought into the plan's record.
        const delta = w && w.changes ? w : null;
        if (delta) w = kit.mergeWorkspace(s.workspace, w);
        if (!w) return false;
        if (isLive(s)) {
          const before = s.workspace;
          s.workspace = w;
          if (delta && before) {
            if (before.storyboards !== w.storyboards) {
              const gone = [];
              for (const id of (delta.removed && delta.removed.storyboards) || []) for (const f of SHOT_FIELDS) gone.push(shotField(id, f));
              planEdits(s).adoptChanges(planRecord({ storyboards: delta.storyboards || [] }), gone);
            }
          } else if (!before || before.storyboards !== w.storyboards) planEdits(s).adopt(planRecord(w));
          settingsEdits(s).adopt(readLongSettings(w));
          syncLocks(s);
        }
        return true;
      } finally {
        s.loading = null;
      }
    })();
    return s.loading;
  }

  // A load after a write: one started before the write may answer old data,
  // so it is waited for and a fresh one follows.
  async function reload(s) {
    if (s.loading) await s.loading.catch(() => {});
    return load(s);
  }

  const exported = (s) => readLongExported(s.id);
  // The stored states, with what this page is doing or was refused on top:
  // the plan being submitted, or the refusal of the last composition asked.
  const stagesOf = (s) => {
    const out = deriveLongStages(s.workspace, exported(s));
    if (s.submitting) out.compose = { state: 'run', note: '正在提交合成…', fraction: 0.05 };
    else if (s.refusal && out.compose.state === 'ready') out.compose = { state: 'error', note: s.refusal, fraction: 0 };
    return out;
  };
  const mediaReady = (s) => !!(s.media && s.media.available);

  // A change made on the list as stored just before it (a move) reads it first.
  const storedWorkspace = (s) => ctx.api().GetProjectWorkspace(s.id);

  return { checkMedia, load, reload, exported, stagesOf, mediaReady, storedWorkspace };
}
