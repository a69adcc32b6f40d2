// The lessons of comic-drama making: shown from the navigation. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

const load = () => import('./entry.js');
registerView({ id: 'creation-teaching', title: '漫剧制作与教学', page: 'page-creation-teaching', load, hooks: (m) => ({ shown: () => m.teaching.open(), api: m.teaching }) });
