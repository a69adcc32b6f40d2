// The studio: the image-to-video project page.
// Loaded when the view is first opened (see view.js).
import ctx from '../../shared/context.js';
import { createStudio } from './index.js';

export const studio = createStudio(ctx);
