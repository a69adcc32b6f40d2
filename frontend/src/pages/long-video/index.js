// The long-video pages: the library ("long-video") with the user's long
// videos, and the project view ("long-home") that leads one project through
// four steps (plan, clips, compose, export) with a manual and an automatic
// mode. Every outside text (titles, file names, errors) goes in as text.
// This module opens and leaves the project view; each part of the view
// (library, head, tabs, records) is a module of its own.
import * as kit from '../../shared/kit.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { unsavedEdits, dropEdits } from '../../shared/edits.js';
import { longClips, longShots } from '../../shared/shots.js';
import { readLongMode, POLL_MS } from './rules.js';
import { makeLibrary } from './library.js';
import { makeWorkspace } from './workspace.js';
import { makeRecords } from './records.js';
import { makeHead } from './head.js';
import { makePaint } from './paint.js';
import { makeTabs } from './tabs.js';
import { makePlan } from './plan.js';
import { makeShotCard } from './shot-card.js';
import { makeClips } from './clips.js';
import { makeSettings } from './settings.js';
import { makeResult } from './result.js';

export {
  longStages, longGuides, readLongMode, readLongExported, readLongSettings, shotClip, latestCompose, composing,
  planUnfinished, composeProgress, composeFailure, deriveLongStages,
} from './rules.js';

export function createLongVideo(ctx) {
  const { el, button } = ctx;
  // The view's one state: the library's latest request, the open project's
  // state (null while none is open) and the view's parts, which reach one
  // another through it.
  const view = { ctx, libraryRequest: 0, st: null };
  const pageRoot = (id) => document.getElementById(id);
  const isLive = (s) => s && view.st === s && ctx.epoch === s.epoch && appState.currentView === 'long-home';
  Object.assign(view, { pageRoot, isLive });
  for (const part of [makeLibrary, makeWorkspace, makeRecords, makeHead, makePaint, makeTabs, makePlan, makeShotCard, makeClips,
    makeSettings, makeResult]) Object.assign(view, part(view));
  const {
    renderLibrary, library, create, checkMedia, load, editsPrefix, build, paint, renderTab, importClips, autoStep,
  } = view;

  async function open(id) {
    if (!(await ctx.route('long-home'))) return false;
    const root = pageRoot('page-long-home');
    kit.applyTheme(root, 'long-home');
    const s = {
      id,
      epoch: ctx.epoch,
      workspace: null,
      media: null,
      mode: readLongMode(id),
      tab: 'plan',
      loading: null,
      changes: 0,
      autoRunning: false,
      timer: null,
      ui: {},
      lastTab: '',
      actionsKey: {},
      // How many storyboards and clips their tabs draw; each "显示更多" adds more.
      shown: { plan: kit.LIST_WINDOW, clips: kit.LIST_WINDOW },
      revision: kit.revisions(),
    };
    view.st = s;
    const reading = el('p', 'px-8 py-10 text-sm text-slate-500 dark:text-slate-400', '正在读取项目…');
    reading.setAttribute('role', 'status');
    ctx.working(reading, true);
    root.replaceChildren(reading);
    ctx.cleanup = () => {
      if (s.timer) clearInterval(s.timer);
      s.timer = null;
      if (window.tavioShell) window.tavioShell.offFileDrop();
      root.querySelectorAll('video').forEach((v) => v.pause());
      if (view.st === s) view.st = null;
      dropEdits(editsPrefix(s));
    };
    // What was typed and not yet saved is saved before the page is left;
    // what could not be saved asks first.
    ctx.leave = async () => {
      const saved = await Promise.all(unsavedEdits(editsPrefix(s)).map((e) => e.flush()));
      if (saved.every((x) => x) || !unsavedEdits(editsPrefix(s)).length) return true;
      const choice = await ctx.dialog('修改尚未保存', '有修改没有保存成功，离开前要再保存一次吗？', [
        { text: '继续编辑', value: 'stay', kind: 'secondary' },
        { text: '放弃修改', value: 'drop', kind: 'danger' },
        { text: '保存并离开', value: 'save', kind: 'primary', run: async () => {
          const again = await Promise.all(unsavedEdits(editsPrefix(s)).map((e) => e.flush()));
          if (!again.every((x) => x)) throw new Error('修改没有保存，请稍后再试');
        } },
      ]);
      return choice === 'save' || choice === 'drop';
    };
    try {
      await load(s);
    } catch (err) {
      ctx.toast(err);
    }
    if (!isLive(s)) return false;
    if (!s.workspace) {
      root.replaceChildren(el('p', 'px-8 py-10 text-sm', '项目读取失败'), button('返回', () => library()));
      return false;
    }
    await checkMedia(s);
    if (!isLive(s)) return false;
    const shots = longShots(s.workspace);
    s.tab = s.workspace.project.output_path ? 'result' : shots.length ? 'plan' : longClips(s.workspace).length ? 'clips' : 'plan';
    build(s);
    paint(s);
    renderTab(s, true);
    s.timer = setInterval(async () => {
      if (!isLive(s)) return;
      try {
        if (!(await load(s, true))) return;
      } catch (e) {
        // A project deleted in another window: back to the list.
        if (isLive(s) && readErrorMessage(e) === '项目不存在') {
          dropEdits(editsPrefix(s));
          await ctx.goneBack('long-video');
        }
        return;
      }
      if (!isLive(s)) return;
      paint(s);
      renderTab(s, false);
    }, POLL_MS);
    if (window.tavioShell) {
      window.tavioShell.onFileDrop((x, y, paths) => {
        if (isLive(s) && (s.tab === 'plan' || s.tab === 'clips')) importClips(s, paths);
      }, true);
    }
    if (s.mode === 'auto') autoStep(s);
    return true;
  }

  window.addEventListener('tavio-media-tools-changed', async () => {
    const s = view.st;
    if (!isLive(s) || !s.workspace || !s.ui.meta) return;
    await checkMedia(s);
    if (!isLive(s)) return;
    paint(s);
    renderTab(s, false);
  });

  view.open = open;
  return { renderLibrary, create, open, library };
}
