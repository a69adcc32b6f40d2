// An episode's first steps: the bar of its four steps, the script (read or
// written) and the shots it is split into.
import { copyInPage } from '../../frame/main.js';
import { newItemId } from '../../shared/edits.js';
import { allPrompts, clipCount, parseScript, scriptFacts, segmentsFit, shotPrompt, units } from './rules.js';
import { EPISODE } from './record.js';
import { alive, modelAction, save, storedEpisode, touch } from './draft.js';
import { editButton, goneMark, input, itemRow, modelButton, text } from './controls.js';

export function stepsBar(hot, ep) {
  const { ctx } = hot;
  const stored = storedEpisode(hot, ep.number) || {};
  const n = (ep.shots || []).length;
  const items = [
    ['script', '剧本', String(ep.script || '').trim() ? '已写好' : '待写'],
    ['shots', '分镜', n ? `${n} 个镜头` : '待拆分'],
    ['make', '豆包出片', `${clipCount(ep)}/${units(ep).length}`],
    ['final', '成片', stored.output ? '已合成' : '—'],
  ];
  const row = text(hot, 'div', 'mt-4 flex flex-wrap gap-2');
  items.forEach(([key, label, state], i) => {
    const b = ctx.button(`${i + 1} ${label} · ${state}`, () => {
      hot.st.step = key;
      hot.paint();
    }, hot.st.step === key ? 'primary' : 'secondary');
    if ((key === 'make' || key === 'final') && !n) {
      b.disabled = true;
      b.dataset.unavailable = 'true';
    }
    row.appendChild(b);
  });
  return row;
}

export function countControl(hot) {
  const { ctx } = hot;
  const row = text(hot, 'div', 'flex items-center gap-2 text-sm');
  row.appendChild(ctx.button('自动', () => {
    hot.st.countMode = 'auto';
    hot.paint();
  }, hot.st.countMode === 'auto' ? 'primary' : 'secondary'));
  row.appendChild(ctx.button('自定义', () => {
    hot.st.countMode = 'custom';
    hot.paint();
  }, hot.st.countMode === 'custom' ? 'primary' : 'secondary'));
  if (hot.st.countMode === 'auto') {
    row.appendChild(text(hot, 'span', 'text-slate-500', 'AI 按剧本决定'));
  } else {
    row.appendChild(ctx.button('−', () => {
      hot.st.count = Math.max(1, hot.st.count - 1);
      hot.paint();
    }));
    row.appendChild(text(hot, 'span', 'font-medium', `${hot.st.count} 个镜头`));
    row.appendChild(ctx.button('+', () => {
      hot.st.count = Math.min(24, hot.st.count + 1);
      hot.paint();
    }));
    row.appendChild(text(hot, 'span', 'text-slate-500', `约 ${hot.st.count * 5} 秒`));
  }
  return row;
}

export function splitButton(hot, ep) {
  const { ctx } = hot;
  const has = (ep.shots || []).length > 0;
  return modelButton(hot, has ? '重新拆分镜' : 'AI 拆分镜', '拆分镜', async () => {
    if (has && !(await ctx.confirm('重新拆分镜', '现有镜头会被替换，已做好的视频不再使用（文件仍保留）。确定重新拆分吗？', { destructive: true }))) return;
    const s = hot.st;
    const wanted = s.countMode === 'auto' ? 0 : s.count;
    if (!(await modelAction(hot, '拆分镜', 'AI 正在拆分镜…', (x) => ctx.api().GenerateHotDramaStoryboard(x.id, ep.number, wanted)))) return;
    s.step = 'shots';
    hot.paint();
  }, 'primary');
}

export function scriptStep(hot, ep) {
  const { ctx } = hot;
  const box = text(hot, 'div', 'mt-4 space-y-3');
  box.appendChild(input(hot, '本集标题', ep.title, 60, (v) => (ep.title = v)));
  const f = scriptFacts(ep.script);
  box.appendChild(text(hot, 'div', 'text-sm text-slate-500', `${f.scenes} 场 · ${f.lines} 句台词 · ${f.chars} 字`));
  const reading = !hot.st.scriptEdit && String(ep.script || '').trim();
  box.appendChild(ctx.button(reading ? '编辑剧本' : '阅读剧本', () => {
    hot.st.scriptEdit = !!reading;
    hot.paint();
  }));
  if (reading) {
    const view = text(hot, 'div', 'space-y-1 rounded-2xl border border-slate-200 p-4 text-sm dark:border-slate-800');
    const speakers = [];
    const colours = ['text-blue-600', 'text-rose-600', 'text-emerald-600', 'text-amber-600', 'text-violet-600', 'text-cyan-600'];
    for (const b of parseScript(ep.script)) {
      if (b.type === 'scene') view.appendChild(text(hot, 'div', 'mt-2 font-semibold', [b.number, b.place].filter((x) => x).join(' · ')));
      else if (b.type === 'dialogue') {
        if (!speakers.includes(b.speaker)) speakers.push(b.speaker);
        const line = text(hot, 'div', '');
        line.append(text(hot, 'span', colours[speakers.indexOf(b.speaker) % 6] + ' font-medium', b.speaker + '：'), b.text);
        view.appendChild(line);
      } else view.appendChild(text(hot, 'div', 'text-slate-500', (b.tag ? `〔${b.tag}〕` : '') + b.text));
    }
    box.appendChild(view);
  } else {
    box.appendChild(input(hot, '剧本', ep.script, 20000, (v) => (ep.script = v), true));
    box.appendChild(text(hot, 'p', 'text-xs text-slate-500', '格式：【场景一：地点·时间】另起一行；「画面：」写画面；「人物：台词」写台词。'));
  }
  box.appendChild(countControl(hot));
  const row = text(hot, 'div', 'flex gap-2');
  row.appendChild(splitButton(hot, ep));
  row.appendChild(ctx.button('复制剧本', async () => {
    await copyInPage(ep.script || '');
    ctx.toast('已复制');
  }));
  box.appendChild(row);
  return box;
}

