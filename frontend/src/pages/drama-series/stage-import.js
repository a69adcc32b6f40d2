// The series home's stage 导入视频: the media tools made ready (downloaded
// when missing), then the series' videos read as its episodes.
export function importStage(home) {
  const { context } = home;

  async function doImport(mine, retryDownload) {
    const api = context.api();
    let t = (await api.GetMediaToolsDownload()) || {};
    if (t.state === 'idle' || (retryDownload && (t.state === 'failed' || t.state === 'cancelled'))) {
      await api.RetryMediaToolsDownload();
      t = (await api.GetMediaToolsDownload()) || {};
    }
    while (['checking', 'downloading', 'verifying'].includes(t.state)) {
      let note = '正在校验和安装媒体工具…';
      if (t.state === 'checking') note = '正在检查 FFmpeg 和 FFprobe…';
      if (t.state === 'downloading') {
        note = '正在下载 FFmpeg 和 FFprobe…';
        if (Number(t.total_bytes) > 0) note += ' ' + Math.min(100, Math.floor((Number(t.completed_bytes) * 100) / Number(t.total_bytes))) + '%';
      }
      home.setLive(mine, 'import', 'run', note, 0.2);
      await home.wait(mine, 1000);
      t = (await api.GetMediaToolsDownload()) || {};
    }
    home.guard(mine);
    if (t.state === 'waiting_activation') throw new Error('请登录后准备媒体工具，再重试导入');
    if (t.state === 'idle') throw new Error('媒体工具尚未开始准备，请重试导入');
    if (t.state === 'failed') throw new Error(t.message || '媒体工具下载失败，请重试导入');
    if (t.state === 'cancelled') throw new Error(t.message || '媒体工具下载已暂停，请重试导入以继续下载');
    home.setLive(mine, 'import', 'run', '正在读取视频…', 0.4);
    const d = await api.ImportDramaEpisodes(mine.id);
    home.guard(mine);
    if (!d || !Array.isArray(d.episodes) || !d.episodes.length) throw new Error('没有找到可导入的视频');
    mine.data = d;
  }

  return { doImport };
}
