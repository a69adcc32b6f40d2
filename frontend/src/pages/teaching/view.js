// The lessons of comic-drama making: shown from the navigation.
import ctx from '../../shared/context.js';
import { registerView } from '../../frame/views.js';
import { createTeaching } from './index.js';

export const teaching = createTeaching(ctx);
registerView({
  id: 'creation-teaching',
  title: '漫剧制作与教学',
  page: 'page-creation-teaching',
  shown: () => teaching.open(),
  // Opened with a lesson (a card of 我的作品): the page is shown resumed at it.
  open: (...what) => {
    if (what.length) teaching.restore(what[0]);
    return ctx.route('creation-teaching');
  },
});
