// The material tab (the files and the idea with its settings) and the
// range tab (the part of the source to replace and what replaces it).
import { isReplacement, kindOf, LENGTHS, RATIOS, round1, studioRatio } from './rules.js';

export function fileCard(view, label, asset, slot, kind) {
  const { ctx } = view;
  const card = view.text('div', 'studio-file rounded-2xl border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-ink-900');
  card.dataset.slot = slot;
  card.appendChild(view.text('div', 'text-sm font-semibold', label));
  if (asset) {
    const media = document.createElement(kind === 'video' ? 'video' : 'img');
    media.className = 'mt-3 h-40 w-full rounded-xl bg-slate-100 object-contain dark:bg-slate-800';
    if (kind === 'video') {
      media.controls = true;
      media.preload = 'metadata';
    }
    media.src = ctx.media(view.st.id, 'asset', asset.id);
    card.appendChild(media);
    card.appendChild(view.text('p', 'mt-2 truncate text-xs text-slate-500 dark:text-slate-400', asset.original_name || ''));
  } else {
    card.appendChild(view.text('div', 'mt-3 grid h-40 place-items-center rounded-xl border border-dashed border-slate-300 text-sm text-slate-400', '还没有选择'));
  }
  card.appendChild(ctx.button(asset ? '更换' : '选择文件', () => view.chooseFile(slot), asset ? 'secondary' : 'primary'));
  card.lastChild.classList.add('mt-3');
  return card;
}

export function materialTab(view) {
  const { ctx } = view;
  const detail = view.st.detail;
  const doc = detail.document || {};
  const kind = kindOf(detail);
  const replacement = isReplacement(detail.project.category);
  const asset = (id) => (detail.assets || []).find((a) => a.id === id) || null;
  const box = view.text('div', 'mt-4 space-y-4');
  const files = view.text('div', 'grid grid-cols-2 gap-4');
  if (replacement) files.appendChild(view.fileCard('原视频', asset(doc.source_asset_id), 'source', 'video'));
  files.appendChild(view.fileCard(kind.picture, asset(doc.image_asset_id), 'image', 'image'));
  box.appendChild(files);

  const e = view.inputEdits(view.st);
  const work = e.work;
  const form = view.text('section', 'rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  const { wrap, input } = ctx.field('想法', work.idea, null, 'textarea');
  input.maxLength = 1000;
  input.placeholder = kind.ideaHint;
  input.id = 'studio-idea';
  e.bind(input, 'idea', { parse: (v) => v.trim() });
  input.addEventListener('input', view.formChanged);
  form.appendChild(wrap);
  const presets = view.text('div', 'mt-2 flex flex-wrap gap-2');
  for (const p of kind.presets) {
    presets.appendChild(ctx.button(p, () => {
      const cur = input.value.trim();
      if (cur.includes(p)) return;
      input.value = (cur ? cur + '，' + p : p).slice(0, 1000);
      view.setInput('idea', input.value.trim());
    }));
  }
  form.appendChild(presets);
  const row = view.text('div', 'mt-4 flex flex-wrap items-center gap-4 text-sm');
  const ratio = document.createElement('select');
  ratio.className = 'design-input w-40';
  ratio.id = 'studio-ratio';
  for (const [value, label] of RATIOS) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    ratio.appendChild(o);
  }
  const ratioShown = (v) => v || studioRatio(view.st.detail);
  ratio.value = ratioShown(work.ratio);
  e.bind(ratio, 'ratio', { format: ratioShown });
  row.append(view.text('span', 'text-slate-600 dark:text-slate-300', '画幅'), ratio);
  if (!replacement) {
    const length = document.createElement('select');
    length.className = 'design-input w-32';
    length.id = 'studio-length';
    for (const n of LENGTHS) {
      const o = document.createElement('option');
      o.value = String(n);
      o.textContent = `${n} 秒`;
      length.appendChild(o);
    }
    const lengthShown = (v) => String(v || 5);
    length.value = lengthShown(work.duration_seconds);
    e.bind(length, 'duration_seconds', { parse: Number, format: lengthShown });
    row.append(view.text('span', 'text-slate-600 dark:text-slate-300', '时长'), length);
  }
  form.appendChild(row);
  box.appendChild(form);
  return box;
}

