// The editor's Doubao window: the native site window placed over the slot
// of the 生成视频 step, its status line, the prompt sent to it, and a video
// dropped onto the page linked to the segment.
import * as kit from '../../shared/kit.js';
import { keepPromptOnClipboard, readErrorMessage } from '../../frame/main.js';
import { WORKING_STATUS } from './rules.js';
import { pageRoot } from './draft.js';

export function siteWindow(ed) {
  const { context, ds } = ed;

  function currentSegment() {
    const segs = (ds.draft && ds.draft.segments) || [];
    return segs[Math.min(ed.st.selected, segs.length - 1)] || null;
  }

  async function readWindow(mine) {
    const seg = currentSegment();
    const line = pageRoot().querySelector('.drama-window-status');
    if (!seg || !line) return;
    try {
      const w = (await ed.api().GetDramaBrowserState(mine.id, seg.id)) || {};
      if (!ed.live(mine)) return;
      line.textContent = w.status || '';
      context.working(line, w.open === true && WORKING_STATUS.some((p) => String(w.status || '').startsWith(p)));
    } catch (e) {
      // the next poll reads again
    }
  }

  const placeNow = async () => {
    const mine = ed.st;
    const slot = pageRoot().querySelector('.drama-doubao-slot');
    const seg = mine && ed.live(mine) ? currentSegment() : null;
    try {
      if (!mine || !ed.live(mine) || mine.step !== 2 || !slot || !seg || context.overlayShown()) {
        await context.windowCall('HideDramaBrowsers');
        return;
      }
      const r = slot.getBoundingClientRect();
      const footer = pageRoot().querySelector('.drama-footer');
      const footTop = footer ? footer.getBoundingClientRect().top : 0;
      const x = Math.max(0, Math.ceil(r.left + 1));
      const y = Math.max(0, Math.ceil(r.top + 1));
      const right = Math.min(window.innerWidth, Math.floor(r.right - 1));
      const bottom = Math.floor(Math.min(window.innerHeight, footTop > 0 ? footTop : window.innerHeight, r.bottom - 1));
      await context.windowCall('SetDramaBrowserBounds', mine.id, seg.id, {
        x, y, width: Math.max(0, right - x), height: Math.max(0, bottom - y), visible: right > x && bottom > y,
        pixel_ratio: window.devicePixelRatio || 1,
      });
    } catch (err) {
      ed.setLabel('浏览器布局更新失败：' + readErrorMessage(err));
    }
  };
  const place = kit.oneAtATime(placeNow);

  async function sendToDoubao(text) {
    const mine = ed.st;
    const seg = currentSegment();
    if (!seg) return;
    await keepPromptOnClipboard(text);
    await ed.save();
    const w = (await ed.api().GetDramaBrowserState(mine.id, seg.id)) || {};
    const fresh = w.open !== true;
    if (fresh && seg.video_asset_id) {
      if (!(await context.confirm('重新生成本段', '本段已有视频，新下载完成后将替换当前关联。已下载素材仍保留在本地。', { destructive: true }))) return;
    }
    if (fresh) {
      await ed.api().OpenDramaBrowser(mine.id, seg.id);
      place();
    }
    await ed.api().FillDoubaoPrompt(mine.id, seg.id, text);
    if (fresh) {
      for (const ms of [3000, 6000]) setTimeout(() => { if (ed.live(mine)) ed.api().FillDoubaoPrompt(mine.id, seg.id, text).catch(() => {}); }, ms);
    }
    context.toast(fresh ? '豆包已打开，提示词会自动填进输入框，登录后点发送' : '提示词已填进豆包，点发送即可');
  }

  function onDrop(x, y, paths) {
    const mine = ed.st;
    if (!mine || !ed.live(mine) || mine.step !== 2 || ed.working(mine) || ed.isBusy()) return;
    const zone = pageRoot().querySelector('.drama-drop-zone');
    const hit = zone && document.elementFromPoint(x, y);
    if (!zone || !hit || !zone.contains(hit)) return;
    if (!Array.isArray(paths) || paths.length !== 1) {
      context.toast('每次请拖入一个视频文件');
      return;
    }
    const seg = currentSegment();
    (async () => {
      if (seg.video_asset_id && !(await context.confirm('替换本段视频', '用拖入的视频替换当前片段关联？', { destructive: true }))) return;
      await ed.mutate(() => ed.api().ImportDroppedDramaSegment(mine.id, seg.id, paths[0], ds.draft.revision), '片段已导入', '正在导入片段');
    })().catch((e) => context.toast(e));
  }

  return { currentSegment, readWindow, placeNow, place, sendToDoubao, onDrop };
}
