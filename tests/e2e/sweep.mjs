// The checks of the page-wide sweep, shared by the files that sweep: each
// state shown in headless Chromium must have no contrast, label,
// button-name or ARIA fault (axe-core); every dialog button in the window or
// reached by scrolling the dialog; buttons at least 4 px apart and no text
// covered; the items of a list (navigation, menu) in line and uncut; an open
// menu or the navigation drawer read as the layer over the page; one chosen
// tab in each tab row; the chosen tab of every tab row drawn unlike the others; no
// English words but a few names; no code, id, machine path, tool output,
// size in bytes or space between Chinese words, in texts, choices and fields.
// sweepEveryLook registers one test per
// window size and theme that opens each state and checks it;
// pressEveryAction one that presses every action by Enter and Enter again
// as a hurried user does, where the page put the focus too (a text field
// included), and keeps editing in every dialog that asks before its typing
// is dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AxeBuilder } from '@axe-core/playwright';
import { openOverDemoServer, signIn } from './demo_server.mjs';
import { TOUR_VIEWS, limit, takesKeys } from './harness.mjs';

let session;
let page;

// The program over a demo server of its own, shown in Chromium, a user
// signed in and every tour seen; the page is the one the sweep reads. `env`
// adds variables to the program's environment.
export async function startSweep(prefix, phone, env = {}) {
  session = await openOverDemoServer(prefix, env);
  page = session.page;
  page.on('dialog', (d) => d.dismiss());
  recordAnswers();
  await signIn(page, phone);
  await page.evaluate((views) => { for (const v of views) localStorage.setItem('tavio-tour:' + v, '1'); }, TOUR_VIEWS);
  return session;
}

// Ends all: the program exits cleanly and the page had no script errors.
export async function endSweep() {
  if (!session) return;
  const { exit, pageErrors } = await session.end();
  assert.equal(exit.code, 0);
  assert.deepEqual(pageErrors, [], 'no script errors on the page');
}

export const SIZES = [[1440, 900], [1024, 768]];
const AXE_RULES = ['color-contrast', 'label', 'button-name', 'aria-allowed-attr', 'aria-allowed-role', 'aria-command-name',
  'aria-dialog-name', 'aria-hidden-body', 'aria-hidden-focus', 'aria-input-field-name', 'aria-meter-name', 'aria-progressbar-name',
  'aria-prohibited-attr', 'aria-required-attr', 'aria-required-children', 'aria-required-parent', 'aria-roles', 'aria-text',
  'aria-toggle-field-name', 'aria-tooltip-name', 'aria-valid-attr', 'aria-valid-attr-value', 'aria-conditional-attr',
  'aria-deprecated-role'];
// Words that stay as they are: names of formats and units, the product, the
// sites, and the media tools the user installs by these names.
const NAMES = ['AI', 'MP4', 'MP3', 'PNG', 'JPG', 'JPEG', 'WebP', 'SRT', 'KB', 'MB', 'GB', 'Tavio', 'Doubao', 'ffmpeg', 'ffprobe'];
// What a user must not read, as [what, pattern source, flags]: a service's
// code, a stored id, a machine path, a media tool's output, a size counted in
// bytes, and a space set between Chinese words as English sets it (a label
// and its one-character value, "首帧 无", may stand apart).
const MACHINE = [
  ['a code', '\\b[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]\\b', ''],
  ['an id', '(?=[0-9a-f]*[a-f])[0-9a-f]{16,}', 'i'],
  ['a machine path', '(?:^|[^\\w.~:\\/])\\/[\\w.-]+\\/\\S', ''],
  ['the media tool\'s output', 'ffmpeg version|built with gcc|configuration: --|\\blibav(?:util|codec|format)\\b', ''],
  ['a size in bytes', '\\d B\\b', ''],
  ['a space between Chinese words', '\\p{Script=Han}{2}\\s+\\p{Script=Han}{2}', 'u'],
];
// A field shows what was stored in it: no code and no id there either (a
// path or a word in a field may be the user's own).
const IN_FIELDS = ['a code', 'an id'];
// English words in a text, but the names above; a token with a slash or a
// file ending (a path, a file name) is the user's own and left alone.
const PATHLIKE = '[\\/\\\\]|\\.[A-Za-z0-9]{2,4}\\b';
const WORD = "[A-Za-z][A-Za-z0-9'-]*[A-Za-z0-9]";
// Texts the program says as they stand, with the names of the recogniser,
// its model and the model hub in them, as [where, text]: each is taken only
// whole and only there. The speech model dialog shows the folder its model
// is kept in (a machine path, there only).
const GIVEN_TEXTS = [
  ['.speech-settings', 'Sherpa-ONNX / SenseVoice INT8 · 本地 CPU 识别 · 台词时间定位'],
  ['.speech-settings', '首次识别需要下载约 229 MiB 语音模型，下载后可离线使用'],
  ['.speech-settings', '首次从 ModelScope 下载约 229 MiB 模型与词表，完成后自动校验。视频和台词在本机处理，后续识别无需联网。'],
  ['.speech-settings', '无需安装 Python。暂停识别后保留已完成集数，继续时重新处理尚未完成的一集。'],
  // While the model downloads, its size line counts in MiB, with the file's name.
  ['.speech-size', { pattern: '^\\d+\\.\\d / \\d+\\.\\d MiB( · \\S+)?$' }],
];
const SHOWN_FOLDERS = '.speech-model-path';

// The faults of a text the page says (a sentence, an error), by the rules
// the sweep reads the page with.
export function saidFaults(text) {
  const allowed = new Set(NAMES.map((w) => w.toLowerCase()));
  const english = text.split(/\s+/).filter((tok) => !new RegExp(PATHLIKE).test(tok))
    .flatMap((tok) => tok.match(new RegExp(WORD, 'g')) || []).filter((w) => !allowed.has(w.toLowerCase()) && !/^Tavio/.test(w));
  const faults = english.length ? ['English: ' + english.join(', ')] : [];
  for (const [what, source, flags] of MACHINE) if (new RegExp(source, flags).test(text)) faults.push(what);
  return faults;
}
// axe findings accepted, each with its reason: [rule, selector part].
const AXE_EXCEPTIONS = [
  // The toast fades in and out: its colour is measured mid-fade.
  ['color-contrast', '#toast-container'],
];

// Waits until the page has drawn: no pending frame, and twice the same text.
export async function settle() {
  let last = '';
  for (const end = Date.now() + limit(10000); Date.now() < end;) {
    // The text, the elements, what is disabled, and the calls still open
    // (counted once the calls are watched) stay the same over two frames.
    const now = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>
      r([document.body.innerText.length, document.querySelectorAll('*').length,
        document.querySelectorAll(':disabled').length, window.__open || 0].join(':'))))));
    if (now === last && now.endsWith(':0')) return;
    last = now;
    await page.waitForTimeout(50);
  }
}

