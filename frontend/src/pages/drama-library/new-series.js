// The new-series dialog of the library: the production mode chosen, then a
// video file or a folder of episodes; the new series opened.
import { saveMode } from '../../shared/series.js';

const MAX_TITLE = 120;

// The new series' name: the source title trimmed and cut to 120 characters.
export function seriesTitle(sourceTitle) {
  const t = Array.from(String(sourceTitle || '').trim()).slice(0, MAX_TITLE).join('');
  return t || '未命名剧集';
}

function modeCard(mode, title, note, chosen, pick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.dataset.mode = mode;
  b.className = 'rounded-xl border px-4 py-3 text-left';
  b.setAttribute('aria-pressed', String(chosen));
  const t = document.createElement('span');
  t.className = 'block font-medium';
  t.textContent = title;
  const n = document.createElement('span');
  n.className = 'mt-1 block text-xs text-slate-500 dark:text-slate-400';
  n.textContent = note;
  b.append(t, n);
  b.addEventListener('click', () => pick(mode));
  return b;
}

// The dialog, then the new series opened; the new series, or null.
export async function createSeries(context, openSeries) {
  let mode = 'manual';
  const body = document.createElement('div');
  const cards = document.createElement('div');
  cards.className = 'grid grid-cols-2 gap-3';
  const pick = (m) => {
    mode = m;
    cards.querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === m)));
  };
  cards.append(
    modeCard('manual', '手动制作', '每一步由你点击开始，可以逐步检查和调整', true, pick),
    modeCard('auto', '自动制作', '自动识别台词、分析剧情和人物，完成后由你进入写梗概', false, pick),
  );
  const note = document.createElement('p');
  note.className = 'mt-3 text-xs text-slate-500 dark:text-slate-400';
  note.textContent = '选择单个视频，或按文件名顺序导入整个剧集文件夹（含子文件夹）。支持 MP4、MOV、MKV、WebM。';
  body.append(cards, note);
  let created = null;
  const choose = (kind) => async () => {
    const source = await context.api().ChooseDramaSource(kind);
    if (!source) return true; // a cancelled choice ends the flow
    created = await context.api().CreateDramaSeries(seriesTitle(source.title), source.path);
    return true;
  };
  // It starts on 取消: the Enter that opened it, pressed again, chooses nothing.
  await context.dialog('新建剧集', body, [
    { text: '取消', value: null, kind: 'secondary', first: true },
    { text: '选择剧集文件夹', kind: 'secondary', run: choose('folder') },
    { text: '选择视频文件', kind: 'primary', run: choose('file') },
  ]);
  if (!created) return null;
  saveMode(created.id, mode);
  await context.refreshStats();
  await openSeries(created.id);
  return created;
}
