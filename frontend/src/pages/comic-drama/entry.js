// The comic-drama view: the project page, opened from the library or a topic.
// Loaded when the view is first opened (see view.js).
import ctx from '../../shared/context.js';
import { registerLibrary } from '../../frame/views.js';
import { createHotDrama } from './index.js';

export const hotDrama = createHotDrama(ctx);
registerLibrary('hot-drama', () => hotDrama.renderLibrary());
