// The series home's tabs (lines, plot, characters, videos): the one shown
// drawn again when its data changed, the lines tab patched block by block.
import * as kit from '../../shared/kit.js';

export const tabs = [
  { key: 'lines', title: '台词' },
  { key: 'plot', title: '剧情' },
  { key: 'cast', title: '人物' },
  { key: 'videos', title: '视频项目' },
];

export function seriesTabs(home) {
  const { context } = home;

  async function refreshHome(mine) {
    await home.fetchData(mine);
    home.paint(mine);
    drawTab(mine, true);
  }

  function tabData(mine) {
    const d = mine.data;
    switch (mine.tab) {
      case 'plot': return JSON.stringify([d.analysis, d.episodes.map((e) => [e.id, e.duration_seconds]), d.series.plot]);
      case 'cast': return JSON.stringify(d.characters);
      default: return JSON.stringify([d.videos, d.episodes.length]);
    }
  }

  function drawTab(mine, force) {
    if (!home.live(mine) || !mine.nodes) return;
    const n = mine.nodes;
    for (const b of n.tabButtons) b.setAttribute('aria-selected', String(b.dataset.tab === mine.tab));
    if (mine.tab === 'plot' && home.plotEdited(mine) && !force) return;
    if (mine.tab === 'lines') {
      // Patched block by block, also after a stage finished: only a switch
      // from another tab starts it afresh.
      if (n.tab.dataset.drawn !== 'lines') n.tab.replaceChildren();
      n.tab.dataset.drawn = 'lines';
      n.tab.dataset.sig = '';
      kit.patchBlocks(n.tab, home.linesBlocks(mine));
      return;
    }
    n.tab.dataset.drawn = mine.tab;
    const sig = mine.tab + ':' + tabData(mine);
    if (!force && n.tab.dataset.sig === sig) return;
    n.tab.dataset.sig = sig;
    kit.keepingFocus(n.tab, () => {
      n.tab.replaceChildren();
      if (mine.tab === 'plot') home.drawPlot(mine, n.tab);
      else if (mine.tab === 'cast') home.drawCast(mine, n.tab);
      else home.drawVideos(mine, n.tab);
    });
  }

  return { refreshHome, tabData, drawTab };
}
