// The page's outside interface: the names the shell's bridge, the site
// windows and the test hooks call on the window. Nothing inside the page
// uses them: views reach each other through the table of views.
// Loading this module loads the frame, registers every view and loads the
// views that are not loaded on demand (the frame first, the series pages
// after their library).
import { outside as frame } from './frame/main.js';
import { CloudUI } from './frame/cloud-config.js';
import { loadedApi, redrawLibrary, viewApi, viewCall, viewTitles } from './frame/views.js';
import ctx from './shared/context.js';
import { dataSignature, holdsUserWork, patchBlocks } from './shared/kit.js';
// The views in the order of the navigation (the table answers its titles
// in this order).
import { creation } from './pages/creation/index.js';
import { copywriting } from './pages/copywriting/index.js';
import './pages/teaching/view.js';
import { works } from './pages/works/index.js';
import { outside as library } from './pages/drama-library/index.js';
import { outside as series } from './pages/drama-series/index.js';
import { outside as videoEditor } from './pages/drama-video/index.js';
import './pages/comic-drama/view.js';
import './pages/clone/view.js';
import './pages/studio/view.js';
import './pages/workbench/view.js';
import './pages/long-video/view.js';
import { outside as batchPublish } from './pages/batch-publish/index.js';
import { renderAccountsPage } from './pages/accounts/index.js';

// A view loaded on demand is reached through its table entry: each name
// loads the view first, then calls it.
const onDemand = (id, names) => Object.fromEntries(names.map((name) => [name, (...args) => viewCall(id, name, ...args)]));

// The workbench's names; its state reads empty until its code is loaded.
const projects = onDemand('project-workbench', ['openProjectWorkbench', 'openProjectDetail', 'openProject', 'openCreateProjectModal',
  'confirmCreateProject', 'deleteProjectCard', 'updateHomeStats']);
const TavioWorkbench = {
  open: (id) => viewCall('project-workbench', 'openProjectWorkbench', id),
  refresh: async () => (await viewApi('project-workbench')).TavioWorkbench.refresh(),
  get state() {
    const api = loadedApi('project-workbench');
    return api ? api.TavioWorkbench.state : Object.freeze({});
  },
};

Object.assign(window, frame, projects, {
  CloudUI,
  navigateTo: ctx.route,
  renderCategoryGrid: (category) => redrawLibrary(category),
  renderAccountsPage,
  TavioGuide: ctx.guide,
  TavioDrama: { refreshStats: ctx.refreshStats, context: ctx, ...library, ...series, ...videoEditor },
  TavioHot: onDemand('hot-home', ['open', 'createFromTopic', 'createOwn', 'createDemo', 'renderLibrary']),
  TavioTeaching: onDemand('creation-teaching', ['open', 'restore']),
  TavioStudio: onDemand('studio-home', ['open', 'openProject', 'renderLibrary', 'setInput', 'flush']),
  TavioLong: onDemand('long-home', ['renderLibrary', 'create', 'open', 'library']),
  TavioClone: onDemand('clone-home', ['renderLibrary', 'create', 'open']),
  TavioWorkbench,
  TavioBatchPublish: batchPublish,
  TavioCreation: creation,
  TavioCopywriting: copywriting,
  TavioWorks: works,
  // The trend list, opened by outside scripts only: loaded at its first call.
  TavioTrending: { render: async (...args) => (await import('./pages/trending/index.js')).trending.render(...args) },
  TavioRedraw: { dataSignature, holdsUserWork, patchBlocks },
});
// Every view's title by id, as registered.
Object.defineProperty(window, 'desktopViewTitles', { get: viewTitles, configurable: true });
