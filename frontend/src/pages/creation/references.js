// The reference images of the editor, with their roles.
import { btn, el } from '../../shared/drafts.js';
import { calls, state } from './page.js';
import { addReferences, editDraft, referenceLimit, releaseReference, roleOf } from '../../shared/creation-drafts.js';

// The editor repaints the draft; it imports this part, so the call goes
// through the view.
const refresh = (...args) => calls.refresh(...args);

export function renderReferences(draft) {
  const box = document.getElementById('creation-references');
  if (!box) return;
  box.replaceChildren();
  const o = state.options;
  const p = draft.purpose;
  const limit = referenceLimit(p, o.max_references);
  const top = el('div', 'flex items-center justify-between');
  top.appendChild(el('span', 'text-sm text-slate-600 dark:text-slate-300', '参考图'));
  const input = el('input', 'hidden');
  input.type = 'file';
  input.multiple = true;
  input.accept = 'image/png,image/jpeg,image/webp,.png,.jpg,.jpeg,.webp';
  input.id = 'creation-reference-input';
  input.addEventListener('change', () => {
    addReferences(draft, input.files, o.max_references);
    input.value = '';
    refresh(draft, true);
  });
  const add = btn('添加参考图', () => input.click(), 'secondary', 'creation-add-reference');
  top.append(input, add);
  box.appendChild(top);
  draft.references.forEach((ref, i) => {
    const row = el('div', 'creation-reference flex items-center gap-3');
    row.dataset.index = String(i);
    const img = el('img', 'h-12 w-12 rounded-lg object-cover');
    img.src = ref.url;
    img.alt = '';
    row.appendChild(img);
    row.appendChild(el('span', 'creation-reference-name flex-1 truncate text-sm', i + 1 + '. ' + (ref.file.name || '')));
    const s = el('select', 'design-input w-40 creation-reference-role');
    const none = el('option', '', '选择用途');
    none.value = '';
    s.appendChild(none);
    for (const role of p.roles || []) {
      const opt = el('option', '', role.label);
      opt.value = role.id;
      opt.disabled = !!role.unique && draft.references.some((r, j) => j !== i && r.role === role.id);
      if (ref.role === role.id) opt.selected = true;
      s.appendChild(opt);
    }
    s.addEventListener('change', () => {
      editDraft(draft, (d) => {
        d.references[i].role = s.value;
      });
      refresh(draft);
    });
    row.appendChild(s);
    row.appendChild(
      btn('移除', () => {
        editDraft(draft, (d) => {
          releaseReference(d.references[i]);
          d.references.splice(i, 1);
        });
        refresh(draft, true);
      }),
    );
    box.appendChild(row);
  });
  let hint = '';
  if (p.required_role) {
    const role = roleOf(p, p.required_role);
    hint += (role ? role.label : p.required_role) + '必填。';
  }
  hint += '已添加 ' + draft.references.length + ' 张，当前用途最多 ' + limit + ' 张。';
  hint += draft.mode === 'image' ? '整理时发送用途标注。生成时按需压缩并上传参考图。' : '整理时发送创作想法和用途标注，图片在本机预览。';
  const h = el('p', 'text-xs text-slate-500', hint);
  h.id = 'creation-reference-hint';
  box.appendChild(h);
}
