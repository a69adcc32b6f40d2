// The creation workshop ("生图" and "生视频"): pick a purpose, write an idea,
// add reference images with their roles, let the cloud model organise the
// prompt, edit and confirm it; then generate images in the cloud (image
// mode) or turn the confirmed brief into a studio project (video mode).
// Drafts live in memory, one per account and mode. The draft and image-job
// helpers are exported for the teaching page.
import { registerView } from '../../frame/views.js';
import { openDialogLayer } from '../../shared/focus.js';
import ctx from '../../shared/context.js';
import { recordEdits, dropEdits } from '../../shared/edits.js';
import { appState, copyToClipboard, getGoApp } from '../../frame/main.js';

const IMAGE_PURPOSES = ['design-image', 'commerce-image', 'edit-image'];
const FINISHED = ['rejected', 'succeeded', 'failed', 'canceled', 'cancelled', 'expired'];
const PER_IMAGE_BYTES = 512 * 1024;
const ALL_IMAGES_BYTES = 660 * 1024;
const RESIZE_EDGES = [1280, 960, 720, 512, 384, 256, 160];
const MAX_EDGE = 4096;
const JPEG_QUALITY = 0.82;
const POLL_MS = 2000;
const RATIOS = ['16:9', '9:16', '1:1'];
const STYLES = [['realistic', '自然写实'], ['illustrated', '动漫插画'], ['reference', '由参考图决定']];
const DURATIONS = [5, 10];
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
const purposeNotes = {
  'commerce-image': '产品主图、场景与展示',
  'design-image': '角色、场景与视觉灵感',
  'edit-image': '背景、细节与局部调整',
  'animate-image': '把照片制成动态镜头',
  'show-product': '产品运动与展示镜头',
  'creative-shot': '角色动作与镜头表现',
};

// ---- texts ----

// The text of a failure for a status line: without a leading code, without
// one final full stop; the fallback when nothing is left.
export function errorText(err, fallback) {
  let text = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : err ? String(err) : '';
  text = text.trim().replace(/^Error:\s*/, '').replace(/^[A-Z][A-Z0-9_]*:\s*/, '');
  text = text.replace(/[。.]$/, '').trim();
  return text || fallback;
}

function format(tmpl, ...args) {
  let i = 0;
  return tmpl.replace(/%[sd]/g, () => String(args[i++]));
}

// ---- drafts ----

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

function setNotice(draft, text, error = false) {
  draft.notice = text ? { text, error } : null;
}

function roleOf(purpose, id) {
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

function releaseReference(ref) {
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

function settingsFor(draft, settings = draft.settings) {
  return draft.mode === 'video'
    ? { ratio: settings.ratio || '', duration: Number(settings.duration) || 0 }
    : { ratio: settings.ratio || '', style: settings.style || '' };
}

// Sends the idea to the model; the answer becomes the prompt unless the draft
// changed meanwhile. `hooks.changed` repaints, `hooks.shown` opens the prompt.
export async function organizePrompt(draft, hooks = {}) {
  const changed = hooks.changed || (() => {});
  if (draft.organizing) return;
  const idea = draft.idea.trim();
  if (!idea) {
    setNotice(draft, '请输入创作想法', true);
    return changed();
  }
  const problem = referenceProblem(draft);
  if (problem) {
    setNotice(draft, problem, true);
    return changed();
  }
  const app = getGoApp();
  if (!app || !('OrganizeCreationPrompt' in app)) {
    setNotice(draft, '无法连接Tavio模型服务', true);
    return changed();
  }
  const revision = draft.revision;
  draft.organizing = true;
  setNotice(draft, '正在通过Tavio服务整理提示词');
  changed();
  try {
    const answer = await ctx.api().OrganizeCreationPrompt({
      purpose: draft.purpose.id,
      description: idea,
      references: draft.references.map((r) => r.role),
      ...settingsFor(draft),
    });
    if (draft.revision !== revision) return;
    if (typeof answer !== 'string' || !answer.trim()) throw new Error('模型未返回可用提示词');
    draft.organizing = false;
    editDraft(draft, (d) => {
      d.prompt = answer.trim();
    });
    setNotice(draft, '提示词已整理，可以修改或确认');
    if (hooks.shown && hooks.shown()) hooks.openPrompt && hooks.openPrompt();
  } catch (err) {
    if (draft.revision === revision) setNotice(draft, errorText(err, '无法整理提示词') + '。你可以手动编辑提示词。', true);
  } finally {
    draft.organizing = false;
    changed();
  }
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

// ---- image jobs ----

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

function loadImage(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('无法读取参考图'));
    };
    img.src = url;
  });
}

