// The create-project dialog, and deleting a project from its library card.
import { appState, closeAllModals, openModal } from '../../frame/main.js';
import { redrawLibrary } from '../../frame/views.js';
import { CloudUI } from '../../frame/cloud-config.js';
import ctx from '../../shared/context.js';
import { DURATIONS, PREFIXES, partOf } from './rules.js';
import { byID, call, el, selectOf, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
const { attach, openProjectWorkbench } = partOf();
export { attach };

export function projectCount(cat) {
  const list = appState.projects && Array.isArray(appState.projects[cat]) ? appState.projects[cat] : [];
  return list.length;
}

export function openCreateProjectModal(cat) {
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

export async function confirmCreateProject() {
  const cat = appState.pendingModalCategory || '';
  const known = Object.prototype.hasOwnProperty.call(PREFIXES, cat);
  const prefix = PREFIXES[known ? cat : 'long-video'];
  const title = byID('create-project-name').value.trim() || `${prefix} #${projectCount(cat) + 1}`;
  const duration = byID('create-project-duration').value;
  const rule = CloudUI.rule(cat, 'target_duration_seconds');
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

export async function deleteProjectCard(cat, id) {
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

export function updateHomeStats() {
  ctx.refreshStats();
}
