// What the drama series pages share about a series: the names of its stored
// states, the production mode kept per series on this computer, and the
// message the program gives for a cloud capability that is not offered.
export const seriesStatusLabels = {
  awaiting_ai: '素材已就绪 · 可识别台词',
  importing: '正在导入',
  import_failed: '导入未完成',
  asr_running: '正在识别台词',
  asr_completed: '台词处理完成',
  asr_failed: '部分台词识别失败',
  asr_paused: '台词识别已暂停',
};

export function seriesStatusLabel(status) {
  return seriesStatusLabels[status] || '等待导入';
}

export function saveMode(id, mode) {
  try {
    localStorage.setItem('tavio-drama-mode:' + id, mode === 'auto' ? 'auto' : 'manual');
  } catch (e) {
    // a page without storage keeps the manual mode
  }
}

export function readMode(id) {
  try {
    return localStorage.getItem('tavio-drama-mode:' + id) === 'auto' ? 'auto' : 'manual';
  } catch (e) {
    return 'manual';
  }
}

// A capability's own message, else the status notice, else the fallback.
export function capabilityMessage(models, id, fallback = '') {
  const caps = Array.isArray(models && models.capabilities) ? models.capabilities : [];
  const c = caps.find((x) => x && x.id === id && x.message);
  return (c && c.message) || (models && models.notice) || fallback;
}
