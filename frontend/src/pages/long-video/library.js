// The long videos' library ("long-video"): the launch hero with the
// choice of manual or automatic making, and the shelf of the user's long
// videos.
import * as kit from '../../shared/kit.js';
import { appState, storageSet } from '../../frame/main.js';
import { longStages, MODE_KEY, through } from './rules.js';

export function makeLibrary(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { pageRoot, open } = through(view);

  async function renderLibrary() {
    const root = pageRoot('page-long-video');
    if (!root || appState.currentView !== 'long-video') return;
    kit.applyTheme(root, 'long-video');
    const mine = ++view.libraryRequest;
    let projects = [];
    try {
      projects = (await ctx.api().ListProjects('long-video')) || [];
    } catch (err) {
      ctx.toast(err);
      projects = [];
    }
    if (mine !== view.libraryRequest || appState.currentView !== 'long-video') return;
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

  return { renderLibrary, modeSwitch, library, create };
}
