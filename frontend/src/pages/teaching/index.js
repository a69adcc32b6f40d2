// The teaching page: the entrance to comic-drama work. A learner follows a
// course through four steps (read the storyboard, make character and scene
// assets, make the shots, check and export), or starts a free-practice
// project that opens straight in the comic-drama project page. This entry
// holds the page's state as one object; the entrance, the lesson and its
// assets are drawn by their own modules from it.
import { act, openLesson, refresh, button } from './actions.js';
import { courseList, freeMode, portal } from './portal.js';
import { lesson } from './lesson.js';

export { GUIDES, teachingProgress } from './course.js';

const page = () => document.getElementById('page-creation-teaching');

function headingOf(teach) {
  const { s } = teach;
  if (s.mode === 'free') return ['开始一个新的故事', '给项目起个名字，添加角色、场景和镜头。'];
  if (s.mode === 'guided') return ['跟着学，做出自己的作品', '平台提供课程分镜，你准备人物和环境参考图。'];
  return ['以你的方式，开始一个故事。', '刚开始学，或已经会做，都有适合你的入口。'];
}

function paint(teach) {
  const { ctx, s } = teach;
  const el = ctx.el;
  const root = page();
  if (!root) return;
  const box = el('div', 'mx-auto max-w-6xl px-8 py-8');
  const [h, note] = headingOf(teach);
  box.append(el('h2', 'text-2xl font-bold', h), el('p', 'mt-1 text-slate-500', note));
  if (s.mode !== 'portal') {
    const back = button(teach, '返回', () => {
      s.mode = 'portal';
      s.active = null;
    });
    back.classList.add('mt-3');
    box.appendChild(back);
  }
  if (s.status) box.appendChild(el('p', s.statusError ? 'mt-3 text-sm text-rose-600' : 'mt-3 text-sm text-emerald-600', s.status));
  if (s.mode === 'portal') portal(teach, box);
  else if (s.mode === 'free') freeMode(teach, box);
  else if (s.active) lesson(teach, box);
  else courseList(teach, box);
  root.replaceChildren(box);
}

export function createTeaching(ctx) {
  const s = { mode: 'portal', projects: [], active: null, step: 0, guide: 'workbench', busy: false, resume: '', title: '', decisions: {},
    decisionsFrom: {}, prompts: {}, jobs: new Map(), status: '', statusError: false };
  // The view's state object: the page context, the state, and its drawing.
  const teach = { ctx, s, paint: () => paint(teach) };

  return {
    open() {
      return act(teach, async () => {
        await refresh(teach);
        if (s.resume) {
          const id = s.resume;
          s.resume = '';
          await openLesson(teach, id, false);
        }
      });
    },
    restore(projectID) {
      s.resume = projectID;
      s.mode = 'guided';
    },
  };
}
