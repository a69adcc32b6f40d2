// The editor's step 分镜脚本: the storyboard of every segment with its
// shots, and the risk review with its findings.
import { segmentPrompt } from '../../shared/state.js';
import { copyToClipboard } from '../../frame/main.js';
import { SEGMENT, nextShot } from './rules.js';
import { pageRoot } from './draft.js';

export function storyboardStep(ed) {
  const { context, ds } = ed;

  function stepStoryboard(root) {
    const v = ds.draft;
    const offText = !ed.st.models.text;
    const intro = ed.section('梗概');
    intro.appendChild(context.el('p', 'mt-1 whitespace-pre-wrap text-sm', v.synopsis || '尚未填写梗概，可返回上一步补充。'));
    const chosen = new Set(v.character_ids || []);
    for (const c of ed.characters().filter((x) => chosen.has(x.id))) intro.appendChild(context.el('p', 'mt-1 text-xs', c.name + '：' + (c.description || '未填写描述')));
    intro.appendChild(ed.lockButton(context.button(offText ? '生成分镜 · 暂不可用' : '生成全部分镜', () => ed.modelStep('storyboard'), 'primary', true)));
    root.appendChild(intro);

    const review = ed.section('风险检查');
    const findings = (v.risk_review && v.risk_review.findings) || [];
    let reviewLine = '当前分镜尚未检查。';
    if (findings.length) reviewLine = '发现 ' + findings.length + ' 项建议，修改后需重新检查。';
    else if (v.risk_review) reviewLine = '已检查当前分镜，没有发现需要修改的风险。';
    review.appendChild(context.el('p', 'drama-risk-line mt-1 text-sm', reviewLine));
    const ticked = new Set();
    for (const f of findings) {
      const segIndex = v.segments.findIndex((sg) => (sg.shots || []).some((sh) => sh.id === f.shot_id));
      const row = context.el('div', 'drama-risk mt-2 rounded-lg border border-slate-200 p-2 text-sm dark:border-slate-700');
      row.dataset.riskId = f.id;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.disabled = !!f.applied;
      ed.lockButton(box);
      box.addEventListener('change', () => { if (box.checked) ticked.add(f.id); else ticked.delete(f.id); });
      const head = context.el('label', 'flex items-center gap-2 font-medium');
      head.append(box, (f.category || '') + (f.applied ? ' · 已应用' : ''));
      row.append(head, context.el('p', 'text-xs', '第 ' + (segIndex + 1) + ' 段 · ' + (f.reason || '')),
        context.el('p', 'text-xs text-slate-500', '原文：' + (f.before || '')), context.el('p', 'text-xs', '建议：' + (f.after || '')),
        context.button('定位镜头', () => {
          const shotRow = pageRoot().querySelector(`[data-shot-id="${f.shot_id}"]`);
          if (shotRow) {
            shotRow.scrollIntoView({ block: 'center' });
            const area = shotRow.querySelector('textarea');
            if (area) area.focus();
          }
        }, 'secondary'));
      review.appendChild(row);
    }
    const actions = context.el('div', 'mt-3 flex gap-2');
    actions.appendChild(ed.lockButton(context.button(offText ? '检查风险 · 暂不可用' : '检查风险', () => ed.modelStep('risk'), 'secondary', true)));
    if (findings.some((f) => !f.applied)) {
      actions.appendChild(ed.lockButton(context.button('应用勾选的修改', () => ed.mutate(() => ed.api().ApplyDramaRisks(ed.st.id, ds.draft.revision, [...ticked]), '已应用选中的风险建议', '正在应用修改'), 'primary')));
    }
    review.appendChild(actions);
    root.appendChild(review);

    v.segments.forEach((seg, si) => {
      const box = ed.section('第 ' + (si + 1) + ' 段 · 15 秒');
      box.dataset.segment = String(si + 1);
      if (seg.id) box.dataset.itemId = seg.id;
      const sum = ed.input('本段内容', seg.summary, (x) => ed.edit((d) => { d.segments[si].summary = x; }));
      box.appendChild(sum.wrap);
      const table = context.el('div', 'mt-3 space-y-2');
      seg.shots.forEach((shot, hi) => {
        const row = context.el('div', 'drama-shot grid grid-cols-[4rem_4rem_6rem_1fr_1fr_auto] items-end gap-2');
        row.dataset.shotId = shot.id;
        row.dataset.itemId = shot.id;
        const set = (key, conv) => (x) => ed.edit((d) => { d.segments[si].shots[hi][key] = conv ? conv(x) : x; });
        const start = ed.input('开始', shot.start_seconds, set('start_seconds', Number), 'number');
        const end = ed.input('结束', shot.end_seconds, set('end_seconds', Number), 'number');
        for (const f of [start, end]) Object.assign(f.input, { min: 0, max: SEGMENT, step: 0.1 });
        const speaker = ed.input('说话人', shot.speaker, set('speaker'));
        const dialogue = ed.input('台词', shot.dialogue, set('dialogue'), 'textarea');
        const prompt = ed.input('画面', shot.prompt, set('prompt'), 'textarea');
        for (const f of [dialogue, prompt]) f.input.classList.replace('h-28', 'h-16');
        const remove = context.button('移除', () => { ed.edit((d) => { d.segments[si].shots.splice(hi, 1); }); ed.render(); }, 'secondary');
        if (seg.shots.length <= 1) {
          remove.disabled = true;
          remove.dataset.unavailable = 'true';
        }
        ed.lockButton(remove);
        row.append(start.wrap, end.wrap, speaker.wrap, dialogue.wrap, prompt.wrap, remove);
        table.appendChild(row);
      });
      box.appendChild(table);
      const actionsRow = context.el('div', 'mt-3 flex flex-wrap gap-2');
      actionsRow.append(
        ed.lockButton(context.button('添加镜头', () => {
          const shot = nextShot(ds.draft.segments[si].shots);
          if (!shot) throw new Error('请先调整最后一镜的结束时间，为新镜头留出时间');
          ed.edit((d) => { d.segments[si].shots.push(shot); });
          ed.render();
        }, 'secondary')),
        context.button('复制本段提示词', async () => {
          await copyToClipboard(segmentPrompt(ds.draft, ds.draft.segments[si], ed.characters()));
          context.toast('提示词已复制');
        }, 'secondary'),
        ed.lockButton(context.button(offText ? 'AI 修改 · 暂不可用' : 'AI 修改本段', () => ed.modelStep('rewrite', ds.draft.segments[si]), 'secondary', true)));
      box.appendChild(actionsRow);
      root.appendChild(box);
    });
  }

  return { stepStoryboard };
}