function fileDataURL(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(new Error('无法读取参考图'));
    r.readAsDataURL(file);
  });
}

function dataURLBytes(url) {
  const payload = url.slice(url.indexOf(',') + 1);
  const pad = payload.endsWith('==') ? 2 : payload.endsWith('=') ? 1 : 0;
  return Math.floor((payload.length * 3) / 4) - pad;
}

// A data URL of the image within the budget: the file itself when it fits
// and is of the target type, else re-encoded at decreasing sizes.
export async function encodeImageReference(file, budget) {
  if (!file || !file.size) throw new Error('参考图为空');
  const png = file.type === 'image/png' || /\.png$/i.test(file.name || '');
  const target = png ? 'image/png' : 'image/jpeg';
  let img;
  try {
    img = await loadImage(file);
  } catch (e) {
    throw new Error('无法读取参考图');
  }
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const longer = Math.max(w, h);
  if (!longer) throw new Error('无法读取参考图');
  if (file.size <= budget && file.type === target && longer <= MAX_EDGE) return fileDataURL(file);
  for (const edge of RESIZE_EDGES) {
    const scale = Math.min(1, edge / longer);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(w * scale));
    canvas.height = Math.max(1, Math.round(h * scale));
    const g = canvas.getContext('2d');
    if (target === 'image/jpeg') {
      g.fillStyle = '#ffffff';
      g.fillRect(0, 0, canvas.width, canvas.height);
    }
    g.drawImage(img, 0, 0, canvas.width, canvas.height);
    const url = canvas.toDataURL(target, JPEG_QUALITY);
    if (url.startsWith('data:' + target + ';base64,') && dataURLBytes(url) <= budget) return url;
  }
  throw new Error('参考图无法压缩到上传大小，请换一张图片');
}

async function encodeAll(files) {
  const budget = imageBudget(files.length);
  const out = [];
  for (const f of files) out.push(await encodeImageReference(f, budget));
  return out;
}

