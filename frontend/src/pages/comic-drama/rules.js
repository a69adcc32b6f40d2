// The comic-drama page's rules: how a script reads, which units take clips,
// what is copied, the first unfinished step and the Doubao zoom. Pure: no
// document is touched, so tests import them anywhere.
import { formatHeat } from '../../shared/heat.js';

export { formatHeat };

export const SEGMENT_MAX = 60;
export const ZOOM_KEY = 'tavio-doubao-zoom';
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 1.5;
export const MAX_EPISODES = 30;
// The program's model steps, named as the page names the actions that start them.
export const stepActions = { series: '写系列与剧本', episode: '写下一集', storyboard: '拆分镜', merge: '合并提示词' };
// The program's answer for a project that is no longer there.
export const PROJECT_GONE = '项目不存在';


export function shotPrompt(shot) {
  const p = String((shot && shot.prompt) || '').trim();
  if (p) return p;
  return [shot && shot.image_prompt, shot && shot.video_prompt]
    .map((x) => String(x || '').trim())
    .filter((x) => x)
    .join('。');
}

export function segmentsFit(ep) {
  const segs = (ep && ep.segments) || [];
  const shots = (ep && ep.shots) || [];
  if (!segs.length) return false;
  const ids = [];
  for (const s of segs) {
    if (!s.shot_ids || !s.shot_ids.length) return false;
    ids.push(...s.shot_ids);
  }
  return ids.length === shots.length && ids.every((id, i) => shots[i].id === id);
}

// The units that receive clips: segments when they fit, else shots.
export function units(ep) {
  if (segmentsFit(ep)) return ep.segments.map((s, i) => ({ kind: 'segment', index: i, item: s }));
  return ((ep && ep.shots) || []).map((s, i) => ({ kind: 'shot', index: i, item: s }));
}

export function estimateSegments(shots) {
  let n = 0;
  let sum = 0;
  for (const s of shots || []) {
    const d = Number(s.duration_seconds) || 0;
    if (n === 0 || sum + d > SEGMENT_MAX) {
      n += 1;
      sum = 0;
    }
    sum += d;
  }
  return n;
}

export function shotRange(ep, seg) {
  const ids = (ep.shots || []).map((s) => s.id);
  const first = ids.indexOf(seg.shot_ids[0]) + 1;
  const last = ids.indexOf(seg.shot_ids[seg.shot_ids.length - 1]) + 1;
  return first === last ? `镜头 ${first}` : `镜头 ${first}-${last}`;
}


const DIRECTION_TAGS = ['画面', '镜头', '旁白', '音效', '字幕', '转场', '特写', '内心'];

export function parseScript(text) {
  const blocks = [];
  for (const raw of String(text || '').split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const heading = line.match(/^【(.*)】$/) || line.match(/^\[(.*)\]$/);
    if (heading) {
      const inner = heading[1];
      const m = inner.match(/^(场景[一二三四五六七八九十百零〇\d]+)[：:·\s](.*)$/);
      blocks.push(m ? { type: 'scene', number: m[1], place: m[2].trim() } : { type: 'scene', number: inner, place: '' });
      continue;
    }
    const d = line.match(/^([^：:，。！？\s]{1,14})[：:](.+)$/u);
    if (d && d[2].trim()) {
      const name = d[1].replace(/[（(][^）)]*[）)]/g, '');
      if (DIRECTION_TAGS.includes(name)) blocks.push({ type: 'direction', tag: name, text: d[2].trim() });
      else blocks.push({ type: 'dialogue', speaker: d[1], text: d[2].trim() });
      continue;
    }
    blocks.push({ type: 'direction', tag: '', text: line });
  }
  return blocks;
}

export function scriptFacts(text) {
  const blocks = parseScript(text);
  return {
    scenes: blocks.filter((b) => b.type === 'scene').length,
    lines: blocks.filter((b) => b.type === 'dialogue').length,
    chars: Array.from(String(text || '')).filter((c) => !/\s/.test(c)).length,
  };
}

export function seriesText(doc) {
  const s = doc.series || {};
  const out = [];
  out.push(`《${s.title || ''}》`);
  out.push([s.genre, s.style].filter((x) => x).join(' · '));
  out.push(s.logline || '');
  out.push('', '【世界观】', s.world || '');
  out.push('', '【人物】');
  for (const c of s.characters || []) out.push([c.name, c.role, c.look, c.personality].filter((x) => x).join('，'));
  out.push('', '【分集大纲】');
  (s.outline || []).forEach((o, i) => {
    out.push(`第 ${i + 1} 集 ${o.title || ''}：${o.summary || ''}${o.hook ? `（悬念：${o.hook}）` : ''}`);
  });
  for (const ep of doc.episodes || []) out.push('', `【第 ${ep.number} 集 ${ep.title || ''}】`, ep.script || '');
  return out.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

export function allPrompts(ep) {
  const parts = [];
  if (segmentsFit(ep)) {
    ep.segments.forEach((s, i) => {
      parts.push(`片段 ${i + 1}（${shotRange(ep, s)}，${s.duration_seconds} 秒）\n${s.prompt || ''}`);
    });
  } else {
    (ep.shots || []).forEach((s, i) => {
      parts.push(`镜头 ${i + 1}（${s.duration_seconds} 秒）${s.scene || ''}\n${shotPrompt(s)}`);
    });
  }
  return parts.join('\n\n');
}

export function clipCount(ep) {
  return units(ep).filter((u) => u.item.clip_asset_id).length;
}

// The first unfinished step of an episode.
export function firstStep(ep) {
  if (!ep.shots || !ep.shots.length) return 'script';
  if (clipCount(ep) < units(ep).length) return 'make';
  return 'final';
}

// The Doubao zoom within its range, in hundredths.
export function clampZoom(z) {
  const n = Number(z);
  if (!Number.isFinite(n)) return 0.75;
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n)) * 100) / 100;
}

// Makes target hold what source holds, keeping target's own objects and
// arrays where both have one (the page's drawn fields write into them).
export function assignInPlace(target, source) {
  const inner = (a, b) => a && b && typeof a === 'object' && typeof b === 'object' && Array.isArray(a) === Array.isArray(b);
  if (Array.isArray(target)) {
    source.forEach((v, i) => {
      if (inner(target[i], v)) assignInPlace(target[i], v);
      else target[i] = deepCopy(v);
    });
    target.length = source.length;
    return;
  }
  for (const k of Object.keys(target)) if (!(k in source)) delete target[k];
  for (const [k, v] of Object.entries(source)) {
    if (inner(target[k], v)) assignInPlace(target[k], v);
    else if (JSON.stringify(target[k]) !== JSON.stringify(v)) target[k] = deepCopy(v);
  }
}

export function deepCopy(v) {
  return JSON.parse(JSON.stringify(v === undefined ? null : v));
}

// ---- the page ----
