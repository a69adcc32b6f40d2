// The appearance: light or dark, kept in the browser's storage.
import { storageGet, storageSet } from './state.js';

const APPEARANCE_KEY = 'tavio-design-appearance';

function applyAppearance(dark) {
  document.body.classList.toggle('design-dark', dark);
  const t = document.getElementById('design-appearance-toggle');
  if (t) t.setAttribute('aria-label', dark ? '切换到浅色外观' : '切换到深色外观');
}

function bindAppearance() {
  applyAppearance(storageGet(APPEARANCE_KEY) === 'dark');
  document.getElementById('design-appearance-toggle').addEventListener('click', () => {
    const dark = !document.body.classList.contains('design-dark');
    applyAppearance(dark);
    storageSet(APPEARANCE_KEY, dark ? 'dark' : 'light');
  });
}

export { applyAppearance, bindAppearance };
