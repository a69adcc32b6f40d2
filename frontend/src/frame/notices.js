// The notices of the account page (我的): the latest in full, the earlier
// ones folded, a further page on demand.
import { appState, setText } from './state.js';
import { getGoApp } from './calls.js';
import { focusLost, whileBusy } from '../shared/focus.js';

const CHANGELOG_PAGE_SIZE = 20;
const NOTICE_BULLET = /^[-*·•]\s*/;
let changelogEpoch = 0;

// A notice's time in the Chinese locale, 24-hour clock; "" for a bad time.
function formatNoticeTime(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString('zh-CN', {
    hour12: false, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  });
}

function noticeTitle(item) {
  return (item && (item.title || item.version_name)) || '公告';
}

// Trimmed non-empty lines of a notice text.
function noticeLines(text) {
  return String(text || '').split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
}

function noticePreview(item) {
  const first = noticeLines(item && item.changelog)[0] || '';
  return first.replace(NOTICE_BULLET, '');
}

// The notice text as paragraphs and bullet lists (consecutive bullets share one list).
function noticeBody(text) {
  const box = noticeEl('div', 'notice-body space-y-1 text-slate-600 dark:text-slate-300');
  const lines = noticeLines(text);
  if (lines.length === 0) lines.push('暂无更新说明');
  let list = null;
  for (const line of lines) {
    if (NOTICE_BULLET.test(line)) {
      if (!list) list = box.appendChild(noticeEl('ul', 'list-disc space-y-0.5 pl-5'));
      list.appendChild(noticeEl('li', '', line.replace(NOTICE_BULLET, '')));
    } else {
      list = null;
      box.appendChild(noticeEl('p', '', line));
    }
  }
  return box;
}

// A new element of the notices list; text always through textContent.
function noticeEl(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function noticeLine(className, text) {
  return noticeEl('p', className, text);
}

function latestNotice(item) {
  const card = noticeEl('article', 'notice-latest rounded-xl bg-slate-50 p-4 dark:bg-ink-800');
  const head = noticeEl('div', 'flex items-center gap-2');
  head.append(noticeEl('span', 'rounded-full bg-blue-600 px-2 py-0.5 text-xs font-medium text-white', '最新'),
    noticeEl('h4', 'notice-title font-semibold', noticeTitle(item)));
  card.appendChild(head);
  const time = formatNoticeTime(item.published_at);
  if (time) card.appendChild(noticeLine('mt-1 text-xs text-slate-400', time));
  const body = noticeBody(item.changelog);
  body.classList.add('mt-2');
  card.appendChild(body);
  return card;
}

function historyNotice(item) {
  const row = noticeEl('div', 'notice-row rounded-xl border border-slate-100 px-4 py-3 dark:border-slate-800');
  const head = noticeEl('div', 'flex items-start gap-3');
  const text = noticeEl('div', 'min-w-0 flex-1');
  text.appendChild(noticeEl('p', 'notice-title font-medium', noticeTitle(item)));
  const preview = noticeLine('notice-preview mt-0.5 truncate text-slate-500 dark:text-slate-400', noticePreview(item));
  text.appendChild(preview);
  const time = formatNoticeTime(item.published_at);
  if (time) text.appendChild(noticeLine('mt-0.5 text-xs text-slate-400', time));
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'notice-toggle shrink-0 text-blue-600 hover:underline dark:text-blue-400';
  toggle.textContent = '查看详情';
  toggle.setAttribute('aria-expanded', 'false');
  const body = noticeBody(item.changelog);
  body.classList.add('mt-2', 'hidden');
  toggle.addEventListener('click', () => {
    const open = body.classList.contains('hidden');
    body.classList.toggle('hidden', !open);
    preview.classList.toggle('hidden', open);
    toggle.textContent = open ? '收起' : '查看详情';
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  });
  head.append(text, toggle);
  row.append(head, body);
  return row;
}

function drawChangelogList(box) {
  const items = appState.changelogItems;
  box.replaceChildren();
  if (items.length === 0) {
    box.appendChild(noticeLine('notice-empty text-slate-500 dark:text-slate-400', '暂无公告'));
    return;
  }
  box.appendChild(latestNotice(items[0]));
  if (items.length > 1) {
    box.appendChild(noticeLine('pt-1 text-xs font-medium text-slate-400 dark:text-slate-400', '历史公告'));
    for (const item of items.slice(1)) box.appendChild(historyNotice(item));
  }
  if (appState.changelogPage < appState.changelogTotalPages) {
    const more = document.createElement('button');
    more.type = 'button';
    more.id = 'mine-notices-more';
    more.className = 'design-button-secondary w-full';
    more.textContent = '查看更早的公告';
    // The notices just loaded take the focus at the first of them, in view.
    more.addEventListener('click', () => {
      const shown = appState.changelogItems.length;
      const from = document.activeElement;
      whileBusy(more, () => renderChangelogs(true)).then(() => {
        if (appState.changelogItems.length <= shown) return;
        if (!(document.activeElement === from || document.activeElement === document.getElementById('mine-notices-more') || focusLost())) return;
        const added = box.querySelectorAll('.notice-row')[shown - 1];
        const control = added && added.querySelector('button');
        if (!control) return;
        control.focus({ preventScroll: true });
        control.scrollIntoView({ block: 'center' });
      });
    });
    box.appendChild(more);
  }
}

// The notices of the account page: a fresh load (page 1), or with `more` the
// next page appended. A failed further page changes nothing.
async function renderChangelogs(more = false) {
  const box = document.getElementById('mine-notices');
  if (!box) return;
  const app = getGoApp();
  if (!more) {
    changelogEpoch += 1;
    appState.changelogPage = 1;
    appState.changelogItems = [];
    appState.changelogTotalPages = 0;
    setText('mine-notices-total', '');
    box.replaceChildren(noticeLine('text-slate-500 dark:text-slate-400', '正在获取公告…'));
  }
  const unavailable = () => box.replaceChildren(noticeLine('notice-error text-slate-500 dark:text-slate-400', '服务不可用，公告暂不可获取'));
  if (!app || !('GetChangelogs' in app)) {
    if (!more) unavailable();
    return;
  }
  const mine = changelogEpoch;
  const page = more ? appState.changelogPage + 1 : 1;
  let answer;
  try {
    answer = (await app.GetChangelogs(page, CHANGELOG_PAGE_SIZE)) || {};
  } catch (err) {
    if (mine === changelogEpoch && !more) unavailable();
    return;
  }
  if (mine !== changelogEpoch) return;
  const items = Array.isArray(answer.items) ? answer.items : [];
  appState.changelogItems = appState.changelogItems.concat(items);
  appState.changelogPage = Number(answer.page) || page;
  appState.changelogTotalPages = Number(answer.total_pages) || 0;
  const total = Number(answer.total) || appState.changelogItems.length;
  setText('mine-notices-total', total ? `共 ${total} 条` : '');
  drawChangelogList(box);
}

export { renderChangelogs };