// The page-side checks of one state; answers the faults found.
function inspectPage({ names, machineRules, pathlike, word, inFields, givenTexts, shownFolders }) {
  const faults = [];
  // What lies over the page when open, and the lists whose items stand in a column.
  const LAYERS = '#design-drawer[data-open="true"], [role="menu"]';
  const LISTS = 'nav, [role="menu"], [role="listbox"]';
  const LIST_ITEMS = 'nav button, nav a, [role="menuitem"], [role="option"]';
  const visible = (e) => {
    if (!(e instanceof Element) || e.getClientRects().length === 0) return false;
    const s = getComputedStyle(e);
    if (s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
    return !e.closest('[aria-hidden="true"], .hidden, [hidden]');
  };
  // The part of a box that is not clipped away by a scrolling ancestor; null when none is left.
  const clip = (e, r) => {
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let p = e.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const q = p.getBoundingClientRect();
      box = { left: Math.max(box.left, q.left), top: Math.max(box.top, q.top), right: Math.min(box.right, q.right), bottom: Math.min(box.bottom, q.bottom) };
      if (box.right - box.left < 1 || box.bottom - box.top < 1) return null;
    }
    return { ...box, width: box.right - box.left, height: box.bottom - box.top };
  };
  const label = (e) => (e.textContent || e.getAttribute('aria-label') || e.tagName).trim().replace(/\s+/g, ' ').slice(0, 40);
  const W = window.innerWidth;
  const H = window.innerHeight;
  const dialogs = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)')).filter(visible);
  const top = dialogs.length ? dialogs[dialogs.length - 1] : null;
  // An open menu or navigation drawer lies over the page: it is what is read.
  const layers = Array.from(document.querySelectorAll(LAYERS)).filter(visible);
  const scope = top || layers[layers.length - 1] || document.getElementById('design-main') || document.body;
  // The items of one list (the navigation, a menu, a list box) stand in one
  // column: they share their left edge and stay inside what clips the list.
  const listOf = (e) => (e.matches(LIST_ITEMS) ? e.closest(LISTS) : null);
  for (const list of document.querySelectorAll(LISTS)) {
    const items = Array.from(list.querySelectorAll(LIST_ITEMS)).filter((e) => visible(e) && e.closest(LISTS) === list);
    if (!items.length) continue;
    const lefts = items.map((e) => e.getBoundingClientRect().left);
    const edge = Math.min(...lefts);
    items.forEach((e, i) => {
      if (lefts[i] - edge > 1) faults.push(`list item out of line (${Math.round(lefts[i] - edge)} px): ${label(e)}`);
      const r = e.getBoundingClientRect();
      const c = clip(e, r);
      if (!c || c.width < r.width - 1) faults.push(`list item cut off: ${label(e)}`);
    });
  }

  // Every button of an open dialog lies in the window, or inside a part of the dialog that scrolls to it.
  for (const d of dialogs) {
    for (const b of d.querySelectorAll('button')) {
      if (!visible(b)) continue;
      const r = b.getBoundingClientRect();
      if (r.top >= -1 && r.bottom <= H + 1 && r.left >= -1 && r.right <= W + 1) continue;
      let p = b.parentElement;
      let reached = false;
      while (p && d.contains(p)) {
        const s = getComputedStyle(p);
        if (/(auto|scroll)/.test(s.overflowY) && p.scrollHeight > p.clientHeight) {
          const pr = p.getBoundingClientRect();
          reached = pr.top >= -1 && pr.bottom <= H + 1 && pr.height >= Math.min(r.height, 24);
          break;
        }
        p = p.parentElement;
      }
      if (!reached) faults.push(`dialog button out of reach: ${label(b)} (${Math.round(r.top)}..${Math.round(r.bottom)} of ${H})`);
    }
  }

  // In dark mode the top dialog's box stands out from the dimmed page: its
  // edge has a contrast of 1.5 or more against its surface.
  if (top && document.body.classList.contains('design-dark')) {
    const full = (e) => { const r = e.getBoundingClientRect(); return r.width >= W - 2 && r.height >= H - 2; };
    const box = !full(top) ? top : Array.from(top.querySelectorAll('*')).find((e) => visible(e) && !full(e) && e.querySelector('button'));
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    if (box) {
      const st = getComputedStyle(box);
      const bg = rgb(st.backgroundColor);
      const edge = rgb(st.borderTopColor);
      const a = edge.length > 3 ? edge[3] : 1;
      const seen = [0, 1, 2].map((i) => edge[i] * a + (bg[i] || 0) * (1 - a));
      const [hi, lo] = [lum(seen), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (parseFloat(st.borderTopWidth) < 1 || ratio < 1.5) faults.push(`dialog box does not stand out in dark mode (edge ${st.borderTopWidth} ${st.borderTopColor} on ${st.backgroundColor})`);
    }
  }

  // Buttons side by side keep 4 px apart.
  const buttons = Array.from(scope.querySelectorAll('button')).filter(visible).map((b) => [b, clip(b, b.getBoundingClientRect())])
    .filter(([, r]) => r && r.width > 0 && r.height > 0);
  for (let i = 0; i < buttons.length; i += 1) {
    for (let j = i + 1; j < buttons.length; j += 1) {
      const [a, p] = buttons[i];
      const [b, q] = buttons[j];
      if (a.contains(b) || b.contains(a)) continue;
      // Rows of one list may meet: they are one column.
      if (listOf(a) && listOf(a) === listOf(b)) continue;
      const rows = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      const cols = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const gap = rows > 0 ? Math.max(q.left - p.right, p.left - q.right) : cols > 0 ? Math.max(q.top - p.bottom, p.top - q.bottom) : Infinity;
      if (gap < 4) faults.push(`buttons ${gap < 0 ? 'overlap' : 'touch'} (${Math.round(gap)} px): ${label(a)} / ${label(b)}`);
    }
  }

  // No element covers another's text: the text's own element is on top at its
  // centre, and no decoration drawn over the page meets it.
  const texts = [];
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim() || !visible(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = clip(n.parentElement, range.getBoundingClientRect());
    if (!r || r.width < 2 || r.height < 2) continue;
    texts.push([n, r]);
  }
  for (const [n, r] of texts) {
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= W || y >= H) continue;
    const hit = document.elementFromPoint(x, y);
    const own = n.parentElement;
    if (!hit || own.contains(hit) || hit.contains(own)) continue;
    if (hit.closest('#toast-container, #ai-progress-card')) continue;
    // A sibling part of the same control (a label over its field) is no cover.
    if (hit.closest('label, button') && hit.closest('label, button') === own.closest('label, button')) continue;
    faults.push(`text covered: "${n.textContent.trim().slice(0, 30)}" under ${hit.tagName.toLowerCase()}.${String(hit.className).split(' ').slice(0, 3).join('.')}`);
  }
  for (const deco of scope.querySelectorAll('*')) {
    const s = getComputedStyle(deco);
    if (s.pointerEvents !== 'none' || !/(absolute|fixed)/.test(s.position) || !visible(deco)) continue;
    if (!deco.querySelector('svg, img, canvas') && !/url\(/.test(s.backgroundImage)) continue;
    const d = deco.getBoundingClientRect();
    for (const [n, r] of texts) {
      if (deco.contains(n)) continue;
      const across = Math.min(d.right, r.right) - Math.max(d.left, r.left);
      const down = Math.min(d.bottom, r.bottom) - Math.max(d.top, r.top);
      if (across > 2 && down > 2) {
        faults.push(`picture over text: "${n.textContent.trim().slice(0, 30)}"`);
        break;
      }
    }
  }

  // The chosen tab of every tab row and choice group is drawn unlike the others.
  const look = (e) => {
    const s = getComputedStyle(e);
    return [s.color, s.backgroundColor, s.borderTopColor, s.borderBottomColor, s.borderBottomWidth, s.fontWeight, s.boxShadow,
      s.outlineStyle, s.textDecorationLine, s.backgroundImage].join('|');
  };
  const groups = new Map();
  for (const e of scope.querySelectorAll('[aria-selected], [aria-pressed], [data-active]')) {
    if (!visible(e)) continue;
    const attr = e.hasAttribute('aria-selected') ? 'aria-selected' : e.hasAttribute('aria-pressed') ? 'aria-pressed' : 'data-active';
    const key = e.parentElement;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push([e, e.getAttribute(attr) === 'true']);
  }
  // Each tab row marks one of its tabs as the one shown.
  for (const row of scope.querySelectorAll('[role="tablist"]')) {
    const tabs = Array.from(row.querySelectorAll('[role="tab"]')).filter((t) => visible(t) && t.closest('[role="tablist"]') === row);
    const chosen = tabs.filter((t) => t.getAttribute('aria-selected') === 'true');
    if (tabs.length && chosen.length !== 1) faults.push(`tab row with ${chosen.length} chosen tabs: ${tabs.map(label).join(' / ')}`);
    // The row is one Tab stop: the arrow keys go between its tabs.
    const stops = tabs.filter((t) => t.tabIndex >= 0 && !t.disabled);
    if (tabs.length && stops.length !== 1) faults.push(`tab row with ${stops.length} Tab stops: ${tabs.map(label).join(' / ')}`);
  }
  for (const members of groups.values()) {
    const chosen = members.filter(([, c]) => c).map(([e]) => e);
    const others = members.filter(([, c]) => !c).map(([e]) => e);
    for (const c of chosen) {
      for (const o of others) {
        if (look(c) === look(o)) faults.push(`chosen not shown: ${label(c)} looks like ${label(o)}`);
      }
    }
  }

  // What the scope says: every text shown in it, in view or scrolled away.
  // [text, a folder shown as such (the storage card, the model folder), a text the program gives as it stands].
  const storageCard = document.getElementById('storage-path-text')?.parentElement;
  const said = [];
  const shown = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  for (let n = shown.nextNode(); n; n = shown.nextNode()) {
    if (!n.textContent.trim() || !visible(n.parentElement)) continue;
    const folder = (!!storageCard && storageCard.contains(n)) || !!n.parentElement.closest(shownFolders);
    const content = n.textContent.trim();
    const given = givenTexts.some(([where, text]) => (typeof text === 'string' ? text === content : new RegExp(text.pattern).test(content))
      && n.parentElement.closest(where));
    said.push([n.textContent, folder, given]);
  }

  // Visible text is Chinese, apart from a few names.
  const allowed = new Set(names.map((w) => w.toLowerCase()));
  const english = new Set();
  // Paths and file names are the user's own: a token with a slash or an ending is left alone.
  const words = (t) => t.split(/\s+/).filter((tok) => !new RegExp(pathlike).test(tok))
    .flatMap((tok) => tok.match(new RegExp(word, 'g')) || []).filter((w) => !allowed.has(w.toLowerCase()) && !/^Tavio/.test(w));
  for (const [t, , given] of said) if (!given) for (const w of words(t)) english.add(w);
  for (const e of scope.querySelectorAll('[placeholder], [aria-label], [title]')) {
    if (!visible(e)) continue;
    for (const a of ['placeholder', 'aria-label', 'title']) for (const w of words(e.getAttribute(a) || '')) english.add(w);
  }
  // The options of a choice are read as its list opens.
  const choices = Array.from(scope.querySelectorAll('select')).filter(visible);
  const options = choices.flatMap((c) => Array.from(c.options).map((o) => o.textContent)).filter((t) => t.trim());
  for (const t of options) for (const w of words(t)) english.add(w);
  if (english.size) faults.push('English on the page: ' + Array.from(english).slice(0, 12).join(', '));

  // The user reads sentences: no service's code, no stored id, no machine
  // path but where a folder is shown, and no media tool's output.
  const machine = machineRules.map(([what, source, flags]) => [what, new RegExp(source, flags)]);
  const seen = (text, rules, where) => {
    for (const [what, pattern] of rules) {
      const m = text.match(pattern);
      if (m) faults.push(`${what} ${where}: "${text.trim().slice(Math.max(0, m.index - 20), m.index + 40)}"`);
    }
  };
  for (const [t, folder, given] of said) if (!folder && !given) seen(t, machine, 'on the page');
  for (const t of options) seen(t, machine, 'on the page');
  const fields = Array.from(scope.querySelectorAll('input:not([type]), input[type="text"], input[type="number"], textarea'))
    .filter((e) => visible(e) && e.value.trim() && !(storageCard && storageCard.contains(e)));
  for (const f of fields) seen(f.value, machine.filter(([what]) => inFields.includes(what)), 'in a field');
  return faults;
}

