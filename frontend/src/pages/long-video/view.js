// The long video: its library and its project page.
import ctx from '../../shared/context.js';
import { registerView } from '../../frame/views.js';
import { createLongVideo } from './index.js';

export const longVideo = createLongVideo(ctx);
registerView({ id: 'long-video', title: '中长视频', page: 'page-long-video', shown: () => longVideo.renderLibrary() });
registerView({ id: 'long-home', title: '中长视频', page: 'page-long-home', open: (...what) => longVideo.open(...what) });
