// The candidate-frames dialog of a series (frames of an episode, the vision
// model's portrait proposals) and the crop dialog that turns a frame into a
// series character.
import ctx from '../../shared/context.js';
import { timecode } from '../../shared/state.js';
import { capabilityMessage } from '../../shared/series.js';

const CROP_COLOUR = '#42c5e8';
const WHOLE = { x: 0, y: 0, width: 1, height: 1 };

// The displayed width of a frame picture: at most 480 px and 420 px high.
export function cropCanvasWidth(naturalWidth, naturalHeight) {
  if (!naturalWidth || !naturalHeight) return 0;
  return Math.min(480, (naturalWidth * 420) / naturalHeight);
}

// The crop between two points of the picture, as fractions, clamped to it.
export function cropBetween(a, b) {
  const clamp = (v) => Math.min(1, Math.max(0, v));
  const x0 = clamp(Math.min(a.x, b.x));
  const y0 = clamp(Math.min(a.y, b.y));
  const x1 = clamp(Math.max(a.x, b.x));
  const y1 = clamp(Math.max(a.y, b.y));
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

// The crop dialog: resolves true when a character was added.
export function openCrop(series, frame, portrait, refresh) {
  let crop = portrait && portrait.crop && portrait.crop.width > 0 && portrait.crop.height > 0 ? { ...portrait.crop } : { ...WHOLE };
  const body = ctx.el('div', 'crop-dialog space-y-3');
  const canvas = document.createElement('canvas');
  canvas.className = 'crop-canvas block max-w-full cursor-crosshair rounded-lg';
  const picture = new Image();
  const draw = () => {
    if (!picture.naturalWidth) return;
    const g = canvas.getContext('2d');
    g.drawImage(picture, 0, 0);
    g.strokeStyle = CROP_COLOUR;
    g.lineWidth = Math.max(2, canvas.width / 250);
    g.strokeRect(crop.x * canvas.width, crop.y * canvas.height, crop.width * canvas.width, crop.height * canvas.height);
  };
  picture.onload = () => {
    canvas.width = picture.naturalWidth;
    canvas.height = picture.naturalHeight;
    canvas.style.width = cropCanvasWidth(picture.naturalWidth, picture.naturalHeight) + 'px';
    draw();
  };
  picture.src = ctx.media(series.id, 'asset', frame.asset_id);
  const at = (ev) => {
    const r = canvas.getBoundingClientRect();
    return { x: r.width ? (ev.clientX - r.left) / r.width : 0, y: r.height ? (ev.clientY - r.top) / r.height : 0 };
  };
  let start = null;
  canvas.addEventListener('pointerdown', (ev) => {
    start = at(ev);
    if (canvas.setPointerCapture) canvas.setPointerCapture(ev.pointerId);
  });
  canvas.addEventListener('pointermove', (ev) => {
    if (!start) return;
    const next = cropBetween(start, at(ev));
    if (next.width > 0 && next.height > 0) {
      crop = next;
      draw();
    }
  });
  const stop = () => { start = null; };
  canvas.addEventListener('pointerup', stop);
  canvas.addEventListener('pointercancel', stop);
  body.appendChild(canvas);
  body.appendChild(ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400',
    '来源时间 ' + timecode(frame.seconds) + '。在图片上拖出人物区域；不裁剪时保留整张画面。'));
  const name = ctx.field('人物名称', portrait ? String(portrait.name || '').trim() : '');
  name.input.maxLength = 80;
  const description = ctx.field('人物描述', portrait ? portrait.description || '' : '', undefined, 'textarea');
  body.append(name.wrap, description.wrap);
  return ctx.dialog('从候选画面添加人物', body, [
    { text: '取消', value: false, kind: 'secondary' },
    { text: '重置裁剪', kind: 'secondary', run: () => { crop = { ...WHOLE }; draw(); return false; } },
    {
      text: '添加人物',
      value: true,
      kind: 'primary',
      run: async () => {
        const n = name.input.value.trim();
        if (!n) {
          ctx.toast('请填写人物名称');
          return false;
        }
        await ctx.api().AddDramaFrameCharacter(series.id, frame.id, n, description.input.value, crop);
        ctx.toast('人物已保存');
        if (typeof refresh === 'function') await refresh();
        return true;
      },
    },
  ]).then((v) => v === true);
}

