// The drama series library (view "viral-drama"): the launch card with its
// figures, the shelf of series, the projects from before series existed,
// and the new-series flow. It also gives the page context its two character
// dialogs (add from a local image, edit and rename across the series).
import { registerLibrary, registerView } from '../../frame/views.js';
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { formWork, CHANGED_SINCE_READ } from '../../shared/edits.js';

export const seriesStatusLabels = {
  awaiting_ai: '素材已就绪 · 可识别台词',
  importing: '正在导入',
  import_failed: '导入未完成',
  asr_running: '正在识别台词',
  asr_completed: '台词处理完成',
  asr_failed: '部分台词识别失败',
  asr_paused: '台词识别已暂停',
};

export function seriesStatusLabel(status) {
  return seriesStatusLabels[status] || '等待导入';
}

const DAY_MS = 24 * 60 * 60 * 1000;
const MAX_TITLE = 120;

// The library's three figures.
export function libraryStats(series, now = Date.now()) {
  const list = Array.isArray(series) ? series : [];
  const ready = list.filter((s) => s.analysis_status === 'asr_completed').length;
  const recent = list.filter((s) => {
    const t = new Date(s.created_at).getTime();
    return Number.isFinite(t) && now - t <= 7 * DAY_MS;
  }).length;
  return [
    { label: '我的剧集', value: list.length },
    { label: '台词已就绪', value: ready, highlight: true },
    { label: '本周新建', value: recent },
  ];
}

// The new series' name: the source title trimmed and cut to 120 characters.
export function seriesTitle(sourceTitle) {
  const t = Array.from(String(sourceTitle || '').trim()).slice(0, MAX_TITLE).join('');
  return t || '未命名剧集';
}

function glyph(title) {
  const t = String(title || '').trim();
  return t ? Array.from(t)[0] : '剧';
}

export function saveMode(id, mode) {
  try {
    localStorage.setItem('tavio-drama-mode:' + id, mode === 'auto' ? 'auto' : 'manual');
  } catch (e) {
    // a page without storage keeps the manual mode
  }
}

function pageRoot() {
  return document.getElementById('page-viral-drama');
}

export function createLibrary(context) {
  let request = 0;

  function openSeries(id) {
    const drama = window.TavioDrama || {};
    if (typeof drama.openSeriesHome === 'function') return drama.openSeriesHome(id);
    return context.route('drama-series');
  }

  async function renderLibrary() {
    const root = pageRoot();
    if (!root) return;
    kit.applyTheme(root, 'viral-drama');
    const mine = ++request;
    let lib;
    try {
      lib = await context.api().GetDramaLibrary();
    } catch (err) {
      if (mine !== request || appState.currentView !== 'viral-drama') return;
      root.replaceChildren();
      const box = context.el('div', 'rounded-2xl border border-rose-200 p-6 text-sm text-rose-700 dark:border-rose-900 dark:text-rose-300');
      box.appendChild(context.el('p', '', readErrorMessage(err)));
      box.appendChild(context.button('重新加载', () => renderLibrary(), 'secondary'));
      root.appendChild(box);
      return;
    }
    if (mine !== request || appState.currentView !== 'viral-drama') return;
    const series = Array.isArray(lib && lib.series) ? lib.series : [];
    const legacy = Array.isArray(lib && lib.legacy) ? lib.legacy : [];
    const latest = kit.latestProject(series);
    root.replaceChildren(
      kit.launchHero(context, {
        view: 'viral-drama',
        sticker: '爆款制作',
        title: '一部短剧，剪出 N 条引流爆款',
        highlight: 'N 条',
        note: '导入整部短剧，AI 读懂剧情和人物，帮你写好引流视频的梗概和分镜。',
        stats: libraryStats(series),
        steps: ['选择视频', '识别台词', '分析剧情', '识别人物', '写梗概'],
        actions: [context.button('＋ 选择视频，开始制作', () => createSeries(), 'primary')],
        latest: latest ? { item: { ...latest, status: seriesStatusLabel(latest.analysis_status) }, open: (s) => openSeries(s.id) } : null,
      }),
      kit.projectShelf(context, {
        title: '我的剧集',
        items: series,
        empty: '还没有剧集。点上面的按钮选择视频，就能开始第一部。',
        card: (s) => {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = 'home-card';
          b.dataset.seriesId = s.id;
          const mark = document.createElement('span');
          mark.className = 'grid h-10 w-10 place-items-center rounded-xl bg-blue-600 text-lg font-bold text-white';
          mark.textContent = glyph(s.title);
          const title = document.createElement('span');
          title.className = 'home-card-title';
          title.textContent = s.title || '';
          const note = document.createElement('span');
          note.className = 'home-card-note';
          note.textContent = seriesStatusLabel(s.analysis_status);
          b.append(mark, title, note);
          b.addEventListener('click', () => openSeries(s.id));
          return b;
        },
      }),
    );
    if (legacy.length) {
      const panel = context.el('section', 'mt-8');
      panel.appendChild(context.el('h3', 'text-base font-semibold', '已有项目'));
      const row = context.el('div', 'mt-3 flex flex-wrap gap-2');
      for (const p of legacy) {
        row.appendChild(context.button(p.title || p.id, () => {
          if (typeof window.openProject === 'function') return window.openProject(p.id, p.category);
          return undefined;
        }, 'secondary'));
      }
      panel.appendChild(row);
      root.appendChild(panel);
    }
  }

  function modeCard(mode, title, note, chosen, pick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.mode = mode;
    b.className = 'rounded-xl border px-4 py-3 text-left';
    b.setAttribute('aria-pressed', String(chosen));
    const t = document.createElement('span');
    t.className = 'block font-medium';
    t.textContent = title;
    const n = document.createElement('span');
    n.className = 'mt-1 block text-xs text-slate-500 dark:text-slate-400';
    n.textContent = note;
    b.append(t, n);
    b.addEventListener('click', () => pick(mode));
    return b;
  }

  async function createSeries() {
    let mode = 'manual';
    const body = document.createElement('div');
    const cards = document.createElement('div');
    cards.className = 'grid grid-cols-2 gap-3';
    const pick = (m) => {
      mode = m;
      cards.querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === m)));
    };
    cards.append(
      modeCard('manual', '手动制作', '每一步由你点击开始，可以逐步检查和调整', true, pick),
      modeCard('auto', '自动制作', '自动识别台词、分析剧情和人物，完成后由你进入写梗概', false, pick),
    );
    const note = document.createElement('p');
    note.className = 'mt-3 text-xs text-slate-500 dark:text-slate-400';
    note.textContent = '选择单个视频，或按文件名顺序导入整个剧集文件夹（含子文件夹）。支持 MP4、MOV、MKV、WebM。';
    body.append(cards, note);
    let created = null;
    const choose = (kind) => async () => {
      const source = await context.api().ChooseDramaSource(kind);
      if (!source) return true; // a cancelled choice ends the flow
      created = await context.api().CreateDramaSeries(seriesTitle(source.title), source.path);
      return true;
    };
    // It starts on 取消: the Enter that opened it, pressed again, chooses nothing.
    await context.dialog('新建剧集', body, [
      { text: '取消', value: null, kind: 'secondary', first: true },
      { text: '选择剧集文件夹', kind: 'secondary', run: choose('folder') },
      { text: '选择视频文件', kind: 'primary', run: choose('file') },
    ]);
    if (!created) return null;
    saveMode(created.id, mode);
    await context.refreshStats();
    await openSeries(created.id);
    return created;
  }

  return { renderLibrary, createSeries, openSeries };
}

