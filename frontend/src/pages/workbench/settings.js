// The settings panel of the project's category, the workflow information
// beside it, and the video service with its profiles.
import { showToast } from '../../frame/main.js';
import { CloudUI } from '../../frame/cloud-config.js';
import { REFERENCES, ROLE_LABELS, STEP_LABELS, VIEW, assetName, json, parseSettings, partOf } from './rules.js';
import { button, byID, call, el, selectOf } from './ui.js';

// This part's hold on the workbench, handed over once by its entry: the
// state and the steps of the other parts.
let st = null;
const {
  attach, assets, category, hasActive, isClone, isImage, isReplace, live, offlinePlan, planEdits, refresh,
  renderClone, renderMainButton, renderReplacePreview, settingsEdits
} = partOf((workbench) => {
  st = workbench.st;
});
export { attach };

export async function checkVideoService() {
  const session = st.session;
  const line = byID('wb-service');
  line.textContent = '正在检查视频生成服务';
  let status = null;
  try {
    status = await call('GetDramaModelStatus');
  } catch (e) {
    status = null;
  }
  if (!live(session)) return;
  st.imageVideoStatus = status;
  const id = isReplace() ? 'video_edit' : 'video';
  const cap = status && Array.isArray(status.capabilities) ? status.capabilities.find((c) => c.id === id) : null;
  if (cap && cap.message) line.textContent = cap.message;
  else if (status && status[id]) line.textContent = '视频生成服务可用';
  else line.textContent = (status && status.notice) || '视频生成服务暂不可用';
  fillProfiles();
  renderMainButton();
  if (isClone()) renderClone(true);
}

export function profileAvailable() {
  const s = st.imageVideoStatus;
  if (!s || !s.video) return false;
  const list = Array.isArray(s.video_profiles) ? s.video_profiles : [];
  if (!list.length) return st.videoProfile === '';
  const p = list.find((x) => x.id === st.videoProfile);
  return !!(p && p.available);
}

export function fillProfiles() {
  const input = st.inputs.video_profile;
  if (!input) return;
  const s = st.imageVideoStatus;
  const list = s && Array.isArray(s.video_profiles) ? s.video_profiles : [];
  const options = [];
  if (!list.length) {
    options.push(['', s && s.video ? '服务端默认接入项' : '服务端暂无可用模型', !(s && s.video)]);
  } else {
    for (const p of list) options.push([p.id, (p.label || p.id) + (p.available ? '' : '（未配置）'), !p.available]);
  }
  const remembered = st.videoProfile || String(parseSettings(st.data.project).video_profile || '');
  if (remembered && !options.some((o) => o[0] === remembered)) options.push([remembered, '已保存的接入项（未配置）', true]);
  input.replaceChildren();
  for (const [v, label, disabled] of options) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = label;
    o.disabled = !!disabled;
    input.appendChild(o);
  }
  let chosen = remembered;
  if (!options.some((o) => o[0] === chosen)) {
    const first = options.find((o) => !o[2]);
    chosen = first ? first[0] : '';
  }
  if (!chosen && list.length) {
    const first = options.find((o) => !o[2]);
    if (first) chosen = first[0];
  }
  input.value = chosen;
  st.videoProfile = chosen;
}

export function assetOptions(role) {
  return [['', '请选择资产']].concat(assets().filter((a) => a.kind === role).map((a) => [a.id, assetName(a)]));
}

export function fillSelect(input, options) {
  // The same options as shown: left as they are (nothing redrawn).
  const now = input.options;
  if (now.length === options.length && options.every(([v, label], i) => now[i].value === v && now[i].textContent === label)) return;
  const keep = input.value;
  input.replaceChildren();
  for (const [v, label] of options) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = label;
    input.appendChild(o);
  }
  input.value = options.some((o) => o[0] === keep) ? keep : '';
}

export function refreshPickers() {
  const i = st.inputs;
  if (isImage() && i.image_asset_id) fillSelect(i.image_asset_id, assetOptions('reference-image'));
  if (isClone() && i.source_asset_id) fillSelect(i.source_asset_id, assetOptions('source-video'));
  if (isReplace()) {
    const ref = REFERENCES[category()];
    if (i.source_asset_id) fillSelect(i.source_asset_id, assetOptions('source-video'));
    if (i[ref.key]) fillSelect(i[ref.key], assetOptions(ref.role));
    st.replacePreviewKey = null;
  }
}

// A value the published configuration fixes for the field, if any.
export function fixedValue(key) {
  const rule = CloudUI.rule(category(), key);
  return rule && Object.prototype.hasOwnProperty.call(rule, 'fixed') ? { value: rule.fixed } : null;
}

