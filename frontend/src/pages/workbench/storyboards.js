// The storyboards: a card per storyboard (and per storyboard deleted
// elsewhere while typed in here), and the replacement range's preview.
import { getGoApp, readErrorMessage, showToast } from '../../frame/main.js';
import * as kit from '../../shared/kit.js';
import { movedOnto } from '../../shared/edits.js';
import { dropKept, itemsAfter, keptAsNew, keptInPlace, keptShots, makeKeptInPlace, shotField } from '../../shared/shots.js';
import { PLAN_KEYS, REFERENCES, assetName, json, partOf, seconds } from './rules.js';
import { button, byID, call, el, player, selectOf } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, assets, category, isLong, live, planChange, planEdits, saveRange, settingsEdits, storedWorkspace,
  storyboards, wantPreview
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

// A card's field as the page shows it: a redraw may keep the fields the user
// works in and draw the rest of the card anew, so a card's buttons and
// fields reach each other through this (fallback: the card's own).
export function shownField(listID, attr, id, key, fallback) {
  const list = byID(listID);
  const card = list && [...list.children].find((c) => c.dataset[attr] === id);
  return (card && card.querySelector(`[data-field="${key}"]`)) || fallback;
}

export function boundLine(s) {
  const part = (label, v) => label + ' ' + (v ? '有' : '无');
  const parts = [part('首帧', s.first_frame_image), part('尾帧', s.end_frame_image), part('音频', s.audio_path)];
  if (!isLong()) parts.push(part('视频', s.video_path));
  return '已绑定：' + parts.join(' / ');
}

export function renderStoryboards() {
  const list = byID('wb-storyboards');
  const boards = storyboards();
  const kept = keptShots(planEdits(), boards);
  if (!boards.length && !kept.length) {
    kit.patchBlocks(list, [{ key: 'empty', build: () => el('p', 'text-sm text-slate-500 dark:text-slate-400', '尚无分镜') }]);
    return;
  }
  const videos = assets().filter((a) => a.kind === 'storyboard-video');
  // One block per storyboard: a poll draws again only the cards whose data
  // changed, and a card being typed into stays as it is. A card's
  // signature holds its own storyboard, whether it is first or last, and
  // revisions of the videos its choosers list.
  const videosRev = isLong() ? st.revision('boardVideos', videos) : 0;
  const sourcesRev = category() === 'viral-drama' ? st.revision('sourceVideos', sourceVideos()) : 0;
  const { items: shown, more } = kit.listWindow(boards, st.boardsShown, { noun: '个分镜', label: '显示更多分镜', button, more: () => {
    st.boardsShown += kit.LIST_WINDOW;
    renderStoryboards();
  } });
  let plan = null;
  const blocks = shown.map((s, index) => {
    const ends = [index === 0, index === boards.length - 1];
    return {
      key: s.id,
      sig: kit.dataSignature([s, ends, category(), videosRev, sourcesRev]),
      build: () => {
        plan = plan || planEdits();
        return storyboardCard(s, ends, ownFields(plan, s.id), videos);
      },
    };
  });
  const placed = keptInPlace(blocks, kept.map((x) => ({ key: x.id, sig: JSON.stringify([x.id, x.sentence]), build: () => keptBoardCard(x) })), list);
  if (more) placed.push(more);
  kit.patchBlocks(list, placed);
}

// The fields of one storyboard in the plan's record, as the page shows them.
export function ownFields(plan, id) {
  const out = {};
  for (const key of PLAN_KEYS) out[key] = plan.workOf(shotField(id, key));
  return out;
}

// A storyboard deleted in another tab while typed in here: its typing on
// its own card, under the same key its card had, with the refusal once
// its save was refused, "放弃这项修改" and "保留为新分镜".
export function keptBoardCard(kept) {
  const plan = planEdits();
  const card = el('div', 'space-y-2 rounded-lg border border-amber-300 p-3 text-sm dark:border-amber-500/40');
  card.dataset.storyboardId = kept.id;
  card.dataset.itemId = kept.id;
  card.dataset.refused = String(!!kept.sentence);
  card.appendChild(el('h4', 'font-medium', '已删除的分镜'));
  for (const [label, key, type] of [['时长秒', 'duration_seconds', 'number'], ['画面描述', 'scene_description', 'textarea'], ['台词', 'voiceover_text', 'textarea'], ['字幕', 'subtitle_text', 'textarea']]) {
    const wrap = el('label', 'block');
    wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', label));
    const i = document.createElement(type === 'textarea' ? 'textarea' : 'input');
    if (type !== 'textarea') i.type = type;
    i.className = type === 'textarea' ? 'design-input h-16' : 'design-input';
    if (type === 'textarea') i.maxLength = 4000;
    const v = kept.fields[key];
    i.value = v === null || v === undefined ? '' : String(v);
    i.dataset.field = key;
    plan.bind(i, shotField(kept.id, key), { parse: type === 'number' ? (x) => (String(x).trim() === '' ? NaN : Number(x)) : (x) => String(x).trim() });
    wrap.appendChild(i);
    card.appendChild(wrap);
  }
  if (kept.sentence) {
    const line = el('p', 'text-xs text-amber-700 dark:text-amber-300', kept.sentence);
    line.setAttribute('role', 'status');
    const row = el('div', 'flex flex-wrap gap-2');
    row.append(button('放弃这项修改', () => {
      dropKept(plan, kept.id);
      renderStoryboards();
    }), plan.guard(button('保留为新分镜', async () => {
      const made = keptAsNew(plan, kept, { project_id: st.projectId, duration_seconds: 5, status: 'pending' });
      const following = itemsAfter(card);
      let said = '';
      if (await planChange(async () => { said = await makeKeptInPlace(getGoApp(), st.projectId, made, following); })) {
        dropKept(plan, kept.id);
        showToast(said);
      }
      renderStoryboards();
    }, 'primary')));
    card.append(line, row);
  }
  return card;
}

