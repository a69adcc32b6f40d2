// The published client configuration on the page: module switches, field
// rules and element rules that the operators publish per account. The frame
// asks for it on sign-in and every 45 s; a revision that arrives while the
// user works on a page waits until the next change of view.
import { appState } from './state.js';
import { getGoApp } from './calls.js';

// View → module key of the page.
const routes = {
  'viral-drama': 'VIRAL_DRAMA',
  'drama-series': 'VIRAL_DRAMA',
  'drama-video': 'VIRAL_DRAMA',
  'img-to-video': 'IMAGE_TO_VIDEO',
  'long-video': 'LONG_VIDEO',
  'long-home': 'LONG_VIDEO',
  'video-clone': 'VIDEO_CLONE',
  'clone-home': 'VIDEO_CLONE',
  'char-replace': 'CHAR_REPLACE',
  'prod-replace': 'PROD_REPLACE',
  'batch-publish': 'BATCH_PUBLISH',
  accounts: 'ACCOUNTS',
  mine: 'MINE',
};
// Grid spans for the "columns" rule, written whole for the stylesheet build.
const columnClasses = [
  '', 'col-span-1', 'col-span-2', 'col-span-3', 'col-span-4', 'col-span-5', 'col-span-6',
  'col-span-7', 'col-span-8', 'col-span-9', 'col-span-10', 'col-span-11', 'col-span-12',
];
const REFRESH_EVERY_MS = 45000;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const emptyDocument = () => ({ nodes: {}, fields: {}, modules: {} });

let doc = emptyDocument();
let revision = -1;
let epoch = 0;
let pending = null;
let inFlight = null;
let refreshAfterFlight = false;
let scheduled = false;
let signedIn = false;
let touched = false; // some element has been changed by a rule
const initialState = new WeakMap();

const bridge = () => getGoApp();
const currentView = () => appState.currentView || 'home'; // set by the frame
const dialogOpen = () =>
  Array.from(document.querySelectorAll('.design-modal, [data-frame-dialog]')).some(
    (m) => !m.classList.contains('hidden') && m.isConnected,
  );

function enabled(view) {
  const key = routes[view];
  if (!key) return true;
  return !(isObject(doc.modules) && doc.modules[key] === false);
}

function rule(scope, key) {
  const s = isObject(doc.fields) ? doc.fields[scope] : null;
  const r = isObject(s) ? s[key] : null;
  return isObject(r) ? r : {};
}

function value(scope, key, fallback, fresh) {
  const r = rule(scope, key);
  if (Object.prototype.hasOwnProperty.call(r, 'fixed')) return r.fixed;
  if (fresh && Object.prototype.hasOwnProperty.call(r, 'default')) return r.default;
  return fallback;
}

function nodeRule(key) {
  const r = isObject(doc.nodes) ? doc.nodes[key] : null;
  return isObject(r) ? r : {};
}

function install(answer) {
  if (!isObject(answer) || answer.schema !== 1) return;
  if (!isObject(answer.config) || answer.revision === revision) return;
  const c = answer.config;
  doc = {
    nodes: isObject(c.nodes) ? c.nodes : {},
    fields: isObject(c.fields) ? c.fields : {},
    modules: isObject(c.modules) ? c.modules : {},
  };
  revision = typeof answer.revision === 'number' ? answer.revision : 0;
  schedule();
}

function refresh() {
  const app = bridge();
  if (inFlight || !app || !('RefreshCloudConfig' in app)) return;
  const mine = epoch;
  inFlight = Promise.resolve()
    .then(() => app.RefreshCloudConfig())
    .then(
      (answer) => {
        if (mine !== epoch || !signedIn) return;
        if (currentView() === 'home' && !dialogOpen()) install(answer);
        else pending = answer;
      },
      (err) => console.warn('读取客户端配置失败', err),
    )
    .finally(() => {
      inFlight = null;
      if (refreshAfterFlight) {
        refreshAfterFlight = false;
        if (signedIn) refresh();
      }
    });
}

