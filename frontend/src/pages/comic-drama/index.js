// The comic-drama pages: the library of comic-drama projects and the project
// page on which a series is written, each episode is scripted, split into
// shots, made in Doubao windows and composed.
import { formatHeat } from '../../shared/heat.js';

export { formatHeat };
import { demoHotDrama } from '../../shared/demos.js';
import { appState, copyInPage, keepPromptOnClipboard, readErrorMessage } from '../../frame/main.js';
import { hasView } from '../../frame/views.js';
import { recordEdits, dropEdits, askLeaving, newItemId } from '../../shared/edits.js';

export const SEGMENT_MAX = 60;
const ZOOM_KEY = 'tavio-doubao-zoom';
const ZOOM_MIN = 0.5;
const ZOOM_MAX = 1.5;
const MAX_EPISODES = 30;
// The program's model steps, named as the page names the actions that start them.
const stepActions = { series: '写系列与剧本', episode: '写下一集', storyboard: '拆分镜', merge: '合并提示词' };
// The program's answer for a project that is no longer there.
const PROJECT_GONE = '项目不存在';

// ---- pure helpers ----

export function shotPrompt(shot) {
  const p = String((shot && shot.prompt) || '').trim();
  if (p) return p;
  return [shot && shot.image_prompt, shot && shot.video_prompt]
    .map((x) => String(x || '').trim())
    .filter((x) => x)
    .join('。');
}

export function segmentsFit(ep) {
  const segs = (ep && ep.segments) || [];
  const shots = (ep && ep.shots) || [];
  if (!segs.length) return false;
  const ids = [];
  for (const s of segs) {
    if (!s.shot_ids || !s.shot_ids.length) return false;
    ids.push(...s.shot_ids);
  }
  return ids.length === shots.length && ids.every((id, i) => shots[i].id === id);
}

// The units that receive clips: segments when they fit, else shots.
export function units(ep) {
  if (segmentsFit(ep)) return ep.segments.map((s, i) => ({ kind: 'segment', index: i, item: s }));
  return ((ep && ep.shots) || []).map((s, i) => ({ kind: 'shot', index: i, item: s }));
}

export function estimateSegments(shots) {
  let n = 0;
  let sum = 0;
  for (const s of shots || []) {
    const d = Number(s.duration_seconds) || 0;
    if (n === 0 || sum + d > SEGMENT_MAX) {
      n += 1;
      sum = 0;
    }
    sum += d;
  }
  return n;
}

export function shotRange(ep, seg) {
  const ids = (ep.shots || []).map((s) => s.id);
  const first = ids.indexOf(seg.shot_ids[0]) + 1;
  const last = ids.indexOf(seg.shot_ids[seg.shot_ids.length - 1]) + 1;
  return first === last ? `镜头 ${first}` : `镜头 ${first}-${last}`;
}


const DIRECTION_TAGS = ['画面', '镜头', '旁白', '音效', '字幕', '转场', '特写', '内心'];

export function parseScript(text) {
  const blocks = [];
  for (const raw of String(text || '').split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const heading = line.match(/^【(.*)】$/) || line.match(/^\[(.*)\]$/);
    if (heading) {
      const inner = heading[1];
      const m = inner.match(/^(场景[一二三四五六七八九十百零〇\d]+)[：:·\s](.*)$/);
      blocks.push(m ? { type: 'scene', number: m[1], place: m[2].trim() } : { type: 'scene', number: inner, place: '' });
      continue;
    }
    const d = line.match(/^([^：:，。！？\s]{1,14})[：:](.+)$/u);
    if (d && d[2].trim()) {
      const name = d[1].replace(/[（(][^）)]*[）)]/g, '');
      if (DIRECTION_TAGS.includes(name)) blocks.push({ type: 'direction', tag: name, text: d[2].trim() });
      else blocks.push({ type: 'dialogue', speaker: d[1], text: d[2].trim() });
      continue;
    }
    blocks.push({ type: 'direction', tag: '', text: line });
  }
  return blocks;
}

export function scriptFacts(text) {
  const blocks = parseScript(text);
  return {
    scenes: blocks.filter((b) => b.type === 'scene').length,
    lines: blocks.filter((b) => b.type === 'dialogue').length,
    chars: Array.from(String(text || '')).filter((c) => !/\s/.test(c)).length,
  };
}

export function seriesText(doc) {
  const s = doc.series || {};
  const out = [];
  out.push(`《${s.title || ''}》`);
  out.push([s.genre, s.style].filter((x) => x).join(' · '));
  out.push(s.logline || '');
  out.push('', '【世界观】', s.world || '');
  out.push('', '【人物】');
  for (const c of s.characters || []) out.push([c.name, c.role, c.look, c.personality].filter((x) => x).join('，'));
  out.push('', '【分集大纲】');
  (s.outline || []).forEach((o, i) => {
    out.push(`第 ${i + 1} 集 ${o.title || ''}：${o.summary || ''}${o.hook ? `（悬念：${o.hook}）` : ''}`);
  });
  for (const ep of doc.episodes || []) out.push('', `【第 ${ep.number} 集 ${ep.title || ''}】`, ep.script || '');
  return out.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

export function allPrompts(ep) {
  const parts = [];
  if (segmentsFit(ep)) {
    ep.segments.forEach((s, i) => {
      parts.push(`片段 ${i + 1}（${shotRange(ep, s)}，${s.duration_seconds} 秒）\n${s.prompt || ''}`);
    });
  } else {
    (ep.shots || []).forEach((s, i) => {
      parts.push(`镜头 ${i + 1}（${s.duration_seconds} 秒）${s.scene || ''}\n${shotPrompt(s)}`);
    });
  }
  return parts.join('\n\n');
}

function clipCount(ep) {
  return units(ep).filter((u) => u.item.clip_asset_id).length;
}

// The first unfinished step of an episode.
export function firstStep(ep) {
  if (!ep.shots || !ep.shots.length) return 'script';
  if (clipCount(ep) < units(ep).length) return 'make';
  return 'final';
}

// The Doubao zoom within its range, in hundredths.
export function clampZoom(z) {
  const n = Number(z);
  if (!Number.isFinite(n)) return 0.75;
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n)) * 100) / 100;
}

// Makes target hold what source holds, keeping target's own objects and
// arrays where both have one (the page's drawn fields write into them).
function assignInPlace(target, source) {
  const inner = (a, b) => a && b && typeof a === 'object' && typeof b === 'object' && Array.isArray(a) === Array.isArray(b);
  if (Array.isArray(target)) {
    source.forEach((v, i) => {
      if (inner(target[i], v)) assignInPlace(target[i], v);
      else target[i] = deepCopy(v);
    });
    target.length = source.length;
    return;
  }
  for (const k of Object.keys(target)) if (!(k in source)) delete target[k];
  for (const [k, v] of Object.entries(source)) {
    if (inner(target[k], v)) assignInPlace(target[k], v);
    else if (JSON.stringify(target[k]) !== JSON.stringify(v)) target[k] = deepCopy(v);
  }
}

function deepCopy(v) {
  return JSON.parse(JSON.stringify(v === undefined ? null : v));
}

// ---- the page ----

