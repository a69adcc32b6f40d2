// The kit shared by the feature pages, one module per concern below kit/:
// the launch cards and prompt panel (cards), the steps that run on a record
// (steps), redraws on a timer that keep the user's work (redraw), long lists
// and lazy choosers (lists), and the answers a poll merges in (merge).
import { watchTyping } from './kit/redraw.js';

export {
  pageThemes, applyTheme, latestProject, projectStats, stagePercent, stepKicker, formatDuration, launchHero,
  projectShelf, progressOrb, heroPanel, promptPanel, keptPrompts
} from './kit/cards.js';
export {
  slotBounds, oneAtATime, freshRead, ACTIVE_TASKS, runningReasons, followSteps, refusedWhileRunning
} from './kit/steps.js';
export {
  dataSignature, holdsUserWork, DIALOGS, anyShown, pollWaits, focusIn, restoreFocus, keepingFocus, patchBlocks
} from './kit/redraw.js';
export {
  LIST_WINDOW, listWindow, revisions, setText, LAZY_OPTIONS, fillLater
} from './kit/lists.js';
export {
  mergeWorkspace, mergePatched, applyPatch, appendTasks, taskTotals
} from './kit/merge.js';

// The fields the user types into are marked from the page's load on.
if (typeof window !== 'undefined') {
  watchTyping();
}
