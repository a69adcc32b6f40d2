// Making an episode's clips in Doubao windows: the unit chosen, its prompt
// sent to its own Doubao window, the window placed over the page's slot,
// a local video chosen or dropped, and the Doubao zoom.
import { appState, copyInPage, keepPromptOnClipboard } from '../../frame/main.js';
import { ZOOM_KEY, ZOOM_MAX, ZOOM_MIN, allPrompts, clampZoom, estimateSegments, segmentsFit, shotPrompt, shotRange, units } from './rules.js';
import { alive, edits, episode, modelAction, reread, save, touch } from './draft.js';
import { editButton, modelButton, text } from './controls.js';

export function currentUnit(hot, ep) {
  const list = units(ep);
  let u = list.find((x) => x.item.id === hot.st.genShot);
  if (!u) u = list.find((x) => !x.item.clip_asset_id) || list[0];
  if (u) hot.st.genShot = u.item.id;
  return u;
}

export function unitPrompt(u) {
  return u.kind === 'segment' ? String(u.item.prompt || '') : shotPrompt(u.item);
}

export async function sendToDoubao(hot, ep, u) {
  const { ctx } = hot;
  const prompt = unitPrompt(u).trim();
  if (!prompt) throw new Error('还没有提示词');
  const s = hot.st;
  await keepPromptOnClipboard(prompt);
  await save(hot, true);
  if (!alive(hot, s)) return;
  const app = ctx.api();
  const target = u.item.id;
  const state = await app.GetDramaBrowserState(s.id, target);
  if (!alive(hot, s)) return;
  let fresh = false;
  if (!state || !state.open) {
    await app.OpenHotDramaDoubao(s.id, ep.number, target);
    if (!alive(hot, s)) {
      hideAll(hot);
      return;
    }
    fresh = true;
    hot.place();
  }
  await app.FillDoubaoPrompt(s.id, target, prompt);
  if (!alive(hot, s)) return;
  if (fresh) {
    for (const delay of [3000, 6000]) {
      setTimeout(() => {
        // Filled again once the site's page has settled; the first fill
        // answered, and the prompt also waits on the clipboard.
        if (alive(hot, s) && s.genShot === target) app.FillDoubaoPrompt(s.id, target, prompt).catch(() => {});
      }, delay);
    }
    ctx.toast('豆包已打开，提示词会自动填进输入框，登录后点发送');
  } else {
    ctx.toast('提示词已填进豆包，点发送即可');
  }
}