// The values the page chose that are not typed: the video profile picked
// when the stored one is not offered, and the published fixed values; they
// are saved with the settings before a step, as the panel shows them.
export function takeSettings() {
  const e = settingsEdits();
  if (e.locked || !st.settingsBuilt) return;
  const work = e.work;
  if (st.inputs.video_profile && work.video_profile !== st.videoProfile) e.set('video_profile', st.videoProfile);
  for (const [key, input] of Object.entries(st.inputs)) {
    const fixed = fixedValue(key);
    if (!fixed) continue;
    const v = input.type === 'checkbox' ? fixed.value === true : input.type === 'number' ? Number(fixed.value) : String(fixed.value ?? '').trim();
    if (JSON.stringify(work[key]) !== JSON.stringify(v)) e.set(key, v);
  }
}

// Saves the replacement range once its start and end are both given or both blank.
export function saveRange() {
  const e = settingsEdits();
  const w = e.work;
  if ((w.replace_start_seconds === undefined) === (w.replace_end_seconds === undefined)) return e.commit();
  return Promise.resolve(false);
}

// The settings panel's fields, made empty: a number (with its step and
// bounds), a line of text, a check box and a text area; and the formats
// of a field shown with its default.
const number = (step, min, max) => {
  const i = document.createElement('input');
  i.type = 'number';
  i.className = 'design-input';
  if (step !== undefined) i.step = String(step);
  if (min !== undefined) i.min = String(min);
  if (max !== undefined) i.max = String(max);
  return i;
};
const text = () => {
  const i = document.createElement('input');
  i.type = 'text';
  i.className = 'design-input';
  return i;
};
const check = () => {
  const i = document.createElement('input');
  i.type = 'checkbox';
  return i;
};
const area = (max) => {
  const t = document.createElement('textarea');
  t.className = 'design-input h-24';
  if (max) t.maxLength = max;
  return t;
};
const or = (fallback) => ({ format: (v) => (v === undefined || v === null ? fallback : v) });
const on = { format: (v) => v !== false };

