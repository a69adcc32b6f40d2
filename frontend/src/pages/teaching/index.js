// The teaching page: the entrance to comic-drama work. A learner follows a
// course through four steps (read the storyboard, make character and scene
// assets, make the shots, check and export), or starts a free-practice
// project that opens straight in the comic-drama project page.
import {
  createDraft,
  confirmPrompt,
  createImageJob,
  updateImageJob,
  encodeImageReference,
  imageBudget,
  jobFinished,
  imageTaskProgress,
  paintCreationProgress,
} from '../creation/index.js';
import { getGoApp, readErrorMessage } from '../../frame/main.js';
import { CHANGED_SINCE_READ } from '../../shared/edits.js';

const STAGES = {
  1: { title: '第一阶段 · 一段对话', target: '完成一段完整的对话。练习用参考图做资产，按分镜制作并导出。', check: '对白完整，听得清或看得懂字幕，画面能分辨双方是同一场对话。', done: '已完成一段对话。' },
  2: { title: '第二阶段 · 一个小故事', target: '完成有起因、发展和结尾的小剧情。用配套素材练习多镜头的人物、场景和动作衔接。', check: '故事从起因讲到结尾，镜头切换后人物、场景、动作能接得上，配套素材用于对应情节。', done: '已完成一个小故事。' },
  3: { title: '第三阶段 · 独立完成一集', target: '按完整分镜完成一集包含换场和情绪变化的短漫剧。独立决定资产取舍、镜头衔接和节奏，并重做至少一个问题镜头。', check: '作品能独立看懂，有清楚的换场和情绪推进，转场、声音和字幕服务于剧情。制作记录能说明资产取舍、节奏调整和返工前后的区别。', done: '已完成一集漫剧，并保存制作记录。' },
};
const STEPS = ['读平台分镜', '生成人物与环境资产', '按分镜制作镜头', '检查并导出成片'];
const KINDS = [
  { key: 'character', name: '人物', role: 'subject', prompt: '根据参考图生成可复用的漫剧人物资产图。覆盖分镜涉及的人物，区分不同角色，保留人物脸型、发型和服装，干净背景。' },
  { key: 'scene', name: '环境', role: 'composition', prompt: '根据参考图生成可复用的漫剧环境资产图。保留场景结构、主要道具、方位和光线，画面中不添加人物。' },
];
// The guide sentence of each step, as general craft and as the buttons to use.
export const GUIDES = {
  general: [
    '先把整个故事和全部分镜读一遍，弄清楚每个镜头里是谁、在哪里、做什么，再开始动手。',
    '人物图要检查脸型、发型和服装是否前后一致；环境图要检查方位、固定物件和光线是否符合分镜。',
    '按分镜一个镜头一个镜头地做，每做完一段就和前后的镜头连起来看，检查动作和画面接不接得上。',
    '从头到尾完整看一遍成片，哪个镜头有问题就只重做那一个，再重新合成。',
  ],
  workbench: [
    '展开下面的剧本和分镜逐个阅读，课程素材可以点「下载」保存到本机。',
    '为人物和环境分别选择参考图，修改资产提示词后点「确认提示词并生成」，满意就点「采用为资产」。',
    '先保存采用的资产图，再点「打开镜头工作台」逐个镜头出片：在豆包里添加资产图生成，或导入本地视频。',
    '在本页检查镜头后点「合成成片」；需要返工就点「返回镜头工作台修改」重做镜头，再回来重新合成。',
  ],
};
const JOB_POLL_MS = 2000;
const IMAGE_PURPOSE = 'design-image';

// The lesson's parts, clips, adopted kinds, whether the output is current,
// the step it may reach and whether it is complete.
export function teachingProgress(doc) {
  const ep = ((doc && doc.episodes) || [])[0];
  const parts = ep ? ((ep.segments || []).length ? ep.segments : ep.shots || []) : [];
  const clips = parts.filter((p) => p.clip_asset_id).length;
  const t = (doc && doc.teaching) || {};
  const assets = KINDS.filter((k) => ((t[k.key] || {}).images || []).length > 0).length;
  const allClips = parts.length > 0 && clips === parts.length;
  let current = false;
  if (ep && ep.output && allClips) {
    const key = String(ep.output_key || '').split('|').slice(1).join('|');
    current = key === parts.map((p) => `${p.id}=${p.clip_asset_id}`).join('|');
  }
  const reachable = assets < 2 ? 1 : !allClips ? 2 : 3;
  const complete = assets === 2 && current && (t.stage !== 3 || String(t.decisions || '').trim() !== '');
  return { parts: parts.length, clips, assets, current, reachable, complete, allClips };
}

