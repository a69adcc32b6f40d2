// The editor's step 写梗概: the template, the characters in the video, the
// creative idea (with the AI idea dialog), the target length, and the
// synopsis and script the text model writes.
import { CloudUI } from '../../frame/cloud-config.js';
import {
  durations, templates, legacyTemplates, ideaPresets, defaultIdeaPresets, buildIdea, formatDuration,
} from '../../shared/state.js';
import { SEGMENT, resizeSegments } from './rules.js';

export function synopsisStep(ed) {
  const { context, ds } = ed;

  function stepSynopsis(root) {
    const v = ds.draft;
    const box = ed.section('选择模板');
    const rule = ed.cloudRule('template_id');
    const allowed = Array.isArray(rule.options) ? rule.options.map(String) : null;
    const offered = templates.filter((t) => !allowed || allowed.includes(t.id) || t.id === v.template_id);
    const legacy = legacyTemplates.find((t) => t.id === v.template_id);
    const grid = context.el('div', 'mt-3 grid grid-cols-4 gap-2');
    for (const t of legacy ? [...offered, { ...legacy, description: '旧模板，换选后不再显示' }] : offered) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-choice';
      b.dataset.template = t.id;
      b.setAttribute('aria-pressed', String(t.id === v.template_id));
      b.append(context.el('span', 'block font-medium', t.name), context.el('span', 'block text-xs text-slate-500', t.description || ''));
      b.disabled = ed.fixed('template_id');
      ed.lockButton(b);
      b.addEventListener('click', () => { ed.edit((d) => { d.template_id = t.id; }); ed.render(); });
      grid.appendChild(b);
    }
    box.appendChild(grid);
    root.appendChild(box);

    const cast = ed.section('');
    const chars = ed.characters();
    const chosen = new Set(v.character_ids || []);
    const head = context.el('div', 'flex items-center gap-2');
    head.append(context.el('h3', 'mr-auto font-semibold', '出场人物 · 已选 ' + chars.filter((c) => chosen.has(c.id)).length + ' / ' + chars.length),
      ed.lockButton(context.button('添加人物', async () => { if (await context.addCharacter(v.series_id)) await ed.poll(true); ed.render(); }, 'secondary')));
    cast.appendChild(head);
    if (!chars.length) cast.appendChild(context.el('p', 'mt-2 text-sm text-slate-500', '尚无人物参考图，可手动添加。'));
    const people = context.el('div', 'mt-3 flex flex-wrap gap-2');
    for (const c of chars) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-person';
      b.dataset.characterId = c.id;
      b.setAttribute('aria-pressed', String(chosen.has(c.id)));
      const img = document.createElement('img');
      img.alt = '';
      img.src = context.media(v.series_id, 'character', c.id);
      b.append(img, context.el('span', 'text-xs', c.name));
      ed.lockButton(b);
      b.addEventListener('click', () => {
        ed.edit((d) => {
          const ids = d.character_ids || [];
          d.character_ids = ids.includes(c.id) ? ids.filter((x) => x !== c.id) : [...ids, c.id];
        });
        ed.render();
      });
      people.appendChild(b);
    }
    cast.appendChild(people);
    root.appendChild(cast);

    const ideaBox = ed.section('');
    const idea = ed.input('你的创作想法', v.idea, (x) => ed.edit((d) => { d.idea = x; }), 'textarea', 'idea');
    ideaBox.append(idea.wrap, ed.lockButton(context.button('AI想法', async () => {
      const picked = new Set(defaultIdeaPresets);
      const body = context.el('div', 'space-y-2');
      const preview = context.el('p', 'whitespace-pre-wrap rounded-lg bg-slate-50 p-2 text-xs dark:bg-white/5');
      const draw = () => { preview.textContent = buildIdea(ds.draft.template_id, [...picked]); };
      for (const p of ideaPresets) {
        const f = context.field(p.label, picked.has(p.id), (on) => { if (on) picked.add(p.id); else picked.delete(p.id); draw(); }, 'checkbox');
        f.wrap.className = 'flex flex-row-reverse items-center justify-end gap-2 text-sm';
        body.appendChild(f.wrap);
      }
      body.append(context.el('p', 'text-xs font-medium', '将填入的内容'), preview);
      draw();
      const has = String(ds.draft.idea || '').trim() !== '';
      const choice = await context.dialog('AI想法', body, has
        ? [{ text: '取消', value: null }, { text: '追加到末尾', value: 'append' }, { text: '替换现有想法', value: 'replace', kind: 'primary' }]
        : [{ text: '取消', value: null }, { text: '填入', value: 'replace', kind: 'primary' }]);
      if (!choice) return;
      const text = buildIdea(ds.draft.template_id, [...picked]);
      ed.edit((d) => { d.idea = choice === 'append' ? String(d.idea || '').replace(/\s+$/, '') + '\n' + text : text; });
      ed.render();
    }, 'secondary')));
    root.appendChild(ideaBox);

    const durBox = ed.section('目标时长');
    const allowedD = (CloudUI ? CloudUI.options('drama-video', 'duration_seconds', durations) : durations).map(Number);
    const row = context.el('div', 'mt-2 flex flex-wrap gap-2');
    for (const sec of allowedD) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'drama-choice';
      b.dataset.seconds = String(sec);
      b.setAttribute('aria-pressed', String(sec === v.duration_seconds));
      b.textContent = formatDuration(sec);
      ed.lockButton(b);
      b.addEventListener('click', async () => {
        if (ed.fixed('duration_seconds') || sec === ds.draft.duration_seconds) return;
        const want = Math.round(sec / SEGMENT);
        if (want < ds.draft.segments.length) {
          if (!(await context.confirm('缩短视频时长', '将移除第 ' + (want + 1) + ' 段起的分镜和视频关联，保存后生效。', { destructive: true }))) return;
        }
        ed.edit((d) => { d.duration_seconds = sec; d.segments = resizeSegments(d.segments, sec); });
        ed.render();
      });
      row.appendChild(b);
    }
    durBox.append(row, context.el('p', 'mt-2 text-xs text-slate-500', v.segments.length + ' 段 × 15 秒。成片时长以导入视频的实际时长为准。'));
    root.appendChild(durBox);

    const text = ed.section('');
    const offText = !ed.st.models.text && !ed.st.models.check_failed;
    const gen = ed.lockButton(context.button(offText ? 'AI 写梗概 · 暂不可用' : 'AI 写梗概与剧本', () => ed.outline(), 'primary', true));
    text.appendChild(gen);
    if (ed.st.outlineStatus) text.appendChild(context.el('p', 'drama-outline-status mt-2 text-sm text-rose-600 dark:text-rose-300', ed.st.outlineStatus));
    const title = ed.input('视频名称', v.title, (x) => ed.edit((d) => { d.title = x; }), 'text', 'title');
    title.input.maxLength = 120;
    const syn = ed.input('故事梗概', v.synopsis, (x) => ed.edit((d) => { d.synopsis = x; }), 'textarea', 'synopsis');
    const script = ed.input('完整剧本', v.script, (x) => ed.edit((d) => { d.script = x; }), 'textarea', 'script');
    script.input.classList.replace('h-28', 'h-60');
    for (const f of [title, syn, script]) f.wrap.classList.add('mt-3');
    text.append(title.wrap, syn.wrap, script.wrap);
    root.appendChild(text);
  }

  return { stepSynopsis };
}
