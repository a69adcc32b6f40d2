// The pages of the drama and creation features, wired to the page context.
// The shared pieces (context.js, kit.js, guide.js, creation.js) sit below
// the pages that use them; this entry only creates the pages.
import ctx from '../shared/context.js';
import { createHotDrama } from './comic-drama/index.js';
import { createTeaching } from './teaching/index.js';
import { createStudio } from './studio/index.js';
import { createLongVideo } from './long-video/index.js';
import { createCloneStudio } from './clone/index.js';
import { createGuide } from '../shared/guide.js';
import { unsavedWork } from '../shared/edits.js';

window.TavioGuide = createGuide(ctx);

// The drama library redraws itself for "viral-drama"; other categories have no grid.
window.renderCategoryGrid = (category) => {
  if (category === 'hot-drama') window.TavioHot.renderLibrary();
  if (category !== 'viral-drama') return;
  const drama = window.TavioDrama;
  if (drama && typeof drama.renderLibrary === 'function') drama.renderLibrary();
};

window.TavioDrama = Object.assign(window.TavioDrama || {}, { refreshStats: ctx.refreshStats, context: ctx });
window.TavioHot = createHotDrama(ctx);
if (document.getElementById('page-creation-teaching')) window.TavioTeaching = createTeaching(ctx);
window.TavioStudio = createStudio(ctx);
window.TavioLong = createLongVideo(ctx);
window.TavioClone = createCloneStudio(ctx);

// Unsaved changes of the drama video editor are asked about before the page unloads.
unsavedWork(() => {
  const drama = window.TavioDrama;
  return !!(drama && typeof drama.hasUnsavedChanges === 'function' && drama.hasUnsavedChanges());
});

export default ctx;
