// The lessons of comic-drama making: shown from the navigation.
import ctx from '../../shared/context.js';
import { registerView } from '../../frame/views.js';
import { createTeaching } from './index.js';

export const teaching = createTeaching(ctx);
registerView({ id: 'creation-teaching', title: '漫剧制作与教学', page: 'page-creation-teaching', shown: () => teaching.open() });
