// The studio page: a library per kind and the project page that walks the
// user from material to finished video: the material and the replacement
// range, prompts written by the model, the embedded Doubao window placed over
// a slot of the page, the clips that came back, the replacement compose and
// the export. Videos made from a creation brief get the short form of the
// project page (generate and result only).
import { appState, keepPromptOnClipboard, readErrorMessage } from '../../frame/main.js';
import { recordEdits, dropEdits, formWork } from '../../shared/edits.js';

const ZOOM_KEY = 'tavio-doubao-zoom';
const MODE_KEY = 'tavio-studio-mode:';
const PROMPTS_KEY = 'tavio-studio-prompts:';
const TARGET = 'studio';
const POLL_MS = 2000;
const PROMPTS_RUNNING = 'AI 正在看图写提示词…';
const SAVE_DELAY_MS = 600;

// ---- pure helpers ----

export function isCreationVideo(detail) {
  const p = detail && detail.project;
  const items = (((detail && detail.document) || {}).prompts || {}).items || [];
  return !!p && p.category === 'img-to-video' && items.length > 0 && items[0].type === 'creation-video';
}

export function isReplacement(category) {
  return category === 'char-replace' || category === 'prod-replace';
}

function assetOf(detail, id) {
  if (!id) return null;
  return ((detail && detail.assets) || []).find((a) => a.id === id) || null;
}

// The document's ratio, else derived from the source, then the picture asset.
export function studioRatio(detail) {
  const doc = (detail && detail.document) || {};
  if (doc.ratio) return doc.ratio;
  for (const id of [doc.source_asset_id, doc.image_asset_id]) {
    const a = assetOf(detail, id);
    if (!a || !(a.width > 0) || !(a.height > 0)) continue;
    const r = a.width / a.height;
    if (r > 1.2) return '16:9';
    if (r < 0.85) return '9:16';
    return '1:1';
  }
  return '9:16';
}

// The seconds the video should last: the range for replacements, the wanted
// duration otherwise; 5 when unknown.
export function wantedSeconds(detail) {
  const doc = (detail && detail.document) || {};
  const category = ((detail && detail.project) || {}).category;
  if (isReplacement(category)) {
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    return has ? doc.end_seconds - doc.start_seconds : 5;
  }
  return doc.duration_seconds > 0 ? doc.duration_seconds : 5;
}

export function chosenPrompt(detail) {
  const doc = (detail && detail.document) || {};
  const items = (doc.prompts || {}).items || [];
  return items.find((i) => i.id === doc.chosen_prompt) || items[0] || null;
}

function shapeOf(ratio) {
  if (ratio === '16:9') return '横屏 16:9';
  if (ratio === '1:1') return '方形 1:1';
  return '竖屏 9:16';
}

// The text sent to Doubao: the prompt, a line break and the tail.
export function studioPromptText(detail, edited) {
  const item = chosenPrompt(detail);
  const text = String(edited !== undefined && edited !== null ? edited : (item && item.prompt) || '').trim();
  const shape = shapeOf(studioRatio(detail));
  const length = Math.max(1, Math.round(wantedSeconds(detail)));
  const category = ((detail && detail.project) || {}).category;
  const tail = isReplacement(category)
    ? `画幅 ${shape}，视频约 ${length} 秒，保持原视频的动作、镜头和节奏，画面连贯，不要字幕和水印。`
    : `${shape}，视频约 ${length} 秒，画面连贯自然，不要字幕和水印。`;
  return text ? text + '\n' + tail : tail;
}

const one = (n) => Number(n).toFixed(1);

// The stage states of the detail: {key: {state, note, progress?}}.
export function deriveStudioStages(detail) {
  const doc = (detail && detail.document) || {};
  const project = (detail && detail.project) || {};
  const replacement = isReplacement(project.category);
  const clips = doc.clips || [];
  const batch = doc.prompts && (doc.prompts.items || []).length ? doc.prompts : null;
  const out = {};
  const picture = !!doc.image_asset_id;
  const source = !!doc.source_asset_id;
  if (replacement) {
    if (picture && source) out.material = { state: 'done', note: '原视频和参考图已就绪' };
    else out.material = { state: 'ready', note: picture ? '还差原视频' : source ? '还差参考图' : '导入原视频和参考图' };
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    if (out.material.state !== 'done') out.range = { state: 'wait', note: '素材就绪后选择区间' };
    else if (has && String(doc.target || '').trim())
      out.range = {
        state: 'done',
        note: `${one(doc.start_seconds)} – ${one(doc.end_seconds)} 秒 · 共 ${one(doc.end_seconds - doc.start_seconds)} 秒`,
      };
    else out.range = { state: 'ready', note: typeof doc.start_seconds === 'number' ? '还差替换目标的描述' : '选出要替换的一段' };
  } else {
    out.material = picture ? { state: 'done', note: '图片已选择' } : { state: 'ready', note: '选择一张图片' };
  }
  const canWrite = replacement ? out.range.state === 'done' : out.material.state === 'done';
  if (!canWrite) out.prompts = { state: 'wait', note: replacement ? '设置好区间后可写提示词' : '选好图片后可写提示词' };
  // Written now, from this page or another tab.
  else if (detail.prompts_running) out.prompts = { state: 'run', note: PROMPTS_RUNNING, progress: 0.3 };
  else if (batch && detail.prompts_fresh) out.prompts = { state: 'done', note: `${batch.items.length} 种提示词` };
  else out.prompts = { state: 'ready', note: batch ? '素材有变化，建议重新生成' : '' };
  if (out.prompts.state === 'wait') out.generate = { state: 'wait', note: '先完成前面的步骤' };
  else if (clips.length) out.generate = { state: 'done', note: `已有 ${clips.length} 个视频` };
  else out.generate = { state: 'ready', note: batch ? '还没有生成视频' : '可以先让 AI 写提示词' };
  if (replacement) {
    const job = detail.job || {};
    if (!clips.length) out.compose = { state: 'wait', note: '生成视频后可合成' };
    else if (job.running) out.compose = { state: 'run', note: job.message || '正在合成…', progress: job.progress || 0.1 };
    else if (job.error) out.compose = { state: 'error', note: job.error };
    else if (detail.result_fresh) out.compose = { state: 'done', note: '成片已生成' };
    else if (project.output_path) out.compose = { state: 'ready', note: '视频或区间有更新，可以重新合成' };
    else out.compose = { state: 'ready', note: '可以合成成片' };
  } else if (!clips.length) out.result = { state: 'wait', note: '生成视频后可导出' };
  else if (project.status === '已出片') out.result = { state: 'done', note: '已导出' };
  else out.result = { state: 'ready', note: doc.selected ? '选好视频后导出' : '请先选择一个视频' };
  return out;
}

// Why the project cannot be deleted now: its prompts are written or its
// result composed, whichever tab started it.
export function deleteLockReasons(detail) {
  const out = [];
  if (detail && detail.job && detail.job.running) out.push('正在合成成片，完成后才能删除项目');
  if (detail && detail.prompts_running) out.push('正在写提示词，完成后才能删除项目');
  return out;
}

