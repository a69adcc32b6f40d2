// Constants and helpers shared by the drama pages: the creation choices of a
// video, the editor's draft holder, duration and time texts, the plot-view
// parser, the Doubao prompt of a segment and the speech labels. Pure module:
// no page access, no bridge calls.
import { ontoStored } from './edits.js';

export const durations = [15, 30, 45, 60, 90, 120, 180];

export const templates = [
  { id: 'original', name: '原剧高光', description: '贴原剧串联名场面，最稳' },
  { id: 'hook', name: '悬念钩子', description: '开头抛悬念，结尾卡在反转前' },
  { id: 'reversal', name: '身份反转打脸', description: '被看轻后亮身份，不动手' },
  { id: 'comeback', name: '逆袭爽文', description: '低谷开局，爽点层层升级' },
  { id: 'revenge', name: '重生复仇', description: '带着真相归来，步步设局' },
  { id: 'sweet', name: '甜宠心动', description: '高甜互动，每段一个心动点' },
  { id: 'regret', name: '追妻火葬场', description: '先虐后爽，对方追悔挽回' },
  { id: 'family', name: '亲情泪目', description: '骨肉亲情，落在泪点' },
];

export const legacyTemplates = [
  { id: 'quote', name: '人性金句＋排比审判' },
  { id: 'protect', name: '憋屈护母·先反击后闭口' },
  { id: 'story', name: '致命事件＋对镜诉苦' },
  { id: 'conflict', name: '原剧爆点放大' },
];

export const templateIdeas = {
  original: '紧贴原剧主线，挑出冲突最强、情绪最满的名场面串联，不新增原剧没有的关键情节。',
  hook: '开头第一句就抛出全片最大的悬念，中段不断加码，结尾停在答案揭晓前一刻。',
  reversal: '主角先被轻视、羞辱或误解，随后亮出真实身份或实力，对方震惊，打脸靠身份和事实，不动手。',
  comeback: '主角开局处在最低谷，每段解锁一个更大的爽点，层层升级。',
  revenge: '主角带着真相归来，冷静布局，让加害者一步步掉进自己设的局。',
  sweet: '围绕男女主的高甜互动和暧昧拉扯，每段至少一个心动瞬间，台词俏皮有梗。',
  regret: '先展示冷漠与误会带来的伤害，真相曝光后对方追悔挽回，主角态度坚决，先虐后爽。',
  family: '围绕骨肉亲情展开，用具体细节和前后对比推进情绪，结尾落在泪点或温暖的拥抱。',
};

export const ideaPresets = [
  { id: 'hook', label: '强钩子开场', sentence: '前 3 秒用最强的冲突或反转台词开场，第一句话就抓住观众。' },
  { id: 'rhythm', label: '快节奏', sentence: '节奏紧凑，每 5 秒一个信息点或情绪转折，不拖沓、不铺垫。' },
  { id: 'emotion', label: '情绪拉满', sentence: '放大人物的委屈、愤怒、震惊或心动，表情和台词都要有张力。' },
  { id: 'twist', label: '中段反转', sentence: '中段安排一次意料之外的反转，推翻观众的预期。' },
  { id: 'lines', label: '短句台词', sentence: '台词口语化、以短句为主，每句尽量不超过 15 个字，金句单独成句。' },
  { id: 'camera', label: '竖屏特写', sentence: '竖屏 9:16，多用人物近景和面部特写，画面干净、主体突出。' },
  { id: 'faithful', label: '贴合原剧', sentence: '人物关系和关键情节以原剧为准，不新增原剧没有的人物。' },
  { id: 'ending', label: '悬念收尾', sentence: '结尾停在高潮或悬念的前一刻，让观众想看全集。' },
];

export const defaultIdeaPresets = ['hook', 'rhythm', 'emotion', 'ending'];

