// The project view ("clone-home") as the page draws it: its header, the
// hero and stage cards, the tab row and the body of the tab open now. The
// project's detail is read here, and a quiet drawing redraws only what changed.
import * as kit from '../../shared/kit.js';
import { recordEdits, dropEdits } from '../../shared/edits.js';
import {
  cloneStages,
  composeLine,
  deleteLockReasons,
  deriveCloneStages,
  isActive,
  latestTask,
  mergeCloneDetail,
  rewriteLockReasons,
} from './rules.js';
import { renderLibrary } from './library.js';
import { heroBlock, heroLive, heroRows, stageCards } from './stages.js';
import { autoRun, busyNow } from './steps.js';
import { adoptRewrite, editsStored, paintEdits, rewriteEdits } from './rewrite.js';
import { rename } from './dialogs.js';
import { sourceTab } from './source.js';
import { linesTab, shotsTab } from './shots.js';
import { analysisTab } from './analysis.js';
import { editTab } from './edit.js';
import { generateTab, syncBrowser } from './generate.js';
import { resultTab } from './result.js';

// The tabs whose body shows the stages' states.
const STAGE_TABS = new Set(['analysis', 'result']);
const MODE_KEY = 'tavio-clone-mode:';

// The way of making (manual or automatic) each project keeps.
export function readMode(id) {
  try {
    return localStorage.getItem(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
  } catch (e) {
    return 'manual';
  }
}
export function writeMode(id, mode) {
  try {
    localStorage.setItem(MODE_KEY + id, mode);
  } catch (e) {
    // the mode stays for this visit only
  }
}

// The project as stored once the caller asked (a read made after its step).
// True when a new detail came. Each read names the revision the page holds:
// an unchanged project answers only that, a changed one what changed since
// (merged into what the page holds), and only a revision the program
// cannot answer by its changes is read whole.
export function load(studio, v) {
  const { ctx, api } = studio;
  return kit.freshRead(v, async () => {
    const d = await api().GetCloneProject(v.id, v.detail ? v.detail.revision || null : null);
    if (d && d.unchanged) return false;
    if (v.epoch === ctx.epoch) {
      v.detail = d && d.changes ? mergeCloneDetail(v.detail, d) : d;
      // The rewrite is locked while a step runs on it, whichever tab started it.
      kit.followSteps(rewriteEdits(studio, v), rewriteLockReasons(v.detail));
      adoptRewrite(studio, v);
    }
    return true;
  });
}

// The project read again after a step: a failed read is told, and the
// page keeps what it showed.
export function reload(studio, v) {
  const { ctx, readErrorMessage } = studio;
  return load(studio, v).catch((err) => ctx.toast('项目读取失败：' + readErrorMessage(err)));
}

export async function show(studio, v, tab) {
  if (v.tab === 'edit' && tab !== 'edit') {
    if (!(await editsStored(studio, v, '切换前保存对照编辑中的修改？', '保存'))) return;
    // The other tabs show the rewrite as now stored.
    await load(studio, v).catch(() => {});
  }
  v.tab = tab;
  draw(studio, v);
}

// 删除项目, locked while a step runs on the project, the reason in view.
const deleteLock = (v) => recordEdits(`clone:${v.id}:delete`);

// Draws the project view as blocks (header, hero, stage cards, tab row, tab
// body). A quiet drawing (the poll, a step's progress) redraws only the
// blocks whose data changed and leaves a block the user is working in
// (a focused or typed field, a playing video) as it is; any other drawing
// follows what the user asked and draws every block afresh.
export function draw(studio, v, quiet = false) {
  const { ctx, el, button, api, page } = studio;
  if (studio.view !== v || v.epoch !== ctx.epoch) return;
  const root = page('home');
  if (!root || !v.detail) return;
  kit.followSteps(deleteLock(v), deleteLockReasons(v.detail, v.running));
  const stages = deriveCloneStages(v.detail, v.running);
  // The blocks are signed with what they show: a step's note while it runs
  // (a fetch's progress) and the orb's percentage change in place, and a
  // change elsewhere in the project (its name) draws only the header.
  const shown = kit.dataSignature([cloneStages.map((x) => [stages[x.key].state, stages[x.key].state === 'run' ? '' : stages[x.key].note]),
    busyNow(v), v.mode, v.auto]);
  const p = v.detail.workspace.project || {};
  const header = () => {
    const row = el('div', 'flex flex-wrap items-center gap-2');
    const modes = el('div', 'drama-mode flex items-center gap-1 rounded-xl border border-slate-200 p-1 text-sm dark:border-slate-700');
    modes.setAttribute('role', 'group');
    modes.setAttribute('aria-label', '制作方式');
    modes.appendChild(el('span', 'px-2 text-xs text-slate-500 dark:text-slate-400', '制作方式'));
    for (const [mode, text] of [['manual', '手动制作'], ['auto', '自动制作']]) {
      const b = button(text, () => {
        if (v.mode === mode) return;
        v.mode = mode;
        writeMode(v.id, v.mode);
        draw(studio, v);
        if (mode === 'auto') autoRun(studio, v);
      });
      b.classList.add('drama-mode-button');
      b.dataset.mode = mode;
      b.dataset.active = String(v.mode === mode);
      b.setAttribute('aria-pressed', String(v.mode === mode));
      modes.appendChild(b);
    }
    row.append(
      button('返回', () => ctx.route('video-clone')),
      el('h2', 'text-xl font-bold', p.title || '视频复刻'),
      button('改名', () => rename(studio, v)),
      modes,
      button('项目文件夹', () => api().OpenProjectFolder(v.id)),
      deleteLock(v).guard(button('删除项目', () => remove(studio, v), 'danger')),
    );
    const block = el('div');
    block.append(row, deleteLock(v).note());
    return block;
  };
  kit.patchBlocks(root, [
    { key: 'header', sig: kit.dataSignature([p.title, v.mode]), build: header },
    { key: 'hero', sig: kit.dataSignature([shown, heroRows(v)]), build: () => heroBlock(studio, v, stages) },
    { key: 'stages', sig: shown, build: () => stageCards(studio, v, stages) },
    { key: 'tabs', sig: v.tab, build: () => tabRow(studio, v) },
    { key: 'body', sig: kit.dataSignature(v.tab === 'edit' ? [v.tab, bodyData(v.detail, v.tab)]
      : [v.tab, v.shot, STAGE_TABS.has(v.tab) ? shown : null, bodyData(v.detail, v.tab), v.prompts.all]), build: () => {
      const body = el('div', 'mt-4');
      body.appendChild(tabBody(studio, v));
      return body;
    } },
  ], !quiet);
  heroLive(v, stages);
  if (v.tab === 'edit') paintEdits(studio, v, rewriteEdits(studio, v));
  const compose = latestTask(v.detail, 'clone_compose');
  for (const line of root.querySelectorAll('[data-compose-progress]')) {
    const text = composeLine(compose);
    if (isActive(compose) && line.textContent !== text) line.textContent = text;
  }
  for (const card of root.querySelectorAll('.clone-stage[data-stage]')) {
    const key = card.dataset.stage;
    const note = card.querySelector('[data-stage-note]');
    const text = stages[key] ? stages[key].note || (cloneStages.find((x) => x.key === key) || {}).description || '' : '';
    if (note && note.textContent !== text) note.textContent = text;
  }
  // The slot may be drawn anew: the frame watches the new one and places the window.
  if (v.place) v.place();
  else syncBrowser(studio, v);
}

// What the tab's body shows of the detail: not the fetch's progress, nor
// the project's name and times, and the tasks only on the result tab. The
// edit tab's fields show the stored rewrite through the edit model, so
// there only the rewrite's shape counts: a save (this tab's or another's)
// does not draw it again.
function bodyData(d, tab) {
  const editing = tab === 'edit';
  const project = { ...((d.workspace || {}).project || {}) };
  delete project.title;
  delete project.updated_at;
  delete project.last_opened_at;
  // What a composition stores is shown on the result tab alone.
  if (tab !== 'result') for (const k of ['output_path', 'status', 'workflow_status']) delete project[k];
  let document = d.document;
  const r = document && document.rewrite;
  if (editing && r) {
    document = { ...document, rewrite: { idea: r.idea, timeline_revision: r.timeline_revision, shots: (r.shots || []).map((n) => n.shot_id) } };
  }
  // A running task's progress is drawn in place (the stage note, the orb,
  // the result tab's line): its moving does not draw the body again.
  const tasks = tab === 'result' ? (d.workspace.tasks || []).map((t) => ({ ...t, progress: undefined, updated_at: undefined, lease_until: undefined })) : undefined;
  return { ...d, fetch: undefined, revision: undefined, document, workspace: { ...d.workspace, project, tasks } };
}

const tabs = [
  ['source', '原视频'],
  ['shots', '镜头'],
  ['lines', '台词'],
  ['analysis', '解析'],
  ['edit', '对照编辑'],
  ['generate', '生成镜头'],
  ['result', '成片'],
];

function tabRow(studio, v) {
  const { el, button } = studio;
  const row = el('div', 'mt-6 flex gap-2');
  for (const [key, title] of tabs) {
    const b = button(title, () => show(studio, v, key));
    b.dataset.active = String(v.tab === key);
    row.appendChild(b);
  }
  return row;
}

async function remove(studio, v) {
  const { ctx, api } = studio;
  if (!(await ctx.confirm('删除复刻项目', '将删除这个项目的原视频、镜头和成片。', { destructive: true }))) return;
  try {
    await api().CancelCloneFetch(v.id);
  } catch (e) {
    // no fetch to cancel
  }
  await api().DeleteProject(v.id);
  dropEdits(`clone:${v.id}:`);
  v.prompts.clear();
  await ctx.route('video-clone');
  if (typeof ctx.refreshStats === 'function') ctx.refreshStats();
  renderLibrary(studio);
}

// The body of the tab open now.
function tabBody(studio, v) {
  const { el } = studio;
  switch (v.tab) {
    case 'source':
      return sourceTab(studio, v);
    case 'shots':
      return shotsTab(studio, v);
    case 'lines':
      return linesTab(studio, v);
    case 'analysis':
      return analysisTab(studio, v);
    case 'edit':
      return editTab(studio, v);
    case 'generate':
      return generateTab(studio, v);
    case 'result':
      return resultTab(studio, v);
    default:
      return el('div', 'space-y-3');
  }
}