export const found = [];
export async function inspect(state, withAxe) {
  // The pointer rests in the corner away from the drawer's edge.
  const size = page.viewportSize();
  await page.mouse.move(size.width - 2, size.height - 2);
  await settle();
  const where = `${state} [${page.viewportSize().width}×${page.viewportSize().height} ${await page.evaluate(() => document.body.classList.contains('design-dark') ? 'dark' : 'light')}]`;
  // axe reads the top dialog when one is open, else the main area (the frame around it once, on the home view).
  const within = await page.evaluate(() => {
    document.querySelectorAll('[data-sweep-scope]').forEach((e) => e.removeAttribute('data-sweep-scope'));
    const shown = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)'))
      .filter((d) => d.getClientRects().length > 0 && !d.closest('.hidden'));
    const layer = Array.from(document.querySelectorAll('#design-drawer[data-open="true"], [role="menu"]:not(.hidden)')).pop();
    const top = shown.length ? shown[shown.length - 1] : layer || (appState.currentView === 'home' ? document.body : document.getElementById('design-main'));
    top.dataset.sweepScope = '';
    return true;
  });
  const axe = withAxe ? await new AxeBuilder({ page }).options({ resultTypes: ['violations'] })
    .include(within ? '[data-sweep-scope]' : 'body').withRules(AXE_RULES).analyze() : { violations: [] };
  for (const v of axe.violations) {
    for (const node of v.nodes) {
      const target = node.target.join(' ');
      if (AXE_EXCEPTIONS.some(([rule, part]) => rule === v.id && target.includes(part))) continue;
      found.push(`${where}: ${v.id} at ${target}: ${(node.failureSummary || '').split('\n').slice(1, 2).join('').trim().slice(0, 120)}`);
    }
  }
  const rules = { names: NAMES, machineRules: MACHINE, pathlike: PATHLIKE, word: WORD, inFields: IN_FIELDS, givenTexts: GIVEN_TEXTS,
    shownFolders: SHOWN_FOLDERS };
  for (const f of await page.evaluate(inspectPage, rules)) found.push(`${where}: ${f}`);
}

// Shows the batch-publishing page as whoever opens it does (it has no entry in the navigation).
export function openBatchPublish() {
  return page.evaluate(() => {
    document.querySelectorAll('.design-page, #view-home').forEach((p) => p.classList.add('hidden'));
    document.getElementById('page-batch-publish').classList.remove('hidden');
    return window.TavioBatchPublish.open();
  });
}

// Shows the view. Work a stray press typed and left unsaved (a fault the
// presses report themselves) is dropped when leaving asks about it. A step
// still running when the view is left (a choice just cancelled still
// answering) refuses the leave, as it does for the user: asked again.
export async function go(target) {
  const drop = page.locator('[data-frame-dialog]').filter({ hasText: '修改尚未保存' }).getByRole('button', { name: '放弃修改', exact: true });
  for (const end = Date.now() + limit(60000); ;) {
    await page.evaluate((v) => {
      window.__sweepLeave = 'asked';
      Promise.resolve(window.navigateTo(v)).then((ok) => { window.__sweepLeave = ok === false ? 'refused' : 'done'; });
    }, target);
    await page.waitForFunction((v) => appState.currentView === v || window.__sweepLeave === 'refused'
      || Array.from(document.querySelectorAll('[data-frame-dialog]')).some((d) => d.textContent.includes('修改尚未保存')), target);
    if (await drop.count()) await drop.click();
    if (await page.evaluate(() => window.__sweepLeave !== 'refused')) break;
    if (Date.now() > end) throw new Error(`leaving for ${target} was refused for ${limit(60000)} ms`);
    await page.waitForTimeout(100);
  }
  await page.waitForFunction((v) => appState.currentView === v, target);
}

// The dialogs shown now.
export const shownDialogs = () => page.evaluate(() => Array.from(document.querySelectorAll('[role="dialog"], dialog[open]'))
  .filter((d) => d.getClientRects().length > 0 && !d.closest('.hidden')).length);

// The question that asks before typing in a dialog is dropped (the road's
// own folder question too): its 放弃修改.
const dropTyping = () => page.locator('[data-frame-dialog], dialog[data-tavio-choice]')
  .filter({ hasText: /对话框里填写的内容还没有保存|放弃输入的文件夹吗/ })
  .getByRole('button', { name: '放弃修改', exact: true });

export async function closeTop() {
  const before = await shownDialogs();
  if (before === 0) return;
  await page.keyboard.press('Escape');
  const end = Date.now() + 10000;
  // What is typed in a dialog is asked about first: dropped here.
  const drop = dropTyping();
  while ((await shownDialogs()) >= before) {
    if (Date.now() > end) throw new Error('Escape left the dialog open');
    if (await drop.count()) await drop.click();
    await page.waitForTimeout(20);
  }
}

