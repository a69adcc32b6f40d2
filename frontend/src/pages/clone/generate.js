// The generate tab ("生成镜头"): one new shot at a time, its prompt sent to
// the built-in Doubao window placed over the page's slot, or a local video.
import * as kit from '../../shared/kit.js';
import { clipProgress, cloneShotPrompt, cloneShots, currentRewrite, portraitOf, shotClip } from './rules.js';
import { steps } from './steps.js';
import { rewriteEdits } from './rewrite.js';
import { frame } from './shots.js';

const ZOOM_KEY = 'tavio-doubao-zoom';

export function generateTab(studio, v) {
  const { ctx, el, button, api } = studio;
  const d = v.detail;
  const box = el('div', 'space-y-3');
  const r = currentRewrite(d);
  if (!r) return el('p', 'text-slate-500', '完成创新改写后，在这里为每个新镜头生成视频。');
  const byID = new Map(cloneShots(d).map((s) => [s.id, s]));
  const list = (r.shots || []).filter((n) => byID.has(n.shot_id));
  if (!list.some((n) => n.shot_id === v.shot)) {
    const pick = list.find((n) => !n.keep && !shotClip(byID.get(n.shot_id))) || list.find((n) => !n.keep) || list[0];
    v.shot = pick ? pick.shot_id : '';
  }
  const strip = el('div', 'flex flex-wrap gap-2');
  for (const n of list) {
    const s = byID.get(n.shot_id);
    const b = button(`镜头 ${s.sequence_num} ` + (n.keep ? '原画面' : shotClip(s) ? '已生成' : '待生成'), () => {
      v.shot = n.shot_id;
      studio.draw(v);
    });
    b.dataset.active = String(n.shot_id === v.shot);
    strip.appendChild(b);
  }
  const { need, have } = clipProgress(d);
  // While a step runs on the rewrite, nothing here changes the shots behind it.
  const edits = rewriteEdits(studio, v);
  const guard = (b) => edits.guard(b);
  box.append(strip, edits.note(), el('p', 'text-sm', `新镜头 ${have} / ${need} 已就绪。豆包生成的视频会按原镜头时长截取；没有视频的新镜头，合成时用原画面代替。`), guard(button('合成成片', () => steps.compose(studio, v), 'primary')));
  const n = list.find((x) => x.shot_id === v.shot);
  if (!n) return box;
  const s = byID.get(n.shot_id);
  if (n.keep) {
    box.append(el('h4', 'font-semibold', '保留原画面'), el('p', 'text-sm', '合成时直接使用原视频的这段画面'), button('改为生成新画面', () => studio.show(v, 'edit')));
    return box;
  }
  const text = cloneShotPrompt(s, n, portraitOf(d));
  const idx = list.indexOf(n) + 1;
  // An edit of the prompt stays the shot's while the prompt it was made
  // from is unchanged, whatever is drawn meanwhile.
  const shotID = n.shot_id;
  const panel = kit.promptPanel(ctx, {
    kicker: `镜头 ${idx} / ${list.length} · ${(Number(s.source_duration_seconds) || 0).toFixed(1)} 秒` + (shotClip(s) ? ' · 已有视频' : ''),
    title: n.scene || '新镜头',
    text: v.prompts.get(shotID, text) ?? text,
    change: (t) => {
      v.prompts.set(shotID, text, t);
      studio.draw(v, true);
    },
    steps: ['发到豆包', '在豆包点发送', '下载视频，自动用到这个镜头'],
    send: (t) => sendToDoubao(studio, v, n.shot_id, t),
    guard,
  });
  for (const b of panel.root.querySelectorAll('button')) if (b.textContent === '发到豆包') guard(b);
  const extras = el('div', 'flex gap-2');
  extras.appendChild(guard(button(shotClip(s) ? '换本地视频' : '用本地视频', async () => {
    await api().ChooseCloneShotVideo(v.id, n.shot_id);
    await studio.load(v);
    studio.draw(v);
  })));
  if (shotClip(s)) {
    extras.appendChild(guard(button('改用原画面', async () => {
      await api().ResetCloneShot(v.id, n.shot_id);
      ctx.toast('已改用原画面');
      await studio.load(v);
      studio.draw(v);
    })));
  }
  const compare = el('div', 'flex gap-3');
  compare.appendChild(frame(studio, v, s));
  if (shotClip(s)) {
    const video = document.createElement('video');
    video.controls = true;
    video.className = 'h-40 rounded';
    video.src = ctx.media(v.id, 'clone-shot', s.id) + '?v=' + encodeURIComponent(shotClip(s));
    compare.appendChild(video);
  }
  const drop = el('div', 'rounded-xl border-2 border-dashed border-slate-300 p-6 text-center text-sm text-slate-500 dark:border-slate-700 dark:text-slate-400', '把视频拖到这里，用到当前镜头');
  const zoomRow = el('div', 'flex items-center gap-2');
  // The window keeps the zoom it answers (it may hold its own bounds).
  const setZoom = async (z) => {
    const asked = Math.min(1.5, Math.max(0.5, Math.round(z * 20) / 20));
    const answered = Number(await api().SetDramaBrowserZoom(asked));
    v.zoom = answered > 0 ? answered : asked;
    try {
      localStorage.setItem(ZOOM_KEY, String(v.zoom));
    } catch (e) {
      // kept for this visit
    }
  };
  zoomRow.append(el('span', 'text-sm', `豆包 · 镜头 ${s.sequence_num}`), button('-', () => setZoom(v.zoom - 0.05)), button('+', () => setZoom(v.zoom + 0.05)), button('重置', () => setZoom(0.75)));
  const slot = el('div', 'clone-doubao-slot h-[560px] rounded-xl border border-slate-200 dark:border-slate-800', '点「发到豆包」，豆包会在这里打开');
  slot.id = 'clone-doubao-slot';
  box.append(panel.root, extras, compare, drop, zoomRow, slot);
  return box;
}

