// The lessons of comic-drama making: shown from the navigation.
// Loaded when the view is first opened (see view.js).
import ctx from '../../shared/context.js';
import { createTeaching } from './index.js';

export const teaching = createTeaching(ctx);
