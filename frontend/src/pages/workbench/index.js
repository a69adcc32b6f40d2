// The project workbench: one project of any category with its settings,
// asset library, characters, storyboards (for video cloning a shot timeline
// editor), its task list and the category's main action with the finished
// video. This module opens, refreshes and leaves it and holds its state (st,
// one object for every part); each part draws and acts in its own module.
// Also openProject, through which the other pages open a project, and the
// create-project dialog's names for outside scripts. Every outside text goes
// in as textContent.
import { appState, categoryMeta, readErrorMessage } from '../../frame/main.js';
import { hasView, openView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { dropEdits, unsavedEdits, unsavedWork } from '../../shared/edits.js';
import { boardOptions, renderAssets } from './assets.js';
import { renderCharacters } from './characters.js';
import { cloneLeft, renderClone } from './clone.js';
import { renderMainButton, renderResult } from './compose.js';
import { confirmCreateProject, deleteProjectCard, openCreateProjectModal, updateHomeStats } from './create-project.js';
import { buildLayout, projectControls } from './layout.js';
import { adoptPlanChanges, planEdits, planRecord, settingsEdits, syncLocks } from './records.js';
import { PROJECT_GONE, RECORD_VIEWS, REFERENCES, REFRESH_MS, VIEW, editsPrefix, json, parseSettings } from './rules.js';
import { buildSettings, checkVideoService, refreshPickers, renderInfo } from './settings.js';
import { renderReplacePreview, renderStoryboards } from './storyboards.js';
import { renderRisks, renderTasks } from './tasks.js';
import { byID, call, toast } from './ui.js';
// The parts, each handed the workbench once it is put together (below).
import * as recordsPart from './records.js';
import * as layoutPart from './layout.js';
import * as assetsPart from './assets.js';
import * as settingsPart from './settings.js';
import * as charactersPart from './characters.js';
import * as storyboardsPart from './storyboards.js';
import * as tasksPart from './tasks.js';
import * as composePart from './compose.js';
import * as clonePart from './clone.js';
import * as createProject from './create-project.js';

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

// The workbench's one state object: the project shown, as read and drawn,
// and what its parts hold of it; every part works on this one.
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
  if (!(await ctx.route(VIEW))) return false;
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

// ---- leaving ----

// A reload or a closed tab asks while the shots hold adjustments not saved.
unsavedWork(() => appState.currentView === VIEW && isClone() && st.cloneDirty);

// The page of the project's kind; the page stays as it is when its leaving is refused.
function goBack() {
  const cat = category();
  if (cat === 'long-video') return openView('long-video');
  return ctx.route(hasView(cat) ? cat : 'home');
}

window.addEventListener('tavio-capabilities-changed', () => {
  if (appState.currentView === VIEW && st.data && generating()) checkVideoService();
});
window.addEventListener('tavio-media-tools-changed', () => {
  if (appState.currentView === VIEW) checkMedia();
});

// Opens a project where it is worked on: long videos on their own page,
// every other category on the workbench.
function openProject(id, cat) {
  if (cat === 'long-video') return openView('long-home', id);
  return openProjectWorkbench(id);
}

// The workbench as its parts reach it: the one state object, its readers,
// the steps of this entry and every part's own. Each part is handed it once.
const parts = [
  recordsPart, layoutPart, assetsPart, settingsPart, charactersPart, storyboardsPart, tasksPart, composePart, clonePart, createProject,
];
const view = { st };
for (const { attach, ...calls } of parts) Object.assign(view, calls);
Object.assign(view, {
  assets, category, generating, goBack, hasActive, isClone, isImage, isLong, isReplace, live, mediaReady,
  openProjectWorkbench, readMoreTasks, refresh, refreshAll, storyboards, taskTotals, tasks,
});
for (const part of parts) part.attach(view);

// What outside scripts reach of the workbench.
export const outside = {
  openProjectWorkbench,
  openProjectDetail: (cat, id) => openProjectWorkbench(id),
  openProject,
  openCreateProjectModal,
  confirmCreateProject,
  deleteProjectCard,
  updateHomeStats,
  TavioWorkbench: { open: openProjectWorkbench, refresh: () => refresh(false), state: st },
};
