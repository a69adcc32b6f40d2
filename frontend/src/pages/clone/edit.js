// The edit tab ("对照编辑"): each shot as analysed beside its rewrite, the
// publishing fields, and the working copy's save and discard.
import { cloneGuides, cloneShots, currentAnalysis, currentRewrite, splitTags, timecode } from './rules.js';
import { steps } from './steps.js';
import { askIdea } from './dialogs.js';
import { discardEdits, rewriteEdits } from './rewrite.js';
import { frame, linesOfShot } from './shots.js';

export function editTab(studio, v) {
  const { ctx, el, button } = studio;
  const d = v.detail;
  const box = el('div', 'space-y-3');
  if (!currentRewrite(d)) {
    box.appendChild(el('p', 'text-slate-500', d.document?.rewrite ? '镜头已重新拆解，之前的改写已过期。' : cloneGuides.rewrite));
    return box;
  }
  // The fields show the working copy and write into it, whichever drawing made them.
  const e = rewriteEdits(studio, v);
  const w = e.work;
  const field = (label, key, max, rows, o) => {
    const wrap = el('label', 'block text-sm');
    const input = document.createElement(rows ? 'textarea' : 'input');
    input.className = 'design-input w-full';
    if (rows) input.rows = rows;
    input.maxLength = max;
    const format = (o && o.format) || ((x) => x || '');
    input.value = format(w[key]);
    // Kept in the working copy until "保存修改".
    e.bind(input, key, { ...o, on: 'none' });
    wrap.append(el('span', '', label), input);
    return wrap;
  };
  const ideaRow = el('div', 'flex items-center gap-2');
  const again = e.guard(button('换个方向重新改写', async () => {
    const idea = await askIdea(studio, v);
    if (idea !== null) await steps.rewrite(studio, v, idea);
  }));
  ideaRow.append(el('p', 'text-sm', '创新方向：' + (currentRewrite(d).idea || '由 AI 决定')), again);
  // The lock's reason in a slot of its own, so that the fields keep their places.
  const lockSlot = el('div');
  lockSlot.dataset.lockSlot = 'rewrite';
  lockSlot.appendChild(e.note());
  box.append(ideaRow, lockSlot);
  box.append(
    field('发布标题', 'title', 60, 0),
    field('发布文案', 'caption', 1000, 3),
    field('话题标签（空格分隔）', 'tags', 300, 0, {
      parse: splitTags,
      format: (tags) => (tags || []).join(' '),
    }),
  );
  const notes = new Map((currentAnalysis(d)?.shots || []).map((n) => [n.shot_id, n]));
  const byID = new Map(cloneShots(d).map((s) => [s.id, s]));
  for (const n of currentRewrite(d).shots || []) {
    const s = byID.get(n.shot_id);
    if (!s) continue;
    const id = n.shot_id;
    const row = el('div', 'clone-shot-row grid grid-cols-2 gap-3 rounded-xl border border-slate-200 p-3 dark:border-slate-800');
    row.dataset.itemId = id;
    const left = el('div');
    const note = notes.get(id) || {};
    const start = Number(s.source_start_seconds) || 0;
    const len = Number(s.source_duration_seconds) || 0;
    left.append(frame(studio, v, s), el('div', 'font-semibold', `镜头 ${s.sequence_num}`),
      el('p', 'text-xs text-slate-500', `${timecode(start)} - ${timecode(start + len)} · ${len.toFixed(1)}s`), el('p', 'text-xs', note.role || ''),
      el('p', 'text-sm', '画面：' + [note.scene, note.camera].filter(Boolean).join('；')), el('p', 'text-sm', '台词：' + (linesOfShot(v, s) || '无台词')));
    if (note.text) left.appendChild(el('p', 'text-sm', '文字：' + note.text));
    const right = el('div', 'space-y-2');
    const keep = document.createElement('input');
    keep.type = 'checkbox';
    keep.checked = !!w[`${id}:keep`];
    e.bind(keep, `${id}:keep`, { on: 'none' });
    const prompt = field('豆包提示词', `${id}:prompt`, 2000, 3);
    prompt.dataset.promptOf = id;
    prompt.hidden = !!w[`${id}:keep`];
    const keepRow = el('label', 'text-sm');
    keepRow.append(keep, document.createTextNode(' 保留原画面（不重新生成）'));
    right.append(keepRow, field('新画面', `${id}:scene`, 1000, 2), field('台词 / 旁白', `${id}:dialogue`, 1000, 2),
      field('画面文字', `${id}:text`, 300, 0), prompt);
    row.append(left, right);
    box.appendChild(row);
  }
  const bar = el('div', 'sticky bottom-0 flex items-center gap-2 bg-white p-3 dark:bg-ink-900');
  const status = el('span', 'text-sm', e.statusText);
  status.dataset.editStatus = 'rewrite';
  status.setAttribute('aria-live', 'polite');
  // The status follows the buttons: its changing text never moves them under the pointer.
  bar.append(e.guard(button('放弃修改', () => {
    discardEdits(e);
    studio.draw(v);
  })), e.guard(button('保存修改', async () => {
    if (await e.flush()) ctx.toast('改写已保存');
  }, 'primary')), status);
  box.appendChild(bar);
  return box;
}
