// The steps a user takes on a project page: tabs, files, prompts, the
// compose and the export, auto mode, the name, going back and deleting.
import { readErrorMessage } from '../../frame/main.js';
import { dropEdits, formWork } from '../../shared/edits.js';
import { FINISHED, inputsKey, isCreationVideo, isReplacement, kindOf, PROMPTS_RUNNING, storeMode } from './rules.js';

export async function afterChange(view, fn) {
  if (!(await view.flush())) return;
  await fn();
  if (!view.st) return;
  await view.reread();
  view.paint();
}

export async function showTab(view, key) {
  await view.flush();
  if (!view.st) return;
  view.st.tab = key;
  view.paint(true);
}

export async function chooseFile(view, slot) {
  const { ctx } = view;
  if (!(await view.flush())) return;
  if (await ctx.api().ChooseStudioFile(view.st.id, slot)) {
    await view.reread();
    view.paint();
  }
}

// The prompt step; true when a batch was written.
export async function writePrompts(view) {
  const { ctx } = view;
  if (!(await view.flush())) return false;
  const cur = view.st;
  cur.live.prompts = { state: 'run', note: PROMPTS_RUNNING, progress: 0.3 };
  view.paint();
  try {
    await ctx.api().GenerateStudioPrompts(cur.id);
    cur.live.prompts = null;
    cur.edits.clear();
    if (view.st !== cur) return true;
    await view.reread();
    view.paint();
    return true;
  } catch (err) {
    // Refused because the prompts are being written from another tab: the
    // stage shows that writing, not a failure of this one.
    const refused = view.st === cur && (await ctx.kit.refusedWhileRunning(async () => {
      await view.reread();
      return view.st.detail.prompts_running ? [readErrorMessage(err)] : [];
    }));
    cur.live.prompts = refused ? null : { state: 'error', note: readErrorMessage(err) };
    if (view.st === cur) view.paint();
    ctx.toast(err);
    return false;
  }
}

export async function prepareMaterials(view) {
  const { ctx } = view;
  if (!(await view.flush())) return;
  const folder = await ctx.api().PrepareStudioMaterials(view.st.id);
  ctx.toast('素材已放进文件夹：' + folder);
}

export async function compose(view) {
  const { ctx } = view;
  await view.afterChange(() => ctx.api().ComposeStudioReplacement(view.st.id));
}

export async function exportResult(view) {
  const { ctx } = view;
  if (!(await view.flush())) return;
  const path = await ctx.api().ExportStudioResult(view.st.id);
  if (!path) return;
  ctx.toast('已导出：' + path);
  if (!isReplacement(view.st.detail.project.category)) {
    await view.reread();
    view.paint();
  }
}

// Auto mode: the prompts when they can be written, then the materials and
// Doubao with the first prompt.
export async function runAuto(view) {
  const { ctx } = view;
  if (!view.st || view.st.mode !== 'auto' || view.st.auto) return;
  const cur = view.st;
  cur.auto = true;
  view.paint();
  try {
    const kind = kindOf(cur.detail);
    let stages = view.stagesOf();
    const keys = kind.stages.map(([k]) => k);
    const before = keys.slice(0, keys.indexOf('prompts'));
    if (stages.prompts.state === 'ready' && before.every((k) => FINISHED.includes(stages[k].state))) {
      if (!(await view.writePrompts())) return;
    }
    if (view.st !== cur || cur.mode !== 'auto') return;
    stages = view.stagesOf();
    if (stages.prompts.state !== 'done' || stages.generate.state !== 'ready') return;
    try {
      await view.prepareMaterials();
    } catch (err) {
      ctx.toast(err);
    }
    if (view.st !== cur) return;
    await view.showTab('generate');
    try {
      await view.sendToDoubao();
    } catch (err) {
      ctx.toast(err);
    }
  } finally {
    cur.auto = false;
    if (view.st === cur) view.paint();
  }
}

// Auto-compose: once per selected clip, then the result tab.
export async function autoCompose(view) {
  const { ctx } = view;
  if (!view.st || view.st.mode !== 'auto' || !isReplacement(view.st.detail.project.category)) return;
  const doc = view.st.detail.document || {};
  if (!doc.selected || view.st.composedFor.has(doc.selected)) return;
  if (view.stagesOf().compose.state !== 'ready') return;
  const cur = view.st;
  cur.composedFor.add(doc.selected);
  try {
    await ctx.api().ComposeStudioReplacement(cur.id);
  } catch (err) {
    ctx.toast(err);
    return;
  }
  if (view.st !== cur) return;
  await view.reread().catch(() => {});
  cur.tab = 'result';
  view.paint(true);
}

export async function setMode(view, mode) {
  if (!view.st || view.st.mode === mode) return;
  view.st.mode = mode;
  storeMode(view.st.id, mode);
  view.paint();
  if (mode === 'auto') {
    await view.runAuto();
    await view.autoCompose();
  }
}

export async function rename(view) {
  const { ctx } = view;
  const current = view.st.detail.project;
  const { wrap, input } = ctx.field('项目名称', current.title);
  input.maxLength = 80;
  const ok = await ctx.dialog('修改项目名称', wrap, [
    { text: '取消', value: false, kind: 'secondary' },
    { text: '保存', value: true, kind: 'primary' },
  ]).finally(formWork([input]));
  if (!ok) return;
  const title = input.value.trim();
  if (!title) throw new Error('请填写项目名称');
  // The name alone: the program puts it onto the project as stored now.
  await ctx.api().UpdateProject({ id: current.id, title });
  await view.reread();
  view.paint();
}

export async function back(view, detail) {
  const { ctx } = view;
  if (isCreationVideo(detail)) return ctx.route('creation-video');
  const category = detail.project.category;
  if (await ctx.route(category)) return true;
  return ctx.route('home');
}

export async function remove(view) {
  const { ctx } = view;
  const detail = view.st.detail;
  const kind = (detail.kind || {}).name || kindOf(detail).name;
  if (!(await ctx.confirm('删除' + kind + '项目', '将删除这个项目的素材、视频和成片。', { destructive: true }))) return;
  await ctx.api().DeleteProject(view.st.id);
  view.st.edits.clear();
  dropEdits(inputsKey(view.st.id));
  await ctx.refreshStats();
  if (isCreationVideo(detail)) ctx.route('works');
  else view.back(detail);
}
