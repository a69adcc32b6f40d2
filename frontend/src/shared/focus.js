// Where the focus is after an action, and the busy marks of a running button:
// one rule for every page, so that no key press after an action does
// another action, and none undoes the one just pressed.
//
//   After any action the focus is on
//     1. the control the user pressed, while it can hold it (a running
//        button keeps it: it is marked busy, not disabled);
//     2. else its successor by key: a control that replaces itself carries a
//        stable key where it is made (data-focus-key="compose"), and the
//        control drawn in its place with that key takes the focus (识别台词,
//        then 重试). A key list names, after the control's own key, the keys
//        of the controls it is the next step of (data-focus-key="stage-plot
//        stage-speech": 分析剧情 once 识别台词 is done); the own key wins
//        over a successor's;
//     3. else its twin drawn anew: the same tag and name in the same keyed
//        row, within the nearest part of the page still shown;
//     4. else, in the same frame as the control leaves, a stand-in that does
//        nothing on Enter or Space: the heading or labelled region nearest
//        to where the control stood (never a control, never one of another
//        record's row, never the body), scrolled into view. While the wait
//        lasts (a step may run for minutes), the control or its successor
//        takes the focus back from the stand-in as soon as it can hold it.
//   A key or pointer press of the user ends the wait: the focus is theirs;
//   but Enter or Space on the stand-in, which does nothing there, does not.
//
//   The focus follows a control only while a press there does what was
//   pressed: the same action again (生成, then 重新生成; a busy button come
//   back), or, once the pressed step has finished, the user's next step
//   forward (2 above). A control that stops, reverses, undoes or leaves what
//   was pressed never takes it, nor keeps it when it changes in place: the
//   stand-in holds the focus, that control one Tab away. A page says so in
//   the key list: a key marked "!" names a control this one stops, reverses
//   or undoes (暂停识别: "stage-speech-pause !stage-speech"; 退出登录:
//   "sign-out !sign-in"), and the relation holds both ways (识别台词 or 重试
//   after 暂停识别, 登录 after 退出登录). A menu's own button is no twin of
//   its items: pressed, it opens the menu again. undoes() decides.
//
//   A control the page has just put under the user's finger takes no press
//   at once. Every focus move the user did not make is the page's, whatever
//   made it (a helper here, a plain focus(), a dialog opening or closing, a
//   redraw's fallback, the browser's own): only Tab, Shift+Tab, an arrow
//   key, a pointer press and typing are the user's. What the page moves the
//   focus onto, or the focused control that changes what it does in place
//   (整理提示词, now 重新整理) or takes presses again once its action ran
//   (a busy button come back), takes no Enter for SETTLE_MS, nor Space but
//   where Space types: a key pressed for what stood there a moment ago does
//   nothing to what stands there now. A text field is no exception: it
//   neither submits its form or dialog nor types a line break, while what
//   is typed there is the user's, kept, and ends the wait (so does a
//   pointer's press on it). A held key's repeat never presses. Nothing is
//   shown meanwhile; a pointer's click is the user's own choice and acts,
//   and so does a key once the user moved the focus there by Tab or an
//   arrow. The rule asks nothing of a page: a page cannot forget it.
//   What the page put the focus on is kept in view while the page is drawn
//   on after the move (notices or rows come in above it), for a few seconds
//   at most and until the user scrolls, points or presses a key.
//
//   A control that cannot be used now keeps the focus while it holds it:
//   marked unavailable (aria-disabled; a text field read-only too), not
//   disabled, whatever locks it (setUsable, a running action, a record's
//   lock); once it no longer holds the focus it may be disabled.
//
//   After a dialog's main button the focus goes forward, to the user's next
//   step (closeLayer(next), goForward(next)), never back to a control that
//   would redo or drop what the dialog settled.
//
//   keyed(control, key, ...keys)
//                   gives a control its key, those it succeeds and, marked
//                   "!", those it stops or reverses
//   whileBusy(button, action, { caption, after, working })
//                   runs action(busy) with the button marked busy: aria-busy
//                   and aria-disabled (it keeps the focus and refuses every
//                   press), the caption shown while it runs; busy.caption(t)
//                   shows another. When the action settles (answer, refusal
//                   or failure alike) every mark is cleared and the caption
//                   is `after`, else the button's own again. A press while
//                   it runs is refused: the answer is undefined.
//   isBusy(button)  whether it refuses presses now
//   setUsable(c, u) a control that cannot be used now: disabled, but while
//                   it holds the focus marked unavailable instead (a text
//                   field read-only too); usable again, every mark cleared
//   markWorking(node, on)
//                   a part of the page whose content is on its way
//   countDown(button, seconds, captionOf, after)
//                   the button unusable for a while, its caption counting
//                   down (captionOf(n)); at zero it is usable again, its
//                   caption `after`
//   endCountDown(button, after)
//                   the wait over at once: usable, its caption `after`
//
// The dialog stack lives here too: a dialog's opener is given back the focus
// by the same rule when it closes. No code but the busy marks (focus/busy.js)
// sets aria-busy or aria-disabled.
//
// One module per concern below focus/: the stateless parts of the rule
// (parts), the dialog stack (layers) and its layers (dialogs), the busy
// marks (busy), the settle rule (settle), keep-in-view (view), and the
// focus's wait with the page events that drive them all (moves).
'use strict';

export {
  FOCUSABLE, tabStops, shownOnPage, canHoldFocus, focusLost, keyed
} from './focus/parts.js';
export {
  whenDialogOpens, topLayer, dialogCount
} from './focus/layers.js';
export {
  isBusy, whileBusy, setUsable, countDown, endCountDown, markWorking
} from './focus/busy.js';
export {
  SETTLE_MS
} from './focus/settle.js';
export {
  openDialogLayer, goForward, cycleFocus, focusDialog, bindDialog
} from './focus/dialogs.js';