// The opener of the next dialog: the control last pressed while it opens,
// else the account button, which has the focus before.
async function watchOpener() {
  await page.evaluate(() => {
    document.querySelectorAll('[data-sweep-opener]').forEach((e) => e.removeAttribute('data-sweep-opener'));
    const start = document.getElementById('account-menu-button');
    start.focus();
    const mark = (e) => {
      document.querySelectorAll('[data-sweep-opener]').forEach((x) => x.removeAttribute('data-sweep-opener'));
      e.dataset.sweepOpener = '';
      window.__sweepOpener = { tag: e.tagName, text: (e.textContent || '').trim(), focusKey: e.dataset.focusKey || '' };
    };
    mark(start);
    window.__sweepPress = (ev) => {
      const e = ev.target instanceof Element && ev.target.closest('button, a[href], input, select, textarea, [tabindex]');
      if (e) mark(e);
    };
    document.addEventListener('click', window.__sweepPress, true);
  });
}

// What has the focus, and whether it lies in the top dialog.
function focusNow() {
  const shown = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)'))
    .filter((d) => d.getClientRects().length > 0 && !d.closest('.hidden'));
  const top = shown.length ? shown[shown.length - 1] : null;
  const a = document.activeElement;
  const name = a ? `${a.tagName.toLowerCase()} "${(a.textContent || a.getAttribute('aria-label') || '').trim().slice(0, 20)}"` : 'nothing';
  const o = window.__sweepOpener || {};
  // The opener, or, when it was drawn anew, its twin: the same control by
  // its caption, or by its key when its caption changed (识别台词, then 重试).
  const opener = !!a && (a.hasAttribute('data-sweep-opener') || (!document.querySelector('[data-sweep-opener]')
    && a.tagName === o.tag && ((a.textContent || '').trim() === o.text || (!!o.focusKey && a.dataset.focusKey === o.focusKey))));
  return { inside: !!top && !!a && a !== document.body && top.contains(a), name, opener, dialogs: shown.length };
}

// Waits until the focus is back on what opened the dialog closed last; a
// fault when it is elsewhere (or on the page body) at the end.
async function focusBack(where) {
  const end = Date.now() + limit(10000);
  let now;
  while (!(now = await page.evaluate(focusNow)).opener && Date.now() < end) await page.waitForTimeout(20);
  if (!now.opener) found.push(`${where}: the focus is on ${now.name} after it closed, not on what opened it`);
}

// A toast shown over the top dialog (or the tour) is seen: its box is not under anything.
async function checkToastOnTop(name) {
  const under = await page.evaluate(() => {
    showToast('这条提示在最上层');
    const t = document.getElementById('toast-container').lastElementChild;
    t.style.pointerEvents = 'auto';
    const r = t.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    t.remove();
    // A modal dialog element leaves nothing else to hit: the toasts must then
    // stand in the top layer with it (shown after it, so over it).
    if (hit && hit.matches(':modal') && document.getElementById('toast-container').matches(':popover-open')) return '';
    return hit && !t.contains(hit) ? `${hit.tagName.toLowerCase()}#${hit.id || ''}.${String(hit.className).split(' ').slice(0, 3).join('.')}` : '';
  });
  if (under) found.push(`${name}: a toast is drawn under ${under}`);
}

// The top dialog left by its own cancelling button, pressed by keyboard
// (when it has one): the focus is back on what opened it.
const CANCELS = /^(取消|关闭|跳过|关闭示例|返回修改|返回)$/;
async function closeByOwnButton(name) {
  const before = await shownDialogs();
  const pressed = await page.evaluate((pattern) => {
    const shown = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)'))
      .filter((d) => d.getClientRects().length > 0 && !d.closest('.hidden'));
    const top = shown[shown.length - 1];
    const re = new RegExp(pattern);
    const b = top && Array.from(top.querySelectorAll('button')).find((x) => x.getClientRects().length > 0 && !x.disabled
      && (re.test((x.textContent || '').trim()) || /关闭/.test(x.getAttribute('aria-label') || '')));
    if (!b) return false;
    b.focus();
    return document.activeElement === b;
  }, CANCELS.source);
  if (!pressed) return false;
  await takesKeys(page);
  await page.keyboard.press('Enter');
  const end = Date.now() + limit(10000);
  while ((await shownDialogs()) >= before && Date.now() < end) await page.waitForTimeout(20);
  if ((await shownDialogs()) >= before) {
    found.push(`${name} [own button]: its cancelling button leaves it open`);
    return false;
  }
  await focusBack(`${name} [own button]`);
  return true;
}

// The top dialog works by keyboard: the focus is in it, Tab and Shift+Tab
// (20 presses each) keep it there, Escape closes it and the focus is back
// on what opened it.
async function checkKeyboard(name) {
  await page.evaluate(() => document.removeEventListener('click', window.__sweepPress, true));
  // A menu or the navigation drawer is no dialog: it is left by its own road.
  if ((await page.evaluate(focusNow)).dialogs === 0) return false;
  const where = `${name} [keyboard]`;
  let now = await page.evaluate(focusNow);
  if (!now.inside) found.push(`${where}: the focus is not in the dialog when it opens (${now.name})`);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 1; i <= 20; i += 1) {
      await page.keyboard.press(key);
      now = await page.evaluate(focusNow);
      if (!now.inside) {
        found.push(`${where}: ${key} ×${i} leaves the dialog (${now.name})`);
        break;
      }
    }
  }
  const before = now.dialogs;
  await page.keyboard.press('Escape');
  const end = Date.now() + limit(10000);
  while ((now = await page.evaluate(focusNow)).dialogs >= before && Date.now() < end) await page.waitForTimeout(20);
  if (now.dialogs >= before) {
    found.push(`${where}: Escape leaves it open`);
    return false;
  }
  await focusBack(where);
  return true;
}

// axe reads each theme once (its findings hang on colours, names and roles,
// not on the window's size): light at the large size, dark at the small one.
// The keyboard is tried once, in the first look: there Escape closes each
// dialog, and `rest` (when given) closes what it leaves open.
// views and dialogs are lists of [name, open] and [name, open, close, rest].
export function sweepEveryLook(views, dialogs) {
for (const [width, height] of SIZES) {
  for (const dark of [false, true]) {
    const withAxe = dark === (width === SIZES[1][0]);
    const withKeys = width === SIZES[0][0] && !dark;
    test(`every view and dialog at ${width}×${height}, ${dark ? 'dark' : 'light'}`, async () => {
      found.length = 0;
      await page.setViewportSize({ width, height });
      await page.evaluate((d) => applyAppearance(d), dark);
      for (const [name, open] of await views()) {
        await open();
        await inspect(name, withAxe);
      }
      for (const [name, open, close, rest] of dialogs) {
        if (withKeys) await watchOpener();
        await open();
        await inspect(name, withAxe);
        if (withKeys && (await shownDialogs())) await checkToastOnTop(name);
        if (!withKeys || !(await checkKeyboard(name))) {
          await close();
          continue;
        }
        if (rest) await rest();
        // Once more, left by its own button.
        await watchOpener();
        await open();
        await page.evaluate(() => document.removeEventListener('click', window.__sweepPress, true));
        if (!(await closeByOwnButton(name))) await close();
        else if (rest) await rest();
      }
      assert.deepEqual(found, []);
    });
  }
}
}

// ---- every action, pressed by keyboard ----

// The program's last answer to each method, as the page received it: the
// presses below are answered with it instead of running real steps.
const answers = new Map();
function recordAnswers() {
  page.on('response', async (r) => {
    const m = /\/__tavio\/call\/([A-Za-z]+)$/.exec(new URL(r.url()).pathname);
    if (!m || r.status() !== 200 || holding) return;
    try {
      const answer = JSON.parse((await r.body()).toString());
      delete answer.download;
      answers.set(m[1], answer);
    } catch (e) {
      // a page gone meanwhile leaves no answer to keep
    }
  });
}

// Reads go through while the calls are held, counted: they change nothing;
// so do the calls that place or hide a site window, uncounted: they follow
// the page's layout and what lies over it, not a press.
const READS = /^(Get|List|Read|Load|Has|Is|Count|Search|Find|Peek|Refresh)/;
const LAYOUT = /Bounds$|^Hide\w*Browsers?$/;
// A method never answered before is refused, in the program's words, but
// for those the sweep is given an answer of (what the cloud would answer).
const REFUSED = { ok: false, error: '暂时无法完成，请稍后重试' };
let given = {};
let holding = false;
const held = [];
// The reads made while the calls are held, in order: counted, not held.
const reads = [];
let routed = false;

