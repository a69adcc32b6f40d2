// The bridge between the page and the application: injected before any page
// script. window.__tavio.app has exactly one function per bound method; each
// returns a promise that resolves to the method's result or rejects with
// Error(text), the method's own error text.
(function () {
  'use strict';
  if (window.__tavio) return;
  const CFG = /*@TAVIO_BRIDGE_CONFIG@*/ null;
  const NOT_READY = '本地服务尚未就绪，请稍后重试';

  // Lone surrogates cannot travel as JSON: replace them.
  const wellFormed = (s) =>
    typeof s.toWellFormed === 'function'
      ? s.toWellFormed()
      : s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  const encodeArgs = (args) =>
    JSON.stringify(args, (k, v) => (typeof v === 'string' ? wellFormed(v) : v === undefined ? null : v));

  const settle = (reply) => {
    let r = reply;
    if (typeof r === 'string') r = JSON.parse(r);
    if (!r || typeof r !== 'object') throw new Error(NOT_READY);
    if (r.ok) return r.result === undefined ? null : r.result;
    throw new Error(typeof r.error === 'string' ? r.error : NOT_READY);
  };

  let send;
  if (CFG.transport === 'webkit') {
    send = (method, payload) => {
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavio;
      if (!h) return Promise.reject(new Error(NOT_READY));
      let p;
      try {
        p = h.postMessage({ m: method, a: payload });
      } catch (e) {
        return Promise.reject(new Error(NOT_READY));
      }
      return Promise.resolve(p).then(settle, () => {
        throw new Error(NOT_READY);
      });
    };
  } else {
    send = (method, payload) =>
      fetch('/__tavio/call/' + encodeURIComponent(method), {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Tavio-Bridge': '1' },
        body: payload,
      }).then(
        (res) => {
          if (!res.ok) throw new Error(NOT_READY);
          return res.json().then(settle, () => {
            throw new Error(NOT_READY);
          });
        },
        () => {
          throw new Error(NOT_READY);
        },
      );
  }

  const app = Object.create(null);
  for (const name of CFG.methods) {
    Object.defineProperty(app, name, {
      enumerable: true,
      value: function (...args) {
        let payload;
        try {
          payload = encodeArgs(args);
        } catch (e) {
          return Promise.reject(new Error(String((e && e.message) || e)));
        }
        return send(name, payload);
      },
    });
  }
  Object.freeze(app);

  // Shell events.
  const listeners = new Map();
  const emit = (name, data) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn(data);
      } catch (e) {
        console.error(e);
      }
    }
  };

  // File drop: the shell reports the absolute paths of dropped files.
  let dropHandler = null;
  let dropTargetsOnly = false;
  const fileDrop = (x, y, paths) => {
    if (!dropHandler || !Array.isArray(paths) || paths.length === 0) return;
    if (dropTargetsOnly) {
      const el = document.elementFromPoint(x, y);
      if (!el || !el.closest('[data-file-drop-target]')) return;
    }
    dropHandler(x, y, paths.slice());
  };
  const stopDefault = (ev) => {
    if (ev.dataTransfer && Array.from(ev.dataTransfer.types || []).includes('Files')) ev.preventDefault();
  };
  document.addEventListener('dragover', stopDefault, true);
  document.addEventListener('drop', stopDefault, true);

  window.__tavio = Object.freeze({ app, _emit: emit, _fileDrop: fileDrop });
  window.tavioShell = Object.freeze({
    on(name, fn) {
      if (typeof fn !== 'function') return () => {};
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(fn);
      };
    },
    onFileDrop(fn, targetsOnly) {
      dropHandler = typeof fn === 'function' ? fn : null;
      dropTargetsOnly = !!targetsOnly;
    },
    offFileDrop() {
      dropHandler = null;
      dropTargetsOnly = false;
    },
  });
  if (typeof window.getGoApp !== 'function') window.getGoApp = () => app;

  if (CFG.transport === 'http' && typeof EventSource === 'function') {
    const connect = () => {
      const es = new EventSource('/__tavio/events');
      es.onmessage = (ev) => {
        try {
          const m = JSON.parse(ev.data);
          if (m.drop) fileDrop(m.drop.x, m.drop.y, m.drop.paths);
          else emit(m.name, m.data);
        } catch (e) {
          console.error(e);
        }
      };
    };
    connect();
  }

  // Media on the desktop: the web view plays video only over HTTP, so local
  // media addresses of media elements go to the loopback media port.
  if (CFG.mediaBase) {
    const families = ['/media/', '/hot-cover/', '/creation-image/'];
    const toPort = (value) => {
      if (typeof value !== 'string') return value;
      let path = value;
      if (path.startsWith(location.origin + '/')) path = path.slice(location.origin.length);
      for (const f of families) if (path.startsWith(f)) return CFG.mediaBase + path;
      return value;
    };
    const wrap = (proto, prop) => {
      const d = Object.getOwnPropertyDescriptor(proto, prop);
      if (!d || !d.set) return;
      Object.defineProperty(proto, prop, {
        configurable: true,
        enumerable: d.enumerable,
        get: d.get,
        set(v) {
          d.set.call(this, toPort(v));
        },
      });
    };
    wrap(HTMLMediaElement.prototype, 'src');
    wrap(HTMLSourceElement.prototype, 'src');
    wrap(HTMLVideoElement.prototype, 'poster');
    const isMedia = (el) => el instanceof HTMLMediaElement || el instanceof HTMLSourceElement;
    const setAttr = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name, value) {
      if (isMedia(this) && (String(name).toLowerCase() === 'src' || String(name).toLowerCase() === 'poster'))
        value = toPort(String(value));
      return setAttr.call(this, name, value);
    };
    const fix = (el) => {
      for (const attr of ['src', 'poster']) {
        const v = el.getAttribute && el.getAttribute(attr);
        if (v) {
          const p = toPort(v);
          if (p !== v) setAttr.call(el, attr, p);
        }
      }
    };
    const scan = (node) => {
      if (!(node instanceof Element)) return;
      if (isMedia(node)) fix(node);
      node.querySelectorAll && node.querySelectorAll('video,audio,source').forEach(fix);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') scan(r.target);
        else r.addedNodes.forEach(scan);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src', 'poster'] });
  }
})();