export function rangeInfo(view, line) {
  const { start_seconds: a, end_seconds: b } = view.inputEdits(view.st).work;
  line.classList.remove('text-red-600');
  if (a === null || b === null) {
    line.textContent = '播放视频，在想开始的位置点「设为起点」，在结束的位置点「设为终点」。';
    return;
  }
  const span = (b - a).toFixed(1);
  if (b - a < 1 - 1e-9 || b - a > 30 + 1e-9) {
    line.textContent = `区间 ${span} 秒，需要在 1 到 30 秒之间。`;
    line.classList.add('text-red-600');
  } else {
    line.textContent = `区间 ${span} 秒。豆包一次通常生成 5 到 15 秒，区间越接近生成的长度效果越好。`;
  }
}

export function rangeTab(view) {
  const { ctx } = view;
  const detail = view.st.detail;
  const doc = detail.document || {};
  const kind = kindOf(detail);
  const box = view.text('section', 'mt-4 rounded-2xl border border-slate-200 bg-white p-5 dark:border-slate-800 dark:bg-ink-900');
  if (!doc.source_asset_id) {
    box.appendChild(view.text('p', 'text-slate-500', '请先导入原视频'));
    box.appendChild(ctx.button('去准备素材', () => view.showTab('material'), 'primary'));
    return box;
  }
  const video = document.createElement('video');
  video.id = 'studio-source-player';
  video.className = 'max-h-[420px] w-full rounded-xl bg-black';
  video.controls = true;
  video.preload = 'metadata';
  video.src = ctx.media(view.st.id, 'asset', doc.source_asset_id);
  box.appendChild(video);
  const info = view.text('p', 'studio-range-info mt-3 text-sm text-slate-600 dark:text-slate-300');
  const row = view.text('div', 'mt-4 flex flex-wrap items-end gap-3');
  const e = view.inputEdits(view.st);
  const seconds = (v) => {
    const n = v === '' ? null : round1(Math.max(0, Number(v)));
    return Number.isFinite(n) ? n : null;
  };
  const shown = (v) => (v === null || v === undefined ? '' : String(v));
  for (const [key, label, setLabel] of [['start_seconds', '起点（秒）', '设为起点'], ['end_seconds', '终点（秒）', '设为终点']]) {
    const { wrap, input } = ctx.field(label, e.work[key], null, 'number');
    input.step = '0.1';
    input.min = '0';
    e.bind(input, key, { parse: seconds, format: shown });
    input.addEventListener('input', () => {
      view.rangeInfo(info);
      view.formChanged();
    });
    // Once typed, the field shows the value kept (rounded, never negative).
    input.addEventListener('change', () => {
      if (view.st) input.value = shown(view.inputEdits(view.st).work[key]);
    });
    input.id = key === 'start_seconds' ? 'studio-start' : 'studio-end';
    input.classList.add('w-32');
    row.appendChild(wrap);
    row.appendChild(ctx.button(setLabel, () => {
      const t = round1(Math.max(0, video.currentTime || 0));
      input.value = String(t);
      view.setInput(key, t);
      view.rangeInfo(info);
    }));
  }
  box.appendChild(row);
  view.rangeInfo(info);
  box.appendChild(info);
  const { wrap, input } = ctx.field('替换成什么', e.work.target, null, 'textarea');
  e.bind(input, 'target', { parse: (v) => v.trim() });
  input.addEventListener('input', view.formChanged);
  input.maxLength = 1000;
  input.placeholder = kind.targetHint || '';
  input.id = 'studio-target';
  wrap.classList.add('mt-4');
  box.appendChild(wrap);
  return box;
}
