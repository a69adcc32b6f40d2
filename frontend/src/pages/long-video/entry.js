// The long video: its library and its project page.
// Loaded when the view is first opened (see view.js).
import ctx from '../../shared/context.js';
import { createLongVideo } from './index.js';

export const longVideo = createLongVideo(ctx);
