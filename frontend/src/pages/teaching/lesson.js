// A lesson of the course: its four steps (the storyboard read, the assets
// made, the shots made on the comic-drama page, the episode checked and
// exported), the guide of the step shown and the stage's record.
import { readErrorMessage } from '../../frame/main.js';
import { CHANGED_SINCE_READ } from '../../shared/edits.js';
import { GUIDES, KINDS, STAGES, STEPS, teachingProgress } from './course.js';
import { button, refresh, workbench } from './actions.js';
import { assetPanel, jobButton, saveImageButton } from './assets.js';

// The lesson shown: the way back, its title, the bar of its steps, the
// guide of the step shown and the step's own part.
export function lesson(teach, box) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const d = s.active;
  const doc = d.document || {};
  const t = doc.teaching || {};
  const info = STAGES[t.stage];
  const prog = teachingProgress(doc);
  const ep = (doc.episodes || [])[0] || { number: 1, shots: [] };
  const back = button(teach, '返回练习列表', () => {
    s.active = null;
  });
  back.classList.add('ml-2', 'mt-3');
  box.appendChild(back);
  box.appendChild(el('h3', 'mt-4 text-lg font-semibold', d.project.title));
  box.appendChild(el('div', 'text-sm text-slate-500', info.title + (t.example ? ' · 流程示例' : '')));
  const steps = el('div', 'mt-3 flex flex-wrap gap-2');
  STEPS.forEach((name, i) => {
    const b = button(teach, `${i + 1} ${name}`, () => {
      s.step = i;
    }, s.step === i ? 'primary' : 'secondary', i > prog.reachable);
    steps.appendChild(b);
  });
  box.appendChild(steps);
  const guide = el('div', 'teaching-guide mt-3 rounded-xl bg-slate-50 p-3 text-sm dark:bg-ink-800');
  const switcher = el('div', 'flex gap-2');
  for (const [key, label] of [['general', '通用方法'], ['workbench', '工作台操作']]) {
    const b = jobButton(label, () => {
      s.guide = key;
      teach.paint();
    }, s.guide === key ? 'primary' : 'secondary');
    b.setAttribute('aria-pressed', String(s.guide === key));
    switcher.appendChild(b);
  }
  guide.append(switcher, el('p', 'teaching-guide-text mt-2 text-slate-600 dark:text-slate-300', GUIDES[s.guide][s.step]));
  box.appendChild(guide);
  const body = el('div', 'mt-4 space-y-3');
  const shown = { d, t, info, prog, ep };
  if (s.step === 0) readStep(teach, body, shown);
  else if (s.step === 1) assetStep(teach, body, shown);
  else if (s.step === 2) shotsStep(teach, body, shown);
  else finalStep(teach, body, shown);
  box.appendChild(body);
}

// 读平台分镜: the target, the script and storyboard, the course materials.
function readStep(teach, body, shown) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const { d, t, info, ep } = shown;
  body.appendChild(el('p', '', info.target));
  const fold = document.createElement('details');
  fold.appendChild(el('summary', 'cursor-pointer text-sm', `查看剧本和 ${(ep.shots || []).length} 个分镜`));
  fold.appendChild(el('pre', 'mt-2 whitespace-pre-wrap text-sm', ep.script || ''));
  (ep.shots || []).forEach((sh, i) => {
    const parts = [String(i + 1), `${sh.duration_seconds} 秒`, sh.scene || ''];
    if (sh.line) parts.push(sh.line);
    fold.appendChild(el('div', 'mt-2 text-sm font-medium', parts.join(' · ')));
    fold.appendChild(el('div', 'text-sm text-slate-500', sh.prompt || ''));
  });
  body.appendChild(fold);
  for (const m of t.materials || []) {
    body.appendChild(button(teach, '下载 ' + m, async () => {
      const p = await ctx.api().DownloadTeachingMaterial(d.project.id, m);
      if (p) s.status = '课程素材已保存。';
    }));
  }
  body.appendChild(button(teach, '开始制作资产', () => {
    s.step = 1;
  }, 'primary'));
}

// 生成人物与环境资产: one panel per kind of asset.
function assetStep(teach, body, shown) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const { d, prog } = shown;
  const grid = el('div', 'grid grid-cols-2 gap-4');
  for (const k of KINDS) grid.appendChild(assetPanel(teach, d, k));
  body.appendChild(grid);
  body.appendChild(el('p', 'text-sm', `已采用 ${prog.assets}/2 类资产`));
  body.appendChild(button(teach, '下一步，制作镜头', () => {
    s.step = 2;
  }, 'primary', prog.assets < 2));
}

