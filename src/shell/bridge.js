// The bridge between the page and the application: injected before any page
// script. window.__tavio.app has exactly one function per bound method; each
// returns a promise that resolves to the method's result or rejects with
// Error(text), the method's own error text.
//
// On the browser road the bridge also keeps the road's key (handed over once
// in the ticket's address fragment, then kept in this origin's local
// storage), makes the program's file and folder dialogs the browser's own
// choices and uploads what the user chose, uploads files dropped on the page,
// and turns what the program saves into downloads.
(function () {
  'use strict';
  if (window.__tavio) return;
  const CFG = /*@TAVIO_BRIDGE_CONFIG@*/ null;
  const NOT_READY = '本地服务尚未就绪，请稍后重试';
  const HTTP = CFG.transport === 'http';

  // The browser road's key and media capability.
  const KEY_ITEM = 'tavio:bridge-key';
  const hex = (n) => Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => b.toString(16).padStart(2, '0')).join('');
  const TAB = HTTP ? hex(16) : '';
  let key = '';
  let mediaCap = '';
  if (HTTP) {
    const handed = /^#tavio-key=([0-9a-f]{64})\.([0-9a-f]{64})$/.exec(location.hash);
    // Read and written by name: page code may replace the storage methods.
    let kept = '';
    try {
      kept = String(window.localStorage[KEY_ITEM] || '');
    } catch (e) {
      kept = '';
    }
    if (handed) {
      history.replaceState(history.state, '', location.pathname + location.search);
      // Any site may open this address with a key of its own: the key from
      // the address replaces the kept one only once the program accepted it.
      // Asked before any page script runs, so that media addresses carry the
      // right capability from the start.
      const offered = handed[1] + '.' + handed[2];
      let accepted = offered === kept;
      if (!accepted) {
        try {
          const x = new XMLHttpRequest();
          x.open('POST', '/__tavio/key', false);
          x.setRequestHeader('X-Tavio-Key', handed[1]);
          x.setRequestHeader('X-Tavio-Tab', TAB);
          x.send();
          accepted = x.status === 200;
        } catch (e) {
          accepted = !kept; // the program cannot be asked: nothing better is kept
        }
      }
      if (accepted) {
        kept = offered;
        try {
          window.localStorage[KEY_ITEM] = kept;
        } catch (e) {
          // kept for this page only
        }
      }
    }
    [key = '', mediaCap = ''] = kept.split('.');
  }
  const own = (extra) => Object.assign({ 'X-Tavio-Key': key, 'X-Tavio-Tab': TAB }, extra || {});
  // Without the key (an old address, another browser) the page can do
  // nothing: show the road's page on how to get a new address.
  let sentAway = false;
  const keyRefused = () => {
    if (sentAway) return;
    sentAway = true;
    location.replace('/__tavio/ticket/used');
  };

  // A file the program saved, downloaded under its name.
  const download = (d) => {
    if (!d || typeof d.url !== 'string' || !d.url.startsWith('/__tavio/download/')) return;
    const a = document.createElement('a');
    a.href = d.url;
    a.download = typeof d.name === 'string' ? d.name : '';
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
  };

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
    if (r.download) download(r.download);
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
    send = (method, payload) => {
      // A call may open a choice, which comes as a message: the reader must live.
      askReader();
      return fetch('/__tavio/call/' + encodeURIComponent(method), {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: own({ 'Content-Type': 'application/json', 'X-Tavio-Bridge': '1' }),
        body: payload,
      }).then(
        (res) => {
          if (res.status === 403) keyRefused();
          if (!res.ok) throw new Error(NOT_READY);
          return res.json().then(settle, () => {
            throw new Error(NOT_READY);
          });
        },
        () => {
          throw new Error(NOT_READY);
        },
      );
    };
  }

  // ---- the browser road's files ----

  const post = (url, body) =>
    fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: own({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });

  // A small box at the bottom of the page while files upload.
  let progressBox = null;
  const progress = (text) => {
    if (!text) {
      if (progressBox) progressBox.remove();
      progressBox = null;
      return;
    }
    if (!progressBox) {
      progressBox = document.createElement('div');
      progressBox.setAttribute('role', 'status');
      progressBox.dataset.tavioUpload = '';
      Object.assign(progressBox.style, {
        position: 'fixed', left: '50%', bottom: '1.5rem', transform: 'translateX(-50%)', zIndex: '2147483647',
        padding: '0.5rem 1rem', borderRadius: '0.5rem', background: 'rgba(15,23,42,0.92)', color: '#fff',
        font: '14px sans-serif', maxWidth: '80vw', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis',
      });
      document.body.appendChild(progressBox);
    }
    progressBox.textContent = text;
  };

  // Uploads [{file, path}] into a batch one after another; null when all
  // arrived, else what went wrong.
  const upload = async (id, items, limit, tooLarge) => {
    try {
      for (let i = 0; i < items.length; i++) {
        const it = items[i];
        if (limit > 0 && it.file.size > limit) return { refused: it.path, reason: tooLarge };
        progress(`正在上传文件 ${i + 1}/${items.length}：${it.path}`);
        let res;
        try {
          res = await fetch('/__tavio/upload/' + id + '?path=' + encodeURIComponent(it.path), {
            method: 'POST',
            cache: 'no-store',
            headers: own({ 'Content-Type': 'application/octet-stream' }),
            body: it.file,
          });
        } catch (e) {
          return { failed: true };
        }
        if (!res.ok) return { failed: true };
      }
      return null;
    } finally {
      progress('');
    }
  };

  // A small dialog of the road's own: a question with an optional text field.
  // onOk runs inside the click (so it may open the browser's file chooser);
  // when it answers a promise of a refusal, the dialog stays open and shows
  // the refusal under the field. It joins the page's dialog stack: the focus
  // stays inside, Escape closes it, and the focus goes back when it closes.
  // options: `cancelText` for its 取消, `startOnCancel` to open on it,
  // `detail` for a line under the title, `okSecondary` to draw its button as
  // the lesser choice, and `inner` for a question asked over another (the
  // page is not told of it).
  // A folder the page puts back in the field is shown, not taken: Enter in
  // the field answers only once the user typed there; what they typed is
  // their work, and Escape asks before it is dropped.
  const ask = (title, withField, okText, onOk, options = {}) =>
    new Promise((resolve) => {
      // Styled with the page's own dialog classes, light and dark.
      const d = document.createElement('dialog');
      d.dataset.tavioChoice = '';
      d.className = 'w-[440px] max-w-[90vw] rounded-2xl border border-slate-200 bg-white p-6 text-slate-900 shadow-2xl dark:border-slate-700 dark:bg-ink-900 dark:text-slate-100';
      d.setAttribute('aria-label', title);
      const head = document.createElement('h2');
      head.className = 'text-lg font-semibold';
      head.textContent = title;
      d.appendChild(head);
      if (options.detail) {
        const detail = document.createElement('p');
        detail.className = 'mt-2 break-all text-sm text-slate-600 dark:text-slate-300';
        detail.textContent = options.detail;
        d.appendChild(detail);
      }
      let field = null;
      const said = document.createElement('p');
      said.className = 'mt-2 text-sm text-rose-600 dark:text-rose-300';
      said.setAttribute('role', 'alert');
      said.hidden = true;
      if (withField) {
        field = document.createElement('input');
        field.type = 'text';
        field.className = 'design-input mt-3';
        field.placeholder = '/home/用户名/文件夹';
        field.setAttribute('aria-label', title);
        d.append(field, said);
      }
      const row = document.createElement('div');
      row.className = 'mt-6 flex justify-end gap-2';
      let ended = false;
      let closeLayer = () => {};
      const end = (v) => {
        if (ended) return;
        ended = true;
        if (d.open) d.close();
        d.remove();
        closeLayer();
        if (!options.inner) window.dispatchEvent(new CustomEvent('tavio-choice', { detail: { open: false, chosen: v !== null && v !== '', typed: field ? field.value : '' } }));
        resolve(v);
      };
      // Escape with the user's typing in the field asks first.
      let typedHere = false;
      let shownValue = '';
      let asking = false;
      const leave = async () => {
        if (waiting || asking) return;
        if (!field || !typedHere || field.value === shownValue) return end(null);
        asking = true;
        const drop = await ask('放弃输入的文件夹吗？', false, '放弃修改', null,
          { detail: '已输入：' + field.value.trim(), cancelText: '继续编辑', startOnCancel: true, okSecondary: true, inner: true });
        asking = false;
        if (drop) end(null);
        else if (!ended) field.focus();
      };
      const no = document.createElement('button');
      no.type = 'button';
      no.className = 'design-button-secondary';
      no.textContent = options.cancelText || '取消';
      no.addEventListener('click', () => end(null));
      const ok = document.createElement('button');
      ok.type = 'button';
      ok.className = options.okSecondary ? 'design-button-secondary' : 'design-button-primary';
      ok.textContent = okText;
      let waiting = false;
      const submit = async () => {
        if (waiting || ended) return;
        const v = field ? field.value.trim() : true;
        const pending = onOk ? onOk(v) : null;
        if (!pending || typeof pending.then !== 'function') return end(v);
        waiting = true;
        ok.disabled = true;
        let refusal = '';
        try {
          refusal = await pending;
        } finally {
          waiting = false;
          ok.disabled = false;
        }
        if (!refusal) return end(v);
        said.textContent = refusal;
        said.hidden = false;
        if (field) {
          field.setAttribute('aria-invalid', 'true');
          field.focus();
        }
      };
      ok.addEventListener('click', submit);
      if (field) {
        field.addEventListener('keydown', (ev) => {
          if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229) return;
          ev.preventDefault();
          if (typedHere) submit();
        });
        field.addEventListener('input', () => {
          typedHere = true;
          said.hidden = true;
          field.removeAttribute('aria-invalid');
        });
      }
      row.append(no, ok);
      d.appendChild(row);
      d.addEventListener('cancel', (ev) => {
        ev.preventDefault();
        leave();
      });
      document.body.appendChild(d);
      d.showModal();
      const stack = window.frameDialogs;
      if (stack && typeof stack.open === 'function') {
        closeLayer = stack.open(leave, { box: d, focus: field || (options.startOnCancel ? no : ok) });
      }
      // The page may put back a folder typed before (a move that failed).
      if (!options.inner) window.dispatchEvent(new CustomEvent('tavio-choice', { detail: { open: true, field } }));
      if (field) shownValue = field.value;
      (field || (options.startOnCancel ? no : ok)).focus();
      if (field && field.value) field.select();
    });

  // The browser's own file or folder choice: [{file, path}], or null.
  const pick = (c) =>
    new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.hidden = true;
      if (c.kind === 'files') input.multiple = true;
      if (c.kind === 'folder') input.webkitdirectory = true;
      else if (c.accept) input.accept = c.accept;
      let settled = false;
      const done = (v) => {
        if (settled) return;
        settled = true;
        input.remove();
        resolve(v);
      };
      input.addEventListener('change', () =>
        done(Array.from(input.files || [], (f) => ({ file: f, path: f.webkitRelativePath || f.name }))));
      input.addEventListener('cancel', () => done(null));
      document.body.appendChild(input);
      // A chooser opens only right after a click; when the click is too long
      // ago, the user opens it from the road's own small dialog.
      if (!navigator.userActivation || navigator.userActivation.isActive) {
        input.click();
        return;
      }
      ask(c.title || (c.kind === 'folder' ? '选择文件夹' : '选择文件'), false, c.kind === 'folder' ? '选择文件夹…' : '选择文件…',
        () => input.click()).then((v) => {
        if (v === null) done(null);
      });
    });

  // Answers a choice; resolves with the program's refusal ('' once taken).
  const answerChoice = (id, body) =>
    post('/__tavio/choice/' + id, body).then(
      async (res) => {
        if (res.ok) return '';
        const r = await res.json().catch(() => null);
        return r && typeof r.error === 'string' && r.error ? r.error : '选择未能送达，请重试';
      },
      () => '无法连接本地服务，请重试',
    );

  // Every answer reaches the program, and every refusal the page: a refused
  // folder stays in its dialog with the refusal shown, to be mended or
  // cancelled; refused files end the choice with the refusal as its error.
  const choose = async (c) => {
    if (c.tab && c.tab !== TAB) return;
    const answer = (body) => answerChoice(c.id, body);
    const gone = present();
    try {
      if (c.kind === 'place') {
        let taken = false;
        await ask(c.title || '选择文件夹', true, '确定', (path) =>
          answer({ path }).then((refusal) => {
            taken = !refusal;
            return refusal;
          }));
        if (!taken) await answer({ cancel: true });
        return;
      }
      const chosen = await pick(c);
      if (!chosen || chosen.length === 0) return await answer({ cancel: true });
      // Of a folder, the files the program holds already (by name and size) are not sent again.
      const held = new Set((Array.isArray(c.held) ? c.held : []).map(([name, size]) => name + '\u0000' + size));
      const files = chosen.filter((f) => !held.has(f.file.name + '\u0000' + f.file.size));
      const bad = await upload(c.id, files, Number(c.max_bytes) || 0, c.too_large);
      const refusal = await answer(bad || { files: files.map((f) => f.path), held: chosen.length - files.length });
      if (refusal && !bad) await answer({ refused: '', reason: refusal });
    } finally {
      gone();
    }
  };

  // Every file below a dropped entry, with its path from the entry's name.
  const walk = (entry, path, out) => {
    if (entry.isFile) return new Promise((ok) => entry.file((f) => ok(out.push({ file: f, path })), () => ok()));
    if (!entry.isDirectory) return Promise.resolve();
    const reader = entry.createReader();
    const more = () =>
      new Promise((ok) => reader.readEntries(ok, () => ok([]))).then(async (list) => {
        if (list.length === 0) return;
        for (const child of list) await walk(child, path + '/' + child.name, out);
        return more();
      });
    return more();
  };

  const uploadDrop = async (x, y, entries, plain) => {
    const items = [];
    const files = [];
    if (entries.length) {
      for (const e of entries) {
        items.push(e.name);
        await walk(e, e.name, files);
      }
    } else {
      for (const f of plain) {
        items.push(f.name);
        files.push({ file: f, path: f.name });
      }
    }
    if (files.length === 0) return;
    const batch = await post('/__tavio/drop', {}).then((r) => r.json(), () => null).catch(() => null);
    if (!batch || !batch.ok) return;
    if (await upload(batch.id, files, 0, '')) {
      progress('文件上传失败，请重试');
      setTimeout(() => progress(''), 4000);
      return;
    }
    const done = await post('/__tavio/drop/' + batch.id, { items, files: files.map((f) => f.path) })
      .then((r) => r.json(), () => null)
      .catch(() => null);
    if (done && done.ok) fileDrop(x, y, done.paths);
  };

  // The drop's items are readable only while the event runs.
  const dropped = (ev) => {
    const dt = ev.dataTransfer;
    if (!dt || !Array.from(dt.types || []).includes('Files') || !dropWanted(ev.clientX, ev.clientY)) return;
    const entries = Array.from(dt.items || [], (i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null)).filter(Boolean);
    uploadDrop(ev.clientX, ev.clientY, entries, Array.from(dt.files || [])).catch((e) => console.error(e));
  };

  const deliver = (text) => {
    try {
      const m = JSON.parse(text);
      if (m.choose) choose(m.choose).catch((e) => console.error(e));
      else if (m.drop) fileDrop(m.drop.x, m.drop.y, m.drop.paths);
      else emit(m.name, m.data);
    } catch (e) {
      console.error(e);
    }
  };

  // The program's messages reach every tab of the browser through one event
  // stream (a browser opens only a few connections to one host): the tab that
  // holds the lock reads it, read through fetch so that it carries the key,
  // and passes each message on to the other tabs. When that tab goes, the
  // next one takes over from the last message it got. A reader that stops
  // answering (a tab that hangs or was frozen) is replaced: the other tabs
  // ask it now and then, and before each call, whether it lives, and one
  // that gets no answer takes the lock from it.
  // Sequence numbers only tell a message seen before from a new one; one that
  // jumps far from the last (a forged or garbled one) is not taken as the
  // place to resume from.
  const CHANNEL = 'tavio:events';
  const ASK_EVERY = 2000; // ms without a sign of the reader before asking it
  const ANSWER_WITHIN = 1000; // ms the reader has to answer
  const JUMP = 1024; // the largest step of sequence numbers taken as it comes
  const KEPT = 1024; // the sequence numbers remembered as seen
  let lastSeen = -1; // where this tab's stream resumes: the last message it got
  const seen = new Set();
  const seenOrder = [];
  const resumeAt = (seq) => {
    if (lastSeen < 0 || (seq > lastSeen && seq - lastSeen <= JUMP) || lastSeen - seq > JUMP) lastSeen = seq;
  };
  const take = (seq, text) => {
    if (seen.has(seq)) return false;
    seen.add(seq);
    seenOrder.push(seq);
    if (seenOrder.length > KEPT) seen.delete(seenOrder.shift());
    resumeAt(seq);
    deliver(text);
    return true;
  };
  // Reads until `stop` (when given) is aborted.
  const readStream = (relay, stop) =>
    new Promise((finished) => {
      const stopped = () => !!(stop && stop.aborted);
      let wait = 500;
      const connect = () => {
        if (stopped()) return finished();
        const after = lastSeen >= 0 ? '?after=' + lastSeen : '';
        fetch('/__tavio/events' + after, { cache: 'no-store', headers: own(), signal: stop })
          .then(async (res) => {
            if (res.status === 403) return keyRefused();
            if (!res.ok || !res.body) return;
            wait = 500;
            const reader = res.body.getReader();
            const text = new TextDecoder();
            let buf = '';
            for (;;) {
              const { value, done } = await reader.read();
              if (done || stopped()) return;
              buf += text.decode(value, { stream: true });
              let at;
              while ((at = buf.indexOf('\n\n')) >= 0) {
                const block = buf.slice(0, at);
                buf = buf.slice(at + 2);
                let seq = null;
                let data = null;
                for (const line of block.split('\n')) {
                  if (line.startsWith('id: ')) seq = Number(line.slice(4));
                  else if (line.startsWith('data: ')) {
                    data = line.slice(6);
                    if (seq === null || !Number.isSafeInteger(seq)) deliver(data);
                    else if (take(seq, data) && relay) relay.postMessage({ seq, text: data });
                  }
                }
                // Where the stream starts: the last message before it.
                if (data === null && Number.isSafeInteger(seq)) {
                  resumeAt(seq);
                  if (relay) relay.postMessage({ alive: true, seen: lastSeen });
                }
              }
            }
          })
          .catch(() => {})
          .then(() => {
            if (sentAway) return;
            if (stopped()) return finished();
            setTimeout(connect, wait);
            wait = Math.min(wait * 2, 5000);
          });
      };
      connect();
    });
  let askReader = () => {};
  const listen = () => {
    let channel = null;
    try {
      channel = new BroadcastChannel(CHANNEL);
    } catch (e) {
      channel = null;
    }
    const locks = navigator.locks;
    if (!channel || !locks || typeof locks.request !== 'function') {
      readStream(null);
      return;
    }
    let reading = null; // while this tab reads: the controller that stops it
    let holding = null; // the request of this tab that holds the lock
    let queued = null; // this tab's request for the lock while it waits
    let lastLife = Date.now(); // when the reader last showed that it lives
    let asked = 0; // when the open question to the reader was asked (0: none)
    const request = (options) => {
      const mine = {};
      locks
        .request(CHANNEL, options, () => {
          holding = mine;
          queued = null;
          reading = new AbortController();
          channel.postMessage({ alive: true, seen: lastSeen });
          return readStream(channel, reading.signal);
        })
        .then(undefined, (e) => {
          if (holding === mine) {
            // The lock was taken from this tab (it hung or was frozen): it
            // waits for the lock again as one of the others.
            holding = null;
            reading.abort();
            reading = null;
            lastLife = Date.now();
            wait();
          } else if (!(e && e.name === 'AbortError')) {
            readStream(null);
          }
        });
    };
    const wait = () => {
      queued = new AbortController();
      request({ signal: queued.signal });
    };
    const steal = () => {
      if (reading) return;
      if (queued) queued.abort();
      queued = null;
      request({ steal: true });
    };
    const alive = () => {
      lastLife = Date.now();
      asked = 0;
    };
    const ask = () => {
      if (reading || asked) return;
      asked = Date.now();
      channel.postMessage({ ask: true });
    };
    askReader = ask;
    channel.onmessage = (ev) => {
      const m = ev.data;
      if (!m || typeof m !== 'object') return;
      if (m.ask) {
        if (reading) channel.postMessage({ alive: true, seen: lastSeen });
        else if (!asked) asked = Date.now(); // another tab's question is this tab's too
        return;
      }
      if (m.alive) {
        // The reader's place is this tab's too: it passed on all it got.
        if (!reading && Number.isSafeInteger(m.seen) && m.seen >= 0) resumeAt(m.seen);
        return alive();
      }
      // The reader trusts its own stream.
      if (reading || !Number.isSafeInteger(m.seq) || typeof m.text !== 'string') return;
      alive();
      take(m.seq, m.text);
    };
    // Of the tabs left without an answer the first takes the lock; the
    // others hear from it before their own time is up.
    const slack = Math.floor(Math.random() * 500);
    const check = () => {
      if (sentAway) return;
      const now = Date.now();
      if (!reading) {
        if (asked && now - asked >= ANSWER_WITHIN + slack) {
          asked = 0;
          steal();
        } else if (!asked && now - lastLife >= ASK_EVERY) {
          ask();
        }
      }
      setTimeout(check, 250);
    };
    wait();
    check();
  };

  // While a choice of this tab is open, the tab holds a stream of its own,
  // so that the program learns when the tab goes away.
  const present = () => {
    const stop = new AbortController();
    const hold = () => {
      if (stop.signal.aborted || sentAway) return;
      fetch('/__tavio/present', { cache: 'no-store', headers: own(), signal: stop.signal })
        .then(async (res) => {
          if (!res.ok || !res.body) return;
          const reader = res.body.getReader();
          while (!(await reader.read()).done);
        })
        .catch(() => {})
        .then(() => setTimeout(hold, 500));
    };
    hold();
    return () => stop.abort();
  };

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
  const dropWanted = (x, y) => {
    if (!dropHandler) return false;
    if (!dropTargetsOnly) return true;
    const el = document.elementFromPoint(x, y);
    return !!(el && el.closest('[data-file-drop-target]'));
  };
  const fileDrop = (x, y, paths) => {
    if (!Array.isArray(paths) || paths.length === 0 || !dropWanted(x, y)) return;
    dropHandler(x, y, paths.slice());
  };
  const stopDefault = (ev) => {
    if (ev.dataTransfer && Array.from(ev.dataTransfer.types || []).includes('Files')) ev.preventDefault();
  };
  document.addEventListener('dragover', stopDefault, true);
  document.addEventListener('drop', stopDefault, true);
  if (HTTP) document.addEventListener('drop', (ev) => dropped(ev), true);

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

  if (HTTP) listen();

  // Media on the desktop: the web view plays video only over HTTP, so local
  // media addresses of media elements go to the loopback media port. On the
  // browser road media and image addresses get the media capability.
  if (CFG.mediaBase) {
    const base = HTTP ? CFG.mediaBase + mediaCap : CFG.mediaBase;
    const families = ['/media/', '/hot-cover/', '/creation-image/'];
    const toPort = (value) => {
      if (typeof value !== 'string') return value;
      let path = value;
      if (path.startsWith(location.origin + '/')) path = path.slice(location.origin.length);
      for (const f of families) if (path.startsWith(f)) return base + path;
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
    // Page code may also read a local address itself (a reference image).
    if (HTTP) {
      const pageFetch = window.fetch;
      window.fetch = function (input, init) {
        if (typeof input === 'string' || input instanceof URL) input = toPort(String(input));
        else if (input instanceof Request && toPort(input.url) !== input.url) input = new Request(toPort(input.url), input);
        return pageFetch.call(this, input, init);
      };
    }
    wrap(HTMLMediaElement.prototype, 'src');
    wrap(HTMLSourceElement.prototype, 'src');
    wrap(HTMLVideoElement.prototype, 'poster');
    if (HTTP) wrap(HTMLImageElement.prototype, 'src');
    const isMedia = (el) =>
      el instanceof HTMLMediaElement || el instanceof HTMLSourceElement || (HTTP && el instanceof HTMLImageElement);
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
      node.querySelectorAll && node.querySelectorAll(HTTP ? 'video,audio,source,img' : 'video,audio,source').forEach(fix);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') scan(r.target);
        else r.addedNodes.forEach(scan);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src', 'poster'] });
  }
})();
