// The editor's step 生成视频: the segments with their clips, the prompt of
// the chosen one for Doubao, its reference pictures, the clip linked to it,
// the Doubao window's slot with its zoom, and the local composition.
import * as kit from '../../shared/kit.js';
import { formatDuration, segmentPrompt, closingCall } from '../../shared/state.js';
import { writePromptEdits, writeZoom } from './rules.js';

function toPNG(blob) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext('2d').drawImage(img, 0, 0);
      c.toBlob((b) => (b ? resolve(b) : reject(new Error('png'))), 'image/png');
    };
    img.onerror = reject;
    img.src = URL.createObjectURL(blob);
  });
}

export function generateStep(ed) {
  const { context, ds } = ed;

  function editedPrompt(seg, prompt) {
    const e = ed.st.edits[seg.id];
    return e && e.from === prompt ? e.text : prompt;
  }

  function stepGenerate(root) {
    const v = ds.draft;
    const segs = v.segments;
    ed.st.selected = Math.min(ed.st.selected, segs.length - 1);
    const done = segs.filter((sg) => sg.video_asset_id).length;
    const top = ed.section('');
    const chips = context.el('div', 'flex flex-wrap gap-2');
    segs.forEach((sg, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-chip';
      b.dataset.segment = String(i + 1);
      b.setAttribute('aria-pressed', String(i === ed.st.selected));
      b.textContent = '第 ' + (i + 1) + ' 段 ' + (sg.video_asset_id ? '✓ 已导入' : '待生成');
      b.addEventListener('click', () => { ed.st.selected = i; ed.render(); });
      chips.appendChild(b);
    });
    const total = segs.reduce((s, sg) => s + (ed.clipSeconds(sg) || 0), 0);
    const bar = context.el('div', 'drama-stage-bar mt-3');
    const fill = context.el('span');
    fill.style.width = Math.round((100 * done) / Math.max(1, segs.length)) + '%';
    bar.appendChild(fill);
    const compose = context.button(ed.isBusy() ? '正在处理合成任务' : '合成本地成片', () => ed.mutate(async () => {
      const task = await ed.api().ComposeDramaVideo(ed.st.id, ds.draft.revision);
      if (ds.remote) {
        ds.remote.tasks = [task, ...(ds.remote.tasks || [])];
        if (ds.remote.project) ds.remote.project.output_path = '';
      }
      context.toast('已提交本地合成任务');
      return null;
    }, '', '正在提交合成任务'), 'primary', true);
    compose.dataset.focusKey = 'compose-video';
    if (done < segs.length) {
      compose.disabled = true;
      compose.dataset.unavailable = 'true';
    }
    ed.lockButton(compose);
    top.append(chips, context.el('p', 'drama-clip-line mt-3 text-sm', '已导入 ' + done + '/' + segs.length + ' 段 · 实际 ' + formatDuration(total) + ' · 竖屏 720 × 1280'), bar, compose);
    root.appendChild(top);

    const seg = segs[ed.st.selected];
    const grid = context.el('div', 'drama-generate mt-4 grid grid-cols-[minmax(0,1fr)_minmax(0,1.2fr)] gap-4');
    const left = context.el('div', 'space-y-4');
    const secs = ed.clipSeconds(seg);
    const prompt = segmentPrompt(v, seg, ed.characters());
    const panel = kit.promptPanel(context, {
      kicker: '第 ' + (ed.st.selected + 1) + ' / ' + segs.length + ' 段' + (seg.video_asset_id ? ' · 已导入 ' + formatDuration(secs) : ''),
      title: seg.summary || '第 ' + (ed.st.selected + 1) + ' 段 · 15 秒',
      text: editedPrompt(seg, prompt),
      // An edit of the prompt outlives the drawing: it stays the segment's
      // while the prompt it was made from is unchanged.
      change: (text) => {
        if (text === prompt) delete ed.st.edits[seg.id];
        else ed.st.edits[seg.id] = { from: prompt, text };
        writePromptEdits(ed.st.id, ed.st.edits);
      },
      guard: ed.lockButton,
      send: (text) => ed.sendToDoubao(text),
      steps: ['发到豆包', '在豆包点发送', '下载视频，自动关联本段'],
    });
    const tools = context.el('div', 'mt-3 flex flex-wrap gap-2');
    const chooseClip = context.button(seg.video_asset_id ? '换本段视频' : '用本地视频', () => ed.mutate(() => ed.api().ChooseDramaSegment(ed.st.id, seg.id, ds.draft.revision), (doc) => (doc ? '片段已保存到本地' : ''), '正在选择或导入片段'), 'secondary');
    chooseClip.dataset.focusKey = 'segment-clip:' + seg.id;
    tools.append(
      ed.lockButton(chooseClip),
      context.button('片段文件夹', () => ed.api().OpenDramaSegmentFolder(ed.st.id), 'secondary'));
    panel.root.appendChild(tools);
    if (ed.st.selected === segs.length - 1) panel.root.appendChild(context.el('p', 'mt-3 text-xs text-amber-700 dark:text-amber-300', '本段是最后一段，提示词末尾已加入结尾引导语「' + closingCall + '」。'));
    panel.root.appendChild(context.el('p', 'drama-window-status mt-3 text-xs text-slate-500'));
    left.appendChild(panel.root);

    const chosen = new Set(v.character_ids || []);
    const refs = ed.characters().filter((c) => chosen.has(c.id));
    if (refs.length) {
      const card = ed.section('参考图');
      card.classList.add('drama-refs');
      const list = context.el('div', 'mt-2 grid grid-cols-3 gap-2');
      for (const c of refs) {
        const item = context.el('div', 'text-xs');
        const img = document.createElement('img');
        img.className = 'aspect-square w-full rounded-lg object-cover';
        img.alt = c.name;
        img.src = context.media(v.series_id, 'character', c.id);
        const row = context.el('div', 'mt-1 flex gap-1');
        row.append(
          context.button('复制', async () => {
            if (!navigator.clipboard || typeof ClipboardItem === 'undefined') throw new Error('当前环境不支持图片剪贴板，请使用「保存」');
            let blob;
            try {
              const res = await fetch(img.src);
              if (!res.ok) throw new Error(String(res.status));
              blob = await res.blob();
            } catch (e) {
              throw new Error('读取参考图失败');
            }
            try {
              const png = blob.type === 'image/png' ? blob : await toPNG(blob);
              await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
            } catch (e) {
              throw new Error('当前环境不支持图片剪贴板，请使用「保存」');
            }
            context.toast('参考图已复制');
          }, 'secondary'),
          context.button('保存', async () => {
            const path = await ed.api().ExportDramaCharacter(v.series_id, c.id);
            if (path) context.toast('参考图已保存');
          }, 'secondary'));
        item.append(img, context.el('p', 'mt-1', c.name), row);
        list.appendChild(item);
      }
      card.appendChild(list);
      left.appendChild(card);
    }
    if (seg.video_asset_id) {
      const player = document.createElement('video');
      player.className = 'drama-clip-preview w-full rounded-lg bg-black';
      player.controls = true;
      player.src = context.media(ed.st.id, 'asset', seg.video_asset_id);
      left.appendChild(player);
    }
    left.appendChild(context.el('div', 'drama-drop-zone', '把视频拖到这里，关联到当前片段'));

    const right = context.el('div', 'drama-doubao flex flex-col');
    const zoomRow = context.el('div', 'flex items-center gap-2 text-sm');
    const pct = context.el('span', 'drama-zoom', Math.round(ed.st.zoom * 100) + '%');
    const setZoom = async (z) => {
      const want = Math.round(Math.min(1.5, Math.max(0.5, z)) * 100) / 100;
      const got = await ed.api().SetDramaBrowserZoom(want);
      ed.st.zoom = typeof got === 'number' && got > 0 ? got : want;
      writeZoom(ed.st.zoom);
      pct.textContent = Math.round(ed.st.zoom * 100) + '%';
    };
    zoomRow.append(context.el('span', 'mr-auto font-medium', '豆包 · 第 ' + (ed.st.selected + 1) + ' 段'),
      context.button('－', () => setZoom(ed.st.zoom - 0.05), 'secondary'), context.button('＋', () => setZoom(ed.st.zoom + 0.05), 'secondary'),
      context.button('重置', () => setZoom(0.75), 'secondary'), pct);
    const slot = context.el('div', 'drama-doubao-slot mt-2', '点「发到豆包」，豆包会在这里打开');
    right.append(zoomRow, slot);
    grid.append(left, right);
    root.appendChild(grid);
  }

  return { editedPrompt, stepGenerate };
}
