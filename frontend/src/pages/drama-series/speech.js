// The speech-model dialog: the state of the local recogniser and its model,
// the model download with its progress, and its cancellation. The series
// home and the clone page open it whenever recognition is not ready yet.
import { readErrorMessage } from '../../frame/main.js';

const MIB = 1048576;

function mib(bytes) {
  return (Math.max(0, Number(bytes) || 0) / MIB).toFixed(1);
}

// The size line under the progress bar.
export function sizeLine(saved) {
  const d = (saved && saved.download) || {};
  if (d.running) {
    let text = mib(d.completed_bytes) + ' / ' + mib(d.total_bytes) + ' MiB';
    if (d.file) text += ' · ' + d.file;
    return text;
  }
  // Without the recogniser nothing can be downloaded or recognised, whether
  // the model is on disk or not: the line names what is missing, as the
  // message does.
  if (!saved || saved.runtime_available !== true) return '语音运行库缺失，模型暂时无法下载或使用';
  if (saved.configured) return '模型已下载，可离线识别';
  if (d.state === 'failed' || d.state === 'cancelled') return '下载失败或取消后，可点击重新下载';
  return '模型尚未下载，点「下载模型」开始下载';
}

// The first button's label.
export function downloadLabel(saved) {
  const d = (saved && saved.download) || {};
  if (saved && saved.configured) return '检查模型';
  if (d.state === 'failed' || d.state === 'cancelled') return '重新下载';
  return '下载模型';
}

export function createSpeechSettings(ctx) {
  return async function showSpeechSettings(downloadOnOpen = false, onStartup = false) {
    let saved = (await ctx.api().GetSpeechSettings()) || {};
    if (onStartup && (saved.configured || !saved.runtime_available)) return saved.configured === true;

    const body = ctx.el('div', 'speech-settings space-y-3');
    body.appendChild(ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', 'Sherpa-ONNX / SenseVoice INT8 · 本地 CPU 识别 · 台词时间定位'));
    const message = ctx.el('p', 'speech-message text-sm font-medium');
    const bar = document.createElement('progress');
    bar.className = 'speech-progress h-2 w-full';
    bar.max = 1;
    bar.setAttribute('aria-label', '语音模型下载进度');
    const size = ctx.el('p', 'speech-size text-xs text-slate-500 dark:text-slate-400');
    const row = ctx.el('div', 'flex gap-2');
    let closed = false;
    let refreshing = false;

    async function refresh(periodic) {
      if (closed || refreshing) return;
      refreshing = true;
      try {
        const next = (await ctx.api().GetSpeechSettings()) || {};
        if (closed) return;
        saved = next;
        paint();
      } catch (err) {
        if (periodic && !closed) message.textContent = readErrorMessage(err);
        else if (!periodic) throw err;
      } finally {
        refreshing = false;
      }
    }

    const download = ctx.button('下载模型', async () => {
      await ctx.api().DownloadSpeechModel();
      await refresh(false);
    }, 'primary', true);
    const cancel = ctx.button('取消下载', async () => {
      await ctx.api().CancelSpeechModelDownload();
      await refresh(false);
    }, 'secondary');
    row.append(download, cancel);

    function paint() {
      const d = saved.download || {};
      const running = d.running === true;
      message.textContent = saved.message || '';
      ctx.working(message, running);
      bar.hidden = !running;
      if (running && d.state === 'downloading' && Number(d.total_bytes) > 0) {
        bar.value = Math.min(1, Number(d.completed_bytes || 0) / Number(d.total_bytes));
      } else {
        bar.removeAttribute('value');
      }
      size.textContent = sizeLine(saved);
      download.textContent = downloadLabel(saved);
      const off = running || saved.runtime_available !== true;
      download.dataset.unavailable = off ? 'true' : 'false';
      if (download.dataset.running !== 'true') download.disabled = off;
      cancel.hidden = !running;
    }

    body.append(message, bar, size, row,
      ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', '首次从 ModelScope 下载约 229 MiB 模型与词表，完成后自动校验。视频和台词在本机处理，后续识别无需联网。'),
      ctx.el('p', 'text-xs font-medium', '模型保存位置'),
      ctx.el('p', 'speech-model-path break-all font-mono text-xs', saved.model_path || ''),
      ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', '无需安装 Python。暂停识别后保留已完成集数，继续时重新处理尚未完成的一集。'));
    paint();

    const d0 = saved.download || {};
    if (downloadOnOpen && saved.runtime_available && !saved.configured && !d0.running) {
      ctx.api().DownloadSpeechModel().then(() => refresh(false)).catch((err) => ctx.toast(err));
    }
    const timer = setInterval(() => { refresh(true); }, 500);
    try {
      const result = await ctx.dialog(onStartup ? '首次启动 · 准备语音识别模型' : '语音识别模型', body, [
        { text: '关闭', value: false, kind: 'secondary' },
        {
          text: '完成',
          value: true,
          kind: 'primary',
          run: async () => {
            await refresh(false);
            if (saved.configured) return true;
            const running = saved.download && saved.download.running;
            ctx.toast(running ? '模型正在下载，请等待完成' : saved.message || '');
            return false;
          },
        },
      ]);
      return result === true;
    } finally {
      closed = true;
      clearInterval(timer);
    }
  };
}
