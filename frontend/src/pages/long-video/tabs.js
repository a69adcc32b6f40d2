// The project page's tabs: which one is drawn, drawn again only when what
// it shows changed, and the lists of the storyboards' and clips' tabs drawn
// card by card.
import * as kit from '../../shared/kit.js';
import { longShots, keptShots, shotField, SHOT_FIELDS } from '../../shared/shots.js';
import { composing, json, through } from './rules.js';

export function makeTabs(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { isLive, exported, planEdits, planBlocks, clipBlocks, settingsTab, resultTab } = through(view);

  // The text of a list, kept while the workspace holds the same list (a poll
  // that changed nothing of it leaves it as it was).
  const listTexts = new WeakMap();
  function listText(list) {
    if (!list || typeof list !== 'object') return json(list);
    if (!listTexts.has(list)) listTexts.set(list, json(list));
    return listTexts.get(list);
  }

  // Which storyboard each asset is bound to, as text, kept the same way.
  const bindingTexts = new WeakMap();
  function bindingsText(list) {
    if (!Array.isArray(list)) return '';
    if (!bindingTexts.has(list)) bindingTexts.set(list, json(list.map((a) => [a.id, a.storyboard_id])));
    return bindingTexts.get(list);
  }

  function tabKey(s) {
    const w = s.workspace;
    if (s.tab === 'result') {
      return json([s.tab, w.project.output_path, (w.tasks || []).map((t) => [t.id, t.status, Math.floor((Number(t.progress) || 0) * 20)]), exported(s)]);
    }
    const kept = keptShots(planEdits(s), longShots(w)).map((x) => [x.id, !!x.sentence]);
    return json([s.tab, s.mode, listText(w.storyboards), bindingsText(w.assets), w.project.settings_json, composing(w), kept]);
  }

  function renderTab(s, force) {
    if (!isLive(s) || !s.ui.body) return;
    const body = s.ui.body;
    const key = tabKey(s);
    if (!force && key === s.lastTab) return;
    for (const [k, t] of Object.entries(s.ui.tabs)) t.setAttribute('aria-selected', k === s.tab ? 'true' : 'false');
    // A poll leaves the tab alone while the user types in it or a video
    // plays; the next poll tries again.
    if (s.tab === 'plan' || s.tab === 'clips') {
      renderList(s, key, force);
      return;
    }
    const draw = () => (s.tab === 'settings' ? settingsTab(s) : resultTab(s));
    kit.patchBlocks(body, [{ key: s.tab, sig: key, build: draw }], force);
    if (body.firstElementChild && body.firstElementChild.dataset.blockSig === key) s.lastTab = key;
  }

  // The storyboards' and the clips' tabs draw one block per card: a poll
  // draws again only the cards whose item changed, a long list shows a
  // window of them, and the tab itself is drawn anew when asked for.
  function renderList(s, key, force) {
    const body = s.ui.body;
    const blocks = s.tab === 'plan' ? planBlocks(s) : clipBlocks(s);
    const frame = s.tab + ':' + s.mode;
    // The list is a region of its own: a card that leaves (放弃这项修改)
    // hands the focus to it, not to a heading elsewhere on the page.
    const wrap = () => {
      const w = el('section', s.tab === 'plan' ? 'space-y-4 pt-4' : 'grid grid-cols-3 gap-4 pt-4');
      w.setAttribute('aria-label', s.tab === 'plan' ? '分镜列表' : '片段列表');
      return w;
    };
    const box = body.firstElementChild;
    if (force || !box || box.dataset.block !== frame) {
      kit.patchBlocks(body, [{ key: frame, sig: frame, build: () => {
        const w = wrap();
        kit.patchBlocks(w, blocks);
        return w;
      } }], true);
    } else {
      keepHeld(s, box, blocks);
      kit.patchBlocks(box, blocks);
    }
    const drawn = body.firstElementChild ? [...body.firstElementChild.children] : [];
    if (drawn.length === blocks.length && blocks.every((b, i) => drawn[i].dataset.blockSig === String(b.sig))) s.lastTab = key;
  }

  // A card whose item is gone (another tab deleted it) stays where it stood
  // while it holds the user's work: the field in use, a playing video, or
  // typing of its storyboard not stored.
  function keepHeld(s, box, blocks) {
    const keys = new Set(blocks.map((b) => String(b.key)));
    const plan = planEdits(s);
    let work = null;
    const pending = (id) => {
      work = work || plan.work;
      return SHOT_FIELDS.some((f) => json(work[shotField(id, f)]) !== json(plan.stored[shotField(id, f)]));
    };
    [...box.children].forEach((c, i) => {
      const key = c.dataset.block;
      if (key === undefined || keys.has(key)) return;
      if (!kit.holdsUserWork(c, false) && !(s.tab === 'plan' && pending(key))) return;
      blocks.splice(Math.min(i, blocks.length), 0, { key, sig: c.dataset.blockSig, build: () => c });
    });
  }

  // "显示更多" of a tab's list.
  function moreOf(s, tab, noun, label) {
    return { noun, label, button, wide: tab === 'clips', more: () => {
      s.shown[tab] += kit.LIST_WINDOW;
      s.lastTab = '';
      renderTab(s, false);
    } };
  }

  return { renderTab, moreOf };
}
