// Navigation: the view shown, its title and navigation entry, and the
// sidebar drawer that holds the entries.
import { appState, setText } from './state.js';
import { showToast } from './toasts.js';
import { CloudUI } from './cloud-config.js';
import { setAccountMenu } from './account-menu.js';
import { hasView, roadTo, sidebarOf, viewOf, viewPage, viewTitle } from './views.js';
import { cycleFocus } from '../shared/focus.js';

function navigateTo(view) {
  if (!hasView(view)) return false;
  if (view === 'studio-home' && appState.studioCategory !== 'img-to-video') return false;
  const changed = view !== appState.currentView;
  if (changed) CloudUI.usePending();
  if (!CloudUI.enabled(view)) {
    showToast('该模块暂不可用');
    return false;
  }

  appState.currentView = view;
  const sidebar = sidebarOf(view);
  document.body.dataset.page = sidebar;
  setText('design-view-title', viewTitle(view));
  document.querySelectorAll('.design-nav-item[data-design-route]').forEach((item) => {
    if (item.dataset.designRoute === sidebar) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  });

  const home = document.getElementById('view-home');
  if (home) home.classList.toggle('hidden', view !== 'home');
  const pageId = viewPage(view);
  document.querySelectorAll('.design-page').forEach((p) => p.classList.toggle('hidden', p.id !== pageId));
  const shown = viewOf(view).shown;
  if (typeof shown === 'function') {
    try {
      shown();
    } catch (e) {
      console.error(e);
    }
  }

  if (changed) {
    const main = document.getElementById('design-main');
    if (main) main.scrollTop = 0;
  }
  return true;
}

// `hoverHeld` and `focusHeld`: a click on the handle closed the drawer; the
// pointer (the focus) opens it again only once it has left and come back.
const drawer = { pinned: false, hover: false, focus: false, hoverHeld: false, focusHeld: false };

function syncDrawer() {
  const d = document.getElementById('design-drawer');
  const handle = document.getElementById('design-drawer-handle');
  const open = drawer.pinned || (drawer.hover && !drawer.hoverHeld) || (drawer.focus && !drawer.focusHeld);
  d.dataset.open = open ? 'true' : 'false';
  handle.setAttribute('aria-label', open ? '收起导航' : '展开导航');
  handle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function closeDrawer() {
  drawer.pinned = false;
  drawer.hover = false;
  drawer.focus = false;
  drawer.hoverHeld = false;
  drawer.focusHeld = false;
  syncDrawer();
}

function bindDrawer() {
  const d = document.getElementById('design-drawer');
  const handle = document.getElementById('design-drawer-handle');
  d.addEventListener('pointerenter', () => {
    drawer.hover = true;
    syncDrawer();
  });
  d.addEventListener('pointerleave', () => {
    drawer.hover = false;
    drawer.hoverHeld = false;
    syncDrawer();
  });
  // The drawer moves under a pointer at rest without telling it: the
  // pointer's own moves say where it is.
  d.addEventListener('pointermove', () => {
    if (drawer.hover) return;
    drawer.hover = true;
    syncDrawer();
  });
  document.addEventListener('pointermove', (ev) => {
    if (!(drawer.hover || drawer.hoverHeld) || d.contains(ev.target)) return;
    drawer.hover = false;
    drawer.hoverHeld = false;
    syncDrawer();
  });
  d.addEventListener('focusin', () => {
    drawer.focus = true;
    syncDrawer();
  });
  d.addEventListener('focusout', (ev) => {
    if (!d.contains(ev.relatedTarget)) {
      drawer.focus = false;
      drawer.focusHeld = false;
      syncDrawer();
    }
  });
  // The click decides: it pins the drawer open, or closes it for as long as
  // the pointer or the focus stays where it was.
  handle.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (drawer.pinned) {
      drawer.pinned = false;
      drawer.hoverHeld = drawer.hover;
      drawer.focusHeld = drawer.focus;
    } else {
      drawer.pinned = true;
    }
    syncDrawer();
    // Opened by its handle, the drawer takes the focus at its first item.
    if (drawer.pinned) {
      const first = d.querySelector('[data-design-route]');
      if (first) first.focus();
    }
  });
  // While it is pinned open, Tab goes round the drawer's items (its handle
  // among them) until it closes.
  d.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey || !drawer.pinned || d.dataset.open !== 'true') return;
    if (cycleFocus(d, ev.shiftKey)) ev.preventDefault();
  });
  document.addEventListener('pointerdown', (ev) => {
    if (drawer.pinned && !d.contains(ev.target)) {
      drawer.pinned = false;
      syncDrawer();
    }
    const menu = document.getElementById('account-menu');
    const button = document.getElementById('account-menu-button');
    if (!menu.classList.contains('hidden') && !menu.contains(ev.target) && !button.contains(ev.target))
      setAccountMenu(false);
  });
  syncDrawer();
}

function bindRoutes() {
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('[data-design-route]') : null;
    if (!target) return;
    ev.preventDefault();
    setAccountMenu(false);
    Promise.resolve(roadTo(target.dataset.designRoute)).then((ok) => {
      if (ok) closeDrawer();
    });
  });
}

function bindEscape() {
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      const d = document.getElementById('design-drawer');
      const inDrawer = d.dataset.open === 'true' && d.contains(document.activeElement);
      closeDrawer();
      // Closed from inside, the drawer leaves the focus on its handle.
      if (inDrawer) {
        document.getElementById('design-drawer-handle').focus();
        drawer.focusHeld = true;
        syncDrawer();
      }
      setAccountMenu(false);
    }
  });
}

export { navigateTo, closeDrawer, bindRoutes, bindEscape, bindDrawer };
