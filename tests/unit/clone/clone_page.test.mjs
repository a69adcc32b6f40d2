// The clone page's derived values: the stage rules, the Doubao text of a new
// shot, the publishing text and the tag field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  deriveCloneStages,
  cloneShotPrompt,
  publishText,
  splitTags,
  latestTask,
} from '../../../frontend/src/pages/clone/index.js';

function detail(o = {}) {
  const shots = o.shots ?? [
    { id: 'a', source_asset_id: 'src', sequence_num: 1, source_start_seconds: 0, source_duration_seconds: 2, status: 'pending' },
    { id: 'b', source_asset_id: 'src', sequence_num: 2, source_start_seconds: 2, source_duration_seconds: 3, status: 'pending' },
  ];
  return {
    workspace: {
      clone_revision: o.revision ?? 'rev',
      clone_cut_revision: 'cut',
      project: { settings_json: JSON.stringify({ source_asset_id: 'src' }), output_path: o.output ?? '' },
      storyboards: shots,
      tasks: o.tasks ?? [],
    },
    document: {
      source: { platform: 'douyin', author: o.author ?? '' },
      frames_revision: o.frames ?? 'cut',
      transcript_asset: 'src',
      transcript_state: o.transcript ?? 'done',
      transcript: [{ start_seconds: 0, end_seconds: 1, text: '你好' }],
      analysis: o.analysis,
      rewrite: o.rewrite,
    },
    source: o.source === null ? undefined : { id: 'src', duration_seconds: 5, width: 720, height: 1280 },
    fetch: o.fetch ?? { running: false, stage: '', message: '' },
  };
}

const analysis = (rev = 'cut') => ({ timeline_revision: rev, topic: '美食', structure: [{}, {}] });
const rewrite = (shots, rev = 'cut') => ({ timeline_revision: rev, revision: 0, shots });

test('stage rules follow the detail', () => {
  const cases = [
    ['login fetch waits for the user', detail({ source: null, fetch: { running: true, stage: 'login', message: '请登录' } }), 'source', 'wait-user', '请登录'],
    ['download shows its bytes', detail({ source: null, fetch: { running: true, stage: 'downloading', message: '正在下载视频…', received: 1048576, total: 2097152 } }), 'source', 'run', '正在下载视频… 1.0 / 2.0 MB'],
    ['source done names platform and author', detail({ author: '小王' }), 'source', 'done', '抖音 · 5 秒 · @小王'],
    ['split done with lines', detail(), 'split', 'done', '2 个镜头 · 1 句台词'],
    ['stale frames keep split ready', detail({ frames: 'old' }), 'split', 'ready', '已切分 2 个镜头，继续截图和识别台词'],
    ['stale analysis asks for a new one', detail({ analysis: analysis('old') }), 'analyze', 'ready', '镜头已重新拆解，请重新解析'],
    ['current analysis', detail({ analysis: analysis() }), 'analyze', 'done', '美食 · 2 段结构'],
    ['all shots kept', detail({ analysis: analysis(), rewrite: rewrite([{ shot_id: 'a', keep: true }, { shot_id: 'b', keep: true }]) }), 'generate', 'done', '全部镜头沿用原画面'],
    ['clips missing', detail({ analysis: analysis(), rewrite: rewrite([{ shot_id: 'a', keep: false }, { shot_id: 'b', keep: true }]) }), 'generate', 'ready', '已就绪 0 / 1 个新镜头'],
    [
      'output of an older timeline',
      detail({
        analysis: analysis(),
        rewrite: rewrite([{ shot_id: 'a', keep: true }]),
        output: 'projects/p/exports/x.mp4',
        tasks: [{ kind: 'clone_compose', status: 'succeeded', created_at: '2026-01-01 10:00:00', payload_json: '{"Revision":"older"}' }],
      }),
      'compose',
      'ready',
      '镜头有更新，可以重新合成',
    ],
  ];
  for (const [name, d, key, state, note] of cases) {
    const s = deriveCloneStages(d)[key];
    assert.equal(s.state, state, name);
    assert.equal(s.note, note, name);
  }
});

test('the Doubao text of a new shot', () => {
  const text = cloneShotPrompt({ source_duration_seconds: 0.4 }, { prompt: ' 街头奔跑 ', dialogue: '快走', text: '' }, true);
  assert.deepEqual(text.split('\n'), ['街头奔跑', '台词/旁白：快走', '竖屏 9:16，镜头约 1 秒，画面连贯，不要额外字幕和水印。']);
  assert.match(cloneShotPrompt({ source_duration_seconds: 3.6 }, { scene: '海边', text: '标题' }, false), /^海边\n画面文字：标题\n横屏 16:9，镜头约 4 秒/);
});

test('publishing text and tags', () => {
  assert.equal(publishText({ title: ' 标题 ', caption: '', tags: ['美食', ' ', '旅行'] }), '标题\n\n#美食 #旅行');
  assert.deepEqual(splitTags('#美食，旅行, 日常＃周末  a b c d e f g h i j'), ['美食', '旅行', '日常', '周末', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']);
});

test('the latest task of a kind wins a tie by its later entry', () => {
  const d = detail({ tasks: [
    { id: 1, kind: 'clone_compose', created_at: '2026-01-01 10:00:00' },
    { id: 2, kind: 'clone_compose', created_at: '2026-01-01 10:00:00' },
    { id: 3, kind: 'clone_shot_video', created_at: '2026-01-02 10:00:00' },
  ] });
  assert.equal(latestTask(d, 'clone_compose').id, 2);
});
