// Rows of tabs, for every page: one Tab stop per row, moved by the arrow keys.
import { canHoldFocus } from '../shared/focus.js';

// Every row of tabs is one Tab stop, its chosen tab; the arrow keys move to
// the next or previous tab and show it, Home and End to the first and last.
function tabsOfRow(row) {
  return Array.from(row.querySelectorAll('[role="tab"]')).filter((t) => t.closest('[role="tablist"]') === row);
}

function syncTabStops() {
  for (const row of document.querySelectorAll('[role="tablist"]')) {
    const tabs = tabsOfRow(row);
    if (!tabs.length) continue;
    const chosen = tabs.find((t) => t.getAttribute('aria-selected') === 'true') || tabs.find((t) => !t.disabled) || tabs[0];
    for (const t of tabs) {
      const stop = t === chosen ? '0' : '-1';
      if (t.getAttribute('tabindex') !== stop) t.setAttribute('tabindex', stop);
    }
  }
}
new MutationObserver(syncTabStops).observe(document.documentElement, {
  childList: true, subtree: true, attributes: true, attributeFilter: ['aria-selected', 'role'],
});

document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey || !(ev.target instanceof Element)) return;
  const tab = ev.target.closest('[role="tab"]');
  const row = tab && tab.closest('[role="tablist"]');
  if (!row) return;
  const tabs = tabsOfRow(row).filter((t) => t === tab || (canHoldFocus(t) && !t.closest('[inert]')));
  const at = tabs.indexOf(tab);
  const vertical = row.getAttribute('aria-orientation') === 'vertical';
  const moves = { [vertical ? 'ArrowDown' : 'ArrowRight']: at + 1, [vertical ? 'ArrowUp' : 'ArrowLeft']: at - 1, Home: 0, End: tabs.length - 1 };
  if (at < 0 || !(ev.key in moves)) return;
  ev.preventDefault();
  const next = tabs[(moves[ev.key] + tabs.length) % tabs.length];
  next.focus();
  if (next.getAttribute('aria-selected') !== 'true') next.click();
});
