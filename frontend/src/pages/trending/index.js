// The trending-topic page ("trending"): the hot-search topics that the cloud
// service picked for comic dramas, each with its pitched idea, a cover and the
// way to start writing from it.
import ctx from '../../shared/context.js';
import * as kit from '../../shared/kit.js';
import { formatHeat } from '../../shared/heat.js';
import { appState, readErrorMessage } from '../../frame/main.js';
import { viewCall } from '../../frame/views.js';

const EMPTY = '服务端每 30 分钟读一次抖音热搜，AI 正在挑适合做漫剧的选题，稍后再来看看。';

function clock(value) {
  const d = value ? new Date(value) : null;
  if (!d || Number.isNaN(d.getTime())) return '—';
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The cover's three numbers: topics, highest heat, update time.
export function hotTopicStats(page) {
  const items = (page && Array.isArray(page.items) ? page.items : []);
  const top = items.reduce((m, t) => Math.max(m, Number(t.hot_value) || 0), 0);
  return [
    { label: '热点选题', value: items.length },
    { label: '最高热度', value: items.length ? formatHeat(top) : '—', highlight: items.length > 0 },
    { label: '更新于', value: clock(page && page.fetched_at) },
  ];
}

export function createTrending(context) {
  const s = { request: 0, loading: false, error: '', page: null };
  const root = () => document.getElementById('page-trending');
  const current = () => appState.currentView === 'trending';
  const el = context.el;

  // Reads the list; a stale answer is dropped. Answers the error text or ''.
  async function load() {
    const mine = ++s.request;
    s.loading = true;
    s.error = '';
    draw();
    let error = '';
    try {
      const page = await context.api().ListHotTopics();
      if (mine !== s.request) return '';
      s.page = page && Array.isArray(page.items) ? page : { items: [] };
    } catch (err) {
      if (mine !== s.request) return '';
      error = readErrorMessage(err);
      s.error = error;
    }
    s.loading = false;
    draw();
    return error;
  }

  function topicCard(t, i) {
    const idea = t.idea || {};
    const box = el('article', 'trend-card flex gap-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
    box.dataset.topic = t.id;
    const side = el('div', 'relative h-36 w-28 shrink-0 overflow-hidden rounded-xl bg-rose-100 dark:bg-rose-500/15');
    side.appendChild(el('span', 'absolute inset-0 grid place-items-center text-3xl font-bold text-rose-500', Array.from(idea.title || t.word || '热')[0]));
    if (t.cover) {
      const img = document.createElement('img');
      img.className = 'absolute inset-0 h-full w-full object-cover';
      img.alt = '';
      img.src = t.cover;
      img.addEventListener('error', () => img.remove());
      side.appendChild(img);
    }
    box.appendChild(side);
    const body = el('div', 'min-w-0 flex-1 space-y-1');
    const top = el('div', 'flex items-center gap-2 text-xs');
    const position = Number(t.position) || i + 1;
    top.appendChild(el('span', position <= 3 ? 'rounded-full bg-rose-600 px-2 py-0.5 font-bold text-white' : 'rounded-full bg-slate-200 px-2 py-0.5 font-medium text-slate-700 dark:bg-slate-700 dark:text-slate-200', 'TOP ' + position));
    top.appendChild(el('span', 'text-slate-500', '抖音热搜'));
    body.appendChild(top);
    body.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '热搜：' + (t.word || '')));
    body.appendChild(el('h3', 'text-lg font-semibold', `《${idea.title || t.word || ''}》`));
    const facts = [idea.genre, '热度 ' + formatHeat(t.hot_value), `${(idea.episodes || []).length}集方向`].filter((x) => x);
    body.appendChild(el('p', 'text-sm text-slate-600 dark:text-slate-300', facts.join(' · ')));
    if ((idea.tags || []).length) {
      const tags = el('div', 'flex flex-wrap gap-1');
      for (const tag of idea.tags) tags.appendChild(el('span', 'rounded-full bg-rose-50 px-2 py-0.5 text-xs text-rose-600 dark:bg-rose-500/10 dark:text-rose-300', tag));
      body.appendChild(tags);
    }
    if (idea.logline) body.appendChild(el('p', 'text-sm', idea.logline));
    if (idea.hook) body.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '开场：' + idea.hook));
    const actions = el('div', 'flex gap-2 pt-2');
    const write = context.button('写剧本', () => viewCall('hot-home', 'createFromTopic', t), 'primary', true);
    if (i === 0) write.dataset.tourStart = 'trending';
    actions.append(write, context.button('看热点', () => context.api().OpenHotTopic(t.id), 'secondary'));
    body.appendChild(actions);
    box.appendChild(body);
    return box;
  }

  function draw() {
    const page = root();
    if (!page || !current()) return;
    kit.applyTheme(page, 'trending');
    const wrap = el('div', 'mx-auto max-w-6xl space-y-6 px-8 py-10');
    const refresh = context.button('刷新', async () => {
      const error = await load();
      context.toast(error || '已更新');
    }, 'secondary', true);
    wrap.appendChild(kit.launchHero(context, {
      view: 'trending',
      sticker: '抖音热搜',
      title: '热门漫剧',
      highlight: '热门',
      note: '每天的热搜里，AI 挑出适合做漫剧的选题，剧名、卖点和开场钩子都想好了。',
      stats: hotTopicStats(s.page),
      steps: ['挑热点选题', '写剧本', '拆分镜', '豆包出片', '合成成片'],
      actions: [refresh],
    }));
    const list = el('section', 'trend-list space-y-4');
    const items = s.page ? s.page.items : [];
    if (s.loading && !items.length) {
      list.appendChild(el('p', 'text-sm text-slate-500', '正在读取…'));
    } else if (s.error && !items.length) {
      const box = el('div', 'rounded-2xl border border-rose-200 p-5 text-sm text-rose-700 dark:border-rose-900 dark:text-rose-300');
      box.appendChild(el('p', '', '读取失败：' + s.error));
      box.appendChild(context.button('重试', () => load(), 'secondary'));
      list.appendChild(box);
    } else if (!items.length) {
      list.appendChild(el('p', 'rounded-2xl border border-dashed border-slate-300 p-8 text-center text-sm text-slate-500 dark:border-slate-700', EMPTY));
    } else {
      items.forEach((t, i) => list.appendChild(topicCard(t, i)));
    }
    wrap.appendChild(list);
    page.replaceChildren(wrap);
  }

  function render() {
    if (!current()) return;
    if (!s.page && !s.loading && !s.error) {
      load();
      return;
    }
    draw();
  }

  function showHot() {
    if (current()) return render();
    return context.route('trending');
  }

  return { render, showHot };
}

export const trending = createTrending(ctx);
