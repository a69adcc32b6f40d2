// The worked example of every feature: its steps on a rail, each with its
// blocks, and at the last step the way to start one's own.
import { hasView, viewCall } from '../../frame/views.js';
import { openDialogLayer } from '../focus.js';
import { demoFor } from '../demos.js';
import { coverArt } from '../covers.js';
import { make, makeButton } from './parts.js';

function block(b) {
  const box = make('div', 'demo-block rounded-xl border border-slate-200 p-4 dark:border-slate-700');
  box.dataset.kind = b.kind;
  if (b.label) box.appendChild(make('div', 'mb-2 text-xs font-medium text-blue-600 dark:text-blue-300', b.label));
  if (b.kind === 'text') {
    box.appendChild(make('p', 'whitespace-pre-wrap text-sm leading-6', b.text));
  } else if (b.kind === 'list') {
    const list = make(b.ordered ? 'ol' : 'ul', b.ordered ? 'list-decimal space-y-1 pl-5 text-sm' : 'list-disc space-y-1 pl-5 text-sm');
    for (const item of b.items || []) list.appendChild(make('li', '', item));
    box.appendChild(list);
  } else if (b.kind === 'shots') {
    const grid = make('div', 'grid gap-2');
    for (const s of b.shots || []) {
      const shot = make('div', 'rounded-lg bg-slate-50 p-3 dark:bg-ink-800');
      shot.append(make('div', 'text-sm font-medium', `${s.scene} · ${s.sec} 秒`), make('p', 'mt-1 text-xs text-slate-500 dark:text-slate-400', s.prompt));
      grid.appendChild(shot);
    }
    box.appendChild(grid);
  } else if (b.kind === 'pair') {
    const grid = make('div', 'grid grid-cols-2 gap-3 text-sm');
    const side = (label, text, strong) => {
      const s = make('div', strong ? 'rounded-lg bg-emerald-50 p-3 dark:bg-emerald-500/10' : 'rounded-lg bg-slate-50 p-3 dark:bg-ink-800');
      s.append(make('div', 'text-xs text-slate-500 dark:text-slate-400', label), make('p', 'mt-1', text));
      return s;
    };
    grid.append(side(b.beforeLabel || '原来', b.before, false), side(b.afterLabel || '之后', b.after, true));
    box.appendChild(grid);
  } else if (b.kind === 'art') {
    const art = make('div', 'mx-auto h-56 w-44');
    art.appendChild(coverArt(b.view));
    box.append(art, make('p', 'mt-2 text-center text-xs text-slate-500', b.caption || '示例成片画面（演示用插画）'));
  }
  return box;
}