export function shotsStep(hot, ep) {
  const { ctx } = hot;
  const box = text(hot, 'div', 'mt-4 space-y-3');
  const shots = ep.shots || [];
  const total = shots.reduce((a, s) => a + (Number(s.duration_seconds) || 0), 0);
  box.appendChild(text(hot, 'div', 'text-sm', `${shots.length} 个镜头 · 共 ${total} 秒`));
  box.appendChild(countControl(hot));
  box.appendChild(splitButton(hot, ep));
  if (segmentsFit(ep)) {
    box.appendChild(text(hot, 'p', 'text-sm text-slate-500', `${ep.segments.length}个片段，豆包里每个片段一次生成多个镜头。增删或移动镜头后需要重新合并。`));
  }
  shots.forEach((s, i) => {
    const row = text(hot, 'div', 'rounded-xl border border-slate-200 p-3 dark:border-slate-800');
    itemRow(row, s);
    goneMark(hot, row, EPISODE + ep.number, s, 'shot');
    const head = text(hot, 'div', 'flex items-center gap-2');
    head.appendChild(text(hot, 'span', 'font-medium', `镜头 ${i + 1}`));
    const scene = document.createElement('input');
    scene.className = 'design-input flex-1';
    scene.maxLength = 120;
    scene.value = s.scene || '';
    scene.setAttribute('aria-label', `镜头 ${i + 1} 场景`);
    scene.addEventListener('input', () => {
      s.scene = scene.value;
      touch(hot);
    });
    head.appendChild(scene);
    const secs = document.createElement('input');
    secs.type = 'number';
    secs.min = '2';
    secs.max = '12';
    secs.className = 'design-input w-20';
    secs.value = String(s.duration_seconds || 5);
    secs.setAttribute('aria-label', `镜头 ${i + 1} 时长（秒）`);
    secs.addEventListener('input', () => {
      s.duration_seconds = Math.round(Number(secs.value) || 0);
      touch(hot);
    });
    head.appendChild(secs);
    head.appendChild(text(hot, 'span', 'text-xs text-slate-500', s.clip_asset_id ? '已有视频' : '待生成'));
    const key = s.id || `#${i}`;
    const open = hot.st.unfolded.has(key);
    head.appendChild(ctx.button(open ? '收起' : '提示词', () => {
      if (open) hot.st.unfolded.delete(key);
      else hot.st.unfolded.add(key);
      hot.paint();
    }));
    row.appendChild(head);
    if (open) {
      row.appendChild(input(hot, '台词 / 旁白（用于字幕）', s.line, 120, (v) => (s.line = v)));
      row.appendChild(input(hot, '豆包提示词', shotPrompt(s), 2400, (v) => (s.prompt = v), true));
      const acts = text(hot, 'div', 'mt-2 flex gap-2');
      if (i > 0) {
        acts.appendChild(editButton(hot, '上移', () => {
          [shots[i - 1], shots[i]] = [shots[i], shots[i - 1]];
          touch(hot);
          hot.paint();
        }));
      }
      acts.appendChild(editButton(hot, '删除这个镜头', () => {
        shots.splice(i, 1);
        touch(hot);
        hot.paint();
      }, 'danger'));
      row.appendChild(acts);
    }
    box.appendChild(row);
  });
  const actions = text(hot, 'div', 'flex gap-2');
  actions.appendChild(ctx.button('复制全部', async () => {
    await copyInPage(allPrompts(ep));
    ctx.toast('已复制');
  }));
  actions.appendChild(editButton(hot, '添加镜头', () => {
    ep.shots = shots.concat([{ id: newItemId('shot'), duration_seconds: 5, scene: '', line: '', prompt: '' }]);
    touch(hot);
    hot.paint();
  }));
  actions.appendChild(ctx.button('去豆包出片', async () => {
    const s = hot.st;
    await save(hot, true);
    if (!alive(hot, s)) return;
    s.step = 'make';
    hot.paint();
  }, 'primary'));
  box.appendChild(actions);
  return box;
}
