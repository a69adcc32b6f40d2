// The long-video pages: the library ("long-video") with the user's long
// videos, and the project view ("long-home") that leads one project through
// four steps (plan, clips, compose, export) with a manual and an automatic
// mode. Every outside text (titles, file names, errors) goes in as text.
import * as kit from '../../shared/kit.js';
import { appState, readErrorMessage, storageGet, storageSet } from '../../frame/main.js';
import { recordEdits, unsavedEdits, dropEdits, movedOnto, formWork } from '../../shared/edits.js';
import { keyed } from '../../shared/focus.js';
import {
  longClips, longShots, boundShots, shotField, planRecord, saveShots, withSavedShots, keptShots, keptAsNew, itemsAfter, makeKeptInPlace, keptInPlace, dropKept, SHOT_FIELDS,
} from '../../shared/shots.js';

export const longStages = [
  { key: 'plan', title: '规划分镜', description: '添加分镜，写清每段的画面和台词' },
  { key: 'clips', title: '导入片段', description: '给每个分镜放入一段视频' },
  { key: 'compose', title: '合成成片', description: '统一画幅、加字幕，按顺序拼接' },
  { key: 'export', title: '导出发布', description: '导出 MP4，或加入批量发布' },
];
const stageKeys = longStages.map((s) => s.key);

export const longGuides = {
  plan: '一个分镜对应成片里的一段。先按故事顺序把分镜列出来，台词和字幕可以之后再补。',
  clips: '一次可以导入多段视频，再在每个分镜里选用哪一段；也可以把视频拖到「片段」里。',
  compose: '合成在这台电脑上进行，不会上传你的视频。开启「提取尾帧」后，每段的最后一帧会留给下一段做参考。',
  export: '导出 MP4 保存到你选的位置，或者一键加入批量发布的草稿。',
};

const MODE_KEY = 'tavio-long-mode:';
const EXPORTED_KEY = 'tavio-long-exported:';
const ACTIVE = ['pending', 'running', 'retry_wait'];
const POLL_MS = 2000;
const FINISHED = ['done', 'skip'];
const COMPOSING_REFUSAL = '正在合成，请等合成结束后再修改分镜和片段';
const SUBMITTING_REFUSAL = '正在提交合成，请等合成结束后再修改分镜和片段';
// The settings tab names what is locked there.
const SETTINGS_COMPOSING_REFUSAL = '正在合成，请等合成结束后再修改成片设置';
const SETTINGS_SUBMITTING_REFUSAL = '正在提交合成，请等合成结束后再修改成片设置';
// The storyboards' fields the plan tab edits.

export function readLongMode(id) {
  return storageGet(MODE_KEY + id) === 'auto' ? 'auto' : 'manual';
}

export function readLongExported(id) {
  return storageGet(EXPORTED_KEY + id) || '';
}

