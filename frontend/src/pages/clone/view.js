// Video cloning: its library and its project page.
import ctx from '../../shared/context.js';
import { registerView } from '../../frame/views.js';
import { createCloneStudio } from './index.js';

export const clone = createCloneStudio(ctx);
registerView({ id: 'video-clone', title: '视频复刻', page: 'page-video-clone', shown: () => clone.renderLibrary() });
registerView({ id: 'clone-home', title: '视频复刻', page: 'page-clone-home', open: (...what) => clone.open(...what) });
