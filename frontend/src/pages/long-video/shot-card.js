// One storyboard's card on the storyboards' tab: its fields, its clip and
// its moves.
import * as kit from '../../shared/kit.js';
import { movedOnto } from '../../shared/edits.js';
import { longClips, longShots, shotField } from '../../shared/shots.js';
import { player, labelled } from './parts.js';
import { shotClip, clipLabel, through } from './rules.js';

export function makeShotCard(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { planEdits, change, saveEdit, storedWorkspace } = through(view);

  // One storyboard's card; its handlers hold the storyboard, not the list.
  function shotCard(s, shot, [first, last], own, clips, clip) {
    const plan = planEdits(s);
    const card = el('div', 'grid grid-cols-3 gap-4 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    card.dataset.shotId = shot.id;
    card.dataset.itemId = shot.id;
    const fields = el('div', 'col-span-2 space-y-2');
    const title = el('div', 'flex items-center gap-2');
    title.append(el('span', 'font-bold', String(shot.sequence_num)), el('span', 'font-medium', shot.scene_description || '分镜 ' + shot.sequence_num),
      el('span', clip ? 'rounded-full bg-emerald-100 px-2 text-xs text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300' : 'rounded-full bg-amber-100 px-2 text-xs text-amber-700 dark:bg-amber-500/15 dark:text-amber-300', clip ? '已放入视频' : '缺视频'));
    fields.appendChild(title);
    // The storyboard as stored now.
    const now = () => longShots(s.workspace).find((x) => x.id === shot.id) || shot;
    // Each field writes into the plan's record: a field kept through a
    // redraw stays wired to it.
    const durationKey = shotField(shot.id, 'duration_seconds');
    const duration = ctx.field('时长（秒）', own.duration_seconds, null, 'number');
    plan.bind(duration.input, durationKey, {
      parse: (v) => Number(v),
      format: (v) => (v === null || v === undefined ? '' : v),
      refuse: (v) => (v > 0 ? '' : '时长需要大于 0'),
    });
    fields.appendChild(duration.wrap);
    for (const [label, key] of [['画面', 'scene_description'], ['台词', 'voiceover_text'], ['字幕', 'subtitle_text']]) {
      const f = ctx.field(label, own[key], null, 'text');
      f.input.maxLength = 4000;
      plan.bind(f.input, shotField(shot.id, key), { parse: (v) => v.trim() });
      fields.appendChild(f.wrap);
    }
    const chooser = document.createElement('select');
    chooser.className = 'design-input';
    chooser.setAttribute('aria-label', '视频');
    const none = document.createElement('option');
    none.value = '';
    none.textContent = clips.length ? '选择一段视频' : '请先导入片段';
    const option = (c) => {
      const o = document.createElement('option');
      o.value = c.id;
      o.textContent = clipLabel(c);
      return o;
    };
    // Many clips: the chosen one until the chooser is near the screen or reached.
    if (clips.length <= kit.LAZY_OPTIONS) chooser.append(none, ...clips.map(option));
    else {
      chooser.append(none, ...(clip ? [option(clip)] : []));
      kit.fillLater(chooser, (select) => select.replaceChildren(none, ...clips.map(option)));
    }
    chooser.disabled = !clips.length;
    chooser.value = clip ? clip.id : '';
    plan.guard(chooser);
    chooser.addEventListener('change', () => {
      const bound = () => shotClip(now(), longClips(s.workspace));
      const was = bound();
      if (chooser.value && (!was || chooser.value !== was.id)) {
        saveEdit(s, chooser, () => change(s, () => ctx.api().AttachAssetToStoryboard(s.id, chooser.value, shot.id, 'video')), () => (bound() || {}).id);
      }
    });
    fields.appendChild(labelled('视频', chooser));
    const side = el('div', 'space-y-2');
    if (clip) {
      side.appendChild(player(ctx.media(s.id, 'asset', clip.id), true));
    }
    const row = el('div', 'flex flex-wrap gap-2');
    // A move is made on the order as stored just before it: the
    // storyboards another tab added or moved keep their places.
    const move = (by) => () => change(s, async () => {
      const order = movedOnto(longShots(await storedWorkspace(s)).map((x) => x.id), shot.id, by);
      await ctx.api().ReorderStoryboards(s.id, order);
    });
    const up = button('上移', move(-1));
    up.disabled = first;
    up.dataset.unavailable = String(first);
    const down = button('下移', move(1));
    down.disabled = last;
    down.dataset.unavailable = String(last);
    row.append(plan.guard(up), plan.guard(down), plan.guard(button('删除', async () => {
      if (!(await ctx.confirm('删除分镜', '删除分镜 ' + shot.sequence_num + '？片段本身会保留。', { destructive: true }))) return;
      await change(s, () => ctx.api().DeleteStoryboard(s.id, shot.id));
    }, 'danger')));
    side.appendChild(row);
    card.append(fields, side);
    return card;
  }

  return { shotCard };
}
