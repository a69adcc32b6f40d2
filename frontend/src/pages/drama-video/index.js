// The drama video editor (view "drama-video"): the synopsis and script, the
// storyboard with rewrite and risk review, the Doubao clip window of each
// segment with its clips, the local composition and the finished video.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { capabilityMessage } from '../drama-series/frames.js';
import {
  durations, templates, legacyTemplates, ideaPresets, defaultIdeaPresets, buildIdea, steps, clone,
  createDraftState, formatDuration, timecode, segmentPrompt, closingCall,
} from '../../shared/state.js';
import { recordEdits, dropEdits, unsavedWork } from '../../shared/edits.js';
import { appState, copyToClipboard, keepPromptOnClipboard, readErrorMessage } from '../../frame/main.js';

const POLL_MS = 1800;
const VIDEO_GONE = '视频项目不存在';
const ZOOM_KEY = 'tavio-doubao-zoom';
const SEGMENT = 15;
const MAX_SHOTS = 50;
const ACTIVE = ['pending', 'running', 'retry_wait'];
const taskLabels = {
  pending: '等待本地合成', running: '正在合成', retry_wait: '等待重试', succeeded: '合成完成', failed: '合成失败', canceled: '合成已取消',
};
const WORKING_STATUS = ['浏览器启动中', '视频下载中', '下载完成，正在保存片段'];
// The model steps the program says run on the video (its detail's "step",
// whichever tab started them), as the page names its own.
const modelSteps = { outline: '正在生成梗概与剧本', storyboard: '正在生成分镜', rewrite: '正在修改本段分镜', risk: '正在检查分镜风险' };
const COMPOSING = '正在合成本地成片，完成后才能修改';
// What the label says once the draft typed here was put onto a newer stored one.
const KEPT_ON_NEWER = '你的修改已保留在最新内容之上，保存后生效';

function randomHex() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// A fresh segment: no clip, five shots of 3 seconds.
export function freshSegment() {
  const shots = [];
  for (let i = 0; i < 5; i += 1) {
    shots.push({ id: 'shot_' + randomHex(), start_seconds: i * 3, end_seconds: i * 3 + 3, speaker: '', dialogue: '', prompt: '' });
  }
  return { id: 'segment_' + randomHex(), summary: '', shots, video_asset_id: '' };
}

// The segments of a new target length: later ones dropped, fresh ones added.
export function resizeSegments(segments, seconds) {
  const want = Math.max(1, Math.round(seconds / SEGMENT));
  const out = segments.slice(0, want);
  while (out.length < want) out.push(freshSegment());
  return out;
}

// The shot added after the last one, or null when no time is left.
export function nextShot(shots) {
  const last = shots[shots.length - 1];
  const end = last ? Number(last.end_seconds) || 0 : 0;
  if (end >= SEGMENT || shots.length >= MAX_SHOTS) return null;
  return { id: 'shot_' + randomHex(), start_seconds: end, end_seconds: SEGMENT, speaker: '', dialogue: '', prompt: '' };
}

function readZoom() {
  try {
    const z = Number(localStorage.getItem(ZOOM_KEY));
    return z > 0 ? z : 0.75;
  } catch (e) {
    return 0.75;
  }
}

function writeZoom(z) {
  try {
    localStorage.setItem(ZOOM_KEY, String(z));
  } catch (e) {
    // the zoom is kept for this visit only
  }
}

// The prompts the user edited with "修改", kept with the video on this
// computer per segment, with the generated prompt each was made from: an
// edit outlives leaving the page while that prompt is unchanged.
const PROMPTS_KEY = 'tavio-drama-prompts:';