export const sourceVideos = () => assets().filter((a) => a.kind === 'source-video');

// The source video of a viral-drama storyboard, chosen by the file's name;
// a stored source no longer in the library stays chosen under its own line.
export function sourceChoice(current) {
  const options = [['', '请选择资产']].concat(sourceVideos().map((a) => [a.id, assetName(a)]));
  if (current && !options.some(([id]) => id === current)) options.push([current, '已不在素材库中的视频']);
  return selectOf(options, current || '');
}

export function storyboardCard(s, [first, last], own, videos) {
  const plan = planEdits();
  const pid = st.projectId;
  const card = el('div', 'space-y-2 rounded-lg border border-slate-200 p-3 text-sm dark:border-slate-700');
  card.dataset.storyboardId = s.id;
  card.dataset.itemId = s.id;
  card.appendChild(el('h4', 'font-medium', '分镜 ' + s.sequence_num));
  const inputs = {};
  const live = (key) => shownField('wb-storyboards', 'storyboardId', s.id, key, inputs[key]);
  // Each field writes into the storyboards' record and is saved once left;
  // a field kept through a redraw stays wired to it.
  const field = (label, key, type, o = {}) => {
    const wrap = document.createElement('label');
    wrap.className = 'block';
    wrap.appendChild(el('span', 'mb-1 block text-xs text-slate-500 dark:text-slate-400', label));
    const at = shotField(s.id, key);
    const format = o.format || ((v) => v);
    const v = format(own[key]);
    const i = type === 'source' ? sourceChoice(v) : document.createElement(type === 'textarea' ? 'textarea' : 'input');
    if (type !== 'textarea' && type !== 'source') i.type = type;
    i.className = type === 'textarea' ? 'design-input h-16' : 'design-input';
    // The program keeps a storyboard's texts up to 4000 characters each.
    if (type === 'textarea') i.maxLength = 4000;
    i.value = v === null || v === undefined ? '' : String(v);
    i.dataset.field = key;
    const number = type === 'number';
    plan.bind(i, at, {
      parse: number ? (x) => (String(x).trim() === '' ? NaN : Number(x)) : type === 'source' ? (x) => x : (x) => String(x).trim(),
      format,
      refuse: number ? (x) => (Number.isFinite(x) ? '' : '请填写' + label) : null,
    });
    inputs[key] = i;
    wrap.appendChild(i);
    card.appendChild(wrap);
  };
  field('时长秒', 'duration_seconds', 'number');
  field('画面描述', 'scene_description', 'textarea');
  field('台词', 'voiceover_text', 'textarea');
  field('字幕', 'subtitle_text', 'textarea');
  if (category() === 'viral-drama') {
    field('来源视频', 'source_asset_id', 'source');
    field('来源开始秒', 'source_start_seconds', 'number', { format: (v) => v ?? 0 });
    // Without a length of its own the source runs as long as the storyboard.
    field('来源时长秒', 'source_duration_seconds', 'number', {
      format: (v) => (Number(v) > 0 ? v : (card.isConnected ? planEdits(pid).workOf(shotField(s.id, 'duration_seconds')) : own.duration_seconds) ?? ''),
    });
  }
  card.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', boundLine(s)));
  if (isLong()) {
    const bound = videos.find((v) => v.path === s.video_path);
    const chooser = selectOf(
      [['', videos.length ? '选择已导入的视频' : '请先导入分镜视频']].concat(videos.map((v) => [v.id, assetName(v)])),
      bound ? bound.id : '',
    );
    chooser.setAttribute('aria-label', '分镜视频');
    chooser.dataset.field = 'video';
    inputs.video = chooser;
    chooser.disabled = !videos.length;
    plan.guard(chooser);
    const bind = button('绑定视频', () => planChange(() => call('AttachAssetToStoryboard', pid, live('video').value, s.id, 'video')));
    bind.dataset.field = 'bind';
    inputs.bind = bind;
    const unbound = (value) => !value || (bound && value === bound.id);
    // A choice kept from the drawing before stays the one to bind.
    const shown = live('video');
    bind.disabled = unbound(shown === chooser ? '' : shown.value);
    plan.guard(bind);
    chooser.addEventListener('change', () => {
      const b = live('bind');
      if (b.dataset.recordLocked !== 'true') b.disabled = unbound(chooser.value);
    });
    let state;
    if (!s.video_path) state = '未绑定视频';
    else if (!bound) state = '已绑定的视频不在素材库中，请重新绑定';
    else state = '已绑定：' + assetName(bound) + (Number(bound.duration_seconds) > 0 ? ` · ${seconds(bound.duration_seconds, 2)} 秒` : ' · 时长未知');
    const row = el('div', 'flex flex-wrap items-center gap-1');
    row.append(el('span', 'text-xs', '分镜视频'), chooser, bind);
    card.append(row, el('p', 'text-xs', state));
  }
  const row = el('div', 'flex flex-wrap gap-1');
  // What was typed is saved once left; "保存" saves it at once.
  const save = button('保存', async () => {
    await plan.flush();
  }, 'primary');
  // A move is made on the order as stored just before it: the storyboards
  // another tab added or moved keep their places.
  const swap = (by, end) => () => {
    if (end) return undefined;
    return planChange(async () => {
      const stored = ((await storedWorkspace(pid)).storyboards || []).slice().sort((a, b) => a.sequence_num - b.sequence_num);
      await call('ReorderStoryboards', pid, movedOnto(stored.map((x) => x.id), s.id, by));
    });
  };
  const up = button('上移', swap(-1, first));
  const down = button('下移', swap(1, last));
  if (isLong()) {
    up.disabled = first;
    down.disabled = last;
  }
  row.append(plan.guard(save), plan.guard(up), plan.guard(down), plan.guard(button('删除', () => planChange(() => call('DeleteStoryboard', pid, s.id)), 'danger')));
  card.appendChild(row);
  return card;
}

