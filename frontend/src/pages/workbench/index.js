// The project workbench: one project of any category with its settings,
// asset library, characters, storyboards (for video cloning a shot timeline
// editor), its task list and the category's main action with the finished
// video. Also the create-project dialog and window.openProject, through
// which the other pages open a project. Every outside text goes in as
// textContent.
'use strict';

import {
  appState, categoryMeta, closeAllModals, getGoApp, isCancelledChoice, openModal, readErrorMessage, showToast,
} from '../../frame/main.js';
import { hasView, redrawLibrary, registerView } from '../../frame/views.js';
import { keyed, setUsable, whileBusy } from '../../shared/focus.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { recordEdits, unsavedEdits, dropEdits, askLeaving, unsavedWork, movedOnto, GONE_ITEM } from '../../shared/edits.js';
import { shotField, saveShots, withSavedShots, keptShots, keptInPlace, keptAsNew, dropKept, itemsAfter, makeKeptInPlace } from '../../shared/shots.js';

export const outside = (function () {
  const VIEW = 'project-workbench';

  const REFRESH_MS = 2000;
  const PROJECT_GONE = '项目不存在';
  const CHARACTER_GONE = '人物不存在';
  // The pages of one record, which a page going back never lands on.
  const RECORD_VIEWS = [VIEW, 'drama-series', 'drama-video', 'hot-home', 'studio-home', 'long-home', 'clone-home'];
  const ACTIVE = ['pending', 'running', 'retry_wait'];
  const CLOUD_KINDS = ['video_replacement', 'image_to_video', 'clone_shot_video'];
  const ROLES = [
    'source-video', 'reference-image', 'voice-sample', 'character-reference', 'product-reference',
    'storyboard-video', 'storyboard-audio', 'storyboard-first-frame', 'subtitle',
  ];
  const ROLE_LABELS = {
    'source-video': '原片视频', 'reference-image': '参考图', 'voice-sample': '声音样本', 'character-reference': '人物参考图',
    'product-reference': '产品参考图', 'storyboard-video': '分镜视频', 'storyboard-audio': '分镜音频',
    'storyboard-first-frame': '分镜首帧', subtitle: '字幕',
    // A character's picture, added with the character.
    character: '人物图片',
  };
  const REFERENCES = {
    'char-replace': { key: 'character_asset_id', label: '人物参考图', role: 'character-reference' },
    'prod-replace': { key: 'product_asset_id', label: '产品参考图', role: 'product-reference' },
  };
  const TASK_LABELS = {
    media_probe: '读取媒体信息',
    extract_audio: '提取音频',
    scene_frames: '提取镜头画面',
    cut_segment: '截取片段',
    normalize_segment: '标准化片段',
    extract_last_frame: '提取尾帧',
    compose_normalized: '合成视频',
    image_to_video: '图生视频',
    clone_shot_video: '镜头重生成',
    clone_compose: '复刻成片合成',
    video_replacement: '生成替换视频',
  };
  // An asset as the user knows it: the name of the file imported, or, for a
  // file the program made and named by an id, what it is.
  const assetName = (a) => (a.original_name && !/[0-9a-f]{16}/i.test(a.original_name) ? a.original_name : ROLE_LABELS[a.kind] || '素材');
  // A file's size as the user reads it: KB below one MB, else MB.
  const sizeText = (bytes) => {
    const n = Math.max(0, Number(bytes) || 0);
    return n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`;
  };
  const SLOT_LABELS = { source: '原片', video: '视频', audio: '音频', first_frame: '首帧', end_frame: '尾帧' };
  const STEP_LABELS = { completed: '已完成', pending: '未开始', running: '进行中', failed: '失败', canceled: '已取消' };
  const STATUS_LABELS = {
    pending: '等待中',
    running: '处理中',
    retry_wait: '等待重试',
    succeeded: '已完成',
    failed: '失败',
    canceled: '已取消',
  };
  const EXPORTS = {
    'long-video': ['ExportLongVideoOutput', 'OpenLongVideoOutputFolder'],
    'img-to-video': ['ExportImageVideoOutput', 'OpenImageVideoOutputFolder'],
    'video-clone': ['ExportCloneOutput', 'OpenCloneOutputFolder'],
    'char-replace': ['ExportReplacementOutput', 'OpenReplacementOutputFolder'],
    'prod-replace': ['ExportReplacementOutput', 'OpenReplacementOutputFolder'],
  };
  const RESULT_KINDS = {
    'long-video': 'compose_normalized',
    'img-to-video': 'image_to_video',
    'video-clone': 'clone_compose',
    'char-replace': 'video_replacement',
    'prod-replace': 'video_replacement',
  };
  const PREFIXES = {
    'img-to-video': '图片参考视频',
    'long-video': '长视频',
    'video-clone': '镜头参考',
    'char-replace': '人物参考',
    'prod-replace': '产品参考',
    'viral-drama': '剧集项目',
  };
  const DURATIONS = [
    ['15 秒', '15 秒（高密度卡点）'],
    ['30 秒', '30 秒（短片目标）'],
    ['60 秒', '60 秒（黄金完播剧情）'],
    ['180 秒', '180 秒（中长叙事剧集）'],
    ['300 秒', '300 秒（5分钟完整故事）'],
  ];

  // ---- small helpers ----

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null && text !== '') {
      e.textContent = String(text);
      if (window.CloudUI) window.CloudUI.node(e, VIEW, String(text));
    }
    return e;
  }

  function button(text, action, kind = 'secondary') {
    const b = el('button', kind === 'primary' ? 'design-button-primary' : kind === 'danger' ? 'design-button-danger' : 'design-button-secondary', text);
    b.type = 'button';
    b.addEventListener('click', async () => {
      try {
        await whileBusy(b, action);
      } catch (err) {
        toast(err);
      }
    });
    return b;
  }

  function toast(err) {
    showToast(readErrorMessage(err));
  }

  async function call(name, ...args) {
    const app = getGoApp();
    if (!app || !(name in app)) throw new Error('本地服务尚未就绪，请稍后重试');
    return app[name](...args);
  }

  function selectOf(options, value) {
    const s = document.createElement('select');
    s.className = 'design-input';
    for (const [v, label, disabled] of options) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      if (disabled) o.disabled = true;
      s.appendChild(o);
    }
    if (value !== undefined) s.value = value;
    return s;
  }

  // A chooser of many storyboards holds only the chosen one until it is
  // near the screen or reached (kit.fillLater); the cards share one list.
  function lazySelectOf(options, value) {
    if (options.length <= kit.LAZY_OPTIONS) return selectOf(options, value);
    const s = selectOf(options.filter((o) => o[0] === '' || o[0] === value), value);
    return kit.fillLater(s, (select) => select.replaceChildren(...selectOf(options).children));
  }

  // A video player of a local media address.
  function player(src) {
    const v = document.createElement('video');
    v.controls = true;
    v.preload = 'metadata';
    v.className = 'w-full rounded-lg bg-black';
    v.src = src;
    return v;
  }

  const byID = (id) => document.getElementById(id);
  const isActive = (t) => !!t && ACTIVE.includes(t.status);
  const json = (v) => JSON.stringify(v === undefined ? null : v);

  function parseSettings(project) {
    try {
      const v = JSON.parse((project && project.settings_json) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      return {};
    }
  }

  function clamp01(n) {
    const v = Number(n);
    return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
  }

  function seconds(n, digits) {
    return String(Number(Number(n).toFixed(digits)));
  }

  function confirmDialog(title, message, options) {
    return ctx.confirm(title, message, options);
  }

  // ---- page state ----

  // What one opening of the view starts from.
  function freshState() {
    return {
      data: null,
      previews: {},
      previewQueue: [],
      previewAsked: new Set(),
      previewFailed: new Set(),
      previewsInView: new Set(),
      previewReads: 0,
      previewPaint: null,
      revision: kit.revisions(),
      boardsShown: kit.LIST_WINDOW,
      assetsShown: kit.LIST_WINDOW,
      inFlight: null,
      composeSubmitting: false,
      taskActions: new Set(),
      imageVideoStatus: null,
      videoProfile: '',
      firstRender: true,
      readRevision: '',
      tasksShown: kit.LIST_WINDOW,
      lastAssets: '',
      lastStoryboards: '',
      lastSettings: '',
      lastFailure: '',
      loadFailed: false,
      labels: {},
      hadActive: false,
      settingsBuilt: false,
      inputs: {},
      clone: null,
      cloneBusy: false,
      cloneDirty: false,
      replacePreviewKey: null,
      resultKey: '',
      resultTask: '',
      slots: null,
      infoKey: '',
      choicesOf: null,
      choices: null,
      assetsChoices: 0,
    };
  }

  const st = { projectId: '', session: 0, timer: null, mediaStatus: null, infoRequest: 0, ...freshState() };


  const category = () => (st.data && st.data.project ? st.data.project.category : '');
  const isLong = () => category() === 'long-video';
  const isImage = () => category() === 'img-to-video';
  const isClone = () => category() === 'video-clone';
  const isReplace = () => Object.prototype.hasOwnProperty.call(REFERENCES, category());
  const generating = () => isImage() || isClone() || isReplace();
  const keepsSettings = () => generating() || isLong();
  const tasks = () => (st.data && Array.isArray(st.data.tasks) ? st.data.tasks : []);
  const assets = () => (st.data && Array.isArray(st.data.assets) ? st.data.assets : []);
  const storyboards = () => (st.data && Array.isArray(st.data.storyboards) ? st.data.storyboards : []);
  // The tasks as a whole: the summary of every task with the rows held on top.
  const taskTotals = () => kit.taskTotals(st.data);
  const hasActive = () => taskTotals().active;
  const mediaReady = () => !!(st.mediaStatus && st.mediaStatus.available);
  const live = (session) => session === st.session && appState.currentView === VIEW;

  // ---- the records the page edits ----

  // Each stored record the page changes has one edit model, kept by project:
  // the storyboards with every change of their list and slots (one queue, so
  // a save never writes a storyboard over a binding or a reorder), the
  // workflow settings, and each character. A field writes into its record;
  // the record saves only what was changed, onto what is stored.
  const PLAN_LOCKED = '请等待当前视频任务结束后再修改分镜和素材';
  const SETTINGS_LOCKED = '请等待当前视频任务结束后再修改设置';
  const editsPrefix = (pid) => `wb:${pid}:`;
  const BOARD_TEXTS = ['scene_description', 'voiceover_text', 'subtitle_text'];
  const BOARD_NUMBERS = ['duration_seconds'];
  // Every field of a storyboard the plan's record may hold.
  const PLAN_KEYS = BOARD_NUMBERS.concat(BOARD_TEXTS, ['source_asset_id', 'source_start_seconds', 'source_duration_seconds']);

  // The storyboards as one record: "<storyboard id>/<key>" per edited field.
  function planRecord(ws) {
    const out = {};
    const drama = ws && ws.project && ws.project.category === 'viral-drama';
    for (const b of (ws && Array.isArray(ws.storyboards) ? ws.storyboards : [])) {
      for (const key of BOARD_NUMBERS) out[shotField(b.id, key)] = b[key] ?? null;
      for (const key of BOARD_TEXTS) out[shotField(b.id, key)] = String(b[key] ?? '');
      if (drama) {
        out[shotField(b.id, 'source_asset_id')] = String(b.source_asset_id ?? '');
        out[shotField(b.id, 'source_start_seconds')] = b.source_start_seconds ?? 0;
        out[shotField(b.id, 'source_duration_seconds')] = b.source_duration_seconds ?? 0;
      }
    }
    return out;
  }

  // The storyboards a poll changed or removed, put onto the plan's record.
  function adoptPlanChanges(ws, delta) {
    const changedBoards = Array.isArray(delta.storyboards) ? delta.storyboards : [];
    const fields = planRecord({ project: ws.project, storyboards: changedBoards });
    const gone = [];
    for (const id of (delta.removed && delta.removed.storyboards) || []) for (const key of PLAN_KEYS) gone.push(shotField(id, key));
    planEdits().adoptChanges(fields, gone);
  }

  // The project's workspace as stored now: read again, and drawn when the
  // project is the one shown.
  async function readBack(pid) {
    if (pid === st.projectId && live(st.session)) {
      await refresh(false);
      if (pid === st.projectId && st.data) return st.data;
    }
    return call('GetProjectWorkspace', pid);
  }

  // A change made on the list as stored just before it (a move) reads it first.
  const storedWorkspace = (pid) => call('GetProjectWorkspace', pid);

  // A read in flight when a save was answered may hold the record as it was
  // before it: it lands first, the save's answer then goes on top.
  async function readLanded(pid) {
    if (pid === st.projectId && st.inFlight) await st.inFlight.catch(() => {});
  }

  // A refusal or failure in its toast; a cancelled file choice says nothing.
  function failed(pid) {
    return (err, sentence) => {
      if (pid === st.projectId && appState.currentView === VIEW && !String(sentence).includes('未选择')) showToast(sentence);
    };
  }

  function planEdits(pid = st.projectId) {
    const plan = recordEdits(editsPrefix(pid) + 'plan', {
      // Each storyboard's changed fields go alone; the program puts them
      // onto the storyboard as stored (or refuses one deleted meanwhile) and
      // answers it, which is put onto the plan: nothing else is read.
      save: async (changes, stored) => {
        const from = plan.stored;
        const saved = await saveShots(changes, (id, fields) => call('UpdateStoryboard', { id, project_id: pid, ...fields }));
        await readLanded(pid);
        if (pid === st.projectId && st.data) st.data = withSavedShots(st.data, saved);
        // Onto the plan as now stored: the copy handed to the save unless a
        // read put a newer one in meanwhile (thousands of fields: copied once).
        const out = plan.stored === from ? stored : { ...plan.stored };
        const fields = planRecord({ project: { category: 'viral-drama' }, storyboards: saved });
        for (const [f, v] of Object.entries(fields)) if (f in out || f in changes) out[f] = v;
        return out;
      },
      reload: async () => planRecord(await readBack(pid)),
      onFailure: failed(pid),
    });
    return plan;
  }

  function settingsEdits(pid = st.projectId) {
    return recordEdits(editsPrefix(pid) + 'settings', {
      // Only the changed settings go, put onto those stored by the program;
      // a blank range start or end (null) removes it.
      save: async (changes) => {
        return parseSettings(await call('UpdateWorkflowSettings', pid, JSON.stringify(changes, (k, v) => (v === undefined ? null : v))));
      },
      reload: async () => parseSettings((await readBack(pid)).project),
      onFailure: failed(pid),
    });
  }

  // A character's changed fields go alone, put onto it as stored by the
  // program, which answers it as now stored (or refuses one deleted meanwhile).
  function characterEdits(id, pid = st.projectId) {
    return recordEdits(editsPrefix(pid) + 'character:' + id, {
      save: async (changes) => {
        let stored;
        try {
          stored = await call('UpdateCharacter', { id, project_id: pid, ...changes });
        } catch (err) {
          throw readErrorMessage(err) === CHARACTER_GONE ? new Error(GONE_ITEM) : err;
        }
        await readLanded(pid);
        return characterRecord(stored);
      },
      reload: async () => characterRecord(((await readBack(pid)).characters || []).find((x) => x.id === id)),
      onFailure: failed(pid),
    });
  }

  const characterRecord = (c) => ({ name: String((c && c.name) || ''), description: String((c && c.description) || '') });

  // A change of the storyboards other than their fields (add, reorder,
  // delete, a slot's asset, an asset deleted): queued after the saves before
  // it, refused while a video task runs; the workspace is read again after it.
  async function planChange(change) {
    if (!st.data || appState.currentView !== VIEW) return false;
    if (isClone() && st.cloneDirty) {
      showToast('请先保存或放弃镜头调整');
      return false;
    }
    return planEdits().run(async () => {
      await change();
    });
  }

  // While a submission, a clone action or a video task runs, the storyboards,
  // their assets and the settings are locked.
  // The page's own step locks them (what was typed is saved first); a task
  // the program says runs does too, whichever tab started it, sending nothing
  // typed into the refusal (it is offered once the task ends).
  function syncLocks() {
    if (!st.projectId || !st.data) return;
    const video = isLong() || generating();
    const own = st.composeSubmitting || st.cloneBusy;
    for (const [e, why] of [[planEdits(), PLAN_LOCKED], [settingsEdits(), SETTINGS_LOCKED]]) {
      kit.followSteps(e, video && hasActive() ? [why] : []);
      if (own && !e.holds(why)) e.lock(why);
      else if (!own) e.unlock(why);
    }
  }

  // Before a step: what was typed is saved first, then the records are
  // locked until it ends. Answers whether everything shown is stored.
  async function savedForStep() {
    takeSettings();
    syncLocks();
    const all = await Promise.all([planEdits().flush(), settingsEdits().flush()]);
    return all.every((x) => x);
  }

  // ---- layout ----

  function section(title, ...children) {
    const box = el('section', 'design-card space-y-3');
    box.appendChild(el('h3', 'font-semibold', title));
    for (const c of children) if (c) box.appendChild(c);
    return box;
  }

  function buildLayout() {
    const root = byID('page-project-workbench');
    if (!root || root.dataset.built === 'true') return root;
    root.dataset.built = 'true';
    root.dataset.cloudPage = VIEW;
    const wrap = el('div', 'mx-auto max-w-7xl space-y-4 px-6 py-6');

    const header = el('header', 'flex flex-wrap items-start gap-4');
    const left = el('div', 'flex-1 space-y-1');
    const back = button('← 返回项目', () => goBack());
    const title = el('h2', 'text-2xl font-bold', '阶段4离线工作台');
    title.id = 'wb-title';
    const cat = el('p', 'text-sm text-slate-500 dark:text-slate-400');
    cat.id = 'wb-category';
    const status = el('p', 'text-sm', '状态：准备素材');
    status.id = 'wb-status';
    const risk = el('p', 'text-sm text-slate-500 dark:text-slate-400', '远端风险：暂停');
    risk.id = 'wb-risk';
    const notice = el('p', 'rounded-lg bg-amber-50 px-3 py-2 text-sm text-amber-700 dark:bg-amber-500/10 dark:text-amber-300',
      '离线部分只处理本机文件：远端生成、远端风险检查、语音服务、上传与抖音发布均已暂停，不会发送任何内容。');
    notice.id = 'wb-notice';
    left.append(back, title, cat, status, risk, notice);
    const right = el('div', 'flex items-center gap-2');
    const service = el('span', 'text-sm text-slate-500 dark:text-slate-400', '离线模式');
    service.id = 'wb-service';
    const folder = button('打开项目目录', () => call('OpenProjectFolder', st.projectId));
    right.append(service, button('刷新', () => refreshAll()), folder);
    header.append(left, right);

    const grid = el('div', 'grid grid-cols-3 gap-4');

    const settings = el('div', 'space-y-3');
    settings.id = 'wb-settings';
    const info = el('div', 'hidden rounded-lg bg-slate-50 p-3 text-sm dark:bg-white/5');
    info.id = 'wb-info';
    const role = selectOf(ROLES.map((r) => [r, ROLE_LABELS[r] || r]));
    role.setAttribute('aria-label', '资产用途');
    role.id = 'wb-role';
    const assetList = el('div', 'space-y-2');
    assetList.id = 'wb-assets';
    const importButton = button('原生选择并安全导入', () => importAssets());
    const charName = document.createElement('input');
    charName.className = 'design-input';
    charName.placeholder = '人物名称';
    charName.maxLength = 80;
    charName.id = 'wb-char-name';
    const charDesc = document.createElement('textarea');
    charDesc.className = 'design-input h-20';
    charDesc.placeholder = '人物描述';
    charDesc.maxLength = 1000;
    charDesc.id = 'wb-char-desc';
    const characters = el('div', 'space-y-2');
    characters.id = 'wb-characters';
    const addCharacterButton = button('选择人物图并添加', () => addCharacter());
    const leftPanel = el('div', 'space-y-4');
    leftPanel.append(
      section('类别设置与本地资产', settings, info),
      section('资产库', role, importButton, assetList),
      section('人物记录', charName, charDesc, addCharacterButton, characters),
    );

    const replacePreview = el('div', 'space-y-2');
    replacePreview.id = 'wb-replace-preview';
    const addStoryboard = button('新增分镜', () => planChange(() => {
      // The storyboard added is drawn, however long the list.
      st.boardsShown = Math.max(st.boardsShown, storyboards().length + 1);
      return call('CreateStoryboard', { project_id: st.projectId, duration_seconds: 5, status: 'pending' });
    }));
    addStoryboard.id = 'wb-add-storyboard';
    const boards = el('div', 'space-y-3');
    boards.id = 'wb-storyboards';
    // A region of its own: a card that leaves (放弃这项修改) hands the focus
    // to the list where it stood, not to the heading at the list's top.
    boards.setAttribute('role', 'region');
    boards.setAttribute('aria-label', '分镜列表');
    // The lock's reason and the storyboards' save state.
    const planState = el('div', 'flex flex-wrap items-center gap-2');
    planState.id = 'wb-plan-state';
    const centre = section('本地分镜', addStoryboard, planState, replacePreview, boards);

    const main = el('button', 'design-button-primary', '准备离线任务');
    main.type = 'button';
    main.id = 'wb-main-action';
    main.disabled = true;
    // Busy while its step is submitted: a second press submits nothing.
    main.addEventListener('click', () => whileBusy(main, () => mainAction()).catch(toast));
    const taskList = el('div', 'space-y-2');
    taskList.id = 'wb-tasks';
    const result = el('div', 'space-y-2');
    result.id = 'wb-result';
    const riskButton = el('button', 'design-button-secondary', '真实 AI 服务已暂停');
    riskButton.type = 'button';
    riskButton.disabled = true;
    const risks = el('div', 'space-y-1 text-sm');
    risks.id = 'wb-risks';
    const taskHead = el('div', 'flex items-center justify-between gap-2');
    taskHead.append(el('h3', 'font-semibold', '离线任务'), main);
    const taskBox = el('section', 'design-card space-y-3');
    taskBox.append(taskHead, taskList, result);
    const rightPanel = el('div', 'space-y-4');
    rightPanel.append(taskBox, section('远端风险检查', riskButton, risks));

    grid.append(leftPanel, centre, rightPanel);

    const footer = el('footer', 'design-card space-y-1 text-sm');
    footer.appendChild(el('h3', 'font-semibold', '本地媒体工具'));
    const tools = el('p', '', '正在检查 ffmpeg/ffprobe；缺失时不会伪造成功');
    tools.id = 'wb-media';
    footer.append(tools, el('p', 'text-slate-500 dark:text-slate-400', '保存设置和分镜后，点击“准备离线任务”创建真实任务图。'));

    // What acts on the shown project; none of it works while no project is read.
    projectOnly = [folder, role, importButton, charName, charDesc, addCharacterButton, addStoryboard];
    for (const e of projectOnly) e.dataset.needsProject = 'true';
    wrap.append(header, grid, footer);
    root.replaceChildren(wrap);
    return root;
  }

  // The controls that need a project read (built once with the layout).
  let projectOnly = [];
  function projectControls(usable) {
    for (const e of projectOnly) {
      // A control locked with its record comes back when the record is unlocked.
      if (e.dataset.recordLocked !== 'true' && e.disabled !== !usable) e.disabled = !usable;
    }
  }


  // ---- opening and refreshing ----

  function stopTimer() {
    if (st.timer) clearInterval(st.timer);
    st.timer = null;
  }

  function removePlayers() {
    for (const id of ['wb-result', 'wb-replace-preview']) {
      const box = byID(id);
      if (!box) continue;
      box.querySelectorAll('video').forEach((v) => {
        v.pause();
        v.removeAttribute('src');
        v.load();
      });
      box.replaceChildren();
    }
    const boards = byID('wb-storyboards');
    if (boards) boards.querySelectorAll('video').forEach((v) => v.pause());
  }

  // What was typed on the project shown is saved before it is left.
  async function saveShown(pid) {
    if (pid) await Promise.all(unsavedEdits(editsPrefix(pid)).map((e) => e.flush()));
  }

  async function openProjectWorkbench(projectId) {
    const pid = String(projectId || '');
    const before = st.projectId;
    const from = appState.currentView === VIEW ? st.from : appState.currentView;
    // Another project in its place: the shots adjusted here are asked about first.
    if (before && before !== pid && !(await cloneLeft())) return false;
    if (!(await window.navigateTo(VIEW))) return false;
    buildLayout();
    stopTimer();
    if (before && before !== pid) {
      st.session += 1;
      await saveShown(before);
      dropEdits(editsPrefix(before));
    }
    ctx.leave = async () => {
      await saveShown(st.projectId);
      return cloneLeft();
    };
    ctx.cleanup = () => {
      stopTimer();
      removePlayers();
      if (st.projectId) dropEdits(editsPrefix(st.projectId));
      st.session += 1;
    };
    st.session += 1;
    const session = st.session;
    Object.assign(st, freshState(), { projectId: pid, from });
    const plan = planEdits();
    plan.guard(byID('wb-add-storyboard'));
    const planState = byID('wb-plan-state');
    planState.replaceChildren(plan.note(), plan.status());
    removePlayers();
    byID('wb-main-action').disabled = true;
    for (const id of ['wb-settings', 'wb-assets', 'wb-characters', 'wb-storyboards', 'wb-risks', 'wb-tasks']) byID(id).replaceChildren();
    delete byID('wb-storyboards').dataset.cloneDrawn;
    byID('wb-info').classList.add('hidden');
    await Promise.all([refresh(false), checkMedia()]);
    if (live(session) && !st.loadFailed) st.timer = setInterval(() => refresh(true), REFRESH_MS);
    return true;
  }

  // One refresh at a time: a timer tick finding one in flight is skipped; a
  // refresh after a write waits for it and runs again.
  function refresh(fromTimer) {
    if (st.inFlight) {
      if (fromTimer) return st.inFlight;
      return st.inFlight.then(() => refresh(false));
    }
    const run = loadAndRender(fromTimer).finally(() => {
      if (st.inFlight === run) st.inFlight = null;
    });
    st.inFlight = run;
    return run;
  }

  async function loadAndRender(fromTimer) {
    const session = st.session;
    if (!live(session)) {
      stopTimer();
      removePlayers();
      return;
    }
    let ws;
    try {
      // A poll names the revision it last drew: an unchanged project answers
      // only that, and nothing is drawn again.
      ws = await call('GetProjectWorkspace', st.projectId, fromTimer && st.data ? st.readRevision : null);
    } catch (err) {
      if (live(session) && st.data && readErrorMessage(err) === PROJECT_GONE) await leaveGone();
      else if (live(session)) loadFailed(err);
      return;
    }
    st.lastFailure = '';
    if (!live(session) || !ws || ws.unchanged) return;
    // The changes of a poll go into what is held; a whole answer replaces it
    // and gets back the further tasks the list had shown.
    const whole = !ws.changes;
    const delta = whole ? null : ws;
    ws = kit.mergeWorkspace(st.data, ws);
    if (!ws) return;
    render(ws, delta);
    st.readRevision = ws.revision || '';
    if (whole && (ws.tasks || []).length < st.tasksShown) await readMoreTasks(session);
  }

  // The tasks the list shows beyond those held, read a window at a time.
  async function readMoreTasks(session) {
    const held = tasks();
    const want = Math.min(st.tasksShown, taskTotals().total);
    if (held.length >= want) return;
    const more = await call('ListProjectTasks', st.projectId, held.length, want - held.length);
    if (!live(session) || !st.data || !more || !Array.isArray(more.tasks)) return;
    st.data = { ...st.data, tasks: kit.appendTasks(tasks(), more.tasks) };
    renderTasks();
  }

  // ---- image previews ----
  // The cards are drawn first; the previews of the image cards drawn (and of
  // the chosen reference image) are read afterwards, a few at a time, those
  // in view first, and each card shows its picture once it came.

  const PREVIEW_READS = 4;
  const isImageAsset = (a) => String(a.mime_type || '').startsWith('image/');

  function wantPreview(a) {
    if (!a || !isImageAsset(a) || st.previews[a.id] || st.previewAsked.has(a.id)) return;
    st.previewAsked.add(a.id);
    st.previewQueue.push(a);
    readPreviews();
  }

  function nextPreview() {
    const q = st.previewQueue;
    let at = q.findIndex((a) => st.previewsInView.has(a.id));
    if (at < 0) at = 0;
    return q.splice(at, 1)[0];
  }

  function readPreviews() {
    const session = st.session;
    while (st.previewReads < PREVIEW_READS && st.previewQueue.length) {
      const a = nextPreview();
      st.previewReads += 1;
      call('GetLocalImagePreview', a.path)
        .then((url) => {
          if (session !== st.session || typeof url !== 'string' || !url.startsWith('data:image/')) return;
          st.previews[a.id] = url;
          paintPreviews();
        })
        .catch(() => {
          // no preview for this one: asked again on "刷新"
          if (session === st.session) st.previewFailed.add(a.id);
        })
        .finally(() => {
          if (session !== st.session) return;
          st.previewReads -= 1;
          readPreviews();
        });
    }
  }

  // Previews that came close together are drawn by one redraw of the cards.
  function paintPreviews() {
    if (st.previewPaint) return;
    const session = st.session;
    st.previewPaint = setTimeout(() => {
      st.previewPaint = null;
      if (!live(session) || !st.data) return;
      renderAssets();
      if (isReplace()) renderReplacePreview();
    }, 50);
  }

  // The image cards on screen are read first.
  const previewSight = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
      for (const e of entries) {
        const id = e.target.dataset.assetId;
        if (!id) continue;
        if (e.isIntersecting) st.previewsInView.add(id);
        else st.previewsInView.delete(id);
      }
    })
    : null;

  // The project shown was deleted in another tab or window: the page says so
  // and goes back to where it was opened from (its kind's page when that was
  // another project's page), dropping what it still held.
  async function leaveGone() {
    stopTimer();
    dropEdits(editsPrefix(st.projectId));
    st.cloneDirty = false;
    const own = (v) => hasView(v);
    const cat = category();
    const back = st.from && own(st.from) && !RECORD_VIEWS.includes(st.from) ? st.from : own(cat) ? cat : 'home';
    await ctx.goneBack(back);
  }

  // A project that cannot be read: the header of the one shown before goes,
  // the failure is said once, and the page stops asking while nothing was read.
  function loadFailed(err) {
    const message = readErrorMessage(err) || '项目读取失败';
    if (!st.data) {
      stopTimer();
      st.loadFailed = true;
      byID('wb-title').textContent = '项目读取失败';
      byID('wb-category').textContent = '';
      byID('wb-status').textContent = message;
      byID('wb-risk').textContent = '';
      // Nothing of the project shown before stays: its service line, the
      // label of its main action and its asset use go back to their start.
      byID('wb-service').textContent = '';
      const main = byID('wb-main-action');
      main.textContent = '准备离线任务';
      main.disabled = true;
      byID('wb-role').selectedIndex = 0;
      projectControls(false);
    }
    if (st.lastFailure !== message) toast(message);
    st.lastFailure = message;
  }

  async function refreshAll() {
    for (const id of st.previewFailed) st.previewAsked.delete(id);
    st.previewFailed.clear();
    await Promise.all([refresh(false), checkMedia(), generating() ? checkVideoService() : null]);
  }

  async function checkMedia() {
    const session = st.session;
    let status;
    try {
      status = await call('CheckMediaTools');
    } catch (err) {
      status = { available: false, message: readErrorMessage(err) };
    }
    if (session !== st.session) return;
    st.mediaStatus = status || { available: false, message: '' };
    const line = byID('wb-media');
    if (line) line.textContent = (st.mediaStatus.message || '') + (st.mediaStatus.available ? '' : '。不会伪造输出。');
    if (st.data) {
      renderMainButton();
      if (isClone()) renderClone(true);
    }
  }

  async function checkVideoService() {
    const session = st.session;
    const line = byID('wb-service');
    line.textContent = '正在检查视频生成服务';
    let status = null;
    try {
      status = await call('GetDramaModelStatus');
    } catch (e) {
      status = null;
    }
    if (!live(session)) return;
    st.imageVideoStatus = status;
    const id = isReplace() ? 'video_edit' : 'video';
    const cap = status && Array.isArray(status.capabilities) ? status.capabilities.find((c) => c.id === id) : null;
    if (cap && cap.message) line.textContent = cap.message;
    else if (status && status[id]) line.textContent = '视频生成服务可用';
    else line.textContent = (status && status.notice) || '视频生成服务暂不可用';
    fillProfiles();
    renderMainButton();
    if (isClone()) renderClone(true);
  }

  // ---- video profiles ----

  function profileAvailable() {
    const s = st.imageVideoStatus;
    if (!s || !s.video) return false;
    const list = Array.isArray(s.video_profiles) ? s.video_profiles : [];
    if (!list.length) return st.videoProfile === '';
    const p = list.find((x) => x.id === st.videoProfile);
    return !!(p && p.available);
  }

  function fillProfiles() {
    const input = st.inputs.video_profile;
    if (!input) return;
    const s = st.imageVideoStatus;
    const list = s && Array.isArray(s.video_profiles) ? s.video_profiles : [];
    const options = [];
    if (!list.length) {
      options.push(['', s && s.video ? '服务端默认接入项' : '服务端暂无可用模型', !(s && s.video)]);
    } else {
      for (const p of list) options.push([p.id, (p.label || p.id) + (p.available ? '' : '（未配置）'), !p.available]);
    }
    const remembered = st.videoProfile || String(parseSettings(st.data.project).video_profile || '');
    if (remembered && !options.some((o) => o[0] === remembered)) options.push([remembered, '已保存的接入项（未配置）', true]);
    input.replaceChildren();
    for (const [v, label, disabled] of options) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      o.disabled = !!disabled;
      input.appendChild(o);
    }
    let chosen = remembered;
    if (!options.some((o) => o[0] === chosen)) {
      const first = options.find((o) => !o[2]);
      chosen = first ? first[0] : '';
    }
    if (!chosen && list.length) {
      const first = options.find((o) => !o[2]);
      if (first) chosen = first[0];
    }
    input.value = chosen;
    st.videoProfile = chosen;
  }

  // ---- rendering ----

  // delta: the poll's changes merged into ws, when it answered only those.
  function render(ws, delta) {
    const first = st.firstRender;
    const before = st.data || {};
    // changed: the assets or the storyboards (the asset cards list both);
    // the settings' pickers list the assets alone.
    let changed;
    let assetsChanged;
    const boardsMoved = ws.storyboards !== before.storyboards;
    if (delta && !first) {
      // Changes: a list nothing changed in is the array held before, and
      // only the storyboards the poll brought go into the plan's record.
      assetsChanged = ws.assets !== before.assets;
      changed = assetsChanged || boardsMoved;
      st.lastAssets = null;
      st.lastStoryboards = null;
    } else {
      // A list the answer left as it was held is not compared again.
      const sameAssets = !first && ws.assets === before.assets;
      const sameBoards = !first && !boardsMoved && ws.project === before.project;
      const assetsText = sameAssets ? st.lastAssets : json(ws.assets);
      const boardsText = sameBoards ? st.lastStoryboards : json(ws.storyboards);
      assetsChanged = first || assetsText !== st.lastAssets;
      changed = assetsChanged || boardsText !== st.lastStoryboards;
      st.lastAssets = assetsText;
      st.lastStoryboards = boardsText;
    }
    st.data = ws;
    st.firstRender = false;
    const p = ws.project || {};
    // The stored copies under what was typed and not yet saved.
    if (delta && !first) {
      if (boardsMoved) adoptPlanChanges(ws, delta);
    } else if (boardsMoved || ws.project !== before.project) planEdits().adopt(planRecord(ws));
    settingsEdits().adopt(parseSettings(p));
    syncLocks();
    const planLine = byID('wb-plan-state').querySelector('[data-record-line="status"]');
    if (planLine) planLine.classList.toggle('hidden', isClone());

    projectControls(true);
    kit.setText(byID('wb-title'), p.title || '');
    kit.setText(byID('wb-category'), [(categoryMeta[p.category] || {}).title || p.category, p.duration].filter((x) => x).join(' · '));
    kit.setText(byID('wb-status'), '状态：' + (p.status || p.workflow_status || ''));
    kit.setText(byID('wb-risk'), '远端风险：暂停');
    byID('wb-notice').classList.toggle('hidden', generating());
    if (!generating()) kit.setText(byID('wb-service'), '远端风险与生成已暂停，不发送任何内容');
    byID('wb-add-storyboard').classList.toggle('hidden', isClone());

    // The settings panel is built again only when the saved settings changed
    // and nothing in it is being edited; a poll otherwise leaves it alone.
    const settingsSig = json([p.category, p.settings_json]);
    const rebuild = !st.settingsBuilt || (!keepsSettings() && settingsSig !== st.lastSettings && !kit.holdsUserWork(byID('wb-settings')));
    if (rebuild) {
      buildSettings();
      st.lastSettings = settingsSig;
    } else if (assetsChanged) refreshPickers();
    if (first && generating()) checkVideoService();
    renderInfo(ws);

    if (first) {
      const preset = { 'long-video': 'storyboard-video', 'img-to-video': 'reference-image', 'video-clone': 'source-video' };
      byID('wb-role').value = preset[p.category] || (isReplace() ? 'source-video' : 'source-video');
    }
    // The asset cards show the storyboards only in their choosers.
    if (first || assetsChanged || (changed && boardOptions().rev !== st.assetsChoices)) renderAssets();
    renderCharacters();
    const active = hasActive();
    if (isClone()) {
      if (first || changed || active !== st.hadActive) renderClone(false);
      else renderClone(true);
    } else {
      renderStoryboards();
    }
    st.hadActive = active;
    if (isReplace()) renderReplacePreview();
    renderRisks();
    renderTasks();
    renderMainButton();
    if (isLong() || generating()) renderResult();
  }

  // ---- settings panel ----

  function assetOptions(role) {
    return [['', '请选择资产']].concat(assets().filter((a) => a.kind === role).map((a) => [a.id, assetName(a)]));
  }

  function fillSelect(input, options) {
    // The same options as shown: left as they are (nothing redrawn).
    const now = input.options;
    if (now.length === options.length && options.every(([v, label], i) => now[i].value === v && now[i].textContent === label)) return;
    const keep = input.value;
    input.replaceChildren();
    for (const [v, label] of options) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      input.appendChild(o);
    }
    input.value = options.some((o) => o[0] === keep) ? keep : '';
  }

  function refreshPickers() {
    const i = st.inputs;
    if (isImage() && i.image_asset_id) fillSelect(i.image_asset_id, assetOptions('reference-image'));
    if (isClone() && i.source_asset_id) fillSelect(i.source_asset_id, assetOptions('source-video'));
    if (isReplace()) {
      const ref = REFERENCES[category()];
      if (i.source_asset_id) fillSelect(i.source_asset_id, assetOptions('source-video'));
      if (i[ref.key]) fillSelect(i[ref.key], assetOptions(ref.role));
      st.replacePreviewKey = null;
    }
  }

  // A value the published configuration fixes for the field, if any.
  function fixedValue(key) {
    const rule = window.CloudUI ? window.CloudUI.rule(category(), key) : null;
    return rule && Object.prototype.hasOwnProperty.call(rule, 'fixed') ? { value: rule.fixed } : null;
  }

  // The values the page chose that are not typed: the video profile picked
  // when the stored one is not offered, and the published fixed values; they
  // are saved with the settings before a step, as the panel shows them.
  function takeSettings() {
    const e = settingsEdits();
    if (e.locked || !st.settingsBuilt) return;
    const work = e.work;
    if (st.inputs.video_profile && work.video_profile !== st.videoProfile) e.set('video_profile', st.videoProfile);
    for (const [key, input] of Object.entries(st.inputs)) {
      const fixed = fixedValue(key);
      if (!fixed) continue;
      const v = input.type === 'checkbox' ? fixed.value === true : input.type === 'number' ? Number(fixed.value) : String(fixed.value ?? '').trim();
      if (JSON.stringify(work[key]) !== JSON.stringify(v)) e.set(key, v);
    }
  }

  // Saves the replacement range once its start and end are both given or both blank.
  function saveRange() {
    const e = settingsEdits();
    const w = e.work;
    if ((w.replace_start_seconds === undefined) === (w.replace_end_seconds === undefined)) return e.commit();
    return Promise.resolve(false);
  }

  function buildSettings() {
    const box = byID('wb-settings');
    const cat = category();
    const e = settingsEdits();
    const saved = e.work;
    st.inputs = {};
    box.replaceChildren();
    const head = el('div', 'flex flex-wrap items-center gap-2');
    head.append(e.status());
    box.append(head, e.note());

    // Each field writes into the settings record and is saved once left;
    // a number left blank is refused (a range's start or end: removed).
    const add = (label, key, input, o = {}) => {
      const wrap = document.createElement('label');
      wrap.className = input.type === 'checkbox' ? 'flex items-center gap-2 text-sm' : 'block text-sm';
      const caption = el('span', input.type === 'checkbox' ? '' : 'mb-1 block text-slate-600 dark:text-slate-300');
      caption.textContent = label;
      if (window.CloudUI) window.CloudUI.node(caption, VIEW, 'label:' + label.trim());
      const shown = (v) => {
        const fixed = fixedValue(key);
        return fixed ? fixed.value : o.format ? o.format(v) : v;
      };
      if (input.type === 'checkbox') {
        input.checked = shown(saved[key]) === true;
        wrap.append(input, caption);
      } else {
        const v = shown(saved[key]);
        input.value = v === undefined || v === null ? '' : String(v);
        wrap.append(caption, input);
      }
      if (window.CloudUI) window.CloudUI.bindField(input, cat, key);
      st.inputs[key] = input;
      st.labels[key] = label.trim();
      let parse = (v) => v;
      if (input.type === 'number') {
        parse = (v) => (String(v).trim() === '' ? (o.blankRemoves ? undefined : NaN) : Number(v));
      } else if (input.tagName !== 'SELECT' && input.type !== 'checkbox') parse = (v) => String(v).trim();
      if (o.bind !== false) {
        e.bind(input, key, {
          parse,
          format: shown,
          on: o.on,
          refuse: (v, work) => {
            if (typeof v === 'number' && !Number.isFinite(v)) return '请填写' + label.trim();
            return o.refuse ? o.refuse(v, work) : '';
          },
        });
      } else e.guard(input);
      box.appendChild(wrap);
      return input;
    };
    const number = (step, min, max) => {
      const i = document.createElement('input');
      i.type = 'number';
      i.className = 'design-input';
      if (step !== undefined) i.step = String(step);
      if (min !== undefined) i.min = String(min);
      if (max !== undefined) i.max = String(max);
      return i;
    };
    const text = () => {
      const i = document.createElement('input');
      i.type = 'text';
      i.className = 'design-input';
      return i;
    };
    const check = () => {
      const i = document.createElement('input');
      i.type = 'checkbox';
      return i;
    };
    const area = (max) => {
      const t = document.createElement('textarea');
      t.className = 'design-input h-24';
      if (max) t.maxLength = max;
      return t;
    };
    const or = (fallback) => ({ format: (v) => (v === undefined || v === null ? fallback : v) });
    const on = { format: (v) => v !== false };

    add('画幅比例', 'aspect_ratio', selectOf([['9:16', '9:16'], ['16:9', '16:9'], ['1:1', '1:1']]), { format: (v) => v || '9:16' });
    if (cat !== 'video-clone') {
      add('目标时长（秒）', 'target_duration_seconds', number(), or(60));
      add('分段时长（秒）', 'segment_duration_seconds', number(), or(5));
      add('风格', 'style', text(), or('写实'));
      add(' 启用字幕', 'subtitles_enabled', check(), on);
    }
    if (cat === 'img-to-video') {
      add('参考图片', 'image_asset_id', selectOf(assetOptions('reference-image')), or(''));
    }
    if (cat === 'video-clone') {
      // The source is not changed under unsaved shot edits, a clone action or a running task.
      const source = add('源视频', 'source_asset_id', selectOf(assetOptions('source-video')), {
        ...or(''),
        refuse: () => (st.cloneDirty || st.cloneBusy || hasActive() ? '请先保存镜头调整或等待当前任务结束' : ''),
      });
      source.dataset.previous = source.value;
      source.addEventListener('change', () => {
        if (source.value === source.dataset.previous) return;
        source.dataset.previous = source.value;
        st.clone = null;
        renderClone(false);
        renderMainButton();
      });
      add('场景阈值（0-1）', 'scene_threshold', number(0.05, 0, 1), or(0.3));
    }
    if (cat === 'img-to-video' || cat === 'video-clone') {
      // The profile offered is chosen by the page (fillProfiles); the user's choice is saved.
      const profile = add('火山方舟模型', 'video_profile', selectOf([['', '正在读取接入项']]), { bind: false });
      st.videoProfile = String(saved.video_profile || '');
      profile.addEventListener('change', () => {
        st.videoProfile = profile.value;
        if (e.set('video_profile', profile.value)) e.commit();
        renderMainButton();
        if (isClone()) renderClone(true);
      });
      fillProfiles();
    }
    if (cat === 'img-to-video') {
      add('动作提示词', 'motion_prompt', area(), or(''));
      add('生成时长（秒）', 'generation_duration_seconds', number(1, 4, 12), or(5));
      box.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '可选 Seedance 预置模型或服务端配置的自定义接入点。支持 PNG 和 JPEG，画幅不足的区域会补黑边。'));
    }
    if (cat === 'long-video') {
      add(' 提取尾帧并关联下一镜', 'extract_tail_frames', check(), on);
    }
    if (isReplace()) {
      const ref = REFERENCES[cat];
      const redraw = () => {
        st.replacePreviewKey = null;
        renderReplacePreview();
      };
      add('原片', 'source_asset_id', selectOf(assetOptions('source-video')), or('')).addEventListener('change', redraw);
      add(ref.label, ref.key, selectOf(assetOptions(ref.role)), or('')).addEventListener('change', redraw);
      // The range's start and end are stored together: given both, or neither.
      for (const [label, key] of [['起点（秒）', 'replace_start_seconds'], ['终点（秒）', 'replace_end_seconds']]) {
        add(label, key, number(0.001, 0), { ...or(''), blankRemoves: true, on: 'none' }).addEventListener('change', () => saveRange());
      }
      add('替换目标描述', 'target_description', area(1000), or(''));
    }
    const actions = el('div', 'flex flex-wrap gap-2');
    actions.appendChild(e.guard(button('保存工作流设置', async () => {
      takeSettings();
      if (!(await e.flush())) return;
      await refresh(false);
      showToast('设置已保存');
    }, 'primary')));
    // The composition works on the storyboards: not while a video task runs on them.
    if (cat === 'img-to-video') actions.appendChild(planEdits().guard(button('合成已导入片段', () => offlinePlan())));
    box.appendChild(actions);
    if (cat === 'video-clone') box.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '按原片顺序合成。已重生成的镜头使用新片段，其余镜头按时间轴裁切原片。'));
    st.settingsBuilt = true;
  }

  // ---- workflow information ----

  async function renderInfo(ws) {
    const mine = ++st.infoRequest;
    const session = st.session;
    let slots;
    let steps;
    // The slots a category needs never change: asked once per opening.
    const cat = ws.project.category;
    try {
      [slots, steps] = await Promise.all([
        st.slots && st.slots.category === cat ? st.slots.list : call('GetRequiredAssetSlots', cat),
        call('GetWorkflowStepStatus', st.projectId),
      ]);
    } catch (e) {
      return;
    }
    if (mine !== st.infoRequest || !live(session)) return;
    st.slots = { category: cat, list: slots };
    // Drawn again only when what it says changed.
    const box = byID('wb-info');
    const key = json([slots, steps]);
    if (key === st.infoKey && !box.classList.contains('hidden')) return;
    st.infoKey = key;
    box.replaceChildren();
    box.appendChild(el('p', 'font-medium', '必要资产'));
    for (const s of Array.isArray(slots) ? slots : []) {
      box.appendChild(el('p', '', `${ROLE_LABELS[s.role] || s.role}${s.multiple ? '（可多选）' : ''}：${s.description || ''}`));
    }
    box.appendChild(el('p', 'mt-2 font-medium', '步骤状态'));
    for (const s of Array.isArray(steps) ? steps : []) {
      box.appendChild(el('p', '', `${s.title} · ${STEP_LABELS[s.status] || s.status}：${s.description || ''}`));
    }
    box.classList.remove('hidden');
  }

  // ---- asset library ----

  async function importAssets() {
    const session = st.session;
    let added;
    try {
      added = await call('ChooseAndImportProjectAssets', st.projectId, byID('wb-role').value, true);
    } catch (err) {
      if (!isCancelledChoice(err)) toast(err);
      return;
    }
    if (session !== st.session) return;
    // The assets imported are drawn, however long the list.
    st.assetsShown = Math.max(st.assetsShown, assets().length + (Array.isArray(added) ? added.length : 0));
    await refresh(false);
    showToast('资产已校验并导入');
  }

  function slotsOf(kind) {
    if (kind === 'source-video') return ['source'];
    if (kind === 'storyboard-video') return ['video'];
    if (kind === 'storyboard-audio' || kind === 'voice-sample') return ['audio'];
    return ['first_frame', 'end_frame'];
  }

  function renderAssets() {
    const list = byID('wb-assets');
    if (!assets().length) {
      kit.patchBlocks(list, [{ key: 'empty', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无本地资产') }]);
      return;
    }
    // Each card's signature holds its own asset and a revision of the
    // storyboards its chooser lists, not the list itself.
    const boardChoices = boardOptions().rev;
    st.assetsChoices = boardChoices;
    const { items: shown, more } = kit.listWindow(assets(), st.assetsShown, { noun: '个资产', label: '显示更多资产', button, more: () => {
      st.assetsShown += kit.LIST_WINDOW;
      renderAssets();
    } });
    const blocks = shown.map((a) => ({
      key: a.id,
      sig: kit.dataSignature([a, !!st.previews[a.id], boardChoices, isLong()]),
      build: () => assetCard(a),
    }));
    if (more) blocks.push(more);
    kit.patchBlocks(list, blocks);
    const waiting = new Set(shown.filter((a) => isImageAsset(a) && !st.previews[a.id]).map((a) => a.id));
    if (previewSight) for (const card of list.children) if (waiting.has(card.dataset.assetId)) previewSight.observe(card);
    for (const a of shown) if (waiting.has(a.id)) wantPreview(a);
  }

  // The storyboards an asset card's chooser lists: one list while the
  // workspace holds the same storyboards, with a revision that changes with it.
  function boardOptions() {
    const boards = storyboards();
    const held = st.choicesOf;
    if (held === boards) return st.choices;
    st.choicesOf = boards;
    // A poll that changed storyboards' texts or states keeps the list: the
    // same storyboards in the same places with the same numbers.
    const same = held && held.length === boards.length
      && boards.every((b, i) => b === held[i] || (b.id === held[i].id && b.sequence_num === held[i].sequence_num));
    if (!same) {
      const list = [['', '选择分镜']].concat(boards.map((b) => [b.id, '分镜 ' + b.sequence_num]));
      st.choices = { list, rev: st.revision('boardChoices', list) };
    }
    return st.choices;
  }

  function assetCard(a) {
    const card = el('div', 'rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
    card.dataset.assetId = a.id;
    if (st.previews[a.id]) {
      const img = document.createElement('img');
      img.src = st.previews[a.id];
      img.alt = '本地资产预览';
      img.className = 'h-20 rounded object-cover';
      card.appendChild(img);
    }
    const name = el('p', 'font-medium break-all');
    name.textContent = assetName(a);
    card.appendChild(name);
    const meta = el('p', 'text-xs text-slate-500 dark:text-slate-400');
    meta.textContent = [ROLE_LABELS[a.kind] || '素材', a.mime_type, sizeText(a.size_bytes)].join(' · ');
    card.appendChild(meta);
    if (a.kind !== 'subtitle' && !(isLong() && a.kind === 'storyboard-video')) {
      const target = lazySelectOf(boardOptions().list, a.storyboard_id || '');
      const slot = selectOf(slotsOf(a.kind).map((s) => [s, SLOT_LABELS[s] || s]));
      target.dataset.field = 'target';
      slot.dataset.field = 'slot';
      const shown = (key, own) => shownField('wb-assets', 'assetId', a.id, key, own);
      const captioned = (text, input) => {
        const wrap = el('label', 'flex flex-col text-xs text-slate-500 dark:text-slate-400');
        wrap.append(el('span', '', text), input);
        return wrap;
      };
      const row = el('div', 'mt-1 flex flex-wrap items-end gap-1');
      row.append(captioned('目标分镜', target), captioned('槽位', slot), planEdits().guard(button('绑定资产', () => {
        const chosen = shown('target', target).value;
        if (!chosen) return showToast('请选择分镜');
        const pid = st.projectId;
        return planChange(() => call('AttachAssetToStoryboard', pid, a.id, chosen, shown('slot', slot).value));
      })));
      card.appendChild(row);
    }
    const pid = st.projectId;
    card.appendChild(planEdits().guard(button('删除资产', () => planChange(() => call('DeleteAsset', pid, a.id)), 'danger')));
    return card;
  }

  // ---- characters ----

  async function addCharacter() {
    const name = byID('wb-char-name').value.trim();
    if (!name) return showToast('请填写人物名称');
    try {
      await call('ChooseAndAddCharacter', st.projectId, name, byID('wb-char-desc').value.trim());
    } catch (err) {
      if (!isCancelledChoice(err)) toast(err);
      return;
    }
    byID('wb-char-name').value = '';
    byID('wb-char-desc').value = '';
    await refresh(false);
  }

  function renderCharacters() {
    const list = byID('wb-characters');
    const people = Array.isArray(st.data.characters) ? st.data.characters : [];
    for (const c of people) characterEdits(c.id).adopt(characterRecord(c));
    kit.patchBlocks(list, people.map((c) => ({ key: c.id, sig: kit.dataSignature(c), build: () => characterCard(c) })));
  }

  // A character is saved on the user's word: "保存" writes the changed
  // texts, "本地事务改名" renames it through its own step.
  function characterCard(c) {
    const e = characterEdits(c.id);
    const work = e.work;
    const pid = st.projectId;
    const card = el('div', 'space-y-1 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
    card.dataset.characterId = c.id;
    const name = document.createElement('input');
    name.className = 'design-input';
    name.value = work.name;
    name.setAttribute('aria-label', '名称');
    name.dataset.field = 'name';
    const desc = document.createElement('textarea');
    desc.className = 'design-input h-16';
    desc.value = work.description;
    desc.setAttribute('aria-label', '描述');
    desc.dataset.field = 'description';
    const trim = (v) => String(v).trim();
    e.bind(name, 'name', { parse: trim, on: 'none' });
    e.bind(desc, 'description', { parse: trim, on: 'none' });
    const row = el('div', 'flex flex-wrap items-center gap-1');
    row.append(
      e.guard(button('保存', async () => {
        await e.flush();
      })),
      e.guard(button('本地事务改名', async () => {
        const renamed = e.work.name;
        await e.run(async () => {
          await call('ApplyLocalCharacterRename', pid, c.id, renamed);
        });
      })),
      e.status(),
    );
    card.append(el('span', 'text-xs text-slate-500', '名称'), name, el('span', 'text-xs text-slate-500', '描述'), desc, row);
    return card;
  }

  // ---- storyboards ----

  // A card's field as the page shows it: a redraw may keep the fields the user
  // works in and draw the rest of the card anew, so a card's buttons and
  // fields reach each other through this (fallback: the card's own).
  function shownField(listID, attr, id, key, fallback) {
    const list = byID(listID);
    const card = list && [...list.children].find((c) => c.dataset[attr] === id);
    return (card && card.querySelector(`[data-field="${key}"]`)) || fallback;
  }

  function boundLine(s) {
    const part = (label, v) => label + ' ' + (v ? '有' : '无');
    const parts = [part('首帧', s.first_frame_image), part('尾帧', s.end_frame_image), part('音频', s.audio_path)];
    if (!isLong()) parts.push(part('视频', s.video_path));
    return '已绑定：' + parts.join(' / ');
  }

  function renderStoryboards() {
    const list = byID('wb-storyboards');
    const boards = storyboards();
    const kept = keptShots(planEdits(), boards);
    if (!boards.length && !kept.length) {
      kit.patchBlocks(list, [{ key: 'empty', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无分镜') }]);
      return;
    }
    const videos = assets().filter((a) => a.kind === 'storyboard-video');
    // One block per storyboard: a poll draws again only the cards whose data
    // changed, and a card being typed into stays as it is. A card's
    // signature holds its own storyboard, whether it is first or last, and
    // revisions of the videos its choosers list.
    const videosRev = isLong() ? st.revision('boardVideos', videos) : 0;
    const sourcesRev = category() === 'viral-drama' ? st.revision('sourceVideos', sourceVideos()) : 0;
    const { items: shown, more } = kit.listWindow(boards, st.boardsShown, { noun: '个分镜', label: '显示更多分镜', button, more: () => {
      st.boardsShown += kit.LIST_WINDOW;
      renderStoryboards();
    } });
    let plan = null;
    const blocks = shown.map((s, index) => {
      const ends = [index === 0, index === boards.length - 1];
      return {
        key: s.id,
        sig: kit.dataSignature([s, ends, category(), videosRev, sourcesRev]),
        build: () => {
          plan = plan || planEdits();
          return storyboardCard(s, ends, ownFields(plan, s.id), videos);
        },
      };
    });
    const placed = keptInPlace(blocks, kept.map((x) => ({ key: x.id, sig: JSON.stringify([x.id, x.sentence]), build: () => keptBoardCard(x) })), list);
    if (more) placed.push(more);
    kit.patchBlocks(list, placed);
  }

  // The fields of one storyboard in the plan's record, as the page shows them.
  function ownFields(plan, id) {
    const out = {};
    for (const key of PLAN_KEYS) out[key] = plan.workOf(shotField(id, key));
    return out;
  }

  // A storyboard deleted in another tab while typed in here: its typing on
  // its own card, under the same key its card had, with the refusal once
  // its save was refused, "放弃这项修改" and "保留为新分镜".
  function keptBoardCard(kept) {
    const plan = planEdits();
    const card = el('div', 'space-y-2 rounded-lg border border-amber-300 p-3 text-sm dark:border-amber-500/40');
    card.dataset.storyboardId = kept.id;
    card.dataset.itemId = kept.id;
    card.dataset.refused = String(!!kept.sentence);
    card.appendChild(el('h4', 'font-medium', '已删除的分镜'));
    for (const [label, key, type] of [['时长秒', 'duration_seconds', 'number'], ['画面描述', 'scene_description', 'textarea'], ['台词', 'voiceover_text', 'textarea'], ['字幕', 'subtitle_text', 'textarea']]) {
      const wrap = el('label', 'block');
      wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', label));
      const i = document.createElement(type === 'textarea' ? 'textarea' : 'input');
      if (type !== 'textarea') i.type = type;
      i.className = type === 'textarea' ? 'design-input h-16' : 'design-input';
      if (type === 'textarea') i.maxLength = 4000;
      const v = kept.fields[key];
      i.value = v === null || v === undefined ? '' : String(v);
      i.dataset.field = key;
      plan.bind(i, shotField(kept.id, key), { parse: type === 'number' ? (x) => (String(x).trim() === '' ? NaN : Number(x)) : (x) => String(x).trim() });
      wrap.appendChild(i);
      card.appendChild(wrap);
    }
    if (kept.sentence) {
      const line = el('p', 'text-xs text-amber-700 dark:text-amber-300', kept.sentence);
      line.setAttribute('role', 'status');
      const row = el('div', 'flex flex-wrap gap-2');
      row.append(button('放弃这项修改', () => {
        dropKept(plan, kept.id);
        renderStoryboards();
      }), plan.guard(button('保留为新分镜', async () => {
        const made = keptAsNew(plan, kept, { project_id: st.projectId, duration_seconds: 5, status: 'pending' });
        const following = itemsAfter(card);
        let said = '';
        if (await planChange(async () => { said = await makeKeptInPlace(getGoApp(), st.projectId, made, following); })) {
          dropKept(plan, kept.id);
          showToast(said);
        }
        renderStoryboards();
      }, 'primary')));
      card.append(line, row);
    }
    return card;
  }

  const sourceVideos = () => assets().filter((a) => a.kind === 'source-video');

  // The source video of a viral-drama storyboard, chosen by the file's name;
  // a stored source no longer in the library stays chosen under its own line.
  function sourceChoice(current) {
    const options = [['', '请选择资产']].concat(sourceVideos().map((a) => [a.id, assetName(a)]));
    if (current && !options.some(([id]) => id === current)) options.push([current, '已不在素材库中的视频']);
    return selectOf(options, current || '');
  }

  function storyboardCard(s, [first, last], own, videos) {
    const plan = planEdits();
    const pid = st.projectId;
    const card = el('div', 'space-y-2 rounded-lg border border-slate-200 p-3 text-sm dark:border-slate-700');
    card.dataset.storyboardId = s.id;
    card.dataset.itemId = s.id;
    card.appendChild(el('h4', 'font-medium', '分镜 ' + s.sequence_num));
    const inputs = {};
    const live = (key) => shownField('wb-storyboards', 'storyboardId', s.id, key, inputs[key]);
    // Each field writes into the storyboards' record and is saved once left;
    // a field kept through a redraw stays wired to it.
    const field = (label, key, type, o = {}) => {
      const wrap = document.createElement('label');
      wrap.className = 'block';
      wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', label));
      const at = shotField(s.id, key);
      const format = o.format || ((v) => v);
      const v = format(own[key]);
      const i = type === 'source' ? sourceChoice(v) : document.createElement(type === 'textarea' ? 'textarea' : 'input');
      if (type !== 'textarea' && type !== 'source') i.type = type;
      i.className = type === 'textarea' ? 'design-input h-16' : 'design-input';
      // The program keeps a storyboard's texts up to 4000 characters each.
      if (type === 'textarea') i.maxLength = 4000;
      i.value = v === null || v === undefined ? '' : String(v);
      i.dataset.field = key;
      const number = type === 'number';
      plan.bind(i, at, {
        parse: number ? (x) => (String(x).trim() === '' ? NaN : Number(x)) : type === 'source' ? (x) => x : (x) => String(x).trim(),
        format,
        refuse: number ? (x) => (Number.isFinite(x) ? '' : '请填写' + label) : null,
      });
      inputs[key] = i;
      wrap.appendChild(i);
      card.appendChild(wrap);
    };
    field('时长秒', 'duration_seconds', 'number');
    field('画面描述', 'scene_description', 'textarea');
    field('台词', 'voiceover_text', 'textarea');
    field('字幕', 'subtitle_text', 'textarea');
    if (category() === 'viral-drama') {
      field('来源视频', 'source_asset_id', 'source');
      field('来源开始秒', 'source_start_seconds', 'number', { format: (v) => v ?? 0 });
      // Without a length of its own the source runs as long as the storyboard.
      field('来源时长秒', 'source_duration_seconds', 'number', {
        format: (v) => (Number(v) > 0 ? v : (card.isConnected ? planEdits(pid).workOf(shotField(s.id, 'duration_seconds')) : own.duration_seconds) ?? ''),
      });
    }
    card.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', boundLine(s)));
    if (isLong()) {
      const bound = videos.find((v) => v.path === s.video_path);
      const chooser = selectOf(
        [['', videos.length ? '选择已导入的视频' : '请先导入分镜视频']].concat(videos.map((v) => [v.id, assetName(v)])),
        bound ? bound.id : '',
      );
      chooser.setAttribute('aria-label', '分镜视频');
      chooser.dataset.field = 'video';
      inputs.video = chooser;
      chooser.disabled = !videos.length;
      plan.guard(chooser);
      const bind = button('绑定视频', () => planChange(() => call('AttachAssetToStoryboard', pid, live('video').value, s.id, 'video')));
      bind.dataset.field = 'bind';
      inputs.bind = bind;
      const unbound = (value) => !value || (bound && value === bound.id);
      // A choice kept from the drawing before stays the one to bind.
      const shown = live('video');
      bind.disabled = unbound(shown === chooser ? '' : shown.value);
      plan.guard(bind);
      chooser.addEventListener('change', () => {
        const b = live('bind');
        if (b.dataset.recordLocked !== 'true') b.disabled = unbound(chooser.value);
      });
      let state;
      if (!s.video_path) state = '未绑定视频';
      else if (!bound) state = '已绑定的视频不在素材库中，请重新绑定';
      else state = '已绑定：' + assetName(bound) + (Number(bound.duration_seconds) > 0 ? ` · ${seconds(bound.duration_seconds, 2)} 秒` : ' · 时长未知');
      const row = el('div', 'flex flex-wrap items-center gap-1');
      row.append(el('span', 'text-xs', '分镜视频'), chooser, bind);
      card.append(row, el('p', 'text-xs', state));
    }
    const row = el('div', 'flex flex-wrap gap-1');
    // What was typed is saved once left; "保存" saves it at once.
    const save = button('保存', async () => {
      await plan.flush();
    }, 'primary');
    // A move is made on the order as stored just before it: the storyboards
    // another tab added or moved keep their places.
    const swap = (by, end) => () => {
      if (end) return undefined;
      return planChange(async () => {
        const stored = ((await storedWorkspace(pid)).storyboards || []).slice().sort((a, b) => a.sequence_num - b.sequence_num);
        await call('ReorderStoryboards', pid, movedOnto(stored.map((x) => x.id), s.id, by));
      });
    };
    const up = button('上移', swap(-1, first));
    const down = button('下移', swap(1, last));
    if (isLong()) {
      up.disabled = first;
      down.disabled = last;
    }
    row.append(plan.guard(save), plan.guard(up), plan.guard(down), plan.guard(button('删除', () => planChange(() => call('DeleteStoryboard', pid, s.id)), 'danger')));
    card.appendChild(row);
    return card;
  }

  // ---- replacement preview ----

  function mediaAddress(kind, id) {
    return '/media/' + encodeURIComponent(st.projectId) + '/' + kind + '/' + encodeURIComponent(id);
  }

  function renderReplacePreview() {
    const box = byID('wb-replace-preview');
    if (!box || !st.inputs.source_asset_id) return;
    const ref = REFERENCES[category()];
    const sourceID = st.inputs.source_asset_id.value;
    const source = assets().find((a) => a.id === sourceID);
    const refID = st.inputs[ref.key] ? st.inputs[ref.key].value : '';
    if (refID) wantPreview(assets().find((a) => a.id === refID));
    const key = json([sourceID, source ? source.duration_seconds : null, refID, !!st.previews[refID]]);
    if (key === st.replacePreviewKey) return;
    st.replacePreviewKey = key;
    box.querySelectorAll('video').forEach((v) => v.pause());
    box.replaceChildren(el('h4', 'font-medium', '替换区间预览'));
    if (!source) {
      box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '导入并选择原片后可预览和标记区间'));
    } else {
      box.appendChild(el('p', 'text-xs', '原片预览'));
      const video = player(mediaAddress('asset', source.id));
      box.appendChild(video);
      // The player's time, in whole milliseconds, saved as the range's start or end.
      const mark = (key) => () => {
        const at = Math.floor(video.currentTime * 1000) / 1000;
        const e = settingsEdits();
        if (!e.set(key, at)) return undefined;
        st.inputs[key].value = String(at);
        return saveRange();
      };
      let stopAt = null;
      video.addEventListener('timeupdate', () => {
        if (stopAt !== null && video.currentTime >= stopAt) {
          video.pause();
          video.currentTime = stopAt;
          stopAt = null;
        }
      });
      const row = el('div', 'flex flex-wrap gap-1');
      row.append(
        settingsEdits().guard(button('设为起点', mark('replace_start_seconds'))),
        settingsEdits().guard(button('设为终点', mark('replace_end_seconds'))),
        button('预览所选区间', () => {
          const s = st.inputs.replace_start_seconds.value.trim();
          const e = st.inputs.replace_end_seconds.value.trim();
          const start = Number(s);
          const end = Number(e);
          const length = Number(source.duration_seconds) > 0 ? Number(source.duration_seconds) : Number.isFinite(video.duration) ? video.duration : Infinity;
          if (!s || !e || !Number.isFinite(start) || !Number.isFinite(end) || start < 0 || end <= start || end > length) {
            showToast('请选择原片范围内的有效起止时间');
            return undefined;
          }
          video.currentTime = start;
          stopAt = end;
          // A play cut short by a pause or a seek is no failure.
          return video.play().catch((err) => {
            if (err?.name !== 'AbortError') showToast('原片无法播放：' + readErrorMessage(err));
          });
        }),
      );
      box.appendChild(row);
    }
    if (refID && st.previews[refID]) {
      const img = document.createElement('img');
      img.src = st.previews[refID];
      img.alt = '已选参考图';
      img.className = 'h-24 rounded';
      box.append(el('p', 'text-xs', '已选参考图'), img);
    }
  }

  // ---- risks and tasks ----

  function renderRisks() {
    // The same words whatever the poll: drawn once per opening.
    const box = byID('wb-risks');
    if (box.childElementCount) return;
    box.replaceChildren(el('p', 'text-slate-500 dark:text-slate-400', '远端风险检查明确暂停，不发送文本、图片或视频。'));
  }

  function labelled() {
    return isLong() || isClone();
  }

  // The task list is drawn by task: a row whose task shows the same stays
  // as it is, a changed one is drawn anew, and a long list shows its newest
  // rows with the count of all of them.
  function renderTasks() {
    const list = byID('wb-tasks');
    const all = tasks();
    const totals = taskTotals();
    const anyActive = totals.active;
    const newestImage = totals.latest('image_to_video');
    const session = st.session;
    const { items: shown, more } = kit.listWindow(all, st.tasksShown, { noun: '个任务', label: '显示更多任务', button, total: totals.total, more: async () => {
      st.tasksShown += kit.LIST_WINDOW;
      renderTasks();
      await readMoreTasks(session);
    } });
    const blocks = shown.map((t) => {
      const facts = taskFacts(t, anyActive, newestImage);
      return { key: t.id, sig: json(facts), build: () => taskRow(t, facts) };
    });
    // A list longer than its window says how many tasks are in each state.
    if (more) {
      const counts = Object.entries(totals.counts).filter(([, n]) => n > 0).map(([k, n]) => `${STATUS_LABELS[k] || k} ${n}`).join(' · ');
      if (counts) blocks.unshift({ key: '#counts', sig: counts, build: () => el('p', 'text-xs text-slate-500 dark:text-slate-400', counts) });
    }
    if (!all.length) blocks.push({ key: '#empty', sig: '', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无本地任务') });
    if (more) blocks.push(more);
    const unfinished = planUnfinished();
    if (unfinished) blocks.unshift({ key: '#cancel-plan', sig: String(unfinished), build: () => button('全部取消', () => cancelPlan(unfinished), 'danger') });
    if (st.data.project && st.data.project.output_path) {
      // One addition at a time; the button stays while the project has its output.
      blocks.push({ key: '#publish', sig: '', build: () => button('项目成片一键加入发布草稿', () => {
        st.addingOutput = st.addingOutput || call('AddProjectOutputToPublishDraft', st.projectId)
          .then(() => showToast('已加入未发布草稿')).finally(() => { st.addingOutput = null; });
        return st.addingOutput;
      }, 'primary') });
    }
    kit.patchBlocks(list, blocks);
  }

  // What a task's row shows, and so when it is drawn again.
  function taskFacts(t, anyActive, newestImage) {
    const cloud = CLOUD_KINDS.includes(t.kind);
    const error = String(t.error_message || '');
    const pct = Math.round(clamp01(t.progress) * 100);
    let note = '';
    if (cloud && isActive(t) && t.remote_task_no) {
      note = '等待生成结果';
      if (t.kind === 'video_replacement' && pct >= 85) note = '合成成片';
      else if (t.kind === 'video_replacement' && pct >= 79) note = '下载替换片段';
    }
    let mark = '';
    let blocked = false;
    let superseded = false;
    if (isLong()) {
      blocked = t.status === 'failed' && error === '依赖任务失败或取消';
      superseded = t.status === 'canceled' && error === '已有更新的合成批次，旧任务已停止';
      if (blocked) mark = '依赖受阻';
      else if (superseded) mark = '旧批次已停止';
      else if (t.status === 'canceled' && t.cancel_requested) mark = '手动取消';
      else if (t.status === 'retry_wait' && error.startsWith('客户端重启')) mark = '恢复中';
    }
    let resume = '';
    if ((t.status === 'failed' || t.status === 'canceled') && !blocked && !superseded) {
      const allowed = !cloud || ((isClone() || (newestImage && t.id === newestImage.id)) && !error.startsWith('生成未完成：') && !anyActive);
      if (allowed) resume = cloud ? '继续原任务' : isLong() ? '恢复任务' : '恢复此任务及后继';
    }
    return {
      label: `${TASK_LABELS[t.kind] || '本地任务'} · ${STATUS_LABELS[t.status] || t.status}`,
      status: t.status,
      pct,
      note,
      mark,
      error,
      resume,
      cancel: isActive(t) && !cloud,
      busy: st.taskActions.has(t.id),
    };
  }

  function taskRow(t, f) {
    const row = el('div', 'space-y-1 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
    row.dataset.taskId = t.id;
    row.dataset.status = f.status;
    row.appendChild(el('p', 'font-medium', f.label));
    row.appendChild(el('p', 'text-xs', `进度 ${f.pct}%`));
    const bar = el('div', 'h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
    const fill = el('div', 'h-full rounded-full bg-blue-500');
    fill.style.width = f.pct + '%';
    bar.appendChild(fill);
    row.appendChild(bar);
    if (f.note) row.appendChild(el('p', 'text-xs text-blue-600 dark:text-blue-300', f.note));
    if (f.mark) row.appendChild(el('p', 'text-xs', f.mark));
    if (f.error) {
      const e = el('p', 'text-xs text-rose-600 dark:text-rose-400');
      e.textContent = f.error;
      row.appendChild(e);
    }
    const id = t.id;
    if (f.resume) {
      const b = button(f.resume, () => taskAction(id, 'ResumeTask'));
      b.disabled = f.busy;
      row.appendChild(b);
    }
    if (f.cancel) {
      const b = button('取消', () => taskAction(id, 'CancelTask'), 'danger');
      b.disabled = f.busy;
      row.appendChild(b);
    }
    return row;
  }

  // The unfinished tasks of the project's offline plan: one press stops them all.
  const PLAN_KINDS = ['media_probe', 'extract_audio', 'extract_last_frame', 'scene_frames', 'cut_segment', 'normalize_segment', 'compose_normalized'];
  function planUnfinished() {
    const s = st.data && st.data.task_summary;
    if (s && s.active_kinds) return PLAN_KINDS.reduce((n, k) => n + (Number(s.active_kinds[k]) || 0), 0);
    return tasks().filter((t) => isActive(t) && PLAN_KINDS.includes(t.kind)).length;
  }

  async function cancelPlan(n) {
    if (!(await confirmDialog('取消全部任务', `将取消这个项目还没完成的 ${n} 个任务，已完成的结果会保留。`, { destructive: true }))) return;
    try {
      await call('CancelPlanTasks', st.projectId);
    } catch (err) {
      toast(err);
    }
    await refresh(false);
  }

  async function taskAction(id, method) {
    if (st.taskActions.has(id)) return;
    st.taskActions.add(id);
    renderTasks();
    renderMainButton();
    try {
      await call(method, id);
    } catch (err) {
      toast(err);
    } finally {
      st.taskActions.delete(id);
    }
    await refresh(false);
  }

  // ---- main action ----

  function renderMainButton() {
    const b = byID('wb-main-action');
    if (!b || !st.data) return;
    const active = hasActive();
    const acting = st.taskActions.size > 0;
    const media = mediaReady();
    let text = '准备离线任务';
    let disabled = false;
    if (isClone()) {
      text = active ? '处理中…' : '合成复刻视频';
      disabled = !media || st.cloneBusy || st.cloneDirty || acting || active || !(st.clone && st.clone.shots.length);
    } else if (isReplace()) {
      text = st.composeSubmitting ? '正在提交…' : active ? '正在替换…' : '生成替换视频';
      disabled = !(st.imageVideoStatus && st.imageVideoStatus.video_edit) || !media || st.composeSubmitting || acting || active;
    } else if (isImage()) {
      text = st.composeSubmitting ? '正在提交…' : active ? '处理中…' : '生成视频';
      disabled = !profileAvailable() || !media || st.composeSubmitting || acting || active;
    } else if (isLong()) {
      text = st.composeSubmitting ? '正在提交…' : active ? '正在合成…' : '合成视频';
      disabled = !media || st.composeSubmitting || acting || active;
    }
    kit.setText(b, text);
    // Pressed and running, it keeps the focus until it can be pressed again.
    setUsable(b, !disabled);
  }

  function mainAction() {
    if (isClone()) return cloneAction(async (draft) => {
      const task = await call('ComposeCloneTimeline', st.projectId, draft.revision);
      if (task && task.id) st.resultTask = task.id;
    });
    if (isReplace()) return startReplacement();
    if (isImage()) return startImageVideo();
    return offlinePlan();
  }

  function busy() {
    return st.composeSubmitting || st.taskActions.size > 0 || hasActive() || !mediaReady();
  }

  // A step on the project: what was typed is saved first, then the
  // storyboards and settings stay locked until the step and its tasks end.
  async function submit(run) {
    st.composeSubmitting = true;
    renderMainButton();
    try {
      if (await savedForStep()) await run();
    } catch (err) {
      toast(err);
    } finally {
      st.composeSubmitting = false;
      renderMainButton();
    }
    await refresh(false);
    syncLocks();
  }

  // The settings as shown: stored, with what was typed on top.
  function shownSettings() {
    takeSettings();
    return settingsEdits().work;
  }

  function startImageVideo() {
    if (busy() || !profileAvailable()) return undefined;
    const s = shownSettings();
    if (!s.image_asset_id || !s.motion_prompt) return showToast('请选择参考图并填写动作提示词');
    const d = Number(s.generation_duration_seconds ?? 5);
    if (!Number.isInteger(d) || d < 4 || d > 12) return showToast('生成时长应为 4 到 12 秒的整数');
    return submit(async () => {
      const task = await call('StartImageVideo', st.projectId);
      if (task && task.id) st.resultTask = task.id;
      showToast('生成任务已提交');
    });
  }

  function startReplacement() {
    if (busy() || !(st.imageVideoStatus && st.imageVideoStatus.video_edit)) return undefined;
    const s = shownSettings();
    const ref = REFERENCES[category()];
    const start = s.replace_start_seconds;
    const end = s.replace_end_seconds;
    if (!s.source_asset_id || !s[ref.key] || !s.target_description || start === undefined || end === undefined)
      return showToast('请选择原片、参考图、替换区间并填写目标描述');
    const span = Number(end) - Number(start);
    if (!Number.isFinite(span) || span < 4 - 1e-9 || span > 30 + 1e-9) return showToast('替换区间需为 4 到 30 秒');
    return submit(async () => {
      const task = await call('StartReplacement', st.projectId);
      if (task && task.id) st.resultTask = task.id;
      showToast('替换任务已提交');
    });
  }

  function offlinePlan() {
    if (isLong()) {
      if (busy()) return undefined;
      const boards = storyboards();
      if (!boards.length) return showToast('请先添加分镜并绑定视频');
      const missing = boards.find((s) => !s.video_path);
      if (missing) return showToast('请给分镜 ' + missing.sequence_num + ' 绑定视频');
    }
    return submit(async () => {
      const task = await call('CreateOfflinePlan', st.projectId);
      if (isLong()) {
        if (task && task.id) st.resultTask = task.id;
        showToast('合成任务已提交');
      } else {
        showToast('离线任务已创建');
      }
    });
  }

  // ---- result panel ----

  function renderResult() {
    const box = byID('wb-result');
    const p = st.data.project || {};
    if (!p.output_path || (!isReplace() && hasActive())) {
      if (st.resultKey) {
        box.querySelectorAll('video').forEach((v) => v.pause());
        box.replaceChildren();
        st.resultKey = '';
      }
      return;
    }
    const kind = RESULT_KINDS[category()];
    const latest = tasks().find((t) => t.id === st.resultTask && t.kind === kind && t.status === 'succeeded') || taskTotals().latest(kind, true);
    const key = [st.projectId, p.output_path, latest ? latest.id : '', latest ? latest.updated_at : ''].join('|');
    if (key === st.resultKey) return;
    st.resultKey = key;
    box.querySelectorAll('video').forEach((v) => v.pause());
    box.replaceChildren(el('h4', 'font-medium', '成片预览'));
    const video = player(mediaAddress('output', 'final') + '?v=' + encodeURIComponent(key));
    const line = el('p', 'text-xs', '正在读取成片…');
    line.dataset.resultInfo = 'true';
    video.addEventListener('loadedmetadata', () => {
      line.textContent = `${seconds(video.duration, 2)} 秒 · ${video.videoWidth} × ${video.videoHeight}`;
    });
    video.addEventListener('error', () => {
      line.textContent = '成片无法播放，请检查成片文件或重新合成。';
    });
    const [exportMethod, folderMethod] = EXPORTS[category()];
    const row = el('div', 'flex flex-wrap gap-1');
    row.append(
      button('导出 MP4', async () => {
        const path = await call(exportMethod, st.projectId);
        if (path) showToast('已导出：' + path);
      }),
      button('打开成片目录', () => call(folderMethod, st.projectId)),
    );
    box.append(video, line, row);
  }

  // ---- clone timeline editor ----

  function cloneSource() {
    return st.inputs.source_asset_id ? st.inputs.source_asset_id.value : '';
  }

  function buildCloneDraft() {
    const source = cloneSource();
    const revision = st.data.clone_revision || '';
    const c = st.clone;
    if (c && c.source === source && (st.cloneDirty || c.revision === revision)) return c;
    st.cloneDirty = false;
    st.clone = {
      source,
      revision,
      shots: storyboards()
        .filter((s) => source && s.source_asset_id === source)
        .sort((a, b) => a.sequence_num - b.sequence_num)
        .map((s) => {
          const start = Math.round(Number(s.source_start_seconds || 0) * 1000);
          return {
            id: s.id,
            start_ms: start,
            end_ms: Math.round((Number(s.source_start_seconds || 0) + Number(s.source_duration_seconds || 0)) * 1000),
            prompt: s.prompt || '',
            generated: s.status === 'generated' && !!s.video_path,
          };
        }),
    };
    return st.clone;
  }

  const shotTitle = (i, s) => `镜头 ${i + 1} · ${(s.start_ms / 1000).toFixed(3)}–${(s.end_ms / 1000).toFixed(3)} 秒`;

  function markDirty() {
    st.cloneDirty = true;
    const label = byID('wb-clone-label');
    if (label) label.textContent = '有未保存的镜头调整';
    document.querySelectorAll('#wb-storyboards [data-regenerate]').forEach((b) => {
      b.disabled = true;
    });
    // A generated clip is previewed only while the shots are as saved.
    document.querySelectorAll('#wb-storyboards [data-clone-preview]').forEach((b) => b.classList.add('hidden'));
    renderMainButton();
  }

  // light: only the enabled states change (the draft and the fields stay).
  function renderClone(light) {
    const box = byID('wb-storyboards');
    if (!box || !st.data || !isClone()) return;
    if (light && box.dataset.cloneDrawn === 'true') {
      updateCloneStates();
      return;
    }
    const previous = box.querySelector('video[data-clone-source]');
    const keepTime = previous ? previous.currentTime : 0;
    const focus = cloneFocus(box);
    box.querySelectorAll('video').forEach((v) => v.pause());
    box.replaceChildren();
    box.dataset.cloneDrawn = 'true';
    try {
      drawClone(box, keepTime);
    } finally {
      refocusClone(box, focus);
    }
  }

  // Where the focus is in the timeline editor: the control (by its mark, or
  // its tag and text) in its shot card, and the caret, to be found again
  // once the editor is drawn anew.
  const FOCUS_MARKS = [['cloneEdge', 'data-clone-edge'], ['clonePrompt', 'data-clone-prompt']];
  function cloneFocus(box) {
    const a = document.activeElement;
    if (!a || a === box || !box.contains(a)) return null;
    const card = a.closest('[data-shot-index]');
    const mark = FOCUS_MARKS.find(([k]) => a.dataset[k] === 'true');
    let caret = null;
    try {
      if (typeof a.selectionStart === 'number') caret = [a.selectionStart, a.selectionEnd, a.selectionDirection];
    } catch (e) {
      caret = null;
    }
    return { shot: card ? card.dataset.shotIndex : null, mark: mark ? mark[1] : '', tag: a.tagName, text: a.textContent, caret };
  }

  function refocusClone(box, f) {
    if (!f || box.contains(document.activeElement)) return;
    const within = f.shot === null ? box : box.querySelector(`[data-shot-index="${f.shot}"]`);
    if (!within) return;
    const mine = (n) => (f.shot === null ? !n.closest('[data-shot-index]') : true);
    const found = f.mark
      ? within.querySelector(`[${f.mark}="true"]`)
      : [...within.querySelectorAll(f.tag)].find((n) => mine(n) && n.textContent === f.text && !n.disabled);
    // A control of a shot gone with the redraw (a merge took the last
    // boundary): the shot's prompt. A control of the timeline's own that
    // changed (检测镜头, now 重新检测镜头) is found by its key, never in a field.
    const target = found || (f.shot !== null ? within.querySelector('[data-clone-prompt="true"]') : null);
    if (!target) return;
    target.focus({ preventScroll: true });
    if (f.caret && target.value !== undefined) {
      const end = String(target.value).length;
      try {
        target.setSelectionRange(Math.min(f.caret[0], end), Math.min(f.caret[1], end), f.caret[2] || 'none');
      } catch (e) {
        // a field without a caret
      }
    }
  }

  function drawClone(box, keepTime) {
    const draft = buildCloneDraft();
    if (!draft.source) {
      box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '请先导入并选择原片'));
      renderMainButton();
      return;
    }
    const video = player(mediaAddress('asset', draft.source));
    video.dataset.cloneSource = 'true';
    if (keepTime) video.currentTime = keepTime;
    box.appendChild(video);

    const detect = button(draft.shots.length ? '重新检测镜头' : '检测镜头', async () => {
      if (storyboards().length && !(await confirmDialog('检测镜头', '检测会替换此项目已保存的镜头时间轴和分镜设置。继续吗？', { destructive: true }))) return;
      await cloneAction((d) => call('DetectCloneTimeline', st.projectId, d.revision));
    });
    detect.dataset.cloneDetect = 'true';
    keyed(detect, 'clone-detect');
    box.appendChild(planEdits().guard(detect));
    if (!draft.shots.length) {
      box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '检测原片场景切换后即可调整镜头边界'));
      updateCloneStates();
      renderMainButton();
      return;
    }

    const total = draft.shots.reduce((n, s) => n + Math.max(1, s.end_ms - s.start_ms), 0);
    const bar = el('div', 'flex h-8 w-full overflow-hidden rounded-lg');
    draft.shots.forEach((s, i) => {
      const b = el('button', 'border-r border-white bg-blue-500 text-xs text-white last:border-r-0');
      b.type = 'button';
      b.textContent = String(i + 1);
      b.title = shotTitle(i, s);
      b.style.width = (Math.max(1, s.end_ms - s.start_ms) / total) * 100 + '%';
      b.addEventListener('click', () => {
        video.currentTime = s.start_ms / 1000;
      });
      bar.appendChild(b);
    });
    box.appendChild(bar);

    const head = el('div', 'flex flex-wrap items-center gap-2');
    const label = el('span', 'text-sm');
    label.id = 'wb-clone-label';
    label.textContent = st.cloneDirty ? '有未保存的镜头调整' : `${draft.shots.length} 个镜头`;
    const save = button('保存镜头调整', saveCloneTimeline, 'primary');
    save.dataset.cloneSave = 'true';
    planEdits().guard(save);
    const drop = button('放弃未保存调整', () => {
      st.clone = null;
      st.cloneDirty = false;
      renderClone(false);
      renderMainButton();
    });
    head.append(save, planEdits().guard(drop), label);
    box.appendChild(head);

    draft.shots.forEach((s, i) => box.appendChild(shotCard(draft, s, i, video)));
    updateCloneStates();
    renderMainButton();
  }

  function shotCard(draft, s, i, video) {
    const card = el('div', 'space-y-2 rounded-lg border border-slate-200 p-3 text-sm dark:border-slate-700');
    card.dataset.shotIndex = String(i);
    card.appendChild(el('h4', 'font-medium', shotTitle(i, s)));
    const next = draft.shots[i + 1];
    if (next) {
      const wrap = document.createElement('label');
      wrap.className = 'block';
      wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', '与下一镜头的分界（秒）'));
      const edge = document.createElement('input');
      edge.type = 'number';
      edge.step = '0.001';
      edge.className = 'design-input';
      edge.min = String((s.start_ms + 100) / 1000);
      edge.max = String((next.end_ms - 100) / 1000);
      edge.value = String(s.end_ms / 1000);
      edge.dataset.cloneEdge = 'true';
      planEdits().guard(edge);
      edge.addEventListener('change', () => {
        const ms = Math.round(Number(edge.value) * 1000);
        if (ms === s.end_ms) return;
        if (!Number.isFinite(ms) || ms < s.start_ms + 100 || ms > next.end_ms - 100) {
          edge.value = String(s.end_ms / 1000);
          showToast('分界点须在两镜头范围内，每个镜头至少 0.1 秒');
          return;
        }
        s.end_ms = ms;
        next.start_ms = ms;
        s.generated = false;
        next.generated = false;
        st.cloneDirty = true;
        // Drawn once the focus has gone where the user sent it (Tab, a click),
        // which the new drawing keeps.
        setTimeout(() => renderClone(false));
      });
      wrap.appendChild(edge);
      card.appendChild(wrap);
    }
    const promptWrap = document.createElement('label');
    promptWrap.className = 'block';
    promptWrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', '镜头提示词'));
    const prompt = document.createElement('textarea');
    prompt.className = 'design-input h-20';
    prompt.value = s.prompt;
    prompt.dataset.clonePrompt = 'true';
    planEdits().guard(prompt);
    prompt.addEventListener('input', () => {
      s.prompt = prompt.value;
      markDirty();
    });
    promptWrap.appendChild(prompt);
    card.appendChild(promptWrap);

    const length = s.end_ms - s.start_ms;
    const row = el('div', 'flex flex-wrap gap-1');
    const locate = button('定位原片', () => {
      video.currentTime = s.start_ms / 1000;
    });
    const split = button('拆分镜头', () => {
      const at = Math.round(video.currentTime * 1000);
      const cut = at >= s.start_ms + 100 && at <= s.end_ms - 100 ? at : Math.floor((s.start_ms + s.end_ms) / 2);
      const second = { id: '', start_ms: cut, end_ms: s.end_ms, prompt: s.prompt, generated: false };
      s.end_ms = cut;
      s.generated = false;
      draft.shots.splice(i + 1, 0, second);
      st.cloneDirty = true;
      renderClone(false);
    });
    split.dataset.cloneSplit = 'true';
    split.dataset.short = length < 200 || draft.shots.length >= 100 ? 'true' : '';
    const regenerate = button('重生成此镜头', () => cloneAction(async (d) => {
      const task = await call('StartCloneShot', st.projectId, s.id, d.revision);
      if (task && task.id) showToast('镜头重生成已提交');
    }));
    regenerate.dataset.regenerate = 'true';
    regenerate.dataset.shotReady = s.id && s.prompt.trim() && length <= 12000 ? 'true' : '';
    row.append(locate, planEdits().guard(split), planEdits().guard(regenerate));
    if (next) {
      row.appendChild(planEdits().guard(button('与下一镜合并', () => {
        s.end_ms = next.end_ms;
        s.generated = false;
        draft.shots.splice(i + 1, 1);
        st.cloneDirty = true;
        renderClone(false);
      })));
    }
    card.appendChild(row);
    if (length > 12000) card.appendChild(el('p', 'text-xs text-amber-600 dark:text-amber-300', '重生成支持最长 12 秒，可先拆分镜头'));
    if (s.generated && !st.cloneDirty && s.id) {
      const previewButton = button('预览生成片段', () => {
        if (card.querySelector('video[data-generated]')) return;
        const v = player(mediaAddress('clone-shot', s.id));
        v.dataset.generated = 'true';
        card.appendChild(v);
      });
      previewButton.dataset.clonePreview = 'true';
      card.appendChild(previewButton);
    }
    return card;
  }

  function updateCloneStates() {
    const box = byID('wb-storyboards');
    const active = hasActive();
    const media = mediaReady();
    const profile = profileAvailable();
    const blocked = st.cloneBusy || st.taskActions.size > 0 || active;
    // A control locked with the storyboards comes back when they are unlocked.
    const mine = (selector, fn) => box.querySelectorAll(selector).forEach((b) => {
      if (b.dataset.recordLocked !== 'true') fn(b);
    });
    mine('[data-clone-detect]', (b) => {
      b.disabled = blocked || st.cloneDirty || !media;
    });
    mine('[data-clone-split]', (b) => {
      b.disabled = active || b.dataset.short === 'true';
    });
    mine('[data-regenerate]', (b) => {
      setUsable(b, !(blocked || st.cloneDirty || !profile || !media || b.dataset.shotReady !== 'true'));
    });
    // Locked, the save keeps the focus (marked unavailable) while it holds it.
    mine('[data-clone-save]', (b) => setUsable(b, !blocked));
  }

  // One clone action at a time, never beside a task action or an active task.
  // Answers whether it ran to its end.
  async function cloneAction(run) {
    if (st.cloneBusy || st.taskActions.size > 0 || hasActive() || !cloneSource()) return false;
    const session = st.session;
    const draft = st.clone;
    st.cloneBusy = true;
    updateCloneStates();
    renderMainButton();
    try {
      // What was typed in the settings is saved first.
      if (!(await savedForStep())) return false;
      await run(draft || { revision: st.data.clone_revision || '', source: cloneSource(), shots: [] });
      if (session !== st.session) return false;
      st.clone = null;
      st.cloneDirty = false;
    } catch (err) {
      if (session === st.session) toast(err);
      return false;
    } finally {
      if (session === st.session) {
        st.cloneBusy = false;
        // A refused save leaves the page as it was, usable again.
        syncLocks();
        updateCloneStates();
        renderMainButton();
      }
    }
    if (session !== st.session) return true;
    await refresh(false);
    renderClone(false);
    renderMainButton();
    return true;
  }

  const saveCloneTimeline = () => cloneAction(async (d) => {
    await call('SaveCloneTimeline', st.projectId, d.revision, d.source, d.shots.map((s) => ({ id: s.id || '', start_ms: s.start_ms, end_ms: s.end_ms, prompt: s.prompt })));
    showToast('镜头时间轴已保存');
  });

  // ---- leaving ----

  // Shot adjustments not saved are asked about before the project is left;
  // answers whether to go on.
  async function cloneLeft() {
    if (!st.projectId || !isClone() || !st.cloneDirty) return true;
    const choice = await askLeaving(ctx.dialog, () => {
      if (st.cloneBusy || st.taskActions.size > 0 || hasActive()) {
        showToast(PLAN_LOCKED);
        return false;
      }
      return saveCloneTimeline();
    });
    if (choice === 'drop') {
      st.clone = null;
      st.cloneDirty = false;
    }
    return choice !== 'stay';
  }

  // A reload or a closed tab asks while the shots hold adjustments not saved.
  unsavedWork(() => appState.currentView === VIEW && isClone() && st.cloneDirty);

  // The page of the project's kind; the page stays as it is when its leaving is refused.
  function goBack() {
    const cat = category();
    if (cat === 'long-video' && window.TavioLong) return window.TavioLong.library();
    return window.navigateTo(hasView(cat) ? cat : 'home');
  }

  window.addEventListener('tavio-capabilities-changed', () => {
    if (appState.currentView === VIEW && st.data && generating()) checkVideoService();
  });
  window.addEventListener('tavio-media-tools-changed', () => {
    if (appState.currentView === VIEW) checkMedia();
  });

  // ---- the create-project dialog ----

  function projectCount(cat) {
    const list = appState.projects && Array.isArray(appState.projects[cat]) ? appState.projects[cat] : [];
    return list.length;
  }

  function openCreateProjectModal(cat) {
    appState.pendingModalCategory = String(cat || '');
    const modal = byID('modal-create-project');
    if (!modal) return;
    const box = el('form', 'w-[420px] space-y-3 rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
    box.noValidate = true;
    const title = el('h2', 'text-lg font-semibold', '新建项目');
    title.id = 'create-project-title';
    modal.setAttribute('aria-labelledby', 'create-project-title');
    box.appendChild(title);
    const label = (text, input) => {
      const wrap = document.createElement('label');
      wrap.className = 'block text-sm';
      wrap.append(el('span', 'mb-1 block text-slate-600 dark:text-slate-300', text), input);
      return wrap;
    };
    const name = document.createElement('input');
    name.className = 'design-input';
    name.id = 'create-project-name';
    name.placeholder = '例如：短剧高光混剪';
    const duration = selectOf(DURATIONS.map(([v, text]) => [v, text]), '60 秒');
    duration.id = 'create-project-duration';
    const note = document.createElement('textarea');
    note.className = 'design-input h-20';
    note.id = 'create-project-note';
    note.placeholder = '记录剧情要求或人工分镜思路；本轮不会发送到远端 AI。';
    const row = el('div', 'flex justify-end gap-2');
    const cancel = el('button', 'design-button-secondary', '取消');
    cancel.type = 'button';
    cancel.addEventListener('click', () => closeAllModals());
    const confirm = el('button', 'design-button-primary', '创建并进入准备素材');
    confirm.type = 'submit';
    row.append(cancel, confirm);
    box.append(label('项目 / 剧集名称', name), label('目标时长（秒）', duration), label('人工创作备注（选填）', note), row);
    box.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (confirm.disabled) return;
      confirm.disabled = true;
      confirmCreateProject().finally(() => {
        confirm.disabled = false;
      });
    });
    modal.replaceChildren(box);
    openModal('modal-create-project');
    name.focus();
  }

  async function confirmCreateProject() {
    const cat = appState.pendingModalCategory || '';
    const known = Object.prototype.hasOwnProperty.call(PREFIXES, cat);
    const prefix = PREFIXES[known ? cat : 'long-video'];
    const title = byID('create-project-name').value.trim() || `${prefix} #${projectCount(cat) + 1}`;
    const duration = byID('create-project-duration').value;
    const rule = window.CloudUI ? window.CloudUI.rule(cat, 'target_duration_seconds') : {};
    const settings = rule && Object.prototype.hasOwnProperty.call(rule, 'default') ? { target_duration_seconds: parseInt(duration, 10) } : {};
    let project;
    try {
      project = await call('CreateProject', {
        category: cat,
        title,
        status: '准备素材',
        duration,
        prompt: byID('create-project-note').value.trim(),
        settings_json: JSON.stringify(settings),
      });
    } catch (err) {
      toast(err);
      return;
    }
    if (!appState.projects[cat]) appState.projects[cat] = [];
    appState.projects[cat].unshift(project);
    closeAllModals();
    redrawLibrary(cat);
    updateHomeStats();
    await openProjectWorkbench(project.id);
  }

  async function deleteProjectCard(cat, id) {
    try {
      await call('DeleteProject', id);
    } catch (err) {
      toast(err);
      return;
    }
    if (Array.isArray(appState.projects[cat])) appState.projects[cat] = appState.projects[cat].filter((p) => p.id !== id);
    redrawLibrary(cat);
    updateHomeStats();
  }

  function updateHomeStats() {
    const drama = window.TavioDrama;
    if (drama && typeof drama.refreshStats === 'function') drama.refreshStats();
  }

  // Opens a project where it is worked on: long videos on their own page,
  // every other category on the workbench.
  function openProject(id, cat) {
    if (cat === 'long-video' && window.TavioLong) return window.TavioLong.open(id);
    return openProjectWorkbench(id);
  }

  registerView({ id: VIEW, title: '项目工作台', page: 'page-project-workbench', open: (id) => openProjectWorkbench(id) });

  // What outside scripts reach of the workbench.
  const names = {
    openProjectWorkbench,
    openProjectDetail: (cat, id) => openProjectWorkbench(id),
    openProject,
    openCreateProjectModal,
    confirmCreateProject,
    deleteProjectCard,
    updateHomeStats,
    TavioWorkbench: { open: openProjectWorkbench, refresh: () => refresh(false), state: st },
  };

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
  return names;
})();
