// The project workbench: the page of a project of every category but the
// long video, with the create-project dialog. Its code is loaded when it is
// first opened.
import { registerView } from '../../frame/views.js';

registerView({
  id: 'project-workbench', title: '项目工作台', page: 'page-project-workbench',
  load: () => import('./index.js'),
  hooks: (m) => ({ open: (id) => m.outside.openProjectWorkbench(id), api: m.outside }),
});