// sync places the site windows again once the example has closed.
export function workedExamples(ctx, sync) {
  let demoOpen = null;

  // Opens the worked example of a feature key; resolves when it is closed.
  function demo(key) {
    const ex = demoFor(key);
    if (!ex) return Promise.resolve(null);
    if (demoOpen) demoOpen();
    return new Promise((resolve) => {
      const overlay = make('div', 'fixed inset-0 z-[65] grid place-items-center bg-slate-900/50');
      overlay.id = 'tavio-demo';
      overlay.dataset.frameDialog = 'true';
      const box = make('div', 'flex max-h-[88vh] w-[780px] max-w-[94vw] flex-col rounded-2xl bg-white p-6 shadow-2xl dark:bg-ink-900');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      const head = make('div', 'flex items-start gap-3');
      const titles = make('div', 'flex-1');
      const heading = make('h2', 'text-lg font-semibold', ex.title);
      heading.id = 'tavio-demo-title';
      box.setAttribute('aria-labelledby', heading.id);
      titles.append(heading, make('p', 'mt-1 text-sm text-slate-500 dark:text-slate-400', ex.intro));
      const x = makeButton('×', 'secondary', () => finish(null));
      x.setAttribute('aria-label', '关闭示例');
      head.append(titles, x);
      const middle = make('div', 'mt-4 flex min-h-0 flex-1 gap-5');
      const rail = make('ol', 'demo-rail w-44 shrink-0 space-y-1 text-sm');
      const content = make('div', 'min-h-0 flex-1 space-y-3 overflow-y-auto');
      middle.append(rail, content);
      const foot = make('div', 'mt-5 flex items-center gap-2');
      const count = make('span', 'mr-auto text-sm text-slate-500');
      count.dataset.part = 'count';
      const actions = make('div', 'flex gap-2');
      foot.append(count, actions);
      box.append(head, middle, foot);
      overlay.appendChild(box);
      let at = 0;

      // The rail and the buttons are made once; each step only changes
      // what they say and which of them are shown, so the focus stays on
      // the button the user pressed.
      const stepButtons = ex.steps.map((s, i) => {
        const li = make('li');
        const b = make('button', '', `${i + 1}. ${s.title}`);
        b.type = 'button';
        b.addEventListener('click', () => {
          at = i;
          draw();
        });
        li.appendChild(b);
        rail.appendChild(li);
        return b;
      });
      const prev = makeButton('上一步', 'secondary', () => {
        at -= 1;
        draw();
      });
      const next = makeButton('下一步', 'primary', () => {
        at += 1;
        draw();
      });
      next.dataset.focusKey = 'demo-next';
      // The last step's buttons are on the page at the last step only; they
      // lead on from 下一步, which they take the place of.
      const finals = [makeButton('我也做一个', ex.startable ? 'secondary' : 'primary', () => finish('close'))];
      if (ex.startable && hasView('hot-home')) {
        finals.push(makeButton('用这个示例开始', 'primary', () => {
          finish('start');
          Promise.resolve()
            .then(() => viewCall('hot-home', 'createDemo'))
            .catch((err) => ctx.toast(err));
        }));
      }
      for (const [i, b] of finals.entries()) b.dataset.focusKey = `demo-final-${i} demo-next`;
      actions.append(prev, next);

      function draw() {
        const n = ex.steps.length;
        const step = ex.steps[at];
        stepButtons.forEach((b, i) => {
          b.className = i === at
            ? 'w-full rounded-lg bg-blue-600 px-3 py-2 text-left font-medium text-white'
            : 'w-full rounded-lg px-3 py-2 text-left text-slate-600 hover:bg-slate-100 dark:text-slate-300 dark:hover:bg-slate-800';
          if (i === at) b.setAttribute('aria-current', 'step');
          else b.removeAttribute('aria-current');
        });
        content.replaceChildren(make('h3', 'font-semibold', step.title));
        if (step.note) content.appendChild(make('p', 'text-sm text-slate-500 dark:text-slate-400', step.note));
        for (const b of step.blocks || []) content.appendChild(block(b));
        content.scrollTop = 0;
        count.textContent = `第 ${at + 1} 步 / 共 ${n} 步`;
        const last = at === n - 1;
        const had = document.activeElement;
        prev.disabled = at === 0;
        next.hidden = last;
        if (last) actions.append(...finals);
        else for (const b of finals) b.remove();
        // A pressed button that went away hands the focus to the one that now leads on.
        if ((had === next && last) || (had === prev && prev.disabled) || (finals.includes(had) && !last) || (had === document.body && box.isConnected)) {
          (last ? finals[finals.length - 1] : next).focus();
        }
      }

      let closeLayer = () => {};
      let done = false;
      function finish(value) {
        if (done) return;
        done = true;
        demoOpen = null;
        closeLayer();
        overlay.remove();
        sync();
        resolve(value);
      }
      demoOpen = () => finish(null);
      overlay.addEventListener('click', (ev) => {
        if (ev.target === overlay) finish(null);
      });
      document.body.appendChild(overlay);
      draw();
      closeLayer = openDialogLayer(() => finish(null), { box });
      sync();
    });
  }

  return { demo };
}
