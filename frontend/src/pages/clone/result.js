// The result tab ("成片"): the composed video with its export, and the
// publishing text.
import * as kit from '../../shared/kit.js';
import { cloneGuides, composeLine, currentRewrite, deriveCloneStages, finished, isActive, latestTask, publishText } from './rules.js';
import { steps } from './steps.js';
import { rewriteEdits } from './rewrite.js';

export function resultTab(studio, v) {
  const { ctx, el, button, api, copyToClipboard } = studio;
  const d = v.detail;
  const box = el('div', 'grid grid-cols-2 gap-4');
  const left = el('div', 'space-y-2');
  const compose = latestTask(d, 'clone_compose');
  const output = d.workspace.project?.output_path || '';
  // While a step runs on the rewrite, nothing here composes or changes it.
  const edits = rewriteEdits(studio, v);
  const guard = (b) => edits.guard(b);
  left.appendChild(edits.note());
  if (isActive(compose)) {
    const line = el('p', '', composeLine(compose));
    line.dataset.composeProgress = '';
    left.appendChild(line);
  } else if (output) {
    const video = document.createElement('video');
    video.controls = true;
    video.className = 'max-h-96 rounded';
    video.src = ctx.media(v.id, 'output', 'final') + '?v=' + encodeURIComponent(output + (compose?.id || ''));
    const facts = el('p', 'text-xs text-slate-500');
    video.addEventListener('loadedmetadata', () => {
      facts.textContent = `时长 ${kit.formatDuration(video.duration)} · 尺寸 ${video.videoWidth} × ${video.videoHeight}`;
    });
    left.append(video, facts, button('导出 MP4', async () => {
      const path = await api().ExportCloneOutput(v.id);
      if (path) ctx.toast('已导出：' + path);
    }, 'primary'), button('打开文件夹', () => api().OpenCloneOutputFolder(v.id)), guard(button('重新合成', () => steps.compose(studio, v))));
    if (!finished(deriveCloneStages(d, v.running).compose)) left.appendChild(el('p', 'text-xs', '镜头在合成后有更新，重新合成后成片才会包含这些修改。'));
  } else {
    left.append(el('p', '', '还没有成片'), el('p', 'text-sm text-slate-500', cloneGuides.compose));
    if (currentRewrite(d)) left.appendChild(guard(button('合成成片', () => steps.compose(studio, v), 'primary')));
  }
  if (compose && compose.status === 'failed') left.appendChild(el('p', 'text-sm text-red-600', '上次合成失败：' + (compose.error_message || '未知原因')));
  const right = el('div', 'space-y-2 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
  right.appendChild(el('h4', 'font-semibold', '发布文案'));
  const r = currentRewrite(d);
  if (!r) {
    right.appendChild(el('p', 'text-sm text-slate-500', '创新改写会同时写好标题、文案和话题标签。'));
  } else {
    right.append(el('p', 'font-semibold', r.title || '（未填写标题）'), el('p', 'text-sm', r.caption || ''),
      el('p', 'text-sm', (r.tags || []).map((t) => '#' + t).join(' ')),
      button('复制发布文案', async () => {
        await copyToClipboard(publishText(r));
        ctx.toast('发布文案已复制');
      }), guard(button('修改', () => studio.show(v, 'edit'))));
  }
  box.append(left, right);
  return box;
}
