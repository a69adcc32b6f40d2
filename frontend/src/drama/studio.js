// The studio page: the project page of a video made from a creation brief,
// with the prompt for Doubao, the embedded Doubao window placed over a slot of
// the page, the clips that came back, and the export of the chosen clip.
// The pure helpers below also serve the replacement kinds.
const ZOOM_KEY = 'tavio-doubao-zoom';
const TARGET = 'studio';
const POLL_MS = 2000;
const SAVE_DELAY_MS = 600;

// ---- pure helpers ----

export function isCreationVideo(detail) {
  const p = detail && detail.project;
  const items = (((detail && detail.document) || {}).prompts || {}).items || [];
  return !!p && p.category === 'img-to-video' && items.length > 0 && items[0].type === 'creation-video';
}

export function isReplacement(category) {
  return category === 'char-replace' || category === 'prod-replace';
}

function assetOf(detail, id) {
  if (!id) return null;
  return ((detail && detail.assets) || []).find((a) => a.id === id) || null;
}

// The document's ratio, else derived from the source, then the picture asset.
export function studioRatio(detail) {
  const doc = (detail && detail.document) || {};
  if (doc.ratio) return doc.ratio;
  for (const id of [doc.source_asset_id, doc.image_asset_id]) {
    const a = assetOf(detail, id);
    if (!a || !(a.width > 0) || !(a.height > 0)) continue;
    const r = a.width / a.height;
    if (r > 1.2) return '16:9';
    if (r < 0.85) return '9:16';
    return '1:1';
  }
  return '9:16';
}

// The seconds the video should last: the range for replacements, the wanted
// duration otherwise; 5 when unknown.
export function wantedSeconds(detail) {
  const doc = (detail && detail.document) || {};
  const category = ((detail && detail.project) || {}).category;
  if (isReplacement(category)) {
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    return has ? doc.end_seconds - doc.start_seconds : 5;
  }
  return doc.duration_seconds > 0 ? doc.duration_seconds : 5;
}

export function chosenPrompt(detail) {
  const doc = (detail && detail.document) || {};
  const items = (doc.prompts || {}).items || [];
  return items.find((i) => i.id === doc.chosen_prompt) || items[0] || null;
}

function shapeOf(ratio) {
  if (ratio === '16:9') return '横屏 16:9';
  if (ratio === '1:1') return '方形 1:1';
  return '竖屏 9:16';
}

// The text sent to Doubao: the prompt, a line break and the tail.
export function studioPromptText(detail, edited) {
  const item = chosenPrompt(detail);
  const text = String(edited !== undefined && edited !== null ? edited : (item && item.prompt) || '').trim();
  const shape = shapeOf(studioRatio(detail));
  const length = Math.max(1, Math.round(wantedSeconds(detail)));
  const category = ((detail && detail.project) || {}).category;
  const tail = isReplacement(category)
    ? `画幅 ${shape}，视频约 ${length} 秒，保持原视频的动作、镜头和节奏，画面连贯，不要字幕和水印。`
    : `${shape}，视频约 ${length} 秒，画面连贯自然，不要字幕和水印。`;
  return text ? text + '\n' + tail : tail;
}

const one = (n) => Number(n).toFixed(1);