// 按分镜制作镜头: the shots are made on the comic-drama project page.
function shotsStep(teach, body, shown) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const { d, t, prog } = shown;
  body.appendChild(el('p', '', `已完成 ${prog.clips}/${prog.parts} 段镜头视频。`));
  for (const k of KINDS) ((t[k.key] || {}).images || []).forEach((img, i) => body.appendChild(saveImageButton(teach, d, k, i, img)));
  body.appendChild(button(teach, '打开镜头工作台', () => workbench(d.project.id), 'primary'));
  body.appendChild(button(teach, '刷新镜头进度', () => refresh(teach)));
  body.appendChild(button(teach, '下一步，合成成片', () => {
    s.step = 3;
  }, 'primary', !prog.allClips));
}

// 检查并导出成片: the episode composed, checked and exported.
function finalStep(teach, body, shown) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const { d, t, info, prog, ep } = shown;
  const job = d.job || {};
  body.appendChild(el('p', '', info.check));
  if (job.running) {
    body.appendChild(el('p', 'text-sm', job.message || '正在合成视频'));
    body.appendChild(button(teach, '刷新合成进度', () => refresh(teach)));
  }
  if (job.error) body.appendChild(el('p', 'text-sm text-rose-600', job.error));
  if (prog.current) {
    const v = document.createElement('video');
    v.controls = true;
    v.className = 'max-h-96 rounded-xl';
    v.src = ctx.media(d.project.id, 'hot-episode', String(ep.number)) + '?version=' + encodeURIComponent(ep.output);
    body.appendChild(v);
    body.appendChild(button(teach, '导出成片', async () => {
      const p = await ctx.api().ExportHotDramaEpisode(d.project.id, ep.number);
      if (p) s.status = '成片已保存。';
    }, 'primary'));
  } else {
    body.appendChild(button(teach, ep.output ? '镜头已更新，重新合成' : '合成成片', async () => {
      await ctx.api().ComposeHotDramaEpisode(d.project.id, ep.number, true);
      await refresh(teach);
      s.status = '已提交合成，可以刷新进度查看结果。';
    }, 'primary', !!job.running || !prog.allClips));
  }
  body.appendChild(button(teach, '返回镜头工作台修改', () => workbench(d.project.id)));
  if (t.stage === 3) decisionsRecord(teach, body, shown);
  if (prog.complete) {
    body.appendChild(el('p', 'font-semibold text-emerald-600', info.done));
    body.appendChild(button(teach, '沿用本项目自由制作', () => workbench(d.project.id)));
  }
}

// The third stage's 制作记录, saved beside the record it was begun from.
function decisionsRecord(teach, body, shown) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const { d, t } = shown;
  const area = document.createElement('textarea');
  area.className = 'design-input h-28';
  area.maxLength = 2000;
  area.placeholder = '记下资产取舍、节奏调整和一次镜头返工的原因及结果。';
  const id = d.project.id;
  area.value = s.decisions[id] !== undefined ? s.decisions[id] : t.decisions || '';
  // The record the typing began from goes with it: one another tab
  // saved since is not overwritten (refused, the typing kept; saved
  // again, it goes over).
  area.addEventListener('input', () => {
    if (s.decisionsFrom[id] === undefined) s.decisionsFrom[id] = t.decisions || '';
    s.decisions[id] = area.value;
  });
  area.id = 'teaching-decisions';
  const caption = el('label', 'block text-sm', '制作记录');
  caption.htmlFor = area.id;
  body.appendChild(caption);
  body.appendChild(area);
  body.appendChild(button(teach, '保存制作记录', async () => {
    const change = { text: s.decisions[id] ?? area.value, from: s.decisionsFrom[id] ?? (t.decisions || '') };
    try {
      s.active.document = await ctx.api().SaveTeachingDecisions(id, change);
    } catch (err) {
      if (readErrorMessage(err) === CHANGED_SINCE_READ) {
        const fresh = await ctx.api().GetHotDrama(id).catch(() => null);
        const now = fresh && fresh.document && fresh.document.teaching;
        if (now) {
          s.decisions[id] = change.text;
          s.decisionsFrom[id] = now.decisions || '';
          if (s.active && s.active.project.id === id) s.active = fresh;
        }
      }
      throw err;
    }
    delete s.decisions[id];
    delete s.decisionsFrom[id];
    s.status = '制作记录已保存。';
  }));
}
