// The workbench's page: its header, the three columns and the footer, built
// once; and the controls that need a project read.
import { whileBusy } from '../../shared/focus.js';
import { ROLES, ROLE_LABELS, VIEW, partOf } from './rules.js';
import { button, byID, call, el, section, selectOf, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, addCharacter, goBack, importAssets, mainAction, planChange, refreshAll, storyboards
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export function buildLayout() {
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
export function projectControls(usable) {
  for (const e of projectOnly) {
    // A control locked with its record comes back when the record is unlocked.
    if (e.dataset.recordLocked !== 'true' && e.disabled !== !usable) e.disabled = !usable;
  }
}