export function readPromptEdits(id) {
  try {
    const v = JSON.parse(localStorage.getItem(PROMPTS_KEY + id) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function writePromptEdits(id, edits) {
  try {
    if (Object.keys(edits).length) localStorage.setItem(PROMPTS_KEY + id, JSON.stringify(edits));
    else localStorage.removeItem(PROMPTS_KEY + id);
  } catch (e) {
    // kept for this visit only
  }
}

function pageRoot() {
  return document.getElementById('page-drama-video');
}

export function createVideoEditor(context) {
  const ds = createDraftState();
  let st = null;

  const api = () => context.api();
  const live = (mine) => st && st === mine && context.epoch === mine.epoch && appState.currentView === 'drama-video';
  const remote = () => ds.remote || {};
  const tasks = () => remote().tasks || [];
  const isBusy = () => tasks().some((t) => ACTIVE.includes(t.status));
  // The model step the program says runs on the video, '' when none does.
  const storedStep = () => modelSteps[remote().step || ''] || '';
  // The operation that holds the video: the page's own, or a stored step.
  const working = (mine) => (mine && mine.operation) || storedStep();
  const characters = () => remote().characters || [];
  // The video's locks, put on in place: every control that changes the
  // draft (content), and the step buttons and the footer, which save it on
  // their way (steps). Both are locked while the page's own operation or a
  // model step the program says runs on the video runs; the content also
  // while its composition runs.
  const contentLock = (mine) => recordEdits(`drama-video:${mine.id}:content`);
  const stepsLock = (mine) => recordEdits(`drama-video:${mine.id}:steps`);
  function followLock(mine) {
    kit.followSteps(contentLock(mine), [storedStep(), isBusy() ? COMPOSING : '']);
    kit.followSteps(stepsLock(mine), [storedStep()]);
  }
  const cloudRule = (key) => (window.CloudUI ? window.CloudUI.rule('drama-video', key) : {});
  const fixed = (key) => Object.prototype.hasOwnProperty.call(cloudRule(key), 'fixed');

  function setLabel(text) {
    if (!st) return;
    st.label = text;
    const n = pageRoot().querySelector('.drama-saved-label');
    if (n) n.textContent = text;
  }

  function edit(fn) {
    ds.change(fn);
    setLabel('有未保存的修改');
  }

  async function save() {
    const mine = st;
    if (mine.saving) await mine.saving.catch(() => {});
    if (!ds.dirty) return;
    if (ds.conflict) throw new Error('草稿已被其他操作更新，请保留当前文字后重新打开项目');
    const generation = ds.generation;
    setLabel('正在保存…');
    mine.saving = api().SaveDramaVideo(clone(ds.draft));
    try {
      const doc = await mine.saving;
      ds.saved(mine.id, doc, generation);
      setLabel(ds.dirty ? '有未保存的修改' : '已保存到本地');
    } catch (err) {
      setLabel('保存失败，编辑内容已保留');
      throw err;
    } finally {
      mine.saving = null;
    }
    if (ds.dirty) await save();
  }

  // One operation at a time: save, run, take the returned document, reload.
  async function mutate(action, message, pending, reload = true, onError) {
    const mine = st;
    if (!mine || mine.operation) return false;
    mine.operation = pending;
    mine.refresh += 1;
    contentLock(mine).lock(pending);
    stepsLock(mine).lock(pending);
    render();
    try {
      await save();
      const doc = await action();
      if (doc && doc.id === mine.id && typeof doc.revision === 'number') ds.saved(mine.id, doc, ds.generation);
      const said = typeof message === 'function' ? message(doc) : message;
      if (said) setLabel(said);
      if (reload && live(mine)) await poll(true);
      return true;
    } catch (err) {
      // Refused because a model step another tab started runs on the video:
      // the page shows that step, not a failure of this one.
      const refused = await kit.refusedWhileRunning(async () => {
        if (live(mine)) await poll(true);
        return storedStep() ? [readErrorMessage(err)] : [];
      });
      if (refused) context.toast(refused);
      else if (onError) onError(err);
      else context.toast(err);
      return false;
    } finally {
      mine.operation = '';
      contentLock(mine).unlock(pending);
      stepsLock(mine).unlock(pending);
      if (live(mine)) render();
    }
  }

  async function poll(force) {
    const mine = st;
    if (!mine || (!force && (mine.polling || mine.saving || mine.operation))) return;
    mine.polling = true;
    const started = mine.refresh;
    try {
      // A poll names the revision it last got; one after the page's own step
      // reads in full. A changed video answers what changed since, put into
      // the detail last read.
      const base = mine.held;
      let detail = await api().GetDramaVideo(mine.id, force || !base ? null : base.revision || null);
      if (detail && detail.changes) detail = kit.mergePatched(base, detail);
      if (detail && !detail.unchanged) mine.held = detail;
      if (!live(mine)) return;
      if (!force && (mine.operation || mine.saving || mine.refresh !== started)) return;
      const unchanged = !!(detail && detail.unchanged);
      if (!unchanged) mine.revision = detail && detail.revision;
      const before = { rev: ds.draft && ds.draft.revision, out: remote().project && remote().project.output_path, tasks: JSON.stringify(tasks()), step: storedStep() };
      const was = ds.base;
      if (!unchanged) {
        ds.receive(mine.id, detail);
        // A step that started or ended elsewhere locks or frees the
        // controls now, whatever the drawing waits for.
        followLock(mine);
      }
      const rebased = ds.rebased;
      ds.rebased = false;
      if (rebased) setLabel(KEPT_ON_NEWER);
      if (ds.conflict) setLabel('草稿版本冲突，请保留修改后重新打开');
      const out = remote().project && remote().project.output_path;
      if (unchanged) {
        // Nothing new: only a drawing held back for the user is made.
      } else if (rebased || (!ds.dirty && ds.draft.revision !== before.rev) || (mine.step === 3 && out !== before.out) || JSON.stringify(tasks()) !== before.tasks || storedStep() !== before.step) mine.stale = true;
      // The page is drawn again once the user is not typing in it, no
      // video plays and no dialog is open (typed text lives in the draft
      // either way).
      if (mine.stale && !context.kit.pollWaits(pageRoot(), false)) {
        mine.stale = false;
        render();
      } else if (mine.stale) showDraftFields(was);
      if (mine.step === 2) readWindow(mine);
    } catch (err) {
      if (live(mine) && readErrorMessage(err) === VIDEO_GONE) await leaveGone(mine);
      else if (live(mine)) setLabel('读取状态失败：' + readErrorMessage(err));
    } finally {
      mine.polling = false;
    }
  }

  // While the drawing waits for the user, the draft's own fields show what
  // the draft holds now (a step's result, with what was typed here on top):
  // the one the user is in only while it still shows what was stored before
  // (was), its caret kept.
  function showDraftFields(was) {
    for (const f of pageRoot().querySelectorAll('[data-field]')) {
      const key = f.dataset.field;
      const want = String(ds.draft[key] ?? '');
      if (f.value === want) continue;
      if (f !== document.activeElement) f.value = want;
      else if (was && f.value === String(was[key] ?? '')) {
        const at = [f.selectionStart, f.selectionEnd];
        f.value = want;
        f.setSelectionRange(Math.min(at[0], want.length), Math.min(at[1], want.length));
      }
    }
  }

  // The video was deleted in another tab or window: the page says so and
  // goes back to its series' home, nothing of the draft left to ask about
  // (the library, said of the series, when the series went with it).
  async function leaveGone(mine) {
    const series = (ds.draft && ds.draft.series_id) || '';
    clearInterval(mine.timer);
    ds.dirty = false;
    await context.goneBack('drama-series', '视频', () => (series ? context.openSeries(series) : context.route('viral-drama')));
  }

  // ---- the Doubao window ----

  function currentSegment() {
    const segs = (ds.draft && ds.draft.segments) || [];
    return segs[Math.min(st.selected, segs.length - 1)] || null;
  }

  async function readWindow(mine) {
    const seg = currentSegment();
    const line = pageRoot().querySelector('.drama-window-status');
    if (!seg || !line) return;
    try {
      const w = (await api().GetDramaBrowserState(mine.id, seg.id)) || {};
      if (!live(mine)) return;
      line.textContent = w.status || '';
      context.working(line, w.open === true && WORKING_STATUS.some((p) => String(w.status || '').startsWith(p)));
    } catch (e) {
      // the next poll reads again
    }
  }

  const placeNow = async () => {
    const mine = st;
    const slot = pageRoot().querySelector('.drama-doubao-slot');
    const seg = mine && live(mine) ? currentSegment() : null;
    try {
      if (!mine || !live(mine) || mine.step !== 2 || !slot || !seg || context.overlayShown()) {
        await context.windowCall('HideDramaBrowsers');
        return;
      }
      const r = slot.getBoundingClientRect();
      const footer = pageRoot().querySelector('.drama-footer');
      const footTop = footer ? footer.getBoundingClientRect().top : 0;
      const x = Math.max(0, Math.ceil(r.left + 1));
      const y = Math.max(0, Math.ceil(r.top + 1));
      const right = Math.min(window.innerWidth, Math.floor(r.right - 1));
      const bottom = Math.floor(Math.min(window.innerHeight, footTop > 0 ? footTop : window.innerHeight, r.bottom - 1));
      await context.windowCall('SetDramaBrowserBounds', mine.id, seg.id, {
        x, y, width: Math.max(0, right - x), height: Math.max(0, bottom - y), visible: right > x && bottom > y,
        pixel_ratio: window.devicePixelRatio || 1,
      });
    } catch (err) {
      setLabel('浏览器布局更新失败：' + readErrorMessage(err));
    }
  };
  const place = kit.oneAtATime(placeNow);

  async function sendToDoubao(text) {
    const mine = st;
    const seg = currentSegment();
    if (!seg) return;
    await keepPromptOnClipboard(text);
    await save();
    const w = (await api().GetDramaBrowserState(mine.id, seg.id)) || {};
    const fresh = w.open !== true;
    if (fresh && seg.video_asset_id) {
      if (!(await context.confirm('重新生成本段', '本段已有视频，新下载完成后将替换当前关联。已下载素材仍保留在本地。', { destructive: true }))) return;
    }
    if (fresh) {
      await api().OpenDramaBrowser(mine.id, seg.id);
      place();
    }
    await api().FillDoubaoPrompt(mine.id, seg.id, text);
    if (fresh) {
      for (const ms of [3000, 6000]) setTimeout(() => { if (live(mine)) api().FillDoubaoPrompt(mine.id, seg.id, text).catch(() => {}); }, ms);
    }
    context.toast(fresh ? '豆包已打开，提示词会自动填进输入框，登录后点发送' : '提示词已填进豆包，点发送即可');
  }

  function onDrop(x, y, paths) {
    const mine = st;
    if (!mine || !live(mine) || mine.step !== 2 || working(mine) || isBusy()) return;
    const zone = pageRoot().querySelector('.drama-drop-zone');
    const hit = zone && document.elementFromPoint(x, y);
    if (!zone || !hit || !zone.contains(hit)) return;
    if (!Array.isArray(paths) || paths.length !== 1) {
      context.toast('每次请拖入一个视频文件');
      return;
    }
    const seg = currentSegment();
    (async () => {
      if (seg.video_asset_id && !(await context.confirm('替换本段视频', '用拖入的视频替换当前片段关联？', { destructive: true }))) return;
      await mutate(() => api().ImportDroppedDramaSegment(mine.id, seg.id, paths[0], ds.draft.revision), '片段已导入', '正在导入片段');
    })().catch((e) => context.toast(e));
  }

  // ---- model steps ----

  async function checkModels(mine) {
    try {
      mine.models = (await api().GetDramaModelStatus()) || {};
    } catch (e) {
      mine.models = { check_failed: true, notice: '无法读取服务端能力，请检查服务连接' };
    }
  }

  function requireText() {
    if (!st.models.text) throw new Error(capabilityMessage(st.models, 'text', '服务端暂未开放文字能力'));
  }

  async function outline() {
    const mine = st;
    if (!mine.models.text && mine.models.check_failed) {
      const before = mine.label;
      setLabel('正在检查服务端能力');
      await checkModels(mine);
      // The footer says how the check ended: what stops the step, else what it said before.
      if (mine === st) setLabel(mine.models.text ? before || '' : capabilityMessage(mine.models, 'text', '服务端暂未开放文字能力'));
    }
    requireText();
    if (!(await context.confirm('生成梗概与剧本', '将保存当前草稿，按目标时长 ' + formatDuration(ds.draft.duration_seconds) + ' 生成新的梗概与完整剧本。生成成功后替换原稿。', { destructive: true }))) return;
    const ok = await mutate(async () => {
      const doc = await api().GenerateDramaVideo(mine.id, ds.draft.revision, 'outline', '', '');
      if (!doc || !String(doc.synopsis || '').trim() || !String(doc.script || '').trim()) throw new Error('模型没有返回完整的梗概与剧本');
      return doc;
    }, '梗概与剧本已更新并保存', '正在生成梗概与剧本', false, (err) => {
      const text = readErrorMessage(err);
      mine.outlineStatus = '生成失败：' + (String(err && err.message).includes('AUTH_REQUIRED') ? '请先登录TavioAI账号，再重新生成' : text);
      setLabel('梗概与剧本未更新，原稿已保留');
    });
    if (ok) {
      mine.outlineStatus = '';
      const script = pageRoot().querySelector('[data-field="script"]');
      if (script) script.scrollIntoView({ block: 'center' });
    }
  }

  async function modelStep(kind, segment) {
    const mine = st;
    requireText();
    let request = '';
    if (kind === 'rewrite') {
      const f = context.field('本段修改要求', window.CloudUI ? window.CloudUI.projectValue('drama-video', 'instruction', '') : '', undefined, 'textarea');
      const answer = await context.dialog('修改本段分镜', f.wrap, [
        { text: '取消', value: null, kind: 'secondary' },
        { text: '生成并替换本段', kind: 'primary', value: true, run: () => { if (!f.input.value.trim()) { context.toast('请填写修改要求'); return false; } return true; } },
      ]);
      if (answer !== true) return;
      request = f.input.value.trim();
    } else if (kind === 'storyboard') {
      if (!(await context.confirm('生成内容', '将保存当前草稿，再用模型结果替换对应的梗概和剧本，或分镜内容。已导入视频仍保留，需要自行确认是否重新生成。', { destructive: true }))) return;
    }
    const pending = { storyboard: '正在生成分镜', rewrite: '正在修改本段分镜', risk: '正在检查分镜风险' }[kind];
    await mutate(() => api().GenerateDramaVideo(mine.id, ds.draft.revision, kind, segment ? segment.id : '', request), '模型结果已保存', pending);
  }

  // ---- steps ----

  // A control that changes the draft: locked with the video's content.
  const lockButton = (b) => contentLock(st).guard(b);

  function input(label, value, change, type = 'text', key = '') {
    const f = context.field(label, value, change, type);
    if (key) f.input.dataset.field = key;
    lockButton(f.input);
    return f;
  }

  function section(title) {
    const box = context.el('section', 'design-card mt-4');
    if (title) box.appendChild(context.el('h3', 'font-semibold', title));
    return box;
  }

  function stepSynopsis(root) {
    const v = ds.draft;
    const box = section('选择模板');
    const rule = cloudRule('template_id');
    const allowed = Array.isArray(rule.options) ? rule.options.map(String) : null;
    const offered = templates.filter((t) => !allowed || allowed.includes(t.id) || t.id === v.template_id);
    const legacy = legacyTemplates.find((t) => t.id === v.template_id);
    const grid = context.el('div', 'mt-3 grid grid-cols-4 gap-2');
    for (const t of legacy ? [...offered, { ...legacy, description: '旧模板，换选后不再显示' }] : offered) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-choice';
      b.dataset.template = t.id;
      b.setAttribute('aria-pressed', String(t.id === v.template_id));
      b.append(context.el('span', 'block font-medium', t.name), context.el('span', 'block text-xs text-slate-500', t.description || ''));
      b.disabled = fixed('template_id');
      lockButton(b);
      b.addEventListener('click', () => { edit((d) => { d.template_id = t.id; }); render(); });
      grid.appendChild(b);
    }
    box.appendChild(grid);
    root.appendChild(box);

    const cast = section('');
    const chars = characters();
    const chosen = new Set(v.character_ids || []);
    const head = context.el('div', 'flex items-center gap-2');
    head.append(context.el('h3', 'mr-auto font-semibold', '出场人物 · 已选 ' + chars.filter((c) => chosen.has(c.id)).length + ' / ' + chars.length),
      lockButton(context.button('添加人物', async () => { if (await context.addCharacter(v.series_id)) await poll(true); render(); }, 'secondary')));
    cast.appendChild(head);
    if (!chars.length) cast.appendChild(context.el('p', 'mt-2 text-sm text-slate-500', '尚无人物参考图，可手动添加。'));
    const people = context.el('div', 'mt-3 flex flex-wrap gap-2');
    for (const c of chars) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-person';
      b.dataset.characterId = c.id;
      b.setAttribute('aria-pressed', String(chosen.has(c.id)));
      const img = document.createElement('img');
      img.alt = '';
      img.src = context.media(v.series_id, 'character', c.id);
      b.append(img, context.el('span', 'text-xs', c.name));
      lockButton(b);
      b.addEventListener('click', () => {
        edit((d) => {
          const ids = d.character_ids || [];
          d.character_ids = ids.includes(c.id) ? ids.filter((x) => x !== c.id) : [...ids, c.id];
        });
        render();
      });
      people.appendChild(b);
    }
    cast.appendChild(people);
    root.appendChild(cast);

    const ideaBox = section('');
    const idea = input('你的创作想法', v.idea, (x) => edit((d) => { d.idea = x; }), 'textarea', 'idea');
    ideaBox.append(idea.wrap, lockButton(context.button('AI想法', async () => {
      const picked = new Set(defaultIdeaPresets);
      const body = context.el('div', 'space-y-2');
      const preview = context.el('p', 'whitespace-pre-wrap rounded-lg bg-slate-50 p-2 text-xs dark:bg-white/5');
      const draw = () => { preview.textContent = buildIdea(ds.draft.template_id, [...picked]); };
      for (const p of ideaPresets) {
        const f = context.field(p.label, picked.has(p.id), (on) => { if (on) picked.add(p.id); else picked.delete(p.id); draw(); }, 'checkbox');
        f.wrap.className = 'flex flex-row-reverse items-center justify-end gap-2 text-sm';
        body.appendChild(f.wrap);
      }
      body.append(context.el('p', 'text-xs font-medium', '将填入的内容'), preview);
      draw();
      const has = String(ds.draft.idea || '').trim() !== '';
      const choice = await context.dialog('AI想法', body, has
        ? [{ text: '取消', value: null }, { text: '追加到末尾', value: 'append' }, { text: '替换现有想法', value: 'replace', kind: 'primary' }]
        : [{ text: '取消', value: null }, { text: '填入', value: 'replace', kind: 'primary' }]);
      if (!choice) return;
      const text = buildIdea(ds.draft.template_id, [...picked]);
      edit((d) => { d.idea = choice === 'append' ? String(d.idea || '').replace(/\s+$/, '') + '\n' + text : text; });
      render();
    }, 'secondary')));
    root.appendChild(ideaBox);

    const durBox = section('目标时长');
    const allowedD = (window.CloudUI ? window.CloudUI.options('drama-video', 'duration_seconds', durations) : durations).map(Number);
    const row = context.el('div', 'mt-2 flex flex-wrap gap-2');
    for (const sec of allowedD) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-choice';
      b.dataset.seconds = String(sec);
      b.setAttribute('aria-pressed', String(sec === v.duration_seconds));
      b.textContent = formatDuration(sec);
      lockButton(b);
      b.addEventListener('click', async () => {
        if (fixed('duration_seconds') || sec === ds.draft.duration_seconds) return;
        const want = Math.round(sec / SEGMENT);
        if (want < ds.draft.segments.length) {
          if (!(await context.confirm('缩短视频时长', '将移除第 ' + (want + 1) + ' 段起的分镜和视频关联，保存后生效。', { destructive: true }))) return;
        }
        edit((d) => { d.duration_seconds = sec; d.segments = resizeSegments(d.segments, sec); });
        render();
      });
      row.appendChild(b);
    }
    durBox.append(row, context.el('p', 'mt-2 text-xs text-slate-500', v.segments.length + ' 段 × 15 秒。成片时长以导入视频的实际时长为准。'));
    root.appendChild(durBox);

    const text = section('');
    const offText = !st.models.text && !st.models.check_failed;
    const gen = lockButton(context.button(offText ? 'AI 写梗概 · 暂不可用' : 'AI 写梗概与剧本', () => outline(), 'primary', true));
    text.appendChild(gen);
    if (st.outlineStatus) text.appendChild(context.el('p', 'drama-outline-status mt-2 text-sm text-rose-600 dark:text-rose-300', st.outlineStatus));
    const title = input('视频名称', v.title, (x) => edit((d) => { d.title = x; }), 'text', 'title');
    title.input.maxLength = 120;
    const syn = input('故事梗概', v.synopsis, (x) => edit((d) => { d.synopsis = x; }), 'textarea', 'synopsis');
    const script = input('完整剧本', v.script, (x) => edit((d) => { d.script = x; }), 'textarea', 'script');
    script.input.classList.replace('h-28', 'h-60');
    for (const f of [title, syn, script]) f.wrap.classList.add('mt-3');
    text.append(title.wrap, syn.wrap, script.wrap);
    root.appendChild(text);
  }

  function stepStoryboard(root) {
    const v = ds.draft;
    const offText = !st.models.text;
    const intro = section('梗概');
    intro.appendChild(context.el('p', 'mt-1 whitespace-pre-wrap text-sm', v.synopsis || '尚未填写梗概，可返回上一步补充。'));
    const chosen = new Set(v.character_ids || []);
    for (const c of characters().filter((x) => chosen.has(x.id))) intro.appendChild(context.el('p', 'mt-1 text-xs', c.name + '：' + (c.description || '未填写描述')));
    intro.appendChild(lockButton(context.button(offText ? '生成分镜 · 暂不可用' : '生成全部分镜', () => modelStep('storyboard'), 'primary', true)));
    root.appendChild(intro);

    const review = section('风险检查');
    const findings = (v.risk_review && v.risk_review.findings) || [];
    let reviewLine = '当前分镜尚未检查。';
    if (findings.length) reviewLine = '发现 ' + findings.length + ' 项建议，修改后需重新检查。';
    else if (v.risk_review) reviewLine = '已检查当前分镜，没有发现需要修改的风险。';
    review.appendChild(context.el('p', 'drama-risk-line mt-1 text-sm', reviewLine));
    const ticked = new Set();
    for (const f of findings) {
      const segIndex = v.segments.findIndex((sg) => (sg.shots || []).some((sh) => sh.id === f.shot_id));
      const row = context.el('div', 'drama-risk mt-2 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
      row.dataset.riskId = f.id;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.disabled = !!f.applied;
      lockButton(box);
      box.addEventListener('change', () => { if (box.checked) ticked.add(f.id); else ticked.delete(f.id); });
      const head = context.el('label', 'flex items-center gap-2 font-medium');
      head.append(box, (f.category || '') + (f.applied ? ' · 已应用' : ''));
      row.append(head, context.el('p', 'text-xs', '第 ' + (segIndex + 1) + ' 段 · ' + (f.reason || '')),
        context.el('p', 'text-xs text-slate-500', '原文：' + (f.before || '')), context.el('p', 'text-xs', '建议：' + (f.after || '')),
        context.button('定位镜头', () => {
          const shotRow = pageRoot().querySelector(`[data-shot-id="${f.shot_id}"]`);
          if (shotRow) {
            shotRow.scrollIntoView({ block: 'center' });
            const area = shotRow.querySelector('textarea');
            if (area) area.focus();
          }
        }, 'secondary'));
      review.appendChild(row);
    }
    const actions = context.el('div', 'mt-3 flex gap-2');
    actions.appendChild(lockButton(context.button(offText ? '检查风险 · 暂不可用' : '检查风险', () => modelStep('risk'), 'secondary', true)));
    if (findings.some((f) => !f.applied)) {
      actions.appendChild(lockButton(context.button('应用勾选的修改', () => mutate(() => api().ApplyDramaRisks(st.id, ds.draft.revision, [...ticked]), '已应用选中的风险建议', '正在应用修改'), 'primary')));
    }
    review.appendChild(actions);
    root.appendChild(review);

    v.segments.forEach((seg, si) => {
      const box = section('第 ' + (si + 1) + ' 段 · 15 秒');
      box.dataset.segment = String(si + 1);
      if (seg.id) box.dataset.itemId = seg.id;
      const sum = input('本段内容', seg.summary, (x) => edit((d) => { d.segments[si].summary = x; }));
      box.appendChild(sum.wrap);
      const table = context.el('div', 'mt-3 space-y-2');
      seg.shots.forEach((shot, hi) => {
        const row = context.el('div', 'drama-shot grid grid-cols-[4rem_4rem_6rem_1fr_1fr_auto] items-end gap-2');
        row.dataset.shotId = shot.id;
        row.dataset.itemId = shot.id;
        const set = (key, conv) => (x) => edit((d) => { d.segments[si].shots[hi][key] = conv ? conv(x) : x; });
        const start = input('开始', shot.start_seconds, set('start_seconds', Number), 'number');
        const end = input('结束', shot.end_seconds, set('end_seconds', Number), 'number');
        for (const f of [start, end]) Object.assign(f.input, { min: 0, max: SEGMENT, step: 0.1 });
        const speaker = input('说话人', shot.speaker, set('speaker'));
        const dialogue = input('台词', shot.dialogue, set('dialogue'), 'textarea');
        const prompt = input('画面', shot.prompt, set('prompt'), 'textarea');
        for (const f of [dialogue, prompt]) f.input.classList.replace('h-28', 'h-16');
        const remove = context.button('移除', () => { edit((d) => { d.segments[si].shots.splice(hi, 1); }); render(); }, 'secondary');
        if (seg.shots.length <= 1) {
          remove.disabled = true;
          remove.dataset.unavailable = 'true';
        }
        lockButton(remove);
        row.append(start.wrap, end.wrap, speaker.wrap, dialogue.wrap, prompt.wrap, remove);
        table.appendChild(row);
      });
      box.appendChild(table);
      const actionsRow = context.el('div', 'mt-3 flex flex-wrap gap-2');
      actionsRow.append(
        lockButton(context.button('添加镜头', () => {
          const shot = nextShot(ds.draft.segments[si].shots);
          if (!shot) throw new Error('请先调整最后一镜的结束时间，为新镜头留出时间');
          edit((d) => { d.segments[si].shots.push(shot); });
          render();
        }, 'secondary')),
        context.button('复制本段提示词', async () => {
          await copyToClipboard(segmentPrompt(ds.draft, ds.draft.segments[si], characters()));
          context.toast('提示词已复制');
        }, 'secondary'),
        lockButton(context.button(offText ? 'AI 修改 · 暂不可用' : 'AI 修改本段', () => modelStep('rewrite', ds.draft.segments[si]), 'secondary', true)));
      box.appendChild(actionsRow);
      root.appendChild(box);
    });
  }

  function assetOf(id) {
    return (remote().assets || []).find((a) => a.id === id) || null;
  }

  function clipSeconds(seg) {
    const a = seg && seg.video_asset_id ? assetOf(seg.video_asset_id) : null;
    const n = a ? Number(a.duration_seconds ?? (a.metadata && a.metadata.duration_seconds)) : NaN;
    return Number.isFinite(n) ? n : null;
  }

  function editedPrompt(seg, prompt) {
    const e = st.edits[seg.id];
    return e && e.from === prompt ? e.text : prompt;
  }

  function stepGenerate(root) {
    const v = ds.draft;
    const segs = v.segments;
    st.selected = Math.min(st.selected, segs.length - 1);
    const done = segs.filter((sg) => sg.video_asset_id).length;
    const top = section('');
    const chips = context.el('div', 'flex flex-wrap gap-2');
    segs.forEach((sg, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-chip';
      b.dataset.segment = String(i + 1);
      b.setAttribute('aria-pressed', String(i === st.selected));
      b.textContent = '第 ' + (i + 1) + ' 段 ' + (sg.video_asset_id ? '✓ 已导入' : '待生成');
      b.addEventListener('click', () => { st.selected = i; render(); });
      chips.appendChild(b);
    });
    const total = segs.reduce((s, sg) => s + (clipSeconds(sg) || 0), 0);
    const bar = context.el('div', 'drama-stage-bar mt-3');
    const fill = context.el('span');
    fill.style.width = Math.round((100 * done) / Math.max(1, segs.length)) + '%';
    bar.appendChild(fill);
    const compose = context.button(isBusy() ? '正在处理合成任务' : '合成本地成片', () => mutate(async () => {
      const task = await api().ComposeDramaVideo(st.id, ds.draft.revision);
      if (ds.remote) {
        ds.remote.tasks = [task, ...(ds.remote.tasks || [])];
        if (ds.remote.project) ds.remote.project.output_path = '';
      }
      context.toast('已提交本地合成任务');
      return null;
    }, '', '正在提交合成任务'), 'primary', true);
    compose.dataset.focusKey = 'compose-video';
    if (done < segs.length) {
      compose.disabled = true;
      compose.dataset.unavailable = 'true';
    }
    lockButton(compose);
    top.append(chips, context.el('p', 'drama-clip-line mt-3 text-sm', '已导入 ' + done + '/' + segs.length + ' 段 · 实际 ' + formatDuration(total) + ' · 竖屏 720 × 1280'), bar, compose);
    root.appendChild(top);

    const seg = segs[st.selected];
    const grid = context.el('div', 'drama-generate mt-4 grid grid-cols-[minmax(0,1fr)_minmax(0,1.2fr)] gap-4');
    const left = context.el('div', 'space-y-4');
    const secs = clipSeconds(seg);
    const prompt = segmentPrompt(v, seg, characters());
    const panel = kit.promptPanel(context, {
      kicker: '第 ' + (st.selected + 1) + ' / ' + segs.length + ' 段' + (seg.video_asset_id ? ' · 已导入 ' + formatDuration(secs) : ''),
      title: seg.summary || '第 ' + (st.selected + 1) + ' 段 · 15 秒',
      text: editedPrompt(seg, prompt),
      // An edit of the prompt outlives the drawing: it stays the segment's
      // while the prompt it was made from is unchanged.
      change: (text) => {
        if (text === prompt) delete st.edits[seg.id];
        else st.edits[seg.id] = { from: prompt, text };
        writePromptEdits(st.id, st.edits);
      },
      guard: lockButton,
      send: (text) => sendToDoubao(text),
      steps: ['发到豆包', '在豆包点发送', '下载视频，自动关联本段'],
    });
    const tools = context.el('div', 'mt-3 flex flex-wrap gap-2');
    const chooseClip = context.button(seg.video_asset_id ? '换本段视频' : '用本地视频', () => mutate(() => api().ChooseDramaSegment(st.id, seg.id, ds.draft.revision), (doc) => (doc ? '片段已保存到本地' : ''), '正在选择或导入片段'), 'secondary');
    chooseClip.dataset.focusKey = 'segment-clip:' + seg.id;
    tools.append(
      lockButton(chooseClip),
      context.button('片段文件夹', () => api().OpenDramaSegmentFolder(st.id), 'secondary'));
    panel.root.appendChild(tools);
    if (st.selected === segs.length - 1) panel.root.appendChild(context.el('p', 'mt-3 text-xs text-amber-700 dark:text-amber-300', '本段是最后一段，提示词末尾已加入结尾引导语「' + closingCall + '」。'));
    panel.root.appendChild(context.el('p', 'drama-window-status mt-3 text-xs text-slate-500'));
    left.appendChild(panel.root);

    const chosen = new Set(v.character_ids || []);
    const refs = characters().filter((c) => chosen.has(c.id));
    if (refs.length) {
      const card = section('参考图');
      card.classList.add('drama-refs');
      const list = context.el('div', 'mt-2 grid grid-cols-3 gap-2');
      for (const c of refs) {
        const item = context.el('div', 'text-xs');
        const img = document.createElement('img');
        img.className = 'aspect-square w-full rounded-lg object-cover';
        img.alt = c.name;
        img.src = context.media(v.series_id, 'character', c.id);
        const row = context.el('div', 'mt-1 flex gap-1');
        row.append(
          context.button('复制', async () => {
            if (!navigator.clipboard || typeof ClipboardItem === 'undefined') throw new Error('当前环境不支持图片剪贴板，请使用「保存」');
            let blob;
            try {
              const res = await fetch(img.src);
              if (!res.ok) throw new Error(String(res.status));
              blob = await res.blob();
            } catch (e) {
              throw new Error('读取参考图失败');
            }
            try {
              const png = blob.type === 'image/png' ? blob : await toPNG(blob);
              await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
            } catch (e) {
              throw new Error('当前环境不支持图片剪贴板，请使用「保存」');
            }
            context.toast('参考图已复制');
          }, 'secondary'),
          context.button('保存', async () => {
            const path = await api().ExportDramaCharacter(v.series_id, c.id);
            if (path) context.toast('参考图已保存');
          }, 'secondary'));
        item.append(img, context.el('p', 'mt-1', c.name), row);
        list.appendChild(item);
      }
      card.appendChild(list);
      left.appendChild(card);
    }
    if (seg.video_asset_id) {
      const player = document.createElement('video');
      player.className = 'drama-clip-preview w-full rounded-lg bg-black';
      player.controls = true;
      player.src = context.media(st.id, 'asset', seg.video_asset_id);
      left.appendChild(player);
    }
    left.appendChild(context.el('div', 'drama-drop-zone', '把视频拖到这里，关联到当前片段'));

    const right = context.el('div', 'drama-doubao flex flex-col');
    const zoomRow = context.el('div', 'flex items-center gap-2 text-sm');
    const pct = context.el('span', 'drama-zoom', Math.round(st.zoom * 100) + '%');
    const setZoom = async (z) => {
      const want = Math.round(Math.min(1.5, Math.max(0.5, z)) * 100) / 100;
      const got = await api().SetDramaBrowserZoom(want);
      st.zoom = typeof got === 'number' && got > 0 ? got : want;
      writeZoom(st.zoom);
      pct.textContent = Math.round(st.zoom * 100) + '%';
    };
    zoomRow.append(context.el('span', 'mr-auto font-medium', '豆包 · 第 ' + (st.selected + 1) + ' 段'),
      context.button('－', () => setZoom(st.zoom - 0.05), 'secondary'), context.button('＋', () => setZoom(st.zoom + 0.05), 'secondary'),
      context.button('重置', () => setZoom(0.75), 'secondary'), pct);
    const slot = context.el('div', 'drama-doubao-slot mt-2', '点「发到豆包」，豆包会在这里打开');
    right.append(zoomRow, slot);
    grid.append(left, right);
    root.appendChild(grid);
  }

  function toPNG(blob) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => {
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        c.getContext('2d').drawImage(img, 0, 0);
        c.toBlob((b) => (b ? resolve(b) : reject(new Error('png'))), 'image/png');
      };
      img.onerror = reject;
      img.src = URL.createObjectURL(blob);
    });
  }

  async function stepResult(root) {
    const r = remote();
    const out = (r.project && r.project.output_path) || '';
    const box = section('成片');
    root.appendChild(box);
    if (!out) {
      box.append(context.el('p', 'mt-2 text-lg font-medium', isBusy() ? '正在合成视频' + shareOf(tasks().find((t) => t.status === 'running')) : '还没有成片'),
        context.el('p', 'mt-1 text-sm text-slate-500', '在「生成视频」中导入每一段视频，再提交本地合成。'),
        context.button('返回生成视频', () => goStep(2), 'secondary'));
      return;
    }
    const player = document.createElement('video');
    player.className = 'drama-output mt-3 max-h-[60vh] rounded-xl bg-black';
    player.controls = true;
    player.src = context.media(st.id, 'output', 'final') + '?v=' + encodeURIComponent(out);
    const info = context.el('p', 'drama-output-info mt-2 text-sm');
    player.addEventListener('loadedmetadata', () => {
      info.textContent = formatDuration(player.duration) + ' · ' + player.videoWidth + ' × ' + player.videoHeight;
    });
    player.addEventListener('error', () => { info.textContent = '内置播放器无法读取视频，可尝试系统播放器或检查文件。'; });
    const path = context.el('p', 'drama-output-path mt-1 break-all font-mono text-xs text-slate-500', out);
    const row = context.el('div', 'mt-3 flex flex-wrap gap-2');
    row.append(
      context.button('打开文件夹', () => api().OpenDramaOutputFolder(st.id), 'secondary'),
      context.button('系统播放器打开', () => api().OpenDramaOutput(st.id), 'secondary'),
      context.button('导出 MP4', async () => {
        const target = await api().ExportDramaOutput(st.id);
        if (target) context.toast('已导出：' + target);
      }, 'primary'));
    box.append(player, info, path, row);
    try {
      const storage = await api().GetStoragePath();
      if (storage) path.textContent = String(storage).replace(/\/+$/, '') + '/' + out;
    } catch (e) {
      // the stored path is shown as it is
    }
  }

  // ---- frame ----

  function visibleSteps() {
    const ui = window.CloudUI;
    const list = steps.map((s, i) => ({ ...s, index: i }));
    if (!ui || typeof ui.nodeRule !== 'function') return list;
    return list
      .map((s) => ({ ...s, rule: ui.nodeRule('drama-step-' + s.key) || {} }))
      .filter((s) => s.rule.hidden !== true && s.rule.visible !== false)
      .map((s) => ({ ...s, title: typeof s.rule.label === 'string' && s.rule.label ? s.rule.label : s.title, order: Number.isFinite(s.rule.order) ? s.rule.order : s.index }))
      .sort((a, b) => a.order - b.order);
  }

  async function goStep(index) {
    if (!st || st.operation) return;
    await save();
    st.step = index;
    render();
    document.getElementById('design-main').scrollTo({ top: 0 });
  }

  // " · 42%" of a running composition, as far as the program stored its
  // progress; '' for a task that does not run.
  const shareOf = (t) => (t && t.status === 'running' ? ` · ${Math.round(Math.min(1, Math.max(0, Number(t.progress) || 0)) * 100)}%` : '');

  function taskArea() {
    const list = tasks();
    const task = list.find((t) => ACTIVE.includes(t.status)) || list[0];
    const box = context.el('div', 'drama-task flex flex-wrap items-center gap-2 text-sm');
    // The task its cancel button stops is part of what the area shows.
    box.dataset.task = (task && task.id) || '';
    const out = remote().project && remote().project.output_path;
    if (task && !(st.step === 2 && !ACTIVE.includes(task.status) && task.status === 'succeeded')) {
      let text = taskLabels[task.status] || task.status;
      text += shareOf(task);
      if (task.error_message) text += '：' + task.error_message;
      box.appendChild(context.el('span', 'drama-task-status', text));
    }
    if (isBusy() && task) box.appendChild(context.button('取消合成', async () => { await api().CancelTask(task.id); await poll(true); }, 'secondary'));
    if (out && st.step !== 3) box.appendChild(context.button('查看成片', () => goStep(3), 'secondary'));
    return box;
  }

  function render() {
    const mine = st;
    if (!mine || !live(mine) || !ds.draft) return;
    const r = remote();
    const root = pageRoot();
    const scroll = document.getElementById('design-main').scrollTop;
    const header = context.el('div', 'flex flex-wrap items-center gap-3');
    header.append(context.button('返回剧集', () => context.openSeries(ds.draft.series_id), 'secondary'),
      context.el('h2', 'text-xl font-bold', ds.draft.title || ''), context.el('span', 'text-sm text-slate-500', (r.series && r.series.title) || ''));
    const vis = visibleSteps();
    if (!vis.some((s) => s.index === mine.step) && vis.length) mine.step = vis[0].index;
    const stepper = context.el('ol', 'drama-stepper mt-4 flex gap-2');
    vis.forEach((s, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = 'drama-step-' + s.key;
      b.className = 'drama-step';
      b.setAttribute('aria-current', String(s.index === mine.step));
      b.textContent = i + 1 + ' ' + s.title;
      stepsLock(mine).guard(b);
      b.addEventListener('click', () => goStep(s.index).catch((e) => context.toast(e)));
      const li = document.createElement('li');
      li.appendChild(b);
      stepper.appendChild(li);
    });
    const body = context.el('div', 'drama-step-view');
    body.dataset.step = String(mine.step);
    if (mine.step === 0) stepSynopsis(body);
    else if (mine.step === 1) stepStoryboard(body);
    else if (mine.step === 2) stepGenerate(body);
    else stepResult(body);

    const footer = context.el('div', 'drama-footer sticky bottom-0 mt-6 flex items-center gap-3 border-t border-slate-200 bg-white/95 py-3 dark:border-slate-800 dark:bg-ink-950/95');
    const at = vis.findIndex((s) => s.index === mine.step);
    if (at > 0) footer.appendChild(context.button('上一步', () => goStep(vis[at - 1].index), 'secondary'));
    footer.appendChild(context.el('span', 'drama-saved-label mr-auto text-sm text-slate-500', mine.label));
    footer.appendChild(context.button('保存草稿', () => save(), 'secondary'));
    if (at >= 0 && at < vis.length - 1) footer.appendChild(context.button('下一步：' + vis[at + 1].title, () => goStep(vis[at + 1].index), 'primary'));
    for (const b of footer.querySelectorAll('button')) stepsLock(mine).guard(b);
    // The editor is drawn in place: a part drawn just as it stands stays
    // the same element, so that a press on it (held between mouse down
    // and up), the focus on it and a loaded video all survive a redraw
    // that changed something else, such as the composition's status. The
    // fields of the first three steps are drawn from the draft, whose
    // values their markup does not show: those steps are drawn anew.
    const as = (n) => ({ sig: n.outerHTML, build: () => n });
    const parts = [];
    // The lock's reason, shown in place whenever it comes or goes.
    const note = contentLock(mine).note();
    note.classList.add('drama-operation', 'mt-3');
    parts.push({ key: 'operation', sig: 'lock', build: () => note });
    parts.push({ key: 'task', ...as(taskArea()) });
    parts.push({ key: 'step', ...as(body) });
    context.kit.keepingFocus(root, () => {
      let page = root.firstElementChild;
      if (!page || root.childElementCount !== 1 || page.dataset.editor !== mine.id + '@' + mine.epoch) {
        page = context.el('div', 'drama-editor mx-auto max-w-6xl px-8 py-6');
        page.dataset.editor = mine.id + '@' + mine.epoch;
        root.replaceChildren(page);
      }
      context.kit.patchBlocks(page, [
        { key: 'header', ...as(header) },
        { key: 'stepper', ...as(stepper) },
        { key: 'content', sig: '', build: () => context.el('div', 'drama-step-body mt-2') },
        { key: 'footer', ...as(footer) },
      ]);
      const content = page.querySelector(':scope > .drama-step-body');
      const drawn = content.querySelector(':scope > [data-block="step"]');
      if (drawn && (mine.step !== 3 || drawn.dataset.step !== '3')) drawn.remove();
      context.kit.patchBlocks(content, parts);
    });
    document.getElementById('design-main').scrollTop = scroll;
    if (mine.step === 2) readWindow(mine);
    // The slot is drawn anew: the frame watches the new one and places the window.
    if (context.syncBrowser) context.syncBrowser();
    else place();
  }

  async function openVideo(id) {
    // Reopening from the editor itself asks about unsaved edits too.
    if (appState.currentView === 'drama-video' && typeof context.leave === 'function' && (await context.leave()) === false) return false;
    if (!(await context.route('drama-video'))) return false;
    if (typeof context.cleanup === 'function') {
      const previous = context.cleanup;
      context.cleanup = null;
      previous();
    }
    context.epoch += 1;
    ds.open(id);
    const mine = { id, epoch: context.epoch, step: 0, selected: 0, operation: '', saving: null, polling: false, refresh: 0, models: {}, edits: readPromptEdits(id), zoom: readZoom(), label: '', outlineStatus: '', timer: null };
    st = mine;
    const root = pageRoot();
    kit.applyTheme(root, 'drama-video');
    try {
      const z = await api().SetDramaBrowserZoom(mine.zoom);
      if (typeof z === 'number' && z > 0) mine.zoom = z;
    } catch (e) {
      // the stored zoom stays
    }
    root.replaceChildren(context.el('p', 'mx-auto max-w-xl px-8 py-16 text-center text-lg', '正在读取视频项目…'));
    await checkModels(mine);
    const onCaps = async () => { await checkModels(mine); render(); };
    window.addEventListener('tavio-capabilities-changed', onCaps);
    const releaseWindow = context.siteWindow(root, () => pageRoot().querySelector('.drama-doubao-slot'), place);
    context.cleanup = () => {
      clearInterval(mine.timer);
      window.removeEventListener('tavio-capabilities-changed', onCaps);
      if (window.tavioShell) window.tavioShell.offFileDrop();
      if (st === mine) st = null;
      dropEdits(`drama-video:${id}:`);
      releaseWindow();
    };
    context.leave = async () => {
      if (mine.operation) {
        context.toast('正在处理当前操作，请稍候');
        return false;
      }
      if (!ds.dirty) return true;
      const choice = await context.dialog('草稿尚未保存', '保存当前草稿后再离开？', [
        { text: '继续编辑', value: 'stay', kind: 'secondary' },
        { text: '放弃修改', value: 'drop', kind: 'secondary' },
        { text: '保存并离开', value: 'save', kind: 'primary', run: async () => { await save(); return true; } },
      ]);
      if (choice === 'drop') ds.dirty = false;
      return choice === 'drop' || choice === 'save';
    };
    let detail = null;
    let error = '';
    try {
      detail = await api().GetDramaVideo(id);
    } catch (err) {
      error = readErrorMessage(err);
    }
    if (!live(mine)) return false;
    if (!detail || !ds.receive(id, detail)) {
      const box = context.el('div', 'mx-auto max-w-xl px-8 py-16 text-center');
      box.appendChild(context.el('p', 'text-lg', error || '视频项目读取失败'));
      const row = context.el('div', 'mt-6 flex justify-center gap-2');
      row.append(context.button('重新加载', () => openVideo(id), 'primary'), context.button('返回剧集库', () => context.route('viral-drama'), 'secondary'));
      box.appendChild(row);
      root.replaceChildren(box);
      return false;
    }
    mine.revision = detail.revision;
    mine.held = detail;
    followLock(mine);
    if (detail.project && detail.project.output_path) mine.step = 3;
    mine.label = '已保存到本地';
    render();
    mine.timer = setInterval(() => poll(false), POLL_MS);
    if (window.tavioShell) window.tavioShell.onFileDrop(onDrop, false);
    return true;
  }

  return { openVideo, isDirty: () => !!st && ds.dirty };
}

const editor = createVideoEditor(ctx);
// Unsaved changes of the editor are asked about before the page unloads.
unsavedWork(() => editor.isDirty());
ctx.openVideo = editor.openVideo;
registerView({ id: 'drama-video', title: '视频制作', page: 'page-drama-video', sidebar: 'viral-drama', open: (...what) => editor.openVideo(...what) });

// What outside scripts reach of the video editor.
export const outside = { openVideo: editor.openVideo, hasUnsavedChanges: editor.isDirty };
export default editor;