export function makeStep(hot, ep) {
  const { ctx } = hot;
  const box = text(hot, 'div', 'mt-4 grid grid-cols-3 gap-4');
  const list = units(ep);
  const u = currentUnit(hot, ep);
  const side = text(hot, 'div', 'flex flex-col items-start gap-2');
  list.forEach((x, i) => {
    const what = x.kind === 'segment' ? shotRange(ep, x.item) : String(x.item.scene || '').trim();
    const label = what ? `${i + 1} · ${what}` : String(i + 1);
    const mark = x.item.clip_asset_id ? ' ✓' : ` · ${x.item.duration_seconds} 秒`;
    side.appendChild(ctx.button(label + mark, () => {
      hot.st.genShot = x.item.id;
      hot.paint();
    }, u && u.item === x.item ? 'primary' : 'secondary'));
  });
  side.appendChild(ctx.button('复制全部', async () => {
    await copyInPage(allPrompts(ep));
    ctx.toast('已复制');
  }));
  const merge = text(hot, 'div', 'rounded-xl border border-slate-200 p-3 text-sm dark:border-slate-800');
  const runMerge = () => modelAction(hot, '合并提示词', 'AI 正在合并…', (x) => ctx.api().MergeHotDramaShots(x.id, ep.number));
  if (segmentsFit(ep)) {
    merge.appendChild(text(hot, 'div', '', `${ep.shots.length} 个镜头已合并成 ${ep.segments.length} 个片段`));
    merge.appendChild(modelButton(hot, '重新合并', '合并提示词', runMerge, 'secondary'));
  } else if ((ep.shots || []).length >= 2) {
    merge.appendChild(text(hot, 'div', '', `可以合并成约 ${estimateSegments(ep.shots)} 个片段，豆包一次生成多个镜头`));
    merge.appendChild(modelButton(hot, 'AI 合并', '合并提示词', runMerge, 'primary'));
  }
  side.appendChild(merge);
  box.appendChild(side);

  const mid = text(hot, 'div', 'col-span-2 space-y-3');
  if (u) {
    const pos = list.findIndex((x) => x.item === u.item) + 1;
    const kicker = u.kind === 'segment' ? `片段 ${pos} · ${shotRange(ep, u.item)} · ${u.item.duration_seconds} 秒` : `镜头 ${pos} · ${u.item.duration_seconds} 秒`;
    const scenes = u.kind === 'segment'
      ? u.item.shot_ids.map((id) => ((ep.shots || []).find((s) => s.id === id) || {}).scene || '').join(' → ')
      : u.item.scene || '';
    const panel = ctx.kit.promptPanel(ctx, {
      kicker,
      title: scenes,
      text: unitPrompt(u),
      maxLength: u.kind === 'segment' ? 3500 : 2400,
      change: (v) => {
        if (edits(hot, hot.st).locked) return false;
        u.item.prompt = v;
        touch(hot);
        return true;
      },
      guard: (control) => edits(hot, hot.st).guard(control),
      send: () => sendToDoubao(hot, ep, u),
    });
    mid.appendChild(panel.root);
    const clipRow = text(hot, 'div', 'flex gap-2');
    const has = !!u.item.clip_asset_id;
    const clip = clipRow.appendChild(editButton(hot, has ? '换本地视频' : '用本地视频', async () => {
      const s = hot.st;
      await save(hot, true);
      if (!alive(hot, s)) return;
      if ((await ctx.api().ChooseHotDramaShotClip(s.id, ep.number, u.item.id)) && (await reread(hot, s))) hot.paint();
    }));
    clip.dataset.focusKey = 'shot-clip:' + u.item.id;
    if (has) {
      clipRow.appendChild(editButton(hot, '不用这个视频', async () => {
        const s = hot.st;
        await ctx.api().ClearHotDramaShotClip(s.id, ep.number, u.item.id);
        if (await reread(hot, s)) hot.paint();
      }));
      const v = document.createElement('video');
      v.controls = true;
      v.className = 'mt-2 max-h-64 rounded-xl';
      v.src = ctx.media(hot.st.id, 'asset', u.item.clip_asset_id);
      mid.appendChild(v);
    }
    mid.appendChild(clipRow);
    // The next unit without a clip after this one, going round to the first.
    const at = list.findIndex((x) => x.item === u.item);
    const next = list.slice(at + 1).concat(list.slice(0, at)).find((x) => !x.item.clip_asset_id);
    if (next) {
      mid.appendChild(ctx.button('下一个待生成', () => {
        hot.st.genShot = next.item.id;
        hot.paint();
      }));
    } else if (list.every((x) => x.item.clip_asset_id)) {
      mid.appendChild(ctx.button('去合成成片', () => {
        hot.st.step = 'final';
        hot.paint();
      }, 'primary'));
    }
  }
  const zoomBar = text(hot, 'div', 'flex items-center gap-2 text-sm');
  // The zoom stays within its range: at either end the button is unavailable.
  const setZoom = async (z) => {
    const s = hot.st;
    const want = clampZoom(z);
    if (want === s.zoom) return;
    const v = await ctx.api().SetDramaBrowserZoom(want);
    s.zoom = typeof v === 'number' ? clampZoom(v) : want;
    try {
      localStorage.setItem(ZOOM_KEY, String(s.zoom));
    } catch (e) {
      // the zoom is kept for this opening only
    }
    if (alive(hot, s)) hot.paint();
  };
  const zoomButton = (label, delta, atEnd) => {
    const b = ctx.button(label, () => setZoom(hot.st.zoom + delta));
    if (atEnd) {
      b.disabled = true;
      b.dataset.unavailable = 'true';
    }
    b.dataset.zoom = delta < 0 ? 'out' : 'in';
    return b;
  };
  zoomBar.appendChild(zoomButton('−', -0.05, hot.st.zoom <= ZOOM_MIN));
  zoomBar.appendChild(text(hot, 'span', '', `${Math.round(hot.st.zoom * 100)}%`)).dataset.zoom = 'value';
  zoomBar.appendChild(zoomButton('+', 0.05, hot.st.zoom >= ZOOM_MAX));
  mid.appendChild(zoomBar);
  const slot = text(hot, 'div', 'h-[520px] rounded-2xl border border-dashed border-slate-300 grid place-items-center text-sm text-slate-400', '点「发到豆包」，豆包会在这里打开');
  slot.id = 'hot-doubao-slot';
  mid.appendChild(slot);
  box.appendChild(mid);
  return box;
}

// A window that could not be hidden or placed keeps its last place: the
// next drawing, scroll or resize places it again.
export function hideAll(hot) {
  const { ctx } = hot;
  ctx.windowCall('HideDramaBrowsers').catch(() => {});
}

export async function placeOnce(hot) {
  const { ctx } = hot;
  if (!hot.st) return;
  const ep = typeof hot.st.tab === 'number' ? episode(hot, hot.st.tab) : null;
  const slot = document.getElementById('hot-doubao-slot');
  if (appState.currentView !== 'hot-home' || !ep || hot.st.step !== 'make' || !hot.st.genShot || !slot || ctx.overlayShown()) {
    hideAll(hot);
    return;
  }
  await ctx.windowCall('SetDramaBrowserBounds', hot.st.id, hot.st.genShot, ctx.kit.slotBounds(slot)).catch(() => {});
}

export function onDrop(hot, x, y, paths) {
  const { ctx } = hot;
  const s = hot.st;
  if (!alive(hot, s) || s.step !== 'make' || typeof s.tab !== 'number') return;
  if (!paths || !paths.length || !s.genShot) return;
  ctx
    .api()
    .ImportDroppedHotDramaShot(s.id, s.tab, s.genShot, paths[0])
    .then(async () => {
      if (!alive(hot, s)) return;
      ctx.toast('视频已导入');
      if (await reread(hot, s)) hot.paint();
    })
    .catch((e) => {
      if (alive(hot, s)) ctx.toast(e);
    });
}
