// The toasts: short notices at the foot of the window, kept clear of the site
// windows and over any dialog opened since.
import { whenDialogOpens } from '../shared/focus.js';

const TOAST_SHOW_MS = 2400;
const TOAST_FADE_MS = 250;

// The page slots a site window may lie over. A site window is a native
// window above the page (desktop road): a toast drawn inside its slot would be
// under it and unseen.
const SITE_WINDOW_SLOTS = '#hot-doubao-slot, #clone-doubao-slot, #studio-doubao-slot, .drama-doubao-slot, #douyin-browser-slot';
const TOAST_EDGE = 16;
const TOAST_BOTTOM = 32;

// The shown slots' boxes, clipped to the window.
function siteSlotBoxes() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const out = [];
  for (const e of document.querySelectorAll(SITE_WINDOW_SLOTS)) {
    if (e.getClientRects().length === 0 || e.closest('.hidden')) continue;
    const r = e.getBoundingClientRect();
    const b = { left: Math.max(0, r.left), top: Math.max(0, r.top), right: Math.min(W, r.right), bottom: Math.min(H, r.bottom) };
    if (b.right > b.left && b.bottom > b.top) out.push(b);
  }
  return out;
}

// Puts the toasts at the bottom middle of the window, or, when a site window's
// slot is there, in the middle of the widest free column beside the slots
// (narrowed to it when need be), else above or below them.
function placeToasts() {
  const box = document.getElementById('toast-container');
  if (!box) return;
  for (const k of ['left', 'bottom', 'transform', 'maxWidth']) box.style[k] = '';
  if (!box.firstChild) return;
  const slots = siteSlotBoxes();
  const meets = (r) => slots.some((s) => r.left < s.right && s.left < r.right && r.top < s.bottom && s.top < r.bottom);
  if (!slots.length || !meets(box.getBoundingClientRect())) return;
  const W = window.innerWidth;
  const H = window.innerHeight;
  const put = (centre, bottom, width) => {
    box.style.left = Math.round(centre) + 'px';
    box.style.bottom = Math.round(bottom) + 'px';
    box.style.transform = 'translateX(-50%)';
    box.style.maxWidth = Math.floor(width) + 'px';
    return !meets(box.getBoundingClientRect());
  };
  // The free columns: the window's width less every slot's span.
  const edges = [0, W];
  for (const s of slots) edges.push(s.left, s.right);
  edges.sort((a, b) => a - b);
  const columns = [];
  for (let i = 0; i + 1 < edges.length; i += 1) {
    const [a, b] = [edges[i], edges[i + 1]];
    if (b - a > 2 * TOAST_EDGE && !slots.some((s) => s.left < b && a < s.right)) columns.push([a, b]);
  }
  columns.sort((p, q) => (q[1] - q[0]) - (p[1] - p[0]));
  for (const [a, b] of columns) if (put((a + b) / 2, TOAST_BOTTOM, b - a - 2 * TOAST_EDGE)) return;
  // No column holds it: at the window's foot below the slots, else above the highest one.
  const width = W - 2 * TOAST_EDGE;
  if (put(W / 2, TOAST_EDGE, width)) return;
  put(W / 2, H - Math.min(...slots.map((s) => s.top)) + TOAST_EDGE, width);
}
window.addEventListener('resize', placeToasts);

// Puts the toasts over whatever the top layer holds now (a modal dialog element opened since).
function raiseToasts() {
  const box = document.getElementById('toast-container');
  if (!box || typeof box.showPopover !== 'function') return;
  try {
    if (box.matches(':popover-open')) box.hidePopover();
    box.showPopover();
  } catch (e) {
    // a browser without the top layer keeps them by their stacking order
  }
}

whenDialogOpens(() => {
  if (document.querySelector('#toast-container > *')) raiseToasts();
});

function showToast(message) {
  const box = document.getElementById('toast-container');
  if (!box) return;
  const t = document.createElement('div');
  t.className = 'design-toast';
  t.setAttribute('role', 'status');
  t.textContent = message === null || message === undefined ? '' : String(message);
  box.appendChild(t);
  raiseToasts();
  placeToasts();
  setTimeout(() => {
    t.dataset.leaving = 'true';
    setTimeout(() => {
      t.remove();
      placeToasts();
    }, TOAST_FADE_MS);
  }, TOAST_SHOW_MS);
}

export { showToast };
