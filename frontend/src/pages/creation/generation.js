// What the confirmed prompt makes: images in the cloud (image mode), or a
// studio project to generate the video in (video mode).
import { openView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import { btn, el, errorText, paintCreationProgress } from '../../shared/drafts.js';
import { encodeAll, updateImageJob } from '../../shared/image-jobs.js';
import { calls, isCurrent, state } from './page.js';
import { createImageJob, imageTaskProgress, jobFinished, jobStatusText, setNotice, settingsFor } from '../../shared/creation-drafts.js';

// The editor repaints the draft; it imports this part, so the call goes
// through the view.
const refresh = (...args) => calls.refresh(...args);

const IMAGE_PURPOSES = ['design-image', 'commerce-image', 'edit-image'];
const POLL_MS = 2000;

function canGenerate(draft) {
  return !!draft.confirmation && IMAGE_PURPOSES.includes(draft.confirmation.purpose) && !draft.organizing &&
    (!draft.job || jobFinished(draft.job));
}

async function runJobUpdate(draft, job) {
  const api = ctx.api();
  const pending = updateImageJob(job, api);
  refresh(draft);
  await pending;
  refresh(draft);
  schedulePoll(draft);
}

function generate(draft) {
  if (!canGenerate(draft)) return;
  draft.job = createImageJob(draft);
  runJobUpdate(draft, draft.job);
}

export function schedulePoll(draft) {
  clearTimeout(state.pollTimer);
  state.pollTimer = null;
  const job = draft.job;
  if (draft.mode !== 'image' || !job || !job.taskNo || job.error || job.updating || jobFinished(job)) return;
  state.pollTimer = setTimeout(() => {
    state.pollTimer = null;
    if (state.mode === 'image' && isCurrent(draft) && draft.job === job && !job.error && !job.updating && !jobFinished(job)) {
      runJobUpdate(draft, job);
    }
  }, POLL_MS);
}

async function savePNG(draft, job) {
  if (job.save.busy) return;
  job.save.busy = true;
  job.save.message = '';
  refresh(draft);
  try {
    const path = await ctx.api().ExportCreationImage(job.taskNo);
    if (path) job.save.message = '图片已保存';
  } catch (e) {
    job.save.message = errorText(e, '图片保存失败') + '。可再次保存原任务的图片。';
  } finally {
    job.save.busy = false;
    refresh(draft);
  }
}

export function paintImageResult(draft) {
  const box = document.getElementById('creation-result');
  if (!box) return;
  box.replaceChildren();
  const job = draft.job;
  const row = el('div', 'flex flex-wrap items-center gap-2');
  const gen = btn(job && jobFinished(job) ? '再次生成' : '生成图片', () => generate(draft), 'primary', 'creation-generate');
  gen.disabled = !canGenerate(draft);
  row.appendChild(gen);
  if (job && !jobFinished(job)) {
    const again = btn(job.taskNo ? '查看进度' : '重试提交', () => {
      clearTimeout(state.pollTimer);
      runJobUpdate(draft, job);
    }, 'secondary', 'creation-job-update');
    again.disabled = job.updating;
    row.appendChild(again);
  }
  box.appendChild(row);
  const status = el('p', 'text-sm');
  status.id = 'creation-job-status';
  if (!job) {
    status.textContent = draft.confirmation ? '提示词已确认，点击“生成图片”开始生成。' : '确认提示词后可生成图片。';
    box.appendChild(status);
    return;
  }
  status.textContent = jobStatusText(job);
  box.appendChild(status);
  const bar = el('div', 'creation-progress');
  bar.id = 'creation-job-progress';
  bar.setAttribute('role', 'progressbar');
  paintCreationProgress(bar, imageTaskProgress(job));
  box.appendChild(bar);
  const rec = job.record;
  if (rec && rec.status === 'succeeded' && rec.preview_url) {
    const img = el('img', 'creation-preview max-h-[480px] rounded-xl');
    img.id = 'creation-preview';
    img.alt = '生成图片';
    img.src = rec.preview_url + (job.preview.retries ? '?retry=' + job.preview.retries : '');
    img.addEventListener('error', () => {
      if (job.preview.failed) return;
      job.preview.failed = true;
      status.textContent = jobStatusText(job);
    });
    img.addEventListener('load', () => {
      if (!job.preview.failed) return;
      job.preview.failed = false;
      status.textContent = jobStatusText(job);
    });
    box.appendChild(img);
    if (rec.width && rec.height) box.appendChild(el('p', 'text-xs text-slate-500', rec.width + ' × ' + rec.height)).id = 'creation-image-size';
    if (job.input.prompt !== draft.prompt.trim()) {
      const used = el('p', 'whitespace-pre-wrap text-xs text-slate-500', job.input.prompt);
      used.id = 'creation-job-prompt';
      box.appendChild(used);
    }
    const tools = el('div', 'flex gap-2');
    const save = btn('保存 PNG', () => savePNG(draft, job), 'secondary', 'creation-save-png');
    save.disabled = job.save.busy;
    tools.appendChild(save);
    tools.appendChild(
      btn('重新加载预览', () => {
        job.preview.retries += 1;
        job.preview.failed = false;
        refresh(draft);
      }, 'secondary', 'creation-reload-preview'),
    );
    box.appendChild(tools);
  }
}

async function openVideo(draft) {
  const c = draft.confirmation;
  if (!c || draft.organizing || draft.videoBusy) return;
  draft.videoBusy = true;
  refresh(draft);
  try {
    if (!draft.project || draft.project.confirmation !== c) {
      const urls = await encodeAll(c.references.map((r) => r.file));
      const project = await ctx.api().CreateVideoFromBrief({
        purpose: c.purpose,
        idea: c.idea,
        prompt: c.prompt,
        references: c.references.map((r) => r.role),
        image_data_urls: urls,
        ...settingsFor(draft, c.settings),
      });
      if (!project || !project.id) throw new Error('视频项目创建失败');
      draft.project = { id: project.id, confirmation: c };
    }
    if (isCurrent(draft)) {
      openView('studio-home', draft.project.id).catch((e) => setNotice(draft, errorText(e, '无法打开视频制作'), true));
    }
  } catch (e) {
    setNotice(draft, errorText(e, '无法打开视频制作'), true);
  } finally {
    draft.videoBusy = false;
    refresh(draft);
  }
}

export function paintVideoResult(draft) {
  const box = document.getElementById('creation-result');
  if (!box) return;
  box.replaceChildren();
  const made = draft.project && draft.confirmation && draft.project.confirmation === draft.confirmation;
  const b = btn(made ? '继续视频制作' : '去豆包生成视频', () => openVideo(draft), 'primary', 'creation-open-video');
  b.disabled = !draft.confirmation || draft.organizing || !!draft.videoBusy;
  box.appendChild(b);
  const note = el('p', 'text-sm text-slate-500',
    draft.confirmation ? '确认后的提示词和参考图会带到视频制作页，在豆包里生成视频。' : '确认提示词后可去豆包生成视频。');
  note.id = 'creation-video-note';
  box.appendChild(note);
}
