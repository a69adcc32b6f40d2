// Reference images made small enough to send, and the steps of an image job.
import { errorText } from './drafts.js';
import { imageBudget, jobFinished } from './creation-drafts.js';

const RESIZE_EDGES = [1280, 960, 720, 512, 384, 256, 160];
const MAX_EDGE = 4096;
const JPEG_QUALITY = 0.82;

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

export async function encodeAll(files) {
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
