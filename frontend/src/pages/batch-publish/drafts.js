// The preparation tab's drafts ("本地发布草稿"): the drafts and platforms as
// read, the table of drafts with their choice, and importing videos.
import ctx from '../../shared/context.js';
import { through } from './parts.js';

export function makeDrafts(view) {
  const { state, ui } = view;
  const { el, button, draftRowId, dash, notice, app, dropPreview, table, openEditor, drawTargets } = through(view);

  async function load() {
    const [drafts, platforms] = await Promise.all([app().ListPublishDrafts(), app().GetManualPublishPlatforms()]);
    const rank = (d) => (d.episode > 0 ? d.episode : 10000);
    state.drafts = (drafts || [])
      .filter((d) => d.status !== 'archived')
      .map((d, i) => ({ d, i }))
      .sort((a, b) => rank(a.d) - rank(b.d) || a.i - b.i)
      .map((x) => x.d);
    const ids = new Set(state.drafts.map((d) => d.id));
    for (const id of Array.from(state.selected)) if (!ids.has(id)) state.selected.delete(id);
    state.platforms = platforms || [];
    const chosen = ui.platform.value;
    ui.platform.replaceChildren();
    for (const p of state.platforms) {
      const o = el('option', '', p.name);
      o.value = p.id;
      ui.platform.appendChild(o);
    }
    if (state.platforms.some((p) => p.id === chosen)) ui.platform.value = chosen;
    drawDrafts();
    drawTargets();
  }

  function selectedIds() {
    return state.drafts.filter((d) => state.selected.has(d.id)).map((d) => d.id);
  }

  function drawDrafts() {
    ui.rows.replaceChildren();
    if (!state.drafts.length) {
      const tr = el('tr');
      const td = el('td', 'py-6 text-center text-slate-400', '还没有视频');
      td.colSpan = 6;
      tr.appendChild(td);
      ui.rows.appendChild(tr);
    }
    for (const d of state.drafts) {
      const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
      tr.dataset.draftId = d.id;
      tr.id = draftRowId(d.id);
      const check = el('input');
      check.type = 'checkbox';
      check.setAttribute('aria-label', '选择 ' + (d.title || d.file_name || '草稿'));
      check.checked = state.selected.has(d.id);
      check.addEventListener('change', () => {
        if (check.checked) state.selected.add(d.id);
        else state.selected.delete(d.id);
        dropPreview();
        drawHeader();
      });
      const c0 = el('td', 'py-2 pr-2');
      c0.appendChild(check);
      const c1 = el('td', 'py-2');
      c1.append(el('div', 'font-medium', d.title), el('div', 'text-xs text-slate-400', d.file_name));
      const texts = [d.caption, d.tags].filter((t) => t).join(' ');
      const c4 = el('td', 'max-w-xs truncate py-2', dash(texts));
      c4.title = texts;
      const actions = el('td', 'py-2 text-right');
      actions.append(
        button('编辑', '', () => openEditor([d.id])),
        button('删除', '', async () => {
          if (!(await ctx.confirm('删除草稿', '删除草稿「' + d.title + '」？已有任务记录将保留。', { destructive: true }))) return;
          await app().DeletePublishDraft(d.id);
          dropPreview();
          await load();
          notice('草稿已删除');
        }),
      );
      tr.append(c0, c1, el('td', 'py-2', dash(d.episode)), el('td', 'py-2', dash(d.drama_name)), c4, actions);
      ui.rows.appendChild(tr);
    }
    drawHeader();
  }

  function drawHeader() {
    const n = state.drafts.filter((d) => state.selected.has(d.id)).length;
    ui.all.disabled = state.drafts.length === 0;
    ui.all.checked = n > 0 && n === state.drafts.length;
    ui.all.indeterminate = n > 0 && n < state.drafts.length;
    ui.previewButton.textContent = '预览分发（' + n + ' 个视频）';
  }

  async function importVideos() {
    ui.failures.replaceChildren();
    const r = await app().ChooseAndImportPublishVideos();
    const imported = (r && r.imported) || [];
    const failures = (r && r.failures) || [];
    if (!imported.length && !failures.length) return;
    for (const d of imported) state.selected.add(d.id);
    dropPreview();
    await load();
    for (const f of failures) ui.failures.appendChild(el('li', '', f.file_name + '：' + f.reason));
    let text = '已导入 ' + imported.length + ' 个视频';
    if (failures.length) text += '，' + failures.length + ' 个未导入';
    notice(text, imported.length === 0);
  }

  // The drafts of the preparation tab: their head with the bulk actions, and
  // the table with its select-all box.
  function buildDrafts() {
    const draftsHead = el('div', 'flex items-center justify-between');
    draftsHead.append(
      el('h2', 'text-base font-semibold', '本地发布草稿'),
      (() => {
        const g = el('div', 'flex gap-2');
        g.append(button('批量编辑文案', '', () => openEditor(selectedIds())), button('批量导入视频', 'primary', importVideos));
        return g;
      })(),
    );
    const drafts = table(['', '视频 / 标题', '集数', '剧名', '简介 / 话题', '操作']);
    ui.all = el('input');
    ui.all.type = 'checkbox';
    ui.all.setAttribute('aria-label', '全选草稿');
    ui.all.addEventListener('change', () => {
      if (ui.all.checked) for (const d of state.drafts) state.selected.add(d.id);
      else state.selected.clear();
      dropPreview();
      drawDrafts();
    });
    drafts.head.firstChild.appendChild(ui.all);
    ui.rows = drafts.body;
    return [draftsHead, drafts.t];
  }

  return { load, selectedIds, drawDrafts, buildDrafts };
}
