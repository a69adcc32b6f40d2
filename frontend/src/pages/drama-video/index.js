// The drama video editor (view "drama-video"): the synopsis and script, the
// storyboard with rewrite and risk review, the Doubao clip window of each
// segment with its clips, the local composition and the finished video.
// This entry opens and leaves the editor; each step of its stepper and the
// Doubao window are parts of their own that take the editor's state.
import { registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { createDraftState } from '../../shared/state.js';
import { dropEdits, unsavedWork } from '../../shared/edits.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { POLL_MS, readPromptEdits, readZoom } from './rules.js';
import { pageRoot, videoDraft } from './draft.js';
import { videoSaving } from './saving.js';
import { siteWindow } from './site-window.js';
import { modelCalls } from './model-steps.js';
import { synopsisStep } from './step-synopsis.js';
import { storyboardStep } from './step-storyboard.js';
import { generateStep } from './step-generate.js';
import { resultStep } from './step-result.js';
import { editorPage } from './page.js';

export { freshSegment, resizeSegments, nextShot, readPromptEdits } from './rules.js';

const parts = [videoDraft, videoSaving, siteWindow, modelCalls, synopsisStep, storyboardStep, generateStep, resultStep, editorPage];

export function createVideoEditor(context) {
  // The editor's state: the page context, the draft (ds), the live page's
  // state (st: the open video's step, segment, operation and labels, null
  // once left) and what each part does.
  const ed = { context, ds: createDraftState(), st: null };
  for (const part of parts) Object.assign(ed, part(ed));
  const { ds } = ed;

  async function openVideo(id) {
    // Reopening from the editor itself asks about unsaved edits too.
    if (appState.currentView === 'drama-video' && typeof context.leave === 'function' && (await context.leave()) === false) return false;
    if (!(await context.route('drama-video'))) return false;
    if (typeof context.cleanup === 'function') {
      const previous = context.cleanup;
      context.cleanup = null;
      previous();
    }
    context.epoch += 1;
    ds.open(id);
    const mine = { id, epoch: context.epoch, step: 0, selected: 0, operation: '', saving: null, polling: false, refresh: 0, models: {}, edits: readPromptEdits(id), zoom: readZoom(), label: '', outlineStatus: '', timer: null };
    ed.st = mine;
    const root = pageRoot();
    kit.applyTheme(root, 'drama-video');
    try {
      const z = await ed.api().SetDramaBrowserZoom(mine.zoom);
      if (typeof z === 'number' && z > 0) mine.zoom = z;
    } catch (e) {
      // the stored zoom stays
    }
    root.replaceChildren(context.el('p', 'mx-auto max-w-xl px-8 py-16 text-center text-lg', '正在读取视频项目…'));
    await ed.checkModels(mine);
    const onCaps = async () => { await ed.checkModels(mine); ed.render(); };
    window.addEventListener('tavio-capabilities-changed', onCaps);
    const releaseWindow = context.siteWindow(root, () => pageRoot().querySelector('.drama-doubao-slot'), ed.place);
    context.cleanup = () => {
      clearInterval(mine.timer);
      window.removeEventListener('tavio-capabilities-changed', onCaps);
      if (window.tavioShell) window.tavioShell.offFileDrop();
      if (ed.st === mine) ed.st = null;
      dropEdits(`drama-video:${id}:`);
      releaseWindow();
    };
    context.leave = async () => {
      if (mine.operation) {
        context.toast('正在处理当前操作，请稍候');
        return false;
      }
      if (!ds.dirty) return true;
      const choice = await context.dialog('草稿尚未保存', '保存当前草稿后再离开？', [
        { text: '继续编辑', value: 'stay', kind: 'secondary' },
        { text: '放弃修改', value: 'drop', kind: 'secondary' },
        { text: '保存并离开', value: 'save', kind: 'primary', run: async () => { await ed.save(); return true; } },
      ]);
      if (choice === 'drop') ds.dirty = false;
      return choice === 'drop' || choice === 'save';
    };
    let detail = null;
    let error = '';
    try {
      detail = await ed.api().GetDramaVideo(id);
    } catch (err) {
      error = readErrorMessage(err);
    }
    if (!ed.live(mine)) return false;
    if (!detail || !ds.receive(id, detail)) {
      const box = context.el('div', 'mx-auto max-w-xl px-8 py-16 text-center');
      box.appendChild(context.el('p', 'text-lg', error || '视频项目读取失败'));
      const row = context.el('div', 'mt-6 flex justify-center gap-2');
      row.append(context.button('重新加载', () => openVideo(id), 'primary'), context.button('返回剧集库', () => context.route('viral-drama'), 'secondary'));
      box.appendChild(row);
      root.replaceChildren(box);
      return false;
    }
    mine.revision = detail.revision;
    mine.held = detail;
    ed.followLock(mine);
    if (detail.project && detail.project.output_path) mine.step = 3;
    mine.label = '已保存到本地';
    ed.render();
    mine.timer = setInterval(() => ed.poll(false), POLL_MS);
    if (window.tavioShell) window.tavioShell.onFileDrop(ed.onDrop, false);
    return true;
  }

  return { openVideo, isDirty: () => !!ed.st && ds.dirty };
}

const editor = createVideoEditor(ctx);
// Unsaved changes of the editor are asked about before the page unloads.
unsavedWork(() => editor.isDirty());
ctx.openVideo = editor.openVideo;
registerView({ id: 'drama-video', title: '视频制作', page: 'page-drama-video', sidebar: 'viral-drama', open: (...what) => editor.openVideo(...what) });

// What outside scripts reach of the video editor.
export const outside = { openVideo: editor.openVideo, hasUnsavedChanges: editor.isDirty };
export default editor;