export function mediaAddress(kind, id) {
  return '/media/' + encodeURIComponent(st.projectId) + '/' + kind + '/' + encodeURIComponent(id);
}

export function renderReplacePreview() {
  const box = byID('wb-replace-preview');
  if (!box || !st.inputs.source_asset_id) return;
  const ref = REFERENCES[category()];
  const sourceID = st.inputs.source_asset_id.value;
  const source = assets().find((a) => a.id === sourceID);
  const refID = st.inputs[ref.key] ? st.inputs[ref.key].value : '';
  if (refID) wantPreview(assets().find((a) => a.id === refID));
  const key = json([sourceID, source ? source.duration_seconds : null, refID, !!st.previews[refID]]);
  if (key === st.replacePreviewKey) return;
  st.replacePreviewKey = key;
  box.querySelectorAll('video').forEach((v) => v.pause());
  box.replaceChildren(el('h4', 'font-medium', '替换区间预览'));
  if (!source) {
    box.appendChild(el('p', 'text-sm text-slate-500 dark:text-slate-400', '导入并选择原片后可预览和标记区间'));
  } else {
    box.appendChild(el('p', 'text-xs', '原片预览'));
    const video = player(mediaAddress('asset', source.id));
    box.appendChild(video);
    // The player's time, in whole milliseconds, saved as the range's start or end.
    const mark = (key) => () => {
      const at = Math.floor(video.currentTime * 1000) / 1000;
      const e = settingsEdits();
      if (!e.set(key, at)) return undefined;
      st.inputs[key].value = String(at);
      return saveRange();
    };
    let stopAt = null;
    video.addEventListener('timeupdate', () => {
      if (stopAt !== null && video.currentTime >= stopAt) {
        video.pause();
        video.currentTime = stopAt;
        stopAt = null;
      }
    });
    const row = el('div', 'flex flex-wrap gap-1');
    row.append(
      settingsEdits().guard(button('设为起点', mark('replace_start_seconds'))),
      settingsEdits().guard(button('设为终点', mark('replace_end_seconds'))),
      button('预览所选区间', () => {
        const s = st.inputs.replace_start_seconds.value.trim();
        const e = st.inputs.replace_end_seconds.value.trim();
        const start = Number(s);
        const end = Number(e);
        const length = Number(source.duration_seconds) > 0 ? Number(source.duration_seconds) : Number.isFinite(video.duration) ? video.duration : Infinity;
        if (!s || !e || !Number.isFinite(start) || !Number.isFinite(end) || start < 0 || end <= start || end > length) {
          showToast('请选择原片范围内的有效起止时间');
          return undefined;
        }
        video.currentTime = start;
        stopAt = end;
        // A play cut short by a pause or a seek is no failure.
        return video.play().catch((err) => {
          if (err?.name !== 'AbortError') showToast('原片无法播放：' + readErrorMessage(err));
        });
      }),
    );
    box.appendChild(row);
  }
  if (refID && st.previews[refID]) {
    const img = document.createElement('img');
    img.src = st.previews[refID];
    img.alt = '已选参考图';
    img.className = 'h-24 rounded';
    box.append(el('p', 'text-xs', '已选参考图'), img);
  }
}