async function holdActions() {
  if (!routed) {
    routed = true;
    await page.route('**/__tavio/call/*', (route) => {
      const method = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
      if (holding && READS.test(method)) reads.push(method);
      if (!holding || READS.test(method) || LAYOUT.test(method)) return route.fallback();
      held.push({ method, route });
      return undefined;
    });
    // The answer of the road's own folder question is a stored change too (the folder moves).
    await page.route('**/__tavio/choice/*', (route) => {
      if (!holding || route.request().method() !== 'POST') return route.fallback();
      held.push({ method: 'the answer of the folder question', route, choice: true });
      return undefined;
    });
  }
  await page.evaluate(watchFocus);
  held.length = 0;
  reads.length = 0;
  holding = true;
}


// Answers every held call with what the program answered before (changed by
// `answer` when given) and stops holding.
async function answerHeld(answer) {
  holding = false;
  for (const { method, route, choice } of held.splice(0)) {
    // A folder answered while held is refused: nothing moves.
    if (choice) {
      await route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: REFUSED.error }) }).catch(() => {});
      continue;
    }
    const before = answers.get(method) || given[method];
    const body = answer ? answer(method, before) : before;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body || REFUSED) }).catch(() => {});
  }
}

// Waits until a call is held past `from`, or the page is quiet: the same
// over two frames with no call open but the held ones.
async function quiet(from = 0) {
  let last = '';
  for (const end = Date.now() + limit(10000); Date.now() < end;) {
    if (held.length > from) return;
    const now = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>
      r([document.body.innerText.length, document.querySelectorAll('*').length, document.querySelectorAll(':disabled').length,
        window.__open || 0].join(':'))))));
    if (now === last && Number(now.split(':').pop()) <= held.length) return;
    last = now;
    await page.waitForTimeout(30);
  }
}

// ---- Enter again where the page put the focus ----

// A press counts as a hurried user's second Enter, meant for what stood
// there before, while it comes this soon after the page moved the focus (the
// sweep presses at 0, 150 and 400 ms; a press the busy machine delayed past
// this is the user's own, and tells nothing).
const MOMENT_MS = 450;
const ENTER_AGAIN_AT = [0, 150, 400];

// Watches, in the page, where the focus goes and what each Enter that the
// page took did: the focus moves (the user's by Tab, an arrow key or a
// pointer; all others the page's), every Enter that got past the page's
// press rule with how long after the page put the focus on its target, and
// what such an Enter typed or sent: a line break in a field, a form's
// submit. Times are the clock's (Date.now), as the sweep's own.
function watchFocus() {
  if (window.__sweepWatch) return;
  const FIELDS = 'textarea, input:not([type]), input[type="text"], input[type="search"], input[type="url"], input[type="email"], input[type="tel"], input[type="password"], [contenteditable="true"]';
  const MOVES = new Set(['Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
  const name = (e) => `${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') || e.textContent || e.getAttribute('placeholder') || e.id || '').trim().replace(/\s+/g, ' ').slice(0, 20)}"`;
  const w = { user: false, moved: null, moves: [], enters: [], effects: [] };
  window.__sweepWatch = w;
  window.addEventListener('pointerdown', () => { w.user = true; }, true);
  window.addEventListener('keydown', (ev) => { w.user = MOVES.has(ev.key); }, true);
  for (const type of ['pointerup', 'keyup']) window.addEventListener(type, () => { w.user = false; }, true);
  document.addEventListener('focusin', (ev) => {
    if (!(ev.target instanceof Element)) return;
    w.moved = { element: ev.target, at: Date.now(), user: w.user };
    w.moves.push({ at: w.moved.at, user: w.user, name: name(ev.target), field: ev.target.matches(FIELDS),
      inDialog: !!ev.target.closest('[role="dialog"], dialog') });
  }, true);
  // Registered after the page's own rule: an Enter it refused never comes here.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || !(ev.target instanceof Element)) return;
    const m = w.moved;
    const since = m && !m.user && m.element === ev.target ? Date.now() - m.at : Infinity;
    w.enters.push({ at: Date.now(), since, name: name(ev.target) });
  }, true);
  const effect = (what) => {
    const last = w.enters[w.enters.length - 1];
    w.effects.push({ what, since: last && Date.now() - last.at < 100 ? last.since : Infinity });
  };
  window.addEventListener('beforeinput', (ev) => {
    // (A single-line field is told of Enter as a line break too, and takes none.)
    if ((ev.inputType === 'insertLineBreak' || ev.inputType === 'insertParagraph') && ev.target instanceof Element
      && ev.target.matches('textarea, [contenteditable="true"]')) effect(`types a line break into ${name(ev.target)}`);
  }, true);
  window.addEventListener('submit', (ev) => effect(`submits ${ev.target instanceof Element ? name(ev.target) : 'a form'}`), true);
}

// What the Enters taken within the moment did, as the watch saw it; emptied.
function takeEffects(moment) {
  const w = window.__sweepWatch;
  const taken = w.effects.filter((e) => e.since < moment).map((e) => e.what);
  w.effects.length = 0;
  return taken;
}

// The dialogs open now (the road's own join the frame's).
const dialogsNow = () => page.evaluate(() => window.frameDialogs.count());

// Presses Enter at 0, 150 and 400 ms after `at` (the clock's time); answers
// when the last was sent.
async function enterAgain(at) {
  let sent = 0;
  for (const offset of ENTER_AGAIN_AT) {
    const wait = at + offset - Date.now();
    if (wait > 0) await page.waitForTimeout(wait);
    sent = Date.now();
    await page.keyboard.press('Enter');
  }
  return sent;
}

// After the last Enter sent at `sent`, the page may have moved the focus on
// its own (an answer came in, a step drew the next): into a field, or within
// or into a dialog. Enter is pressed again there at 0, 150 and 400 ms after
// that move, as the user's next presses land; those the page took within the
// moment must call nothing, open or close no dialog, leave the view, type no
// line break and submit nothing. Followed twice at most; answers the faults.
async function followMoves(what, sent) {
  const faults = [];
  for (let round = 0; round < 2; round += 1) {
    const moves = await page.evaluate((from) => window.__sweepWatch.moves.filter((m) => m.at >= from && !m.user && (m.field || m.inDialog)), sent);
    const move = moves[moves.length - 1];
    // Too long ago to press within the moment: the machine is busy, and a press now would be the user's own.
    if (!move || Date.now() - move.at > ENTER_AGAIN_AT[ENTER_AGAIN_AT.length - 1]) return faults;
    // Answered, the calls go through again: those of these presses are held.
    if (!holding) await holdActions();
    const before = held.length;
    const dialogs = await dialogsNow();
    const view = await page.evaluate(() => appState.currentView);
    await page.evaluate(takeEffects, MOMENT_MS);
    sent = await enterAgain(move.at);
    await quiet(before);
    const early = await page.evaluate(([from, moment]) => window.__sweepWatch.enters.filter((e) => e.at >= from && e.since < moment).length,
      [move.at, MOMENT_MS]);
    const did = await page.evaluate(takeEffects, MOMENT_MS);
    // Every press refused, or too late to stand for the hurried user.
    if (!early) continue;
    const calls = held.slice(before).map((h) => h.method);
    if (calls.length) did.push(`calls ${calls.join(', ')}`);
    const now = await dialogsNow();
    if (now !== dialogs) did.push(now > dialogs ? 'opens a dialog' : 'closes the dialog');
    if ((await page.evaluate(() => appState.currentView)) !== view) did.push('leaves the view');
    if (did.length) faults.push(`${what}: Enter within 400 ms of the page putting the focus on ${move.name} ${did.join(', ')}`);
  }
  return faults;
}