// The stage states of the detail: {key: {state, note, progress?}}.
export function deriveStudioStages(detail) {
  const doc = (detail && detail.document) || {};
  const project = (detail && detail.project) || {};
  const replacement = isReplacement(project.category);
  const clips = doc.clips || [];
  const batch = doc.prompts && (doc.prompts.items || []).length ? doc.prompts : null;
  const out = {};
  const picture = !!doc.image_asset_id;
  const source = !!doc.source_asset_id;
  if (replacement) {
    if (picture && source) out.material = { state: 'done', note: '原视频和参考图已就绪' };
    else out.material = { state: 'ready', note: picture ? '还差原视频' : source ? '还差参考图' : '导入原视频和参考图' };
    const has = typeof doc.start_seconds === 'number' && typeof doc.end_seconds === 'number';
    if (out.material.state !== 'done') out.range = { state: 'wait', note: '素材就绪后选择区间' };
    else if (has && String(doc.target || '').trim())
      out.range = {
        state: 'done',
        note: `${one(doc.start_seconds)} – ${one(doc.end_seconds)} 秒 · 共 ${one(doc.end_seconds - doc.start_seconds)} 秒`,
      };
    else out.range = { state: 'ready', note: typeof doc.start_seconds === 'number' ? '还差替换目标的描述' : '选出要替换的一段' };
  } else {
    out.material = picture ? { state: 'done', note: '图片已选择' } : { state: 'ready', note: '选择一张图片' };
  }
  const canWrite = replacement ? out.range.state === 'done' : out.material.state === 'done';
  if (!canWrite) out.prompts = { state: 'wait', note: replacement ? '设置好区间后可写提示词' : '选好图片后可写提示词' };
  else if (batch && detail.prompts_fresh) out.prompts = { state: 'done', note: `${batch.items.length} 种提示词` };
  else out.prompts = { state: 'ready', note: batch ? '素材有变化，建议重新生成' : '' };
  if (out.prompts.state === 'wait') out.generate = { state: 'wait', note: '先完成前面的步骤' };
  else if (clips.length) out.generate = { state: 'done', note: `已有 ${clips.length} 个视频` };
  else out.generate = { state: 'ready', note: batch ? '还没有生成视频' : '可以先让 AI 写提示词' };
  if (replacement) {
    const job = detail.job || {};
    if (!clips.length) out.compose = { state: 'wait', note: '生成视频后可合成' };
    else if (job.running) out.compose = { state: 'run', note: job.message || '正在合成…', progress: job.progress || 0.1 };
    else if (job.error) out.compose = { state: 'error', note: job.error };
    else if (detail.result_fresh) out.compose = { state: 'done', note: '成片已生成' };
    else if (project.output_path) out.compose = { state: 'ready', note: '视频或区间有更新，可以重新合成' };
    else out.compose = { state: 'ready', note: '可以合成成片' };
  } else if (!clips.length) out.result = { state: 'wait', note: '生成视频后可导出' };
  else if (project.status === '已出片') out.result = { state: 'done', note: '已导出' };
  else out.result = { state: 'ready', note: doc.selected ? '选好视频后导出' : '请先选择一个视频' };
  return out;
}

// The inputs the page saves, as the document holds them.
export function inputsOf(doc) {
  const d = doc || {};
  return {
    idea: d.idea || '',
    target: d.target || '',
    start_seconds: typeof d.start_seconds === 'number' ? d.start_seconds : null,
    end_seconds: typeof d.end_seconds === 'number' ? d.end_seconds : null,
    ratio: d.ratio || '',
    duration_seconds: d.duration_seconds || 0,
  };
}

// ---- the page ----

