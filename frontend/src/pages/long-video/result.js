// The finished video ("成片"): composing it, the automatic making that
// lays the clips and composes, stopping the plan's tasks, and the result
// tab that plays, exports and hands the video to batch publishing.
import * as kit from '../../shared/kit.js';
import { readErrorMessage, storageSet } from '../../frame/main.js';
import { keyed } from '../../shared/focus.js';
import { longClips, longShots } from '../../shared/shots.js';
import { player } from './parts.js';
import {
  shotClip, composing, composeProgress, composeFailure, latestCompose, planUnfinished, EXPORTED_KEY, through,
} from './rules.js';

export function makeResult(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const {
    isLive, mediaReady, syncLocks, planEdits, settingsEdits, failed, load, reload, stagesOf, layClips, paint, renderTab,
  } = through(view);

  async function cancelPlan(s, n) {
    if (!(await ctx.confirm('取消全部任务', `将取消这个项目还没完成的 ${n} 个任务，已完成的结果会保留。`, { destructive: true }))) return;
    try {
      await ctx.api().CancelPlanTasks(s.id);
    } catch (err) {
      ctx.toast(err);
    }
    if (!isLive(s)) return;
    await load(s, true);
    paint(s);
    renderTab(s, false);
  }

  async function compose(s) {
    if (!mediaReady(s)) throw new Error((s.media && s.media.message) || '本地视频工具未就绪');
    const clips = longClips(s.workspace);
    const missing = longShots(s.workspace).find((x) => !shotClip(x, clips));
    if (missing) throw new Error('分镜 ' + missing.sequence_num + ' 还没有视频');
    s.submitting = true;
    s.refusal = '';
    s.failure = '';
    paint(s);
    let ok = false;
    try {
      // What was typed just before is saved first; then nothing changes the
      // plan until the composition ends.
      syncLocks(s);
      await Promise.all([planEdits(s).flush(), settingsEdits(s).flush()]);
      await ctx.api().CreateOfflinePlan(s.id);
      ok = true;
    } catch (err) {
      failed(s)(err, readErrorMessage(err));
    } finally {
      s.submitting = false;
    }
    try {
      await reload(s);
    } catch (e) {
      // the last workspace stays
    }
    syncLocks(s);
    // A refused plan keeps the page where it is, the refusal on the compose
    // step; refused because a composition runs (another tab's), the page
    // shows that composition and its lock, not a failure.
    if (!ok && !composing(s.workspace)) s.refusal = s.failure || '合成没有开始';
    if (isLive(s)) {
      if (ok) s.tab = 'result';
      paint(s);
      renderTab(s, true);
    }
  }

  async function exportOutput(s) {
    const path = await ctx.api().ExportLongVideoOutput(s.id);
    if (!path) return;
    storageSet(EXPORTED_KEY + s.id, s.workspace.project.output_path || '');
    ctx.toast('已导出：' + path);
    paint(s);
    renderTab(s, true);
  }

  async function publish(s) {
    await ctx.api().AddProjectOutputToPublishDraft(s.id);
    storageSet(EXPORTED_KEY + s.id, s.workspace.project.output_path || '');
    ctx.toast('已加入批量发布的草稿');
    paint(s);
    renderTab(s, true);
  }

  async function autoStep(s) {
    if (s.autoRunning || s.mode !== 'auto') return;
    s.autoRunning = true;
    paint(s);
    try {
      await layClips(s);
      if (isLive(s) && s.mode === 'auto') {
        const stages = stagesOf(s);
        if (stages.compose.state === 'ready' && !s.workspace.project.output_path) await compose(s);
      }
    } catch (err) {
      ctx.toast(err);
    } finally {
      s.autoRunning = false;
      if (isLive(s)) paint(s);
    }
  }

  function resultTab(s) {
    const w = s.workspace;
    const wrap = el('div', 'space-y-3 pt-4');
    const stages = stagesOf(s);
    if (composing(w)) wrap.appendChild(el('p', 'text-sm font-medium', `正在本地合成… ${Math.round(composeProgress(w) * 100)}%`));
    const unfinished = planUnfinished(w);
    if (unfinished) wrap.appendChild(keyed(button('全部取消', () => cancelPlan(s, unfinished), 'danger'), 'cancel-plan'));
    const output = w.project.output_path;
    const last = latestCompose(w);
    if (output) {
      const v = player(ctx.media(s.id, 'output', 'final') + '?v=' + encodeURIComponent(output + (last ? '|' + last.id : '')), false);
      // Fits the window whatever the frame's shape: a tall 9:16 output is as
      // high as the window leaves room for, with its buttons below in view.
      v.className = 'mx-auto block rounded-lg bg-black';
      v.style.maxWidth = '100%';
      v.style.maxHeight = '60vh';
      const info = el('p', 'text-sm text-slate-500', '正在读取成片信息…');
      info.dataset.longOutputInfo = 'true';
      v.addEventListener('loadedmetadata', () => {
        info.textContent = `${kit.formatDuration(v.duration)} · ${v.videoWidth} × ${v.videoHeight}`;
      });
      const row = el('div', 'flex flex-wrap gap-2');
      row.append(button('导出 MP4', () => exportOutput(s), 'primary'), button('加入批量发布', () => publish(s)),
        button('打开文件夹', () => ctx.api().OpenLongVideoOutputFolder(s.id)), planEdits(s).guard(button('重新合成', () => compose(s))));
      wrap.append(planEdits(s).note(), v, info, row);
    } else {
      wrap.append(el('p', 'font-medium', '还没有成片'), el('p', 'text-sm text-slate-500', '每个分镜都放入视频后，就可以合成。'));
      if (stages.compose.state === 'ready') wrap.appendChild(button('合成成片', () => compose(s), 'primary'));
    }
    if (last && last.status === 'failed') {
      const e = el('p', 'text-sm text-rose-600 dark:text-rose-400');
      e.textContent = '上次合成失败：' + (composeFailure(w) || '未知原因');
      wrap.appendChild(e);
    }
    return wrap;
  }

  return { compose, exportOutput, publish, autoStep, resultTab };
}
