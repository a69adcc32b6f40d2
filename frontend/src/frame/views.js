// The table of views. Each view registers itself once: its id, the title
// the header shows, its page element, the navigation entry it marks when
// that is another view's, what runs each time it is shown (shown), how
// another view opens it (open, with what to open), what it asks before it
// is left (leave) and what else other views and outside scripts may ask of
// it (api). Navigation and every view reach another view through this
// table, never through names on the window.
//
// A view whose code is loaded when it is first needed registers `load`
// (answering its module) and `hooks(module)` (answering the view's shown,
// open, leave and api from it) in place of the hooks themselves.
const table = new Map();

// view: { id, title, page?, sidebar?, shown?(), open?(...what), leave?(next), api? }
//    or { id, title, page?, sidebar?, load(), hooks(module) }.
export function registerView(view) {
  if (!view || typeof view.id !== 'string' || !view.id) throw new Error('a view needs an id');
  if (table.has(view.id)) throw new Error(`the view ${view.id} is registered twice`);
  const entry = { page: '', sidebar: view.id, ...view };
  table.set(view.id, Object.freeze(typeof view.load === 'function' ? loadedOnDemand(entry) : entry));
}

// The entry of a view loaded on demand: its hooks load the code first, and
// once it is loaded they run at once, as an eager view's do.
function loadedOnDemand(entry) {
  let hooks = null;
  let loading = null;
  const load = () => {
    if (hooks) return Promise.resolve(hooks);
    if (!loading) {
      loading = Promise.resolve(entry.load()).then((module) => {
        hooks = entry.hooks(module) || {};
        return hooks;
      });
      loading.catch(() => {
        loading = null;
      });
    }
    return loading;
  };
  const { load: _load, hooks: _hooks, ...fields } = entry;
  return {
    ...fields,
    loadHooks: load,
    loadedHooks: () => hooks,
    shown: () => {
      if (hooks) return hooks.shown ? hooks.shown() : undefined;
      return load().then((h) => (h.shown && fields.id === currentView() ? h.shown() : undefined), (e) => console.error(e));
    },
    open: async (...what) => {
      const h = await load();
      if (typeof h.open === 'function') return h.open(...what);
      return roadTo(fields.id);
    },
    // Nothing of a view never loaded can be lost by leaving it.
    leave: (next) => (hooks && typeof hooks.leave === 'function' ? hooks.leave(next) : true),
  };
}

export const hasView = (id) => typeof id === 'string' && table.has(id);
export const viewOf = (id) => (hasView(id) ? table.get(id) : null);
export const viewTitle = (id) => (viewOf(id) || {}).title || '';
export const viewPage = (id) => (viewOf(id) || {}).page || '';
export const sidebarOf = (id) => (viewOf(id) || {}).sidebar || id;

// Every view's title by id, in the order they registered.
export function viewTitles() {
  return Object.fromEntries([...table.values()].map((v) => [v.id, v.title]));
}

// The guarded road from one view to another: set once by the page context
// (it asks what leaving the current view loses first). Answers whether the
// view was reached.
let road = null;
let current = () => '';
export function setViewRoad(go, currentId) {
  road = go;
  if (typeof currentId === 'function') current = currentId;
}
const currentView = () => current();

// Goes to a view by the road, as the navigation's entries do: what the
// view being left asks first, then the view's shown. Answers whether the
// view was reached.
export function roadTo(id) {
  return Promise.resolve(road ? road(id) : false);
}

// Opens a view: with what to open, through the view's own open; without,
// by the road (which runs the view's shown). Answers what the open did.
export function openView(id, ...what) {
  const view = viewOf(id);
  if (!view) return Promise.resolve(false);
  if (typeof view.open === 'function') return Promise.resolve(view.open(...what));
  return roadTo(id);
}

// What the view offers other views and outside scripts beyond opening
// (its api), loaded first when it is loaded on demand.
export async function viewApi(id) {
  const view = viewOf(id);
  if (!view) return null;
  if (typeof view.loadHooks === 'function') return (await view.loadHooks()).api || null;
  return view.api || null;
}

// The api of a view as it is now: null while a view loaded on demand is not.
export function loadedApi(id) {
  const view = viewOf(id);
  if (!view) return null;
  if (typeof view.loadedHooks === 'function') return (view.loadedHooks() || {}).api || null;
  return view.api || null;
}

// Calls a member of a view's api and answers what it answers: at once when
// the view is loaded, else once it is (a promise).
export function viewCall(id, name, ...args) {
  const now = loadedApi(id);
  if (now && typeof now[name] === 'function') return now[name](...args);
  return viewApi(id).then((api) => {
    if (!api || typeof api[name] !== 'function') throw new Error(`the view ${id} has no ${name}`);
    return api[name](...args);
  });
}

// The libraries of projects by category (a list redrawn when its projects
// change): category → redraw.
const libraries = new Map();
export function registerLibrary(category, redraw) {
  libraries.set(category, redraw);
}
export function redrawLibrary(category) {
  const redraw = libraries.get(category);
  if (typeof redraw === 'function') redraw();
}

// What a page drawn outside the table (the account page) redraws when the
// account signed in changes: view id → redraw.
const accountRedraws = new Map();
export function registerAccountRedraw(id, redraw) {
  accountRedraws.set(id, redraw);
}
export function redrawForAccount(id) {
  const redraw = accountRedraws.get(id);
  if (typeof redraw === 'function') redraw();
}