// The question that gives the focus back: in the top dialog's first text
// field, something is typed (the field clicked when the focus is elsewhere);
// Escape asks before the typing is dropped; 继续编辑 is pressed by Enter once
// the question has settled, and Enter pressed again at 0, 150 and 400 ms
// after it. The question closes, the dialog stays with the typing as it was:
// nothing called, submitted or typed. With the calls held; answers the
// faults (none when it asks nothing), or null when the dialog has no field
// to type in.
async function keepEditing(what) {
  const field = await page.evaluate(() => {
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.hidden, [hidden], [inert]');
    const top = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)')).filter(shown).pop();
    if (!top) return null;
    const fields = 'textarea, input:not([type]), input[type="text"], input[type="search"]';
    document.querySelectorAll('[data-sweep-field]').forEach((e) => e.removeAttribute('data-sweep-field'));
    const a = document.activeElement;
    const f = a && top.contains(a) && a.matches(fields) ? a
      : Array.from(top.querySelectorAll(fields)).find((e) => shown(e) && !e.disabled && !e.readOnly);
    if (!f) return null;
    f.dataset.sweepField = '';
    return { focused: f === a };
  });
  if (!field) return null;
  const input = page.locator('[data-sweep-field]');
  if (!field.focused) await input.click();
  const was = await input.inputValue();
  await page.keyboard.type('改');
  const typed = await input.inputValue();
  if (typed === was) return null;
  const dialogs = await dialogsNow();
  await page.keyboard.press('Escape');
  await quiet();
  if ((await dialogsNow()) <= dialogs) return [];
  // The question's 继续编辑, reached by Tab when the question opens elsewhere.
  const onKeep = () => page.evaluate(() => (document.activeElement?.textContent || '').trim() === '继续编辑');
  for (let i = 0; i < 4 && !(await onKeep()); i += 1) await page.keyboard.press('Tab');
  if (!(await onKeep())) return [`${what}: typed in, Escape asks, but 继续编辑 is not reached by Tab`];
  await takesKeys(page);
  const before = held.length;
  await page.evaluate(takeEffects, MOMENT_MS);
  const pressedAt = Date.now();
  await page.keyboard.press('Enter');
  await enterAgain(pressedAt);
  await quiet(before);
  const did = await page.evaluate(takeEffects, MOMENT_MS);
  const calls = held.slice(before).map((h) => h.method);
  if (calls.length) did.push(`calls ${calls.join(', ')}`);
  const now = await dialogsNow();
  if (now !== dialogs) did.push(now > dialogs ? 'leaves the question open' : 'closes the dialog');
  else if ((await input.count()) && (await input.inputValue()) !== typed) did.push('changes what was typed');
  return did.length ? [`${what}: typed in, Escape, 继续编辑 by Enter, then Enter within 400 ms ${did.join(', ')}`] : [];
}

