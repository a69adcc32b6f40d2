// The result tab: the chosen clip to export, or the replacement's compose.
import { isReplacement } from './rules.js';

export function replacementResult(view, box) {
  const { ctx } = view;
  const detail = view.st.detail;
  const job = detail.job || {};
  const output = detail.project.output_path;
  if (job.running) {
    box.appendChild(view.text('p', 'studio-job font-medium', job.message || '正在合成…'));
    box.appendChild(view.text('p', 'mt-1 text-sm text-slate-500', `${Math.round((job.progress || 0) * 100)}%`));
    return;
  }
  if (output) {
    const video = document.createElement('video');
    video.id = 'studio-output-player';
    video.className = 'max-h-[520px] w-full rounded-xl bg-black';
    video.controls = true;
    video.src = ctx.media(view.st.id, 'output', 'final') + '?v=' + encodeURIComponent(output);
    box.appendChild(video);
    const actions = view.text('div', 'mt-3 flex flex-wrap gap-2');
    actions.appendChild(ctx.button('导出 MP4', view.exportResult, 'primary'));
    actions.appendChild(ctx.button('打开文件夹', () => ctx.api().OpenReplacementOutputFolder(view.st.id)));
    actions.appendChild(ctx.button('重新合成', view.compose));
    box.appendChild(actions);
    if (!detail.result_fresh) box.appendChild(view.text('p', 'mt-3 text-sm text-amber-600', '视频或区间在合成后有更新，重新合成后成片才会包含这些修改。'));
  } else {
    box.appendChild(view.text('p', 'font-medium', '还没有成片'));
    box.appendChild(view.text('p', 'mt-1 text-sm text-slate-500',
      '合成时会把选用的视频放回原片的替换区间；两者长度不同时，视频会被截短，或停在最后一帧补足。'));
    const b = ctx.button('合成成片', view.compose, 'primary');
    b.classList.add('mt-3');
    box.appendChild(b);
  }
  if (job.error) box.appendChild(view.text('p', 'mt-3 text-sm text-red-600', '上次合成失败：' + job.error));
}

export function resultTab(view) {
  const { ctx } = view;
  const doc = view.st.detail.document || {};
  const box = view.text('div', 'mt-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  const clips = doc.clips || [];
  const go = () => view.showTab('generate');
  if (!clips.length) {
    box.appendChild(view.text('p', 'text-slate-500', '还没有视频'));
    box.appendChild(ctx.button('去生成', go, 'primary'));
    return box;
  }
  if (isReplacement(view.st.detail.project.category)) {
    view.replacementResult(box);
    return box;
  }
  const clip = clips.find((c) => c.id === doc.selected);
  if (!clip) {
    box.appendChild(view.text('p', 'text-slate-500', '请选择一个视频'));
    box.appendChild(ctx.button('去选择', go, 'primary'));
    return box;
  }
  const video = document.createElement('video');
  video.className = 'max-h-[520px] w-full rounded-xl bg-black';
  video.controls = true;
  video.src = ctx.media(view.st.id, 'asset', clip.asset_id);
  box.appendChild(video);
  const actions = view.text('div', 'mt-3 flex gap-2');
  actions.appendChild(ctx.button('导出 MP4', view.exportResult, 'primary'));
  actions.appendChild(ctx.button('再去豆包生成', go));
  box.appendChild(actions);
  return box;
}
