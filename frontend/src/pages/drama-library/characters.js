// The two character dialogs the page context gives every drama page: a
// character added from a local image, and one edited (and renamed across
// the series) beside the fields as read.
import ctx from '../../shared/context.js';
import { readErrorMessage } from '../../frame/main.js';
import { formWork, CHANGED_SINCE_READ } from '../../shared/edits.js';

// The two fields of a character dialog; `name()` is the trimmed name, or
// null (with the toast) when it is missing.
function characterForm(name, description) {
  const n = ctx.field('人物名称', name);
  n.input.maxLength = 80;
  const d = ctx.field('人物描述', description, undefined, 'textarea');
  const body = document.createElement('div');
  body.className = 'space-y-3';
  body.append(n.wrap, d.wrap);
  return {
    body,
    fields: [n.input, d.input],
    description: () => d.input.value,
    name: () => {
      const v = n.input.value.trim();
      if (!v) ctx.toast('请填写人物名称');
      return v || null;
    },
  };
}

export function addCharacter(seriesID) {
  const form = characterForm('', '');
  return ctx.dialog('添加人物参考图', form.body, [
    { text: '取消', value: false, kind: 'secondary' },
    {
      text: '选择图片并添加',
      value: true,
      kind: 'primary',
      run: async () => {
        const name = form.name();
        if (!name) return false;
        try {
          await ctx.api().ChooseAndAddCharacter(seriesID, name, form.description());
        } catch (err) {
          if (readErrorMessage(err).includes('未选择')) return false;
          throw err;
        }
        return true;
      },
    },
  ]).then((v) => v === true);
}

export function editCharacter(character) {
  const c = character || {};
  const form = characterForm(c.name || '', c.description || '');
  // The character as the dialog shows it: a field typed otherwise is a
  // change, sent beside the field as read, so that one another tab stored
  // since is not overwritten. Refused so, the form keeps its typing and what
  // was read becomes what is stored now: pressed again, the save goes over it.
  const shown = { name: c.name || '', description: c.description || '' };
  const read = { ...shown };
  return ctx.dialog('编辑人物', form.body, [
    { text: '取消', value: false, kind: 'secondary' },
    {
      text: '保存人物',
      value: true,
      kind: 'primary',
      run: async () => {
        const name = form.name();
        if (!name) return false;
        if (name !== shown.name) {
          const ok = await ctx.confirm('同步人物改名',
            '将剧集剧情、已有视频的创作想法、剧本和分镜中出现的“' + read.name + '”统一替换为“' + name +
            '”。已生成视频的画面和声音需要重新生成。', { destructive: true });
          if (!ok) return false;
        }
        // Only the fields changed here go: one changed in another tab
        // meanwhile stays as stored.
        const edit = { id: c.id, project_id: c.project_id, from: {} };
        for (const [k, v] of [['name', name], ['description', form.description()]]) {
          if (v === shown[k]) continue;
          edit[k] = v;
          edit.from[k] = read[k];
        }
        try {
          await ctx.api().UpdateDramaCharacter(edit, read.name);
        } catch (err) {
          if (readErrorMessage(err) === CHANGED_SINCE_READ) {
            const series = await ctx.api().GetDramaSeries(c.project_id).catch(() => null);
            const now = series && (series.characters || []).find((x) => x.id === c.id);
            if (now) Object.assign(read, { name: now.name || '', description: now.description || '' });
          }
          throw err;
        }
        return true;
      },
    },
  ]).finally(formWork(form.fields)).then((v) => v === true);
}
