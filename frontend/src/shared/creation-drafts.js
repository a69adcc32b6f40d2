// The creation workshop's rules, without the page (the lessons' asset images use them too): drafts and their
// references, the confirmed prompt, image jobs and what their progress shows.

const FINISHED = ['rejected', 'succeeded', 'failed', 'canceled', 'cancelled', 'expired'];
const PER_IMAGE_BYTES = 512 * 1024;
const ALL_IMAGES_BYTES = 660 * 1024;
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

function format(tmpl, ...args) {
  let i = 0;
  return tmpl.replace(/%[sd]/g, () => String(args[i++]));
}

function defaultSettings(mode) {
  return mode === 'video' ? { ratio: '16:9', duration: 5 } : { ratio: '16:9', style: 'realistic' };
}

export function createDraft(mode, purpose) {
  return {
    mode,
    purpose,
    idea: '',
    references: [],
    prompt: '',
    confirmation: null,
    notice: null,
    organizing: false,
    revision: 0,
    job: null,
    settings: defaultSettings(mode),
    picked: false,
    savedId: '',
    project: null,
  };
}

// Every change of the inputs drops the confirmation.
export function editDraft(draft, change) {
  change(draft);
  draft.revision += 1;
  draft.confirmation = null;
  draft.notice = draft.organizing ? { text: '内容已更新，本次整理结果将被忽略', error: false } : null;
}

export function setNotice(draft, text, error = false) {
  draft.notice = text ? { text, error } : null;
}

export function roleOf(purpose, id) {
  return (purpose.roles || []).find((r) => r.id === id) || null;
}

export function referenceLimit(purpose, max) {
  const roles = purpose.roles || [];
  if (roles.length && roles.every((r) => r.unique)) return Math.min(roles.length, max);
  return max;
}

// The first problem of the references, or ''.
export function referenceProblem(draft) {
  const p = draft.purpose;
  const used = new Set();
  for (let i = 0; i < draft.references.length; i += 1) {
    const role = roleOf(p, draft.references[i].role);
    if (!role) return format('请为参考图 %d 选择用途', i + 1);
    if (role.unique) {
      if (used.has(role.id)) return format('%s只能选择一张', role.label);
      used.add(role.id);
    }
  }
  if (p.required_role && !draft.references.some((r) => r.role === p.required_role)) {
    const role = roleOf(p, p.required_role);
    return format('请添加%s', role ? role.label : p.required_role);
  }
  return '';
}

function acceptedImage(file) {
  if (!file || !file.size) return false;
  if (file.type) return IMAGE_TYPES.includes(file.type);
  return /\.(png|jpe?g|webp)$/i.test(file.name || '');
}

export function releaseReference(ref) {
  if (ref && ref.url) URL.revokeObjectURL(ref.url);
}

// Adds chosen files within the purpose's limit; answers the problem text or ''.
export function addReferences(draft, files, max) {
  const limit = referenceLimit(draft.purpose, max);
  let invalid = 0;
  let extra = 0;
  const added = [];
  for (const file of Array.from(files || [])) {
    if (!acceptedImage(file)) {
      invalid += 1;
      continue;
    }
    if (draft.references.length + added.length >= limit) {
      extra += 1;
      continue;
    }
    const taken = new Set(draft.references.concat(added).map((r) => r.role));
    const role = (draft.purpose.roles || []).find((r) => !r.unique || !taken.has(r.id));
    added.push({ file, url: URL.createObjectURL(file), role: role ? role.id : '' });
  }
  if (added.length) editDraft(draft, (d) => d.references.push(...added));
  const problems = [];
  if (invalid) problems.push('请选择非空的 PNG、JPG 或 WebP 图片');
  if (extra) problems.push(format('当前用途最多添加 %d 张参考图', limit));
  if (problems.length) setNotice(draft, problems.join('。'), true);
  return problems.join('。');
}

export function changePurpose(draft, purpose) {
  editDraft(draft, (d) => {
    d.purpose = purpose;
    for (const r of d.references) if (!roleOf(purpose, r.role)) r.role = '';
    d.picked = true;
  });
}

