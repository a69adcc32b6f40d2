// What every part of the teaching page is built with: one action at a time
// (its error shown as the page's status), the page's buttons, the lessons
// read again, a lesson opened, and a project opened on the comic-drama page.
// Each takes the view's state object (`teach`: the page context and the
// state `s`).
import { getGoApp, readErrorMessage } from '../../frame/main.js';
import { openView } from '../../frame/views.js';
import { KINDS, teachingProgress } from './course.js';

export async function act(teach, fn) {
  const { s } = teach;
  if (s.busy) return;
  s.busy = true;
  s.status = '';
  s.statusError = false;
  teach.paint();
  try {
    if (!getGoApp()) throw new Error('桌面工作台接口暂不可用');
    await fn();
  } catch (e) {
    s.status = readErrorMessage(e);
    s.statusError = true;
  } finally {
    s.busy = false;
    teach.paint();
  }
}

export function button(teach, text, fn, kind = 'secondary', disabled = false) {
  const { s } = teach;
  const b = document.createElement('button');
  b.type = 'button';
  b.className = kind === 'primary' ? 'design-button-primary' : 'design-button-secondary';
  b.textContent = text;
  b.disabled = s.busy || disabled;
  b.addEventListener('click', () => act(teach, fn));
  return b;
}

export async function refresh(teach) {
  const { ctx, s } = teach;
  s.projects = (await ctx.api().ListTeachingProjects()) || [];
  if (s.active) {
    const id = s.active.project.id;
    if (s.projects.some((p) => p.project.id === id)) s.active = await ctx.api().GetHotDrama(id);
    else s.active = null;
  }
}

export async function openLesson(teach, id, fresh) {
  const { ctx, s } = teach;
  const detail = await ctx.api().GetHotDrama(id);
  const t = (detail.document || {}).teaching;
  if (!t || t.stage < 1 || t.stage > 3) throw new Error('找不到课程进度');
  s.active = detail;
  s.mode = 'guided';
  const any = KINDS.some((k) => ((t[k.key] || {}).images || []).length || ((t[k.key] || {}).reference_ids || []).length);
  s.step = fresh || !any ? 0 : teachingProgress(detail.document).reachable;
}

// A project opened on the comic-drama project page, which leads back here.
export const workbench = (id) => openView('hot-home', id, 'creation-teaching');