// ---- character dialogs of the page context

// The two fields of a character dialog; `name()` is the trimmed name, or
// null (with the toast) when it is missing.
function characterForm(name, description) {
  const n = ctx.field('人物名称', name);
  n.input.maxLength = 80;
  const d = ctx.field('人物描述', description, undefined, 'textarea');
  const body = document.createElement('div');
  body.className = 'space-y-3';
  body.append(n.wrap, d.wrap);
  return {
    body,
    fields: [n.input, d.input],
    description: () => d.input.value,
    name: () => {
      const v = n.input.value.trim();
      if (!v) ctx.toast('请填写人物名称');
      return v || null;
    },
  };
}

function addCharacter(seriesID) {
  const form = characterForm('', '');
  return ctx.dialog('添加人物参考图', form.body, [
    { text: '取消', value: false, kind: 'secondary' },
    {
      text: '选择图片并添加',
      value: true,
      kind: 'primary',
      run: async () => {
        const name = form.name();
        if (!name) return false;
        try {
          await ctx.api().ChooseAndAddCharacter(seriesID, name, form.description());
        } catch (err) {
          if (readErrorMessage(err).includes('未选择')) return false;
          throw err;
        }
        return true;
      },
    },
  ]).then((v) => v === true);
}

function editCharacter(character) {
  const c = character || {};
  const form = characterForm(c.name || '', c.description || '');
  // The character as the dialog shows it: a field typed otherwise is a
  // change, sent beside the field as read, so that one another tab stored
  // since is not overwritten. Refused so, the form keeps its typing and what
  // was read becomes what is stored now: pressed again, the save goes over it.
  const shown = { name: c.name || '', description: c.description || '' };
  const read = { ...shown };
  return ctx.dialog('编辑人物', form.body, [
    { text: '取消', value: false, kind: 'secondary' },
    {
      text: '保存人物',
      value: true,
      kind: 'primary',
      run: async () => {
        const name = form.name();
        if (!name) return false;
        if (name !== shown.name) {
          const ok = await ctx.confirm('同步人物改名',
            '将剧集剧情、已有视频的创作想法、剧本和分镜中出现的“' + read.name + '”统一替换为“' + name +
            '”。已生成视频的画面和声音需要重新生成。', { destructive: true });
          if (!ok) return false;
        }
        // Only the fields changed here go: one changed in another tab
        // meanwhile stays as stored.
        const edit = { id: c.id, project_id: c.project_id, from: {} };
        for (const [k, v] of [['name', name], ['description', form.description()]]) {
          if (v === shown[k]) continue;
          edit[k] = v;
          edit.from[k] = read[k];
        }
        try {
          await ctx.api().UpdateDramaCharacter(edit, read.name);
        } catch (err) {
          if (readErrorMessage(err) === CHANGED_SINCE_READ) {
            const series = await ctx.api().GetDramaSeries(c.project_id).catch(() => null);
            const now = series && (series.characters || []).find((x) => x.id === c.id);
            if (now) Object.assign(read, { name: now.name || '', description: now.description || '' });
          }
          throw err;
        }
        return true;
      },
    },
  ]).finally(formWork(form.fields)).then((v) => v === true);
}

ctx.addCharacter = addCharacter;
ctx.editCharacter = editCharacter;

export const library = createLibrary(ctx);
ctx.openSeries = library.openSeries;
registerView({ id: 'viral-drama', title: '爆款引流视频', page: 'page-viral-drama', shown: () => library.renderLibrary() });
registerLibrary('viral-drama', () => library.renderLibrary());
if (typeof appState !== 'undefined' && appState.currentView === 'viral-drama') library.renderLibrary();

// What outside scripts reach of the library.
export const outside = { renderLibrary: library.renderLibrary, createSeries: library.createSeries, openSeries: library.openSeries };
