// The account page: the Douyin open platform's developer site in a site
// window laid over the page's slot, and "平台首页" to bring it home. Every
// change that can move or cover the slot asks for a layout pass; passes asked
// for while one runs are folded into one more run.
'use strict';

import { appState, getGoApp, readErrorMessage } from '../../frame/main.js';
import { registerAccountRedraw } from '../../frame/views.js';

// Douyin authorisation is paused in this build: the account view says so
// in one line, and publishing has no accounts tab.
const accounts = document.getElementById('page-accounts');
if (accounts) {
  const paused = document.createElement('p');
  paused.className = 'px-8 py-6 text-sm text-slate-500 dark:text-slate-400';
  paused.textContent = '真实抖音授权已暂停';
  accounts.replaceChildren(paused);
}
const accountsTab = document.getElementById('pub-tab-accounts');
if (accountsTab) accountsTab.remove();

export const renderAccountsPage = (function () {
  const OPENING = '正在打开抖音开放平台…';
  const page = {
    opened: false,
    failed: false,
    running: false,
    pending: false,
    home: false,
    lastSent: '',
  };

  const byId = (id) => document.getElementById(id);

  function dialogShown() {
    const backdrop = byId('modal-backdrop');
    if (backdrop && !backdrop.classList.contains('hidden')) return true;
    return !!document.querySelector('[data-frame-dialog]');
  }

  // The slot in page pixels. No pixel ratio: the window follows the main
  // window's own scale.
  function douyinBrowserBounds() {
    const slot = byId('douyin-browser-slot');
    if (
      !slot ||
      appState.currentView !== 'accounts' ||
      document.hidden ||
      (appState.cloudBuild && !appState.authenticated) ||
      dialogShown()
    ) {
      return { visible: false };
    }
    const r = slot.getBoundingClientRect();
    const x = Math.max(0, Math.ceil(r.left));
    const y = Math.max(0, Math.ceil(r.top));
    const width = Math.floor(Math.min(window.innerWidth, r.right)) - x;
    const height = Math.floor(Math.min(window.innerHeight, r.bottom)) - y;
    if (width > 0 && height > 0) return { x, y, width, height, visible: true };
    return { visible: false };
  }

  function status(text) {
    const line = byId('douyin-status');
    if (line) line.textContent = text;
  }

  // Size changes of the slot ask for a pass; a slot drawn anew is watched anew.
  function watchSlot() {
    const slot = byId('douyin-browser-slot');
    if (!slot || !page.sizes || page.watched === slot) return;
    if (page.watched) page.sizes.unobserve(page.watched);
    page.watched = slot;
    page.sizes.observe(slot);
  }

  async function layoutPass() {
    const button = byId('douyin-home-button');
    watchSlot();
    try {
      const app = getGoApp();
      if (!app) throw new Error('本地服务尚未就绪，请稍后重试');
      let bounds = douyinBrowserBounds();
      if (bounds.visible && ((!page.opened && !page.failed) || page.home)) {
        const goHome = page.home && page.opened;
        page.home = false;
        if (button) button.disabled = true;
        status(OPENING);
        if (goHome) await app.GoToDouyinHome();
        else await app.OpenDouyinBrowser();
        page.opened = true;
        page.failed = false;
        status('');
        bounds = douyinBrowserBounds();
      }
      if (page.opened) {
        const text = JSON.stringify(bounds);
        if (text !== page.lastSent) {
          await app.SetDouyinBrowserBounds(bounds);
          page.lastSent = text;
        }
      }
    } catch (err) {
      page.failed = true;
      status(readErrorMessage(err));
    } finally {
      if (button) button.disabled = false;
    }
  }

  async function renderAccountsPage() {
    if (page.running) {
      page.pending = true;
      return;
    }
    page.running = true;
    try {
      do {
        page.pending = false;
        await layoutPass();
      } while (page.pending);
    } finally {
      page.running = false;
    }
  }

  function bind() {
    const render = () => {
      renderAccountsPage();
    };
    // The view's markup may come later than the script (this build shows a
    // paused line in its place): the button is found at the click and the
    // slot at each pass.
    document.addEventListener('click', (ev) => {
      if (!(ev.target instanceof Element) || !ev.target.closest('#douyin-home-button')) return;
      page.home = true;
      render();
    });
    if (typeof ResizeObserver === 'function') page.sizes = new ResizeObserver(render);
    watchSlot();
    const backdrop = byId('modal-backdrop');
    if (backdrop) new MutationObserver(render).observe(backdrop, { attributes: true, attributeFilter: ['class'] });
    window.addEventListener('resize', render);
    document.addEventListener('scroll', render, true);
    document.addEventListener('visibilitychange', render);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else bind();
  // Drawn again for the account signed in while the view is shown.
  registerAccountRedraw('accounts', renderAccountsPage);
  return renderAccountsPage;
})();