export function createTeaching(ctx) {
  const s = { mode: 'portal', projects: [], active: null, step: 0, guide: 'workbench', busy: false, resume: '', title: '', decisions: {},
    decisionsFrom: {}, prompts: {}, jobs: new Map(), status: '', statusError: false };
  const page = () => document.getElementById('page-creation-teaching');
  const el = ctx.el;

  async function act(fn) {
    if (s.busy) return;
    s.busy = true;
    s.status = '';
    s.statusError = false;
    paint();
    try {
      if (!getGoApp()) throw new Error('桌面工作台接口暂不可用');
      await fn();
    } catch (e) {
      s.status = readErrorMessage(e);
      s.statusError = true;
    } finally {
      s.busy = false;
      paint();
    }
  }

  function button(text, fn, kind = 'secondary', disabled = false) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = kind === 'primary' ? 'design-button-primary' : 'design-button-secondary';
    b.textContent = text;
    b.disabled = s.busy || disabled;
    b.addEventListener('click', () => act(fn));
    return b;
  }

  async function refresh() {
    s.projects = (await ctx.api().ListTeachingProjects()) || [];
    if (s.active) {
      const id = s.active.project.id;
      if (s.projects.some((p) => p.project.id === id)) s.active = await ctx.api().GetHotDrama(id);
      else s.active = null;
    }
  }

  async function openLesson(id, fresh) {
    const detail = await ctx.api().GetHotDrama(id);
    const t = (detail.document || {}).teaching;
    if (!t || t.stage < 1 || t.stage > 3) throw new Error('找不到课程进度');
    s.active = detail;
    s.mode = 'guided';
    const any = KINDS.some((k) => ((t[k.key] || {}).images || []).length || ((t[k.key] || {}).reference_ids || []).length);
    s.step = fresh || !any ? 0 : teachingProgress(detail.document).reachable;
  }

  const workbench = (id) => window.TavioHot && window.TavioHot.open(id, 'creation-teaching');

  function headingOf() {
    if (s.mode === 'free') return ['开始一个新的故事', '给项目起个名字，添加角色、场景和镜头。'];
    if (s.mode === 'guided') return ['跟着学，做出自己的作品', '平台提供课程分镜，你准备人物和环境参考图。'];
    return ['以你的方式，开始一个故事。', '刚开始学，或已经会做，都有适合你的入口。'];
  }

  function portal(box) {
    const grid = el('div', 'mt-6 grid grid-cols-2 gap-4');
    const card = (title, note, mode) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'home-card';
      b.append(el('span', 'home-card-title', title), el('span', 'home-card-note', note));
      b.addEventListener('click', () => {
        s.mode = mode;
        paint();
      });
      return b;
    };
    grid.append(card('跟着学', '按平台课程一步步完成作品', 'guided'), card('自由制作', '直接开始自己的漫剧项目', 'free'));
    box.appendChild(grid);
  }

  function freeMode(box) {
    const form = el('div', 'mt-6 space-y-3 rounded-2xl border border-slate-200 p-5 dark:border-slate-800');
    form.appendChild(el('h3', 'font-semibold', '创建漫剧项目'));
    const name = ctx.field('项目名称', s.title, (v) => (s.title = v));
    name.input.maxLength = 60;
    name.input.placeholder = '项目名称';
    form.appendChild(name.wrap);
    form.appendChild(button('创建并进入工作台', async () => {
      const p = await ctx.api().CreateFreeDrama(s.title);
      s.title = '';
      await refresh();
      await workbench(p.id);
    }, 'primary'));
    box.appendChild(form);
    const own = s.projects.filter((p) => !p.stage);
    box.appendChild(el('h3', 'mt-6 font-semibold', '我的漫剧项目'));
    if (!own.length) box.appendChild(el('p', 'text-sm text-slate-500', '创建项目后可在这里继续制作。'));
    const row = el('div', 'mt-2 flex flex-wrap gap-2');
    for (const p of own) row.appendChild(button(p.project.title, () => workbench(p.project.id)));
    box.appendChild(row);
  }

  function courseList(box) {
    for (const stage of [1, 2, 3]) {
      const info = STAGES[stage];
      const card = el('div', 'mt-4 rounded-2xl border border-slate-200 p-5 dark:border-slate-800');
      card.append(el('h3', 'font-semibold', info.title), el('p', 'mt-1 text-sm text-slate-500', info.target));
      const mine = s.projects.filter((p) => p.stage === stage);
      const row = el('div', 'mt-3 flex flex-wrap gap-2');
      for (const p of mine) row.appendChild(button(p.project.title, () => openLesson(p.project.id, false)));
      if (!mine.length && stage === 1) {
        row.appendChild(button('查看练习', async () => {
          const p = await ctx.api().StartTeachingExample();
          await openLesson(p.id, true);
          await refresh();
        }, 'primary'));
      } else if (!mine.length) {
        row.appendChild(el('span', 'text-sm text-slate-400', '等待载入正式课程包。'));
      }
      card.appendChild(row);
      box.appendChild(card);
    }
    box.appendChild(el('div', 'mt-4'));
    box.lastChild.appendChild(button('载入平台课程包', async () => {
      const p = await ctx.api().ImportTeachingCourse();
      if (p) {
        await openLesson(p.id, true);
        await refresh();
      }
    }));
  }

  function saveImageButton(doc, kind, index, img) {
    return button(`保存${kind.name}资产 ${index + 1}`, async () => {
      const path = await ctx.api().DownloadTeachingImage(doc.project.id, kind.key, img.asset_id);
      if (path) s.status = '资产图已保存。';
    });
  }

  // ---- asset image jobs ----

  const jobKey = (projectID, kind) => projectID + '/' + kind.key;

  // Each reference is fetched from its local address and encoded within the upload budget.
  async function encodeReferences(urls) {
    const budget = imageBudget(urls.length);
    const out = [];
    for (const url of urls) {
      let file;
      try {
        const res = await fetch(url, { cache: 'no-store' });
        if (!res.ok) throw new Error(String(res.status));
        const blob = await res.blob();
        file = new File([blob], url.split('/').pop() || 'reference', { type: blob.type });
      } catch (e) {
        throw new Error('参考图已不可用，请重新选择');
      }
      out.push(await encodeImageReference(file, budget));
    }
    return out;
  }

  function lessonShown(projectID) {
    return s.mode === 'guided' && s.active && s.active.project.id === projectID && s.step === 1;
  }

  async function runJob(projectID, kind, job) {
    const key = jobKey(projectID, kind);
    if (s.jobs.get(key) !== job || job.updating || jobFinished(job)) return;
    const submitted = !!job.taskNo;
    let api;
    try {
      api = ctx.api();
    } catch (e) {
      job.error = readErrorMessage(e);
      if (lessonShown(projectID)) paint();
      return;
    }
    const step = updateImageJob(job, api, encodeReferences);
    if (!submitted && lessonShown(projectID)) paint();
    await step;
    if (s.jobs.get(key) !== job) return;
    if ((!submitted || job.error || jobFinished(job)) && lessonShown(projectID)) paint();
    if (job.taskNo && !job.error && !jobFinished(job)) {
      setTimeout(() => runJob(projectID, kind, job), JOB_POLL_MS);
    }
  }

  function generate(detail, kind) {
    const id = detail.project.id;
    const key = jobKey(id, kind);
    const rec = (detail.document.teaching || {})[kind.key] || {};
    const refs = (rec.reference_ids || []).slice();
    const prompt = String(s.prompts[key] ?? kind.prompt).trim();
    if (!prompt) {
      s.status = '请填写资产提示词。';
      s.statusError = true;
      paint();
      return;
    }
    const draft = createDraft('image', { id: IMAGE_PURPOSE, roles: [{ id: kind.role, label: kind.name + '参考图' }] });
    draft.prompt = prompt;
    draft.references = refs.map((r) => {
      const url = ctx.media(id, 'asset', r);
      return { file: url, url, role: kind.role };
    });
    const problem = confirmPrompt(draft);
    if (problem) {
      s.status = problem;
      s.statusError = true;
      paint();
      return;
    }
    let job;
    try {
      job = createImageJob(draft);
      if (!job.key) throw new Error('no key');
    } catch (e) {
      s.status = '无法提交生图任务。';
      s.statusError = true;
      paint();
      return;
    }
    job.refs = refs;
    job.adopted = false;
    s.jobs.set(key, job);
    s.status = '';
    runJob(id, kind, job);
  }

  function jobButton(text, fn, kind = 'secondary', disabled = false) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = kind === 'primary' ? 'design-button-primary' : 'design-button-secondary';
    b.textContent = text;
    b.disabled = disabled;
    b.addEventListener('click', fn);
    return b;
  }

  function picture(src, className) {
    const img = document.createElement('img');
    img.className = className;
    img.alt = '';
    img.src = src;
    img.addEventListener('error', () => img.replaceWith(el('span', 'text-xs text-slate-400', '预览暂不可用，可刷新后重试')));
    return img;
  }

  function assetPanel(detail, kind) {
    const id = detail.project.id;
    const key = jobKey(id, kind);
    const rec = (detail.document.teaching || {})[kind.key] || {};
    const job = s.jobs.get(key) || null;
    const unfinished = !!job && !jobFinished(job);
    const panel = el('div', 'teaching-asset space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    panel.dataset.kind = kind.key;
    panel.appendChild(el('h4', 'font-semibold', kind.name + '资产'));
    const refs = rec.reference_ids || [];
    const pics = el('div', 'flex flex-wrap gap-2');
    for (const r of refs) pics.appendChild(picture(ctx.media(id, 'asset', r), 'h-20 w-20 rounded-lg object-cover'));
    panel.appendChild(pics);
    const choose = panel.appendChild(button(refs.length ? '更换参考图' : '选择参考图', async () => {
      const doc = await ctx.api().ChooseTeachingReferences(id, kind.key);
      if (doc) {
        s.active.document = doc;
        s.jobs.delete(key);
        s.status = '参考图已保存，可以生成新资产。';
      }
    }, 'secondary', !!job && (job.updating || (!!job.taskNo && unfinished))));
    choose.dataset.focusKey = 'references:' + kind.key;
    (rec.images || []).forEach((img, i) => {
      const row = el('div', 'flex items-center gap-2');
      row.appendChild(el('span', 'text-sm', `已采用 · ${kind.name}资产 ${i + 1}`));
      row.append(picture(ctx.media(id, 'asset', img.asset_id), 'h-16 w-16 rounded-lg object-cover'), saveImageButton(detail, kind, i, img));
      panel.appendChild(row);
    });
    if (!refs.length) return panel;

    const label = el('label', 'block text-sm');
    label.appendChild(el('span', 'mb-1 block text-slate-600 dark:text-slate-300', '资产提示词'));
    const area = document.createElement('textarea');
    area.className = 'design-input';
    area.rows = 3;
    area.value = s.prompts[key] ?? kind.prompt;
    area.addEventListener('input', () => {
      s.prompts[key] = area.value;
    });
    label.appendChild(area);
    panel.appendChild(label);
    panel.appendChild(jobButton(job && jobFinished(job) ? '重新生成' : '确认提示词并生成', () => generate(detail, kind), 'primary', s.busy || unfinished));
    if (!job) return panel;

    const rec2 = job.record || {};
    const progress = imageTaskProgress(job);
    if (unfinished && !job.error) {
      panel.appendChild(el('p', 'text-sm text-slate-600 dark:text-slate-300', '正在生成资产，可先查看其他步骤。'));
      const bar = el('div', 'creation-progress');
      bar.setAttribute('role', 'progressbar');
      paintCreationProgress(bar, progress);
      panel.appendChild(bar);
    }
    if (job.error) {
      const row = el('div', 'flex items-center gap-2');
      row.appendChild(el('p', 'text-sm text-rose-600', job.error));
      row.appendChild(jobButton(job.taskNo ? '查询进度' : '重试提交', () => runJob(id, kind, job), 'secondary', job.updating));
      panel.appendChild(row);
    } else if (rec2.error) {
      panel.appendChild(el('p', 'text-sm text-rose-600', rec2.error));
    } else if (jobFinished(job) && rec2.status !== 'succeeded') {
      panel.appendChild(el('p', 'text-sm text-rose-600', progress.text));
    }
    if (rec2.status === 'succeeded' && !job.adopted) {
      if (rec2.preview_url) panel.appendChild(picture(rec2.preview_url, 'teaching-preview max-h-64 rounded-xl'));
      panel.appendChild(button('采用为资产', async () => {
        s.active.document = await ctx.api().AcceptTeachingImage(id, kind.key, job.refs, job.taskNo);
        job.adopted = true;
        s.status = `已保存可用的${kind.name}资产。`;
      }, 'primary'));
    }
    return panel;
  }

  function lesson(box) {
    const d = s.active;
    const doc = d.document || {};
    const t = doc.teaching || {};
    const info = STAGES[t.stage];
    const prog = teachingProgress(doc);
    const ep = (doc.episodes || [])[0] || { number: 1, shots: [] };
    const back = button('返回练习列表', () => {
      s.active = null;
    });
    back.classList.add('ml-2', 'mt-3');
    box.appendChild(back);
    box.appendChild(el('h3', 'mt-4 text-lg font-semibold', d.project.title));
    box.appendChild(el('div', 'text-sm text-slate-500', info.title + (t.example ? ' · 流程示例' : '')));
    const steps = el('div', 'mt-3 flex flex-wrap gap-2');
    STEPS.forEach((name, i) => {
      const b = button(`${i + 1} ${name}`, () => {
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
        paint();
      }, s.guide === key ? 'primary' : 'secondary');
      b.setAttribute('aria-pressed', String(s.guide === key));
      switcher.appendChild(b);
    }
    guide.append(switcher, el('p', 'teaching-guide-text mt-2 text-slate-600 dark:text-slate-300', GUIDES[s.guide][s.step]));
    box.appendChild(guide);
    const body = el('div', 'mt-4 space-y-3');
    if (s.step === 0) {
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
        body.appendChild(button('下载 ' + m, async () => {
          const p = await ctx.api().DownloadTeachingMaterial(d.project.id, m);
          if (p) s.status = '课程素材已保存。';
        }));
      }
      body.appendChild(button('开始制作资产', () => {
        s.step = 1;
      }, 'primary'));
    } else if (s.step === 1) {
      const grid = el('div', 'grid grid-cols-2 gap-4');
      for (const k of KINDS) grid.appendChild(assetPanel(d, k));
      body.appendChild(grid);
      body.appendChild(el('p', 'text-sm', `已采用 ${prog.assets}/2 类资产`));
      body.appendChild(button('下一步，制作镜头', () => {
        s.step = 2;
      }, 'primary', prog.assets < 2));
    } else if (s.step === 2) {
      body.appendChild(el('p', '', `已完成 ${prog.clips}/${prog.parts} 段镜头视频。`));
      for (const k of KINDS) ((t[k.key] || {}).images || []).forEach((img, i) => body.appendChild(saveImageButton(d, k, i, img)));
      body.appendChild(button('打开镜头工作台', () => workbench(d.project.id), 'primary'));
      body.appendChild(button('刷新镜头进度', () => refresh()));
      body.appendChild(button('下一步，合成成片', () => {
        s.step = 3;
      }, 'primary', !prog.allClips));
    } else {
      const job = d.job || {};
      body.appendChild(el('p', '', info.check));
      if (job.running) {
        body.appendChild(el('p', 'text-sm', job.message || '正在合成视频'));
        body.appendChild(button('刷新合成进度', () => refresh()));
      }
      if (job.error) body.appendChild(el('p', 'text-sm text-rose-600', job.error));
      if (prog.current) {
        const v = document.createElement('video');
        v.controls = true;
        v.className = 'max-h-96 rounded-xl';
        v.src = ctx.media(d.project.id, 'hot-episode', String(ep.number)) + '?version=' + encodeURIComponent(ep.output);
        body.appendChild(v);
        body.appendChild(button('导出成片', async () => {
          const p = await ctx.api().ExportHotDramaEpisode(d.project.id, ep.number);
          if (p) s.status = '成片已保存。';
        }, 'primary'));
      } else {
        body.appendChild(button(ep.output ? '镜头已更新，重新合成' : '合成成片', async () => {
          await ctx.api().ComposeHotDramaEpisode(d.project.id, ep.number, true);
          await refresh();
          s.status = '已提交合成，可以刷新进度查看结果。';
        }, 'primary', !!job.running || !prog.allClips));
      }
      body.appendChild(button('返回镜头工作台修改', () => workbench(d.project.id)));
      if (t.stage === 3) {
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
        body.appendChild(button('保存制作记录', async () => {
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
      if (prog.complete) {
        body.appendChild(el('p', 'font-semibold text-emerald-600', info.done));
        body.appendChild(button('沿用本项目自由制作', () => workbench(d.project.id)));
      }
    }
    box.appendChild(body);
  }

  function paint() {
    const root = page();
    if (!root) return;
    const box = el('div', 'mx-auto max-w-6xl px-8 py-8');
    const [h, note] = headingOf();
    box.append(el('h2', 'text-2xl font-bold', h), el('p', 'mt-1 text-slate-500', note));
    if (s.mode !== 'portal') {
      const back = button('返回', () => {
        s.mode = 'portal';
        s.active = null;
      });
      back.classList.add('mt-3');
      box.appendChild(back);
    }
    if (s.status) box.appendChild(el('p', s.statusError ? 'mt-3 text-sm text-rose-600' : 'mt-3 text-sm text-emerald-600', s.status));
    if (s.mode === 'portal') portal(box);
    else if (s.mode === 'free') freeMode(box);
    else if (s.active) lesson(box);
    else courseList(box);
    root.replaceChildren(box);
  }

  return {
    open() {
      return act(async () => {
        await refresh();
        if (s.resume) {
          const id = s.resume;
          s.resume = '';
          await openLesson(id, false);
        }
      });
    },
    restore(projectID) {
      s.resume = projectID;
      s.mode = 'guided';
    },
  };
}
