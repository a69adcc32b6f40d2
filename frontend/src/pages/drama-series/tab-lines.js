// The series home's tab 台词: the search bar and each episode's lines, a
// line played from its time in a dialog.
import * as kit from '../../shared/kit.js';
import { formatDuration, timecode, speechStateLabels } from '../../shared/state.js';
import { asrState } from './stages.js';

export function linesTab(home) {
  const { context } = home;

  function linePlayer(mine, ep, cue) {
    const body = context.el('div', 'space-y-3');
    const video = document.createElement('video');
    video.className = 'w-full rounded-lg bg-black';
    video.controls = true;
    video.src = context.media(mine.id, 'asset', ep.asset_id);
    video.addEventListener('loadedmetadata', () => {
      video.currentTime = Number(cue.start_seconds) || 0;
      video.play().catch(() => {});
    }, { once: true });
    body.append(video, context.el('p', 'text-sm', cue.text));
    return context.dialog('第 ' + ep.sequence + ' 集 · 台词定位', body, [{ text: '关闭', value: null, kind: 'secondary' }]).then(() => {
      video.pause();
      video.removeAttribute('src');
      video.load();
    });
  }

  // The lines tab as blocks: the search bar and one per episode shown. A poll
  // redraws only the blocks whose data changed, and the search field the user
  // types in stays the same element.
  function linesBlocks(mine) {
    const eps = [...(mine.data.episodes || [])].sort((a, b) => a.sequence - b.sequence);
    const bar = () => {
      const row = context.el('div', 'flex flex-wrap gap-3');
      const search = document.createElement('input');
      search.className = 'design-input max-w-xs';
      search.placeholder = '搜索台词';
      search.setAttribute('aria-label', '搜索台词');
      search.value = mine.search;
      const filter = document.createElement('select');
      filter.className = 'design-input max-w-xs';
      filter.setAttribute('aria-label', '集数');
      filter.appendChild(new Option('全部集数', ''));
      for (const ep of eps) filter.appendChild(new Option('第 ' + ep.sequence + ' 集 · ' + ep.title, ep.id));
      filter.value = mine.filter;
      search.addEventListener('input', () => { mine.search = search.value; home.drawTab(mine, false); });
      filter.addEventListener('change', () => { mine.filter = filter.value; home.drawTab(mine, false); });
      row.append(search, filter);
      return row;
    };
    // While searching, only the episodes with a matching line are drawn.
    const matches = (ep) => (ep.transcript || []).some((c) => String(c.text || '').includes(mine.search));
    const shown = eps.filter((ep) => (!mine.filter || ep.id === mine.filter) && (!mine.search || matches(ep)));
    // One block per episode: a poll draws again only the episodes that changed.
    const blocks = [{ key: 'bar', sig: kit.dataSignature(eps.map((e) => [e.id, e.sequence, e.title])), build: bar }];
    for (const ep of shown) blocks.push({ key: 'episode:' + ep.id, sig: kit.dataSignature([ep, mine.search]), build: () => episodeLines(mine, ep) });
    if (mine.search && !shown.length) blocks.push({ key: 'none', build: () => context.el('p', 'mt-4 text-sm text-slate-500 dark:text-slate-400', '没有匹配台词') });
    return blocks;
  }

  // One episode's lines (those matching the search while searching).
  function episodeLines(mine, ep) {
    const card = context.el('section', 'design-card mt-4');
    card.dataset.episode = String(ep.sequence);
    const state = asrState(ep);
    card.appendChild(context.el('h4', 'font-semibold', '第 ' + ep.sequence + ' 集 · ' + ep.title));
    card.appendChild(context.el('p', 'text-xs text-slate-500 dark:text-slate-400', formatDuration(ep.duration_seconds) + ' · ' + (speechStateLabels[state] || '尚未识别')));
    if (ep.asr && ep.asr.last_error) card.appendChild(context.el('p', 'text-xs text-rose-600 dark:text-rose-300', ep.asr.last_error));
    const cues = ep.transcript || [];
    if (!cues.length) {
      let empty = '完成「识别台词」后在这里查看逐句台词';
      if (state === 'completed') empty = '识别完成，未检测到可转写台词';
      if (state === 'no_audio') empty = '该视频没有音轨';
      card.appendChild(context.el('p', 'mt-2 text-sm text-slate-500 dark:text-slate-400', empty));
    }
    for (const c of cues) {
      if (mine.search && !String(c.text || '').includes(mine.search)) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-line';
      b.title = timecode(c.start_seconds) + ' - ' + timecode(c.end_seconds) + ' 点击定位播放';
      b.append(context.el('span', 'font-mono text-xs text-slate-500', timecode(c.start_seconds)),
        context.el('span', 'text-xs text-slate-400', '第 ' + ep.sequence + ' 集'), context.el('span', '', c.text));
      b.addEventListener('click', () => linePlayer(mine, ep, c));
      card.appendChild(b);
    }
    return card;
  }

  return { linePlayer, linesBlocks, episodeLines };
}
