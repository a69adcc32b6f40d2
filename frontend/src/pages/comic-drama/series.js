// The series tab: the topic it was written from, the request, the series
// (剧名, 题材, 画风, 卖点, 世界观), its characters and its outline.
import { copyInPage } from '../../frame/main.js';
import { newItemId } from '../../shared/edits.js';
import { firstStep, formatHeat, seriesText } from './rules.js';
import { SERIES } from './record.js';
import { modelAction, touch } from './draft.js';
import { editButton, goneMark, input, itemRow, modelButton, text } from './controls.js';

export function seriesTab(hot) {
  const { ctx } = hot;
  const box = text(hot, 'div', 'mt-4 space-y-4');
  const topic = (hot.st.detail.document || {}).topic || {};
  const card = text(hot, 'div', 'rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
  card.appendChild(text(hot, 'span', 'rounded-full bg-blue-600 px-2 py-0.5 text-xs text-white', topic.id ? '抖音热搜' : '我的题材'));
  card.appendChild(text(hot, 'div', 'mt-2 font-semibold', topic.word || ''));
  if (topic.hot_value) card.appendChild(text(hot, 'div', 'text-sm text-slate-500', '热度 ' + formatHeat(topic.hot_value)));
  if (topic.title) {
    card.appendChild(text(hot, 'div', 'mt-2 text-sm', `AI 选题：《${topic.title}》${topic.genre ? ' · ' + topic.genre : ''}`));
    if (topic.logline) card.appendChild(text(hot, 'div', 'text-sm', topic.logline));
    if (topic.hook) card.appendChild(text(hot, 'div', 'text-sm', '开场钩子：' + topic.hook));
    if ((topic.episodes || []).length) {
      const ol = text(hot, 'ol', 'mt-1 list-decimal pl-5 text-sm');
      for (const e of topic.episodes) ol.appendChild(text(hot, 'li', '', e));
      card.appendChild(ol);
    }
  }
  box.appendChild(card);
  box.appendChild(input(hot, '补充要求（选填，AI 写的时候会照着做）', hot.st.draft.request, 500, (v) => (hot.st.draft.request = v), true));
  const has = !!hot.st.draft.series;
  box.appendChild(modelButton(hot, has ? '重新生成系列与第 1 集' : 'AI 写系列与剧本', '写系列与剧本', async () => {
    if (has && !(await ctx.confirm('重新生成', '会替换现在的设定和所有剧集，连同分镜和视频。确定重新生成吗？', { destructive: true }))) return;
    await modelAction(hot, '写系列与剧本', 'AI 正在写…', (x) => ctx.api().GenerateHotDrama(x.id));
  }, 'primary'));
  if (!has) {
    box.appendChild(text(hot, 'p', 'text-sm text-slate-500', '还没有系列设定。写下补充要求（可不写），点「AI 写系列与剧本」。'));
    return box;
  }
  const s = hot.st.draft.series;
  const grid = text(hot, 'div', 'grid grid-cols-2 gap-3');
  grid.appendChild(input(hot, '剧名', s.title, 30, (v) => (s.title = v)));
  grid.appendChild(input(hot, '题材', s.genre, 12, (v) => (s.genre = v)));
  grid.appendChild(input(hot, '画风', s.style, 60, (v) => (s.style = v)));
  grid.appendChild(input(hot, '卖点', s.logline, 120, (v) => (s.logline = v)));
  box.appendChild(grid);
  box.appendChild(input(hot, '世界观', s.world, 2000, (v) => (s.world = v), true));
  box.appendChild(text(hot, 'h3', 'font-semibold', '人物'));
  (s.characters || []).forEach((c, i) => {
    const row = text(hot, 'div', 'grid grid-cols-5 items-end gap-2');
    itemRow(row, c);
    goneMark(hot, row, SERIES + 'characters', c, 'char');
    row.appendChild(input(hot, '名字', c.name, 20, (v) => (c.name = v)));
    row.appendChild(input(hot, '身份', c.role, 80, (v) => (c.role = v)));
    row.appendChild(input(hot, '外形', c.look, 200, (v) => (c.look = v)));
    row.appendChild(input(hot, '性格', c.personality, 80, (v) => (c.personality = v)));
    row.appendChild(editButton(hot, '删除', () => {
      s.characters.splice(i, 1);
      touch(hot);
      hot.paint();
    }));
    box.appendChild(row);
  });
  box.appendChild(editButton(hot, '添加人物', () => {
    s.characters = (s.characters || []).concat([{ id: newItemId('char'), name: '', role: '', look: '', personality: '' }]);
    touch(hot);
    hot.paint();
  }));
  box.appendChild(text(hot, 'h3', 'font-semibold', '分集大纲'));
  (s.outline || []).forEach((o, i) => {
    const row = text(hot, 'div', 'grid grid-cols-4 items-end gap-2');
    itemRow(row, o);
    goneMark(hot, row, SERIES + 'outline', o, 'outline');
    row.appendChild(text(hot, 'span', 'text-sm', `第 ${i + 1} 集`));
    row.appendChild(input(hot, '标题', o.title, 30, (v) => (o.title = v)));
    row.appendChild(input(hot, '梗概', o.summary, 200, (v) => (o.summary = v)));
    row.appendChild(input(hot, '悬念', o.hook, 80, (v) => (o.hook = v)));
    row.appendChild(editButton(hot, '删除', () => {
      s.outline.splice(i, 1);
      touch(hot);
      hot.paint();
    }));
    box.appendChild(row);
  });
  box.appendChild(editButton(hot, '添加一集', () => {
    s.outline = (s.outline || []).concat([{ id: newItemId('outline'), title: '', summary: '', hook: '' }]);
    touch(hot);
    hot.paint();
  }));
  const actions = text(hot, 'div', 'flex gap-2');
  if ((hot.st.draft.episodes || []).length) {
    actions.appendChild(ctx.button('去第 1 集', () => {
      hot.st.tab = hot.st.draft.episodes[0].number;
      hot.st.step = firstStep(hot.st.draft.episodes[0]);
      hot.paint();
    }, 'primary'));
  }
  actions.appendChild(ctx.button('复制设定和剧本', async () => {
    await copyInPage(seriesText(hot.st.draft));
    ctx.toast('已复制');
  }));
  box.appendChild(actions);
  return box;
}