function usePending() {
  if (!pending) return;
  const p = pending;
  pending = null;
  install(p);
}

function session(active) {
  epoch += 1;
  pending = null;
  revision = -1;
  doc = emptyDocument();
  signedIn = !!active;
  schedule();
  if (!active) return;
  if (inFlight) refreshAfterFlight = true;
  else refresh();
}

function node(element, scope, label) {
  if (element && label) {
    element.dataset.cloudNode = scope + ':' + label;
    element.dataset.cloudScope = scope;
  }
  return element;
}

function bindField(element, scope, key, existing = true) {
  if (!element) return element;
  element.dataset.cloudField = key;
  element.dataset.cloudScope = scope;
  if (existing) element.dataset.cloudExisting = 'true';
  else delete element.dataset.cloudExisting;
  schedule();
  return element;
}

function writeInput(input, v) {
  if (input.type === 'checkbox') input.checked = v === true;
  else input.value = v === null || v === undefined ? '' : String(v);
}

function initial(scope, key, element) {
  const v = value(scope, key, undefined, true);
  if (element && v !== undefined) writeInput(element, v);
}

// ---- applying the document to the page ----

function schedule() {
  if (scheduled) return;
  scheduled = true;
  setTimeout(() => {
    scheduled = false;
    apply();
  }, 0);
}

function scopeOf(el) {
  const s = el.closest('[data-cloud-scope]');
  if (s) return s.dataset.cloudScope;
  const p = el.closest('[data-cloud-page]');
  return p ? p.dataset.cloudPage : '';
}

const isInput = (el) => el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement;

// The element that is laid out for a field: its label, or its parent when a
// label precedes it, else the input itself.
function layoutOf(el) {
  if (!el.dataset.cloudField) return el;
  const label = el.closest('label');
  if (label) return label;
  const prev = el.previousElementSibling;
  if (prev && prev.tagName === 'LABEL' && el.parentElement) return el.parentElement;
  return el;
}

function firstText(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.nodeValue.trim()) return n;
  return null;
}

function labelTarget(el, layout) {
  if (isInput(layout)) return null;
  let root = layout;
  if (el.dataset.cloudLabelSelector) root = layout.querySelector(el.dataset.cloudLabelSelector) || layout;
  else if (layout !== el) root = layout.querySelector('span,label') || layout;
  return firstText(root);
}

function remember(el, layout) {
  let st = initialState.get(el);
  if (st) return st;
  const text = labelTarget(el, layout);
  st = {
    layout,
    parent: layout.parentElement,
    index: layout.parentElement ? Array.prototype.indexOf.call(layout.parentElement.children, layout) : 0,
    justify: layout.style.justifySelf,
    columnClass: columnClasses.find((c) => c && layout.classList.contains(c)) || '',
    required: el.required,
    readOnly: el.readOnly,
    tabIndex: el.getAttribute('tabindex'),
    min: el.getAttribute('min'),
    max: el.getAttribute('max'),
    step: el.getAttribute('step'),
    textNode: text,
    text: text ? text.nodeValue : '',
    options:
      el instanceof HTMLSelectElement
        ? Array.from(el.options).map((o) => ({ value: o.value, label: o.textContent }))
        : null,
    changed: false,
    defaulted: false,
  };
  initialState.set(el, st);
  if (layout.parentElement) numberChildren(layout.parentElement);
  return st;
}

// Initial place numbers of a parent's children, for ordering; parents that
// ever held an ordered child are re-sorted (and so restored) on each pass.
const placeNumbers = new WeakMap();
const orderedParents = new Set();
function numberChildren(parent) {
  if (placeNumbers.has(parent)) return;
  const m = new WeakMap();
  Array.from(parent.children).forEach((c, i) => m.set(c, i));
  placeNumbers.set(parent, m);
}

