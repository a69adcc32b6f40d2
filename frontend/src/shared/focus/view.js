// What the page put the focus on stays in view while the page is drawn on
// after the move (notices, a list's rows come in above it, however late they
// answer), until the focus moves or the user scrolls, points or presses a
// key. Looked at every frame for KEEP_IN_VIEW_MS, then whenever the page
// changes. What was out of view when it took the focus is not pulled in.
import { outOfView } from './parts.js';

const KEEP_IN_VIEW_MS = 3000;
let keeping = null;
export function stopKeeping() {
  if (!keeping) return;
  cancelAnimationFrame(keeping.frame);
  if (keeping.observer) keeping.observer.disconnect();
  keeping = null;
}
export function keepInView(e) {
  const wasIn = !outOfView(e);
  stopKeeping();
  keeping = { element: e, wasIn, until: Date.now() + KEEP_IN_VIEW_MS, frame: 0, observer: null };
  const k = keeping;
  const check = () => {
    if (keeping !== k) return false;
    if (document.activeElement !== e || !e.isConnected) return void stopKeeping();
    if (k.wasIn && outOfView(e)) e.scrollIntoView({ block: 'nearest' });
    else if (!outOfView(e)) k.wasIn = true;
    return true;
  };
  const look = () => {
    if (!check()) return;
    if (Date.now() <= k.until) return void (k.frame = requestAnimationFrame(look));
    k.observer = new MutationObserver(() => {
      cancelAnimationFrame(k.frame);
      k.frame = requestAnimationFrame(check);
    });
    k.observer.observe(document.documentElement, {
      childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class', 'hidden', 'style'],
    });
  };
  k.frame = requestAnimationFrame(look);
}