// One step of a job: submit it (encoding its references once, by default
// from the chosen files), or read its task.
export async function updateImageJob(job, api, encode = encodeAll) {
  if (!job || job.updating || jobFinished(job)) return;
  job.updating = true;
  job.error = '';
  try {
    if (!job.taskNo) {
      if (!job.input.image_data_urls && job.files.length) {
        try {
          job.input.image_data_urls = await encode(job.files);
        } catch (err) {
          job.record = { status: 'rejected', error: errorText(err, '无法读取参考图，请换一张图片') };
          return;
        }
      }
      const sub = await api.StartCreationImage(job.input, job.key);
      if (sub && sub.rejection) {
        job.record = { status: 'rejected', error: sub.rejection };
        return;
      }
      if (!sub || !sub.task_no) throw new Error('未收到生图任务编号');
      job.taskNo = sub.task_no;
      job.record = { status: 'submitted', error: '' };
    } else {
      job.record = await api.GetCreationImageTask(job.taskNo);
    }
  } catch (err) {
    job.error = errorText(err, job.taskNo ? '查询进度失败' : '提交结果暂未确认');
  } finally {
    job.updating = false;
  }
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

// Paints a progress record into a bar element (an indeterminate bar without a percentage).
export function paintCreationProgress(bar, progress) {
  if (!bar) return;
  bar.dataset.state = progress.state;
  const fill = bar.firstElementChild || bar.appendChild(document.createElement('div'));
  fill.className = 'creation-progress-fill';
  if (progress.percent === null || progress.percent === undefined) {
    bar.dataset.indeterminate = 'true';
    bar.removeAttribute('aria-valuenow');
    fill.style.width = '';
  } else {
    delete bar.dataset.indeterminate;
    bar.setAttribute('aria-valuenow', String(progress.percent));
    fill.style.width = progress.percent + '%';
  }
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

// ---- the page ----

const state = {
  options: null,
  loading: false,
  loadFailed: false,
  loadSeq: 0,
  mode: 'image',
  restore: null,
  account: null,
  drafts: new Map(),
  dialog: null,
  closeDialogLayer: null,
  pollTimer: null,
};

function account() {
  return appState.authenticated && appState.phone ? appState.phone : '';
}

function section() {
  return document.getElementById('page-creation');
}

function shown() {
  const s = section();
  const view = state.mode === 'image' ? 'creation-image' : 'creation-video';
  return !!s && !s.classList.contains('hidden') && appState.currentView === view;
}

function modePurposes(mode) {
  return state.options ? state.options.purposes.filter((p) => p.mode === mode) : [];
}

function currentDraft() {
  const key = account() + '|' + state.mode;
  let d = state.drafts.get(key);
  if (!d) {
    d = createDraft(state.mode, modePurposes(state.mode)[0]);
    state.drafts.set(key, d);
  }
  return d;
}

function isCurrent(draft) {
  return state.drafts.get(account() + '|' + draft.mode) === draft && shown();
}

// ---- drafts in the works list ----

// A draft of 「我的作品」 as one record of the edit model, shared with the
// copywriting page. Until "保存草稿" first puts it in the works list its
// changes stay with the page; from then on each change is saved there, only
// the fields changed, onto the entry as stored now, one save after another.
// Another tab's save of the same entry shows in the fields the user is not
// changing. options (given to edits()): blank (the fields of a new draft),
// fields(data) (the stored data as fields), data(fields) (what is stored),
// title(fields), empty (the sentence for a draft without a title),
// onChange(e), adopted(work) (after another tab's save).
const draftInputs = new WeakMap();

export function draftRecord(kind, saved) {
  const id = saved && saved.id ? saved.id : crypto.randomUUID();
  const key = `draft:${kind}:${id}`;
  const works = () => {
    const w = window.TavioWorks;
    if (!w || typeof w.save !== 'function' || typeof w.list !== 'function') throw new Error('草稿保存失败');
    return w;
  };
  const listed = () => {
    try {
      return works().list().find((d) => d.id === id) || null;
    } catch (e) {
      return null;
    }
  };
  let inList = !!(saved && saved.id);
  let o = { blank: {}, fields: (d) => d, data: (f) => f, title: () => '', empty: '' };
  // The status lines drawn: each in its box, shown once the draft is in the works list.
  const lines = new Set();
  const showLines = () => {
    for (const l of [...lines]) {
      if (l.box.isConnected) l.seen = true;
      else if (l.seen) {
        lines.delete(l);
        continue;
      }
      if (inList && l.line.parentNode !== l.box) l.box.appendChild(l.line);
      else if (!inList) l.line.remove();
    }
  };
  const edits = (options) => {
    if (options) o = { ...o, ...options };
    return recordEdits(key, {
      hold: (changes) => (inList ? [] : Object.keys(changes)),
      save: async (changes, known) => {
        const entry = listed();
        const fields = { ...o.blank, ...(entry ? o.fields(entry.data) : known), ...changes };
        const title = o.title(fields);
        if (!title) throw new Error(o.empty);
        await works().save(kind, title, o.data(fields), id);
        return fields;
      },
      onChange: (e) => {
        if (typeof o.onChange === 'function') o.onChange(e);
      },
    });
  };
  const onStorage = (ev) => {
    if (ev.key !== null && !String(ev.key).startsWith('tavio:works:')) return;
    const entry = listed();
    if (!entry) return;
    inList = true;
    showLines();
    const e = edits();
    e.adopt({ ...o.blank, ...o.fields(entry.data) });
    if (typeof o.adopted === 'function') o.adopted(e.work);
  };
  window.addEventListener('storage', onStorage);
  const self = {
    id,
    get inList() {
      return inList;
    },
    edits,
    // A field of the draft: its changes are saved once it is left or changed.
    bind(input, field, options = {}) {
      edits().bind(input, field, { ...options, on: 'none' });
      const first = !draftInputs.has(input);
      draftInputs.set(input, self);
      if (first) {
        const commit = () => draftInputs.get(input).changed();
        input.addEventListener('change', commit);
        input.addEventListener('blur', commit);
      }
      return input;
    },
    // A change made some other way (a choice, a button) is saved now.
    changed() {
      const e = edits();
      if (inList && e.pending.size && !e.locked) e.commit();
    },
    status() {
      const box = document.createElement('span');
      box.className = 'draft-status';
      lines.add({ box, line: edits().status(), seen: false });
      showLines();
      return box;
    },
    // "保存草稿": what is shown is saved; '' or the failure's sentence.
    async save() {
      const e = edits();
      inList = true;
      showLines();
      await e.flush();
      inList = !!listed();
      showLines();
      return e.failure;
    },
    drop() {
      window.removeEventListener('storage', onStorage);
      dropEdits(key);
    },
  };
  return self;
}

// Small page helpers shared with the copywriting page.
export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

export function btn(text, onClick, kind = 'secondary', id = '') {
  const b = el('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', text);
  b.type = 'button';
  if (id) b.id = id;
  b.addEventListener('click', onClick);
  return b;
}

// A control under its caption.
export function labelled(label, control) {
  const wrap = el('label', 'block text-sm');
  wrap.appendChild(el('span', 'mb-1 block text-slate-600 dark:text-slate-300', label));
  wrap.appendChild(control);
  return wrap;
}

// A status line (hidden while empty; red with data-error).
export function statusLine(id) {
  const line = el('p', 'creation-notice text-sm');
  line.id = id;
  line.setAttribute('role', 'status');
  return line;
}

// The clipboard of the frame (the program's, or the browser's own).
export async function copyText(text) {
  await copyToClipboard(text);
}

// `next`, when given, takes the focus as the dialog closes: the user's next step.
function closePromptDialog(next) {
  if (state.dialog) {
    state.dialog.remove();
    state.dialog = null;
    const closeLayer = state.closeDialogLayer;
    state.closeDialogLayer = null;
    if (closeLayer) closeLayer(next instanceof HTMLElement ? next : undefined);
    if (typeof ctx.syncBrowser === 'function') ctx.syncBrowser();
  }
}

async function loadOptions(mode) {
  const seq = ++state.loadSeq;
  state.loading = true;
  state.loadFailed = false;
  try {
    const o = await ctx.api().GetCreationPromptOptions();
    const list = o && Array.isArray(o.purposes) ? o.purposes : [];
    if (!list.some((p) => p.mode === 'image') || !list.some((p) => p.mode === 'video')) throw new Error('no purposes');
    if (seq !== state.loadSeq) return;
    state.options = o;
  } catch (e) {
    if (seq === state.loadSeq) state.loadFailed = true;
  } finally {
    if (seq === state.loadSeq) {
      state.loading = false;
      if (state.mode === mode) render();
    }
  }
}

function applyRestore(saved) {
  const data = saved.data || {};
  const key = account() + '|' + state.mode;
  const old = state.drafts.get(key);
  const purposes = modePurposes(state.mode);
  const purpose = purposes.find((p) => p.id === data.purpose) || purposes[0];
  const d = createDraft(state.mode, purpose);
  if (old) {
    if (old.job && !jobFinished(old.job)) d.job = old.job;
    old.references.forEach(releaseReference);
    if (old.record) old.record.drop();
  }
  d.picked = true;
  d.savedId = saved.id || '';
  d.idea = typeof data.idea === 'string' ? data.idea : '';
  d.prompt = typeof data.prompt === 'string' ? data.prompt : '';
  if (data.settings && typeof data.settings === 'object') {
    for (const k of Object.keys(d.settings)) if (data.settings[k] !== undefined) d.settings[k] = data.settings[k];
  }
  if (data.references) setNotice(d, '请重新添加本次使用的参考图。');
  if (saved.id) {
    d.record = draftRecord(d.mode, saved);
    record(d).adopt(draftFields(d));
  }
  state.drafts.set(key, d);
}

function open(mode) {
  state.mode = mode === 'video' ? 'video' : 'image';
  closePromptDialog();
  let restore = null;
  if (state.restore && state.restore.kind === state.mode) {
    restore = state.restore;
    state.restore = null;
  }
  if (!state.options) {
    if (restore) state.restore = restore;
    render();
    loadOptions(state.mode);
    return;
  }
  if (restore) applyRestore(restore);
  render();
}

function restore(saved) {
  if (saved && (saved.kind === 'image' || saved.kind === 'video')) state.restore = saved;
}

// ---- the draft's record ----

// A mode's settings as fields of the record, and back.
function settingFields(mode, settings) {
  const s = settings || {};
  return mode === 'video' ? { ratio: s.ratio || '', duration: Number(s.duration) || 0 } : { ratio: s.ratio || '', style: s.style || '' };
}
function settingsOf(mode, f) {
  return mode === 'video' ? { ratio: f.ratio, duration: f.duration } : { ratio: f.ratio, style: f.style };
}

// The fields of a draft as its record holds them.
function draftFields(draft) {
  return {
    purpose: draft.purpose ? draft.purpose.id : '', idea: draft.idea, prompt: draft.prompt,
    ...settingFields(draft.mode, draft.settings), references: draft.references.length > 0,
  };
}

function record(draft) {
  const fresh = !draft.record;
  if (fresh) draft.record = draftRecord(draft.mode, null);
  const fields = (data) => {
    const d = data || {};
    return {
      purpose: d.purpose || '', idea: typeof d.idea === 'string' ? d.idea : '', prompt: typeof d.prompt === 'string' ? d.prompt : '',
      ...settingFields(draft.mode, d.settings), references: !!d.references,
    };
  };
  const data = (f) => ({ purpose: f.purpose, idea: f.idea, prompt: f.prompt, settings: settingsOf(draft.mode, f), references: !!f.references });
  const blank = draftFields(createDraft(draft.mode, draft.purpose));
  const e = draft.record.edits({
    blank, fields, data,
    title: (f) => String(f.idea || '').trim() || String(f.prompt || '').trim(),
    empty: '请输入创作想法或提示词',
    // Another tab saved the draft: the page's draft follows what is shown.
    adopted: (work) => {
      const purpose = modePurposes(draft.mode).find((p) => p.id === work.purpose) || draft.purpose;
      const settings = settingsOf(draft.mode, work);
      const now = { purpose: purpose.id, idea: work.idea, prompt: work.prompt, settings };
      const was = { purpose: draft.purpose.id, idea: draft.idea, prompt: draft.prompt, settings: draft.settings };
      if (JSON.stringify(now) !== JSON.stringify(was)) {
        editDraft(draft, (d) => {
          d.purpose = purpose;
          d.idea = work.idea;
          d.prompt = work.prompt;
          d.settings = { ...d.settings, ...settings };
        });
      }
      const prompt = document.getElementById('creation-prompt');
      if (prompt && prompt.value !== draft.prompt) prompt.value = draft.prompt;
      refresh(draft);
    },
  });
  if (fresh) e.adopt(blank);
  return e;
}

// What the page changed in the draft goes into its record; a change made
// by a choice or a button (not typed) is saved at once.
function touch(draft, save = false) {
  const e = record(draft);
  for (const [k, v] of Object.entries(draftFields(draft))) e.set(k, v);
  if (save) draft.record.changed();
}

// ---- rendering ----

function render() {
  const root = section();
  if (!root) return;
  state.account = account();
  root.replaceChildren();
  root.classList.add('creation-page');
  const title = state.mode === 'image' ? '生图' : '生视频';
  if (!state.options) {
    const box = el('div', 'design-card creation-loading');
    box.appendChild(el('h2', 'text-xl font-semibold', title));
    if (state.loadFailed && !state.loading) {
      box.appendChild(el('p', 'mt-2 text-sm text-rose-600', '无法加载创作用途，请重试'));
      box.appendChild(btn('重试', () => open(state.mode), 'primary', 'creation-retry-options'));
    } else {
      box.appendChild(el('p', 'mt-2 text-sm text-slate-500', '正在加载创作用途'));
    }
    root.appendChild(box);
    return;
  }
  if (state.restore && state.restore.kind === state.mode) {
    applyRestore(state.restore);
    state.restore = null;
  }
  const draft = currentDraft();
  if (!draft.picked) renderPurposes(root, draft);
  else renderEditor(root, draft);
  schedulePoll(draft);
}

function renderPurposes(root, draft) {
  const head = el('div', 'mb-5');
  head.appendChild(el('h2', 'text-2xl font-semibold', state.mode === 'image' ? '这次，想做什么样的图？' : '这次，想做什么样的视频？'));
  head.appendChild(el('p', 'mt-1 text-sm text-slate-500', '先选一个用途，再填写创作需求。'));
  root.appendChild(head);
  const grid = el('div', 'grid grid-cols-1 gap-4 md:grid-cols-3');
  grid.id = 'creation-purposes';
  for (const p of modePurposes(state.mode)) {
    const card = el('button', 'home-card creation-purpose-card');
    card.type = 'button';
    card.dataset.purpose = p.id;
    // The idea box takes the focus once the purpose is chosen.
    card.dataset.focusKey = 'creation-purpose';
    card.appendChild(el('span', 'home-card-title', p.label));
    card.appendChild(el('span', 'home-card-note', purposeNotes[p.id] || ''));
    card.addEventListener('click', () => {
      changePurpose(draft, p);
      touch(draft, true);
      render();
    });
    grid.appendChild(card);
  }
  root.appendChild(grid);
}

function selectField(label, id, values, current, onChange) {
  const s = el('select', 'design-input');
  s.id = id;
  for (const [value, text] of values) {
    const o = el('option', '', text);
    o.value = String(value);
    if (String(value) === String(current)) o.selected = true;
    s.appendChild(o);
  }
  s.addEventListener('change', () => onChange(s.value));
  return labelled(label, s);
}

function renderEditor(root, draft) {
  const o = state.options;
  const p = draft.purpose;
  const head = el('div', 'mb-4 flex items-start justify-between gap-4');
  const titles = el('div');
  titles.appendChild(el('h2', 'text-2xl font-semibold', p.label)).id = 'creation-title';
  titles.appendChild(el('p', 'mt-1 text-sm text-slate-500', '描述你的想法并确认提示词。'));
  head.appendChild(titles);
  head.appendChild(
    btn('重新选择用途', () => {
      draft.picked = false;
      render();
    }, 'secondary', 'creation-repick'),
  );
  root.appendChild(head);

  const card = el('div', 'design-card space-y-4');
  const idea = el('textarea', 'design-input h-28');
  idea.id = 'creation-idea';
  idea.dataset.focusKey = 'creation-idea creation-purpose';
  idea.maxLength = o.max_description;
  idea.placeholder = p.example || '';
  idea.value = draft.idea;
  draft.record.bind(idea, 'idea');
  idea.addEventListener('input', () => {
    editDraft(draft, (d) => {
      d.idea = idea.value;
    });
    refresh(draft);
  });
  card.appendChild(labelled('创作想法', idea));

  const refs = el('div', 'space-y-2');
  refs.id = 'creation-references';
  card.appendChild(refs);

  const settings = el('div', 'grid grid-cols-2 gap-3 md:grid-cols-3');
  const setSetting = (key, value) => {
    editDraft(draft, (d) => {
      d.settings = { ...d.settings, [key]: key === 'duration' ? Number(value) : value };
    });
    refresh(draft);
  };
  const bound = (wrap, field, options) => {
    draft.record.bind(wrap.querySelector('select'), field, options);
    return wrap;
  };
  settings.appendChild(bound(selectField('画幅', 'creation-ratio', RATIOS.map((r) => [r, r]), draft.settings.ratio, (v) => setSetting('ratio', v)), 'ratio'));
  if (draft.mode === 'image') {
    settings.appendChild(bound(selectField('画面风格', 'creation-style', STYLES, draft.settings.style, (v) => setSetting('style', v)), 'style'));
  } else {
    settings.appendChild(bound(
      selectField('视频时长', 'creation-duration', DURATIONS.map((d) => [d, d + ' 秒']), draft.settings.duration, (v) => setSetting('duration', v)),
      'duration', { parse: Number, format: (v) => String(v) },
    ));
  }
  card.appendChild(settings);

  const actions = el('div', 'flex flex-wrap gap-2');
  actions.appendChild(btn('整理提示词', () => organize(draft), 'primary', 'creation-organize'));
  actions.appendChild(btn('编辑提示词', () => openPromptDialog(draft), 'secondary', 'creation-edit-prompt'));
  actions.appendChild(btn('复制提示词', () => copyPrompt(draft), 'secondary', 'creation-copy-prompt'));
  actions.appendChild(btn('保存草稿', () => saveDraft(draft), 'secondary', 'creation-save-draft'));
  actions.appendChild(draft.record.status());
  actions.classList.add('items-center');
  card.appendChild(actions);
  card.appendChild(statusLine('creation-notice'));
  const confirmed = el('div', 'creation-confirmed hidden rounded-xl bg-slate-50 p-3 text-sm dark:bg-ink-800');
  confirmed.id = 'creation-confirmed';
  card.appendChild(confirmed);
  root.appendChild(card);

  const result = el('div', 'design-card mt-4 space-y-3');
  result.id = 'creation-result';
  root.appendChild(result);
  refresh(draft);
}

function renderReferences(draft) {
  const box = document.getElementById('creation-references');
  if (!box) return;
  box.replaceChildren();
  const o = state.options;
  const p = draft.purpose;
  const limit = referenceLimit(p, o.max_references);
  const top = el('div', 'flex items-center justify-between');
  top.appendChild(el('span', 'text-sm text-slate-600 dark:text-slate-300', '参考图'));
  const input = el('input', 'hidden');
  input.type = 'file';
  input.multiple = true;
  input.accept = 'image/png,image/jpeg,image/webp,.png,.jpg,.jpeg,.webp';
  input.id = 'creation-reference-input';
  input.addEventListener('change', () => {
    addReferences(draft, input.files, o.max_references);
    input.value = '';
    refresh(draft, true);
  });
  const add = btn('添加参考图', () => input.click(), 'secondary', 'creation-add-reference');
  top.append(input, add);
  box.appendChild(top);
  draft.references.forEach((ref, i) => {
    const row = el('div', 'creation-reference flex items-center gap-3');
    row.dataset.index = String(i);
    const img = el('img', 'h-12 w-12 rounded-lg object-cover');
    img.src = ref.url;
    img.alt = '';
    row.appendChild(img);
    row.appendChild(el('span', 'creation-reference-name flex-1 truncate text-sm', i + 1 + '. ' + (ref.file.name || '')));
    const s = el('select', 'design-input w-40 creation-reference-role');
    const none = el('option', '', '选择用途');
    none.value = '';
    s.appendChild(none);
    for (const role of p.roles || []) {
      const opt = el('option', '', role.label);
      opt.value = role.id;
      opt.disabled = !!role.unique && draft.references.some((r, j) => j !== i && r.role === role.id);
      if (ref.role === role.id) opt.selected = true;
      s.appendChild(opt);
    }
    s.addEventListener('change', () => {
      editDraft(draft, (d) => {
        d.references[i].role = s.value;
      });
      refresh(draft);
    });
    row.appendChild(s);
    row.appendChild(
      btn('移除', () => {
        editDraft(draft, (d) => {
          releaseReference(d.references[i]);
          d.references.splice(i, 1);
        });
        refresh(draft, true);
      }),
    );
    box.appendChild(row);
  });
  let hint = '';
  if (p.required_role) {
    const role = roleOf(p, p.required_role);
    hint += (role ? role.label : p.required_role) + '必填。';
  }
  hint += '已添加 ' + draft.references.length + ' 张，当前用途最多 ' + limit + ' 张。';
  hint += draft.mode === 'image' ? '整理时发送用途标注。生成时按需压缩并上传参考图。' : '整理时发送创作想法和用途标注，图片在本机预览。';
  const h = el('p', 'text-xs text-slate-500', hint);
  h.id = 'creation-reference-hint';
  box.appendChild(h);
}

// Repaints everything of the editor except the idea box; the draft's
// record takes what changed (saved at once when save is set).
function refresh(draft, save = false) {
  if (!isCurrent(draft) || !draft.picked) return;
  touch(draft, save);
  renderReferences(draft);
  const organizeButton = document.getElementById('creation-organize');
  if (organizeButton) {
    organizeButton.textContent = draft.organizing ? '整理中' : draft.confirmation ? '重新整理' : '整理提示词';
    organizeButton.disabled = draft.organizing;
  }
  const copy = document.getElementById('creation-copy-prompt');
  if (copy) copy.disabled = !draft.confirmation;
  const notice = document.getElementById('creation-notice');
  if (notice) {
    notice.textContent = draft.notice ? draft.notice.text : '';
    if (draft.notice && draft.notice.error) notice.dataset.error = 'true';
    else delete notice.dataset.error;
  }
  const confirmed = document.getElementById('creation-confirmed');
  if (confirmed) {
    confirmed.replaceChildren();
    confirmed.classList.toggle('hidden', !draft.confirmation && !draft.prompt);
    confirmed.appendChild(el('p', 'mb-1 text-xs text-slate-500', draft.confirmation ? '已确认的提示词' : '提示词（未确认）'));
    confirmed.appendChild(el('p', 'whitespace-pre-wrap', draft.confirmation ? draft.confirmation.prompt : draft.prompt));
  }
  if (draft.mode === 'image') paintImageResult(draft);
  else paintVideoResult(draft);
}

function openPromptDialog(draft) {
  closePromptDialog();
  const overlay = el('div', 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50');
  overlay.id = 'creation-prompt-dialog';
  const box = el('div', 'w-[560px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const heading = el('h2', 'text-lg font-semibold', '确认提示词');
  heading.id = 'creation-prompt-dialog-title';
  box.setAttribute('aria-labelledby', heading.id);
  box.appendChild(heading);
  const text = el('textarea', 'design-input mt-3 h-48');
  text.id = 'creation-prompt';
  text.setAttribute('aria-labelledby', heading.id);
  text.maxLength = state.options.max_prompt;
  text.value = draft.prompt;
  draft.record.bind(text, 'prompt');
  text.addEventListener('input', () => {
    editDraft(draft, (d) => {
      d.prompt = text.value;
    });
    refresh(draft);
  });
  box.appendChild(text);
  const msg = el('p', 'mt-2 text-sm text-rose-600');
  msg.id = 'creation-prompt-dialog-notice';
  box.appendChild(msg);
  const row = el('div', 'mt-4 flex justify-end gap-2');
  row.appendChild(btn('返回修改', closePromptDialog, 'secondary', 'creation-prompt-back'));
  row.appendChild(
    btn('确认提示词', () => {
      const problem = confirmPrompt(draft);
      msg.textContent = problem;
      refresh(draft);
      // The prompt is settled: the focus goes on to what makes the picture
      // or the video, never back to 重新整理, which would drop it.
      if (!problem) closePromptDialog(document.getElementById('creation-generate') || document.getElementById('creation-open-video'));
    }, 'primary', 'creation-prompt-confirm'),
  );
  box.appendChild(row);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  state.dialog = overlay;
  state.closeDialogLayer = openDialogLayer(closePromptDialog, { box, focus: text });
  if (typeof ctx.syncBrowser === 'function') ctx.syncBrowser();
}

// The draft stays editable while the model writes the prompt: an edit made
// meanwhile keeps the draft as typed and the answer is dropped; else the
// prompt joins every earlier edit and the dialog opens on it.
async function organize(draft) {
  let ask = false;
  await organizePrompt(draft, {
    changed: () => refresh(draft),
    shown: () => isCurrent(draft),
    openPrompt: () => {
      ask = true;
    },
  });
  refresh(draft, true);
  if (ask && isCurrent(draft)) openPromptDialog(draft);
}

async function copyPrompt(draft) {
  if (!draft.confirmation) return;
  const text = draft.confirmation.prompt;
  try {
    await copyText(text);
    setNotice(draft, '提示词已复制');
  } catch (e) {
    setNotice(draft, '无法复制，可在提示词框内手动选择并复制', true);
  }
  refresh(draft);
}

async function saveDraft(draft) {
  const idea = draft.idea.trim();
  const prompt = draft.prompt.trim();
  if (!idea && !prompt) {
    setNotice(draft, '请输入创作想法或提示词', true);
    return refresh(draft);
  }
  touch(draft);
  const failure = await draft.record.save();
  if (draft.record.inList) draft.savedId = draft.record.id;
  if (failure) setNotice(draft, errorText(failure, '草稿保存失败'), true);
  else if (!draft.record.edits().unsaved) setNotice(draft, '草稿已保存到「我的作品」。');
  refresh(draft);
}

// ---- image mode ----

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

function schedulePoll(draft) {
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

function paintImageResult(draft) {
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

// ---- video mode ----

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
    if (isCurrent(draft) && window.TavioStudio && typeof window.TavioStudio.open === 'function') {
      window.TavioStudio.open(draft.project.id).catch((e) => setNotice(draft, errorText(e, '无法打开视频制作'), true));
    }
  } catch (e) {
    setNotice(draft, errorText(e, '无法打开视频制作'), true);
  } finally {
    draft.videoBusy = false;
    refresh(draft);
  }
}

function paintVideoResult(draft) {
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

window.addEventListener('tavio-capabilities-changed', () => {
  if (account() === state.account) return;
  closePromptDialog();
  if (shown()) render();
});

// The two creation views share one page element, drawn for its mode.
for (const [id, title, mode] of [['creation-image', '生图', 'image'], ['creation-video', '生视频', 'video']]) {
  registerView({
    id, title, page: 'page-creation',
    shown: () => {
      document.getElementById('page-creation').dataset.mode = mode;
      open(mode);
    },
  });
}

export const creation = { open, restore };
