// How the editor keeps the video: the draft saved, one operation at a time
// (saved first, its document taken), the poll of what another tab or the
// program changed, and the page left when the video was deleted elsewhere.
import * as kit from '../../shared/kit.js';
import { clone } from '../../shared/state.js';
import { readErrorMessage } from '../../frame/main.js';
import { KEPT_ON_NEWER, VIDEO_GONE } from './rules.js';
import { pageRoot } from './draft.js';

export function videoSaving(ed) {
  const { context, ds } = ed;

  async function save() {
    const mine = ed.st;
    if (mine.saving) await mine.saving.catch(() => {});
    if (!ds.dirty) return;
    if (ds.conflict) throw new Error('草稿已被其他操作更新，请保留当前文字后重新打开项目');
    const generation = ds.generation;
    ed.setLabel('正在保存…');
    mine.saving = ed.api().SaveDramaVideo(clone(ds.draft));
    try {
      const doc = await mine.saving;
      ds.saved(mine.id, doc, generation);
      ed.setLabel(ds.dirty ? '有未保存的修改' : '已保存到本地');
    } catch (err) {
      ed.setLabel('保存失败，编辑内容已保留');
      throw err;
    } finally {
      mine.saving = null;
    }
    if (ds.dirty) await save();
  }

  // One operation at a time: save, run, take the returned document, reload.
  async function mutate(action, message, pending, reload = true, onError) {
    const mine = ed.st;
    if (!mine || mine.operation) return false;
    mine.operation = pending;
    mine.refresh += 1;
    ed.contentLock(mine).lock(pending);
    ed.stepsLock(mine).lock(pending);
    ed.render();
    try {
      await save();
      const doc = await action();
      if (doc && doc.id === mine.id && typeof doc.revision === 'number') ds.saved(mine.id, doc, ds.generation);
      const said = typeof message === 'function' ? message(doc) : message;
      if (said) ed.setLabel(said);
      if (reload && ed.live(mine)) await poll(true);
      return true;
    } catch (err) {
      // Refused because a model step another tab started runs on the video:
      // the page shows that step, not a failure of this one.
      const refused = await kit.refusedWhileRunning(async () => {
        if (ed.live(mine)) await poll(true);
        return ed.storedStep() ? [readErrorMessage(err)] : [];
      });
      if (refused) context.toast(refused);
      else if (onError) onError(err);
      else context.toast(err);
      return false;
    } finally {
      mine.operation = '';
      ed.contentLock(mine).unlock(pending);
      ed.stepsLock(mine).unlock(pending);
      if (ed.live(mine)) ed.render();
    }
  }

  async function poll(force) {
    const mine = ed.st;
    if (!mine || (!force && (mine.polling || mine.saving || mine.operation))) return;
    mine.polling = true;
    const started = mine.refresh;
    try {
      // A poll names the revision it last got; one after the page's own step
      // reads in full. A changed video answers what changed since, put into
      // the detail last read.
      const base = mine.held;
      let detail = await ed.api().GetDramaVideo(mine.id, force || !base ? null : base.revision || null);
      if (detail && detail.changes) detail = kit.mergePatched(base, detail);
      if (detail && !detail.unchanged) mine.held = detail;
      if (!ed.live(mine)) return;
      if (!force && (mine.operation || mine.saving || mine.refresh !== started)) return;
      const unchanged = !!(detail && detail.unchanged);
      if (!unchanged) mine.revision = detail && detail.revision;
      const before = { rev: ds.draft && ds.draft.revision, out: ed.remote().project && ed.remote().project.output_path, tasks: JSON.stringify(ed.tasks()), step: ed.storedStep() };
      const was = ds.base;
      if (!unchanged) {
        ds.receive(mine.id, detail);
        // A step that started or ended elsewhere locks or frees the
        // controls now, whatever the drawing waits for.
        ed.followLock(mine);
      }
      const rebased = ds.rebased;
      ds.rebased = false;
      if (rebased) ed.setLabel(KEPT_ON_NEWER);
      if (ds.conflict) ed.setLabel('草稿版本冲突，请保留修改后重新打开');
      const out = ed.remote().project && ed.remote().project.output_path;
      if (unchanged) {
        // Nothing new: only a drawing held back for the user is made.
      } else if (rebased || (!ds.dirty && ds.draft.revision !== before.rev) || (mine.step === 3 && out !== before.out) || JSON.stringify(ed.tasks()) !== before.tasks || ed.storedStep() !== before.step) mine.stale = true;
      // The page is drawn again once the user is not typing in it, no
      // video plays and no dialog is open (typed text lives in the draft
      // either way).
      if (mine.stale && !context.kit.pollWaits(pageRoot(), false)) {
        mine.stale = false;
        ed.render();
      } else if (mine.stale) showDraftFields(was);
      if (mine.step === 2) ed.readWindow(mine);
    } catch (err) {
      if (ed.live(mine) && readErrorMessage(err) === VIDEO_GONE) await leaveGone(mine);
      else if (ed.live(mine)) ed.setLabel('读取状态失败：' + readErrorMessage(err));
    } finally {
      mine.polling = false;
    }
  }

  // While the drawing waits for the user, the draft's own fields show what
  // the draft holds now (a step's result, with what was typed here on top):
  // the one the user is in only while it still shows what was stored before
  // (was), its caret kept.
  function showDraftFields(was) {
    for (const f of pageRoot().querySelectorAll('[data-field]')) {
      const key = f.dataset.field;
      const want = String(ds.draft[key] ?? '');
      if (f.value === want) continue;
      if (f !== document.activeElement) f.value = want;
      else if (was && f.value === String(was[key] ?? '')) {
        const at = [f.selectionStart, f.selectionEnd];
        f.value = want;
        f.setSelectionRange(Math.min(at[0], want.length), Math.min(at[1], want.length));
      }
    }
  }

  // The video was deleted in another tab or window: the page says so and
  // goes back to its series' home, nothing of the draft left to ask about
  // (the library, said of the series, when the series went with it).
  async function leaveGone(mine) {
    const series = (ds.draft && ds.draft.series_id) || '';
    clearInterval(mine.timer);
    ds.dirty = false;
    await context.goneBack('drama-series', '视频', () => (series ? context.openSeries(series) : context.route('viral-drama')));
  }

  return { save, mutate, poll, showDraftFields, leaveGone };
}
