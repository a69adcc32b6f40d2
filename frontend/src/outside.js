// The page's outside interface: the names the shell's bridge, the site
// windows and the test hooks call on the window. Nothing inside the page
// uses them: views reach each other through the table of views.
// Loading this module loads the frame and every view, in the order the
// views rely on (the frame first, the series pages after their library).
import { outside as frame } from './frame/main.js';
import { CloudUI } from './frame/cloud-config.js';
import { redrawLibrary, viewTitles } from './frame/views.js';
import ctx from './shared/context.js';
import { dataSignature, holdsUserWork, patchBlocks } from './shared/kit.js';
import { outside as workbench } from './pages/workbench/index.js';
import { outside as batchPublish } from './pages/batch-publish/index.js';
import { hotDrama } from './pages/comic-drama/view.js';
import { teaching } from './pages/teaching/view.js';
import { studio } from './pages/studio/view.js';
import { longVideo } from './pages/long-video/view.js';
import { clone } from './pages/clone/view.js';
import { outside as library } from './pages/drama-library/index.js';
import { outside as series } from './pages/drama-series/index.js';
import { outside as videoEditor } from './pages/drama-video/index.js';
import { creation } from './pages/creation/index.js';
import { copywriting } from './pages/copywriting/index.js';
import { works } from './pages/works/index.js';
import { renderAccountsPage } from './pages/accounts/index.js';

const { TavioWorkbench, ...projects } = workbench;

Object.assign(window, frame, projects, {
  CloudUI,
  navigateTo: ctx.route,
  renderCategoryGrid: (category) => redrawLibrary(category),
  renderAccountsPage,
  TavioGuide: ctx.guide,
  TavioDrama: { refreshStats: ctx.refreshStats, context: ctx, ...library, ...series, ...videoEditor },
  TavioHot: hotDrama,
  TavioTeaching: teaching,
  TavioStudio: studio,
  TavioLong: longVideo,
  TavioClone: clone,
  TavioWorkbench,
  TavioBatchPublish: batchPublish,
  TavioCreation: creation,
  TavioCopywriting: copywriting,
  TavioWorks: works,
  TavioRedraw: { dataSignature, holdsUserWork, patchBlocks },
});
// Every view's title by id, as registered.
Object.defineProperty(window, 'desktopViewTitles', { get: viewTitles, configurable: true });
