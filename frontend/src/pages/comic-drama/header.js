// The project page's header (返回, its title, 保存修改, 删除项目) and its
// tabs: the series, each episode, and the next episode to write.
import { dropEdits } from '../../shared/edits.js';
import { MAX_EPISODES, firstStep } from './rules.js';
import { editsKey } from './record.js';
import { alive, edits, episode, modelAction, save, saveText, storedEpisode, unsaved } from './draft.js';
import { editButton, modelButton, nextLabel, text } from './controls.js';

export function header(hot) {
  const { ctx } = hot;
  const bar = text(hot, 'div', 'flex items-center gap-3');
  bar.appendChild(ctx.button('返回', () => ctx.route(hot.st.ret)));
  bar.appendChild(text(hot, 'h2', 'flex-1 text-xl font-semibold', (hot.st.detail.project || {}).title || '漫剧项目'));
  const saveBtn = ctx.button(saveText(hot, hot.st), () => save(hot, false).then(hot.paint), 'primary');
  saveBtn.id = 'hot-save';
  const usable = unsaved(hot, hot.st) || edits(hot, hot.st).aside.size > 0;
  saveBtn.disabled = !usable;
  saveBtn.dataset.unavailable = String(!usable);
  saveBtn.dataset.edit = 'true';
  bar.appendChild(saveBtn);
  // Deleting the project is locked with its content while a step runs on it.
  bar.appendChild(
    editButton(hot, '删除项目', async () => {
      const s = hot.st;
      const name = (s.detail.project || {}).title || '';
      const sure = await ctx.confirm('删除项目', `确定删除「${name}」吗？设定、剧本、分镜和视频会一起删除，无法恢复。`, { destructive: true });
      if (!sure || !alive(hot, s)) return;
      await ctx.api().DeleteProject(s.id);
      dropEdits(editsKey(s));
      await ctx.refreshStats();
      if (alive(hot, s)) await ctx.route(s.ret);
    }, 'danger'),
  );
  return bar;
}

export function tabs(hot) {
  const { ctx } = hot;
  const row = text(hot, 'div', 'mt-4 flex flex-wrap gap-2');
  const tab = (label, key) => {
    const b = ctx.button(label, () => {
      hot.st.tab = key;
      if (key !== 'series') hot.st.step = firstStep(episode(hot, key));
      hot.paint();
    }, hot.st.tab === key ? 'primary' : 'secondary');
    row.appendChild(b);
  };
  tab('系列设定', 'series');
  for (const ep of hot.st.draft.episodes || []) {
    const stored = storedEpisode(hot, ep.number);
    tab(`第 ${ep.number} 集${stored && stored.output ? ' ✓' : ''}`, ep.number);
  }
  if (hot.st.draft.series && (hot.st.draft.episodes || []).length < MAX_EPISODES && (hot.st.draft.episodes || []).length > 0) {
    const next = (hot.st.draft.episodes || []).length + 1;
    row.appendChild(modelButton(hot, `写第 ${next} 集`, nextLabel(hot), () => writeNext(hot), 'secondary'));
  }
  return row;
}

export async function writeNext(hot) {
  const { ctx } = hot;
  const s = hot.st;
  const next = (s.draft.episodes || []).length + 1;
  if (!(await modelAction(hot, nextLabel(hot), 'AI 正在写…', (x) => ctx.api().GenerateHotDramaEpisode(x.id)))) return;
  const eps = s.draft.episodes || [];
  const last = eps[eps.length - 1];
  if (last) {
    s.tab = last.number;
    s.step = 'script';
    hot.paint();
  }
}