function liveValue(scope, field) {
  const sel = '[data-cloud-field="' + CSS.escape(field) + '"]';
  for (const input of document.querySelectorAll(sel)) {
    if (scopeOf(input) !== scope) continue;
    if (input.type === 'checkbox') return input.checked;
    if (input.type === 'number' || input.type === 'range') return input.value === '' ? null : Number(input.value);
    return input.value;
  }
  return value(scope, field, undefined, true);
}

function applySelect(el, st, r) {
  const current = el.value;
  const wanted = Array.isArray(r.options) ? r.options.map((v) => String(v)) : null;
  const shown = Array.from(el.options).map((o) => o.value);
  const target = wanted || st.options.map((o) => o.value);
  const keepCurrent = wanted && current !== '' && !wanted.includes(current);
  const finalList = keepCurrent ? target.concat([current]) : target;
  if (finalList.join('\u0000') === shown.join('\u0000')) return;
  const labelFor = (v) => {
    const o = st.options.find((x) => x.value === v);
    return o ? o.label : v;
  };
  el.replaceChildren();
  for (const v of finalList) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = labelFor(v);
    if (keepCurrent && v === current) o.dataset.cloudRetained = 'true';
    el.appendChild(o);
  }
  el.value = current;
}

function restoreAttr(el, name, v) {
  if (v === null || v === undefined) el.removeAttribute(name);
  else el.setAttribute(name, v);
}

function applyOne(el, reorder) {
  const scope = scopeOf(el);
  const nodeKey = el.dataset.cloudNode || '';
  const field = el.dataset.cloudField || '';
  const route = el.dataset.cloudRoute || '';
  const r = Object.assign({}, nodeKey ? nodeRule(nodeKey) : {}, field ? rule(scope, field) : {});
  const hasRule = Object.keys(r).length > 0;
  const prior = initialState.get(el);
  if (!hasRule && !route && !(prior && prior.changed)) return;
  const layout = prior ? prior.layout : layoutOf(el);
  const st = remember(el, layout);
  if (hasRule) st.changed = true;
  if (hasRule) touched = true;

  // Visibility.
  let hidden = r.visible === false || (route && !enabled(route));
  if (!hidden && isObject(r.when) && typeof r.when.field === 'string') {
    hidden = liveValue(scope, r.when.field) !== r.when.equals;
  }
  if (hidden) layout.dataset.cloudHidden = 'true';
  else delete layout.dataset.cloudHidden;

  // Label.
  if (st.textNode && !isInput(layout)) {
    const want = typeof r.label === 'string' && r.label ? r.label : st.text;
    if (st.textNode.nodeValue !== want) st.textNode.nodeValue = want;
  }

  // Alignment and grid span.
  layout.style.justifySelf = typeof r.align === 'string' ? r.align : st.justify;
  const span = Number.isInteger(r.columns) && r.columns >= 1 && r.columns <= 12 ? columnClasses[r.columns] : st.columnClass;
  for (const c of columnClasses) if (c && c !== span) layout.classList.remove(c);
  if (span) layout.classList.add(span);

  // Region.
  if (typeof r.region === 'string' && r.region) {
    const region = document.querySelector('[data-cloud-region="' + CSS.escape(r.region) + '"]');
    if (region && layout.parentElement !== region) region.appendChild(layout);
  } else if (st.parent && layout.parentElement !== st.parent) {
    const ref = st.parent.children[st.index] || null;
    st.parent.insertBefore(layout, ref);
  }
  if (Number.isInteger(r.order)) {
    layout.dataset.cloudOrder = String(r.order);
    if (layout.parentElement) orderedParents.add(layout.parentElement);
  } else {
    delete layout.dataset.cloudOrder;
  }
  if (layout.parentElement && orderedParents.has(layout.parentElement)) reorder.add(layout.parentElement);

  // Inputs.
  if (isInput(el)) {
    if (el instanceof HTMLSelectElement) applySelect(el, st, r);
    restoreAttr(el, 'min', r.min !== undefined ? String(r.min) : st.min);
    restoreAttr(el, 'max', r.max !== undefined ? String(r.max) : st.max);
    restoreAttr(el, 'step', r.step !== undefined ? String(r.step) : st.step);
    el.required = typeof r.required === 'boolean' ? r.required : st.required;
    const hasFixed = Object.prototype.hasOwnProperty.call(r, 'fixed');
    const locked = hasFixed || r.read_only === true;
    if (el instanceof HTMLSelectElement || el.type === 'checkbox') {
      if (locked) {
        el.dataset.cloudReadonly = 'true';
        el.setAttribute('tabindex', '-1');
      } else {
        delete el.dataset.cloudReadonly;
        restoreAttr(el, 'tabindex', st.tabIndex);
      }
    } else {
      el.readOnly = locked ? true : st.readOnly;
    }
    if (hasFixed) writeInput(el, r.fixed);
    else if (Object.prototype.hasOwnProperty.call(r, 'default') && !st.defaulted) {
      const empty = el instanceof HTMLSelectElement || el.type === 'checkbox' || el.value === '';
      if (!el.dataset.cloudExisting && empty) {
        writeInput(el, r.default);
        st.defaulted = true;
      }
    }
  }
}

