// The comic-drama view: the project page, opened from the library or a topic.
import ctx from '../../shared/context.js';
import { registerLibrary, registerView } from '../../frame/views.js';
import { createHotDrama } from './index.js';

export const hotDrama = createHotDrama(ctx);
registerView({ id: 'hot-home', title: '漫剧项目', page: 'page-hot-home', sidebar: 'creation-teaching', open: (...what) => hotDrama.open(...what) });
registerLibrary('hot-drama', () => hotDrama.renderLibrary());
