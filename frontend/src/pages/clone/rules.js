// The rules of the video clone pages: the six stages and their texts, and
// the values derived from a project's detail (the stages' states, the locks,
// the Doubao text of a new shot, the publishing text). Nothing here touches
// the page, so the rules are read without one.
import * as kit from '../../shared/kit.js';

export const cloneStages = [
  { key: 'source', title: '获取视频', description: '粘贴抖音、小红书链接，或上传本地视频' },
  { key: 'split', title: '拆解视频', description: '切分镜头、截取关键帧、识别台词' },
  { key: 'analyze', title: 'AI 解析', description: '拆出爆点结构、镜头画面和文案风格' },
  { key: 'rewrite', title: '创新改写', description: '保留结构和节奏，逐镜头创新' },
  { key: 'generate', title: '生成镜头', description: '保留原画面，或用豆包生成新镜头' },
  { key: 'compose', title: '合成成片', description: '本地合成，导出成片和发布文案' },
];
export const stageKeys = cloneStages.map((s) => s.key);

export const cloneGuides = {
  source: '抖音和小红书的作品直接粘贴分享链接，视频号请先保存到本地再上传。',
  split: '镜头按画面变化自动切分，台词在本机识别。切得不准可以在「镜头」里拖动边界。',
  analyze: 'AI 会看每个镜头的关键帧，找出开头怎么抓人、哪里反转、结尾怎么引导。',
  rewrite: '可以写一句创新方向，例如换个产品或换个故事；不写就按原结构自由发挥。',
  generate: '每个新镜头都有现成的提示词，在内置豆包里生成后，下载的视频会自动对上镜头。',
  compose: '没有新视频的镜头会用原画面代替，合成后还可以替换镜头再合成。',
};

export const platformLabels = { douyin: '抖音', xiaohongshu: '小红书', local: '本地上传' };

export const ideaPresets = [
  '同样的结构，换一个产品或行业',
  '换人物和场景，讲一个新故事',
  '更搞笑、反转更强',
  '更走心、更有共鸣',
  '改成干货教程',
];

const ACTIVE = ['pending', 'running', 'retry_wait'];

// Why the rewrite cannot be changed while a step runs on the project,
// whichever page or tab started it: a task of the project (its
// composition, a shot's video) or the rewrite itself.
export const COMPOSE_LOCK = '正在合成成片，合成结束后才能修改对照编辑';
export const REWRITE_LOCK = '正在创新改写，改写完成后才能修改对照编辑';
const rewriteLocks = {
  clone_compose: COMPOSE_LOCK,
  clone_shot_video: '正在生成镜头视频，完成后才能修改对照编辑',
  '*': '正在处理项目任务，完成后才能修改对照编辑',
  rewrite: REWRITE_LOCK,
};
// The project's own steps that run (the detail's "steps"), by the stage they
// show as running and its note.
const runningSteps = {
  detect: ['split', '正在切分镜头…', 0.15],
  frames: ['split', '正在截取关键帧…', 0.4],
  transcribe: ['split', '正在本机识别台词…', 0.7],
  analyze: ['analyze', '正在把关键帧发给 AI 解析…', 0.3],
  rewrite: ['rewrite', 'AI 正在逐镜头改写…', 0.3],
};

// Why the project cannot be deleted now: a step runs on it, whichever tab
// started it (the detail's steps and task rows), or one of the page's own
// (getting the video is stopped by the delete instead).
const taskTitles = { clone_compose: '合成成片', clone_shot_video: '生成镜头' };
export function deleteLockReasons(detail, running) {
  const out = [];
  const add = (title) => {
    const why = `正在${title}，完成后才能删除项目`;
    if (!out.includes(why)) out.push(why);
  };
  const title = (key) => (cloneStages.find((x) => x.key === key) || {}).title;
  for (const step of Array.isArray(detail?.steps) ? detail.steps : []) if (runningSteps[step]) add(title(runningSteps[step][0]));
  for (const t of detail?.workspace?.tasks || []) if (ACTIVE.includes(t.status)) add(taskTitles[t.kind] || '处理项目任务');
  for (const [key, r] of Object.entries(running || {})) if (key !== 'source' && r && r.state === 'run' && title(key)) add(title(key));
  return out;
}

// The reasons of the steps that run on the project as the program stores
// them, that lock the rewrite.
export function rewriteLockReasons(detail) {
  return kit.runningReasons(rewriteLocks, { tasks: detail?.workspace?.tasks, stages: detail?.steps });
}

// Whether a step runs on the project, whoever started it: a task not ended,
// a step of its own, or a fetch.
export function stepRuns(detail) {
  return !!detail?.fetch?.running || (detail?.workspace?.tasks || []).some(isActive)
    || (Array.isArray(detail?.steps) && detail.steps.length > 0);
}

// ---- derived values of the project detail ----

