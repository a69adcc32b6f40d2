// The clone project's dialogs: the direction of a new rewrite ("创新改写")
// and the project's name ("修改项目名称").
import { formWork } from '../../shared/edits.js';
import { ideaPresets } from './rules.js';

export async function askIdea(studio, v) {
  const { ctx, el, button } = studio;
  const area = document.createElement('textarea');
  area.className = 'design-input h-24 w-full';
  area.rows = 3;
  area.maxLength = 2000;
  area.value = v.idea ?? (v.detail?.document?.rewrite?.idea || '');
  area.placeholder = '例如：同样的街头采访结构，改成采访咖啡店老板；不填则由 AI 决定';
  const body = el('div');
  const chips = el('div', 'mt-2 flex flex-wrap gap-2');
  for (const p of ideaPresets) chips.appendChild(button(p, () => { area.value = p; }));
  body.append(area, chips, el('p', 'mt-2 text-xs text-slate-500', '保留原视频的结构、镜头数量和节奏，内容逐镜头创新。'));
  const go = await ctx.dialog('创新改写', body, [
    { text: '取消', value: null, kind: 'secondary' },
    { text: '开始改写', value: true, kind: 'primary' },
  ]);
  if (go) v.idea = area.value;
  return go ? area.value : null;
}

export async function rename(studio, v) {
  const { ctx, el, api } = studio;
  const input = document.createElement('input');
  input.className = 'design-input';
  input.maxLength = 80;
  input.value = v.detail.workspace.project.title || '';
  const body = el('div');
  body.append(el('label', 'text-sm', '项目名称'), input);
  // A refused or failed rename keeps the dialog open with the typed name.
  const go = await ctx.dialog('修改项目名称', body, [
    { text: '取消', value: null, kind: 'secondary' },
    { text: '保存', value: true, kind: 'primary', run: async () => {
      const title = input.value.trim();
      if (!title) throw new Error('请填写项目名称');
      // The name alone: the program puts it onto the project as stored now.
      await api().UpdateProject({ id: v.id, title });
    } },
  ]).finally(formWork([input]));
  if (!go) return;
  await studio.load(v);
  studio.draw(v);
}