export function createStudio(ctx) {
  let st = null;
  let poller = null;
  let saveTimer = null;

  const root = () => document.getElementById('page-studio-home');
  const live = (epoch) => st && ctx.epoch === epoch && appState.currentView === 'studio-home';
  const text = (tag, cls, t) => ctx.el(tag, cls, t);

  function signature(detail) {
    const doc = detail.document || {};
    return JSON.stringify([detail.project.title, detail.project.status, doc.selected, doc.chosen_prompt,
      (doc.clips || []).map((c) => c.id), detail.job]);
  }

  async function reread() {
    st.detail = await ctx.api().GetStudioProject(st.id);
  }

  // Saves the form when it differs from the document (after any save in flight).
  async function flush() {
    if (!st) return;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = null;
    if (st.saving) await st.saving;
    if (!st) return;
    const want = JSON.stringify(st.form);
    if (want === JSON.stringify(inputsOf(st.detail.document))) return;
    st.saving = (async () => {
      await ctx.api().SaveStudioInputs(st.id, st.form);
      await reread();
    })();
    try {
      await st.saving;
    } finally {
      if (st) st.saving = null;
    }
  }

  function formChanged() {
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => flush().catch((e) => ctx.toast(e)), SAVE_DELAY_MS);
  }

  function hideAll() {
    const app = getGoApp();
    if (app && 'HideDramaBrowsers' in app) app.HideDramaBrowsers().catch(() => {});
  }

  async function placeOnce() {
    const app = getGoApp();
    if (!app || !('SetDramaBrowserBounds' in app) || !st) return;
    const slot = document.getElementById('studio-doubao-slot');
    const dialogOpen = !!document.querySelector('[data-frame-dialog]');
    if (appState.currentView !== 'studio-home' || st.tab !== 'generate' || !slot || dialogOpen) {
      hideAll();
      return;
    }
    await app.SetDramaBrowserBounds(st.id, TARGET, ctx.kit.slotBounds(slot)).catch(() => {});
  }

  const place = ctx.kit.oneAtATime(placeOnce);
  const onLayout = () => place();

  async function sendToDoubao() {
    const item = chosenPrompt(st.detail);
    const edited = item ? st.edits[item.id] : undefined;
    if (!item || !String(edited ?? item.prompt ?? '').trim()) throw new Error('还没有提示词，请先让 AI 写提示词');
    await flush();
    const message = studioPromptText(st.detail, edited);
    const app = ctx.api();
    const epoch = st.epoch;
    const state = await app.GetDramaBrowserState(st.id, TARGET);
    const fresh = !state || !state.open;
    if (fresh) {
      await app.OpenStudioDoubao(st.id);
      place();
    }
    await app.FillDoubaoPrompt(st.id, TARGET, message);
    if (fresh) {
      for (const delay of [3000, 6000]) {
        setTimeout(() => {
          if (live(epoch) && st.tab === 'generate') app.FillDoubaoPrompt(st.id, TARGET, message).catch(() => {});
        }, delay);
      }
      ctx.toast('豆包已打开，提示词会自动填进输入框，登录后点发送');
    } else {
      ctx.toast('提示词已填进豆包，点发送即可');
    }
  }

  async function setZoom(z) {
    const v = await ctx.api().SetDramaBrowserZoom(Math.round(Math.min(1.5, Math.max(0.5, z)) * 100) / 100);
    st.zoom = typeof v === 'number' ? v : z;
    try {
      localStorage.setItem(ZOOM_KEY, String(st.zoom));
    } catch (e) {
      // kept for this opening only
    }
    paint();
  }

  async function afterChange(fn) {
    await flush();
    await fn();
    await reread();
    paint();
  }

  function clipRow(clip) {
    const doc = st.detail.document;
    const row = text('div', 'flex items-center gap-3 rounded-xl border border-slate-200 p-2 dark:border-slate-800');
    const video = document.createElement('video');
    video.className = 'h-24 w-40 rounded bg-black';
    video.controls = true;
    video.preload = 'metadata';
    video.src = ctx.media(st.id, 'asset', clip.asset_id);
    row.appendChild(video);
    const chosen = doc.selected === clip.id;
    const pick = ctx.button(chosen ? '已选用' : '选用这个', () => afterChange(() => ctx.api().SelectStudioClip(st.id, clip.id)),
      chosen ? 'primary' : 'secondary');
    if (chosen) {
      pick.disabled = true;
      pick.dataset.unavailable = 'true';
    }
    row.appendChild(pick);
    row.appendChild(ctx.button('删除', async () => {
      if (!(await ctx.confirm('删除视频', '这个视频文件会被删除。'))) return;
      await afterChange(() => ctx.api().RemoveStudioClip(st.id, clip.id));
    }, 'danger'));
    return row;
  }

  function generateTab() {
    const detail = st.detail;
    const doc = detail.document || {};
    const items = (doc.prompts || {}).items || [];
    const item = chosenPrompt(detail);
    const box = text('div', 'mt-4 grid grid-cols-2 gap-4');
    const left = text('div', 'space-y-4');
    const creation = isCreationVideo(detail);
    const picture = !!doc.image_asset_id || (creation && (detail.assets || []).length > 0);
    const steps = creation
      ? [picture ? '打开参考图文件夹，按需将图片拖入豆包' : null, '发到豆包，点发送', '下载视频，自动回到这里'].filter((s) => s)
      : [isReplacement(detail.project.category) ? '打开素材文件夹，把参考图和片段拖进豆包' : '打开素材文件夹，把图片拖进豆包',
          '发到豆包，点发送', '下载视频，自动回到这里'];
    const panel = ctx.kit.promptPanel(ctx, {
      kicker: '提示词 · ' + ((item && item.title) || ''),
      title: doc.prompts && !detail.prompts_fresh && !creation ? '素材改过了，建议重新写' : '',
      text: item ? st.edits[item.id] ?? item.prompt : '',
      maxLength: 2400,
      change: (t) => {
        if (item) st.edits[item.id] = t;
      },
      send: () => sendToDoubao(),
      steps,
    });
    if (items.length > 1) {
      const other = text('div', 'mt-2 flex flex-wrap gap-2 text-sm');
      other.appendChild(text('span', 'text-slate-500', '换一种：'));
      for (const i of items.filter((x) => x !== item)) {
        other.appendChild(ctx.button(i.title || i.id, () => afterChange(() => ctx.api().SetStudioPrompt(st.id, i.id))));
      }
      panel.root.appendChild(other);
    }
    if (picture || !creation) {
      const extra = text('div', 'mt-3 flex flex-wrap gap-2');
      extra.appendChild(ctx.button(creation ? '打开参考图文件夹' : '打开素材文件夹', async () => {
        await flush();
        const folder = await ctx.api().PrepareStudioMaterials(st.id);
        ctx.toast('素材已放进文件夹：' + folder);
      }));
      panel.root.appendChild(extra);
    }
    left.appendChild(panel.root);

    const clips = doc.clips || [];
    const card = text('section', 'rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const head = text('div', 'flex items-center justify-between');
    head.appendChild(text('h4', 'font-semibold', '生成的视频 · ' + clips.length));
    head.appendChild(ctx.button('导入本地视频', async () => {
      await flush();
      if (await ctx.api().ChooseStudioFile(st.id, 'clip')) {
        await reread();
        paint();
      }
    }));
    card.appendChild(head);
    if (!clips.length) card.appendChild(text('p', 'mt-2 text-sm text-slate-500', '在豆包里下载视频后会出现在这里，也可以把视频文件拖到页面里。'));
    const list = text('div', 'mt-3 space-y-2');
    for (const c of clips) list.appendChild(clipRow(c));
    card.appendChild(list);
    card.appendChild(text('div', 'mt-3 rounded-xl border border-dashed border-slate-300 p-4 text-center text-sm text-slate-400', '把视频拖到这里'));
    left.appendChild(card);
    box.appendChild(left);

    const right = text('div', 'space-y-2');
    const bar = text('div', 'flex items-center gap-2 text-sm');
    bar.appendChild(text('span', 'font-semibold', '豆包'));
    bar.appendChild(ctx.button('−', () => setZoom(st.zoom - 0.05)));
    bar.appendChild(text('span', 'studio-zoom', `${Math.round(st.zoom * 100)}%`));
    bar.appendChild(ctx.button('+', () => setZoom(st.zoom + 0.05)));
    bar.appendChild(ctx.button('重置', () => setZoom(0.75)));
    right.appendChild(bar);
    const slot = text('div', 'grid h-[560px] place-items-center rounded-2xl border border-dashed border-slate-300 text-sm text-slate-400', '点「发到豆包」，豆包会在这里打开');
    slot.id = 'studio-doubao-slot';
    right.appendChild(slot);
    box.appendChild(right);
    return box;
  }

  function resultTab() {
    const doc = st.detail.document || {};
    const box = text('div', 'mt-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    const clips = doc.clips || [];
    const go = () => {
      st.tab = 'generate';
      paint();
    };
    if (!clips.length) {
      box.appendChild(text('p', 'text-slate-500', '还没有视频'));
      box.appendChild(ctx.button('去生成', go, 'primary'));
      return box;
    }
    const clip = clips.find((c) => c.id === doc.selected);
    if (!clip) {
      box.appendChild(text('p', 'text-slate-500', '请选择一个视频'));
      box.appendChild(ctx.button('去选择', go, 'primary'));
      return box;
    }
    const video = document.createElement('video');
    video.className = 'max-h-[520px] w-full rounded-xl bg-black';
    video.controls = true;
    video.src = ctx.media(st.id, 'asset', clip.asset_id);
    box.appendChild(video);
    const actions = text('div', 'mt-3 flex gap-2');
    actions.appendChild(ctx.button('导出 MP4', async () => {
      const path = await ctx.api().ExportStudioResult(st.id);
      if (!path) return;
      ctx.toast('已导出：' + path);
      await reread();
      paint();
    }, 'primary'));
    actions.appendChild(ctx.button('再去豆包生成', go));
    box.appendChild(actions);
    return box;
  }

  async function rename() {
    const current = st.detail.project;
    const { wrap, input } = ctx.field('项目名称', current.title);
    input.maxLength = 80;
    const ok = await ctx.dialog('修改项目名称', wrap, [
      { text: '取消', value: false, kind: 'secondary' },
      { text: '保存', value: true, kind: 'primary' },
    ]);
    if (!ok) return;
    const title = input.value.trim();
    if (!title) throw new Error('请填写项目名称');
    await ctx.api().UpdateProject({ ...current, title });
    await reread();
    paint();
  }

  async function remove() {
    const kind = (st.detail.kind || {}).name || '';
    if (!(await ctx.confirm('删除' + kind + '项目', '将删除这个项目的素材、视频和成片。'))) return;
    await ctx.api().DeleteProject(st.id);
    const creation = isCreationVideo(st.detail);
    await ctx.refreshStats();
    ctx.route(creation ? 'works' : 'home');
  }

  function paint() {
    const page = root();
    if (!page || !st || !st.detail) return;
    const detail = st.detail;
    const creation = isCreationVideo(detail);
    const wrap = text('div', 'p-6');
    const top = text('div', 'flex flex-wrap items-center gap-3');
    top.appendChild(ctx.button(creation ? '返回生视频' : '返回', () => ctx.route(creation ? 'creation-video' : 'home')));
    top.appendChild(text('h2', 'text-xl font-semibold', detail.project.title));
    top.appendChild(ctx.button('改名', rename));
    if (creation) top.appendChild(text('span', 'text-sm text-slate-500', `${studioRatio(detail)} · ${wantedSeconds(detail)} 秒`));
    top.appendChild(ctx.button('项目文件夹', () => ctx.api().OpenProjectFolder(st.id)));
    top.appendChild(ctx.button('删除项目', remove, 'danger'));
    wrap.appendChild(top);

    const tabs = text('div', 'mt-4 flex gap-2');
    for (const [key, label] of [['generate', '生成'], ['result', '成片']]) {
      const b = ctx.button(label, async () => {
        await flush();
        st.tab = key;
        paint();
      }, st.tab === key ? 'primary' : 'secondary');
      b.dataset.tab = key;
      tabs.appendChild(b);
    }
    wrap.appendChild(tabs);
    wrap.appendChild(st.tab === 'generate' ? generateTab() : resultTab());
    page.replaceChildren(wrap);
    st.painted = signature(detail);
    place();
  }

  function onDrop(x, y, paths) {
    if (!st || st.tab !== 'generate') return;
    if (!paths || paths.length !== 1) {
      ctx.toast('每次请拖入一个视频文件');
      return;
    }
    ctx
      .api()
      .ImportStudioPath(st.id, 'clip', paths[0])
      .then(async () => {
        ctx.toast('视频已加入');
        await reread();
        paint();
      })
      .catch((e) => ctx.toast(e));
  }

  // Opens the project page of a video made from a creation brief; other
  // projects are left alone.
  async function open(projectID) {
    let detail;
    try {
      detail = await ctx.api().GetStudioProject(projectID);
    } catch (e) {
      ctx.toast(e);
      return;
    }
    if (!isCreationVideo(detail)) return;
    appState.studioCategory = detail.project.category;
    if (!(await ctx.route('studio-home'))) return;
    const epoch = ctx.epoch;
    let zoom = 0.75;
    try {
      const z = await ctx.api().GetDramaBrowserZoom();
      if (typeof z === 'number') zoom = z;
    } catch (e) {
      // the default zoom
    }
    const doc = detail.document || {};
    st = { id: projectID, epoch, detail, form: inputsOf(doc), edits: {}, zoom, saving: null, painted: '',
      tab: doc.selected ? 'result' : 'generate' };
    ctx.leave = async () => {
      try {
        await flush();
      } catch (e) {
        ctx.toast(e);
      }
      return true;
    };
    ctx.cleanup = () => {
      if (poller) clearInterval(poller);
      if (saveTimer) clearTimeout(saveTimer);
      poller = null;
      saveTimer = null;
      window.removeEventListener('resize', onLayout);
      document.removeEventListener('scroll', onLayout, true);
      if (window.tavioShell) window.tavioShell.offFileDrop();
      if (ctx.syncBrowser === onLayout) ctx.syncBrowser = null;
      hideAll();
      st = null;
    };
    ctx.syncBrowser = onLayout;
    window.addEventListener('resize', onLayout);
    document.addEventListener('scroll', onLayout, true);
    if (window.tavioShell) window.tavioShell.onFileDrop(onDrop, false);
    paint();
    poller = setInterval(async () => {
      if (!live(epoch)) return;
      try {
        await reread();
      } catch (e) {
        return;
      }
      if (live(epoch) && signature(st.detail) !== st.painted) paint();
    }, POLL_MS);
  }

  // Kept for the inputs the replacement kinds type (no route leads there yet).
  function setInput(key, value) {
    if (!st) return;
    st.form[key] = value;
    formChanged();
  }

  return { open, setInput, flush };
}
