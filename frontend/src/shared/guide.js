// Help for users who do not know yet what to do: the AI progress card shown
// while a model step runs, the short tour of a library page shown on its
// first visit, and the worked example of every feature.
// One module per part below guide/: the card (card), the tours (tours) and
// the worked examples (examples).
import { progressCard } from './guide/card.js';
import { libraryTours } from './guide/tours.js';
import { workedExamples } from './guide/examples.js';

export { aiTasks, taskFor, progressFraction, stageIndex, timeLine } from './guide/card.js';
export { libraryNotes } from './guide/tours.js';

export function createGuide(ctx) {
  // Site windows hide under the card, the tour and the examples, and come back after.
  const sync = () => ctx.placeSiteWindows();
  const { progress, wrap } = progressCard();
  const { demo } = workedExamples(ctx, sync);
  const { tour, helpRow, firstRun } = libraryTours(sync, demo);

  return { progress, wrap, tour, demo, helpRow, firstRun };
}
