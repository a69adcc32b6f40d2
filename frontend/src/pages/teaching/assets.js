// A lesson's asset images: the references chosen, the prompt confirmed, the
// image job submitted and followed, its result adopted as the kind's asset
// and saved.
import { createDraft, confirmPrompt, createImageJob, imageBudget, jobFinished, imageTaskProgress } from '../../shared/creation-drafts.js';
import { updateImageJob, encodeImageReference } from '../../shared/image-jobs.js';
import { paintCreationProgress } from '../../shared/drafts.js';
import { readErrorMessage } from '../../frame/main.js';
import { IMAGE_PURPOSE, JOB_POLL_MS } from './course.js';
import { button } from './actions.js';

export const jobKey = (projectID, kind) => projectID + '/' + kind.key;

export function saveImageButton(teach, doc, kind, index, img) {
  const { ctx, s } = teach;
  return button(teach, `保存${kind.name}资产 ${index + 1}`, async () => {
    const path = await ctx.api().DownloadTeachingImage(doc.project.id, kind.key, img.asset_id);
    if (path) s.status = '资产图已保存。';
  });
}

// Each reference is fetched from its local address and encoded within the upload budget.
export async function encodeReferences(urls) {
  const budget = imageBudget(urls.length);
  const out = [];
  for (const url of urls) {
    let file;
    try {
      const res = await fetch(url, { cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      const blob = await res.blob();
      file = new File([blob], url.split('/').pop() || 'reference', { type: blob.type });
    } catch (e) {
      throw new Error('参考图已不可用，请重新选择');
    }
    out.push(await encodeImageReference(file, budget));
  }
  return out;
}

export function lessonShown(teach, projectID) {
  const { s } = teach;
  return s.mode === 'guided' && s.active && s.active.project.id === projectID && s.step === 1;
}

export async function runJob(teach, projectID, kind, job) {
  const { ctx, s } = teach;
  const key = jobKey(projectID, kind);
  if (s.jobs.get(key) !== job || job.updating || jobFinished(job)) return;
  const submitted = !!job.taskNo;
  let api;
  try {
    api = ctx.api();
  } catch (e) {
    job.error = readErrorMessage(e);
    if (lessonShown(teach, projectID)) teach.paint();
    return;
  }
  const step = updateImageJob(job, api, encodeReferences);
  if (!submitted && lessonShown(teach, projectID)) teach.paint();
  await step;
  if (s.jobs.get(key) !== job) return;
  if ((!submitted || job.error || jobFinished(job)) && lessonShown(teach, projectID)) teach.paint();
  if (job.taskNo && !job.error && !jobFinished(job)) {
    setTimeout(() => runJob(teach, projectID, kind, job), JOB_POLL_MS);
  }
}

export function generate(teach, detail, kind) {
  const { ctx, s } = teach;
  const id = detail.project.id;
  const key = jobKey(id, kind);
  const rec = (detail.document.teaching || {})[kind.key] || {};
  const refs = (rec.reference_ids || []).slice();
  const prompt = String(s.prompts[key] ?? kind.prompt).trim();
  if (!prompt) {
    s.status = '请填写资产提示词。';
    s.statusError = true;
    teach.paint();
    return;
  }
  const draft = createDraft('image', { id: IMAGE_PURPOSE, roles: [{ id: kind.role, label: kind.name + '参考图' }] });
  draft.prompt = prompt;
  draft.references = refs.map((r) => {
    const url = ctx.media(id, 'asset', r);
    return { file: url, url, role: kind.role };
  });
  const problem = confirmPrompt(draft);
  if (problem) {
    s.status = problem;
    s.statusError = true;
    teach.paint();
    return;
  }
  let job;
  try {
    job = createImageJob(draft);
    if (!job.key) throw new Error('no key');
  } catch (e) {
    s.status = '无法提交生图任务。';
    s.statusError = true;
    teach.paint();
    return;
  }
  job.refs = refs;
  job.adopted = false;
  s.jobs.set(key, job);
  s.status = '';
  runJob(teach, id, kind, job);
}

export function jobButton(text, fn, kind = 'secondary', disabled = false) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = kind === 'primary' ? 'design-button-primary' : 'design-button-secondary';
  b.textContent = text;
  b.disabled = disabled;
  b.addEventListener('click', fn);
  return b;
}

export function picture(teach, src, className) {
  const { ctx } = teach;
  const el = ctx.el;
  const img = document.createElement('img');
  img.className = className;
  img.alt = '';
  img.src = src;
  img.addEventListener('error', () => img.replaceWith(el('span', 'text-xs text-slate-400', '预览暂不可用，可刷新后重试')));
  return img;
}

export function assetPanel(teach, detail, kind) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const id = detail.project.id;
  const key = jobKey(id, kind);
  const rec = (detail.document.teaching || {})[kind.key] || {};
  const job = s.jobs.get(key) || null;
  const unfinished = !!job && !jobFinished(job);
  const panel = el('div', 'teaching-asset space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
  panel.dataset.kind = kind.key;
  panel.appendChild(el('h4', 'font-semibold', kind.name + '资产'));
  const refs = rec.reference_ids || [];
  const pics = el('div', 'flex flex-wrap gap-2');
  for (const r of refs) pics.appendChild(picture(teach, ctx.media(id, 'asset', r), 'h-20 w-20 rounded-lg object-cover'));
  panel.appendChild(pics);
  const choose = panel.appendChild(button(teach, refs.length ? '更换参考图' : '选择参考图', async () => {
    const doc = await ctx.api().ChooseTeachingReferences(id, kind.key);
    if (doc) {
      s.active.document = doc;
      s.jobs.delete(key);
      s.status = '参考图已保存，可以生成新资产。';
    }
  }, 'secondary', !!job && (job.updating || (!!job.taskNo && unfinished))));
  choose.dataset.focusKey = 'references:' + kind.key;
  (rec.images || []).forEach((img, i) => {
    const row = el('div', 'flex items-center gap-2');
    row.appendChild(el('span', 'text-sm', `已采用 · ${kind.name}资产 ${i + 1}`));
    row.append(picture(teach, ctx.media(id, 'asset', img.asset_id), 'h-16 w-16 rounded-lg object-cover'), saveImageButton(teach, detail, kind, i, img));
    panel.appendChild(row);
  });
  if (!refs.length) return panel;

  const label = el('label', 'block text-sm');
  label.appendChild(el('span', 'mb-1 block text-slate-600 dark:text-slate-300', '资产提示词'));
  const area = document.createElement('textarea');
  area.className = 'design-input';
  area.rows = 3;
  area.value = s.prompts[key] ?? kind.prompt;
  area.addEventListener('input', () => {
    s.prompts[key] = area.value;
  });
  label.appendChild(area);
  panel.appendChild(label);
  panel.appendChild(jobButton(job && jobFinished(job) ? '重新生成' : '确认提示词并生成', () => generate(teach, detail, kind), 'primary', s.busy || unfinished));
  if (!job) return panel;

  const rec2 = job.record || {};
  const progress = imageTaskProgress(job);
  if (unfinished && !job.error) {
    panel.appendChild(el('p', 'text-sm text-slate-600 dark:text-slate-300', '正在生成资产，可先查看其他步骤。'));
    const bar = el('div', 'creation-progress');
    bar.setAttribute('role', 'progressbar');
    paintCreationProgress(bar, progress);
    panel.appendChild(bar);
  }
  if (job.error) {
    const row = el('div', 'flex items-center gap-2');
    row.appendChild(el('p', 'text-sm text-rose-600', job.error));
    row.appendChild(jobButton(job.taskNo ? '查询进度' : '重试提交', () => runJob(teach, id, kind, job), 'secondary', job.updating));
    panel.appendChild(row);
  } else if (rec2.error) {
    panel.appendChild(el('p', 'text-sm text-rose-600', rec2.error));
  } else if (jobFinished(job) && rec2.status !== 'succeeded') {
    panel.appendChild(el('p', 'text-sm text-rose-600', progress.text));
  }
  if (rec2.status === 'succeeded' && !job.adopted) {
    if (rec2.preview_url) panel.appendChild(picture(teach, rec2.preview_url, 'teaching-preview max-h-64 rounded-xl'));
    panel.appendChild(button(teach, '采用为资产', async () => {
      s.active.document = await ctx.api().AcceptTeachingImage(id, kind.key, job.refs, job.taskNo);
      job.adopted = true;
      s.status = `已保存可用的${kind.name}资产。`;
    }, 'primary'));
  }
  return panel;
}

