// The table of views. Each view registers itself once: its id, the title
// the header shows, its page element, the navigation entry it marks when
// that is another view's, what runs each time it is shown (shown), how
// another view opens it (open, with what to open) and what it asks before
// it is left (leave). Navigation and every view reach another view through
// this table, never through names on the window.
const table = new Map();

// view: { id, title, page?, sidebar?, shown?(), open?(...what), leave?(next) }.
export function registerView(view) {
  if (!view || typeof view.id !== 'string' || !view.id) throw new Error('a view needs an id');
  if (table.has(view.id)) throw new Error(`the view ${view.id} is registered twice`);
  table.set(view.id, Object.freeze({ page: '', sidebar: view.id, ...view }));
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
export function setViewRoad(go) {
  road = go;
}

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
  return Promise.resolve(road ? road(id) : false);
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
