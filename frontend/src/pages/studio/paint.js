// The project page's drawing: the chrome each time, the tab's body when
// what it shows changed; and the files dropped onto it.
import { recordEdits } from '../../shared/edits.js';
import { deleteLockReasons, isCreationVideo, kindOf, studioRatio, wantedSeconds } from './rules.js';

// What the current tab shows, apart from what the user is typing there.
export function bodySignature(view) {
  const d = view.st.detail;
  const doc = d.document || {};
  const clips = (doc.clips || []).map((c) => c.id);
  switch (view.st.tab) {
    // The inputs' fields follow the stored inputs through their record.
    case 'material':
      return JSON.stringify([view.st.tab, doc.image_asset_id, doc.source_asset_id, (d.assets || []).map((a) => a.id)]);
    case 'range':
      return JSON.stringify([view.st.tab, doc.source_asset_id]);
    case 'result':
      return JSON.stringify([view.st.tab, clips, doc.selected, d.project.output_path, d.result_fresh, d.job, d.project.status]);
    default:
      return JSON.stringify([view.st.tab, (doc.prompts || {}).items, doc.chosen_prompt, clips, doc.selected, d.prompts_fresh,
        doc.image_asset_id, (d.assets || []).length, view.st.live.prompts && view.st.live.prompts.state]);
  }
}

export function renderBody(view) {
  if (view.st.tab === 'material') return view.materialTab();
  if (view.st.tab === 'range') return view.rangeTab();
  if (view.st.tab === 'result') return view.resultTab();
  return view.generateTab();
}

// Redraws the page chrome; the tab's body only when its data changed (or when forced).
// quiet: a poll's painting, which leaves the body alone while the user
// types in it, a video in it plays or a dialog is open (a later poll
// paints it).
export function paint(view, force = false, quiet = false) {
  const { ctx } = view;
  const page = view.root();
  if (!page || !view.st || !view.st.detail) return;
  const detail = view.st.detail;
  const creation = isCreationVideo(detail);
  const kind = kindOf(detail);
  if (!view.st.frame || !page.contains(view.st.frame.wrap)) {
    const wrap = view.text('div', 'p-6');
    view.st.frame = { wrap, chrome: view.text('div'), body: view.text('div') };
    wrap.append(view.st.frame.chrome, view.st.frame.body);
    page.replaceChildren(wrap);
    force = true;
  }
  const wrap = view.text('div');
  const top = view.text('div', 'flex flex-wrap items-center gap-3');
  top.appendChild(ctx.button(creation ? '返回生视频' : '返回', () => view.back(detail)));
  top.appendChild(view.text('h2', 'text-xl font-semibold', detail.project.title));
  top.appendChild(ctx.button('改名', view.rename));
  if (creation) top.appendChild(view.text('span', 'text-sm text-slate-500', `${studioRatio(detail)} · ${wantedSeconds(detail)} 秒`));
  const spacer = view.text('div', 'flex-1');
  top.appendChild(spacer);
  if (!creation) top.appendChild(view.modeSwitch());
  top.appendChild(ctx.button('项目文件夹', () => ctx.api().OpenProjectFolder(view.st.id)));
  // 删除项目, locked while a step runs on the project, the reason in view.
  const deleteLock = recordEdits(`studio:${view.st.id}:delete`);
  ctx.kit.followSteps(deleteLock, deleteLockReasons(detail));
  top.appendChild(deleteLock.guard(ctx.button('删除项目', view.remove, 'danger')));
  wrap.appendChild(top);
  wrap.appendChild(deleteLock.note());

  if (!creation) {
    const stages = view.stagesOf();
    wrap.appendChild(view.headline(kind, stages));
    wrap.appendChild(view.stageList(kind, stages));
  }

  const tabs = view.text('div', 'studio-tabs mt-4 flex gap-2');
  const list = creation ? [['generate', '生成'], ['result', '成片']] : kind.tabs;
  for (const [key, label] of list) {
    const b = ctx.button(label, () => view.showTab(key), view.st.tab === key ? 'primary' : 'secondary');
    b.dataset.tab = key;
    tabs.appendChild(b);
  }
  wrap.appendChild(tabs);
  const sig = view.bodySignature();
  let fresh = force || sig !== view.st.bodySig;
  if (fresh) {
    const next = view.renderBody();
    if (quiet && ctx.kit.pollWaits(view.st.frame.body, next)) fresh = false;
    else {
      ctx.kit.keepingFocus(view.st.frame.body, () => view.st.frame.body.replaceChildren(next));
      view.st.bodySig = sig;
    }
  }
  ctx.kit.keepingFocus(view.st.frame.chrome, () => view.st.frame.chrome.replaceChildren(...wrap.childNodes));
  view.st.painted = view.signature();
  if (ctx.syncBrowser) ctx.syncBrowser();
  else view.place();
}

export function onDrop(view, x, y, paths) {
  const { ctx } = view;
  if (!view.st || view.st.tab !== 'generate') return;
  if (!paths || paths.length !== 1) {
    ctx.toast('每次请拖入一个视频文件');
    return;
  }
  ctx
    .api()
    .ImportStudioPath(view.st.id, 'clip', paths[0])
    .then(async () => {
      ctx.toast('视频已加入');
      await view.reread();
      view.paint();
      await view.autoCompose();
    })
    .catch((e) => ctx.toast(e));
}
