// The prompt: organised by the model, edited and confirmed in its dialog,
// copied, and the draft saved.
import { getGoApp } from '../../frame/main.js';
import ctx from '../../shared/context.js';
import { btn, copyText, el, errorText } from '../../shared/drafts.js';
import { openDialogLayer } from '../../shared/focus.js';
import { calls, isCurrent, state } from './page.js';
import { touch } from './record.js';
import { confirmPrompt, editDraft, referenceProblem, setNotice, settingsFor } from '../../shared/creation-drafts.js';

// The editor repaints the draft; it imports this part, so the call goes
// through the view.
const refresh = (...args) => calls.refresh(...args);

// `next`, when given, takes the focus as the dialog closes: the user's next step.
export function closePromptDialog(next) {
  if (state.dialog) {
    state.dialog.remove();
    state.dialog = null;
    const closeLayer = state.closeDialogLayer;
    state.closeDialogLayer = null;
    if (closeLayer) closeLayer(next instanceof HTMLElement ? next : undefined);
    if (typeof ctx.syncBrowser === 'function') ctx.syncBrowser();
  }
}

// Sends the idea to the model; the answer becomes the prompt unless the draft
// changed meanwhile. `hooks.changed` repaints, `hooks.shown` opens the prompt.
export async function organizePrompt(draft, hooks = {}) {
  const changed = hooks.changed || (() => {});
  if (draft.organizing) return;
  const idea = draft.idea.trim();
  if (!idea) {
    setNotice(draft, '请输入创作想法', true);
    return changed();
  }
  const problem = referenceProblem(draft);
  if (problem) {
    setNotice(draft, problem, true);
    return changed();
  }
  const app = getGoApp();
  if (!app || !('OrganizeCreationPrompt' in app)) {
    setNotice(draft, '无法连接Tavio模型服务', true);
    return changed();
  }
  const revision = draft.revision;
  draft.organizing = true;
  setNotice(draft, '正在通过Tavio服务整理提示词');
  changed();
  try {
    const answer = await ctx.api().OrganizeCreationPrompt({
      purpose: draft.purpose.id,
      description: idea,
      references: draft.references.map((r) => r.role),
      ...settingsFor(draft),
    });
    if (draft.revision !== revision) return;
    if (typeof answer !== 'string' || !answer.trim()) throw new Error('模型未返回可用提示词');
    draft.organizing = false;
    editDraft(draft, (d) => {
      d.prompt = answer.trim();
    });
    setNotice(draft, '提示词已整理，可以修改或确认');
    if (hooks.shown && hooks.shown()) hooks.openPrompt && hooks.openPrompt();
  } catch (err) {
    if (draft.revision === revision) setNotice(draft, errorText(err, '无法整理提示词') + '。你可以手动编辑提示词。', true);
  } finally {
    draft.organizing = false;
    changed();
  }
}

export function openPromptDialog(draft) {
  closePromptDialog();
  const overlay = el('div', 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50');
  overlay.id = 'creation-prompt-dialog';
  const box = el('div', 'w-[560px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const heading = el('h2', 'text-lg font-semibold', '确认提示词');
  heading.id = 'creation-prompt-dialog-title';
  box.setAttribute('aria-labelledby', heading.id);
  box.appendChild(heading);
  const text = el('textarea', 'design-input mt-3 h-48');
  text.id = 'creation-prompt';
  text.setAttribute('aria-labelledby', heading.id);
  text.maxLength = state.options.max_prompt;
  text.value = draft.prompt;
  draft.record.bind(text, 'prompt');
  text.addEventListener('input', () => {
    editDraft(draft, (d) => {
      d.prompt = text.value;
    });
    refresh(draft);
  });
  box.appendChild(text);
  const msg = el('p', 'mt-2 text-sm text-rose-600');
  msg.id = 'creation-prompt-dialog-notice';
  box.appendChild(msg);
  const row = el('div', 'mt-4 flex justify-end gap-2');
  row.appendChild(btn('返回修改', closePromptDialog, 'secondary', 'creation-prompt-back'));
  row.appendChild(
    btn('确认提示词', () => {
      const problem = confirmPrompt(draft);
      msg.textContent = problem;
      refresh(draft);
      // The prompt is settled: the focus goes on to what makes the picture
      // or the video, never back to 重新整理, which would drop it.
      if (!problem) closePromptDialog(document.getElementById('creation-generate') || document.getElementById('creation-open-video'));
    }, 'primary', 'creation-prompt-confirm'),
  );
  box.appendChild(row);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  state.dialog = overlay;
  state.closeDialogLayer = openDialogLayer(closePromptDialog, { box, focus: text });
  if (typeof ctx.syncBrowser === 'function') ctx.syncBrowser();
}

// The draft stays editable while the model writes the prompt: an edit made
// meanwhile keeps the draft as typed and the answer is dropped; else the
// prompt joins every earlier edit and the dialog opens on it.
export async function organize(draft) {
  let ask = false;
  await organizePrompt(draft, {
    changed: () => refresh(draft),
    shown: () => isCurrent(draft),
    openPrompt: () => {
      ask = true;
    },
  });
  refresh(draft, true);
  if (ask && isCurrent(draft)) openPromptDialog(draft);
}

export async function copyPrompt(draft) {
  if (!draft.confirmation) return;
  const text = draft.confirmation.prompt;
  try {
    await copyText(text);
    setNotice(draft, '提示词已复制');
  } catch (e) {
    setNotice(draft, '无法复制，可在提示词框内手动选择并复制', true);
  }
  refresh(draft);
}

export async function saveDraft(draft) {
  const idea = draft.idea.trim();
  const prompt = draft.prompt.trim();
  if (!idea && !prompt) {
    setNotice(draft, '请输入创作想法或提示词', true);
    return refresh(draft);
  }
  touch(draft);
  const failure = await draft.record.save();
  if (draft.record.inList) draft.savedId = draft.record.id;
  if (failure) setNotice(draft, errorText(failure, '草稿保存失败'), true);
  else if (!draft.record.edits().unsaved) setNotice(draft, '草稿已保存到「我的作品」。');
  refresh(draft);
}