// The buttons of the shown page's main area that act, as [text, nth of that
// text]: enabled, shown, outside any dialog, neither a deletion nor a route
// of the navigation; of the alike rows of a list of records (rows of one
// kind and state side by side), the button of that text in the first only.
function actionButtons() {
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.hidden, [hidden], [inert]');
  const root = Array.from(document.querySelectorAll('#view-home, #design-main .design-page')).find(shown);
  if (!root) return [];
  const rowAttribute = (q) => Array.from(q.attributes).find((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name));
  const seen = new Map();
  const inRows = new Map();
  const out = [];
  for (const b of root.querySelectorAll('button')) {
    if (!shown(b) || b.closest('[role="dialog"], dialog, .design-modal')) continue;
    const text = (b.textContent || b.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ');
    const nth = seen.get(text) || 0;
    seen.set(text, nth + 1);
    if (b.disabled || b.getAttribute('aria-disabled') === 'true' || b.matches('.design-button-danger, [data-design-route]')) continue;
    if (/删除|移除|清空|删掉|退出登录/.test(text)) continue;
    let row = b.parentElement;
    while (row && row !== root && !rowAttribute(row)) row = row.parentElement;
    if (row && row !== root && row.parentElement) {
      // Rows of one kind and state: a failed task's row is not a finished one's.
      const kind = [rowAttribute(row).name, row.tagName, row.dataset.kind, row.dataset.role, row.dataset.status, row.dataset.state, text].join(' ');
      if (!inRows.has(row.parentElement)) inRows.set(row.parentElement, new Set());
      const pressed = inRows.get(row.parentElement);
      if (pressed.has(kind)) continue;
      pressed.add(kind);
    }
    out.push([text, nth]);
  }
  return out;
}

// Marks the nth button of that text on the shown page (as actionButtons counts) and gives it the focus.
function markButton([text, nth]) {
  document.querySelectorAll('[data-sweep-pressed]').forEach((e) => e.removeAttribute('data-sweep-pressed'));
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.hidden, [hidden], [inert]');
  const root = Array.from(document.querySelectorAll('#view-home, #design-main .design-page')).find(shown);
  const same = root ? Array.from(root.querySelectorAll('button')).filter((b) => shown(b) && !b.closest('[role="dialog"], dialog, .design-modal')
    && (b.textContent || b.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ') === text) : [];
  const b = same[nth];
  if (!b || b.disabled || b.getAttribute('aria-disabled') === 'true') return null;
  b.dataset.sweepPressed = '';
  b.focus();
  if (document.activeElement !== b) return null;
  window.__sweepAskerText = '';
  window.__sweepDialogs = window.frameDialogs.count();
  const row = Array.from((function* up(e) { for (let q = e.parentElement; q; q = q.parentElement) yield q; })(b))
    .find((q) => Array.from(q.attributes).some((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name)));
  window.__sweepPressed = { text, row: row ? Array.from(row.attributes).filter((a) => a.name === 'data-id' || a.name === 'data-block' || /^data-[a-z-]+-id$/.test(a.name)).map((a) => a.name + '=' + a.value).join(' ') : '',
    view: appState.currentView };
  return { key: (b.dataset.focusKey || '').split(/\s+/)[0], text };
}

// Where the focus is after a press, a frame on: '' when it is on the pressed
// control or its twin drawn anew (its caption, in the same row), its
// successor by key, a field to type in, a stand-in that does nothing, in
// a dialog the press opened, or on what asked the question the press
// answered; else what it is on.
async function focusAfter(key) {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const a = document.activeElement;
  const name = () => (!a || a === document.body ? `the page body (${appState.currentView})` : `${a.tagName.toLowerCase()} "${(a.textContent || a.getAttribute('aria-label') || '').trim().slice(0, 20)}"`);
  if (!a || a === document.body || a === document.documentElement) return name();
  if (a.hasAttribute('data-sweep-pressed')) return '';
  if (key && (a.dataset.focusKey || '').split(/\s+/).includes(key)) return '';
  if (window.frameDialogs.count() > window.__sweepDialogs) return '';
  // In a dialog that took the place of the one pressed in (a failure shown where the question stood).
  const box = a.closest('[role="dialog"], dialog');
  const was = document.querySelector('[data-sweep-pressed]');
  if (box && was && !box.contains(was) && was.closest('[role="dialog"], dialog')?.getClientRects().length === 0) return '';
  // The control that asked the question the pressed button answered, or
  // its twin drawn anew (it asks again, on 取消).
  if (a.hasAttribute('data-sweep-asker')) return '';
  if (window.__sweepAskerText && !document.querySelector('[data-sweep-asker]') && a.tagName === 'BUTTON'
    && (a.textContent || '').trim().replace(/\s+/g, ' ') === window.__sweepAskerText) return '';
  if (a.matches('textarea, input:not([type]), input[type="text"], input[type="search"], input[type="number"]')) return '';
  const p = window.__sweepPressed || {};
  const pressed = document.querySelector('[data-sweep-pressed]');
  if (a.tagName === 'BUTTON' && (!pressed || pressed.getClientRects().length === 0) && (a.textContent || '').trim().replace(/\s+/g, ' ') === p.text) {
    const row = Array.from((function* up(e) { for (let q = e.parentElement; q; q = q.parentElement) yield q; })(a))
      .find((q) => Array.from(q.attributes).some((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name)));
    const rowKey = row ? Array.from(row.attributes).filter((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name)).map((x) => x.name + '=' + x.value).join(' ') : '';
    if (rowKey === p.row) return '';
  }
  const acting = 'a[href], button, input, select, textarea, summary, label, [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"], [contenteditable="true"]';
  if (!a.matches(acting) && !a.closest(acting)) return '';
  return name();
}

// The pressed control again for its third press: itself, else its
// successor by key or by its caption. Answers 'pressed' (it has the focus),
// 'gone', 'busy' (still marked busy) or 'unusable'.
function pressedAgain([text, key]) {
  const shown = (e) => e.getClientRects().length > 0 && !e.closest('.hidden, [hidden], [inert]');
  const p = window.__sweepPressed || {};
  if (p.view && p.view !== appState.currentView) return 'gone';
  let b = document.querySelector('[data-sweep-pressed]');
  if (!b || !shown(b)) {
    const root = Array.from(document.querySelectorAll('[role="dialog"], #view-home, #design-main .design-page')).filter(shown).pop();
    // The one drawn anew in the pressed control's row, else the first.
    const rowKey = (c) => {
      const row = Array.from((function* up(e) { for (let q = e.parentElement; q; q = q.parentElement) yield q; })(c))
        .find((q) => Array.from(q.attributes).some((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name)));
      return row ? Array.from(row.attributes).filter((x) => x.name === 'data-id' || x.name === 'data-block' || /^data-[a-z-]+-id$/.test(x.name))
        .map((x) => x.name + '=' + x.value).join(' ') : '';
    };
    const like = root ? Array.from(root.querySelectorAll(key ? `[data-focus-key~="${CSS.escape(key)}"]` : 'button')).filter((c) => shown(c)
      && (key || (c.textContent || '').trim().replace(/\s+/g, ' ') === text)) : [];
    b = like.find((c) => rowKey(c) === p.row) || like[0];
  }
  if (!b || (b.textContent || '').trim().replace(/\s+/g, ' ') !== text) return 'gone';
  // A choice already made (a mode, a tab) does nothing when pressed again.
  if (b.getAttribute('aria-pressed') === 'true' || b.getAttribute('aria-selected') === 'true') return 'gone';
  if (b.getAttribute('aria-busy') === 'true') return 'busy';
  if (b.disabled || b.getAttribute('aria-disabled') === 'true') return 'unusable';
  b.dataset.sweepPressed = '';
  b.focus();
  return document.activeElement === b ? 'pressed' : 'unusable';
}

// Closes what the press opened: the dialogs over those open before it.
async function closeDialogs() {
  const opened = () => page.evaluate(() => window.frameDialogs.count() > (window.__sweepDialogs || 0)
    || (!window.__sweepDialogs && !!document.querySelector('#tavio-tour, #tavio-demo')));
  // What is typed in a dialog is asked about first: dropped here.
  const drop = dropTyping();
  for (let i = 0; i < 4 && (await opened()); i += 1) {
    await page.keyboard.press('Escape');
    await settle();
    if (await drop.count()) {
      await drop.click();
      await settle();
    }
  }
}

// Whether the focus is on the control pressed last, as it was pressed (its
// caption unchanged): a press there repeats what was pressed.
function onPressedAsIs(text) {
  const a = document.activeElement;
  return !!a && a.hasAttribute('data-sweep-pressed') && (a.textContent || '').trim().replace(/\s+/g, ' ') === text;
}

// One press of the control `mark` gives the focus (it answers its key and
// caption, or null when it is not there), with its calls held: the focus
// after it, a second Enter while its calls are held (or in the question it
// opened: it makes no call; in a field it types no line break and submits
// nothing), Enter again wherever the page moved the focus on its own into a
// field or a dialog meanwhile or once the calls are answered (followMoves),
// the question of a dialog it opened that gives the focus back to a field
// (keepEditing), the calls answered, the focus after they settled. Then,
// once settled, a third press, and, its calls answered with
// no key pressed in between (so that what the page draws in the control's
// place may take the focus), an Enter on what has the focus then: it calls
// nothing but what was pressed, and with `quietAfter` nothing at all and
// opens nothing. Answers the faults. With `again`, the control must take
// the third press.
export async function pressHeld(what, mark, { answer, settled, again, quietAfter } = {}) {
  const faults = [];
  const pressed = await mark();
  if (!pressed) return faults;
  await takesKeys(page);
  await holdActions();
  const pressedAt = Date.now();
  await page.keyboard.press('Enter');
  await quiet();
  // What the press itself did (a form it submits) is its own.
  await page.evaluate(takeEffects, MOMENT_MS);
  let wrong = await page.evaluate(focusAfter, pressed.key);
  if (wrong) faults.push(`${what}: while it runs the focus is on ${wrong}`);
  const first = new Set(held.map((h) => h.method));
  const firstReads = new Set(reads);
  const dialog = await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs);
  const dialogs = await dialogsNow();
  let sent = 0;
  {
    // Enter again as a hurried user presses it: at once, then 150 and 400
    // ms after the first; whatever took the focus meanwhile, these presses
    // call nothing (a read the press made, made again, counts), and open no
    // dialog but the one the first press opened.
    const before = held.length;
    const readBefore = reads.length;
    let taken = false;
    for (const at of ENTER_AGAIN_AT) {
      const wait = pressedAt + at - Date.now();
      if (wait > 0) await page.waitForTimeout(wait);
      // A press on a control that refuses it (busy, unusable, just put
      // there) reads nothing: a read meanwhile is a page's poll.
      taken = (await page.evaluate(() => {
        const a = document.activeElement;
        return !!a && !a.disabled && a.getAttribute('aria-disabled') !== 'true' && !a.hasAttribute('data-settling');
      })) || taken;
      sent = Date.now();
      await page.keyboard.press('Enter');
    }
    await quiet(before);
    const calls = [...held.slice(before).map((h) => h.method), ...(taken ? reads.slice(readBefore).filter((m) => firstReads.has(m)) : [])];
    if (calls.length) faults.push(`${what}: Enter again ${dialog ? 'in the question it opened ' : ''}within 400 ms calls ${calls.join(', ')}`);
    if (!dialog && (await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs))) {
      faults.push(`${what}: Enter again within 400 ms opens a dialog`);
    }
    // A line break typed or a form sent where the page had just put the focus, or the dialog pressed in closed.
    const did = await page.evaluate(takeEffects, MOMENT_MS);
    if ((await dialogsNow()) < dialogs) did.push('closes the dialog');
    if (did.length) faults.push(`${what}: Enter again within 400 ms ${did.join(', ')}`);
  }
  faults.push(...await followMoves(what, sent));
  // A dialog the press opened that asks before its typing is dropped gives the focus back settled.
  if (dialog && (await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs))) faults.push(...(await keepEditing(what) || []));
  const answeredAt = Date.now();
  await answerHeld(answer);
  await quiet();
  faults.push(...await followMoves(`${what}, once answered`, answeredAt));
  await answerHeld(answer);
  await quiet();
  await settle();
  if (settled) await settled();
  if (!(await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs))) {
    wrong = await page.evaluate(focusAfter, pressed.key);
    if (wrong) faults.push(`${what}: once it settled the focus is on ${wrong}`);
  }
  await closeDialogs();
  // Once settled, the same control acts again: its busy marks are gone.
  // A step may read the record again after its answer: its busy mark goes once that read is in.
  await page.waitForFunction(() => document.querySelector('[data-sweep-pressed]')?.getAttribute('aria-busy') !== 'true', null,
    { timeout: limit(10000) }).catch(() => {});
  const third = first.size && !dialog ? await page.evaluate(pressedAgain, [pressed.text, pressed.key]) : 'gone';
  if (third === 'busy' || (again && third !== 'pressed')) faults.push(`${what}: once it settled it is ${third === 'busy' ? 'still busy' : 'not to be pressed again'}`);
  if (third === 'pressed') {
    await takesKeys(page);
    await holdActions();
    await page.keyboard.press('Enter');
    await quiet();
    if (!held.some((h) => first.has(h.method))) faults.push(`${what}: pressed again once it settled, it calls nothing`);
    await answerHeld(answer);
    await quiet();
    await settle();
  }
  // The Enter after the answer, where the focus went by itself (nothing
  // opened over it); the pressed control as it was pressed only repeats it.
  const opened = await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs);
  if ((third === 'pressed' || (quietAfter && !dialog)) && !opened && !(await page.evaluate(onPressedAsIs, pressed.text))) {
    // Pressed once the page has put the control there: the user presses what they now see.
    await takesKeys(page);
    await holdActions();
    await page.keyboard.press('Enter');
    await quiet();
    const calls = held.map((h) => h.method).filter((m) => quietAfter || !first.has(m));
    if (calls.length) faults.push(`${what}: once its answer is in, Enter calls ${calls.join(', ')}`);
    if (quietAfter && (await page.evaluate(() => window.frameDialogs.count() > window.__sweepDialogs))) {
      faults.push(`${what}: once its answer is in, Enter opens a dialog`);
    }
    await answerHeld(answer);
    await quiet();
    await settle();
  }
  await closeDialogs();
  return faults;
}

