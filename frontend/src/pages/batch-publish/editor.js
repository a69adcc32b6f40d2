// The texts' dialog ("编辑发布文案"): one draft's five texts, sent beside the
// texts as read, or the texts of the chosen drafts at once.
import { readErrorMessage } from '../../frame/main.js';
import { goForward } from '../../shared/focus.js';
import { formWork, CHANGED_SINCE_READ } from '../../shared/edits.js';
import { through } from './parts.js';

export function makeEditor(view) {
  const { state, ui } = view;
  const { el, button, draftRowId, notice, app, dropPreview, field, input, dialog, load } = through(view);

  function openEditor(ids) {
    if (!ids.length) {
      notice('请先勾选草稿', true);
      return;
    }
    state.editing = ids;
    const single = ids.length === 1;
    const d = single ? state.drafts.find((x) => x.id === ids[0]) : null;
    ui.editorTitle.textContent = single ? '编辑发布文案' : '批量编辑文案';
    ui.editorNote.textContent = single ? (d ? d.file_name : '') : '已选 ' + ids.length + ' 条草稿，留空的字段保留原值。';
    ui.singleFields.classList.toggle('hidden', !single);
    ui.fTitle.value = single && d ? d.title : '';
    ui.fEpisode.value = single && d && d.episode ? String(d.episode) : '';
    ui.fDrama.value = single && d ? d.drama_name : '';
    ui.fCaption.value = single && d ? d.caption : '';
    ui.fTags.value = single && d ? d.tags : '';
    state.shownTexts = textsOf();
    state.readTexts = single && d ? draftTexts(d) : null;
    ui.editor.classList.remove('hidden');
    // While the dialog is open with a text changed, leaving the page asks first.
    if (state.endForm) state.endForm();
    state.endForm = formWork([ui.fTitle, ui.fEpisode, ui.fDrama, ui.fCaption, ui.fTags], () => !ui.editor.classList.contains('hidden'));
  }

  // The program's refusal of an edit of a draft no longer stored.
  const DRAFT_GONE = '发布草稿不存在';
  // A draft's five texts as stored, as the dialog sends them.
  const draftTexts = (d) => ({ title: d.title || '', drama_name: d.drama_name || '', caption: d.caption || '', tags: d.tags || '',
    episode: Number(d.episode) || 0 });

  // The five texts of the dialog as the user sees them.
  function textsOf() {
    return { title: ui.fTitle.value.trim(), episode: ui.fEpisode.value.trim(), drama_name: ui.fDrama.value.trim(),
      caption: ui.fCaption.value.trim(), tags: ui.fTags.value.trim() };
  }

  async function saveTexts() {
    const single = state.editing.length === 1;
    const edit = {};
    for (const [key, input] of [['drama_name', ui.fDrama], ['caption', ui.fCaption], ['tags', ui.fTags]]) {
      const v = input.value.trim();
      if (single || v) edit[key] = v;
    }
    if (single) {
      edit.title = ui.fTitle.value.trim();
      const ep = ui.fEpisode.value.trim();
      edit.episode = ep === '' ? 0 : /^\d+$/.test(ep) ? Number(ep) : -1;
    }
    if (!Object.keys(edit).length) throw new Error('请至少填写一项文案');
    if (single) {
      // Only the texts the user changed go, each beside the text as the
      // dialog read it: the others keep what another window saved since, and
      // one changed there too refuses the save, the typing kept; saved again,
      // it goes over.
      const shown = state.shownTexts || {};
      const typed = textsOf();
      const read = state.readTexts;
      if (!read) throw new Error('草稿已不存在，请刷新后重试');
      edit.from = {};
      for (const key of ['title', 'drama_name', 'caption', 'tags', 'episode']) {
        if (typed[key] === shown[key]) delete edit[key];
        else edit.from[key] = read[key];
      }
    }
    try {
      await app().EditPublishDrafts(state.editing, edit);
    } catch (err) {
      const said = readErrorMessage(err);
      if (single && said === DRAFT_GONE) {
        // The list drops the draft; the typing stays in the open dialog.
        load().catch(() => {});
        throw new Error('这条草稿已在别处删除，填写的文案仍在本窗口中：可先复制需要的文字，再关闭窗口');
      }
      if (single && said === CHANGED_SINCE_READ) {
        const stored = ((await app().ListPublishDrafts().catch(() => null)) || []).find((x) => x.id === state.editing[0]);
        if (stored) state.readTexts = draftTexts(stored);
      }
      throw err;
    }
    // The focus goes on to the draft's row (a bulk edit: the line that says
    // it is saved), where the user works, not back to the opener, whose next
    // press would open the dialog again over it. The line is said once the
    // row it confirms shows what was saved.
    const id = state.editing[0];
    const row = single && document.getElementById(draftRowId(id));
    if (!row) notice('文案已保存');
    goForward(row || ui.notice);
    ui.editor.classList.add('hidden');
    dropPreview();
    await load();
    notice('文案已保存', false, row && document.getElementById(draftRowId(id)));
  }

  // The dialog of a draft's texts, or of the chosen drafts' texts at once.
  function buildEditor() {
    const ed = dialog('编辑发布文案');
    ui.editor = ed.d;
    ui.editorTitle = ed.h;
    ui.editorNote = el('p', 'text-sm text-slate-500');
    ui.fTitle = input(200);
    ui.fEpisode = input(4);
    ui.fEpisode.inputMode = 'numeric';
    ui.fDrama = input(100);
    ui.fCaption = el('textarea', 'design-input');
    ui.fCaption.maxLength = 2000;
    ui.fTags = input(500, '例如：#AI漫剧');
    ui.singleFields = el('div', 'space-y-3');
    ui.singleFields.append(field('标题', ui.fTitle), field('集数', ui.fEpisode));
    const edButtons = el('div', 'flex justify-end gap-2');
    edButtons.append(button('取消', '', () => ui.editor.classList.add('hidden')), button('保存文案', 'primary', saveTexts));
    ed.box.append(ui.editorNote, ui.singleFields, field('剧名', ui.fDrama), field('简介', ui.fCaption), field('话题', ui.fTags), edButtons);
  }

  return { openEditor, buildEditor };
}
