// Video cloning: its library and its project page.
// Loaded when the view is first opened (see view.js).
import ctx from '../../shared/context.js';
import { createCloneStudio } from './index.js';

export const clone = createCloneStudio(ctx);