// Places the shot's Doubao window over the page slot, or hides the windows
// when there is no slot, no shot or a dialog is open. One run at a time; a
// request made meanwhile runs once more after it.
export async function syncBrowser(studio, v) {
  const { ctx } = studio;
  if (v.placing) {
    v.placeAgain = true;
    return;
  }
  v.placing = true;
  try {
    do {
      v.placeAgain = false;
      const slot = document.getElementById('clone-doubao-slot');
      if (studio.view !== v || !slot || !v.shot || v.tab !== 'generate' || ctx.overlayShown()) {
        await ctx.windowCall('HideDramaBrowsers');
        continue;
      }
      const r = slot.getBoundingClientRect();
      const x = Math.max(0, r.left + 1);
      const y = Math.max(0, r.top + 1);
      const width = Math.max(0, Math.min(window.innerWidth, r.right - 1) - x);
      const height = Math.max(0, Math.min(window.innerHeight, r.bottom - 1) - y);
      await ctx.windowCall('SetDramaBrowserBounds', v.id, v.shot, {
        x, y, width, height, visible: width > 0 && height > 0, pixel_ratio: window.devicePixelRatio || 1,
      });
    } while (v.placeAgain);
  } catch (e) {
    // the window keeps its last place
  } finally {
    v.placing = false;
  }
}

export async function sendToDoubao(studio, v, shotID, text) {
  const { ctx, api, keepPromptOnClipboard } = studio;
  // On the browser road the prompt also waits on the clipboard, to paste by hand.
  await keepPromptOnClipboard(text);
  await rewriteEdits(studio, v).flush();
  const state = await api().GetDramaBrowserState(v.id, shotID);
  const fresh = !state || !state.open;
  if (fresh) {
    await api().OpenCloneDoubao(v.id, shotID);
    syncBrowser(studio, v);
  }
  await api().FillDoubaoPrompt(v.id, shotID, text);
  if (fresh) {
    for (const wait of [3000, 6000]) {
      setTimeout(() => {
        if (v.shot === shotID && v.epoch === ctx.epoch) api().FillDoubaoPrompt(v.id, shotID, text).catch(() => {});
      }, wait);
    }
  }
  ctx.toast(fresh ? '豆包已打开，提示词会自动填进输入框，登录后点发送' : '提示词已填进豆包，点发送即可');
}