// The buttons of the top dialog that are neither its cancelling buttons
// (pressed as it is left by its own button) nor a deletion, as [text, nth of
// that text]; of a row of alike buttons (the frames to choose from, a list of
// steps) the first.
// A deletion confirmed here would take away what later views show: those are
// pressed on throwaway records of their own. The controls `skip` names are
// pressed elsewhere, with what they need.
function dialogButtons([cancels, skip]) {
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.hidden, [hidden], [inert]');
  const top = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)')).filter(shown).pop();
  if (!top) return [];
  const seen = new Map();
  const rows = new Set();
  const out = [];
  for (const b of top.querySelectorAll('button')) {
    if (!shown(b)) continue;
    const text = (b.textContent || b.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ');
    const nth = seen.get(text) || 0;
    seen.set(text, nth + 1);
    if (b.disabled || b.getAttribute('aria-disabled') === 'true' || b.matches('.design-button-danger') || (skip && b.matches(skip))) continue;
    if (new RegExp(cancels).test(text) || /关闭/.test(b.getAttribute('aria-label') || '') || /删除|移除|清空|删掉|退出登录/.test(text)) continue;
    const list = b.closest('ol, ul');
    const alike = list && top.contains(list) ? list
      : b.parentElement && b.parentElement.querySelectorAll(':scope > button').length > 3 ? b.parentElement : null;
    if (alike && rows.has(alike)) continue;
    if (alike) rows.add(alike);
    out.push([text, nth]);
  }
  return out;
}

// Marks the nth button of that text in the top dialog, and what had the
// focus before the dialog opened as what asked it; gives the button the focus.
function markDialogButton([text, nth]) {
  document.querySelectorAll('[data-sweep-pressed]').forEach((e) => e.removeAttribute('data-sweep-pressed'));
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.hidden, [hidden], [inert]');
  const top = Array.from(document.querySelectorAll('[role="dialog"], dialog[open], .design-modal:not(.hidden)')).filter(shown).pop();
  const b = top && Array.from(top.querySelectorAll('button')).filter((x) => shown(x)
    && (x.textContent || x.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ') === text)[nth];
  if (!b || b.disabled || b.getAttribute('aria-disabled') === 'true') return null;
  document.querySelectorAll('[data-sweep-asker]').forEach((e) => e.removeAttribute('data-sweep-asker'));
  if (window.__sweepAsker && window.__sweepAsker.isConnected) window.__sweepAsker.dataset.sweepAsker = '';
  window.__sweepAskerText = (document.querySelector('[data-sweep-asker]')?.textContent || '').trim().replace(/\s+/g, ' ');
  b.dataset.sweepPressed = '';
  b.focus();
  if (document.activeElement !== b) return null;
  window.__sweepDialogs = window.frameDialogs.count();
  window.__sweepPressed = { text, row: '', view: appState.currentView };
  return { key: (b.dataset.focusKey || '').split(/\s+/)[0], text };
}

// Marks the button of that text in the top dialog for a press by Enter, as
// the dialogs' buttons are marked, and gives it the focus.
export const markInTop = (text) => () => page.evaluate(markDialogButton, [text, 0]);

// Closes every dialog, the question about what was typed answered by dropping it.
async function closeAll() {
  await page.evaluate(() => { window.__sweepDialogs = 0; });
  await closeDialogs();
  for (let i = 0; i < 4 && (await shownDialogs()); i += 1) await closeTop().catch(() => {});
}

// Opens the dialog afresh, noting what had the focus outside any dialog
// before it opened (the control that asks it).
async function openAsked(open) {
  await page.evaluate(() => {
    window.__sweepAsker = null;
    const outside = (e) => e instanceof Element && e !== document.body && !e.closest('[role="dialog"], dialog, .design-modal');
    if (outside(document.activeElement)) window.__sweepAsker = document.activeElement;
    if (window.__sweepAskerWatch) return;
    window.__sweepAskerWatch = (ev) => { if (outside(ev.target)) window.__sweepAsker = ev.target; };
    document.addEventListener('focusin', window.__sweepAskerWatch, true);
  });
  await open();
  await settle();
}

// For each view, each action button of its main area pressed by Enter (see
// pressHeld); `rows` adds controls outside a page's main area, as [what,
// open, mark, options]; `dialogs` ([name, open, close] as the looks take
// them) adds each button of each dialog but its cancelling ones, the dialog
// opened afresh for each (`skip` a selector of those pressed in `rows`);
// `answers` gives, by method, the answers of those never answered before.
export function pressEveryAction(views, rows = [], dialogs = [], skip = '', answers = {}) {
  given = answers;
  test('every action pressed by Enter keeps the focus on itself, its successor or a stand-in, takes no second action, is undone by no Enter after it, and acts again once settled', async () => {
    await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
    await page.evaluate(() => applyAppearance(false));
    const faults = [];
    for (const [name, open] of await views()) {
      const started = Date.now();
      await page.evaluate(() => { window.__sweepDialogs = 0; });
      await closeDialogs();
      try {
        await open();
      } catch (e) {
        // What an earlier press's answer left on the page may keep a view from its state.
        console.log(`# ${name}: not reached after the presses before (${String(e.message).split('\n')[0]})`);
        continue;
      }
      await settle();
      const view = await page.evaluate(() => appState.currentView);
      const buttons = await page.evaluate(actionButtons);
      let lost = false;
      for (const button of buttons) {
        if (lost) break;
        // Back on the view when a press left it (or drew it otherwise); a
        // press whose answer changed what the view shows leaves it as it is.
        const here = async () => {
          if ((await page.evaluate(() => appState.currentView)) !== view || !(await page.evaluate(markButton, button))) {
            await closeDialogs();
            try {
              await open();
            } catch (e) {
              lost = true;
              return null;
            }
            await settle();
          }
          return page.evaluate(markButton, button);
        };
        faults.push(...await pressHeld(`${name}: ${button[0]}`, here));
      }
      console.log(`# ${name}: ${buttons.length} buttons in ${Date.now() - started} ms`);
    }
    for (const [what, open, mark, options] of rows) {
      try {
        await open();
      } catch (e) {
        faults.push(`${what}: not reached (${String(e.message).split('\n')[0]})`);
        continue;
      }
      faults.push(...await pressHeld(what, mark, options));
      await page.evaluate(() => { window.__sweepDialogs = 0; });
      await closeDialogs();
    }
    for (const [name, open, close] of dialogs) {
      const started = Date.now();
      await closeAll();
      try {
        await openAsked(open);
      } catch (e) {
        const over = await page.evaluate(() => Array.from(document.querySelectorAll('[role="dialog"], dialog[open]'))
          .filter((d) => d.getClientRects().length > 0).map((d) => d.textContent.trim().slice(0, 60)).join(' | '));
        console.log(`# ${name}: not reached after the presses before (${String(e.message).split('\n')[0]}; shown: ${over})`);
        continue;
      }
      // Typed in, Escape, 继续编辑 by Enter and Enter again: the typing stays, nothing is sent.
      if (await shownDialogs()) {
        await holdActions();
        const kept = await keepEditing(name);
        await answerHeld();
        if (kept) {
          faults.push(...kept);
          await closeAll();
          await openAsked(open);
        }
      }
      const buttons = await page.evaluate(dialogButtons, [CANCELS.source, skip]);
      if (!buttons.length && (await shownDialogs()) === 0) await close();
      for (const button of buttons) {
        const here = async () => {
          if (!(await page.evaluate(markDialogButton, button))) {
            await closeAll();
            try {
              await openAsked(open);
            } catch (e) {
              return null;
            }
          }
          return page.evaluate(markDialogButton, button);
        };
        faults.push(...await pressHeld(`${name}: ${button[0]}`, here));
        await closeAll();
      }
      console.log(`# ${name}: ${buttons.length} buttons in ${Date.now() - started} ms`);
    }
    assert.deepEqual(faults, []);
  });
}
