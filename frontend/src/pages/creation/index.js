// The creation workshop ("生图" and "生视频"): pick a purpose, write an idea,
// add reference images with their roles, let the cloud model organise the
// prompt, edit and confirm it; then generate images in the cloud (image
// mode) or turn the confirmed brief into a studio project (video mode).
// Drafts live in memory, one per account and mode. The draft and image-job
// helpers are exported for the teaching page.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import { refresh, render } from './editor.js';
import { account, calls, shown, state } from './page.js';
import { closePromptDialog } from './prompt.js';
import { applyRestore } from './record.js';

export { btn, copyText, draftRecord, el, errorText, labelled, paintCreationProgress, statusLine } from '../../shared/drafts.js';
export { encodeImageReference, updateImageJob } from '../../shared/image-jobs.js';
export { organizePrompt } from './prompt.js';
export {
  addReferences, changePurpose, confirmPrompt, createDraft, createImageJob, editDraft, imageBudget, imageTaskProgress, jobFinished,
  jobStatusText, referenceLimit, referenceProblem,
} from '../../shared/creation-drafts.js';

async function loadOptions(mode) {
  const seq = ++state.loadSeq;
  state.loading = true;
  state.loadFailed = false;
  try {
    const o = await ctx.api().GetCreationPromptOptions();
    const list = o && Array.isArray(o.purposes) ? o.purposes : [];
    if (!list.some((p) => p.mode === 'image') || !list.some((p) => p.mode === 'video')) throw new Error('no purposes');
    if (seq !== state.loadSeq) return;
    state.options = o;
  } catch (e) {
    if (seq === state.loadSeq) state.loadFailed = true;
  } finally {
    if (seq === state.loadSeq) {
      state.loading = false;
      if (state.mode === mode) render();
    }
  }
}

function open(mode) {
  state.mode = mode === 'video' ? 'video' : 'image';
  closePromptDialog();
  let restore = null;
  if (state.restore && state.restore.kind === state.mode) {
    restore = state.restore;
    state.restore = null;
  }
  if (!state.options) {
    if (restore) state.restore = restore;
    render();
    loadOptions(state.mode);
    return;
  }
  if (restore) applyRestore(restore);
  render();
}

function restore(saved) {
  if (saved && (saved.kind === 'image' || saved.kind === 'video')) state.restore = saved;
}

window.addEventListener('tavio-capabilities-changed', () => {
  if (account() === state.account) return;
  closePromptDialog();
  if (shown()) render();
});

// The two creation views share one page element, drawn for its mode.
for (const [id, title, mode] of [['creation-image', '生图', 'image'], ['creation-video', '生视频', 'video']]) {
  registerView({
    id, title, page: 'page-creation',
    shown: () => {
      document.getElementById('page-creation').dataset.mode = mode;
      open(mode);
    },
    // 我的作品 takes a draft back through it.
    api: { open, restore },
  });
}

calls.refresh = refresh;
calls.open = open;

export const creation = { open, restore };