export function createHotDrama(ctx) {
  const root = () => document.getElementById('page-hot-home');
  let st = null;
  let watcher = null;
  let releaseWindow = null;

  const live = (epoch) => st && st.epoch === epoch && ctx.epoch === epoch && appState.currentView === 'hot-home';
  // True while the opening `s` is still the page shown: every continuation
  // after an await checks it before it touches the page.
  const alive = (s) => !!s && st === s && live(s.epoch);

  function draftFrom(detail) {
    const d = detail.document || {};
    return { request: d.request || '', series: d.series ? deepCopy(d.series) : null, episodes: deepCopy(d.episodes || []) };
  }

  function episode(n) {
    return (st.draft.episodes || []).find((e) => e.number === n);
  }
  function storedEpisode(n) {
    return ((st.detail.document || {}).episodes || []).find((e) => e.number === n);
  }

  // The project's document as one record of the request, the series and
  // each episode by its number.
  // The series is kept part by part (剧名, 题材, 人物…), so that only the
  // parts the user changed are ever sent.
  const EPISODE = 'episode:';
  const SERIES = 'series:';
  function recordFrom(draft) {
    const out = { request: draft.request, series: !!draft.series };
    for (const [k, v] of Object.entries(draft.series || {})) out[SERIES + k] = v;
    for (const ep of draft.episodes || []) out[EPISODE + ep.number] = ep;
    return out;
  }
  const partsOf = (record, prefix) => Object.keys(record).filter((k) => k.startsWith(prefix));
  function draftOf(record) {
    const episodes = partsOf(record, EPISODE).map((k) => record[k]);
    const series = record.series ? Object.fromEntries(partsOf(record, SERIES).map((k) => [k.slice(SERIES.length), record[k]])) : null;
    return deepCopy({ request: record.request || '', series, episodes });
  }
  const storedRecord = (detail) => recordFrom(draftFrom(detail));

  // What the user changed in the draft is saved on the user's word (or
  // before a step): only the parts changed, onto the document as stored now,
  // so a series or an episode another tab saved or wrote meanwhile stays.
  const editsKey = (s) => `hot:${s.id}`;
  // Only what the user changed is sent, beside each part as the user began
  // from it: the program puts it onto the document as stored at that moment
  // (a 题材, a 人物, an outline row or an episode another tab saved stays) and
  // refuses a part another tab changed too since this tab read it.
  function editOf(changes, from) {
    const edit = {};
    if ('request' in changes) {
      edit.request = changes.request;
      if (typeof from.request === 'string') edit.request_from = from.request;
    }
    const series = Object.keys(changes).filter((k) => k.startsWith(SERIES));
    if (series.length) {
      edit.series_changes = {};
      edit.series_from = {};
      for (const k of series) {
        edit.series_changes[k.slice(SERIES.length)] = changes[k];
        if (from[k] !== undefined) edit.series_from[k.slice(SERIES.length)] = from[k];
      }
    }
    const episodes = Object.keys(changes).filter((k) => k.startsWith(EPISODE));
    if (episodes.length) {
      edit.changed_episodes = episodes.map((k) => changes[k]);
      edit.episodes_from = episodes.map((k) => from[k]).filter((x) => x && typeof x === 'object');
    }
    return edit;
  }
  function edits(s) {
    return recordEdits(editsKey(s), {
      save: async (changes, known, onto, sent) => {
        const doc = await ctx.api().SaveHotDrama(s.id, editOf(changes, sent.from));
        // An item changed here that another tab deleted meanwhile was not
        // stored: its change stays on its own row.
        for (const x of (doc && doc.not_stored) || []) sent.leftOut(x.part, x.id);
        if (s.detail) s.detail.document = doc;
        return storedRecord({ document: doc });
      },
      // Read after a refusal: what the refusal stood against.
      reload: async () => {
        const detail = await ctx.api().GetHotDrama(s.id);
        if (s.detail && detail && detail.document) s.detail.document = detail.document;
        return storedRecord(detail || {});
      },
      onChange: () => {
        if (alive(s)) paintSave(s);
      },
      word: true,
    });
  }
  const unsaved = (s) => !!s && edits(s).unsaved;

  // The parts a change on the tab shown can touch, as recordFrom has them:
  // the series tab's, or the episode's own, so that a key costs the part
  // typed in, not the document.
  function shownParts(draft) {
    const ep = st.tab !== 'series' ? episode(st.tab) : null;
    if (ep) return { [EPISODE + ep.number]: ep };
    return recordFrom({ ...draft, episodes: [] });
  }
  function touch() {
    const e = edits(st);
    const record = shownParts(st.draft);
    // An item set aside that the user deleted from the list is let go.
    for (const [k, x] of [...e.aside]) {
      const list = x.id ? goneList(st.draft, x.field) : null;
      if (Array.isArray(list) && !list.some((item) => item && item.id === x.id)) e.dismiss(k);
    }
    for (const [key, value] of Object.entries(record)) e.set(key, withoutGone(e, key, value));
  }

  // ---- changes refused for good ----
  //
  // An item another tab deleted while it was changed here (a character, an
  // outline row, a shot) stays in the draft, on its own row, marked with
  // the refusal, until the user drops it or keeps it as a new item; it is
  // never part of what is saved, so every other change is.
  const goneKey = (key, id) => key + '#' + id;
  // The draft's list an item set aside under key belongs to.
  function goneList(draft, key) {
    if (key.startsWith(SERIES)) return draft.series ? draft.series[key.slice(SERIES.length)] : null;
    if (!key.startsWith(EPISODE)) return null;
    const ep = (draft.episodes || []).find((x) => EPISODE + x.number === key);
    return ep ? ep.shots : null;
  }
  // A part's value without the items set aside.
  function withoutGone(e, key, value) {
    if (!e.aside.size || !value || typeof value !== 'object') return value;
    const keep = (list) => list.filter((x) => !(x && x.id && e.aside.has(goneKey(key, x.id))));
    if (Array.isArray(value)) return keep(value);
    if (Array.isArray(value.shots)) return { ...value, shots: keep(value.shots) };
    return value;
  }
  // Puts the items set aside into the draft, each after the item before it
  // (the draft's own copy kept where it still holds one: it has the newest typing).
  function withGone(s, draft) {
    for (const x of edits(s).aside.values()) {
      if (!x.id) continue;
      const list = goneList(draft, x.field);
      if (!Array.isArray(list)) continue;
      const had = list.find((item) => item && item.id === x.id);
      if (had) {
        x.value = had;
        continue;
      }
      const at = x.after ? list.findIndex((item) => item && item.id === x.after) + 1 : 0;
      list.splice(at, 0, x.value);
    }
    return draft;
  }
  function dropGone(draft, e) {
    for (const x of e.aside.values()) {
      const list = x.id ? goneList(draft, x.field) : null;
      const at = Array.isArray(list) ? list.indexOf(x.value) : -1;
      if (at >= 0) list.splice(at, 1);
    }
  }
  // The refusal on a row whose item is gone: the sentence, "放弃这项修改"
  // and, where the list takes new items, "保留为新的一项".
  function goneMark(row, key, item, prefix) {
    const e = edits(st);
    const x = item && item.id ? e.aside.get(goneKey(key, item.id)) : null;
    if (!x) return row;
    // The row's item is the draft's, typed into from now on.
    x.value = item;
    row.dataset.refused = 'true';
    const mark = text('div', 'col-span-full flex flex-wrap items-center gap-2 text-sm text-amber-700 dark:text-amber-300');
    const line = text('span', '', x.sentence);
    line.setAttribute('role', 'status');
    mark.appendChild(line);
    mark.appendChild(ctx.button('放弃这项修改', () => {
      const list = goneList(st.draft, key) || [];
      if (list.includes(item)) list.splice(list.indexOf(item), 1);
      e.dismiss(goneKey(key, item.id));
      paint();
    }));
    mark.appendChild(editButton('保留为新的一项', () => {
      e.dismiss(goneKey(key, item.id));
      item.id = newItemId(prefix);
      touch();
      paint();
    }, 'primary'));
    row.appendChild(mark);
    return row;
  }

  // The clips of the shots and segments as stored in fresh, taken into the
  // draft (a clip is chosen or cleared by its own call, never typed).
  function takeClips(s, fresh) {
    const clips = new Map();
    for (const ep of (fresh.document || {}).episodes || []) {
      for (const x of (ep.shots || []).concat(ep.segments || [])) clips.set(x.id, [x.clip_asset_id, x.clip_source]);
    }
    for (const ep of s.draft.episodes || []) {
      for (const item of (ep.shots || []).concat(ep.segments || [])) {
        const c = clips.get(item.id);
        if (c) [item.clip_asset_id, item.clip_source] = c;
      }
    }
  }

  // A fresh stored copy came while the draft holds unsaved changes: the parts
  // of the series the user did not change take what is stored now, in place,
  // so that the fields drawn from the draft stay wired to it.
  function rebaseSeries(s) {
    const series = s.draft && s.draft.series;
    const now = draftOf(edits(s).work).series;
    if (!series || !now) return;
    dropGone(s.draft, edits(s));
    assignInPlace(series, now);
    withGone(s, s.draft);
  }

  // The save button tells what is stored: "保存修改" while a change is not
  // saved, "正在保存…" while it is being saved, "已保存" only when nothing shown is unsaved.
  // A change refused and kept on the page (typing kept pending, or an item
  // set aside) is not stored: the button never reads "已保存" over it.
  function saveText(s) {
    const e = edits(s);
    return e.state === 'saving' ? '正在保存…' : e.unsaved || e.aside.size ? '保存修改' : '已保存';
  }
  function paintSave(s) {
    const b = document.getElementById('hot-save');
    if (!b) return;
    const text = saveText(s);
    if (b.textContent !== text) b.textContent = text;
    if (b.dataset.recordLocked === 'true' || b.dataset.running === 'true') return;
    const usable = edits(s).unsaved || edits(s).aside.size > 0;
    b.dataset.unavailable = String(!usable);
    b.disabled = !usable;
  }

  async function save(quiet) {
    const s = st;
    if (!s) return true;
    const e = edits(s);
    // An item refused for good is drawn with its refusal, its row brought
    // into view with the focus on the refusal: what to do with the kept
    // row is the user's next step (Tab reaches its buttons).
    const showRefused = () => {
      if (!e.aside.size || !alive(s)) return;
      paint();
      const refused = root() && root().querySelector('[data-refused="true"]');
      const line = refused && refused.querySelector('[role="status"]');
      if (line) {
        line.tabIndex = -1;
        line.focus({ preventScroll: true });
        refused.scrollIntoView({ block: 'nearest' });
      }
    };
    if (!e.unsaved) {
      // 保存修改 over a refused item only: nothing to send, the row shown.
      if (!quiet) showRefused();
      return true;
    }
    if (!(await e.flush())) {
      showRefused();
      throw new Error(e.failure || '保存失败，修改已保留');
    }
    // The draft drawn anew from what is stored (new shots get their ids),
    // unless the user changed it again meanwhile.
    if (!e.unsaved) s.draft = withGone(s, draftOf(e.stored));
    if (!quiet && alive(s)) ctx.toast('已保存');
    return true;
  }

  // Reads the detail of opening `s` again; false when the page was left meanwhile.
  async function reread(s = st) {
    if (!s) return false;
    const detail = await ctx.api().GetHotDrama(s.id);
    if (!alive(s)) return false;
    s.detail = detail;
    edits(s).adopt(storedRecord(detail));
    if (!unsaved(s)) s.draft = withGone(s, draftFrom(detail));
    else {
      rebaseSeries(s);
      takeClips(s, detail);
    }
    return true;
  }

  // Why the project's content cannot be changed now: a model step or the
  // episode's composition runs on it.
  function lockReason(s) {
    if (s.busy) return `正在${s.busyAction}，完成后才能修改`;
    if (((s.detail && s.detail.job) || {}).running) return '正在合成本集，合成结束后才能修改';
    return '';
  }
  // The model step the program says runs on the project (started in another
  // tab, or before a reload), as the page names its own.
  function stepReason(s) {
    const action = stepActions[(s.detail && s.detail.step) || ''];
    return action ? `正在${action}，完成后才能修改` : '';
  }
  function syncLock(s) {
    const e = edits(s);
    const why = lockReason(s);
    if (why && (!e.locked || e.lockReason !== why)) e.lock(why);
    else if (!why && e.locked) e.unlock();
    ctx.kit.followSteps(e, [stepReason(s)]);
  }

  // One model step at a time; `run` gets the opening it was started on. The
  // step's result is stored by the program even when the page was left; the
  // page then only drops the answer. True when it finished on the shown page.
  // While it runs, the content is locked (nothing to type into that its
  // result would replace); the draft, saved before it starts, is then
  // replaced by the result.
  async function modelAction(label, busyText, run) {
    const s = st;
    if (!s || s.busy) return false;
    s.busy = busyText;
    s.busyAction = label;
    const e = edits(s);
    // What was changed just before is saved first; then nothing changes
    // the document until the step's result is in.
    const saved = e.lock(lockReason(s));
    paint();
    try {
      if (!(await saved)) throw new Error(e.failure || '保存失败，修改已保留');
      if (!alive(s)) return false;
      s.draft = withGone(s, draftOf(e.stored));
      await run(s);
      if (!(await reread(s))) return false;
      ctx.toast(label + '完成');
      return true;
    } catch (err) {
      if (alive(s)) throw err;
      return false;
    } finally {
      s.busy = '';
      s.busyAction = '';
      syncLock(s);
      if (alive(s)) paint();
    }
  }

  function text(tag, className, value) {
    return ctx.el(tag, className, value);
  }

  // A model button: unavailable while any model action runs; the buttons of
  // the running action (`actionLabel`) show its busy text.
  function modelButton(caption, actionLabel, action, kind) {
    const b = ctx.button(caption, action, kind, true);
    b.disabled = !!st.busy || !!stepReason(st);
    if (st.busy && st.busyAction === actionLabel) b.textContent = st.busy;
    return b;
  }
  // A button that changes the content: locked with it while a model step runs.
  function editButton(caption, action, kind) {
    const b = ctx.button(caption, action, kind);
    b.dataset.edit = 'true';
    return b;
  }
  const nextLabel = () => `写第${(st.draft.episodes || []).length + 1}集`;

  // A row of a list: it carries its item's id, by which a redraw keeps the
  // field the user types in, and its focus, with that item. Until an item
  // has an id the row has none, and its fields are known by their order.
  function itemRow(row, item) {
    if (item && item.id) row.dataset.itemId = String(item.id);
    return row;
  }

  function input(label, value, limit, change, area) {
    const wrap = document.createElement('label');
    wrap.className = 'block text-sm';
    wrap.appendChild(text('span', 'mb-1 block text-slate-600 dark:text-slate-300', label));
    const i = document.createElement(area ? 'textarea' : 'input');
    i.className = area ? 'design-input h-28' : 'design-input';
    i.maxLength = limit;
    i.value = value || '';
    i.addEventListener('input', () => {
      change(i.value);
      touch();
    });
    wrap.appendChild(i);
    return wrap;
  }

  // ---- header and tabs ----

  function header() {
    const bar = text('div', 'flex items-center gap-3');
    bar.appendChild(ctx.button('返回', () => ctx.route(st.ret)));
    bar.appendChild(text('h2', 'flex-1 text-xl font-semibold', (st.detail.project || {}).title || '漫剧项目'));
    const saveBtn = ctx.button(saveText(st), () => save(false).then(paint), 'primary');
    saveBtn.id = 'hot-save';
    const usable = unsaved(st) || edits(st).aside.size > 0;
    saveBtn.disabled = !usable;
    saveBtn.dataset.unavailable = String(!usable);
    saveBtn.dataset.edit = 'true';
    bar.appendChild(saveBtn);
    // Deleting the project is locked with its content while a step runs on it.
    bar.appendChild(
      editButton('删除项目', async () => {
        const s = st;
        const name = (s.detail.project || {}).title || '';
        const sure = await ctx.confirm('删除项目', `确定删除「${name}」吗？设定、剧本、分镜和视频会一起删除，无法恢复。`, { destructive: true });
        if (!sure || !alive(s)) return;
        await ctx.api().DeleteProject(s.id);
        dropEdits(editsKey(s));
        await ctx.refreshStats();
        if (alive(s)) await ctx.route(s.ret);
      }, 'danger'),
    );
    return bar;
  }

  function tabs() {
    const row = text('div', 'mt-4 flex flex-wrap gap-2');
    const tab = (label, key) => {
      const b = ctx.button(label, () => {
        st.tab = key;
        if (key !== 'series') st.step = firstStep(episode(key));
        paint();
      }, st.tab === key ? 'primary' : 'secondary');
      row.appendChild(b);
    };
    tab('系列设定', 'series');
    for (const ep of st.draft.episodes || []) {
      const stored = storedEpisode(ep.number);
      tab(`第 ${ep.number} 集${stored && stored.output ? ' ✓' : ''}`, ep.number);
    }
    if (st.draft.series && (st.draft.episodes || []).length < MAX_EPISODES && (st.draft.episodes || []).length > 0) {
      const next = (st.draft.episodes || []).length + 1;
      row.appendChild(modelButton(`写第 ${next} 集`, nextLabel(), () => writeNext(), 'secondary'));
    }
    return row;
  }

  async function writeNext() {
    const s = st;
    const next = (s.draft.episodes || []).length + 1;
    if (!(await modelAction(nextLabel(), 'AI 正在写…', (x) => ctx.api().GenerateHotDramaEpisode(x.id)))) return;
    const eps = s.draft.episodes || [];
    const last = eps[eps.length - 1];
    if (last) {
      s.tab = last.number;
      s.step = 'script';
      paint();
    }
  }

  // ---- series ----

  function seriesTab() {
    const box = text('div', 'mt-4 space-y-4');
    const topic = (st.detail.document || {}).topic || {};
    const card = text('div', 'rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    card.appendChild(text('span', 'rounded-full bg-blue-600 px-2 py-0.5 text-xs text-white', topic.id ? '抖音热搜' : '我的题材'));
    card.appendChild(text('div', 'mt-2 font-semibold', topic.word || ''));
    if (topic.hot_value) card.appendChild(text('div', 'text-sm text-slate-500', '热度 ' + formatHeat(topic.hot_value)));
    if (topic.title) {
      card.appendChild(text('div', 'mt-2 text-sm', `AI 选题：《${topic.title}》${topic.genre ? ' · ' + topic.genre : ''}`));
      if (topic.logline) card.appendChild(text('div', 'text-sm', topic.logline));
      if (topic.hook) card.appendChild(text('div', 'text-sm', '开场钩子：' + topic.hook));
      if ((topic.episodes || []).length) {
        const ol = text('ol', 'mt-1 list-decimal pl-5 text-sm');
        for (const e of topic.episodes) ol.appendChild(text('li', '', e));
        card.appendChild(ol);
      }
    }
    box.appendChild(card);
    box.appendChild(input('补充要求（选填，AI 写的时候会照着做）', st.draft.request, 500, (v) => (st.draft.request = v), true));
    const has = !!st.draft.series;
    box.appendChild(modelButton(has ? '重新生成系列与第 1 集' : 'AI 写系列与剧本', '写系列与剧本', async () => {
      if (has && !(await ctx.confirm('重新生成', '会替换现在的设定和所有剧集，连同分镜和视频。确定重新生成吗？', { destructive: true }))) return;
      await modelAction('写系列与剧本', 'AI 正在写…', (x) => ctx.api().GenerateHotDrama(x.id));
    }, 'primary'));
    if (!has) {
      box.appendChild(text('p', 'text-sm text-slate-500', '还没有系列设定。写下补充要求（可不写），点「AI 写系列与剧本」。'));
      return box;
    }
    const s = st.draft.series;
    const grid = text('div', 'grid grid-cols-2 gap-3');
    grid.appendChild(input('剧名', s.title, 30, (v) => (s.title = v)));
    grid.appendChild(input('题材', s.genre, 12, (v) => (s.genre = v)));
    grid.appendChild(input('画风', s.style, 60, (v) => (s.style = v)));
    grid.appendChild(input('卖点', s.logline, 120, (v) => (s.logline = v)));
    box.appendChild(grid);
    box.appendChild(input('世界观', s.world, 2000, (v) => (s.world = v), true));
    box.appendChild(text('h3', 'font-semibold', '人物'));
    (s.characters || []).forEach((c, i) => {
      const row = text('div', 'grid grid-cols-5 items-end gap-2');
      itemRow(row, c);
      goneMark(row, SERIES + 'characters', c, 'char');
      row.appendChild(input('名字', c.name, 20, (v) => (c.name = v)));
      row.appendChild(input('身份', c.role, 80, (v) => (c.role = v)));
      row.appendChild(input('外形', c.look, 200, (v) => (c.look = v)));
      row.appendChild(input('性格', c.personality, 80, (v) => (c.personality = v)));
      row.appendChild(editButton('删除', () => {
        s.characters.splice(i, 1);
        touch();
        paint();
      }));
      box.appendChild(row);
    });
    box.appendChild(editButton('添加人物', () => {
      s.characters = (s.characters || []).concat([{ id: newItemId('char'), name: '', role: '', look: '', personality: '' }]);
      touch();
      paint();
    }));
    box.appendChild(text('h3', 'font-semibold', '分集大纲'));
    (s.outline || []).forEach((o, i) => {
      const row = text('div', 'grid grid-cols-4 items-end gap-2');
      itemRow(row, o);
      goneMark(row, SERIES + 'outline', o, 'outline');
      row.appendChild(text('span', 'text-sm', `第 ${i + 1} 集`));
      row.appendChild(input('标题', o.title, 30, (v) => (o.title = v)));
      row.appendChild(input('梗概', o.summary, 200, (v) => (o.summary = v)));
      row.appendChild(input('悬念', o.hook, 80, (v) => (o.hook = v)));
      row.appendChild(editButton('删除', () => {
        s.outline.splice(i, 1);
        touch();
        paint();
      }));
      box.appendChild(row);
    });
    box.appendChild(editButton('添加一集', () => {
      s.outline = (s.outline || []).concat([{ id: newItemId('outline'), title: '', summary: '', hook: '' }]);
      touch();
      paint();
    }));
    const actions = text('div', 'flex gap-2');
    if ((st.draft.episodes || []).length) {
      actions.appendChild(ctx.button('去第 1 集', () => {
        st.tab = st.draft.episodes[0].number;
        st.step = firstStep(st.draft.episodes[0]);
        paint();
      }, 'primary'));
    }
    actions.appendChild(ctx.button('复制设定和剧本', async () => {
      await copyInPage(seriesText(st.draft));
      ctx.toast('已复制');
    }));
    box.appendChild(actions);
    return box;
  }

  // ---- episode steps ----

  function stepsBar(ep) {
    const stored = storedEpisode(ep.number) || {};
    const n = (ep.shots || []).length;
    const items = [
      ['script', '剧本', String(ep.script || '').trim() ? '已写好' : '待写'],
      ['shots', '分镜', n ? `${n} 个镜头` : '待拆分'],
      ['make', '豆包出片', `${clipCount(ep)}/${units(ep).length}`],
      ['final', '成片', stored.output ? '已合成' : '—'],
    ];
    const row = text('div', 'mt-4 flex flex-wrap gap-2');
    items.forEach(([key, label, state], i) => {
      const b = ctx.button(`${i + 1} ${label} · ${state}`, () => {
        st.step = key;
        paint();
      }, st.step === key ? 'primary' : 'secondary');
      if ((key === 'make' || key === 'final') && !n) {
        b.disabled = true;
        b.dataset.unavailable = 'true';
      }
      row.appendChild(b);
    });
    return row;
  }

  function countControl() {
    const row = text('div', 'flex items-center gap-2 text-sm');
    row.appendChild(ctx.button('自动', () => {
      st.countMode = 'auto';
      paint();
    }, st.countMode === 'auto' ? 'primary' : 'secondary'));
    row.appendChild(ctx.button('自定义', () => {
      st.countMode = 'custom';
      paint();
    }, st.countMode === 'custom' ? 'primary' : 'secondary'));
    if (st.countMode === 'auto') {
      row.appendChild(text('span', 'text-slate-500', 'AI 按剧本决定'));
    } else {
      row.appendChild(ctx.button('−', () => {
        st.count = Math.max(1, st.count - 1);
        paint();
      }));
      row.appendChild(text('span', 'font-medium', `${st.count} 个镜头`));
      row.appendChild(ctx.button('+', () => {
        st.count = Math.min(24, st.count + 1);
        paint();
      }));
      row.appendChild(text('span', 'text-slate-500', `约 ${st.count * 5} 秒`));
    }
    return row;
  }

  function splitButton(ep) {
    const has = (ep.shots || []).length > 0;
    return modelButton(has ? '重新拆分镜' : 'AI 拆分镜', '拆分镜', async () => {
      if (has && !(await ctx.confirm('重新拆分镜', '现有镜头会被替换，已做好的视频不再使用（文件仍保留）。确定重新拆分吗？', { destructive: true }))) return;
      const s = st;
      const wanted = s.countMode === 'auto' ? 0 : s.count;
      if (!(await modelAction('拆分镜', 'AI 正在拆分镜…', (x) => ctx.api().GenerateHotDramaStoryboard(x.id, ep.number, wanted)))) return;
      s.step = 'shots';
      paint();
    }, 'primary');
  }

  function scriptStep(ep) {
    const box = text('div', 'mt-4 space-y-3');
    box.appendChild(input('本集标题', ep.title, 60, (v) => (ep.title = v)));
    const f = scriptFacts(ep.script);
    box.appendChild(text('div', 'text-sm text-slate-500', `${f.scenes} 场 · ${f.lines} 句台词 · ${f.chars} 字`));
    const reading = !st.scriptEdit && String(ep.script || '').trim();
    box.appendChild(ctx.button(reading ? '编辑剧本' : '阅读剧本', () => {
      st.scriptEdit = !!reading;
      paint();
    }));
    if (reading) {
      const view = text('div', 'space-y-1 rounded-2xl border border-slate-200 p-4 text-sm dark:border-slate-800');
      const speakers = [];
      const colours = ['text-blue-600', 'text-rose-600', 'text-emerald-600', 'text-amber-600', 'text-violet-600', 'text-cyan-600'];
      for (const b of parseScript(ep.script)) {
        if (b.type === 'scene') view.appendChild(text('div', 'mt-2 font-semibold', [b.number, b.place].filter((x) => x).join(' · ')));
        else if (b.type === 'dialogue') {
          if (!speakers.includes(b.speaker)) speakers.push(b.speaker);
          const line = text('div', '');
          line.append(text('span', colours[speakers.indexOf(b.speaker) % 6] + ' font-medium', b.speaker + '：'), b.text);
          view.appendChild(line);
        } else view.appendChild(text('div', 'text-slate-500', (b.tag ? `〔${b.tag}〕` : '') + b.text));
      }
      box.appendChild(view);
    } else {
      box.appendChild(input('剧本', ep.script, 20000, (v) => (ep.script = v), true));
      box.appendChild(text('p', 'text-xs text-slate-500', '格式：【场景一：地点·时间】另起一行；「画面：」写画面；「人物：台词」写台词。'));
    }
    box.appendChild(countControl());
    const row = text('div', 'flex gap-2');
    row.appendChild(splitButton(ep));
    row.appendChild(ctx.button('复制剧本', async () => {
      await copyInPage(ep.script || '');
      ctx.toast('已复制');
    }));
    box.appendChild(row);
    return box;
  }

  function shotsStep(ep) {
    const box = text('div', 'mt-4 space-y-3');
    const shots = ep.shots || [];
    const total = shots.reduce((a, s) => a + (Number(s.duration_seconds) || 0), 0);
    box.appendChild(text('div', 'text-sm', `${shots.length} 个镜头 · 共 ${total} 秒`));
    box.appendChild(countControl());
    box.appendChild(splitButton(ep));
    if (segmentsFit(ep)) {
      box.appendChild(text('p', 'text-sm text-slate-500', `${ep.segments.length}个片段，豆包里每个片段一次生成多个镜头。增删或移动镜头后需要重新合并。`));
    }
    shots.forEach((s, i) => {
      const row = text('div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
      itemRow(row, s);
      goneMark(row, EPISODE + ep.number, s, 'shot');
      const head = text('div', 'flex items-center gap-2');
      head.appendChild(text('span', 'font-medium', `镜头 ${i + 1}`));
      const scene = document.createElement('input');
      scene.className = 'design-input flex-1';
      scene.maxLength = 120;
      scene.value = s.scene || '';
      scene.setAttribute('aria-label', `镜头 ${i + 1} 场景`);
      scene.addEventListener('input', () => {
        s.scene = scene.value;
        touch();
      });
      head.appendChild(scene);
      const secs = document.createElement('input');
      secs.type = 'number';
      secs.min = '2';
      secs.max = '12';
      secs.className = 'design-input w-20';
      secs.value = String(s.duration_seconds || 5);
      secs.setAttribute('aria-label', `镜头 ${i + 1} 时长（秒）`);
      secs.addEventListener('input', () => {
        s.duration_seconds = Math.round(Number(secs.value) || 0);
        touch();
      });
      head.appendChild(secs);
      head.appendChild(text('span', 'text-xs text-slate-500', s.clip_asset_id ? '已有视频' : '待生成'));
      const key = s.id || `#${i}`;
      const open = st.unfolded.has(key);
      head.appendChild(ctx.button(open ? '收起' : '提示词', () => {
        if (open) st.unfolded.delete(key);
        else st.unfolded.add(key);
        paint();
      }));
      row.appendChild(head);
      if (open) {
        row.appendChild(input('台词 / 旁白（用于字幕）', s.line, 120, (v) => (s.line = v)));
        row.appendChild(input('豆包提示词', shotPrompt(s), 2400, (v) => (s.prompt = v), true));
        const acts = text('div', 'mt-2 flex gap-2');
        if (i > 0) {
          acts.appendChild(editButton('上移', () => {
            [shots[i - 1], shots[i]] = [shots[i], shots[i - 1]];
            touch();
            paint();
          }));
        }
        acts.appendChild(editButton('删除这个镜头', () => {
          shots.splice(i, 1);
          touch();
          paint();
        }, 'danger'));
        row.appendChild(acts);
      }
      box.appendChild(row);
    });
    const actions = text('div', 'flex gap-2');
    actions.appendChild(ctx.button('复制全部', async () => {
      await copyInPage(allPrompts(ep));
      ctx.toast('已复制');
    }));
    actions.appendChild(editButton('添加镜头', () => {
      ep.shots = shots.concat([{ id: newItemId('shot'), duration_seconds: 5, scene: '', line: '', prompt: '' }]);
      touch();
      paint();
    }));
    actions.appendChild(ctx.button('去豆包出片', async () => {
      const s = st;
      await save(true);
      if (!alive(s)) return;
      s.step = 'make';
      paint();
    }, 'primary'));
    box.appendChild(actions);
    return box;
  }

  function currentUnit(ep) {
    const list = units(ep);
    let u = list.find((x) => x.item.id === st.genShot);
    if (!u) u = list.find((x) => !x.item.clip_asset_id) || list[0];
    if (u) st.genShot = u.item.id;
    return u;
  }

  function unitPrompt(u) {
    return u.kind === 'segment' ? String(u.item.prompt || '') : shotPrompt(u.item);
  }

  async function sendToDoubao(ep, u) {
    const prompt = unitPrompt(u).trim();
    if (!prompt) throw new Error('还没有提示词');
    const s = st;
    await keepPromptOnClipboard(prompt);
    await save(true);
    if (!alive(s)) return;
    const app = ctx.api();
    const target = u.item.id;
    const state = await app.GetDramaBrowserState(s.id, target);
    if (!alive(s)) return;
    let fresh = false;
    if (!state || !state.open) {
      await app.OpenHotDramaDoubao(s.id, ep.number, target);
      if (!alive(s)) {
        hideAll();
        return;
      }
      fresh = true;
      place();
    }
    await app.FillDoubaoPrompt(s.id, target, prompt);
    if (!alive(s)) return;
    if (fresh) {
      for (const delay of [3000, 6000]) {
        setTimeout(() => {
          // Filled again once the site's page has settled; the first fill
          // answered, and the prompt also waits on the clipboard.
          if (alive(s) && s.genShot === target) app.FillDoubaoPrompt(s.id, target, prompt).catch(() => {});
        }, delay);
      }
      ctx.toast('豆包已打开，提示词会自动填进输入框，登录后点发送');
    } else {
      ctx.toast('提示词已填进豆包，点发送即可');
    }
  }

  function makeStep(ep) {
    const box = text('div', 'mt-4 grid grid-cols-3 gap-4');
    const list = units(ep);
    const u = currentUnit(ep);
    const side = text('div', 'flex flex-col items-start gap-2');
    list.forEach((x, i) => {
      const what = x.kind === 'segment' ? shotRange(ep, x.item) : String(x.item.scene || '').trim();
      const label = what ? `${i + 1} · ${what}` : String(i + 1);
      const mark = x.item.clip_asset_id ? ' ✓' : ` · ${x.item.duration_seconds} 秒`;
      side.appendChild(ctx.button(label + mark, () => {
        st.genShot = x.item.id;
        paint();
      }, u && u.item === x.item ? 'primary' : 'secondary'));
    });
    side.appendChild(ctx.button('复制全部', async () => {
      await copyInPage(allPrompts(ep));
      ctx.toast('已复制');
    }));
    const merge = text('div', 'rounded-xl border border-slate-200 p-3 text-sm dark:border-slate-800');
    const runMerge = () => modelAction('合并提示词', 'AI 正在合并…', (x) => ctx.api().MergeHotDramaShots(x.id, ep.number));
    if (segmentsFit(ep)) {
      merge.appendChild(text('div', '', `${ep.shots.length} 个镜头已合并成 ${ep.segments.length} 个片段`));
      merge.appendChild(modelButton('重新合并', '合并提示词', runMerge, 'secondary'));
    } else if ((ep.shots || []).length >= 2) {
      merge.appendChild(text('div', '', `可以合并成约 ${estimateSegments(ep.shots)} 个片段，豆包一次生成多个镜头`));
      merge.appendChild(modelButton('AI 合并', '合并提示词', runMerge, 'primary'));
    }
    side.appendChild(merge);
    box.appendChild(side);

    const mid = text('div', 'col-span-2 space-y-3');
    if (u) {
      const pos = list.findIndex((x) => x.item === u.item) + 1;
      const kicker = u.kind === 'segment' ? `片段 ${pos} · ${shotRange(ep, u.item)} · ${u.item.duration_seconds} 秒` : `镜头 ${pos} · ${u.item.duration_seconds} 秒`;
      const scenes = u.kind === 'segment'
        ? u.item.shot_ids.map((id) => ((ep.shots || []).find((s) => s.id === id) || {}).scene || '').join(' → ')
        : u.item.scene || '';
      const panel = ctx.kit.promptPanel(ctx, {
        kicker,
        title: scenes,
        text: unitPrompt(u),
        maxLength: u.kind === 'segment' ? 3500 : 2400,
        change: (v) => {
          if (edits(st).locked) return false;
          u.item.prompt = v;
          touch();
          return true;
        },
        guard: (control) => edits(st).guard(control),
        send: () => sendToDoubao(ep, u),
      });
      mid.appendChild(panel.root);
      const clipRow = text('div', 'flex gap-2');
      const has = !!u.item.clip_asset_id;
      const clip = clipRow.appendChild(editButton(has ? '换本地视频' : '用本地视频', async () => {
        const s = st;
        await save(true);
        if (!alive(s)) return;
        if ((await ctx.api().ChooseHotDramaShotClip(s.id, ep.number, u.item.id)) && (await reread(s))) paint();
      }));
      clip.dataset.focusKey = 'shot-clip:' + u.item.id;
      if (has) {
        clipRow.appendChild(editButton('不用这个视频', async () => {
          const s = st;
          await ctx.api().ClearHotDramaShotClip(s.id, ep.number, u.item.id);
          if (await reread(s)) paint();
        }));
        const v = document.createElement('video');
        v.controls = true;
        v.className = 'mt-2 max-h-64 rounded-xl';
        v.src = ctx.media(st.id, 'asset', u.item.clip_asset_id);
        mid.appendChild(v);
      }
      mid.appendChild(clipRow);
      // The next unit without a clip after this one, going round to the first.
      const at = list.findIndex((x) => x.item === u.item);
      const next = list.slice(at + 1).concat(list.slice(0, at)).find((x) => !x.item.clip_asset_id);
      if (next) {
        mid.appendChild(ctx.button('下一个待生成', () => {
          st.genShot = next.item.id;
          paint();
        }));
      } else if (list.every((x) => x.item.clip_asset_id)) {
        mid.appendChild(ctx.button('去合成成片', () => {
          st.step = 'final';
          paint();
        }, 'primary'));
      }
    }
    const zoomBar = text('div', 'flex items-center gap-2 text-sm');
    // The zoom stays within its range: at either end the button is unavailable.
    const setZoom = async (z) => {
      const s = st;
      const want = clampZoom(z);
      if (want === s.zoom) return;
      const v = await ctx.api().SetDramaBrowserZoom(want);
      s.zoom = typeof v === 'number' ? clampZoom(v) : want;
      try {
        localStorage.setItem(ZOOM_KEY, String(s.zoom));
      } catch (e) {
        // the zoom is kept for this opening only
      }
      if (alive(s)) paint();
    };
    const zoomButton = (label, delta, atEnd) => {
      const b = ctx.button(label, () => setZoom(st.zoom + delta));
      if (atEnd) {
        b.disabled = true;
        b.dataset.unavailable = 'true';
      }
      b.dataset.zoom = delta < 0 ? 'out' : 'in';
      return b;
    };
    zoomBar.appendChild(zoomButton('−', -0.05, st.zoom <= ZOOM_MIN));
    zoomBar.appendChild(text('span', '', `${Math.round(st.zoom * 100)}%`)).dataset.zoom = 'value';
    zoomBar.appendChild(zoomButton('+', 0.05, st.zoom >= ZOOM_MAX));
    mid.appendChild(zoomBar);
    const slot = text('div', 'h-[520px] rounded-2xl border border-dashed border-slate-300 grid place-items-center text-sm text-slate-400', '点「发到豆包」，豆包会在这里打开');
    slot.id = 'hot-doubao-slot';
    mid.appendChild(slot);
    box.appendChild(mid);
    return box;
  }

  function finalStep(ep) {
    const box = text('div', 'mt-4 space-y-3');
    const stored = storedEpisode(ep.number) || {};
    const job = (st.detail && st.detail.job) || {};
    box.appendChild(text('h3', 'text-lg font-semibold', `第 ${ep.number} 集成片`));
    const missing = units(ep).filter((u) => !u.item.clip_asset_id).length;
    if (missing) box.appendChild(text('p', 'text-sm text-amber-600', `还有 ${missing} 个没有视频，先在「豆包出片」里补齐。`));
    const check = document.createElement('label');
    check.className = 'flex items-center gap-2 text-sm';
    const cb = document.createElement('input');
    cb.type = 'checkbox';
    cb.checked = st.subtitles;
    cb.addEventListener('change', () => (st.subtitles = cb.checked));
    check.append(cb, text('span', '', '按台词加字幕'));
    box.appendChild(check);
    const label = job.running ? '正在合成…' : stored.output ? '重新合成本集' : '合成本集';
    const b = ctx.button(label, async () => {
      const s = st;
      await save(true);
      if (!alive(s)) return;
      await ctx.api().ComposeHotDramaEpisode(s.id, ep.number, s.subtitles);
      if (!(await reread(s))) return;
      startWatcher();
      paint();
    }, 'primary', true);
    b.disabled = !!job.running || missing > 0;
    b.dataset.focusKey = 'compose-episode';
    box.appendChild(b);
    box.appendChild(text('p', 'text-xs text-slate-500', '合成在本机进行，成片带有 AI 生成标识。'));
    if (job.error) box.appendChild(text('p', 'text-sm text-rose-600', job.error));
    else if (job.running || job.message) {
      box.appendChild(text('p', 'text-sm', `${job.message || '正在合成'} · ${Math.round((job.progress || 0) * 100)}%`));
    }
    if (stored.output) {
      const v = document.createElement('video');
      v.controls = true;
      v.className = 'max-h-96 rounded-xl';
      v.src = ctx.media(st.id, 'hot-episode', String(ep.number)) + '?v=' + encodeURIComponent(stored.output);
      box.appendChild(v);
      const row = text('div', 'flex gap-2');
      row.appendChild(ctx.button('导出本集', async () => {
        const s = st;
        const p = await ctx.api().ExportHotDramaEpisode(s.id, ep.number);
        if (p && alive(s)) ctx.toast('已导出到 ' + p);
      }, 'primary'));
      row.appendChild(ctx.button('打开项目文件夹', () => ctx.api().OpenProjectFolder(st.id)));
      box.appendChild(row);
    }
    const eps = st.draft.episodes || [];
    if (eps.length && eps[eps.length - 1].number === ep.number && eps.length < MAX_EPISODES) {
      box.appendChild(modelButton(`写第 ${eps.length + 1} 集`, nextLabel(), () => writeNext(), 'secondary'));
    }
    return box;
  }

  // ---- painting, window placement and the watcher ----

  function paint() {
    const page = root();
    if (!page || !st) return;
    const wrap = text('div', 'p-6');
    wrap.appendChild(header());
    wrap.appendChild(tabs());
    if (st.tab === 'series' || !episode(st.tab)) {
      st.tab = 'series';
      wrap.appendChild(seriesTab());
    } else {
      const ep = episode(st.tab);
      if (!(ep.shots || []).length && (st.step === 'make' || st.step === 'final')) st.step = 'shots';
      wrap.appendChild(stepsBar(ep));
      if (st.step === 'script') wrap.appendChild(scriptStep(ep));
      else if (st.step === 'shots') wrap.appendChild(shotsStep(ep));
      else if (st.step === 'make') wrap.appendChild(makeStep(ep));
      else wrap.appendChild(finalStep(ep));
    }
    // While a model step or the composition runs, every control that changes
    // the document is locked, the reason in view.
    const e = edits(st);
    syncLock(st);
    for (const f of wrap.querySelectorAll('input, textarea, select, [data-edit="true"]')) e.guard(f);
    wrap.insertBefore(e.note(), wrap.children[1] || null);
    ctx.kit.keepingFocus(page, () => page.replaceChildren(wrap));
    // The slot is drawn anew: the frame watches the new one and places the window.
    if (releaseWindow) ctx.syncBrowser();
    else place();
  }

  // A window that could not be hidden or placed keeps its last place: the
  // next drawing, scroll or resize places it again.
  function hideAll() {
    ctx.windowCall('HideDramaBrowsers').catch(() => {});
  }

  async function placeOnce() {
    if (!st) return;
    const ep = typeof st.tab === 'number' ? episode(st.tab) : null;
    const slot = document.getElementById('hot-doubao-slot');
    if (appState.currentView !== 'hot-home' || !ep || st.step !== 'make' || !st.genShot || !slot || ctx.overlayShown()) {
      hideAll();
      return;
    }
    const r = slot.getBoundingClientRect();
    const left = Math.ceil(Math.max(0, r.left + 1));
    const top = Math.ceil(Math.max(0, r.top + 1));
    const right = Math.floor(Math.min(window.innerWidth, r.right - 1));
    const bottom = Math.floor(Math.min(window.innerHeight, r.bottom - 1));
    const width = Math.max(0, right - left);
    const height = Math.max(0, bottom - top);
    await ctx
      .windowCall('SetDramaBrowserBounds', st.id, st.genShot, { x: left, y: top, width, height, visible: width > 0 && height > 0, pixel_ratio: window.devicePixelRatio || 1 })
      .catch(() => {});
  }

  // One placing at a time; one asked for meanwhile runs after it.
  const place = ctx.kit.oneAtATime(placeOnce);

  function clipSignature(detail) {
    const parts = [JSON.stringify(detail.job || {}), detail.step || ''];
    for (const ep of (detail.document || {}).episodes || []) {
      parts.push(ep.output || '');
      for (const s of ep.shots || []) parts.push(s.id + '=' + (s.clip_asset_id || ''));
      for (const s of ep.segments || []) parts.push(s.id + '=' + (s.clip_asset_id || ''));
    }
    return parts.join('|');
  }

  // The project was deleted in another tab or window: the page says so and
  // goes back to the list it came from, dropping what it still held.
  async function leaveIfGone(s, err) {
    if (!alive(s) || readErrorMessage(err) !== PROJECT_GONE) return false;
    dropEdits(editsKey(s));
    await ctx.goneBack(s.ret);
    return true;
  }

  function startWatcher() {
    if (watcher) clearInterval(watcher);
    const s = st;
    watcher = setInterval(async () => {
      if (!alive(s)) return;
      // Read while open: a model step or a composition another tab starts locks the project here too.
      if (s.busy) return;
      let fresh;
      const base = s.detail;
      try {
        // The revision last read: an unchanged drama answers only that, a
        // changed one what changed since, put into the detail held (read
        // whole when the page took another detail meanwhile).
        fresh = await ctx.api().GetHotDrama(s.id, (base && base.revision) || null);
        if (fresh && fresh.changes) fresh = s.detail === base ? ctx.kit.mergePatched(base, fresh) : await ctx.api().GetHotDrama(s.id);
      } catch (e) {
        await leaveIfGone(s, e);
        return;
      }
      if (!alive(s) || s.busy) return;
      if (fresh && fresh.unchanged) fresh = s.detail;
      const changed = fresh !== s.detail && clipSignature(fresh) !== clipSignature(s.detail);
      s.detail = fresh;
      // While the user types, a video plays or a dialog is open, the drawing
      // stays, and so does the draft it was drawn from: an edit made in it
      // lands in the draft that is saved.
      const waits = ctx.kit.pollWaits(root(), false);
      if (!changed) {
        // A painting held back for the user.
        if (s.repaint && !waits) {
          s.repaint = false;
          if (!unsaved(s)) s.draft = withGone(s, draftFrom(fresh));
          paint();
        }
        return;
      }
      edits(s).adopt(storedRecord(fresh));
      syncLock(s);
      if (!unsaved(s) && !waits) {
        s.draft = withGone(s, draftFrom(fresh));
      } else {
        if (unsaved(s)) rebaseSeries(s);
        takeClips(s, fresh);
      }
      if (waits) {
        s.repaint = true;
        return;
      }
      s.repaint = false;
      paint();
    }, 2000);
  }

  function onDrop(x, y, paths) {
    const s = st;
    if (!alive(s) || s.step !== 'make' || typeof s.tab !== 'number') return;
    if (!paths || !paths.length || !s.genShot) return;
    ctx
      .api()
      .ImportDroppedHotDramaShot(s.id, s.tab, s.genShot, paths[0])
      .then(async () => {
        if (!alive(s)) return;
        ctx.toast('视频已导入');
        if (await reread(s)) paint();
      })
      .catch((e) => {
        if (alive(s)) ctx.toast(e);
      });
  }

  async function open(projectID, ret = 'creation-teaching') {
    // Opening another project over this page leaves the shown one first.
    if (appState.currentView === 'hot-home' && typeof ctx.leave === 'function' && (await ctx.leave('hot-home')) === false) return;
    if (!(await ctx.route('hot-home'))) return;
    const previous = ctx.cleanup;
    ctx.cleanup = null;
    ctx.leave = null;
    if (typeof previous === 'function') previous();
    ctx.epoch += 1;
    const epoch = ctx.epoch;
    let zoom = 0.75;
    try {
      zoom = clampZoom(Number(localStorage.getItem(ZOOM_KEY)) || 0.75);
    } catch (e) {
      // default zoom
    }
    // "返回" leads to a page the frame can show; any other origin goes back
    // to the teaching page.
    if (!hasView(ret) || ret === 'hot-home') ret = 'creation-teaching';
    const s = { id: projectID, ret, epoch, detail: null, draft: null, busy: '', busyAction: '', tab: 'series', step: 'script',
      genShot: '', subtitles: true, zoom, countMode: 'auto', count: 5, scriptEdit: false, unfolded: new Set() };
    st = s;
    const page = root();
    if (page) page.replaceChildren(ctx.el('p', 'p-6 text-slate-500', '正在读取项目…'));
    try {
      s.detail = await ctx.api().GetHotDrama(projectID);
    } catch (e) {
      if (page && alive(s)) page.replaceChildren(ctx.el('p', 'p-6 text-rose-600', '读取失败：' + readErrorMessage(e)));
      return;
    }
    if (!alive(s)) return;
    dropEdits(editsKey(s));
    edits(s).adopt(storedRecord(s.detail));
    st.draft = draftFrom(st.detail);
    const eps = st.draft.episodes || [];
    if (st.draft.series && eps.length) {
      const last = eps[eps.length - 1];
      st.tab = last.number;
      st.step = firstStep(last);
    }
    ctx.leave = async () => !unsaved(st) || (await askLeaving(ctx.dialog, () => save(true))) !== 'stay';
    ctx.cleanup = () => {
      if (watcher) clearInterval(watcher);
      watcher = null;
      if (window.tavioShell) window.tavioShell.offFileDrop();
      if (releaseWindow) releaseWindow();
      releaseWindow = null;
      dropEdits(editsKey(s));
      st = null;
    };
    if (releaseWindow) releaseWindow();
    releaseWindow = ctx.siteWindow(root(), () => document.getElementById('hot-doubao-slot'), place);
    if (window.tavioShell) window.tavioShell.onFileDrop(onDrop, false);
    paint();
    startWatcher();
  }

  async function createFromTopic(topic) {
    const p = await ctx.api().CreateHotDrama(String(topic.id), '');
    await ctx.refreshStats();
    await open(p.id, 'hot-drama');
  }

  async function createOwn(subject) {
    const p = await ctx.api().CreateHotDrama('', String(subject || '').trim());
    await ctx.refreshStats();
    await open(p.id, 'hot-drama');
  }

  // A project written from the worked example: its subject, series, and a
  // first episode with the example's script and three shots.
  async function createDemo() {
    const from = appState.currentView;
    const d = demoHotDrama;
    const p = await ctx.api().CreateHotDrama('', d.topic);
    await ctx.api().SaveHotDrama(p.id, {
      request: '',
      series: deepCopy(d.series),
      episodes: [{
        number: 1,
        title: d.series.outline[0].title,
        script: d.script,
        shots: d.shots.map((shot) => ({ id: '', duration_seconds: shot.sec, scene: shot.scene, line: shot.line, prompt: shot.prompt })),
      }],
    });
    await ctx.refreshStats();
    const ret = hasView(from) && from !== 'hot-home' ? from : 'creation-teaching';
    await open(p.id, ret);
    return p;
  }

  let libraryToken = 0;
  async function renderLibrary() {
    if (appState.currentView !== 'hot-drama') return;
    const page = document.getElementById('page-hot-drama');
    if (!page) return;
    const token = ++libraryToken;
    let items = [];
    try {
      items = (await ctx.api().ListProjects('hot-drama')) || [];
    } catch (e) {
      ctx.toast(e);
    }
    if (token !== libraryToken || appState.currentView !== 'hot-drama') return;
    const week = Date.now() - 7 * 24 * 3600 * 1000;
    const own = document.createElement('input');
    own.className = 'design-input';
    own.maxLength = 60;
    own.placeholder = '写一个你想拍的题材';
    const hero = ctx.kit.launchHero(ctx, {
      view: 'hot-drama',
      title: '热点漫剧',
      stats: [
        { label: '全部系列', value: items.length },
        { label: '剧本已就绪', value: items.filter((p) => p.status === '剧本已就绪').length },
        { label: '近 7 天新建', value: items.filter((p) => Date.parse(p.created_at) >= week).length },
      ],
      body: [own],
      latest: { item: ctx.kit.latestProject(items), open: (p) => open(p.id, 'hot-drama') },
      actions: [
        ctx.button('去挑热点选题', () => ctx.route('trending'), 'secondary'),
        ctx.button('用我的题材开写', () => createOwn(own.value), 'primary'),
      ],
    });
    const shelf = ctx.kit.projectShelf(ctx, {
      title: '我的热点漫剧',
      items,
      open: (p) => open(p.id, 'hot-drama'),
      card: (p) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'home-card';
        b.append(
          ctx.el('span', 'home-card-title', (Array.from(p.title || '')[0] || '热') + ' · ' + (p.title || '')),
          ctx.el('span', 'home-card-note', p.status || ''),
        );
        b.addEventListener('click', () => open(p.id, 'hot-drama'));
        return b;
      },
    });
    page.replaceChildren(hero, shelf);
  }

  return { open, createFromTopic, createOwn, createDemo, renderLibrary };
}
