// The series home's dialog 修改剧集名称: the series renamed, its page drawn again.
import { formWork } from '../../shared/edits.js';

export async function renameSeries(home, mine) {
  const { context } = home;
  const f = context.field('剧集名称', mine.data.series.title);
  f.input.maxLength = 120;
  await context.dialog('修改剧集名称', f.wrap, [
    { text: '取消', value: null, kind: 'secondary' },
    {
      text: '保存',
      kind: 'primary',
      run: async () => {
        mine.data.series = await context.api().RenameDramaSeries(mine.id, f.input.value);
        context.toast('剧集已改名');
        home.paint(mine);
        return true;
      },
    },
  ]).finally(formWork([f.input]));
}
