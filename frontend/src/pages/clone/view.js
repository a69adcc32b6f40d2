// Video cloning: its library and its project page. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

const load = () => import('./entry.js');
registerView({ id: 'video-clone', title: '视频复刻', page: 'page-video-clone', load, hooks: (m) => ({ shown: () => m.clone.renderLibrary(), api: m.clone }) });
registerView({ id: 'clone-home', title: '视频复刻', page: 'page-clone-home', load, hooks: (m) => ({ open: (...what) => m.clone.open(...what), api: m.clone }) });
