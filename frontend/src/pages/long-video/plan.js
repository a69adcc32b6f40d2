// The storyboards' tab ("分镜"): the list of storyboard cards, and a card
// of its own for the typing of a storyboard deleted in another tab.
import * as kit from '../../shared/kit.js';
import {
  longClips, longShots, shotField, keptShots, keptAsNew, itemsAfter, makeKeptInPlace, keptInPlace, dropKept, SHOT_FIELDS,
} from '../../shared/shots.js';
import { totalSeconds, json, clipLabel, through } from './rules.js';

export function makePlan(view) {
  const { ctx } = view;
  const { el, button } = ctx;
  const { isLive, planEdits, change, segmentSeconds, renderTab, moreOf, shotCard } = through(view);

  const addStoryboard = (s) =>
    change(s, () => ctx.api().CreateStoryboard({ project_id: s.id, duration_seconds: segmentSeconds(s), status: 'pending' }));

  function planBlocks(s) {
    const w = s.workspace;
    const shots = longShots(w);
    const clips = longClips(w);
    const plan = planEdits(s);
    const head = () => {
      const row = el('div', 'flex items-center justify-between gap-3');
      const about = el('div', 'space-y-1');
      about.append(
        plan.note(),
        el('p', 'text-sm text-slate-500 dark:text-slate-400', shots.length
          ? `共 ${shots.length} 个分镜，约 ${kit.formatDuration(totalSeconds(shots))}。改完一项会自动保存。`
          : '还没有分镜。先添加分镜，或导入片段后用自动制作一键排好。'),
      );
      if (shots.length) about.appendChild(plan.status());
      row.append(about, plan.guard(button('添加分镜', () => addStoryboard(s), 'primary')));
      return row;
    };
    const blocks = [{ key: '#head', sig: json([shots.length, totalSeconds(shots)]), build: head }];
    const { items, more } = kit.listWindow(shots, s.shown.plan, moreOf(s, 'plan', '个分镜', '显示更多分镜'));
    // A card's signature holds its own storyboard, whether it is first or
    // last, and a revision of the clips its chooser lists.
    const clipsRev = s.revision('clips', clips.map((c) => [c.id, c.path, clipLabel(c)]));
    const byPath = new Map();
    for (const c of clips) if (!byPath.has(c.path)) byPath.set(c.path, c);
    items.forEach((shot, i) => {
      const ends = [i === 0, i === shots.length - 1];
      blocks.push({
        key: shot.id,
        sig: json([shot, ends, clipsRev]),
        build: () => {
          const own = {};
          for (const f of SHOT_FIELDS) own[f] = plan.workOf(shotField(shot.id, f));
          return shotCard(s, shot, ends, own, clips, (shot.video_path && byPath.get(shot.video_path)) || null);
        },
      });
    });
    // Typing of storyboards deleted in another tab: each on a card of its
    // own, in place of its storyboard's card.
    const kept = keptShots(plan, shots).map((x) => ({ key: x.id, sig: json(['kept', x.id, !!x.sentence]), build: () => keptCard(s, x) }));
    const placed = keptInPlace(blocks, kept, s.ui.body.firstElementChild);
    if (more) placed.push(more);
    return placed;
  }
  // A storyboard deleted in another tab while typed in here: its typing on
  // its own card, with the refusal once its save was refused, "放弃这项修改"
  // and "保留为新分镜".
  function keptCard(s, kept) {
    const plan = planEdits(s);
    const card = el('div', 'grid grid-cols-3 gap-4 rounded-2xl border border-amber-300 p-4 dark:border-amber-500/40');
    card.dataset.shotId = kept.id;
    card.dataset.itemId = kept.id;
    card.dataset.refused = String(!!kept.sentence);
    const fields = el('div', 'col-span-2 space-y-2');
    fields.appendChild(el('span', 'font-medium', kept.fields.scene_description || '已删除的分镜'));
    const duration = ctx.field('时长（秒）', kept.fields.duration_seconds ?? '', null, 'number');
    plan.bind(duration.input, shotField(kept.id, 'duration_seconds'), { parse: (v) => Number(v), format: (v) => (v === null || v === undefined ? '' : v) });
    fields.appendChild(duration.wrap);
    for (const [label, key] of [['画面', 'scene_description'], ['台词', 'voiceover_text'], ['字幕', 'subtitle_text']]) {
      const f = ctx.field(label, kept.fields[key] ?? '', null, 'text');
      f.input.maxLength = 4000;
      plan.bind(f.input, shotField(kept.id, key), { parse: (v) => v.trim() });
      fields.appendChild(f.wrap);
    }
    const side = el('div', 'space-y-2');
    if (kept.sentence) {
      const line = el('p', 'text-sm text-amber-700 dark:text-amber-300', kept.sentence);
      line.setAttribute('role', 'status');
      const row = el('div', 'flex flex-wrap gap-2');
      row.append(button('放弃这项修改', () => {
        dropKept(plan, kept.id);
        renderTab(s, true);
      }), plan.guard(button('保留为新分镜', async () => {
        const made = keptAsNew(plan, kept, { project_id: s.id, duration_seconds: segmentSeconds(s), status: 'pending' });
        const following = itemsAfter(card);
        let said = '';
        if (await change(s, async () => { said = await makeKeptInPlace(ctx.api(), s.id, made, following); })) {
          dropKept(plan, kept.id);
          if (isLive(s)) ctx.toast(said);
        }
        renderTab(s, true);
      }, 'primary')));
      side.append(line, row);
    }
    card.append(fields, side);
    return card;
  }

  return { addStoryboard, planBlocks };
}