// The template's idea, then the chosen presets' sentences in the table's order.
export function buildIdea(templateID, presetIDs) {
  const chosen = new Set(Array.isArray(presetIDs) ? presetIDs : []);
  const parts = [templateIdeas[templateID] || ''];
  for (const p of ideaPresets) if (chosen.has(p.id)) parts.push(p.sentence);
  return parts.filter((p) => p && p.trim() !== '').join('\n');
}

export const steps = [
  { key: 'synopsis', title: '写梗概' },
  { key: 'storyboard', title: '分镜脚本' },
  { key: 'generate', title: '生成视频' },
  { key: 'result', title: '成片' },
];

export function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// The editor's draft holder: polls never overwrite a local edit, replies for
// another video are dropped, and a newer revision seen while editing is
// flagged as a conflict instead of being merged.
// The editor's draft: the video as stored (base) with what the user changed
// on top (draft). A newer stored video read while the user has changes (a
// step's result, another tab's save) takes them on top of it, item by item
// (rebased, for the page to say so); only changes that cannot go onto it
// (their item is gone there) leave the draft in conflict.
export function createDraftState() {
  const s = {
    key: null,
    draft: null,
    base: null,
    remote: null,
    dirty: false,
    generation: 0,
    conflict: false,
    rebased: false,
    open(key) {
      s.key = key;
      s.draft = null;
      s.base = null;
      s.remote = null;
      s.dirty = false;
      s.conflict = false;
      s.rebased = false;
      s.generation += 1;
    },
    receive(key, detail) {
      if (key !== s.key || !detail || !detail.video) return false;
      if (s.draft && detail.video.revision < s.draft.revision) return false;
      s.remote = detail;
      if (!s.dirty) {
        s.draft = clone(detail.video);
        s.base = clone(detail.video);
      } else if (detail.video.revision !== s.draft.revision) {
        try {
          s.draft = ontoStored(s.base || {}, s.draft, detail.video);
          s.base = clone(detail.video);
          s.conflict = false;
          s.rebased = true;
        } catch (e) {
          s.conflict = true;
        }
      }
      return true;
    },
    change(edit) {
      if (!s.draft) return;
      edit(s.draft);
      s.dirty = true;
      s.generation += 1;
    },
    saved(key, document, generation) {
      if (key !== s.key || !document) return false;
      s.conflict = false;
      s.base = clone(document);
      if (generation === s.generation) {
        s.draft = clone(document);
        s.dirty = false;
      } else if (s.draft) {
        s.draft.revision = document.revision;
      }
      return true;
    },
  };
  return s;
}

function wholeSeconds(seconds) {
  return Math.max(0, Math.round(seconds));
}

export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  const n = wholeSeconds(seconds);
  if (n < 60) return n + ' 秒';
  const minutes = Math.floor(n / 60);
  const rest = n % 60;
  return rest ? minutes + ' 分 ' + rest + ' 秒' : minutes + ' 分钟';
}

export function timecode(seconds) {
  const n = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return Math.floor(n / 60) + ':' + String(n % 60).padStart(2, '0');
}

// ---- episode plot rows

const TIME = '\\d+(?::\\d{2}){0,2}(?:\\.\\d+)?';
const RANGE = new RegExp(
  '(?<![\\d:.])(' + TIME + ')[ \\t]*(秒)?[ \\t]*(?:—|–|－|-|~|～|至|到)[ \\t]*(' + TIME + ')(?:[ \\t]*(秒))?(?![\\d:.])',
  'g',
);

function timeValue(text) {
  const parts = text.split(':');
  if (parts.length === 1) return Number(text);
  return parts.reduce((sum, p) => sum * 60 + Number(p), 0);
}

