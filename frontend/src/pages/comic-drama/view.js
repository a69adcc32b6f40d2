// The comic-drama view: the project page, opened from the library or a topic. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

const load = () => import('./entry.js');
registerView({ id: 'hot-home', title: '漫剧项目', page: 'page-hot-home', sidebar: 'creation-teaching', load, hooks: (m) => ({ open: (...what) => m.hotDrama.open(...what), api: m.hotDrama }) });
