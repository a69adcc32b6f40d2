// The editor's step 成片: the finished video with its size, where it is
// stored, and its folder, player and export.
import { formatDuration } from '../../shared/state.js';

export function resultStep(ed) {
  const { context, ds } = ed;

  async function stepResult(root) {
    const r = ed.remote();
    const out = (r.project && r.project.output_path) || '';
    const box = ed.section('成片');
    root.appendChild(box);
    if (!out) {
      box.append(context.el('p', 'mt-2 text-lg font-medium', ed.isBusy() ? '正在合成视频' + ed.shareOf(ed.tasks().find((t) => t.status === 'running')) : '还没有成片'),
        context.el('p', 'mt-1 text-sm text-slate-500', '在「生成视频」中导入每一段视频，再提交本地合成。'),
        context.button('返回生成视频', () => ed.goStep(2), 'secondary'));
      return;
    }
    const player = document.createElement('video');
    player.className = 'drama-output mt-3 max-h-[60vh] rounded-xl bg-black';
    player.controls = true;
    player.src = context.media(ed.st.id, 'output', 'final') + '?v=' + encodeURIComponent(out);
    const info = context.el('p', 'drama-output-info mt-2 text-sm');
    player.addEventListener('loadedmetadata', () => {
      info.textContent = formatDuration(player.duration) + ' · ' + player.videoWidth + ' × ' + player.videoHeight;
    });
    player.addEventListener('error', () => { info.textContent = '内置播放器无法读取视频，可尝试系统播放器或检查文件。'; });
    const path = context.el('p', 'drama-output-path mt-1 break-all font-mono text-xs text-slate-500', out);
    const row = context.el('div', 'mt-3 flex flex-wrap gap-2');
    row.append(
      context.button('打开文件夹', () => ed.api().OpenDramaOutputFolder(ed.st.id), 'secondary'),
      context.button('系统播放器打开', () => ed.api().OpenDramaOutput(ed.st.id), 'secondary'),
      context.button('导出 MP4', async () => {
        const target = await ed.api().ExportDramaOutput(ed.st.id);
        if (target) context.toast('已导出：' + target);
      }, 'primary'));
    box.append(player, info, path, row);
    try {
      const storage = await ed.api().GetStoragePath();
      if (storage) path.textContent = String(storage).replace(/\/+$/, '') + '/' + out;
    } catch (e) {
      // the stored path is shown as it is
    }
  }

  return { stepResult };
}