function reorderChildren(parent) {
  const places = placeNumbers.get(parent);
  const kids = Array.from(parent.children);
  const key = (c, i) => {
    if (c.dataset && c.dataset.cloudOrder !== undefined) return Number(c.dataset.cloudOrder);
    return places && places.has(c) ? places.get(c) : i;
  };
  const sorted = kids.map((c, i) => ({ c, k: key(c, i), i })).sort((a, b) => a.k - b.k || a.i - b.i);
  if (sorted.every((s, i) => s.c === kids[i])) return;
  for (const s of sorted) parent.appendChild(s.c);
}

// The elements the document's rules are for.
const RULED = '[data-cloud-node],[data-cloud-field],[data-cloud-route]';
const holdsRuled = (n) => n instanceof Element && (n.matches(RULED) || !!n.querySelector(RULED));

function apply() {
  const reorder = new Set();
  const els = document.querySelectorAll(RULED);
  for (const el of els) {
    try {
      applyOne(el, reorder);
    } catch (e) {
      console.error(e);
    }
  }
  for (const parent of reorder) reorderChildren(parent);
}

// Whether changes of the page put in or took away an element the rules
// are for (RULED), or changed what one holds (a chooser's options): rows
// of a list drawn anew are neither, and leave the rules applied as they were.
function touchesRuled(records) {
  for (const r of records) {
    if (r.target instanceof Element && r.target.closest(RULED)) return true;
    for (const n of r.addedNodes) if (holdsRuled(n)) return true;
    for (const n of r.removedNodes) if (holdsRuled(n)) return true;
  }
  return false;
}

function watchPage() {
  new MutationObserver((records) => {
    if ((revision > 0 || touched) && !scheduled && touchesRuled(records)) schedule();
  }).observe(document.body, { childList: true, subtree: true });
  document.addEventListener(
    'input',
    (ev) => {
      if (ev.target && ev.target.dataset && ev.target.dataset.cloudField) schedule();
    },
    true,
  );
  document.addEventListener(
    'change',
    (ev) => {
      if (ev.target && ev.target.dataset && ev.target.dataset.cloudField) schedule();
    },
    true,
  );
  setInterval(() => {
    if (signedIn && document.visibilityState === 'visible') refresh();
  }, REFRESH_EVERY_MS);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchPage);
else watchPage();

export const CloudUI = Object.freeze({
  enabled,
  rule,
  value,
  projectValue: (scope, key, fallback) => value(scope, key, fallback, true),
  options: (scope, key, fallback) => {
    const r = rule(scope, key);
    return Array.isArray(r.options) ? r.options : fallback;
  },
  nodeRule,
  refresh,
  usePending,
  session,
  node,
  bindField,
  initial,
  apply: schedule,
  // The installed revision (−1 before any).
  get revision() {
    return revision;
  },
});
