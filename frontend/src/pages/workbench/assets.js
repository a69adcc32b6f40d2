// The asset library: importing, the asset cards with their storyboard and
// slot choosers, and the image previews. The cards are drawn first; the
// previews of the image cards drawn (and of the chosen reference image) are
// read afterwards, a few at a time, those in view first, and each card shows
// its picture once it came.
import { isCancelledChoice, showToast } from '../../frame/main.js';
import * as kit from '../../shared/kit.js';
import {
  PREVIEW_READS, ROLE_LABELS, SLOT_LABELS, assetName, isImageAsset, partOf, sizeText, slotsOf,
} from './rules.js';
import { button, byID, call, el, lazySelectOf, selectOf, toast } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, assets, isLong, isReplace, live, planChange, planEdits, refresh, renderReplacePreview, shownField,
  storyboards
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export function wantPreview(a) {
  if (!a || !isImageAsset(a) || st.previews[a.id] || st.previewAsked.has(a.id)) return;
  st.previewAsked.add(a.id);
  st.previewQueue.push(a);
  readPreviews();
}

export function nextPreview() {
  const q = st.previewQueue;
  let at = q.findIndex((a) => st.previewsInView.has(a.id));
  if (at < 0) at = 0;
  return q.splice(at, 1)[0];
}

export function readPreviews() {
  const session = st.session;
  while (st.previewReads < PREVIEW_READS && st.previewQueue.length) {
    const a = nextPreview();
    st.previewReads += 1;
    call('GetLocalImagePreview', a.path)
      .then((url) => {
        if (session !== st.session || typeof url !== 'string' || !url.startsWith('data:image/')) return;
        st.previews[a.id] = url;
        paintPreviews();
      })
      .catch(() => {
        // no preview for this one: asked again on "刷新"
        if (session === st.session) st.previewFailed.add(a.id);
      })
      .finally(() => {
        if (session !== st.session) return;
        st.previewReads -= 1;
        readPreviews();
      });
  }
}

// Previews that came close together are drawn by one redraw of the cards.
export function paintPreviews() {
  if (st.previewPaint) return;
  const session = st.session;
  st.previewPaint = setTimeout(() => {
    st.previewPaint = null;
    if (!live(session) || !st.data) return;
    renderAssets();
    if (isReplace()) renderReplacePreview();
  }, 50);
}

// The image cards on screen are read first.
const previewSight = typeof IntersectionObserver === 'function'
  ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      const id = e.target.dataset.assetId;
      if (!id) continue;
      if (e.isIntersecting) st.previewsInView.add(id);
      else st.previewsInView.delete(id);
    }
  })
  : null;

export async function importAssets() {
  const session = st.session;
  let added;
  try {
    added = await call('ChooseAndImportProjectAssets', st.projectId, byID('wb-role').value, true);
  } catch (err) {
    if (!isCancelledChoice(err)) toast(err);
    return;
  }
  if (session !== st.session) return;
  // The assets imported are drawn, however long the list.
  st.assetsShown = Math.max(st.assetsShown, assets().length + (Array.isArray(added) ? added.length : 0));
  await refresh(false);
  showToast('资产已校验并导入');
}

export function renderAssets() {
  const list = byID('wb-assets');
  if (!assets().length) {
    kit.patchBlocks(list, [{ key: 'empty', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无本地资产') }]);
    return;
  }
  // Each card's signature holds its own asset and a revision of the
  // storyboards its chooser lists, not the list itself.
  const boardChoices = boardOptions().rev;
  st.assetsChoices = boardChoices;
  const { items: shown, more } = kit.listWindow(assets(), st.assetsShown, { noun: '个资产', label: '显示更多资产', button, more: () => {
    st.assetsShown += kit.LIST_WINDOW;
    renderAssets();
  } });
  const blocks = shown.map((a) => ({
    key: a.id,
    sig: kit.dataSignature([a, !!st.previews[a.id], boardChoices, isLong()]),
    build: () => assetCard(a),
  }));
  if (more) blocks.push(more);
  kit.patchBlocks(list, blocks);
  const waiting = new Set(shown.filter((a) => isImageAsset(a) && !st.previews[a.id]).map((a) => a.id));
  if (previewSight) for (const card of list.children) if (waiting.has(card.dataset.assetId)) previewSight.observe(card);
  for (const a of shown) if (waiting.has(a.id)) wantPreview(a);
}

// The storyboards an asset card's chooser lists: one list while the
// workspace holds the same storyboards, with a revision that changes with it.
export function boardOptions() {
  const boards = storyboards();
  const held = st.choicesOf;
  if (held === boards) return st.choices;
  st.choicesOf = boards;
  // A poll that changed storyboards' texts or states keeps the list: the
  // same storyboards in the same places with the same numbers.
  const same = held && held.length === boards.length
    && boards.every((b, i) => b === held[i] || (b.id === held[i].id && b.sequence_num === held[i].sequence_num));
  if (!same) {
    const list = [['', '选择分镜']].concat(boards.map((b) => [b.id, '分镜 ' + b.sequence_num]));
    st.choices = { list, rev: st.revision('boardChoices', list) };
  }
  return st.choices;
}

export function assetCard(a) {
  const card = el('div', 'rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
  card.dataset.assetId = a.id;
  if (st.previews[a.id]) {
    const img = document.createElement('img');
    img.src = st.previews[a.id];
    img.alt = '本地资产预览';
    img.className = 'h-20 rounded object-cover';
    card.appendChild(img);
  }
  const name = el('p', 'font-medium break-all');
  name.textContent = assetName(a);
  card.appendChild(name);
  const meta = el('p', 'text-xs text-slate-500 dark:text-slate-400');
  meta.textContent = [ROLE_LABELS[a.kind] || '素材', a.mime_type, sizeText(a.size_bytes)].join(' · ');
  card.appendChild(meta);
  if (a.kind !== 'subtitle' && !(isLong() && a.kind === 'storyboard-video')) {
    const target = lazySelectOf(boardOptions().list, a.storyboard_id || '');
    const slot = selectOf(slotsOf(a.kind).map((s) => [s, SLOT_LABELS[s] || s]));
    target.dataset.field = 'target';
    slot.dataset.field = 'slot';
    const shown = (key, own) => shownField('wb-assets', 'assetId', a.id, key, own);
    const captioned = (text, input) => {
      const wrap = el('label', 'flex flex-col text-xs text-slate-500 dark:text-slate-400');
      wrap.append(el('span', '', text), input);
      return wrap;
    };
    const row = el('div', 'mt-1 flex flex-wrap items-end gap-1');
    row.append(captioned('目标分镜', target), captioned('槽位', slot), planEdits().guard(button('绑定资产', () => {
      const chosen = shown('target', target).value;
      if (!chosen) return showToast('请选择分镜');
      const pid = st.projectId;
      return planChange(() => call('AttachAssetToStoryboard', pid, a.id, chosen, shown('slot', slot).value));
    })));
    card.appendChild(row);
  }
  const pid = st.projectId;
  card.appendChild(planEdits().guard(button('删除资产', () => planChange(() => call('DeleteAsset', pid, a.id)), 'danger')));
  return card;
}
