// The long video: its library and its project page. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

const load = () => import('./entry.js');
registerView({ id: 'long-video', title: '中长视频', page: 'page-long-video', load, hooks: (m) => ({ shown: () => m.longVideo.renderLibrary(), api: m.longVideo }) });
registerView({ id: 'long-home', title: '中长视频', page: 'page-long-home', load, hooks: (m) => ({ open: (...what) => m.longVideo.open(...what), api: m.longVideo }) });