// The rows of an episode's plot: its timeline when it has valid rows, else
// the time ranges written into its summary.
export function episodePlotView(entry, duration) {
  const e = entry || {};
  const summary = typeof e.summary === 'string' ? e.summary : '';
  const valid = (start, end) =>
    Number.isFinite(start) && Number.isFinite(end) && start >= 0 && start < end && (!(duration > 0) || end <= duration);
  const rows = (Array.isArray(e.timeline) ? e.timeline : [])
    .filter((r) => r && typeof r.start_seconds === 'number' && typeof r.end_seconds === 'number' &&
      valid(r.start_seconds, r.end_seconds) && typeof r.text === 'string' && r.text.trim() !== '')
    .map((r) => ({ start: r.start_seconds, end: r.end_seconds, text: r.text.trim() }))
    .sort((a, b) => a.start - b.start);
  if (rows.length) return { overview: summary.trim(), rows };

  const found = [];
  for (const m of summary.matchAll(RANGE)) {
    const marked = m[2] || m[4] || m[1].includes(':') || m[3].includes(':');
    if (!marked) continue;
    const start = timeValue(m[1]);
    const end = timeValue(m[3]);
    if (!valid(start, end)) continue;
    found.push({ start, end, from: m.index, to: m.index + m[0].length });
  }
  const parsed = [];
  found.forEach((r, i) => {
    const until = i + 1 < found.length ? found[i + 1].from : summary.length;
    const text = summary.slice(r.to, until).replace(/^[\s,，:：]+/, '').trim();
    if (text) parsed.push({ start: r.start, end: r.end, text });
  });
  if (!parsed.length) return { overview: summary.trim(), rows: [] };
  return { overview: summary.slice(0, found[0].from).trim(), rows: parsed };
}

// ---- Doubao prompt of one segment

export const closingCall = '点击左下角链接观看全集';

export function segmentPrompt(video, segment, characters) {
  const v = video || {};
  const seg = segment || {};
  const chosen = new Set(Array.isArray(v.character_ids) ? v.character_ids : []);
  const cast = (Array.isArray(characters) ? characters : [])
    .filter((c) => c && chosen.has(c.id))
    .map((c, i) => '参考图' + (i + 1) + '：' + (c.name || '') + '。' + (c.description || ''));
  const shots = [];
  for (const s of Array.isArray(seg.shots) ? seg.shots : []) {
    shots.push(s.start_seconds + '—' + s.end_seconds + '秒：' + (s.prompt || ''));
    if (s.dialogue) shots.push((s.speaker || '旁白') + '：' + s.dialogue);
  }
  const segments = Array.isArray(v.segments) ? v.segments : [];
  const last = segments.length > 0 && segments[segments.length - 1] && segments[segments.length - 1].id === seg.id;
  const parts = [
    '生成一段15秒、9:16的视频。人物外观与参考图保持一致。',
    cast.join('\n'),
    typeof seg.summary === 'string' ? seg.summary : '',
    shots.join('\n'),
    last ? '视频结尾：画面中央出现醒目字幕“' + closingCall + '”，同时旁白清晰地说出“' + closingCall + '”。' : '',
  ];
  return parts.filter((p) => p && p.trim() !== '').join('\n\n');
}

// ---- speech

export const speechStateLabels = {
  queued: '等待识别',
  extracting: '提取音频',
  uploading: '上传音频',
  submitting: '提交识别',
  recognizing: '识别中',
  completed: '识别完成',
  no_audio: '无音轨，已跳过',
  failed: '识别失败',
  paused: '已暂停',
};

export function speechProgress(episodes) {
  const list = Array.isArray(episodes) ? episodes : [];
  const state = (e) => (e && e.asr ? e.asr.state : '');
  const completed = list.filter((e) => state(e) === 'completed' || state(e) === 'no_audio').length;
  const failed = list.filter((e) => state(e) === 'failed').length;
  const total = list.length;
  let text = '等待导入剧集';
  if (total > 0) text = completed + ' / ' + total + ' 集已处理' + (failed > 0 ? ' · ' + failed + ' 集失败' : '');
  return { completed, failed, total, text };
}
