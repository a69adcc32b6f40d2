// The steps that lead a clone project through its stages (getting the video,
// splitting, the AI's analysis and rewrite, composing), each run as a stage
// of the page, and the automatic mode that runs the first of them in order.
import * as kit from '../../shared/kit.js';
import {
  COMPOSE_LOCK,
  REWRITE_LOCK,
  clipProgress,
  cloneShots,
  cutRevision,
  deriveCloneStages,
  finished,
  isActive,
  latestTask,
  stepRuns,
  transcriptCurrent,
} from './rules.js';
import { adoptRewrite, discardEdits, rewriteEdits } from './rewrite.js';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs one stage step; done (on success) picks what the page shows next.
// The last drawing comes after the busy flag and the tab are settled, so
// the page never shows the state from before the step.
export async function runStage(studio, v, key, step, done) {
  const { ctx, isCancelledChoice, readErrorMessage } = studio;
  if (v.running[key] && v.running[key].state === 'run') return false;
  const before = v.running[key];
  v.running[key] = { state: 'run', note: '正在处理…' };
  v.busy = true;
  // Only the blocks the step's start changes are drawn again.
  studio.draw(v, true);
  const settle = () => {
    v.busy = Object.values(v.running).some((r) => r && r.state === 'run');
  };
  try {
    await step((note, fraction) => {
      v.running[key] = { state: 'run', note, fraction };
      studio.draw(v, true);
    });
    delete v.running[key];
    await studio.reload(v);
    settle();
    if (done) done();
    studio.draw(v, true);
    return true;
  } catch (err) {
    if (isCancelledChoice(err)) {
      // A cancelled file choice leaves the stage as it was.
      if (before) v.running[key] = before;
      else delete v.running[key];
      settle();
      studio.draw(v, true);
      return false;
    }
    // Refused because another step runs on the project (started in another
    // tab): the stage shows that step, not a failure of this one.
    const refused = await kit.refusedWhileRunning(async () => {
      await studio.reload(v);
      return stepRuns(v.detail) ? [readErrorMessage(err)] : [];
    });
    if (refused) {
      if (before) v.running[key] = before;
      else delete v.running[key];
      ctx.toast(refused);
    } else {
      v.running[key] = { state: 'error', note: String(err?.message || err) };
    }
    settle();
    studio.draw(v, true);
    return false;
  }
}

// Whether a step runs on the project: one of this page, or one the
// program says runs (started in another tab, or before a reload). The
// stage and hero actions wait for it like for the page's own.
export const busyNow = (v) => !!v.busy || stepRuns(v.detail);

