// The studio: the image-to-video project page.
import ctx from '../../shared/context.js';
import { registerView } from '../../frame/views.js';
import { createStudio } from './index.js';

export const studio = createStudio(ctx);
registerView({ id: 'studio-home', title: '视频制作', page: 'page-studio-home', sidebar: 'creation-video', open: (...what) => studio.open(...what) });
