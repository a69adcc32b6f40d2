// The course: its three stages, the four steps of a lesson, the two kinds of
// asset a learner makes, the guide sentence of each step and a lesson's
// progress. Pure: no document is touched.
export const STAGES = {
  1: { title: '第一阶段 · 一段对话', target: '完成一段完整的对话。练习用参考图做资产，按分镜制作并导出。', check: '对白完整，听得清或看得懂字幕，画面能分辨双方是同一场对话。', done: '已完成一段对话。' },
  2: { title: '第二阶段 · 一个小故事', target: '完成有起因、发展和结尾的小剧情。用配套素材练习多镜头的人物、场景和动作衔接。', check: '故事从起因讲到结尾，镜头切换后人物、场景、动作能接得上，配套素材用于对应情节。', done: '已完成一个小故事。' },
  3: { title: '第三阶段 · 独立完成一集', target: '按完整分镜完成一集包含换场和情绪变化的短漫剧。独立决定资产取舍、镜头衔接和节奏，并重做至少一个问题镜头。', check: '作品能独立看懂，有清楚的换场和情绪推进，转场、声音和字幕服务于剧情。制作记录能说明资产取舍、节奏调整和返工前后的区别。', done: '已完成一集漫剧，并保存制作记录。' },
};
export const STEPS = ['读平台分镜', '生成人物与环境资产', '按分镜制作镜头', '检查并导出成片'];
export const KINDS = [
  { key: 'character', name: '人物', role: 'subject', prompt: '根据参考图生成可复用的漫剧人物资产图。覆盖分镜涉及的人物，区分不同角色，保留人物脸型、发型和服装，干净背景。' },
  { key: 'scene', name: '环境', role: 'composition', prompt: '根据参考图生成可复用的漫剧环境资产图。保留场景结构、主要道具、方位和光线，画面中不添加人物。' },
];
// The guide sentence of each step, as general craft and as the buttons to use.
export const GUIDES = {
  general: [
    '先把整个故事和全部分镜读一遍，弄清楚每个镜头里是谁、在哪里、做什么，再开始动手。',
    '人物图要检查脸型、发型和服装是否前后一致；环境图要检查方位、固定物件和光线是否符合分镜。',
    '按分镜一个镜头一个镜头地做，每做完一段就和前后的镜头连起来看，检查动作和画面接不接得上。',
    '从头到尾完整看一遍成片，哪个镜头有问题就只重做那一个，再重新合成。',
  ],
  workbench: [
    '展开下面的剧本和分镜逐个阅读，课程素材可以点「下载」保存到本机。',
    '为人物和环境分别选择参考图，修改资产提示词后点「确认提示词并生成」，满意就点「采用为资产」。',
    '先保存采用的资产图，再点「打开镜头工作台」逐个镜头出片：在豆包里添加资产图生成，或导入本地视频。',
    '在本页检查镜头后点「合成成片」；需要返工就点「返回镜头工作台修改」重做镜头，再回来重新合成。',
  ],
};
export const JOB_POLL_MS = 2000;
export const IMAGE_PURPOSE = 'design-image';

// The lesson's parts, clips, adopted kinds, whether the output is current,
// the step it may reach and whether it is complete.
export function teachingProgress(doc) {
  const ep = ((doc && doc.episodes) || [])[0];
  const parts = ep ? ((ep.segments || []).length ? ep.segments : ep.shots || []) : [];
  const clips = parts.filter((p) => p.clip_asset_id).length;
  const t = (doc && doc.teaching) || {};
  const assets = KINDS.filter((k) => ((t[k.key] || {}).images || []).length > 0).length;
  const allClips = parts.length > 0 && clips === parts.length;
  let current = false;
  if (ep && ep.output && allClips) {
    const key = String(ep.output_key || '').split('|').slice(1).join('|');
    current = key === parts.map((p) => `${p.id}=${p.clip_asset_id}`).join('|');
  }
  const reachable = assets < 2 ? 1 : !allClips ? 2 : 3;
  const complete = assets === 2 && current && (t.stage !== 3 || String(t.decisions || '').trim() !== '');
  return { parts: parts.length, clips, assets, current, reachable, complete, allClips };
}
