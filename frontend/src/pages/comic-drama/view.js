// The comic-drama view: the project page, opened from the library or a topic.
import ctx from '../../shared/context.js';
import { registerLibrary, registerView } from '../../frame/views.js';
import { createHotDrama } from './index.js';

export const hotDrama = createHotDrama(ctx);
// Opened with a project (and the view 返回 leads to), or with { topic }: a
// project written from that hot topic.
registerView({
  id: 'hot-home',
  title: '漫剧项目',
  page: 'page-hot-home',
  sidebar: 'creation-teaching',
  open: (...what) => {
    const [first] = what;
    if (first && typeof first === 'object' && first.topic) return hotDrama.createFromTopic(first.topic);
    return hotDrama.open(...what);
  },
});
registerLibrary('hot-drama', () => hotDrama.renderLibrary());