export function buildSettings() {
  const box = byID('wb-settings');
  const cat = category();
  const e = settingsEdits();
  const saved = e.work;
  st.inputs = {};
  box.replaceChildren();
  const head = el('div', 'flex flex-wrap items-center gap-2');
  head.append(e.status());
  box.append(head, e.note());

  // Each field writes into the settings record and is saved once left;
  // a number left blank is refused (a range's start or end: removed).
  const add = (label, key, input, o = {}) => {
    const wrap = document.createElement('label');
    wrap.className = input.type === 'checkbox' ? 'flex items-center gap-2 text-sm' : 'block text-sm';
    const caption = el('span', input.type === 'checkbox' ? '' : 'mb-1 block text-slate-600 dark:text-slate-300');
    caption.textContent = label;
    CloudUI.node(caption, VIEW, 'label:' + label.trim());
    const shown = (v) => {
      const fixed = fixedValue(key);
      return fixed ? fixed.value : o.format ? o.format(v) : v;
    };
    if (input.type === 'checkbox') {
      input.checked = shown(saved[key]) === true;
      wrap.append(input, caption);
    } else {
      const v = shown(saved[key]);
      input.value = v === undefined || v === null ? '' : String(v);
      wrap.append(caption, input);
    }
    CloudUI.bindField(input, cat, key);
    st.inputs[key] = input;
    st.labels[key] = label.trim();
    let parse = (v) => v;
    if (input.type === 'number') {
      parse = (v) => (String(v).trim() === '' ? (o.blankRemoves ? undefined : NaN) : Number(v));
    } else if (input.tagName !== 'SELECT' && input.type !== 'checkbox') parse = (v) => String(v).trim();
    if (o.bind !== false) {
      e.bind(input, key, {
        parse,
        format: shown,
        on: o.on,
        refuse: (v, work) => {
          if (typeof v === 'number' && !Number.isFinite(v)) return '请填写' + label.trim();
          return o.refuse ? o.refuse(v, work) : '';
        },
      });
    } else e.guard(input);
    box.appendChild(wrap);
    return input;
  };

  add('画幅比例', 'aspect_ratio', selectOf([['9:16', '9:16'], ['16:9', '16:9'], ['1:1', '1:1']]), { format: (v) => v || '9:16' });
  if (cat !== 'video-clone') {
    add('目标时长（秒）', 'target_duration_seconds', number(), or(60));
    add('分段时长（秒）', 'segment_duration_seconds', number(), or(5));
    add('风格', 'style', text(), or('写实'));
    add(' 启用字幕', 'subtitles_enabled', check(), on);
  }
  if (cat === 'img-to-video') {
    add('参考图片', 'image_asset_id', selectOf(assetOptions('reference-image')), or(''));
  }
  if (cat === 'video-clone') {
    // The source is not changed under unsaved shot edits, a clone action or a running task.
    const source = add('源视频', 'source_asset_id', selectOf(assetOptions('source-video')), {
      ...or(''),
      refuse: () => (st.cloneDirty || st.cloneBusy || hasActive() ? '请先保存镜头调整或等待当前任务结束' : ''),
    });
    source.dataset.previous = source.value;
    source.addEventListener('change', () => {
      if (source.value === source.dataset.previous) return;
      source.dataset.previous = source.value;
      st.clone = null;
      renderClone(false);
      renderMainButton();
    });
    add('场景阈值（0-1）', 'scene_threshold', number(0.05, 0, 1), or(0.3));
  }
  if (cat === 'img-to-video' || cat === 'video-clone') {
    // The profile offered is chosen by the page (fillProfiles); the user's choice is saved.
    const profile = add('火山方舟模型', 'video_profile', selectOf([['', '正在读取接入项']]), { bind: false });
    st.videoProfile = String(saved.video_profile || '');
    profile.addEventListener('change', () => {
      st.videoProfile = profile.value;
      if (e.set('video_profile', profile.value)) e.commit();
      renderMainButton();
      if (isClone()) renderClone(true);
    });
    fillProfiles();
  }
  if (cat === 'img-to-video') {
    add('动作提示词', 'motion_prompt', area(), or(''));
    add('生成时长（秒）', 'generation_duration_seconds', number(1, 4, 12), or(5));
    box.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '可选 Seedance 预置模型或服务端配置的自定义接入点。支持 PNG 和 JPEG，画幅不足的区域会补黑边。'));
  }
  if (cat === 'long-video') {
    add(' 提取尾帧并关联下一镜', 'extract_tail_frames', check(), on);
  }
  if (isReplace()) {
    const ref = REFERENCES[cat];
    const redraw = () => {
      st.replacePreviewKey = null;
      renderReplacePreview();
    };
    add('原片', 'source_asset_id', selectOf(assetOptions('source-video')), or('')).addEventListener('change', redraw);
    add(ref.label, ref.key, selectOf(assetOptions(ref.role)), or('')).addEventListener('change', redraw);
    // The range's start and end are stored together: given both, or neither.
    for (const [label, key] of [['起点（秒）', 'replace_start_seconds'], ['终点（秒）', 'replace_end_seconds']]) {
      add(label, key, number(0.001, 0), { ...or(''), blankRemoves: true, on: 'none' }).addEventListener('change', () => saveRange());
    }
    add('替换目标描述', 'target_description', area(1000), or(''));
  }
  const actions = el('div', 'flex flex-wrap gap-2');
  actions.appendChild(e.guard(button('保存工作流设置', async () => {
    takeSettings();
    if (!(await e.flush())) return;
    await refresh(false);
    showToast('设置已保存');
  }, 'primary')));
  // The composition works on the storyboards: not while a video task runs on them.
  if (cat === 'img-to-video') actions.appendChild(planEdits().guard(button('合成已导入片段', () => offlinePlan())));
  box.appendChild(actions);
  if (cat === 'video-clone') box.appendChild(el('p', 'text-xs text-slate-500 dark:text-slate-400', '按原片顺序合成。已重生成的镜头使用新片段，其余镜头按时间轴裁切原片。'));
  st.settingsBuilt = true;
}

export async function renderInfo(ws) {
  const mine = ++st.infoRequest;
  const session = st.session;
  let slots;
  let steps;
  // The slots a category needs never change: asked once per opening.
  const cat = ws.project.category;
  try {
    [slots, steps] = await Promise.all([
      st.slots && st.slots.category === cat ? st.slots.list : call('GetRequiredAssetSlots', cat),
      call('GetWorkflowStepStatus', st.projectId),
    ]);
  } catch (e) {
    return;
  }
  if (mine !== st.infoRequest || !live(session)) return;
  st.slots = { category: cat, list: slots };
  // Drawn again only when what it says changed.
  const box = byID('wb-info');
  const key = json([slots, steps]);
  if (key === st.infoKey && !box.classList.contains('hidden')) return;
  st.infoKey = key;
  box.replaceChildren();
  box.appendChild(el('p', 'font-medium', '必要资产'));
  for (const s of Array.isArray(slots) ? slots : []) {
    box.appendChild(el('p', '', `${ROLE_LABELS[s.role] || s.role}${s.multiple ? '（可多选）' : ''}：${s.description || ''}`));
  }
  box.appendChild(el('p', 'mt-2 font-medium', '步骤状态'));
  for (const s of Array.isArray(steps) ? steps : []) {
    box.appendChild(el('p', '', `${s.title} · ${STEP_LABELS[s.status] || s.status}：${s.description || ''}`));
  }
  box.classList.remove('hidden');
}
