// The comic-drama library: the list of comic-drama projects with its
// launch hero, and the projects made from a topic, the user's own subject
// or the worked example, each opened on the project page.
import { appState } from '../../frame/main.js';
import { hasView } from '../../frame/views.js';
import { demoHotDrama } from '../../shared/demos.js';
import { deepCopy } from './rules.js';

export async function createFromTopic(hot, topic) {
  const { ctx } = hot;
  const p = await ctx.api().CreateHotDrama(String(topic.id), '');
  await ctx.refreshStats();
  await hot.open(p.id, 'hot-drama');
}

export async function createOwn(hot, subject) {
  const { ctx } = hot;
  const p = await ctx.api().CreateHotDrama('', String(subject || '').trim());
  await ctx.refreshStats();
  await hot.open(p.id, 'hot-drama');
}

// A project written from the worked example: its subject, series, and a
// first episode with the example's script and three shots.
export async function createDemo(hot) {
  const { ctx } = hot;
  const from = appState.currentView;
  const d = demoHotDrama;
  const p = await ctx.api().CreateHotDrama('', d.topic);
  await ctx.api().SaveHotDrama(p.id, {
    request: '',
    series: deepCopy(d.series),
    episodes: [{
      number: 1,
      title: d.series.outline[0].title,
      script: d.script,
      shots: d.shots.map((shot) => ({ id: '', duration_seconds: shot.sec, scene: shot.scene, line: shot.line, prompt: shot.prompt })),
    }],
  });
  await ctx.refreshStats();
  const ret = hasView(from) && from !== 'hot-home' ? from : 'creation-teaching';
  await hot.open(p.id, ret);
  return p;
}

export async function renderLibrary(hot) {
  const { ctx } = hot;
  if (appState.currentView !== 'hot-drama') return;
  const page = document.getElementById('page-hot-drama');
  if (!page) return;
  const token = ++hot.libraryToken;
  let items = [];
  try {
    items = (await ctx.api().ListProjects('hot-drama')) || [];
  } catch (e) {
    ctx.toast(e);
  }
  if (token !== hot.libraryToken || appState.currentView !== 'hot-drama') return;
  const week = Date.now() - 7 * 24 * 3600 * 1000;
  const own = document.createElement('input');
  own.className = 'design-input';
  own.maxLength = 60;
  own.placeholder = '写一个你想拍的题材';
  const hero = ctx.kit.launchHero(ctx, {
    view: 'hot-drama',
    title: '热点漫剧',
    stats: [
      { label: '全部系列', value: items.length },
      { label: '剧本已就绪', value: items.filter((p) => p.status === '剧本已就绪').length },
      { label: '近 7 天新建', value: items.filter((p) => Date.parse(p.created_at) >= week).length },
    ],
    body: [own],
    latest: { item: ctx.kit.latestProject(items), open: (p) => hot.open(p.id, 'hot-drama') },
    actions: [
      ctx.button('去挑热点选题', () => ctx.route('trending'), 'secondary'),
      ctx.button('用我的题材开写', () => createOwn(hot, own.value), 'primary'),
    ],
  });
  const shelf = ctx.kit.projectShelf(ctx, {
    title: '我的热点漫剧',
    items,
    open: (p) => hot.open(p.id, 'hot-drama'),
    card: (p) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'home-card';
      b.append(
        ctx.el('span', 'home-card-title', (Array.from(p.title || '')[0] || '热') + ' · ' + (p.title || '')),
        ctx.el('span', 'home-card-note', p.status || ''),
      );
      b.addEventListener('click', () => hot.open(p.id, 'hot-drama'));
      return b;
    },
  });
  page.replaceChildren(hero, shelf);
}