// The inputs the page saves, as the document holds them.
export function inputsOf(doc) {
  const d = doc || {};
  return {
    idea: d.idea || '',
    target: d.target || '',
    start_seconds: typeof d.start_seconds === 'number' ? d.start_seconds : null,
    end_seconds: typeof d.end_seconds === 'number' ? d.end_seconds : null,
    ratio: d.ratio || '',
    duration_seconds: d.duration_seconds || 0,
  };
}

// ---- the kinds ----

const REPLACEMENT_STAGES = (material) => [
  ['material', '准备素材', material],
  ['range', '替换区间', '选出要替换的一段，描述替换成什么'],
  ['prompts', 'AI 写提示词', '按多种侧重各写一条，一键发到豆包'],
  ['generate', '豆包生成', '上传素材、发送提示词，生成并下载视频'],
  ['compose', '合成成片', '把生成的视频放回原片，导出完整成片'],
];
const REPLACEMENT_TABS = [['material', '素材'], ['range', '替换区间'], ['generate', '生成'], ['result', '成片']];

export const studioKinds = {
  'img-to-video': {
    name: '图生爆款视频',
    picture: '要变成视频的图片',
    stages: [
      ['material', '选择图片', '选一张要变成视频的图片，写下想法'],
      ['prompts', 'AI 写提示词', '按多种风格各写一条，一键发到豆包'],
      ['generate', '豆包生成', '上传图片、发送提示词，生成并下载视频'],
      ['result', '选片导出', '挑出满意的视频，导出成片'],
    ],
    tabs: [['material', '素材'], ['generate', '生成'], ['result', '成片']],
    presets: ['更有电影感', '更搞笑夸张', '温柔治愈', '制造悬念', '适合带货展示'],
    ideaHint: '想让画面怎么动？比如：人物慢慢回头，微风吹动头发',
    hero: '一张图片，变成一段会动的爆款视频',
    guides: {
      material: '先选一张图片，写下你想让它怎么动。',
      prompts: '让 AI 看图写几种风格的提示词，挑一条发到豆包。',
      generate: '在右边的豆包里发送提示词，下载的视频会自动回到这里。',
      result: '挑一个满意的视频，导出成 MP4。',
    },
  },
  'char-replace': {
    name: '人物替换',
    picture: '人物参考图',
    stages: REPLACEMENT_STAGES('导入原视频和人物参考图'),
    tabs: REPLACEMENT_TABS,
    presets: ['保持原来的动作', '表情更自然', '光线和原片一致', '保留原片服装'],
    ideaHint: '还有什么要求？比如：保持原来的动作，表情更自然',
    targetHint: '要替换成谁？比如：把画面里的男生换成参考图里穿红衣的女生',
    hero: '把原片里的人物，换成你的参考人物',
    guides: {
      material: '导入原视频和一张清晰的人物参考图。',
      range: '播放原视频，选出要替换的一段，再写清楚换成谁。',
      prompts: '让 AI 按几种侧重写提示词，挑一条发到豆包。',
      generate: '把素材拖进豆包、发送提示词，下载的视频会自动回到这里。',
      compose: '把生成的视频放回原片的区间，得到完整成片。',
    },
  },
  'prod-replace': {
    name: '产品替换',
    picture: '产品参考图',
    stages: REPLACEMENT_STAGES('导入原视频和产品参考图'),
    tabs: REPLACEMENT_TABS,
    presets: ['手势保持不变', '让产品更醒目', '光影和原片一致', '产品文字要清晰'],
    ideaHint: '还有什么要求？比如：手势保持不变，让产品更醒目',
    targetHint: '要替换成什么？比如：把手里的杯子换成参考图里的蓝色保温杯',
    hero: '把原片里的产品，换成你要推的产品',
    guides: {
      material: '导入原视频和一张清晰的产品参考图。',
      range: '播放原视频，选出要替换的一段，再写清楚换成什么。',
      prompts: '让 AI 按几种侧重写提示词，挑一条发到豆包。',
      generate: '把素材拖进豆包、发送提示词，下载的视频会自动回到这里。',
      compose: '把生成的视频放回原片的区间，得到完整成片。',
    },
  },
};

const FINISHED = ['done', 'skip'];
const STATE_LABELS = { done: '已完成', ready: '可开始', wait: '等待中', run: '进行中', error: '出错了', skip: '已跳过' };
const RATIOS = [['9:16', '竖屏 9:16'], ['16:9', '横屏 16:9'], ['1:1', '方形 1:1']];
const LENGTHS = [5, 8, 10, 12, 15];
const round1 = (n) => Math.round(Number(n) * 10) / 10;