export const steps = {
  async fetchLink(studio, v, link) {
    const { ctx, api } = studio;
    // The link stays in the link box until the video is fetched.
    v.link = link;
    return runStage(studio, v, 'source', async (note) => {
      note('正在识别链接…', 0.1);
      await api().StartCloneFetch(v.id, link);
      await studio.load(v);
      while (v.epoch === ctx.epoch && v.detail?.fetch?.running) {
        studio.draw(v, true);
        await sleep(900);
        await studio.load(v).catch(() => {});
      }
      if (v.detail?.fetch?.stage === 'failed') throw new Error(v.detail.fetch.message);
      v.link = '';
    });
  },
  async uploadLocal(studio, v) {
    const { api } = studio;
    return runStage(studio, v, 'source', async (note) => {
      note('请选择视频文件…');
      const asset = await api().ImportCloneLocalVideo(v.id);
      if (!asset) throw new Error('未选择视频');
    });
  },
  async split(studio, v) {
    const { ctx, api } = studio;
    return runStage(studio, v, 'split', async (note) => {
      if (!cloneShots(v.detail).length) {
        note('正在切分镜头…', 0.15);
        await api().DetectCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
        await studio.load(v);
      }
      if (v.detail.document?.frames_revision !== cutRevision(v.detail)) {
        note(`正在截取 ${cloneShots(v.detail).length} 个镜头的关键帧…`, 0.4);
        await api().ExtractCloneFrames(v.id);
        await studio.load(v);
      }
      if (!transcriptCurrent(v.detail)) {
        const speech = await api().GetSpeechSettings();
        if (!speech?.configured) {
          note('首次使用需要下载约 229 MiB 本地语音模型');
          const ready = typeof ctx.speechSettings === 'function' ? await ctx.speechSettings({ download: true }) : false;
          if (!ready) throw new Error('语音模型还没有下载完成');
        }
        note('正在本机识别台词…', 0.7);
        await api().TranscribeCloneSource(v.id);
        await studio.load(v);
      }
    });
  },
  async resplit(studio, v) {
    const { ctx, api } = studio;
    let message = '将按原视频重新检测镜头，已调整的镜头边界会被覆盖。';
    if (v.detail?.document?.analysis) message += '已有的 AI 解析和改写会失效，需要重新生成。';
    if (!(await ctx.confirm('重新切分镜头', message, { destructive: true }))) return false;
    const ok = await runStage(studio, v, 'split', async (note) => {
      note('正在切分镜头…', 0.15);
      await api().DetectCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
    });
    return ok && steps.split(studio, v);
  },
  async analyze(studio, v) {
    const { api } = studio;
    const ok = await runStage(studio, v, 'analyze', async (note) => {
      note('正在把关键帧发给 AI 解析，约需 30 秒到 2 分钟…', 0.3);
      await api().AnalyzeClone(v.id);
    }, () => { v.tab = 'analysis'; });
    return ok;
  },
  async rewrite(studio, v, idea) {
    const { ctx, api } = studio;
    // A new rewrite replaces the working copy: edits not saved are asked about first.
    const e = rewriteEdits(studio, v);
    if (e.unsaved && !(await ctx.confirm('重新改写', '对照编辑中还有未保存的修改，重新改写会覆盖它们。', { destructive: true }))) return false;
    discardEdits(e);
    return lockedWhile(studio, v, REWRITE_LOCK, () => runStage(studio, v, 'rewrite', async (note) => {
      note('AI 正在逐镜头改写，约需 30 秒到 2 分钟…', 0.3);
      await api().RewriteClone(v.id, String(idea || '').trim());
      v.idea = undefined;
    }, () => { v.tab = 'edit'; }));
  },
  async compose(studio, v) {
    const { ctx, api } = studio;
    const { need, have } = clipProgress(v.detail);
    if (need > have && !(await ctx.confirm('合成成片', `还有 ${need - have} 个新镜头没有视频，合成时这些镜头会用原画面代替。继续合成？`))) return false;
    return lockedWhile(studio, v, COMPOSE_LOCK, () => runStage(studio, v, 'compose', async (note) => {
      note('正在提交合成…', 0.05);
      await studio.load(v);
      await api().ComposeCloneTimeline(v.id, v.detail.workspace.clone_revision || '');
      await studio.load(v);
      // Each read answers what moved since the last (the task's progress).
      while (v.epoch === ctx.epoch && isActive(latestTask(v.detail, 'clone_compose'))) {
        studio.draw(v, true);
        await sleep(1000);
        await studio.load(v).catch(() => {});
      }
      const t = latestTask(v.detail, 'clone_compose');
      if (t && t.status === 'failed') throw new Error(t.error_message || '合成失败');
    }, () => { v.tab = 'result'; }));
  },
};

// Automatic mode: split, analysis and rewrite in order; never shots or compose.
export async function autoRun(studio, v) {
  const { ctx } = studio;
  if (v.auto || v.mode !== 'auto') return;
  v.auto = true;
  studio.draw(v);
  try {
    while (v.epoch === ctx.epoch && deriveCloneStages(v.detail, v.running).source.state === 'run') {
      await sleep(1000);
      await studio.load(v).catch(() => {});
    }
    for (const key of ['split', 'analyze', 'rewrite']) {
      if (v.epoch !== ctx.epoch || v.mode !== 'auto') return;
      const s = deriveCloneStages(v.detail, v.running)[key];
      if (finished(s)) continue;
      if (s.state !== 'ready') return;
      const ok = key === 'rewrite' ? await steps.rewrite(studio, v, '') : await steps[key](studio, v);
      if (!ok) return;
    }
  } finally {
    v.auto = false;
    studio.draw(v);
  }
}

// Runs step with the rewrite locked: what is typed is stored first, and no
// field or button of the edit tab changes the rewrite behind the step.
export async function lockedWhile(studio, v, reason, step) {
  const e = rewriteEdits(studio, v);
  await e.lock(reason);
  try {
    return await step();
  } finally {
    // Another step may still run on the rewrite: only this one's lock ends.
    e.unlock(reason);
    if (studio.view === v) {
      adoptRewrite(studio, v);
      studio.draw(v, true);
    }
  }
}