export function settingsFor(draft, settings = draft.settings) {
  return draft.mode === 'video'
    ? { ratio: settings.ratio || '', duration: Number(settings.duration) || 0 }
    : { ratio: settings.ratio || '', style: settings.style || '' };
}

// Freezes the prompt with its inputs; answers the problem text or ''.
export function confirmPrompt(draft) {
  const prompt = draft.prompt.trim();
  if (!prompt) {
    setNotice(draft, '请输入需要确认的提示词', true);
    return '请输入需要确认的提示词';
  }
  const problem = referenceProblem(draft);
  if (problem) {
    setNotice(draft, problem, true);
    return problem;
  }
  draft.confirmation = {
    prompt,
    purpose: draft.purpose.id,
    idea: draft.idea.trim(),
    references: draft.references.map((r) => ({ file: r.file, role: r.role })),
    settings: { ...draft.settings },
  };
  setNotice(draft, '提示词已确认');
  return '';
}

export function imageBudget(count) {
  return count > 0 ? Math.min(PER_IMAGE_BYTES, Math.floor(ALL_IMAGES_BYTES / count)) : PER_IMAGE_BYTES;
}

export function createImageJob(draft) {
  const c = draft.confirmation;
  return {
    input: {
      prompt: c.prompt,
      purpose: c.purpose,
      references: c.references.map((r) => r.role),
      ...settingsFor(draft, c.settings),
    },
    files: c.references.map((r) => r.file),
    key: crypto.randomUUID(),
    taskNo: '',
    record: null,
    updating: false,
    error: '',
    preview: { failed: false, retries: 0 },
    save: { busy: false, message: '' },
  };
}

export function jobFinished(job) {
  return !!(job && job.record && FINISHED.includes(job.record.status));
}

// {state: "paused"|"done"|"failed"|"running", text, percent (null: indeterminate)}
export function imageTaskProgress(job) {
  if (job.error) return { state: 'paused', text: '生图进度已暂停', percent: null };
  const status = job.record ? job.record.status : '';
  if (status === 'succeeded') return { state: 'done', text: '图片已生成', percent: 100 };
  if (FINISHED.includes(status)) {
    if (status === 'expired') return { state: 'failed', text: '生图任务已过期', percent: null };
    if (status === 'canceled' || status === 'cancelled') return { state: 'failed', text: '生图任务已取消', percent: null };
    return { state: 'failed', text: '生图失败，请重试', percent: null };
  }
  if (!job.taskNo) return { state: 'running', text: '正在提交生图任务', percent: null };
  if (!status || status === 'submitted' || status === 'pending' || status === 'queued') {
    return { state: 'running', text: '等待生成', percent: null };
  }
  const p = Number(job.record.progress);
  const percent = p > 1 && p < 100 ? Math.min(99, Math.round(p)) : null;
  return { state: 'running', text: '正在生成图片', percent };
}

// The status line of a job, by precedence.
export function jobStatusText(job) {
  if (job.error) return job.error + '。' + (job.taskNo ? '可继续查询原任务。' : '重试会沿用原提交。');
  if (job.record && job.record.error) return job.record.error;
  if (job.save.busy) return '正在下载并校验图片';
  if (job.save.message) return job.save.message;
  if (job.preview.failed) return '预览加载失败，可重新加载或保存 PNG。';
  return imageTaskProgress(job).text;
}

// A mode's settings as fields of the record, and back.
export function settingFields(mode, settings) {
  const s = settings || {};
  return mode === 'video' ? { ratio: s.ratio || '', duration: Number(s.duration) || 0 } : { ratio: s.ratio || '', style: s.style || '' };
}

export function settingsOf(mode, f) {
  return mode === 'video' ? { ratio: f.ratio, duration: f.duration } : { ratio: f.ratio, style: f.style };
}

// The fields of a draft as its record holds them.
export function draftFields(draft) {
  return {
    purpose: draft.purpose ? draft.purpose.id : '', idea: draft.idea, prompt: draft.prompt,
    ...settingFields(draft.mode, draft.settings), references: draft.references.length > 0,
  };
}