// The mode of a project: "auto" or "manual" (creation videos are always manual).
export function studioMode(id) {
  try {
    return localStorage.getItem(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
  } catch (e) {
    return 'manual';
  }
}

function storeMode(id, mode) {
  try {
    localStorage.setItem(MODE_KEY + id, mode);
  } catch (e) {
    // kept for this opening only
  }
}

// The next unfinished stage key of a kind, or '' when all are finished.
export function nextStage(kind, stages) {
  for (const [key] of kind.stages) if (!FINISHED.includes((stages[key] || {}).state)) return key;
  return '';
}

// The tab a project page starts on.
export function startTab(detail) {
  const doc = (detail && detail.document) || {};
  const replacement = isReplacement(((detail && detail.project) || {}).category);
  if (isCreationVideo(detail)) return doc.selected ? 'result' : 'generate';
  if ((doc.clips || []).length) return replacement ? 'result' : 'generate';
  if (((doc.prompts || {}).items || []).length) return 'generate';
  if (replacement && deriveStudioStages(detail).material.state === 'done') return 'range';
  return 'material';
}

// The inputs to save: a range with one end only keeps the document's range
// (the other end is still being chosen).
export function inputsToSave(form, doc) {
  const out = { ...form, idea: String(form.idea || '').trim(), target: String(form.target || '').trim() };
  if ((out.start_seconds === null) !== (out.end_seconds === null)) {
    const saved = inputsOf(doc);
    out.start_seconds = saved.start_seconds;
    out.end_seconds = saved.end_seconds;
  }
  return out;
}

// ---- the page ----

export function createStudio(ctx) {
  let st = null;
  let poller = null;
  let saveTimer = null;
  let releaseWindow = null;

  const root = () => document.getElementById('page-studio-home');
  const live = (epoch) => st && ctx.epoch === epoch && appState.currentView === 'studio-home';
  const text = (tag, cls, t) => ctx.el(tag, cls, t);
  const kindOf = (detail) => studioKinds[((detail && detail.project) || {}).category] || studioKinds['img-to-video'];

  // What the current tab shows, apart from what the user is typing there.
  function bodySignature() {
    const d = st.detail;
    const doc = d.document || {};
    const clips = (doc.clips || []).map((c) => c.id);
    switch (st.tab) {
      // The inputs' fields follow the stored inputs through their record.
      case 'material':
        return JSON.stringify([st.tab, doc.image_asset_id, doc.source_asset_id, (d.assets || []).map((a) => a.id)]);
      case 'range':
        return JSON.stringify([st.tab, doc.source_asset_id]);
      case 'result':
        return JSON.stringify([st.tab, clips, doc.selected, d.project.output_path, d.result_fresh, d.job, d.project.status]);
      default:
        return JSON.stringify([st.tab, (doc.prompts || {}).items, doc.chosen_prompt, clips, doc.selected, d.prompts_fresh,
          doc.image_asset_id, (d.assets || []).length, st.live.prompts && st.live.prompts.state]);
    }
  }

  function signature() {
    const d = st.detail;
    return JSON.stringify([d.project.title, d.project.status, d.document, d.job, d.prompts_fresh, d.prompts_running, d.result_fresh,
      d.project.output_path, st.mode, st.auto, st.live]);
  }

  // False when a poll (which names the revision it last got) found the
  // project unchanged.
  async function reread(polled) {
    const cur = st;
    const detail = await ctx.api().GetStudioProject(cur.id, polled && cur.detail ? cur.detail.revision || null : null);
    if (detail && detail.unchanged) return false;
    if (st !== cur) return true;
    cur.detail = detail;
    // The inputs the user did not change follow what is stored (another tab's save).
    inputEdits(cur).adopt(inputsOf(detail.document));
    return true;
  }

  // The inputs as one record: each save sends the changed inputs beside
  // what they were as read, and the program puts only those onto the inputs
  // as stored at that moment, so another tab's save of the others stays (and
  // one of the same input since this tab read it refuses the save); one end
  // of a range waits for the other.
  const inputsKey = (id) => `studio:${id}:inputs`;
  function inputEdits(s) {
    return recordEdits(inputsKey(s.id), {
      save: async (changes, known, onto, sent) => {
        const from = {};
        for (const k of Object.keys(changes)) if (k in sent.from) from[k] = sent.from[k] === undefined ? null : sent.from[k];
        await ctx.api().SaveStudioInputs(s.id, { ...inputsToSave({ ...known, ...changes }, s.detail && s.detail.document), from });
        const detail = await ctx.api().GetStudioProject(s.id);
        if (st === s) s.detail = detail;
        return inputsOf(detail.document);
      },
      hold: (changes, work) => {
        const range = 'start_seconds' in changes || 'end_seconds' in changes;
        return range && (work.start_seconds === null) !== (work.end_seconds === null) ? ['start_seconds', 'end_seconds'] : [];
      },
      onChange: (e) => {
        if (st !== s) return;
        const info = document.querySelector('#page-studio-home .studio-range-info');
        if (info) rangeInfo(info);
        // Once the saves answered, the stages show what is stored.
        const answered = s.saveState === 'saving' && e.state !== 'saving';
        s.saveState = e.state;
        if (answered && signature() !== s.painted) paint();
      },
      onFailure: (err) => {
        if (st === s) ctx.toast(err);
      },
    });
  }

  // Saves what the user changed and waits for every save; false when one failed.
  async function flush() {
    if (!st) return true;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = null;
    const e = inputEdits(st);
    await e.flush();
    return !e.failure;
  }

  // Typing is saved once it pauses.
  function formChanged() {
    if (saveTimer) clearTimeout(saveTimer);
    const cur = st;
    saveTimer = setTimeout(() => {
      saveTimer = null;
      if (st === cur) inputEdits(cur).commit();
    }, SAVE_DELAY_MS);
  }

  function setInput(key, value) {
    if (!st) return;
    inputEdits(st).set(key, value);
    formChanged();
  }

  // ---- the Doubao window ----

  // A window that could not be hidden or placed keeps its last place: the
  // next drawing, scroll or resize places it again.
  function hideAll() {
    ctx.windowCall('HideDramaBrowsers').catch(() => {});
  }

  async function placeOnce() {
    if (!st) return;
    const slot = document.getElementById('studio-doubao-slot');
    if (appState.currentView !== 'studio-home' || st.tab !== 'generate' || !slot || ctx.overlayShown()) {
      hideAll();
      return;
    }
    await ctx.windowCall('SetDramaBrowserBounds', st.id, TARGET, ctx.kit.slotBounds(slot)).catch(() => {});
  }

  const place = ctx.kit.oneAtATime(placeOnce);

  async function openDoubao() {
    const app = ctx.api();
    const state = await app.OpenStudioDoubao(st.id);
    place();
    return state;
  }

  async function sendToDoubao() {
    const item = chosenPrompt(st.detail);
    const edited = item ? st.edits.get(item.id, item.prompt) : undefined;
    if (!item || !String(edited ?? item.prompt ?? '').trim()) throw new Error('还没有提示词，请先让 AI 写提示词');
    if (!(await flush())) return;
    const message = studioPromptText(st.detail, edited);
    await keepPromptOnClipboard(message);
    const app = ctx.api();
    const epoch = st.epoch;
    const id = st.id;
    const state = await app.GetDramaBrowserState(id, TARGET);
    const fresh = !state || !state.open;
    if (fresh) await openDoubao();
    await app.FillDoubaoPrompt(id, TARGET, message);
    if (fresh) {
      for (const delay of [3000, 6000]) {
        setTimeout(() => {
          if (live(epoch) && st.tab === 'generate') app.FillDoubaoPrompt(id, TARGET, message).catch(() => {});
        }, delay);
      }
      ctx.toast('豆包已打开，提示词会自动填进输入框，登录后点发送');
    } else {
      ctx.toast('提示词已填进豆包，点发送即可');
    }
  }

  async function goDoubao() {
    await showTab('generate');
    const state = await openDoubao();
    if (state && state.status) ctx.toast(state.status);
  }

  async function setZoom(z) {
    const v = await ctx.api().SetDramaBrowserZoom(Math.round(Math.min(1.5, Math.max(0.5, z)) * 100) / 100);
    st.zoom = typeof v === 'number' ? v : z;
    try {
      localStorage.setItem(ZOOM_KEY, String(st.zoom));
    } catch (e) {
      // kept for this opening only
    }
    const label = document.querySelector('#page-studio-home .studio-zoom');
    if (label) label.textContent = `${Math.round(st.zoom * 100)}%`;
  }

  // ---- steps ----

  async function afterChange(fn) {
    if (!(await flush())) return;
    await fn();
    if (!st) return;
    await reread();
    paint();
  }

  async function showTab(key) {
    await flush();
    if (!st) return;
    st.tab = key;
    paint(true);
  }

  async function chooseFile(slot) {
    if (!(await flush())) return;
    if (await ctx.api().ChooseStudioFile(st.id, slot)) {
      await reread();
      paint();
    }
  }

  // The prompt step; true when a batch was written.
  async function writePrompts() {
    if (!(await flush())) return false;
    const cur = st;
    cur.live.prompts = { state: 'run', note: PROMPTS_RUNNING, progress: 0.3 };
    paint();
    try {
      await ctx.api().GenerateStudioPrompts(cur.id);
      cur.live.prompts = null;
      cur.edits.clear();
      if (st !== cur) return true;
      await reread();
      paint();
      return true;
    } catch (err) {
      // Refused because the prompts are being written from another tab: the
      // stage shows that writing, not a failure of this one.
      const refused = st === cur && (await ctx.kit.refusedWhileRunning(async () => {
        await reread();
        return st.detail.prompts_running ? [readErrorMessage(err)] : [];
      }));
      cur.live.prompts = refused ? null : { state: 'error', note: readErrorMessage(err) };
      if (st === cur) paint();
      ctx.toast(err);
      return false;
    }
  }

  async function prepareMaterials() {
    if (!(await flush())) return;
    const folder = await ctx.api().PrepareStudioMaterials(st.id);
    ctx.toast('素材已放进文件夹：' + folder);
  }

  async function compose() {
    await afterChange(() => ctx.api().ComposeStudioReplacement(st.id));
  }

  async function exportResult() {
    if (!(await flush())) return;
    const path = await ctx.api().ExportStudioResult(st.id);
    if (!path) return;
    ctx.toast('已导出：' + path);
    if (!isReplacement(st.detail.project.category)) {
      await reread();
      paint();
    }
  }

  // Auto mode: the prompts when they can be written, then the materials and
  // Doubao with the first prompt.
  async function runAuto() {
    if (!st || st.mode !== 'auto' || st.auto) return;
    const cur = st;
    cur.auto = true;
    paint();
    try {
      const kind = kindOf(cur.detail);
      let stages = stagesOf();
      const keys = kind.stages.map(([k]) => k);
      const before = keys.slice(0, keys.indexOf('prompts'));
      if (stages.prompts.state === 'ready' && before.every((k) => FINISHED.includes(stages[k].state))) {
        if (!(await writePrompts())) return;
      }
      if (st !== cur || cur.mode !== 'auto') return;
      stages = stagesOf();
      if (stages.prompts.state !== 'done' || stages.generate.state !== 'ready') return;
      try {
        await prepareMaterials();
      } catch (err) {
        ctx.toast(err);
      }
      if (st !== cur) return;
      await showTab('generate');
      try {
        await sendToDoubao();
      } catch (err) {
        ctx.toast(err);
      }
    } finally {
      cur.auto = false;
      if (st === cur) paint();
    }
  }

  // Auto-compose: once per selected clip, then the result tab.
  async function autoCompose() {
    if (!st || st.mode !== 'auto' || !isReplacement(st.detail.project.category)) return;
    const doc = st.detail.document || {};
    if (!doc.selected || st.composedFor.has(doc.selected)) return;
    if (stagesOf().compose.state !== 'ready') return;
    const cur = st;
    cur.composedFor.add(doc.selected);
    try {
      await ctx.api().ComposeStudioReplacement(cur.id);
    } catch (err) {
      ctx.toast(err);
      return;
    }
    if (st !== cur) return;
    await reread().catch(() => {});
    cur.tab = 'result';
    paint(true);
  }

  async function setMode(mode) {
    if (!st || st.mode === mode) return;
    st.mode = mode;
    storeMode(st.id, mode);
    paint();
    if (mode === 'auto') {
      await runAuto();
      await autoCompose();
    }
  }

  // ---- drawing ----

  function stagesOf() {
    const stages = deriveStudioStages(st.detail);
    if (st.live.prompts) stages.prompts = st.live.prompts;
    return stages;
  }

  const busy = () => !!st.auto || Object.values(stagesOf()).some((s) => s.state === 'run');

  function writeLabel(stages) {
    if (stages.prompts.state === 'error') return '重试';
    return ((st.detail.document.prompts || {}).items || []).length ? '重新生成提示词' : '让 AI 写提示词';
  }

  function stageActions(key, stage, stages) {
    const doc = st.detail.document || {};
    const out = [];
    const has = ((doc.prompts || {}).items || []).length > 0;
    const done = FINISHED.includes(stage.state);
    if (stage.state === 'wait') return out;
    if (key === 'material' || key === 'range') out.push(ctx.button(done ? '修改' : '去设置', () => showTab(key)));
    if (key === 'prompts') {
      out.push(ctx.button(writeLabel(stages), () => writePrompts(), 'primary'));
      if (has) out.push(ctx.button('查看提示词', () => showTab('generate')));
    }
    if (key === 'generate') out.push(ctx.button(done ? '查看视频' : '去生成', () => showTab('generate')));
    if (key === 'compose') {
      if (stage.state !== 'done') out.push(ctx.button(stage.state === 'error' ? '重新合成' : '合成成片', compose, 'primary'));
      else out.push(ctx.button('查看成片', () => showTab('result')));
    }
    if (key === 'result') out.push(ctx.button(done ? '查看成片' : '去选片导出', () => showTab('result')));
    return out;
  }

  function headlineAction(next, stages) {
    switch (next) {
      case 'prompts':
        return [ctx.button(writeLabel(stages), () => writePrompts(), 'primary'), ctx.button('直接去豆包', goDoubao)];
      case 'generate':
        return [ctx.button('去生成', () => showTab('generate'), 'primary')];
      case 'compose':
        return [ctx.button('合成成片', compose, 'primary')];
      case 'result':
        return [ctx.button('去选片导出', () => showTab('result'), 'primary')];
      case 'range':
        return [ctx.button('去选区间', () => showTab('range'), 'primary')];
      case 'material':
        return [ctx.button('去准备素材', () => showTab('material'), 'primary')];
      default:
        return [];
    }
  }

  function headline(kind, stages) {
    const detail = st.detail;
    const doc = detail.document || {};
    const keys = kind.stages.map(([k]) => k);
    const next = nextStage(kind, stages);
    const percent = ctx.kit.stagePercent(stages, keys, FINISHED);
    const box = text('section', 'studio-headline mt-4 flex items-center gap-6 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const ring = text('div', 'studio-ring grid h-20 w-20 shrink-0 place-items-center rounded-full');
    ring.style.background = `conic-gradient(#2563eb ${percent * 3.6}deg, rgba(148,163,184,0.25) 0deg)`;
    const inner = text('div', 'grid h-16 w-16 place-items-center rounded-full bg-white text-lg font-bold dark:bg-ink-900', `${percent}%`);
    ring.appendChild(inner);
    box.appendChild(ring);
    const body = text('div', 'flex-1');
    const stage = kind.stages.find(([k]) => k === next);
    body.appendChild(text('div', 'text-xs text-slate-500 dark:text-slate-400', ctx.kit.stepKicker(keys, next, !next)));
    body.appendChild(text('h3', 'studio-next mt-1 text-lg font-semibold', stage ? '下一步：' + stage[1] : '全部完成，可以导出成片'));
    if (next && kind.guides[next]) body.appendChild(text('p', 'mt-1 text-sm text-slate-600 dark:text-slate-300', kind.guides[next]));
    const figures = text('div', 'mt-3 flex flex-wrap gap-4 text-sm text-slate-600 dark:text-slate-300');
    const finished = keys.filter((k) => FINISHED.includes((stages[k] || {}).state)).length;
    const replacement = isReplacement(detail.project.category);
    const span = replacement
      ? typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number'
        ? `区间 ${(doc.end_seconds - doc.start_seconds).toFixed(1)} 秒`
        : '区间未设置'
      : `时长 ${wantedSeconds(detail)} 秒`;
    for (const f of [`已完成 ${finished}/${keys.length} 步`, `提示词 ${((doc.prompts || {}).items || []).length} 种`,
      `视频 ${(doc.clips || []).length} 个`, span]) {
      figures.appendChild(text('span', 'studio-figure', f));
    }
    body.appendChild(figures);
    box.appendChild(body);
    if (!busy()) {
      const actions = text('div', 'flex shrink-0 flex-col gap-2');
      for (const b of headlineAction(next, stages)) actions.appendChild(b);
      box.appendChild(actions);
    }
    return box;
  }

  function stageList(kind, stages) {
    const list = text('ol', 'studio-stages mt-4 grid gap-3');
    list.style.gridTemplateColumns = `repeat(${kind.stages.length}, minmax(0, 1fr))`;
    const noActions = busy();
    for (const [key, title, description] of kind.stages) {
      const s = stages[key] || { state: 'wait', note: '' };
      const li = text('li', 'studio-stage rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
      li.dataset.stage = key;
      li.dataset.state = s.state;
      const head = text('div', 'flex items-center justify-between gap-2');
      head.appendChild(text('span', 'font-semibold', title));
      head.appendChild(text('span', s.state === 'error' ? 'text-xs text-red-600' : 'text-xs text-slate-500 dark:text-slate-400', STATE_LABELS[s.state] || ''));
      li.appendChild(head);
      li.appendChild(text('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', description));
      if (s.note) li.appendChild(text('p', s.state === 'error' ? 'studio-note mt-2 text-sm text-red-600' : 'studio-note mt-2 text-sm', s.note));
      if (s.state === 'run') {
        const bar = text('div', 'mt-2 h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
        const fill = text('div', 'h-full rounded-full bg-blue-500');
        fill.style.width = `${Math.round((s.progress || 0) * 100)}%`;
        bar.appendChild(fill);
        li.appendChild(bar);
      }
      if (!noActions) {
        const row = text('div', 'mt-3 flex flex-wrap gap-2');
        for (const b of stageActions(key, s, stages)) row.appendChild(b);
        if (row.childNodes.length) li.appendChild(row);
      }
      list.appendChild(li);
    }
    return list;
  }

  function fileCard(label, asset, slot, kind) {
    const card = text('div', 'studio-file rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
    card.dataset.slot = slot;
    card.appendChild(text('div', 'text-sm font-semibold', label));
    if (asset) {
      const media = document.createElement(kind === 'video' ? 'video' : 'img');
      media.className = 'mt-3 h-40 w-full rounded-xl bg-slate-100 object-contain dark:bg-slate-800';
      if (kind === 'video') {
        media.controls = true;
        media.preload = 'metadata';
      }
      media.src = ctx.media(st.id, 'asset', asset.id);
      card.appendChild(media);
      card.appendChild(text('p', 'mt-2 truncate text-xs text-slate-500 dark:text-slate-400', asset.original_name || ''));
    } else {
      card.appendChild(text('div', 'mt-3 grid h-40 place-items-center rounded-xl border border-dashed border-slate-300 text-sm text-slate-400', '还没有选择'));
    }
    card.appendChild(ctx.button(asset ? '更换' : '选择文件', () => chooseFile(slot), asset ? 'secondary' : 'primary'));
    card.lastChild.classList.add('mt-3');
    return card;
  }

  function materialTab() {
    const detail = st.detail;
    const doc = detail.document || {};
    const kind = kindOf(detail);
    const replacement = isReplacement(detail.project.category);
    const asset = (id) => (detail.assets || []).find((a) => a.id === id) || null;
    const box = text('div', 'mt-4 space-y-4');
    const files = text('div', 'grid grid-cols-2 gap-4');
    if (replacement) files.appendChild(fileCard('原视频', asset(doc.source_asset_id), 'source', 'video'));
    files.appendChild(fileCard(kind.picture, asset(doc.image_asset_id), 'image', 'image'));
    box.appendChild(files);

    const e = inputEdits(st);
    const work = e.work;
    const form = text('section', 'rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const { wrap, input } = ctx.field('想法', work.idea, null, 'textarea');
    input.maxLength = 1000;
    input.placeholder = kind.ideaHint;
    input.id = 'studio-idea';
    e.bind(input, 'idea', { parse: (v) => v.trim() });
    input.addEventListener('input', formChanged);
    form.appendChild(wrap);
    const presets = text('div', 'mt-2 flex flex-wrap gap-2');
    for (const p of kind.presets) {
      presets.appendChild(ctx.button(p, () => {
        const cur = input.value.trim();
        if (cur.includes(p)) return;
        input.value = (cur ? cur + '，' + p : p).slice(0, 1000);
        setInput('idea', input.value.trim());
      }));
    }
    form.appendChild(presets);
    const row = text('div', 'mt-4 flex flex-wrap items-center gap-4 text-sm');
    const ratio = document.createElement('select');
    ratio.className = 'design-input w-40';
    ratio.id = 'studio-ratio';
    for (const [value, label] of RATIOS) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = label;
      ratio.appendChild(o);
    }
    const ratioShown = (v) => v || studioRatio(st.detail);
    ratio.value = ratioShown(work.ratio);
    e.bind(ratio, 'ratio', { format: ratioShown });
    row.append(text('span', 'text-slate-600 dark:text-slate-300', '画幅'), ratio);
    if (!replacement) {
      const length = document.createElement('select');
      length.className = 'design-input w-32';
      length.id = 'studio-length';
      for (const n of LENGTHS) {
        const o = document.createElement('option');
        o.value = String(n);
        o.textContent = `${n} 秒`;
        length.appendChild(o);
      }
      const lengthShown = (v) => String(v || 5);
      length.value = lengthShown(work.duration_seconds);
      e.bind(length, 'duration_seconds', { parse: Number, format: lengthShown });
      row.append(text('span', 'text-slate-600 dark:text-slate-300', '时长'), length);
    }
    form.appendChild(row);
    box.appendChild(form);
    return box;
  }

  function rangeInfo(line) {
    const { start_seconds: a, end_seconds: b } = inputEdits(st).work;
    line.classList.remove('text-red-600');
    if (a === null || b === null) {
      line.textContent = '播放视频，在想开始的位置点「设为起点」，在结束的位置点「设为终点」。';
      return;
    }
    const span = (b - a).toFixed(1);
    if (b - a < 1 - 1e-9 || b - a > 30 + 1e-9) {
      line.textContent = `区间 ${span} 秒，需要在 1 到 30 秒之间。`;
      line.classList.add('text-red-600');
    } else {
      line.textContent = `区间 ${span} 秒。豆包一次通常生成 5 到 15 秒，区间越接近生成的长度效果越好。`;
    }
  }

  function rangeTab() {
    const detail = st.detail;
    const doc = detail.document || {};
    const kind = kindOf(detail);
    const box = text('section', 'mt-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    if (!doc.source_asset_id) {
      box.appendChild(text('p', 'text-slate-500', '请先导入原视频'));
      box.appendChild(ctx.button('去准备素材', () => showTab('material'), 'primary'));
      return box;
    }
    const video = document.createElement('video');
    video.id = 'studio-source-player';
    video.className = 'max-h-[420px] w-full rounded-xl bg-black';
    video.controls = true;
    video.preload = 'metadata';
    video.src = ctx.media(st.id, 'asset', doc.source_asset_id);
    box.appendChild(video);
    const info = text('p', 'studio-range-info mt-3 text-sm text-slate-600 dark:text-slate-300');
    const row = text('div', 'mt-4 flex flex-wrap items-end gap-3');
    const e = inputEdits(st);
    const seconds = (v) => {
      const n = v === '' ? null : round1(Math.max(0, Number(v)));
      return Number.isFinite(n) ? n : null;
    };
    const shown = (v) => (v === null || v === undefined ? '' : String(v));
    for (const [key, label, setLabel] of [['start_seconds', '起点（秒）', '设为起点'], ['end_seconds', '终点（秒）', '设为终点']]) {
      const { wrap, input } = ctx.field(label, e.work[key], null, 'number');
      input.step = '0.1';
      input.min = '0';
      e.bind(input, key, { parse: seconds, format: shown });
      input.addEventListener('input', () => {
        rangeInfo(info);
        formChanged();
      });
      // Once typed, the field shows the value kept (rounded, never negative).
      input.addEventListener('change', () => {
        if (st) input.value = shown(inputEdits(st).work[key]);
      });
      input.id = key === 'start_seconds' ? 'studio-start' : 'studio-end';
      input.classList.add('w-32');
      row.appendChild(wrap);
      row.appendChild(ctx.button(setLabel, () => {
        const t = round1(Math.max(0, video.currentTime || 0));
        input.value = String(t);
        setInput(key, t);
        rangeInfo(info);
      }));
    }
    box.appendChild(row);
    rangeInfo(info);
    box.appendChild(info);
    const { wrap, input } = ctx.field('替换成什么', e.work.target, null, 'textarea');
    e.bind(input, 'target', { parse: (v) => v.trim() });
    input.addEventListener('input', formChanged);
    input.maxLength = 1000;
    input.placeholder = kind.targetHint || '';
    input.id = 'studio-target';
    wrap.classList.add('mt-4');
    box.appendChild(wrap);
    return box;
  }

  function clipRow(clip) {
    const doc = st.detail.document;
    const row = text('div', 'studio-clip flex items-center gap-3 rounded-xl border border-slate-200 p-2 dark:border-slate-800');
    row.dataset.clipId = clip.id;
    row.dataset.itemId = clip.id;
    const video = document.createElement('video');
    video.className = 'h-24 w-40 rounded bg-black';
    video.controls = true;
    video.preload = 'metadata';
    video.src = ctx.media(st.id, 'asset', clip.asset_id);
    row.appendChild(video);
    const chosen = doc.selected === clip.id;
    const pick = ctx.button(chosen ? '已选用' : '选用这个', () => afterChange(() => ctx.api().SelectStudioClip(st.id, clip.id)),
      chosen ? 'primary' : 'secondary');
    pick.dataset.focusKey = 'clip-pick';
    if (chosen) {
      pick.disabled = true;
      pick.dataset.unavailable = 'true';
    }
    row.appendChild(pick);
    row.appendChild(ctx.button('删除', async () => {
      if (!(await ctx.confirm('删除视频', '这个视频文件会被删除。', { destructive: true }))) return;
      await afterChange(() => ctx.api().RemoveStudioClip(st.id, clip.id));
    }, 'danger'));
    return row;
  }

  function generateTab() {
    const detail = st.detail;
    const doc = detail.document || {};
    const items = (doc.prompts || {}).items || [];
    const item = chosenPrompt(detail);
    const box = text('div', 'mt-4 grid grid-cols-2 gap-4');
    const left = text('div', 'space-y-4');
    const creation = isCreationVideo(detail);
    const replacement = isReplacement(detail.project.category);
    const picture = !!doc.image_asset_id || (creation && (detail.assets || []).length > 0);
    const stale = !!doc.prompts && !detail.prompts_fresh && !creation;
    const steps = creation
      ? [picture ? '打开参考图文件夹，按需将图片拖入豆包' : null, '发到豆包，点发送', '下载视频，自动回到这里'].filter((s) => s)
      : [replacement ? '打开素材文件夹，把参考图和片段拖进豆包' : '打开素材文件夹，把图片拖进豆包',
          '发到豆包，点发送', '下载视频，自动回到这里'];
    const panel = ctx.kit.promptPanel(ctx, {
      kicker: '提示词 · ' + ((item && item.title) || ''),
      title: stale ? '素材改过了，建议重新写' : '',
      text: item ? st.edits.get(item.id, item.prompt) ?? item.prompt : '',
      maxLength: 2400,
      change: (t) => {
        if (item) st.edits.set(item.id, item.prompt, t);
      },
      send: () => sendToDoubao(),
      steps,
    });
    if (items.length > 1) {
      const other = text('div', 'mt-2 flex flex-wrap gap-2 text-sm');
      other.appendChild(text('span', 'text-slate-500', '换一种：'));
      for (const i of items.filter((x) => x !== item)) {
        other.appendChild(ctx.button(i.title || i.id, () => afterChange(() => ctx.api().SetStudioPrompt(st.id, i.id))));
      }
      panel.root.appendChild(other);
    }
    const extra = text('div', 'mt-3 flex flex-wrap gap-2');
    if (creation) {
      if (picture) extra.appendChild(ctx.button('打开参考图文件夹', prepareMaterials));
    } else {
      const writing = st.live.prompts && st.live.prompts.state === 'run';
      const write = ctx.button(writing ? 'AI 正在写…' : items.length ? '重新写' : 'AI 写提示词', () => writePrompts(),
        !items.length || stale ? 'primary' : 'secondary');
      if (writing) {
        write.disabled = true;
        write.dataset.unavailable = 'true';
      }
      const folder = ctx.button('打开素材文件夹', prepareMaterials);
      if (!items.length || stale) extra.append(write, folder);
      else extra.append(folder, write);
    }
    if (extra.childNodes.length) panel.root.appendChild(extra);
    left.appendChild(panel.root);

    const clips = doc.clips || [];
    const card = text('section', 'rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const head = text('div', 'flex items-center justify-between');
    head.appendChild(text('h4', 'font-semibold', '生成的视频 · ' + clips.length));
    head.appendChild(ctx.button('导入本地视频', () => chooseFile('clip')));
    card.appendChild(head);
    if (!clips.length) card.appendChild(text('p', 'mt-2 text-sm text-slate-500', '在豆包里下载视频后会出现在这里，也可以把视频文件拖到页面里。'));
    const list = text('div', 'mt-3 space-y-2');
    for (const c of clips) list.appendChild(clipRow(c));
    card.appendChild(list);
    card.appendChild(text('div', 'mt-3 rounded-xl border border-dashed border-slate-300 p-4 text-center text-sm text-slate-400 dark:border-slate-700 dark:text-slate-500', '把视频拖到这里'));
    left.appendChild(card);
    box.appendChild(left);

    const right = text('div', 'space-y-2');
    const bar = text('div', 'flex items-center gap-2 text-sm');
    bar.appendChild(text('span', 'font-semibold', '豆包'));
    bar.appendChild(ctx.button('−', () => setZoom(st.zoom - 0.05)));
    bar.appendChild(text('span', 'studio-zoom', `${Math.round(st.zoom * 100)}%`));
    bar.appendChild(ctx.button('+', () => setZoom(st.zoom + 0.05)));
    bar.appendChild(ctx.button('重置', () => setZoom(0.75)));
    right.appendChild(bar);
    const slot = text('div', 'grid h-[560px] place-items-center rounded-2xl border border-dashed border-slate-300 text-sm text-slate-400 dark:border-slate-700 dark:bg-ink-900 dark:text-slate-500', '点「发到豆包」，豆包会在这里打开');
    slot.id = 'studio-doubao-slot';
    right.appendChild(slot);
    box.appendChild(right);
    return box;
  }

  function replacementResult(box) {
    const detail = st.detail;
    const job = detail.job || {};
    const output = detail.project.output_path;
    if (job.running) {
      box.appendChild(text('p', 'studio-job font-medium', job.message || '正在合成…'));
      box.appendChild(text('p', 'mt-1 text-sm text-slate-500', `${Math.round((job.progress || 0) * 100)}%`));
      return;
    }
    if (output) {
      const video = document.createElement('video');
      video.id = 'studio-output-player';
      video.className = 'max-h-[520px] w-full rounded-xl bg-black';
      video.controls = true;
      video.src = ctx.media(st.id, 'output', 'final') + '?v=' + encodeURIComponent(output);
      box.appendChild(video);
      const actions = text('div', 'mt-3 flex flex-wrap gap-2');
      actions.appendChild(ctx.button('导出 MP4', exportResult, 'primary'));
      actions.appendChild(ctx.button('打开文件夹', () => ctx.api().OpenReplacementOutputFolder(st.id)));
      actions.appendChild(ctx.button('重新合成', compose));
      box.appendChild(actions);
      if (!detail.result_fresh) box.appendChild(text('p', 'mt-3 text-sm text-amber-600', '视频或区间在合成后有更新，重新合成后成片才会包含这些修改。'));
    } else {
      box.appendChild(text('p', 'font-medium', '还没有成片'));
      box.appendChild(text('p', 'mt-1 text-sm text-slate-500',
        '合成时会把选用的视频放回原片的替换区间；两者长度不同时，视频会被截短，或停在最后一帧补足。'));
      const b = ctx.button('合成成片', compose, 'primary');
      b.classList.add('mt-3');
      box.appendChild(b);
    }
    if (job.error) box.appendChild(text('p', 'mt-3 text-sm text-red-600', '上次合成失败：' + job.error));
  }

  function resultTab() {
    const doc = st.detail.document || {};
    const box = text('div', 'mt-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const clips = doc.clips || [];
    const go = () => showTab('generate');
    if (!clips.length) {
      box.appendChild(text('p', 'text-slate-500', '还没有视频'));
      box.appendChild(ctx.button('去生成', go, 'primary'));
      return box;
    }
    if (isReplacement(st.detail.project.category)) {
      replacementResult(box);
      return box;
    }
    const clip = clips.find((c) => c.id === doc.selected);
    if (!clip) {
      box.appendChild(text('p', 'text-slate-500', '请选择一个视频'));
      box.appendChild(ctx.button('去选择', go, 'primary'));
      return box;
    }
    const video = document.createElement('video');
    video.className = 'max-h-[520px] w-full rounded-xl bg-black';
    video.controls = true;
    video.src = ctx.media(st.id, 'asset', clip.asset_id);
    box.appendChild(video);
    const actions = text('div', 'mt-3 flex gap-2');
    actions.appendChild(ctx.button('导出 MP4', exportResult, 'primary'));
    actions.appendChild(ctx.button('再去豆包生成', go));
    box.appendChild(actions);
    return box;
  }

  async function rename() {
    const current = st.detail.project;
    const { wrap, input } = ctx.field('项目名称', current.title);
    input.maxLength = 80;
    const ok = await ctx.dialog('修改项目名称', wrap, [
      { text: '取消', value: false, kind: 'secondary' },
      { text: '保存', value: true, kind: 'primary' },
    ]).finally(formWork([input]));
    if (!ok) return;
    const title = input.value.trim();
    if (!title) throw new Error('请填写项目名称');
    // The name alone: the program puts it onto the project as stored now.
    await ctx.api().UpdateProject({ id: current.id, title });
    await reread();
    paint();
  }

  // Back to where the project came from: the creation workshop, or the kind's library.
  const backView = (detail) => (isCreationVideo(detail) ? 'creation-video' : detail.project.category);
  async function back(detail) {
    if (isCreationVideo(detail)) return ctx.route('creation-video');
    const category = detail.project.category;
    if (await ctx.route(category)) return true;
    return ctx.route('home');
  }

  async function remove() {
    const detail = st.detail;
    const kind = (detail.kind || {}).name || kindOf(detail).name;
    if (!(await ctx.confirm('删除' + kind + '项目', '将删除这个项目的素材、视频和成片。', { destructive: true }))) return;
    await ctx.api().DeleteProject(st.id);
    st.edits.clear();
    dropEdits(inputsKey(st.id));
    await ctx.refreshStats();
    if (isCreationVideo(detail)) ctx.route('works');
    else back(detail);
  }

  function modeSwitch() {
    const box = text('div', 'studio-mode inline-flex rounded-xl border border-slate-200 p-0.5 dark:border-slate-700');
    for (const [mode, label] of [['manual', '手动制作'], ['auto', '自动制作']]) {
      const b = ctx.button(label, () => setMode(mode), st.mode === mode ? 'primary' : 'secondary');
      b.dataset.mode = mode;
      box.appendChild(b);
    }
    return box;
  }

  function renderBody() {
    if (st.tab === 'material') return materialTab();
    if (st.tab === 'range') return rangeTab();
    if (st.tab === 'result') return resultTab();
    return generateTab();
  }

  // Redraws the page chrome; the tab's body only when its data changed (or when forced).
  // quiet: a poll's painting, which leaves the body alone while the user
  // types in it, a video in it plays or a dialog is open (a later poll
  // paints it).
  function paint(force = false, quiet = false) {
    const page = root();
    if (!page || !st || !st.detail) return;
    const detail = st.detail;
    const creation = isCreationVideo(detail);
    const kind = kindOf(detail);
    if (!st.frame || !page.contains(st.frame.wrap)) {
      const wrap = text('div', 'p-6');
      st.frame = { wrap, chrome: text('div'), body: text('div') };
      wrap.append(st.frame.chrome, st.frame.body);
      page.replaceChildren(wrap);
      force = true;
    }
    const wrap = text('div');
    const top = text('div', 'flex flex-wrap items-center gap-3');
    top.appendChild(ctx.button(creation ? '返回生视频' : '返回', () => back(detail)));
    top.appendChild(text('h2', 'text-xl font-semibold', detail.project.title));
    top.appendChild(ctx.button('改名', rename));
    if (creation) top.appendChild(text('span', 'text-sm text-slate-500', `${studioRatio(detail)} · ${wantedSeconds(detail)} 秒`));
    const spacer = text('div', 'flex-1');
    top.appendChild(spacer);
    if (!creation) top.appendChild(modeSwitch());
    top.appendChild(ctx.button('项目文件夹', () => ctx.api().OpenProjectFolder(st.id)));
    // 删除项目, locked while a step runs on the project, the reason in view.
    const deleteLock = recordEdits(`studio:${st.id}:delete`);
    ctx.kit.followSteps(deleteLock, deleteLockReasons(detail));
    top.appendChild(deleteLock.guard(ctx.button('删除项目', remove, 'danger')));
    wrap.appendChild(top);
    wrap.appendChild(deleteLock.note());

    if (!creation) {
      const stages = stagesOf();
      wrap.appendChild(headline(kind, stages));
      wrap.appendChild(stageList(kind, stages));
    }

    const tabs = text('div', 'studio-tabs mt-4 flex gap-2');
    const list = creation ? [['generate', '生成'], ['result', '成片']] : kind.tabs;
    for (const [key, label] of list) {
      const b = ctx.button(label, () => showTab(key), st.tab === key ? 'primary' : 'secondary');
      b.dataset.tab = key;
      tabs.appendChild(b);
    }
    wrap.appendChild(tabs);
    const sig = bodySignature();
    let fresh = force || sig !== st.bodySig;
    if (fresh) {
      const next = renderBody();
      if (quiet && ctx.kit.pollWaits(st.frame.body, next)) fresh = false;
      else {
        ctx.kit.keepingFocus(st.frame.body, () => st.frame.body.replaceChildren(next));
        st.bodySig = sig;
      }
    }
    ctx.kit.keepingFocus(st.frame.chrome, () => st.frame.chrome.replaceChildren(...wrap.childNodes));
    st.painted = signature();
    if (ctx.syncBrowser) ctx.syncBrowser();
    else place();
  }

  function onDrop(x, y, paths) {
    if (!st || st.tab !== 'generate') return;
    if (!paths || paths.length !== 1) {
      ctx.toast('每次请拖入一个视频文件');
      return;
    }
    ctx
      .api()
      .ImportStudioPath(st.id, 'clip', paths[0])
      .then(async () => {
        ctx.toast('视频已加入');
        await reread();
        paint();
        await autoCompose();
      })
      .catch((e) => ctx.toast(e));
  }

  // Opens the project page of any studio project.
  async function openProject(projectID, known) {
    let detail = known;
    if (!detail) {
      try {
        detail = await ctx.api().GetStudioProject(projectID);
      } catch (e) {
        ctx.toast(e);
        return;
      }
    }
    appState.studioCategory = detail.project.category;
    // Where the project was opened from, for its page to go back to.
    const from = appState.currentView === 'studio-home' && st ? st.from : appState.currentView;
    if (!(await ctx.route('studio-home'))) return;
    const epoch = ctx.epoch;
    let zoom = 0.75;
    try {
      const z = await ctx.api().GetDramaBrowserZoom();
      if (typeof z === 'number') zoom = z;
    } catch (e) {
      // the default zoom
    }
    if (st && typeof ctx.cleanup === 'function') {
      // Another project's page was still open in this view.
      const cleanup = ctx.cleanup;
      ctx.cleanup = null;
      cleanup();
    }
    const creation = isCreationVideo(detail);
    st = { id: projectID, from, epoch, detail, edits: ctx.kit.keptPrompts(PROMPTS_KEY + projectID), zoom, painted: '',
      tab: startTab(detail), mode: creation ? 'manual' : studioMode(projectID), auto: false, live: { prompts: null },
      composedFor: new Set(), frame: null, bodySig: '' };
    inputEdits(st).adopt(inputsOf(detail.document));
    ctx.leave = async () => {
      await flush();
      return true;
    };
    ctx.cleanup = () => {
      if (poller) clearInterval(poller);
      if (saveTimer) clearTimeout(saveTimer);
      poller = null;
      saveTimer = null;
      dropEdits(inputsKey(projectID));
      if (releaseWindow) releaseWindow();
      releaseWindow = null;
      if (window.tavioShell) window.tavioShell.offFileDrop();
      hideAll();
      st = null;
    };
    if (releaseWindow) releaseWindow();
    releaseWindow = ctx.siteWindow(root(), () => document.getElementById('studio-doubao-slot'), place);
    if (window.tavioShell) window.tavioShell.onFileDrop(onDrop, false);
    paint(true);
    poller = setInterval(async () => {
      if (!live(epoch)) return;
      try {
        await reread(true);
      } catch (e) {
        // A project deleted in another window: back to where it was opened from.
        if (live(epoch) && readErrorMessage(e) === '项目不存在') {
          dropEdits(inputsKey(projectID));
          await ctx.goneBack(st.from && st.from !== 'studio-home' ? st.from : backView(detail));
        }
        return;
      }
      if (!live(epoch)) return;
      // A painting held back for the user is still made; an unchanged project draws nothing else.
      if (signature() !== st.painted || bodySignature() !== st.bodySig) paint(false, true);
      await autoCompose();
    }, POLL_MS);
    if (st.mode === 'auto') {
      await runAuto();
      await autoCompose();
    }
  }

  // Opens the project page of a video made from a creation brief; other
  // projects are left alone. A failed read is the caller's to show.
  async function open(projectID) {
    const detail = await ctx.api().GetStudioProject(projectID);
    if (!isCreationVideo(detail)) return;
    await openProject(projectID, detail);
  }

  // The library of a kind: its projects and "＋ 新建".
  async function renderLibrary(category) {
    const kind = studioKinds[category];
    const page = document.getElementById('page-' + category);
    if (!kind || !page) return;
    let mode = 'manual';
    const wrap = text('div', 'mx-auto max-w-6xl px-8 py-8');
    const modes = text('div', 'mt-4 inline-flex rounded-xl border border-slate-200 p-0.5 dark:border-slate-700');
    const drawModes = () => {
      modes.replaceChildren();
      for (const [m, label] of [['manual', '手动制作'], ['auto', '自动制作']]) {
        const b = ctx.button(label, () => {
          mode = m;
          drawModes();
        }, mode === m ? 'primary' : 'secondary');
        b.dataset.mode = m;
        modes.appendChild(b);
      }
    };
    drawModes();
    const create = ctx.button('＋ 新建' + kind.name, async () => {
      const made = await ctx.api().CreateProject({ category, title: kind.name, duration: '15 秒', status: '准备素材' });
      storeMode(made.id, mode);
      await ctx.refreshStats();
      await openProject(made.id);
    }, 'primary');
    let items = [];
    try {
      items = (await ctx.api().ListProjects(category)) || [];
    } catch (e) {
      ctx.toast(e);
    }
    wrap.appendChild(ctx.kit.launchHero(ctx, {
      view: category,
      title: kind.hero, highlight: kind.name, stats: ctx.kit.projectStats(items),
      steps: kind.stages.map(([, title]) => title), body: [modes], actions: [create],
    }));
    wrap.appendChild(ctx.kit.projectShelf(ctx, { title: '我的' + kind.name, items, open: (item) => openProject(item.id) }));
    page.replaceChildren(wrap);
  }

  return { open, openProject, renderLibrary, setInput, flush };
}