// Whole seconds (down, at least 0) as minutes and two-digit seconds.
export function timecode(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function sourceID(detail) {
  try {
    const settings = JSON.parse(detail?.workspace?.project?.settings_json || '{}');
    return typeof settings.source_asset_id === 'string' ? settings.source_asset_id : '';
  } catch (e) {
    return '';
  }
}

export function cloneShots(detail) {
  const id = sourceID(detail);
  const list = detail?.workspace?.storyboards || [];
  return id ? list.filter((s) => s.source_asset_id === id) : [];
}

export function shotClip(shot) {
  return shot && shot.status === 'generated' ? shot.video_path || '' : '';
}

export function latestTask(detail, kind) {
  let best = null;
  for (const t of detail?.workspace?.tasks || []) {
    if (t.kind !== kind) continue;
    if (!best || String(t.created_at || '') >= String(best.created_at || '')) best = t;
  }
  return best;
}

export const isActive = (task) => !!task && ACTIVE.includes(task.status);

// The detail a page holds with a poll's answer in it: a whole answer
// replaces it; changes ("changes": true) are put into a copy, in which the
// workspace's lists nothing changed in are the same arrays as before, and the
// document and the source the same objects unless they changed.
export function mergeCloneDetail(held, answer) {
  if (!answer || !answer.changes) return answer;
  if (!held) return null;
  const out = { ...held, revision: answer.revision, fetch: answer.fetch, steps: answer.steps };
  const ws = kit.mergeWorkspace(held.workspace, { ...(answer.workspace || {}), changes: true });
  delete ws.revision;
  out.workspace = ws;
  if ('document' in answer) out.document = answer.document;
  if ('source' in answer) {
    if (answer.source) out.source = answer.source;
    else delete out.source;
  }
  return out;
}

export function cutRevision(detail) {
  return detail?.workspace?.clone_cut_revision || '';
}

export function currentAnalysis(detail) {
  const a = detail?.document?.analysis;
  return a && a.timeline_revision === cutRevision(detail) ? a : null;
}

export function currentRewrite(detail) {
  const r = detail?.document?.rewrite;
  return r && r.timeline_revision === cutRevision(detail) ? r : null;
}

export function clipProgress(detail) {
  const rewrite = currentRewrite(detail);
  const byID = new Map(cloneShots(detail).map((s) => [s.id, s]));
  let need = 0;
  let have = 0;
  for (const n of rewrite?.shots || []) {
    if (n.keep) continue;
    need += 1;
    if (shotClip(byID.get(n.shot_id))) have += 1;
  }
  return { need, have };
}

export function portraitOf(detail) {
  const s = detail?.source;
  return !s || Number(s.height || 0) >= Number(s.width || 0);
}

// The text sent to Doubao for one new shot.
export function cloneShotPrompt(shot, newShot, portrait) {
  const lines = [String(newShot?.prompt || newShot?.scene || '').trim()];
  if (newShot?.text) lines.push('画面文字：' + newShot.text);
  if (newShot?.dialogue) lines.push('台词/旁白：' + newShot.dialogue);
  const secs = Math.max(1, Math.round(Number(shot?.source_duration_seconds) || 1));
  lines.push((portrait ? '竖屏 9:16' : '横屏 16:9') + `，镜头约 ${secs} 秒，画面连贯，不要额外字幕和水印。`);
  return lines.filter((l) => l !== '').join('\n');
}

export function publishText(rewrite) {
  const tags = (rewrite?.tags || []).map((t) => String(t).trim()).filter(Boolean).map((t) => '#' + t).join(' ');
  return [rewrite?.title, rewrite?.caption, tags].map((t) => String(t || '').trim()).filter(Boolean).join('\n\n');
}

// The tags field: split at white space, commas and number signs; the first 12.
export function splitTags(text) {
  return String(text || '')
    .split(/[\s,，#＃]+/u)
    .filter((t) => t !== '')
    .slice(0, 12);
}

export function transcriptCurrent(detail) {
  const doc = detail?.document || {};
  return doc.transcript_asset === sourceID(detail) && ['done', 'no_audio'].includes(doc.transcript_state);
}

function mb(bytes) {
  return (Number(bytes) / (1024 * 1024)).toFixed(1);
}

// The six stages of the detail, then the notes of steps running in this page.
export function deriveCloneStages(detail, running = {}) {
  const st = {};
  const set = (key, state, note = '', fraction = 0) => {
    st[key] = { state, note, fraction };
  };
  const doc = detail?.document || {};
  const fetch = detail?.fetch || {};
  const shots = cloneShots(detail);

  if (fetch.running) {
    let note = fetch.message || '';
    let fraction = 0.3;
    if (fetch.stage === 'downloading' && Number(fetch.received) > 0) {
      note += ' ' + mb(fetch.received) + (Number(fetch.total) > 0 ? ' / ' + mb(fetch.total) : '') + ' MB';
      if (Number(fetch.total) > 0) fraction = Number(fetch.received) / Number(fetch.total);
    }
    set('source', fetch.stage === 'login' ? 'wait-user' : 'run', note, fraction);
  } else if (detail?.source) {
    const label = platformLabels[doc.source?.platform] || '视频';
    const secs = detail.source.duration_seconds || doc.source?.duration;
    let note = label + ' · ' + kit.formatDuration(secs);
    if (doc.source?.author) note += ' · @' + doc.source.author;
    set('source', 'done', note, 1);
  } else if (fetch.stage === 'failed') {
    set('source', 'error', fetch.message || '');
  } else {
    set('source', 'ready', '粘贴链接或上传本地视频');
  }

  const lines = (doc.transcript || []).length;
  if (st.source.state !== 'done') {
    set('split', 'wait', '获取视频后可拆解');
  } else if (shots.length && doc.frames_revision === cutRevision(detail) && transcriptCurrent(detail)) {
    set('split', 'done', doc.transcript_state === 'no_audio' ? `${shots.length} 个镜头 · 无台词` : `${shots.length} 个镜头 · ${lines} 句台词`, 1);
  } else if (doc.transcript_state === 'failed' && doc.transcript_asset === sourceID(detail)) {
    set('split', 'error', '台词识别失败：' + (doc.transcript_error || ''));
  } else {
    set('split', 'ready', shots.length ? `已切分 ${shots.length} 个镜头，继续截图和识别台词` : '点击开始拆解');
  }

  const analysis = currentAnalysis(detail);
  if (st.split.state !== 'done') set('analyze', 'wait', '拆解完成后可解析');
  else if (analysis) set('analyze', 'done', (analysis.topic || '已解析') + ` · ${(analysis.structure || []).length} 段结构`, 1);
  else set('analyze', 'ready', doc.analysis ? '镜头已重新拆解，请重新解析' : '');

  const rewrite = currentRewrite(detail);
  if (st.analyze.state !== 'done') {
    set('rewrite', 'wait', '解析完成后可改写');
  } else if (rewrite) {
    const kept = (rewrite.shots || []).filter((s) => s.keep).length;
    set('rewrite', 'done', `${(rewrite.shots || []).length - kept} 个新镜头 · ${kept} 个保留原画面`, 1);
  } else {
    set('rewrite', 'ready', doc.rewrite ? '镜头已重新拆解，请重新改写' : '');
  }

  const { need, have } = clipProgress(detail);
  if (st.rewrite.state !== 'done') set('generate', 'wait', '改写完成后生成新镜头');
  else if (need === 0) set('generate', 'done', '全部镜头沿用原画面', 1);
  else if (have === need) set('generate', 'done', `${need} 个新镜头已就绪`, 1);
  else set('generate', 'ready', `已就绪 ${have} / ${need} 个新镜头`, have / need);

  const compose = latestTask(detail, 'clone_compose');
  const output = detail?.workspace?.project?.output_path || '';
  const revisionOfTask = compose?.timeline_revision || '';
  if (st.rewrite.state !== 'done') set('compose', 'wait', '改写完成后可合成');
  else if (isActive(compose)) set('compose', 'run', `正在本地合成… ${Math.round(Math.min(1, Math.max(0, Number(compose.progress) || 0)) * 100)}%`, Number(compose.progress) || 0.05);
  else if (compose && compose.status === 'failed') set('compose', 'error', compose.error_message || '合成失败');
  else if (output && compose?.status === 'succeeded' && revisionOfTask === detail?.workspace?.clone_revision) set('compose', 'done', '成片已生成', 1);
  else if (output && compose?.status === 'succeeded') set('compose', 'ready', '镜头有更新，可以重新合成');
  else set('compose', 'ready', need > have ? `还有 ${need - have} 个新镜头没有视频，合成时用原画面代替` : '可以合成成片');

  // A step another page or tab started shows as running here too.
  for (const step of Array.isArray(detail?.steps) ? detail.steps : []) {
    const at = runningSteps[step];
    if (at && st[at[0]]) set(at[0], 'run', at[1], at[2]);
  }
  // The page's own step stands over what is stored, but for a step the
  // program already stores as running with its progress (the fetch, the
  // composition's task): that moves as it does in every other tab.
  const moving = { source: !!fetch.running, compose: st.compose.state === 'run' && isActive(compose) };
  for (const [key, r] of Object.entries(running || {})) {
    if (!st[key] || !r) continue;
    if (moving[key] && (r.state || 'run') === 'run') continue;
    st[key] = { state: r.state || 'run', note: r.note ?? '正在处理…', fraction: r.fraction ?? st[key].fraction };
  }
  return st;
}

export const finished = (s) => s && (s.state === 'done' || s.state === 'skip');

export const composeLine = (compose) => `正在本地合成… ${Math.round((Number(compose && compose.progress) || 0) * 100)}%`;
