// The project's characters: adding one with its picture, and a card per
// character saved on the user's word.
import { isCancelledChoice, showToast } from '../../frame/main.js';
import * as kit from '../../shared/kit.js';
import { characterRecord, partOf } from './rules.js';
import { button, byID, call, el, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const { attach, characterEdits, refresh } = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export async function addCharacter() {
  const name = byID('wb-char-name').value.trim();
  if (!name) return showToast('请填写人物名称');
  try {
    await call('ChooseAndAddCharacter', st.projectId, name, byID('wb-char-desc').value.trim());
  } catch (err) {
    if (!isCancelledChoice(err)) toast(err);
    return;
  }
  byID('wb-char-name').value = '';
  byID('wb-char-desc').value = '';
  await refresh(false);
}

export function renderCharacters() {
  const list = byID('wb-characters');
  const people = Array.isArray(st.data.characters) ? st.data.characters : [];
  for (const c of people) characterEdits(c.id).adopt(characterRecord(c));
  kit.patchBlocks(list, people.map((c) => ({ key: c.id, sig: kit.dataSignature(c), build: () => characterCard(c) })));
}

// A character is saved on the user's word: "保存" writes the changed
// texts, "本地事务改名" renames it through its own step.
export function characterCard(c) {
  const e = characterEdits(c.id);
  const work = e.work;
  const pid = st.projectId;
  const card = el('div', 'space-y-1 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
  card.dataset.characterId = c.id;
  const name = document.createElement('input');
  name.className = 'design-input';
  name.value = work.name;
  name.setAttribute('aria-label', '名称');
  name.dataset.field = 'name';
  const desc = document.createElement('textarea');
  desc.className = 'design-input h-16';
  desc.value = work.description;
  desc.setAttribute('aria-label', '描述');
  desc.dataset.field = 'description';
  const trim = (v) => String(v).trim();
  e.bind(name, 'name', { parse: trim, on: 'none' });
  e.bind(desc, 'description', { parse: trim, on: 'none' });
  const row = el('div', 'flex flex-wrap items-center gap-1');
  row.append(
    e.guard(button('保存', async () => {
      await e.flush();
    })),
    e.guard(button('本地事务改名', async () => {
      const renamed = e.work.name;
      await e.run(async () => {
        await call('ApplyLocalCharacterRename', pid, c.id, renamed);
      });
    })),
    e.status(),
  );
  card.append(el('span', 'text-xs text-slate-500', '名称'), name, el('span', 'text-xs text-slate-500', '描述'), desc, row);
  return card;
}
