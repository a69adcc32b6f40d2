// The batch-publishing page: publish drafts, their texts, the distribution
// plan over platforms and account notes, and the manual publish tasks with
// the aids for publishing each by hand. Nothing is uploaded.
import { copyToClipboard, getGoApp, readErrorMessage, showToast } from '../../frame/main.js';
import { goForward, isBusy, keyed, whileBusy } from '../../shared/focus.js';
import { formWork, CHANGED_SINCE_READ } from '../../shared/edits.js';
import ctx from '../../shared/context.js';

export const outside = (() => {
  const SCOPE = 'BATCH_PUBLISH';
  const MAX_TARGETS = 12;
  const state = {
    drafts: [],
    selected: new Set(),
    platforms: [],
    targets: [],
    mode: 'each',
    tab: 'list',
    preview: null, // { request, token, tasks }
    next: 0,
    editing: [],
    resultTask: null,
  };
  let root = null;
  const ui = {};

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null && text !== '') {
      e.textContent = String(text);
      if (window.CloudUI) window.CloudUI.node(e, SCOPE, String(text));
    }
    return e;
  }
  function button(label, kind, onClick) {
    const b = el('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', label);
    b.type = 'button';
    b.addEventListener('click', () => run(b, onClick));
    return b;
  }
  // The rows carry their record's id: the focus finds a row drawn anew.
  const draftRowId = (id) => 'batch-publish-draft-' + id;
  const taskRowId = (id) => 'batch-publish-task-' + id;
  const dash = (v) => (v === undefined || v === null || v === '' || v === 0 ? '—' : String(v));

  // The page's one line of what happened, announced as it changes; `row`,
  // the record it confirms once that is drawn, carries the line too, so it
  // is read where the user works however long the list.
  function notice(text, error, row) {
    for (const line of (root ? root.querySelectorAll('[data-saved-line]') : [])) line.remove();
    if (row && text) {
      const line = el('div', 'text-xs text-emerald-700 dark:text-emerald-300', text);
      line.dataset.savedLine = '';
      (row.querySelector('td:nth-child(2)') || row.lastElementChild || row).appendChild(line);
    }
    ui.notice.textContent = text || '';
    ui.notice.classList.toggle('hidden', !text);
    ui.notice.dataset.tone = error ? 'error' : 'info';
    ui.notice.className = 'rounded-lg px-3 py-2 text-sm ' + (error ? 'bg-rose-50 text-rose-700 dark:bg-rose-500/15 dark:text-rose-300' : 'bg-emerald-50 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300') + (text ? '' : ' hidden');
  }
  function dialogOpen() {
    return !ui.editor.classList.contains('hidden') || !ui.result.classList.contains('hidden');
  }

  // One wrapper for every action: a busy button, a cleared notice and one
  // way to show a failure. The running button is marked busy, not disabled,
  // so it keeps the focus (and a tab keeps its row's Tab stop) while it runs;
  // the page refuses presses on it until the action ends.
  async function run(btn, action) {
    if (btn && (btn.disabled || isBusy(btn))) return;
    notice('');
    try {
      await whileBusy(btn, async () => {
        if (typeof getGoApp !== 'function' || !getGoApp()) throw new Error('桌面应用尚未就绪');
        await action();
      });
    } catch (err) {
      const text = typeof readErrorMessage === 'function' ? readErrorMessage(err) : String((err && err.message) || err);
      notice(text, true);
      if (dialogOpen() && typeof showToast === 'function') showToast(text);
    }
  }
  const app = () => getGoApp();

  function dropPreview() {
    state.preview = null;
    if (ui.previewSection) ui.previewSection.classList.add('hidden');
  }

  function platformName(id) {
    const p = state.platforms.find((x) => x.id === id);
    return p ? p.name : id;
  }
  function targetText(platform, account) {
    return platformName(platform) + ' · ' + (account ? account : '当前登录账号');
  }

  // ---- state ----

  async function load() {
    const [drafts, platforms] = await Promise.all([app().ListPublishDrafts(), app().GetManualPublishPlatforms()]);
    const rank = (d) => (d.episode > 0 ? d.episode : 10000);
    state.drafts = (drafts || [])
      .filter((d) => d.status !== 'archived')
      .map((d, i) => ({ d, i }))
      .sort((a, b) => rank(a.d) - rank(b.d) || a.i - b.i)
      .map((x) => x.d);
    const ids = new Set(state.drafts.map((d) => d.id));
    for (const id of Array.from(state.selected)) if (!ids.has(id)) state.selected.delete(id);
    state.platforms = platforms || [];
    const chosen = ui.platform.value;
    ui.platform.replaceChildren();
    for (const p of state.platforms) {
      const o = el('option', '', p.name);
      o.value = p.id;
      ui.platform.appendChild(o);
    }
    if (state.platforms.some((p) => p.id === chosen)) ui.platform.value = chosen;
    drawDrafts();
    drawTargets();
  }

  function selectedIds() {
    return state.drafts.filter((d) => state.selected.has(d.id)).map((d) => d.id);
  }

  function drawDrafts() {
    ui.rows.replaceChildren();
    if (!state.drafts.length) {
      const tr = el('tr');
      const td = el('td', 'py-6 text-center text-slate-400', '还没有视频');
      td.colSpan = 6;
      tr.appendChild(td);
      ui.rows.appendChild(tr);
    }
    for (const d of state.drafts) {
      const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
      tr.dataset.draftId = d.id;
      tr.id = draftRowId(d.id);
      const check = el('input');
      check.type = 'checkbox';
      check.setAttribute('aria-label', '选择 ' + (d.title || d.file_name || '草稿'));
      check.checked = state.selected.has(d.id);
      check.addEventListener('change', () => {
        if (check.checked) state.selected.add(d.id);
        else state.selected.delete(d.id);
        dropPreview();
        drawHeader();
      });
      const c0 = el('td', 'py-2 pr-2');
      c0.appendChild(check);
      const c1 = el('td', 'py-2');
      c1.append(el('div', 'font-medium', d.title), el('div', 'text-xs text-slate-400', d.file_name));
      const texts = [d.caption, d.tags].filter((t) => t).join(' ');
      const c4 = el('td', 'max-w-xs truncate py-2', dash(texts));
      c4.title = texts;
      const actions = el('td', 'py-2 text-right');
      actions.append(
        button('编辑', '', () => openEditor([d.id])),
        button('删除', '', async () => {
          const frame = window.TavioDrama && window.TavioDrama.context;
          if (!frame || typeof frame.confirm !== 'function') throw new Error('页面尚未就绪，请稍后重试');
          if (!(await frame.confirm('删除草稿', '删除草稿「' + d.title + '」？已有任务记录将保留。', { destructive: true }))) return;
          await app().DeletePublishDraft(d.id);
          dropPreview();
          await load();
          notice('草稿已删除');
        }),
      );
      tr.append(c0, c1, el('td', 'py-2', dash(d.episode)), el('td', 'py-2', dash(d.drama_name)), c4, actions);
      ui.rows.appendChild(tr);
    }
    drawHeader();
  }

  function drawHeader() {
    const n = state.drafts.filter((d) => state.selected.has(d.id)).length;
    ui.all.disabled = state.drafts.length === 0;
    ui.all.checked = n > 0 && n === state.drafts.length;
    ui.all.indeterminate = n > 0 && n < state.drafts.length;
    ui.previewButton.textContent = '预览分发（' + n + ' 个视频）';
  }

  function drawTargets() {
    ui.chips.replaceChildren();
    state.targets.forEach((t, i) => {
      const chip = el('span', 'inline-flex items-center gap-1 rounded-full bg-slate-100 px-3 py-1 text-sm text-slate-800 dark:bg-slate-800 dark:text-slate-100');
      chip.append(el('span', '', targetText(t.platform, t.account)));
      const x = button('移除', '', () => {
        state.targets.splice(i, 1);
        dropPreview();
        drawTargets();
      });
      chip.appendChild(x);
      ui.chips.appendChild(chip);
    });
  }

  // ---- import and texts ----

  async function importVideos() {
    ui.failures.replaceChildren();
    const r = await app().ChooseAndImportPublishVideos();
    const imported = (r && r.imported) || [];
    const failures = (r && r.failures) || [];
    if (!imported.length && !failures.length) return;
    for (const d of imported) state.selected.add(d.id);
    dropPreview();
    await load();
    for (const f of failures) ui.failures.appendChild(el('li', '', f.file_name + '：' + f.reason));
    let text = '已导入 ' + imported.length + ' 个视频';
    if (failures.length) text += '，' + failures.length + ' 个未导入';
    notice(text, imported.length === 0);
  }

  function openEditor(ids) {
    if (!ids.length) {
      notice('请先勾选草稿', true);
      return;
    }
    state.editing = ids;
    const single = ids.length === 1;
    const d = single ? state.drafts.find((x) => x.id === ids[0]) : null;
    ui.editorTitle.textContent = single ? '编辑发布文案' : '批量编辑文案';
    ui.editorNote.textContent = single ? (d ? d.file_name : '') : '已选 ' + ids.length + ' 条草稿，留空的字段保留原值。';
    ui.singleFields.classList.toggle('hidden', !single);
    ui.fTitle.value = single && d ? d.title : '';
    ui.fEpisode.value = single && d && d.episode ? String(d.episode) : '';
    ui.fDrama.value = single && d ? d.drama_name : '';
    ui.fCaption.value = single && d ? d.caption : '';
    ui.fTags.value = single && d ? d.tags : '';
    state.shownTexts = textsOf();
    state.readTexts = single && d ? draftTexts(d) : null;
    ui.editor.classList.remove('hidden');
    // While the dialog is open with a text changed, leaving the page asks first.
    if (state.endForm) state.endForm();
    state.endForm = formWork([ui.fTitle, ui.fEpisode, ui.fDrama, ui.fCaption, ui.fTags], () => !ui.editor.classList.contains('hidden'));
  }

  // The program's refusal of an edit of a draft no longer stored.
  const DRAFT_GONE = '发布草稿不存在';
  // A draft's five texts as stored, as the dialog sends them.
  const draftTexts = (d) => ({ title: d.title || '', drama_name: d.drama_name || '', caption: d.caption || '', tags: d.tags || '',
    episode: Number(d.episode) || 0 });

  // The five texts of the dialog as the user sees them.
  function textsOf() {
    return { title: ui.fTitle.value.trim(), episode: ui.fEpisode.value.trim(), drama_name: ui.fDrama.value.trim(),
      caption: ui.fCaption.value.trim(), tags: ui.fTags.value.trim() };
  }

  async function saveTexts() {
    const single = state.editing.length === 1;
    const edit = {};
    for (const [key, input] of [['drama_name', ui.fDrama], ['caption', ui.fCaption], ['tags', ui.fTags]]) {
      const v = input.value.trim();
      if (single || v) edit[key] = v;
    }
    if (single) {
      edit.title = ui.fTitle.value.trim();
      const ep = ui.fEpisode.value.trim();
      edit.episode = ep === '' ? 0 : /^\d+$/.test(ep) ? Number(ep) : -1;
    }
    if (!Object.keys(edit).length) throw new Error('请至少填写一项文案');
    if (single) {
      // Only the texts the user changed go, each beside the text as the
      // dialog read it: the others keep what another window saved since, and
      // one changed there too refuses the save, the typing kept; saved again,
      // it goes over.
      const shown = state.shownTexts || {};
      const typed = textsOf();
      const read = state.readTexts;
      if (!read) throw new Error('草稿已不存在，请刷新后重试');
      edit.from = {};
      for (const key of ['title', 'drama_name', 'caption', 'tags', 'episode']) {
        if (typed[key] === shown[key]) delete edit[key];
        else edit.from[key] = read[key];
      }
    }
    try {
      await app().EditPublishDrafts(state.editing, edit);
    } catch (err) {
      const said = readErrorMessage(err);
      if (single && said === DRAFT_GONE) {
        // The list drops the draft; the typing stays in the open dialog.
        load().catch(() => {});
        throw new Error('这条草稿已在别处删除，填写的文案仍在本窗口中：可先复制需要的文字，再关闭窗口');
      }
      if (single && said === CHANGED_SINCE_READ) {
        const stored = ((await app().ListPublishDrafts().catch(() => null)) || []).find((x) => x.id === state.editing[0]);
        if (stored) state.readTexts = draftTexts(stored);
      }
      throw err;
    }
    // The focus goes on to the draft's row (a bulk edit: the line that says
    // it is saved), where the user works, not back to the opener, whose next
    // press would open the dialog again over it. The line is said once the
    // row it confirms shows what was saved.
    const id = state.editing[0];
    const row = single && document.getElementById(draftRowId(id));
    if (!row) notice('文案已保存');
    goForward(row || ui.notice);
    ui.editor.classList.add('hidden');
    dropPreview();
    await load();
    notice('文案已保存', false, row && document.getElementById(draftRowId(id)));
  }

  // ---- targets, plan and tasks ----

  function addTarget() {
    const platform = ui.platform.value;
    const account = ui.account.value.trim();
    if (!platform) throw new Error('请先选择平台');
    if (state.targets.length >= MAX_TARGETS) throw new Error('每批最多添加 12 个目标');
    const key = account.toLowerCase();
    if (state.targets.some((t) => t.platform === platform && t.account.toLowerCase() === key)) throw new Error('该目标已添加');
    state.targets.push({ platform, account });
    ui.account.value = '';
    notice('');
    dropPreview();
    drawTargets();
  }

  function currentRequest() {
    return { draft_ids: selectedIds(), targets: state.targets.map((t) => ({ ...t })), mode: state.mode };
  }
  const sameRequest = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  async function previewPlan() {
    dropPreview();
    const request = currentRequest();
    if (!request.draft_ids.length || !request.targets.length) throw new Error('请勾选视频并添加发布目标');
    const p = await app().PreviewManualPublish(request);
    if (!sameRequest(request, currentRequest())) return;
    const tasks = (p && p.tasks) || [];
    state.preview = { request, token: p.token, tasks };
    const fresh = tasks.filter((t) => !t.id).length;
    ui.previewHeading.textContent = '分发预览 · ' + fresh + ' 条新任务，' + (tasks.length - fresh) + ' 条已有';
    ui.previewRows.replaceChildren();
    for (const t of tasks) {
      const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
      const c = el('td', 'py-2');
      c.append(el('div', '', t.title), el('div', 'text-xs text-slate-400', t.file_name));
      const status = !t.id ? '待创建' : t.published_at ? '已发布' : '已有任务';
      tr.append(el('td', 'py-2', dash(t.episode)), c, el('td', 'py-2', targetText(t.platform, t.account)), el('td', 'py-2', status));
      ui.previewRows.appendChild(tr);
    }
    ui.previewSection.classList.remove('hidden');
    if (ui.previewSection.scrollIntoView) ui.previewSection.scrollIntoView({ block: 'nearest' });
  }

  async function confirmPlan() {
    const p = state.preview;
    if (!p || !sameRequest(p.request, currentRequest())) throw new Error('请重新预览分发');
    const r = await app().CreateManualPublishTasks(p.request, p.token);
    dropPreview();
    await showTab('tasks');
    notice('已创建 ' + r.created + ' 条任务，沿用 ' + r.existing + ' 条已有任务');
  }

  function selectTab(tab) {
    state.tab = tab;
    ui.listTab.classList.toggle('hidden', tab !== 'list');
    ui.tasksTab.classList.toggle('hidden', tab !== 'tasks');
    ui.tabList.setAttribute('aria-selected', String(tab === 'list'));
    ui.tabTasks.setAttribute('aria-selected', String(tab === 'tasks'));
  }
  async function showTab(tab) {
    selectTab(tab);
    if (tab === 'tasks') await loadTasks(false);
  }
  // A tab is shown the moment it is chosen, even while an earlier choice of
  // it still loads its records: a tab is never marked busy (a busy control
  // takes no press), and a load still running is not started again.
  let tasksLoading = null;
  function tabButton(label, tab) {
    const b = el('button', 'design-button-secondary', label);
    b.type = 'button';
    b.setAttribute('role', 'tab');
    b.addEventListener('click', () => {
      // The tab shown already, pressed again, changes nothing (刷新 reads the records again).
      const shown = b.getAttribute('aria-selected') === 'true' && state.tasksRead;
      selectTab(tab);
      if (tab !== 'tasks') notice('');
      else if (!tasksLoading && !shown) {
        tasksLoading = run(null, () => loadTasks(false)).finally(() => { tasksLoading = null; });
      }
    });
    return b;
  }

  async function loadTasks(more) {
    const page = await app().ListManualPublishTasks(more ? state.next : 0);
    state.tasksRead = true;
    if (!more) ui.taskRows.replaceChildren();
    const items = (page && page.items) || [];
    state.next = (page && page.next_before) || 0;
    if (!more && !items.length) {
      const tr = el('tr');
      const td = el('td', 'py-6 text-center text-slate-400', '暂无任务，确认分发后在这里查看。');
      td.colSpan = 4;
      tr.appendChild(td);
      ui.taskRows.appendChild(tr);
    }
    for (const t of items) ui.taskRows.appendChild(taskRow(t));
    ui.more.classList.toggle('hidden', !state.next);
  }

  function taskRow(t) {
    const tr = el('tr', 'border-t border-slate-100 dark:border-slate-800');
    tr.dataset.taskId = String(t.id);
    tr.id = taskRowId(t.id);
    const c = el('td', 'py-2');
    const line = [t.drama_name, t.episode ? '第 ' + t.episode + ' 集' : ''].filter((x) => x).join(' · ');
    c.append(el('div', '', t.title), el('div', 'text-xs text-slate-400', t.file_name));
    if (line) c.appendChild(el('div', 'text-xs text-slate-500', line));
    const actions = el('td', 'py-2 text-right');
    actions.append(
      button('定位视频', '', () => app().LocateManualPublishVideo(t.id)),
      button('复制文案', '', async () => {
        await copyToClipboard([t.title, t.caption, t.tags].filter((x) => x).join('\n'));
        notice('文案已复制');
      }),
      button('前往后台', '', () => app().OpenManualPublishPlatform(t.platform)),
      // One key through its names: 登记结果, then 编辑结果.
      keyed(button(t.published_at ? '编辑结果' : '登记结果', '', () => openResult(t)), 'task-result'),
    );
    if (t.work_url) actions.appendChild(button('打开作品', '', () => app().OpenUpdateLink(t.work_url)));
    tr.append(c, el('td', 'py-2', targetText(t.platform, t.account)), el('td', 'py-2', t.published_at ? '已发布' : '待人工发布'), actions);
    return tr;
  }

  function openResult(t) {
    state.resultTask = t.id;
    ui.resultLine.textContent = t.title + ' · ' + targetText(t.platform, t.account);
    ui.url.value = t.work_url || '';
    ui.result.classList.remove('hidden');
    if (state.endResultForm) state.endResultForm();
    state.endResultForm = formWork([ui.url], () => !ui.result.classList.contains('hidden'));
  }

  // The focus goes on to the task's row, drawn anew in its place with the
  // result as stored: the pages of records read so far stay shown.
  async function saveResult() {
    const id = state.resultTask;
    await app().RecordManualPublishResult(id, ui.url.value.trim());
    const shown = document.getElementById(taskRowId(id));
    if (!shown) notice('发布结果已保存');
    goForward(shown || ui.notice);
    ui.result.classList.add('hidden');
    const page = await app().ListManualPublishTasks(id + 1);
    const stored = ((page && page.items) || []).find((t) => t.id === id);
    const row = document.getElementById(taskRowId(id));
    if (stored && row) row.replaceWith(taskRow(stored));
    else await loadTasks(false);
    notice('发布结果已保存', false, shown && document.getElementById(taskRowId(id)));
  }

  // ---- layout ----

  function field(label, input, hint) {
    const wrap = el('label', 'flex flex-col gap-1 text-sm');
    wrap.append(el('span', 'text-slate-600', label), input);
    if (hint) wrap.appendChild(el('span', 'text-xs text-slate-400', hint));
    return wrap;
  }
  function input(maxLength, placeholder) {
    const i = el('input', 'design-input');
    if (maxLength) i.maxLength = maxLength;
    if (placeholder) i.placeholder = placeholder;
    return i;
  }
  function table(headers) {
    const t = el('table', 'w-full text-left text-sm');
    const head = el('tr', 'text-slate-500');
    for (const h of headers) head.appendChild(el('th', 'py-2', h));
    const thead = el('thead');
    thead.appendChild(head);
    const body = el('tbody');
    t.append(thead, body);
    return { t, head, body };
  }
  let dialogCount = 0;
  function dialog(heading) {
    const d = el('div', 'fixed inset-0 z-50 hidden flex items-center justify-center bg-slate-900/40');
    d.setAttribute('role', 'dialog');
    d.setAttribute('aria-modal', 'true');
    const box = el('div', 'w-[32rem] max-w-full space-y-3 rounded-2xl bg-white p-6 text-slate-900 shadow-xl dark:bg-ink-900 dark:text-slate-100');
    const h = el('h3', 'text-lg font-semibold', heading);
    h.id = 'batch-publish-dialog-' + ++dialogCount;
    d.setAttribute('aria-labelledby', h.id);
    box.appendChild(h);
    d.appendChild(box);
    return { d, box, h };
  }

  function build() {
    root = document.getElementById('page-batch-publish');
    if (!root || root.dataset.built) return;
    root.dataset.built = 'true';
    root.replaceChildren();
    const wrap = el('div', 'mx-auto max-w-6xl space-y-4 px-8 py-8');
    const tabs = el('div', 'flex gap-2');
    tabs.setAttribute('role', 'tablist');
    ui.tabList = tabButton('发布准备', 'list');
    ui.tabTasks = tabButton('任务记录', 'tasks');
    // The tab shown is marked from the start, not only once a tab is chosen.
    ui.tabList.setAttribute('aria-selected', String(state.tab === 'list'));
    ui.tabTasks.setAttribute('aria-selected', String(state.tab === 'tasks'));
    tabs.append(ui.tabList, ui.tabTasks);
    ui.notice = el('div', 'hidden');
    ui.notice.id = 'batch-publish-notice';
    ui.notice.setAttribute('role', 'status');
    ui.failures = el('ul', 'list-disc pl-5 text-sm text-rose-700');

    // Preparation.
    ui.listTab = el('div', 'space-y-4');
    const draftsHead = el('div', 'flex items-center justify-between');
    draftsHead.append(
      el('h2', 'text-base font-semibold', '本地发布草稿'),
      (() => {
        const g = el('div', 'flex gap-2');
        g.append(button('批量编辑文案', '', () => openEditor(selectedIds())), button('批量导入视频', 'primary', importVideos));
        return g;
      })(),
    );
    const drafts = table(['', '视频 / 标题', '集数', '剧名', '简介 / 话题', '操作']);
    ui.all = el('input');
    ui.all.type = 'checkbox';
    ui.all.setAttribute('aria-label', '全选草稿');
    ui.all.addEventListener('change', () => {
      if (ui.all.checked) for (const d of state.drafts) state.selected.add(d.id);
      else state.selected.clear();
      dropPreview();
      drawDrafts();
    });
    drafts.head.firstChild.appendChild(ui.all);
    ui.rows = drafts.body;

    const settings = el('section', 'space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    ui.platform = el('select', 'design-input');
    ui.account = input(60);
    ui.chips = el('div', 'flex flex-wrap gap-2');
    const modes = el('div', 'flex gap-4 text-sm');
    for (const [value, label] of [['each', '每个账号发全部视频'], ['split', '按集数轮流分发']]) {
      const l = el('label', 'flex items-center gap-1');
      const r = el('input');
      r.type = 'radio';
      r.name = 'batch-publish-mode';
      r.value = value;
      r.checked = value === state.mode;
      r.addEventListener('change', () => {
        if (!r.checked || state.mode === value) return;
        state.mode = value;
        dropPreview();
      });
      l.append(r, el('span', '', label));
      modes.appendChild(l);
    }
    ui.previewButton = button('预览分发（0 个视频）', 'primary', previewPlan);
    const targetRow = el('div', 'flex items-end gap-2');
    targetRow.append(field('发布平台', ui.platform), field('账号备注（可留空）', ui.account), button('添加目标', '', addTarget));
    settings.append(
      el('h2', 'text-base font-semibold', '分发设置'),
      targetRow,
      ui.chips,
      el('p', 'text-xs text-slate-500', '账号备注用于区分任务。手动发布前，请在平台后台核对登录账号。'),
      modes,
      ui.previewButton,
    );

    ui.previewSection = el('section', 'hidden space-y-3 rounded-2xl border border-slate-200 p-4 dark:border-slate-800');
    ui.previewSection.id = 'batch-publish-preview';
    ui.previewHeading = el('h2', 'text-base font-semibold', '分发预览');
    const pv = table(['集数', '视频 / 标题', '平台 / 账号', '状态']);
    ui.previewRows = pv.body;
    ui.previewSection.append(ui.previewHeading, pv.t, button('确认创建任务', 'primary', confirmPlan));
    ui.listTab.append(draftsHead, drafts.t, settings, ui.previewSection);

    // Task records.
    ui.tasksTab = el('div', 'hidden space-y-4');
    const tasksHead = el('div', 'flex items-center justify-between');
    tasksHead.append(el('h2', 'text-base font-semibold', '本地任务记录'), button('刷新', '', () => loadTasks(false)));
    const tt = table(['视频 / 标题', '平台 / 账号', '状态', '操作']);
    ui.taskRows = tt.body;
    ui.more = button('加载更多', '', () => loadTasks(true));
    ui.more.classList.add('hidden');
    ui.tasksTab.append(tasksHead, tt.t, ui.more);

    // The text editor.
    const ed = dialog('编辑发布文案');
    ui.editor = ed.d;
    ui.editorTitle = ed.h;
    ui.editorNote = el('p', 'text-sm text-slate-500');
    ui.fTitle = input(200);
    ui.fEpisode = input(4);
    ui.fEpisode.inputMode = 'numeric';
    ui.fDrama = input(100);
    ui.fCaption = el('textarea', 'design-input');
    ui.fCaption.maxLength = 2000;
    ui.fTags = input(500, '例如：#AI漫剧');
    ui.singleFields = el('div', 'space-y-3');
    ui.singleFields.append(field('标题', ui.fTitle), field('集数', ui.fEpisode));
    const edButtons = el('div', 'flex justify-end gap-2');
    edButtons.append(button('取消', '', () => ui.editor.classList.add('hidden')), button('保存文案', 'primary', saveTexts));
    ed.box.append(ui.editorNote, ui.singleFields, field('剧名', ui.fDrama), field('简介', ui.fCaption), field('话题', ui.fTags), edButtons);

    // The result dialog.
    const rd = dialog('登记发布结果');
    ui.result = rd.d;
    ui.resultLine = el('p', 'text-sm text-slate-500');
    ui.url = input(2048);
    const rdButtons = el('div', 'flex justify-end gap-2');
    rdButtons.append(button('取消', '', () => ui.result.classList.add('hidden')), button('保存为已发布', 'primary', saveResult));
    rd.box.append(ui.resultLine, field('作品链接', ui.url, '可留空'), rdButtons);

    wrap.append(tabs, ui.notice, ui.failures, ui.listTab, ui.tasksTab);
    root.append(wrap, ui.editor, ui.result);
    for (const d of [ui.editor, ui.result]) ctx.bindDialog(d, () => d.classList.add('hidden'));
    drawDrafts();
  }

  // The page has no entry in the navigation: whoever shows it calls open(),
  // which builds it once and loads the drafts and platforms.
  async function open() {
    build();
    await run(null, load);
  }

  function start() {
    build();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  return { open, load: () => run(null, load), state };
})();