export function readLongSettings(workspace) {
  try {
    const v = JSON.parse((workspace && workspace.project && workspace.project.settings_json) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}


export function shotClip(shot, clips) {
  return shot && shot.video_path ? clips.find((c) => c.path === shot.video_path) || null : null;
}

// The newest composition: of the summary of every task, or of the rows held
// when the newest is one of them.
export function latestCompose(workspace) {
  return kit.taskTotals(workspace).latest('compose_normalized');
}

export const composing = (workspace) => kit.taskTotals(workspace).active;

// The unfinished tasks of the project's offline plan: one press stops them all.
const PLAN_KINDS = ['media_probe', 'extract_audio', 'extract_last_frame', 'scene_frames', 'cut_segment', 'normalize_segment', 'compose_normalized'];
export function planUnfinished(workspace) {
  const s = workspace && workspace.task_summary;
  if (s && s.active_kinds) return PLAN_KINDS.reduce((n, k) => n + (Number(s.active_kinds[k]) || 0), 0);
  return ((workspace && workspace.tasks) || []).filter((t) => ACTIVE.includes(t.status) && PLAN_KINDS.includes(t.kind)).length;
}

export function composeProgress(workspace) {
  const s = workspace && workspace.task_summary;
  let active;
  let done;
  let sum;
  if (s) {
    const totals = kit.taskTotals(workspace);
    active = totals.activeCount;
    done = Number(totals.counts.succeeded) || 0;
    sum = Number(s.active_progress) || 0;
  } else {
    const list = (workspace && workspace.tasks) || [];
    const running = list.filter((t) => ACTIVE.includes(t.status));
    active = running.length;
    done = list.filter((t) => t.status === 'succeeded').length;
    sum = running.reduce((n, t) => n + Math.min(1, Math.max(0, Number(t.progress) || 0)), 0);
  }
  if (!active) return 0;
  return Math.min(0.95, Math.max(0.05, (done + sum) / Math.max(1, active + done)));
}

// A video player of a local media address; clips play muted.
function player(src, muted) {
  const v = document.createElement('video');
  v.muted = !!muted;
  v.controls = true;
  v.preload = 'metadata';
  v.className = 'w-full rounded-lg bg-black';
  v.src = src;
  return v;
}

// A choice or other control under its caption.
function labelled(caption, control) {
  const wrap = document.createElement('label');
  wrap.className = 'block text-sm';
  const cap = document.createElement('span');
  cap.className = 'mb-1 block text-slate-600 dark:text-slate-300';
  cap.textContent = caption;
  wrap.append(cap, control);
  return wrap;
}

function totalSeconds(shots) {
  return shots.reduce((n, s) => n + (Number(s.duration_seconds) || 0), 0);
}

// The task engine's text for a task that ended because one it waited on failed.
const DEPENDENCY_FAILED = '依赖任务失败或取消';

// Why the latest composition failed: its own error, or, when it only waited
// on a task that failed, that task's error with the storyboard and clip it
// worked on. "" when the latest composition did not fail.
export function composeFailure(workspace) {
  const last = latestCompose(workspace);
  if (!last || last.status !== 'failed') return '';
  const own = last.error_message || '';
  if (own !== DEPENDENCY_FAILED) return own || '合成失败';
  // The task upstream of it that failed of itself, as the summary names it;
  // else one of the same plan among the rows held (made no earlier than the
  // composition before it).
  const tasks = (workspace && workspace.tasks) || [];
  const at = String(last.created_at || '');
  const before = tasks.filter((t) => t.kind === 'compose_normalized' && t.id !== last.id && String(t.created_at || '') < at)
    .reduce((m, t) => (String(t.created_at) > m ? String(t.created_at) : m), '');
  const cause = kit.taskTotals(workspace).cause(last.id) || tasks.find((t) => t.id !== last.id && t.status === 'failed' && t.error_message && t.error_message !== DEPENDENCY_FAILED
    && String(t.created_at || '') <= at && String(t.created_at || '') > before);
  if (!cause) return own;
  let payload = {};
  try {
    payload = JSON.parse(cause.payload_json || '{}') || {};
  } catch (e) {
    payload = {};
  }
  const shot = longShots(workspace).find((x) => x.id === payload.storyboard_id);
  const clip = longClips(workspace).find((c) => c.path === payload.input_path || (shot && c.path === shot.video_path));
  const where = [shot ? '分镜 ' + shot.sequence_num : '', clip ? '片段「' + (clip.original_name || clip.id) + '」' : ''].filter((x) => x).join(' 的');
  return (where ? where + '：' : '') + cause.error_message;
}

// The four steps' states, notes and fractions.
export function deriveLongStages(workspace, exported) {
  const shots = longShots(workspace);
  const clips = longClips(workspace);
  const out = {};
  out.plan = shots.length
    ? { state: 'done', note: `${shots.length} 个分镜 · 共 ${kit.formatDuration(totalSeconds(shots))}`, fraction: 1 }
    : { state: 'ready', note: '还没有分镜', fraction: 0 };
  const bound = boundShots(workspace);
  if (!shots.length) {
    out.clips = clips.length
      ? { state: 'ready', note: `已导入 ${clips.length} 段视频，添加分镜后放入`, fraction: 0 }
      : { state: 'wait', note: '添加分镜后导入片段', fraction: 0 };
  } else if (bound === shots.length) {
    out.clips = { state: 'done', note: `${shots.length} 个分镜都有视频`, fraction: 1 };
  } else {
    out.clips = { state: 'ready', note: `已放入 ${bound} / ${shots.length}`, fraction: bound / shots.length };
  }
  const last = latestCompose(workspace);
  const output = (workspace && workspace.project && workspace.project.output_path) || '';
  if (out.clips.state !== 'done') out.compose = { state: 'wait', note: '每个分镜都有视频后可合成', fraction: 0 };
  else if (composing(workspace)) out.compose = { state: 'run', note: '正在本地合成…', fraction: composeProgress(workspace) };
  else if (last && last.status === 'failed') out.compose = { state: 'error', note: composeFailure(workspace), fraction: 0 };
  else if (output) out.compose = { state: 'done', note: '成片已生成', fraction: 1 };
  else out.compose = { state: 'ready', note: '可以合成成片', fraction: 0 };
  if (out.compose.state !== 'done') out.export = { state: 'wait', note: '合成后可导出', fraction: 0 };
  else if (exported && exported === output) out.export = { state: 'done', note: '已导出', fraction: 1 };
  else out.export = { state: 'ready', note: '导出 MP4 或加入发布', fraction: 0 };
  return out;
}

export function createLongVideo(ctx) {
  const { el, button } = ctx;
  let libraryRequest = 0;
  let st = null;

  const pageRoot = (id) => document.getElementById(id);
  const isLive = (s) => s && st === s && ctx.epoch === s.epoch && appState.currentView === 'long-home';

  // ---- library ----

  async function renderLibrary() {
    const root = pageRoot('page-long-video');
    if (!root || appState.currentView !== 'long-video') return;
    kit.applyTheme(root, 'long-video');
    const mine = ++libraryRequest;
    let projects = [];
    try {
      projects = (await ctx.api().ListProjects('long-video')) || [];
    } catch (err) {
      ctx.toast(err);
      projects = [];
    }
    if (mine !== libraryRequest || appState.currentView !== 'long-video') return;
    appState.projects['long-video'] = projects;
    let mode = 'manual';
    const latest = kit.latestProject(projects);
    const wrap = el('div', 'mx-auto max-w-6xl space-y-6 px-8 py-8');
    wrap.append(
      kit.launchHero(ctx, {
        view: 'long-video',
        sticker: '长片合成',
        title: '多段素材，拼成一部完整长片',
        highlight: '完整长片',
        note: '按故事顺序排好分镜，放入每段视频，本机统一画幅、加字幕后合成，适合 1 到 10 分钟的剧情片。',
        stats: kit.projectStats(projects, { noun: '长片' }),
        steps: longStages.map((s) => s.title),
        actions: [
          button('＋ 新建中长视频', () => create(mode), 'primary'),
          modeSwitch('manual', (m) => {
            mode = m;
          }),
        ],
        latest: latest
          ? { item: { ...latest, title: latest.title || '中长视频' }, open: () => open(latest.id) }
          : null,
      }),
      kit.projectShelf(ctx, {
        title: '我的中长视频',
        items: projects,
        empty: '还没有中长视频项目。点上面的按钮新建一个。',
        card: (p) => {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = 'home-card';
          b.dataset.projectId = p.id;
          const glyph = document.createElement('span');
          glyph.className = 'grid h-10 w-10 place-items-center rounded-xl bg-emerald-600 text-lg font-bold text-white';
          glyph.textContent = '长';
          const title = document.createElement('span');
          title.className = 'home-card-title';
          title.textContent = p.title || '中长视频';
          const note = document.createElement('span');
          note.className = 'home-card-note';
          note.textContent = [p.status, p.duration].filter((x) => x).join(' · ');
          b.append(glyph, title, note);
          b.addEventListener('click', () => open(p.id));
          return b;
        },
      }),
    );
    root.replaceChildren(wrap);
  }

  function modeSwitch(current, change) {
    const group = el('div', 'inline-flex items-center gap-3 text-sm');
    group.setAttribute('role', 'radiogroup');
    group.setAttribute('aria-label', '制作方式');
    const name = 'long-mode-' + Math.random().toString(36).slice(2);
    for (const [value, label] of [['manual', '手动制作'], ['auto', '自动制作']]) {
      const l = document.createElement('label');
      l.className = 'flex items-center gap-1';
      const r = document.createElement('input');
      r.type = 'radio';
      r.name = name;
      r.value = value;
      r.checked = value === current;
      r.addEventListener('change', () => {
        if (r.checked) change(value);
      });
      const t = document.createElement('span');
      t.textContent = label;
      l.append(r, t);
      group.appendChild(l);
    }
    return group;
  }

  async function library() {
    if (await ctx.route('long-video')) await renderLibrary();
  }

  async function create(mode) {
    const p = await ctx.api().CreateProject({ category: 'long-video', title: '中长视频', duration: '300 秒', status: '准备素材' });
    storageSet(MODE_KEY + p.id, mode === 'auto' ? 'auto' : 'manual');
    ctx.refreshStats();
    await open(p.id);
  }

  // ---- project view ----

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
    st = s;
    const reading = el('p', 'px-8 py-10 text-sm text-slate-500 dark:text-slate-400', '正在读取项目…');
    reading.setAttribute('role', 'status');
    ctx.working(reading, true);
    root.replaceChildren(reading);
    ctx.cleanup = () => {
      if (s.timer) clearInterval(s.timer);
      s.timer = null;
      if (window.tavioShell) window.tavioShell.offFileDrop();
      root.querySelectorAll('video').forEach((v) => v.pause());
      if (st === s) st = null;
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

  // Whether ffmpeg and ffprobe are there: asked at open and each time the
  // tools change (a download finished).
  async function checkMedia(s) {
    let media;
    try {
      media = await ctx.api().CheckMediaTools();
    } catch (err) {
      media = { available: false, message: readErrorMessage(err) };
    }
    if (st === s) s.media = media || { available: false, message: '' };
  }

  window.addEventListener('tavio-media-tools-changed', async () => {
    const s = st;
    if (!isLive(s) || !s.workspace || !s.ui.meta) return;
    await checkMedia(s);
    if (!isLive(s)) return;
    paint(s);
    renderTab(s, false);
  });

  // True when a new workspace came. A poll names the revision it last got,
  // and an unchanged project answers only that.
  function load(s, polled) {
    if (s.loading) return s.loading;
    s.loading = (async () => {
      try {
        let w = await ctx.api().GetProjectWorkspace(s.id, polled && s.workspace ? s.workspace.revision || null : null);
        if (w && w.unchanged) return false;
        // A poll's changes go into the workspace held, and only the
        // storyboards it brought into the plan's record.
        const delta = w && w.changes ? w : null;
        if (delta) w = kit.mergeWorkspace(s.workspace, w);
        if (!w) return false;
        if (isLive(s)) {
          const before = s.workspace;
          s.workspace = w;
          if (delta && before) {
            if (before.storyboards !== w.storyboards) {
              const gone = [];
              for (const id of (delta.removed && delta.removed.storyboards) || []) for (const f of SHOT_FIELDS) gone.push(shotField(id, f));
              planEdits(s).adoptChanges(planRecord({ storyboards: delta.storyboards || [] }), gone);
            }
          } else if (!before || before.storyboards !== w.storyboards) planEdits(s).adopt(planRecord(w));
          settingsEdits(s).adopt(readLongSettings(w));
          syncLocks(s);
        }
        return true;
      } finally {
        s.loading = null;
      }
    })();
    return s.loading;
  }

  // A load after a write: one started before the write may answer old data,
  // so it is waited for and a fresh one follows.
  async function reload(s) {
    if (s.loading) await s.loading.catch(() => {});
    return load(s);
  }

  const exported = (s) => readLongExported(s.id);
  // The stored states, with what this page is doing or was refused on top:
  // the plan being submitted, or the refusal of the last composition asked.
  const stagesOf = (s) => {
    const out = deriveLongStages(s.workspace, exported(s));
    if (s.submitting) out.compose = { state: 'run', note: '正在提交合成…', fraction: 0.05 };
    else if (s.refusal && out.compose.state === 'ready') out.compose = { state: 'error', note: s.refusal, fraction: 0 };
    return out;
  };
  const mediaReady = (s) => !!(s.media && s.media.available);

  // ---- the records the page edits ----

  const editsPrefix = (s) => `long:${s.id}:`;

  // A change made on the list as stored just before it (a move) reads it first.
  const storedWorkspace = (s) => ctx.api().GetProjectWorkspace(s.id);

  // The plan: the storyboards' fields, saved storyboard by storyboard: the
  // program puts them onto the storyboard as stored (or refuses one deleted
  // meanwhile) and answers it, which is put onto the plan, nothing else read;
  // the other changes of the plan (add, reorder, delete, clips) run in the
  // same queue.
  function planEdits(s) {
    const plan = recordEdits(editsPrefix(s) + 'plan', {
      save: async (changes, stored) => {
        const from = plan.stored;
        const saved = await saveShots(changes, (id, fields) => ctx.api().UpdateStoryboard({ id, project_id: s.id, ...fields }));
        // A read in flight when the save was answered may hold the storyboards
        // as they were before it: it lands first, the save's answer on top.
        if (s.loading) await s.loading.catch(() => {});
        s.workspace = withSavedShots(s.workspace, saved);
        // Onto the plan as now stored: the copy handed to the save unless a
        // read put a newer one in meanwhile.
        return Object.assign(plan.stored === from ? stored : { ...plan.stored }, planRecord({ storyboards: saved }));
      },
      reload: async () => {
        await reload(s);
        return planRecord(s.workspace);
      },
      onChange: settled(s),
      onFailure: failed(s),
    });
    return plan;
  }

  // Once a record's saves answered, the page shows what is stored.
  const settled = (s) => (e) => {
    if (e.state === 'dirty' || !isLive(s) || !s.ui.title) return;
    paint(s);
    renderTab(s, false);
  };

  // The project's settings: only the changed ones go, put onto those stored by the program.
  function settingsEdits(s) {
    return recordEdits(editsPrefix(s) + 'settings', {
      save: async (changes) => {
        await ctx.api().UpdateWorkflowSettings(s.id, JSON.stringify(changes));
        if (isLive(s)) ctx.toast('设置已保存');
      },
      reload: async () => {
        await reload(s);
        return readLongSettings(s.workspace);
      },
      onChange: settled(s),
      onFailure: failed(s),
    });
  }

  // A refusal or failure in its toast; a cancelled file choice says nothing.
  const failed = (s) => (err, sentence) => {
    s.failure = sentence;
    if (isLive(s) && !String(sentence).includes('未选择')) ctx.toast(err);
  };

  // 删除项目, locked while a composition is submitted or runs on the project
  // (whichever tab started it), the reason in view.
  const deleteLock = (s) => recordEdits(`long:${s.id}:delete`);

  // While a composition is submitted or runs, the plan and the settings are
  // locked: by the page while it submits (what was typed is saved first), and
  // while the program's task rows say one runs, whichever tab started it
  // (nothing typed is sent into the refusal: it is offered after it).
  function syncLocks(s) {
    const running = composing(s.workspace);
    kit.followSteps(deleteLock(s), s.submitting || running ? ['正在合成成片，完成后才能删除项目'] : []);
    for (const [e, submitting, composingNow] of [[planEdits(s), SUBMITTING_REFUSAL, COMPOSING_REFUSAL],
      [settingsEdits(s), SETTINGS_SUBMITTING_REFUSAL, SETTINGS_COMPOSING_REFUSAL]]) {
      kit.followSteps(e, running ? [composingNow] : []);
      if (s.submitting && !e.holds(submitting)) e.lock(submitting);
      else if (!s.submitting) e.unlock(submitting);
    }
  }

  // Every other change of the plan: queued after the saves before it, refused
  // while composing; the workspace is read again after it, and the tab drawn
  // again, keeping what the user is typing meanwhile and the focus.
  async function cancelPlan(s, n) {
    if (!(await ctx.confirm('取消全部任务', `将取消这个项目还没完成的 ${n} 个任务，已完成的结果会保留。`, { destructive: true }))) return;
    try {
      await ctx.api().CancelPlanTasks(s.id);
    } catch (err) {
      ctx.toast(err);
    }
    if (!isLive(s)) return;
    await load(s, true);
    paint(s);
    renderTab(s, false);
  }

  async function change(s, run, success) {
    s.failure = '';
    const ok = await planEdits(s).run(async () => {
      await run();
      s.refusal = '';
    });
    if (ok && success && isLive(s)) ctx.toast(success);
    if (isLive(s)) {
      paint(s);
      renderTab(s, false);
    }
    return ok;
  }

  // A choice's edit, written by save(); a refused or failed one puts the
  // stored value (stored()) back into the choice, the refusal in its toast.
  async function saveEdit(s, input, save, stored) {
    const ok = await save();
    if (!ok && isLive(s)) {
      const v = stored();
      input.value = v === null || v === undefined ? '' : String(v);
    }
    return ok;
  }

  function segmentSeconds(s) {
    const n = Number(readLongSettings(s.workspace).segment_duration_seconds);
    return Number.isFinite(n) && n > 0 ? n : 10;
  }

  const addStoryboard = (s) =>
    change(s, () => ctx.api().CreateStoryboard({ project_id: s.id, duration_seconds: segmentSeconds(s), status: 'pending' }));

  async function importClips(s, paths) {
    const ok = await change(
      s,
      () =>
        Array.isArray(paths) && paths.length
          ? ctx.api().ImportProjectAssets({ project_id: s.id, role: 'storyboard-video', paths })
          : ctx.api().ChooseAndImportProjectAssets(s.id, 'storyboard-video', true),
      '片段已导入',
    );
    if (ok && s.mode === 'auto' && isLive(s)) autoStep(s);
  }

  async function layClips(s) {
    const clips = longClips(s.workspace);
    const shots = longShots(s.workspace);
    const used = new Set(shots.map((x) => x.video_path).filter((x) => x));
    // In clip order: the order the clips tab lists them.
    const free = clips.filter((c) => !used.has(c.path));
    if (!free.length) return;
    const empty = shots.filter((x) => !shotClip(x, clips));
    await change(
      s,
      async () => {
        for (const clip of free) {
          let target = empty.shift();
          if (!target) {
            const d = Number(clip.duration_seconds);
            target = await ctx.api().CreateStoryboard({
              project_id: s.id,
              duration_seconds: Math.max(1, Number.isFinite(d) && d > 0 ? Math.round(d) : 10),
              status: 'pending',
            });
          }
          await ctx.api().AttachAssetToStoryboard(s.id, clip.id, target.id, 'video');
        }
      },
      `已把 ${free.length} 段视频按顺序放入分镜`,
    );
  }

  async function compose(s) {
    if (!mediaReady(s)) throw new Error((s.media && s.media.message) || '本地视频工具未就绪');
    const clips = longClips(s.workspace);
    const missing = longShots(s.workspace).find((x) => !shotClip(x, clips));
    if (missing) throw new Error('分镜 ' + missing.sequence_num + ' 还没有视频');
    s.submitting = true;
    s.refusal = '';
    s.failure = '';
    paint(s);
    let ok = false;
    try {
      // What was typed just before is saved first; then nothing changes the
      // plan until the composition ends.
      syncLocks(s);
      await Promise.all([planEdits(s).flush(), settingsEdits(s).flush()]);
      await ctx.api().CreateOfflinePlan(s.id);
      ok = true;
    } catch (err) {
      failed(s)(err, readErrorMessage(err));
    } finally {
      s.submitting = false;
    }
    try {
      await reload(s);
    } catch (e) {
      // the last workspace stays
    }
    syncLocks(s);
    // A refused plan keeps the page where it is, the refusal on the compose
    // step; refused because a composition runs (another tab's), the page
    // shows that composition and its lock, not a failure.
    if (!ok && !composing(s.workspace)) s.refusal = s.failure || '合成没有开始';
    if (isLive(s)) {
      if (ok) s.tab = 'result';
      paint(s);
      renderTab(s, true);
    }
  }

  async function exportOutput(s) {
    const path = await ctx.api().ExportLongVideoOutput(s.id);
    if (!path) return;
    storageSet(EXPORTED_KEY + s.id, s.workspace.project.output_path || '');
    ctx.toast('已导出：' + path);
    paint(s);
    renderTab(s, true);
  }

  async function publish(s) {
    await ctx.api().AddProjectOutputToPublishDraft(s.id);
    storageSet(EXPORTED_KEY + s.id, s.workspace.project.output_path || '');
    ctx.toast('已加入批量发布的草稿');
    paint(s);
    renderTab(s, true);
  }

  async function autoStep(s) {
    if (s.autoRunning || s.mode !== 'auto') return;
    s.autoRunning = true;
    paint(s);
    try {
      await layClips(s);
      if (isLive(s) && s.mode === 'auto') {
        const stages = stagesOf(s);
        if (stages.compose.state === 'ready' && !s.workspace.project.output_path) await compose(s);
      }
    } catch (err) {
      ctx.toast(err);
    } finally {
      s.autoRunning = false;
      if (isLive(s)) paint(s);
    }
  }

  // ---- building the view ----

  function build(s) {
    const root = pageRoot('page-long-home');
    const wrap = el('div', 'mx-auto max-w-6xl space-y-5 px-8 py-6');
    const top = el('div', 'flex flex-wrap items-center gap-3');
    const title = el('h2', 'text-2xl font-bold');
    title.dataset.longTitle = 'true';
    s.ui.title = title;
    top.append(
      button('返回', () => library()),
      title,
      button('改名', () => rename(s)),
      modeSwitch(s.mode, (m) => {
        s.mode = m;
        storageSet(MODE_KEY + s.id, m);
        paint(s);
        renderTab(s, true);
        if (m === 'auto') autoStep(s);
      }),
      button('项目文件夹', () => ctx.api().OpenProjectFolder(s.id)),
      deleteLock(s).guard(button('删除项目', async () => {
        if (!(await ctx.confirm('删除中长视频项目', '将删除这个项目的分镜、片段和成片。', { destructive: true }))) return;
        await ctx.api().DeleteProject(s.id);
        await library();
        ctx.refreshStats();
      }, 'danger')),
    );

    const strip = el('ol', 'grid grid-cols-4 gap-3');
    s.ui.cards = {};
    for (const stage of longStages) {
      const card = el('li', 'rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
      card.dataset.stage = stage.key;
      const head = el('div', 'flex items-center gap-2');
      const icon = el('span', 'grid h-7 w-7 place-items-center rounded-full bg-slate-200 text-xs font-bold dark:bg-slate-700');
      head.append(icon, el('span', 'font-semibold', stage.title));
      const note = el('p', 'mt-2 text-xs text-slate-500 dark:text-slate-400');
      const bar = el('div', 'mt-2 h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-700');
      const fill = el('div', 'h-full rounded-full bg-blue-500');
      bar.appendChild(fill);
      const actions = el('div', 'mt-3 flex flex-wrap gap-2');
      card.append(head, el('p', 'mt-1 text-xs text-slate-400', stage.description), note, bar, actions);
      strip.appendChild(card);
      s.ui.cards[stage.key] = { card, icon, note, fill, actions };
    }

    const hero = el('section', 'grid grid-cols-3 items-center gap-6 rounded-3xl border border-slate-200 bg-white p-6 dark:border-slate-800 dark:bg-ink-900');
    s.ui.orb = kit.progressOrb('long-home');
    const text = el('div', 'space-y-2');
    s.ui.kicker = el('p', 'text-xs font-medium text-blue-600 dark:text-blue-300');
    s.ui.heading = el('h3', 'text-xl font-bold');
    s.ui.heading.dataset.longHeading = 'true';
    s.ui.note = el('p', 'text-sm text-slate-600 dark:text-slate-300');
    s.ui.meta = el('p', 'text-xs text-slate-500 dark:text-slate-400');
    s.ui.heroButtons = el('div', 'flex flex-wrap gap-2');
    text.append(s.ui.kicker, s.ui.heading, s.ui.note, s.ui.meta, s.ui.heroButtons);
    s.ui.panel = kit.heroPanel('本项目数据');
    hero.append(s.ui.orb.root, text, s.ui.panel.root);

    const tabs = el('div', 'flex gap-2 border-b border-slate-200 dark:border-slate-800');
    tabs.setAttribute('role', 'tablist');
    s.ui.tabs = {};
    for (const [key, label] of [['plan', '分镜'], ['clips', '片段'], ['settings', '设置'], ['result', '成片']]) {
      const t = el('button', 'drama-tab px-4 py-2', label);
      t.type = 'button';
      t.setAttribute('role', 'tab');
      t.addEventListener('click', () => {
        s.tab = key;
        renderTab(s, true);
      });
      tabs.appendChild(t);
      s.ui.tabs[key] = t;
    }
    s.ui.body = el('div', 'min-h-[200px]');
    s.ui.body.setAttribute('role', 'tabpanel');
    wrap.append(top, deleteLock(s).note(), strip, hero, tabs, s.ui.body);
    root.replaceChildren(wrap);
  }

  function rename(s) {
    const input = document.createElement('input');
    input.className = 'design-input';
    input.maxLength = 80;
    input.value = s.workspace.project.title || '';
    return ctx.dialog('修改项目名称', labelled('项目名称', input), [
      { text: '取消', value: null, kind: 'secondary' },
      {
        text: '保存',
        value: true,
        kind: 'primary',
        run: async () => {
          const title = input.value.trim();
          if (!title) throw new Error('请填写项目名称');
          // The name alone: the program puts it onto the project as stored now.
          await ctx.api().UpdateProject({ id: s.id, title });
          await reload(s);
          if (isLive(s)) paint(s);
          return true;
        },
      },
    ]).finally(formWork([input]));
  }

  // ---- painting ----

  const stageIcon = (state, n) => (state === 'done' ? '✓' : state === 'skip' ? '–' : state === 'error' ? '!' : String(n));

  function paint(s) {
    if (!isLive(s) || !s.ui.title) return;
    const w = s.workspace;
    const p = w.project || {};
    kit.setText(s.ui.title, p.title || '中长视频');
    const stages = stagesOf(s);
    const running = stageKeys.find((k) => stages[k].state === 'run') || '';
    const next = stageKeys.find((k) => !FINISHED.includes(stages[k].state) && stages[k].state !== 'wait') || '';
    const busy = !!running || s.autoRunning || !!s.submitting;
    longStages.forEach((stage, i) => {
      const c = s.ui.cards[stage.key];
      const info = stages[stage.key];
      c.card.dataset.state = info.state;
      c.card.dataset.next = stage.key === next && !running ? 'true' : 'false';
      kit.setText(c.icon, stageIcon(info.state, i + 1));
      kit.setText(c.note, info.note);
      c.fill.style.width = (FINISHED.includes(info.state) ? 100 : Math.round((Number(info.fraction) || 0) * 100)) + '%';
      const key = json([info.state, info.state === 'run' ? '' : info.note, busy]);
      if (s.actionsKey[stage.key] === key) return;
      s.actionsKey[stage.key] = key;
      c.actions.replaceChildren(...(busy ? [] : stageActions(s, stage.key, info.state)));
    });

    const allDone = stageKeys.every((k) => FINISHED.includes(stages[k].state));
    const focus = running || next || 'export';
    const focusStage = longStages.find((x) => x.key === focus);
    const errored = stageKeys.find((k) => stages[k].state === 'error');
    const orbState = allDone ? 'done' : errored ? 'error' : running ? 'run' : 'idle';
    const orbLabel = allDone ? '已完成' : running ? focusStage.title : errored ? '需要处理' : '下一步';
    s.ui.orb.set(kit.stagePercent(stages, stageKeys, FINISHED), orbState, orbLabel);
    kit.setText(s.ui.kicker, s.autoRunning ? '自动制作中' : kit.stepKicker(stageKeys, focus, allDone));
    if (running) kit.setText(s.ui.heading, '正在' + focusStage.title);
    else if (stages[focus] && stages[focus].state === 'error') kit.setText(s.ui.heading, focusStage.title + '没有完成');
    else if (allDone) kit.setText(s.ui.heading, '成片已完成，可以发布');
    else kit.setText(s.ui.heading, '下一步：' + focusStage.title);
    kit.setText(s.ui.note, running || (stages[focus] && stages[focus].state === 'error') ? stages[focus].note : longGuides[focus]);

    const settings = readLongSettings(w);
    const meta = ['画幅 ' + (settings.aspect_ratio || '9:16'), '目标 ' + kit.formatDuration(settings.target_duration_seconds ?? 300),
      settings.subtitles_enabled === false ? '不加字幕' : '加字幕'];
    if (s.media && !s.media.available) meta.push('本地视频工具未就绪');
    kit.setText(s.ui.meta, meta.join(' · '));

    const shots = longShots(w);
    const clips = longClips(w);
    const bound = boundShots(w);
    s.ui.panel.set([
      ['分镜', shots.length + ' 个'],
      ['已放入视频', shots.length ? `${bound} / ${shots.length}` : '-'],
      ['片段', clips.length + ' 段'],
      ['预计时长', kit.formatDuration(totalSeconds(shots))],
    ]);

    const heroKey = json([busy, next, running]);
    if (s.ui.heroKey !== heroKey) {
      s.ui.heroKey = heroKey;
      const b = [];
      if (!busy) {
        if (next === 'plan') b.push(button('添加第一个分镜', () => addStoryboard(s), 'primary'), button('先导入片段', () => importClips(s)));
        else if (next === 'clips') b.push(button('导入片段', () => importClips(s), 'primary'), button('去放入分镜', () => showTab(s, 'plan')));
        else if (next === 'compose') b.push(keyed(button('合成成片', () => compose(s), 'primary'), 'hero-compose'));
        else if (next === 'export') b.push(keyed(button('导出 MP4', () => exportOutput(s), 'primary'), 'hero-export hero-compose'), button('加入批量发布', () => publish(s)));
        else b.push(keyed(button('查看成片', () => showTab(s, 'result'), 'primary'), 'hero-result hero-export'));
      }
      s.ui.heroButtons.replaceChildren(...b);
    }
    for (const [key, t] of Object.entries(s.ui.tabs)) t.setAttribute('aria-selected', key === s.tab ? 'true' : 'false');
  }

  function showTab(s, tab) {
    s.tab = tab;
    renderTab(s, true);
  }

  function stageActions(s, key, state) {
    if (key === 'plan') {
      return state === 'done'
        ? [button('编辑分镜', () => showTab(s, 'plan'))]
        : [button('添加分镜', async () => {
          await addStoryboard(s);
          showTab(s, 'plan');
        })];
    }
    if (key === 'clips') return state === 'wait' ? [] : [button('导入片段', () => importClips(s))];
    if (key === 'compose') {
      // One key through its names: 合成成片, 重新合成 and 查看成片.
      if (state === 'ready') return [keyed(button('合成成片', () => compose(s), 'primary'), 'stage-compose')];
      if (state === 'error') return [keyed(button('重新合成', () => compose(s)), 'stage-compose')];
      if (state === 'done') return [keyed(button('查看成片', () => showTab(s, 'result')), 'stage-compose')];
      return [];
    }
    return state === 'wait' ? [] : [button('导出 MP4', () => exportOutput(s))];
  }

  // ---- tabs ----

  function json(v) {
    return JSON.stringify(v);
  }

  // The text of a list, kept while the workspace holds the same list (a poll
  // that changed nothing of it leaves it as it was).
  const listTexts = new WeakMap();
  function listText(list) {
    if (!list || typeof list !== 'object') return json(list);
    if (!listTexts.has(list)) listTexts.set(list, json(list));
    return listTexts.get(list);
  }

  // Which storyboard each asset is bound to, as text, kept the same way.
  const bindingTexts = new WeakMap();
  function bindingsText(list) {
    if (!Array.isArray(list)) return '';
    if (!bindingTexts.has(list)) bindingTexts.set(list, json(list.map((a) => [a.id, a.storyboard_id])));
    return bindingTexts.get(list);
  }

  function tabKey(s) {
    const w = s.workspace;
    if (s.tab === 'result') {
      return json([s.tab, w.project.output_path, (w.tasks || []).map((t) => [t.id, t.status, Math.floor((Number(t.progress) || 0) * 20)]), exported(s)]);
    }
    const kept = keptShots(planEdits(s), longShots(w)).map((x) => [x.id, !!x.sentence]);
    return json([s.tab, s.mode, listText(w.storyboards), bindingsText(w.assets), w.project.settings_json, composing(w), kept]);
  }

  function renderTab(s, force) {
    if (!isLive(s) || !s.ui.body) return;
    const body = s.ui.body;
    const key = tabKey(s);
    if (!force && key === s.lastTab) return;
    for (const [k, t] of Object.entries(s.ui.tabs)) t.setAttribute('aria-selected', k === s.tab ? 'true' : 'false');
    // A poll leaves the tab alone while the user types in it or a video
    // plays; the next poll tries again.
    if (s.tab === 'plan' || s.tab === 'clips') {
      renderList(s, key, force);
      return;
    }
    const draw = () => (s.tab === 'settings' ? settingsTab(s) : resultTab(s));
    kit.patchBlocks(body, [{ key: s.tab, sig: key, build: draw }], force);
    if (body.firstElementChild && body.firstElementChild.dataset.blockSig === key) s.lastTab = key;
  }

  // The storyboards' and the clips' tabs draw one block per card: a poll
  // draws again only the cards whose item changed, a long list shows a
  // window of them, and the tab itself is drawn anew when asked for.
  function renderList(s, key, force) {
    const body = s.ui.body;
    const blocks = s.tab === 'plan' ? planBlocks(s) : clipBlocks(s);
    const frame = s.tab + ':' + s.mode;
    // The list is a region of its own: a card that leaves (放弃这项修改)
    // hands the focus to it, not to a heading elsewhere on the page.
    const wrap = () => {
      const w = el('section', s.tab === 'plan' ? 'space-y-4 pt-4' : 'grid grid-cols-3 gap-4 pt-4');
      w.setAttribute('aria-label', s.tab === 'plan' ? '分镜列表' : '片段列表');
      return w;
    };
    const box = body.firstElementChild;
    if (force || !box || box.dataset.block !== frame) {
      kit.patchBlocks(body, [{ key: frame, sig: frame, build: () => {
        const w = wrap();
        kit.patchBlocks(w, blocks);
        return w;
      } }], true);
    } else {
      keepHeld(s, box, blocks);
      kit.patchBlocks(box, blocks);
    }
    const drawn = body.firstElementChild ? [...body.firstElementChild.children] : [];
    if (drawn.length === blocks.length && blocks.every((b, i) => drawn[i].dataset.blockSig === String(b.sig))) s.lastTab = key;
  }

  // A card whose item is gone (another tab deleted it) stays where it stood
  // while it holds the user's work: the field in use, a playing video, or
  // typing of its storyboard not stored.
  function keepHeld(s, box, blocks) {
    const keys = new Set(blocks.map((b) => String(b.key)));
    const plan = planEdits(s);
    let work = null;
    const pending = (id) => {
      work = work || plan.work;
      return SHOT_FIELDS.some((f) => json(work[shotField(id, f)]) !== json(plan.stored[shotField(id, f)]));
    };
    [...box.children].forEach((c, i) => {
      const key = c.dataset.block;
      if (key === undefined || keys.has(key)) return;
      if (!kit.holdsUserWork(c, false) && !(s.tab === 'plan' && pending(key))) return;
      blocks.splice(Math.min(i, blocks.length), 0, { key, sig: c.dataset.blockSig, build: () => c });
    });
  }

  // "显示更多" of a tab's list.
  function moreOf(s, tab, noun, label) {
    return { noun, label, button, wide: tab === 'clips', more: () => {
      s.shown[tab] += kit.LIST_WINDOW;
      s.lastTab = '';
      renderTab(s, false);
    } };
  }

  function clipLabel(c) {
    const d = Number(c.duration_seconds);
    return (c.original_name || c.id) + (Number.isFinite(d) && d > 0 ? ` · ${d.toFixed(1)} 秒` : '');
  }

  function planBlocks(s) {
    const w = s.workspace;
    const shots = longShots(w);
    const clips = longClips(w);
    const plan = planEdits(s);
    const head = () => {
      const row = el('div', 'flex items-center justify-between gap-3');
      const about = el('div', 'space-y-1');
      about.append(
        plan.note(),
        el('p', 'text-sm text-slate-500 dark:text-slate-400', shots.length
          ? `共 ${shots.length} 个分镜，约 ${kit.formatDuration(totalSeconds(shots))}。改完一项会自动保存。`
          : '还没有分镜。先添加分镜，或导入片段后用自动制作一键排好。'),
      );
      if (shots.length) about.appendChild(plan.status());
      row.append(about, plan.guard(button('添加分镜', () => addStoryboard(s), 'primary')));
      return row;
    };
    const blocks = [{ key: '#head', sig: json([shots.length, totalSeconds(shots)]), build: head }];
    const { items, more } = kit.listWindow(shots, s.shown.plan, moreOf(s, 'plan', '个分镜', '显示更多分镜'));
    // A card's signature holds its own storyboard, whether it is first or
    // last, and a revision of the clips its chooser lists.
    const clipsRev = s.revision('clips', clips.map((c) => [c.id, c.path, clipLabel(c)]));
    const byPath = new Map();
    for (const c of clips) if (!byPath.has(c.path)) byPath.set(c.path, c);
    items.forEach((shot, i) => {
      const ends = [i === 0, i === shots.length - 1];
      blocks.push({
        key: shot.id,
        sig: json([shot, ends, clipsRev]),
        build: () => {
          const own = {};
          for (const f of SHOT_FIELDS) own[f] = plan.workOf(shotField(shot.id, f));
          return shotCard(s, shot, ends, own, clips, (shot.video_path && byPath.get(shot.video_path)) || null);
        },
      });
    });
    // Typing of storyboards deleted in another tab: each on a card of its
    // own, in place of its storyboard's card.
    const kept = keptShots(plan, shots).map((x) => ({ key: x.id, sig: json(['kept', x.id, !!x.sentence]), build: () => keptCard(s, x) }));
    const placed = keptInPlace(blocks, kept, s.ui.body.firstElementChild);
    if (more) placed.push(more);
    return placed;
  }

  // One storyboard's card; its handlers hold the storyboard, not the list.
  function shotCard(s, shot, [first, last], own, clips, clip) {
    const plan = planEdits(s);
    const card = el('div', 'grid grid-cols-3 gap-4 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    card.dataset.shotId = shot.id;
    card.dataset.itemId = shot.id;
    const fields = el('div', 'col-span-2 space-y-2');
    const title = el('div', 'flex items-center gap-2');
    title.append(el('span', 'font-bold', String(shot.sequence_num)), el('span', 'font-medium', shot.scene_description || '分镜 ' + shot.sequence_num),
      el('span', clip ? 'rounded-full bg-emerald-100 px-2 text-xs text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300' : 'rounded-full bg-amber-100 px-2 text-xs text-amber-700 dark:bg-amber-500/15 dark:text-amber-300', clip ? '已放入视频' : '缺视频'));
    fields.appendChild(title);
    // The storyboard as stored now.
    const now = () => longShots(s.workspace).find((x) => x.id === shot.id) || shot;
    // Each field writes into the plan's record: a field kept through a
    // redraw stays wired to it.
    const durationKey = shotField(shot.id, 'duration_seconds');
    const duration = ctx.field('时长（秒）', own.duration_seconds, null, 'number');
    plan.bind(duration.input, durationKey, {
      parse: (v) => Number(v),
      format: (v) => (v === null || v === undefined ? '' : v),
      refuse: (v) => (v > 0 ? '' : '时长需要大于 0'),
    });
    fields.appendChild(duration.wrap);
    for (const [label, key] of [['画面', 'scene_description'], ['台词', 'voiceover_text'], ['字幕', 'subtitle_text']]) {
      const f = ctx.field(label, own[key], null, 'text');
      f.input.maxLength = 4000;
      plan.bind(f.input, shotField(shot.id, key), { parse: (v) => v.trim() });
      fields.appendChild(f.wrap);
    }
    const chooser = document.createElement('select');
    chooser.className = 'design-input';
    chooser.setAttribute('aria-label', '视频');
    const none = document.createElement('option');
    none.value = '';
    none.textContent = clips.length ? '选择一段视频' : '请先导入片段';
    const option = (c) => {
      const o = document.createElement('option');
      o.value = c.id;
      o.textContent = clipLabel(c);
      return o;
    };
    // Many clips: the chosen one until the chooser is near the screen or reached.
    if (clips.length <= kit.LAZY_OPTIONS) chooser.append(none, ...clips.map(option));
    else {
      chooser.append(none, ...(clip ? [option(clip)] : []));
      kit.fillLater(chooser, (select) => select.replaceChildren(none, ...clips.map(option)));
    }
    chooser.disabled = !clips.length;
    chooser.value = clip ? clip.id : '';
    plan.guard(chooser);
    chooser.addEventListener('change', () => {
      const bound = () => shotClip(now(), longClips(s.workspace));
      const was = bound();
      if (chooser.value && (!was || chooser.value !== was.id)) {
        saveEdit(s, chooser, () => change(s, () => ctx.api().AttachAssetToStoryboard(s.id, chooser.value, shot.id, 'video')), () => (bound() || {}).id);
      }
    });
    fields.appendChild(labelled('视频', chooser));
    const side = el('div', 'space-y-2');
    if (clip) {
      side.appendChild(player(ctx.media(s.id, 'asset', clip.id), true));
    }
    const row = el('div', 'flex flex-wrap gap-2');
    // A move is made on the order as stored just before it: the
    // storyboards another tab added or moved keep their places.
    const move = (by) => () => change(s, async () => {
      const order = movedOnto(longShots(await storedWorkspace(s)).map((x) => x.id), shot.id, by);
      await ctx.api().ReorderStoryboards(s.id, order);
    });
    const up = button('上移', move(-1));
    up.disabled = first;
    up.dataset.unavailable = String(first);
    const down = button('下移', move(1));
    down.disabled = last;
    down.dataset.unavailable = String(last);
    row.append(plan.guard(up), plan.guard(down), plan.guard(button('删除', async () => {
      if (!(await ctx.confirm('删除分镜', '删除分镜 ' + shot.sequence_num + '？片段本身会保留。', { destructive: true }))) return;
      await change(s, () => ctx.api().DeleteStoryboard(s.id, shot.id));
    }, 'danger')));
    side.appendChild(row);
    card.append(fields, side);
    return card;
  }

  // A storyboard deleted in another tab while typed in here: its typing on
  // its own card, with the refusal once its save was refused, "放弃这项修改"
  // and "保留为新分镜".
  function keptCard(s, kept) {
    const plan = planEdits(s);
    const card = el('div', 'grid grid-cols-3 gap-4 rounded-2xl border border-amber-300 p-4 dark:border-amber-500/40');
    card.dataset.shotId = kept.id;
    card.dataset.itemId = kept.id;
    card.dataset.refused = String(!!kept.sentence);
    const fields = el('div', 'col-span-2 space-y-2');
    fields.appendChild(el('span', 'font-medium', kept.fields.scene_description || '已删除的分镜'));
    const duration = ctx.field('时长（秒）', kept.fields.duration_seconds ?? '', null, 'number');
    plan.bind(duration.input, shotField(kept.id, 'duration_seconds'), { parse: (v) => Number(v), format: (v) => (v === null || v === undefined ? '' : v) });
    fields.appendChild(duration.wrap);
    for (const [label, key] of [['画面', 'scene_description'], ['台词', 'voiceover_text'], ['字幕', 'subtitle_text']]) {
      const f = ctx.field(label, kept.fields[key] ?? '', null, 'text');
      f.input.maxLength = 4000;
      plan.bind(f.input, shotField(kept.id, key), { parse: (v) => v.trim() });
      fields.appendChild(f.wrap);
    }
    const side = el('div', 'space-y-2');
    if (kept.sentence) {
      const line = el('p', 'text-sm text-amber-700 dark:text-amber-300', kept.sentence);
      line.setAttribute('role', 'status');
      const row = el('div', 'flex flex-wrap gap-2');
      row.append(button('放弃这项修改', () => {
        dropKept(plan, kept.id);
        renderTab(s, true);
      }), plan.guard(button('保留为新分镜', async () => {
        const made = keptAsNew(plan, kept, { project_id: s.id, duration_seconds: segmentSeconds(s), status: 'pending' });
        const following = itemsAfter(card);
        let said = '';
        if (await change(s, async () => { said = await makeKeptInPlace(ctx.api(), s.id, made, following); })) {
          dropKept(plan, kept.id);
          if (isLive(s)) ctx.toast(said);
        }
        renderTab(s, true);
      }, 'primary')));
      side.append(line, row);
    }
    card.append(fields, side);
    return card;
  }

  function clipBlocks(s) {
    const w = s.workspace;
    const clips = longClips(w);
    const shots = longShots(w);
    const plan = planEdits(s);
    const head = () => {
      const top = el('div', 'col-span-full space-y-4');
      const row = el('div', 'flex items-center justify-between gap-3');
      const actions = el('div', 'flex gap-2');
      actions.appendChild(plan.guard(button('导入片段', () => importClips(s), 'primary')));
      if (s.mode === 'auto' && clips.length) actions.appendChild(plan.guard(button('按顺序放入分镜', () => layClips(s))));
      row.append(el('p', 'text-sm text-slate-500 dark:text-slate-400', clips.length ? `已导入 ${clips.length} 段视频。` : '还没有片段。支持 MP4、MOV、MKV、WebM，可以一次选多个。'), actions);
      top.append(plan.note(), row);
      return top;
    };
    const blocks = [{ key: '#head', sig: json([clips.length, s.mode]), build: head }];
    // The storyboard that uses each clip, found once for the whole list.
    const users = new Map();
    for (const x of shots) if (x.video_path && !users.has(x.video_path)) users.set(x.video_path, x.sequence_num);
    const { items, more } = kit.listWindow(clips, s.shown.clips, moreOf(s, 'clips', '段视频', '显示更多片段'));
    for (const c of items) {
      const user = users.has(c.path) ? users.get(c.path) : null;
      blocks.push({ key: c.id, sig: json([c, user]), build: () => clipCard(s, c, user) });
    }
    if (more) blocks.push(more);
    blocks.push({ key: '#drop', sig: '', build: () => {
      const drop = el('div', 'col-span-full rounded-2xl border-2 border-dashed border-slate-300 p-8 text-center text-sm text-slate-500 dark:border-slate-700', '把视频文件拖到这里导入');
      drop.dataset.fileDropTarget = 'true';
      return drop;
    } });
    return blocks;
  }

  function clipCard(s, c, user) {
    const plan = planEdits(s);
    const card = el('div', 'space-y-2 rounded-2xl border border-slate-200 p-3 dark:border-slate-800');
    card.dataset.clipId = c.id;
    card.dataset.itemId = c.id;
    const v = player(ctx.media(s.id, 'asset', c.id), true);
    const d = Number(c.duration_seconds);
    const name = el('p', 'text-sm font-medium break-all');
    name.textContent = c.original_name || c.id;
    // Where the clip is used, and its delete button beside it.
    const foot = el('div', 'flex items-center justify-between gap-3');
    foot.append(el('span', 'text-xs', user !== null ? '用在分镜 ' + user : '未使用'),
      plan.guard(button('删除', async () => {
        if (!(await ctx.confirm('删除片段', '这段视频会从项目里删除。', { destructive: true }))) return;
        await change(s, () => ctx.api().DeleteAsset(s.id, c.id));
      }, 'danger')));
    card.append(v, name, el('p', 'text-xs text-slate-500', Number.isFinite(d) && d > 0 ? `${d.toFixed(1)} 秒` : '时长未知'), foot);
    return card;
  }

  function settingsTab(s) {
    const e = settingsEdits(s);
    const settings = e.work;
    const wrap = el('div', 'max-w-xl space-y-3 pt-4');
    const title = el('div', 'flex items-center gap-3');
    title.append(el('h4', 'font-semibold', '成片设置'), e.status());
    wrap.append(title, e.note());
    const number = (v) => Number(v);
    // A segment longer than the target, or none, is refused: the field goes back to the stored value.
    const lengths = (v, work) => {
      const target = Number(work.target_duration_seconds ?? 300);
      const segment = Number(work.segment_duration_seconds ?? 10);
      return !(segment > 0) || segment > target ? '每段时长需要大于 0，且不超过目标时长' : '';
    };
    const aspect = document.createElement('select');
    aspect.className = 'design-input';
    for (const [v, label] of [['9:16', '竖屏 9:16'], ['16:9', '横屏 16:9'], ['1:1', '方形 1:1']]) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      aspect.appendChild(o);
    }
    aspect.value = settings.aspect_ratio || '9:16';
    e.bind(aspect, 'aspect_ratio', { format: (v) => v || '9:16' });
    wrap.appendChild(labelled('画幅', aspect));
    const target = ctx.field('目标时长（秒）', settings.target_duration_seconds ?? 300, null, 'number');
    e.bind(target.input, 'target_duration_seconds', { parse: number, format: (v) => v ?? 300, refuse: lengths });
    const segment = ctx.field('每段时长（秒）', settings.segment_duration_seconds ?? 10, null, 'number');
    e.bind(segment.input, 'segment_duration_seconds', { parse: number, format: (v) => v ?? 10, refuse: lengths });
    const style = ctx.field('风格', settings.style ?? '写实', null, 'text');
    e.bind(style.input, 'style', { parse: (v) => v.trim() || '写实', format: (v) => v ?? '写实' });
    const subtitles = ctx.field('加字幕', settings.subtitles_enabled !== false, null, 'checkbox');
    e.bind(subtitles.input, 'subtitles_enabled', { format: (v) => v !== false });
    const tails = ctx.field('提取尾帧', settings.extract_tail_frames !== false, null, 'checkbox');
    e.bind(tails.input, 'extract_tail_frames', { format: (v) => v !== false });
    wrap.append(target.wrap, segment.wrap, style.wrap, subtitles.wrap,
      el('p', 'text-xs text-slate-500', '用每个分镜的「字幕」生成字幕'), tails.wrap,
      el('p', 'text-xs text-slate-500', '保存每段的最后一帧，方便下一段接着生成'));
    return wrap;
  }

  function resultTab(s) {
    const w = s.workspace;
    const wrap = el('div', 'space-y-3 pt-4');
    const stages = stagesOf(s);
    if (composing(w)) wrap.appendChild(el('p', 'text-sm font-medium', `正在本地合成… ${Math.round(composeProgress(w) * 100)}%`));
    const unfinished = planUnfinished(w);
    if (unfinished) wrap.appendChild(keyed(button('全部取消', () => cancelPlan(s, unfinished), 'danger'), 'cancel-plan'));
    const output = w.project.output_path;
    const last = latestCompose(w);
    if (output) {
      const v = player(ctx.media(s.id, 'output', 'final') + '?v=' + encodeURIComponent(output + (last ? '|' + last.id : '')), false);
      // Fits the window whatever the frame's shape: a tall 9:16 output is as
      // high as the window leaves room for, with its buttons below in view.
      v.className = 'mx-auto block rounded-lg bg-black';
      v.style.maxWidth = '100%';
      v.style.maxHeight = '60vh';
      const info = el('p', 'text-sm text-slate-500', '正在读取成片信息…');
      info.dataset.longOutputInfo = 'true';
      v.addEventListener('loadedmetadata', () => {
        info.textContent = `${kit.formatDuration(v.duration)} · ${v.videoWidth} × ${v.videoHeight}`;
      });
      const row = el('div', 'flex flex-wrap gap-2');
      row.append(button('导出 MP4', () => exportOutput(s), 'primary'), button('加入批量发布', () => publish(s)),
        button('打开文件夹', () => ctx.api().OpenLongVideoOutputFolder(s.id)), planEdits(s).guard(button('重新合成', () => compose(s))));
      wrap.append(planEdits(s).note(), v, info, row);
    } else {
      wrap.append(el('p', 'font-medium', '还没有成片'), el('p', 'text-sm text-slate-500', '每个分镜都放入视频后，就可以合成。'));
      if (stages.compose.state === 'ready') wrap.appendChild(button('合成成片', () => compose(s), 'primary'));
    }
    if (last && last.status === 'failed') {
      const e = el('p', 'text-sm text-rose-600 dark:text-rose-400');
      e.textContent = '上次合成失败：' + (composeFailure(w) || '未知原因');
      wrap.appendChild(e);
    }
    return wrap;
  }

  return { renderLibrary, create, open, library };
}