// The candidate-frames dialog for a series detail; `refresh` re-reads the series home.
export async function openFrames(detail, refresh) {
  const series = detail.series;
  let models = {};
  try {
    models = (await ctx.api().GetDramaModelStatus()) || {};
  } catch (e) {
    models = {};
  }
  const episodes = [...(detail.episodes || [])].sort((a, b) => a.sequence - b.sequence);
  let frames = [...(detail.frames || [])];
  let portraits = [...((detail.analysis && detail.analysis.portraits) || [])];
  let selected = episodes.length ? episodes[0].id : '';

  const body = ctx.el('div', 'frames-dialog space-y-3');
  const select = document.createElement('select');
  select.className = 'design-input';
  select.setAttribute('aria-label', '集数');
  for (const ep of episodes) {
    const o = document.createElement('option');
    o.value = ep.id;
    o.textContent = '第 ' + ep.sequence + ' 集 · ' + ep.title;
    select.appendChild(o);
  }
  select.addEventListener('change', () => { selected = select.value; drawGrid(); });
  const grid = ctx.el('div', 'frames-grid grid grid-cols-4 gap-2');
  const people = ctx.el('div', 'flex flex-wrap gap-2');

  function drawGrid() {
    const mine = frames.filter((f) => f.episode_id === selected).sort((a, b) => a.seconds - b.seconds);
    grid.replaceChildren();
    if (!mine.length) grid.appendChild(ctx.el('p', 'col-span-4 text-sm text-slate-500 dark:text-slate-400', '本集尚未提取候选画面。'));
    for (const f of mine) {
      const card = document.createElement('button');
      card.type = 'button';
      card.className = 'frame-card overflow-hidden rounded-lg border border-slate-200 text-left text-xs dark:border-slate-700';
      card.dataset.frameId = f.id;
      const img = document.createElement('img');
      img.className = 'aspect-[9/16] w-full object-cover';
      img.alt = '';
      img.src = ctx.media(series.id, 'asset', f.asset_id);
      card.append(img, ctx.el('span', 'block px-2 py-1', timecode(f.seconds) + ' · 裁剪为人物'));
      card.addEventListener('click', () => openCrop(series, f, null, refresh));
      grid.appendChild(card);
    }
    people.replaceChildren();
    const ids = new Set(mine.map((f) => f.id));
    for (const p of portraits.filter((x) => ids.has(x.frame_id))) {
      const frame = mine.find((f) => f.id === p.frame_id);
      people.appendChild(ctx.button('确认人物：' + p.name, () => openCrop(series, frame, p, refresh), 'secondary'));
    }
  }

  const extract = ctx.button('提取本集候选画面', async () => {
    if (!selected) throw new Error('请先导入剧集');
    const got = (await ctx.api().ExtractDramaFrames(series.id, selected)) || [];
    frames = frames.filter((f) => f.episode_id !== selected).concat(got);
    drawGrid();
    if (typeof refresh === 'function') await refresh();
  }, 'secondary', true);
  const vision = ctx.button('视觉识别人物', async () => {
    if (!selected) throw new Error('请先导入剧集');
    const got = (await ctx.api().SuggestDramaCharacters(series.id, selected)) || [];
    const ids = new Set(frames.filter((f) => f.episode_id === selected).map((f) => f.id));
    portraits = portraits.filter((p) => !ids.has(p.frame_id)).concat(got);
    drawGrid();
    if (typeof refresh === 'function') await refresh();
  }, 'primary', true);
  if (!models.vision) {
    vision.disabled = true;
    vision.dataset.unavailable = 'true';
    vision.title = capabilityMessage(models, 'vision', '视觉识别暂不可用，可手动选图。');
  }
  const row = ctx.el('div', 'flex flex-wrap items-center gap-2');
  row.append(select, extract, vision);
  body.append(row, ctx.el('p', 'text-xs text-slate-500 dark:text-slate-400', '每集最多提取8张候选画面，优先使用台词时间点。'), grid, people);
  if (!models.vision) body.appendChild(ctx.el('p', 'text-xs text-amber-600 dark:text-amber-300', vision.title));
  drawGrid();
  await ctx.dialog('候选画面', body, [{ text: '关闭', value: null, kind: 'secondary' }]);
}
