// The preparation tab's distribution ("分发设置"): the targets (platform and
// account note), the mode, the preview of the plan and creating its tasks.
import { through } from './parts.js';

const MAX_TARGETS = 12;

export function makeDistribution(view) {
  const { state, ui } = view;
  const { el, button, dash, notice, app, dropPreview, targetText, field, input, table, selectedIds, showTab } = through(view);

  function drawTargets() {
    ui.chips.replaceChildren();
    state.targets.forEach((t, i) => {
      const chip = el('span', 'inline-flex items-center gap-1 rounded-full bg-slate-100 px-3 py-1 text-sm text-slate-800 dark:bg-slate-800 dark:text-slate-100');
      chip.append(el('span', '', targetText(t.platform, t.account)));
      const x = button('移除', '', () => {
        state.targets.splice(i, 1);
        dropPreview();
        drawTargets();
      });
      chip.appendChild(x);
      ui.chips.appendChild(chip);
    });
  }

  function addTarget() {
    const platform = ui.platform.value;
    const account = ui.account.value.trim();
    if (!platform) throw new Error('请先选择平台');
    if (state.targets.length >= MAX_TARGETS) throw new Error('每批最多添加 12 个目标');
    const key = account.toLowerCase();
    if (state.targets.some((t) => t.platform === platform && t.account.toLowerCase() === key)) throw new Error('该目标已添加');
    state.targets.push({ platform, account });
    ui.account.value = '';
    notice('');
    dropPreview();
    drawTargets();
  }

  function currentRequest() {
    return { draft_ids: selectedIds(), targets: state.targets.map((t) => ({ ...t })), mode: state.mode };
  }
  const sameRequest = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  async function previewPlan() {
    dropPreview();
    const request = currentRequest();
    if (!request.draft_ids.length || !request.targets.length) throw new Error('请勾选视频并添加发布目标');
    const p = await app().PreviewManualPublish(request);
    if (!sameRequest(request, currentRequest())) return;
    const tasks = (p && p.tasks) || [];
    state.preview = { request, token: p.token, tasks };
    const fresh = tasks.filter((t) => !t.id).length;
    ui.previewHeading.textContent = '分发预览 · ' + fresh + ' 条新任务，' + (tasks.length - fresh) + ' 条已有';
    ui.previewRows.replaceChildren();
    for (const t of tasks) {
      const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
      const c = el('td', 'py-2');
      c.append(el('div', '', t.title), el('div', 'text-xs text-slate-400', t.file_name));
      const status = !t.id ? '待创建' : t.published_at ? '已发布' : '已有任务';
      tr.append(el('td', 'py-2', dash(t.episode)), c, el('td', 'py-2', targetText(t.platform, t.account)), el('td', 'py-2', status));
      ui.previewRows.appendChild(tr);
    }
    ui.previewSection.classList.remove('hidden');
    if (ui.previewSection.scrollIntoView) ui.previewSection.scrollIntoView({ block: 'nearest' });
  }

  async function confirmPlan() {
    const p = state.preview;
    if (!p || !sameRequest(p.request, currentRequest())) throw new Error('请重新预览分发');
    const r = await app().CreateManualPublishTasks(p.request, p.token);
    dropPreview();
    await showTab('tasks');
    notice('已创建 ' + r.created + ' 条任务，沿用 ' + r.existing + ' 条已有任务');
  }

  // The distribution settings and the preview of the plan.
  function buildDistribution() {
    const settings = el('section', 'space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    ui.platform = el('select', 'design-input');
    ui.account = input(60);
    ui.chips = el('div', 'flex flex-wrap gap-2');
    const modes = el('div', 'flex gap-4 text-sm');
    for (const [value, label] of [['each', '每个账号发全部视频'], ['split', '按集数轮流分发']]) {
      const l = el('label', 'flex items-center gap-1');
      const r = el('input');
      r.type = 'radio';
      r.name = 'batch-publish-mode';
      r.value = value;
      r.checked = value === state.mode;
      r.addEventListener('change', () => {
        if (!r.checked || state.mode === value) return;
        state.mode = value;
        dropPreview();
      });
      l.append(r, el('span', '', label));
      modes.appendChild(l);
    }
    ui.previewButton = button('预览分发（0 个视频）', 'primary', previewPlan);
    const targetRow = el('div', 'flex items-end gap-2');
    targetRow.append(field('发布平台', ui.platform), field('账号备注（可留空）', ui.account), button('添加目标', '', addTarget));
    settings.append(
      el('h2', 'text-base font-semibold', '分发设置'),
      targetRow,
      ui.chips,
      el('p', 'text-xs text-slate-500', '账号备注用于区分任务。手动发布前，请在平台后台核对登录账号。'),
      modes,
      ui.previewButton,
    );

    ui.previewSection = el('section', 'hidden space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    ui.previewSection.id = 'batch-publish-preview';
    ui.previewHeading = el('h2', 'text-base font-semibold', '分发预览');
    const pv = table(['集数', '视频 / 标题', '平台 / 账号', '状态']);
    ui.previewRows = pv.body;
    ui.previewSection.append(ui.previewHeading, pv.t, button('确认创建任务', 'primary', confirmPlan));
    return [settings, ui.previewSection];
  }

  return { drawTargets, buildDistribution };
}
