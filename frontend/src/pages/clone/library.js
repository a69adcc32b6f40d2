// The clone library ("video-clone"): the link box with the way of making,
// the platform logins and the shelf of clone projects.
import * as kit from '../../shared/kit.js';
import { cloneStages } from './rules.js';

export async function renderLibrary(studio) {
  const { ctx, el, button, api, page, appState, readErrorMessage } = studio;
  if (appState.currentView !== 'video-clone') return;
  const root = page('library');
  if (!root) return;
  const draw = ++studio.libraryDraw;
  let items = [];
  try {
    items = (await api().ListProjects('video-clone')) || [];
  } catch (err) {
    ctx.toast(err);
  }
  if (draw !== studio.libraryDraw) return;
  kit.applyTheme(root, 'video-clone');
  root.replaceChildren();
  const box = document.createElement('textarea');
  box.className = 'design-input h-16 w-full';
  box.rows = 2;
  box.placeholder = '粘贴抖音或小红书的分享链接';
  const hint = el('p', 'mt-1 text-xs text-slate-500');
  box.addEventListener('input', async () => {
    const text = box.value.trim();
    if (!text) {
      hint.textContent = '';
      return;
    }
    try {
      const info = await api().CloneLinkInfo(text);
      if (box.value.trim() !== text) return;
      hint.textContent = '已识别：' + (info.label || '') + (info.id ? ' · 作品 ' + info.id : '');
    } catch (err) {
      if (box.value.trim() === text) hint.textContent = readErrorMessage(err);
    }
  });
  let mode = 'manual';
  const modeRow = el('div', 'mt-4 flex items-center gap-2 text-sm');
  modeRow.append(el('span', '', '制作方式'));
  for (const [value, text] of [['manual', '手动制作'], ['auto', '自动制作']]) {
    const b = button(text, () => {
      mode = value;
      for (const x of modeRow.querySelectorAll('button')) x.dataset.active = String(x === b);
    });
    b.dataset.active = String(value === mode);
    modeRow.appendChild(b);
  }
  const actions = [
    button('开始复刻', async () => {
      const text = box.value.trim();
      if (!text) throw new Error('请先粘贴分享链接，或上传本地视频');
      await api().CloneLinkInfo(text);
      await studio.create(mode, { link: text });
    }, 'primary', true),
    button('上传本地视频', () => studio.create(mode, { local: true })),
  ];
  // The link box, the way of making and the actions stand in the card.
  box.classList.add('mt-5');
  const hero = kit.launchHero(ctx, {
    view: 'video-clone',
    title: '刷到爆款，复刻成你自己的',
    highlight: '你自己的',
    sticker: '视频复刻',
    stats: kit.projectStats(items, { noun: '复刻' }),
    latest: items.length ? { item: kit.latestProject(items), open: (p) => studio.open(p.id) } : null,
    steps: cloneStages.map((s) => s.title),
    body: [box, hint, modeRow],
    actions,
  });
  const login = el('p', 'mt-4 text-sm text-slate-500', '部分作品需要登录后才能获取：');
  login.append(
    button('登录抖音', () => api().OpenClonePlatformLogin('douyin')),
    button('登录小红书', () => api().OpenClonePlatformLogin('xiaohongshu')),
  );
  const shelf = kit.projectShelf(ctx, {
    title: '我的复刻',
    items,
    empty: '还没有复刻项目。粘贴一条爆款视频的分享链接试试。',
    open: (p) => studio.open(p.id),
  });
  root.append(hero, login, shelf);
}
