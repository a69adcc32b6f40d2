// The studio: the image-to-video project page. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

const load = () => import('./entry.js');
registerView({ id: 'studio-home', title: '视频制作', page: 'page-studio-home', sidebar: 'creation-video', load, hooks: (m) => ({ open: (...what) => m.studio.open(...what), api: m.studio }) });
