// The embedded Doubao window: placed over its slot on the generate tab,
// hidden elsewhere, filled with the chosen prompt, zoomed.
import { appState, keepPromptOnClipboard } from '../../frame/main.js';
import { chosenPrompt, studioPromptText, TARGET, ZOOM_KEY } from './rules.js';

// A window that could not be hidden or placed keeps its last place: the
// next drawing, scroll or resize places it again.
export function hideAll(view) {
  const { ctx } = view;
  ctx.windowCall('HideDramaBrowsers').catch(() => {});
}

export async function placeOnce(view) {
  const { ctx } = view;
  if (!view.st) return;
  const slot = document.getElementById('studio-doubao-slot');
  if (appState.currentView !== 'studio-home' || view.st.tab !== 'generate' || !slot || ctx.overlayShown()) {
    view.hideAll();
    return;
  }
  await ctx.windowCall('SetDramaBrowserBounds', view.st.id, TARGET, ctx.kit.slotBounds(slot)).catch(() => {});
}

export async function openDoubao(view) {
  const { ctx } = view;
  const app = ctx.api();
  const state = await app.OpenStudioDoubao(view.st.id);
  view.place();
  return state;
}

export async function sendToDoubao(view) {
  const { ctx } = view;
  const item = chosenPrompt(view.st.detail);
  const edited = item ? view.st.edits.get(item.id, item.prompt) : undefined;
  if (!item || !String(edited ?? item.prompt ?? '').trim()) throw new Error('还没有提示词，请先让 AI 写提示词');
  if (!(await view.flush())) return;
  const message = studioPromptText(view.st.detail, edited);
  await keepPromptOnClipboard(message);
  const app = ctx.api();
  const epoch = view.st.epoch;
  const id = view.st.id;
  const state = await app.GetDramaBrowserState(id, TARGET);
  const fresh = !state || !state.open;
  if (fresh) await view.openDoubao();
  await app.FillDoubaoPrompt(id, TARGET, message);
  if (fresh) {
    for (const delay of [3000, 6000]) {
      setTimeout(() => {
        if (view.live(epoch) && view.st.tab === 'generate') app.FillDoubaoPrompt(id, TARGET, message).catch(() => {});
      }, delay);
    }
    ctx.toast('豆包已打开，提示词会自动填进输入框，登录后点发送');
  } else {
    ctx.toast('提示词已填进豆包，点发送即可');
  }
}

export async function goDoubao(view) {
  const { ctx } = view;
  await view.showTab('generate');
  const state = await view.openDoubao();
  if (state && state.status) ctx.toast(state.status);
}

export async function setZoom(view, z) {
  const { ctx } = view;
  const v = await ctx.api().SetDramaBrowserZoom(Math.round(Math.min(1.5, Math.max(0.5, z)) * 100) / 100);
  view.st.zoom = typeof v === 'number' ? v : z;
  try {
    localStorage.setItem(ZOOM_KEY, String(view.st.zoom));
  } catch (e) {
    // kept for this opening only
  }
  const label = document.querySelector('#page-studio-home .studio-zoom');
  if (label) label.textContent = `${Math.round(view.st.zoom * 100)}%`;
}

