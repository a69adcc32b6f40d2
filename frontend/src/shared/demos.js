// Worked examples: one per feature, each a few steps that show with made-up
// sample content what the feature produces. A step has a title, an optional
// note and blocks of five kinds:
//   { kind: 'text', label, text }
//   { kind: 'list', label, items, ordered }
//   { kind: 'shots', label, shots: [{ scene, sec, prompt }] }
//   { kind: 'pair', label, before, after, beforeLabel, afterLabel }
//   { kind: 'art', view, caption }
// The hot-drama example also gives its data to start a real project from it.

// The sample comic drama: a hot-search word, its series, the first episode's
// script and three shots.
export const demoHotDrama = {
  topic: '凌晨四点的早餐摊',
  series: {
    title: '凌晨四点的早餐摊',
    genre: '都市温情',
    logline: '被裁员的程序员接手外婆的早餐摊，用一碗豆浆换来一条街的故事。',
    world: '南方老城区的一条窄街，凌晨四点开始有灯光。早餐摊是街上最早亮起的地方，来吃饭的有夜班护士、环卫工人和赶早班车的学生。',
    style: '暖色调日系漫画，柔和灯光，细腻表情',
    characters: [
      { name: '林小满', role: '主角，被裁员的程序员', look: '二十八岁，短发，灰色卫衣，系着外婆的蓝围裙', personality: '嘴硬心软，做事较真' },
      { name: '外婆', role: '早餐摊的老摊主', look: '七十岁，银发盘起，手上有老茧', personality: '乐观，爱念叨' },
      { name: '周医生', role: '每天来吃早饭的夜班医生', look: '三十岁，白大褂外披着黑色外套，眼下有黑眼圈', personality: '话少，细心' },
    ],
    outline: [
      { title: '第一碗豆浆', summary: '小满被裁员后回到老街，外婆把早餐摊交给她，第一天就把豆浆煮糊了。', hook: '一位常客留下一张写着“明天还来”的纸条。' },
      { title: '排队的人', summary: '小满用做表格的办法改进出摊流程，队伍越来越长，却引来隔壁摊主的不满。', hook: '隔壁摊主深夜来找外婆。' },
      { title: '老街的灯', summary: '老街要拆迁的消息传来，小满决定用短视频把这条街的早晨记录下来。', hook: '视频突然火了，来的人里有一个熟悉的身影。' },
    ],
  },
  script: [
    '【场景一：老街·凌晨四点】',
    '画面：窄街尽头只有一盏灯亮着，蒸汽从锅里升起。',
    '外婆：火小一点，豆浆怕急。',
    '林小满：外婆，我写了十年代码，还怕一锅豆浆？',
    '【场景二：早餐摊前·天微亮】',
    '画面：锅底冒出焦味，小满手忙脚乱地关火。',
    '周医生：今天的豆浆，有点像咖啡。',
    '林小满（低头）：明天……明天一定好喝。',
    '旁白：那天之后，老街最早亮起的灯，多了一个人守着。',
  ].join('\n'),
  shots: [
    { scene: '凌晨老街远景', sec: 5, line: '凌晨四点，老街只有一盏灯亮着。', prompt: '日系漫画风格，凌晨昏暗的老城区窄街，尽头一个早餐摊亮着暖黄色灯光，锅里升起白色蒸汽，镜头缓慢推近，安静温暖的氛围' },
    { scene: '外婆教小满煮豆浆', sec: 6, line: '外婆：火小一点，豆浆怕急。', prompt: '日系漫画风格，早餐摊前，银发外婆握着短发年轻女孩的手调小炉火，女孩穿灰色卫衣系蓝色围裙，表情不服气，暖色灯光，中景' },
    { scene: '医生尝了一口', sec: 5, line: '周医生：今天的豆浆，有点像咖啡。', prompt: '日系漫画风格，天微亮，穿白大褂外披黑外套的年轻男医生端着豆浆微微皱眉，对面女孩尴尬低头，清晨蓝色调与摊位暖光对比，近景' },
  ],
};

const hot = demoHotDrama;

export const demos = {
  'hot-drama': {
    title: '示例：从一个热搜写成一集漫剧',
    intro: '下面用一个虚构的热搜词，演示从选题到成片的全过程。每一步在项目页里都有对应的按钮。',
    startable: true,
    steps: [
      {
        title: '挑一个选题',
        note: '热点页每天更新，AI 已经为每个热搜想好了剧名和开场钩子。',
        blocks: [
          { kind: 'text', label: '热搜词', text: hot.topic },
          { kind: 'list', label: 'AI 选题', items: [`剧名：《${hot.series.title}》`, `题材：${hot.series.genre}`, `卖点：${hot.series.logline}`] },
        ],
      },
      {
        title: 'AI 写系列设定',
        note: '人物、世界观和分集大纲都可以改，改完再写剧本。',
        blocks: [
          { kind: 'list', label: '人物', items: hot.series.characters.map((c) => `${c.name}：${c.role}，${c.personality}`) },
          { kind: 'list', label: '分集大纲', ordered: true, items: hot.series.outline.map((o) => `${o.title}：${o.summary}`) },
        ],
      },
      {
        title: '第 1 集剧本',
        blocks: [{ kind: 'text', label: '剧本', text: hot.script }],
      },
      {
        title: '拆成镜头',
        note: '每个镜头都有写好的豆包提示词，发到豆包就能生成视频。',
        blocks: [{ kind: 'shots', label: '分镜', shots: hot.shots }],
      },
      {
        title: '出片与合成',
        note: '每个镜头的视频齐了，就能按台词加字幕，合成一整集。',
        blocks: [{ kind: 'art', view: 'hot-drama' }],
      },
    ],
  },
  'viral-drama': {
    title: '示例：一部短剧剪出多条引流视频',
    intro: '以一部虚构的三集短剧为例，看看 AI 如何读懂剧情，再写出引流视频的梗概和分镜。',
    steps: [
      {
        title: '选择视频并识别台词',
        blocks: [
          { kind: 'list', label: '导入的剧集', ordered: true, items: ['第01集.mp4 · 2 分 10 秒', '第02集.mp4 · 2 分 05 秒', '第03集.mp4 · 1 分 58 秒'] },
          { kind: 'text', label: '识别出的台词（节选）', text: '“这份合同，你签也得签，不签也得签。”\n“三年前你赶我走的时候，想过今天吗？”' },
        ],
      },
      {
        title: '分析剧情和人物',
        blocks: [
          { kind: 'text', label: '剧情线', text: '被赶出家门的女主三年后以投资人身份回归，逼前夫公司签下对赌协议，最后揭开当年被陷害的真相。' },
          { kind: 'list', label: '人物', items: ['苏晴：女主，冷静、有仇必报', '陆程：前夫，公司总裁', '白薇：陷害女主的闺蜜'] },
        ],
      },
      {
        title: '写引流梗概',
        note: '梗概只取最抓人的冲突，结尾留一个钩子，引导看完整剧。',
        blocks: [
          { kind: 'pair', label: '开头怎么抓人', before: '女主回到公司参加签约仪式。', after: '签约现场，前夫抬头看见投资人，手里的笔掉在地上。' },
        ],
      },
      {
        title: '分镜',
        blocks: [
          {
            kind: 'shots',
            label: '15 秒一段',
            shots: [
              { scene: '签约现场，门被推开', sec: 5, prompt: '取第 3 集 00:12 起的画面：女主推门进入会议室' },
              { scene: '前夫的笔掉落', sec: 4, prompt: '取第 3 集 00:20 起的特写，慢放' },
              { scene: '女主冷笑一句台词', sec: 6, prompt: '取第 2 集 01:40 的台词“三年前你赶我走的时候，想过今天吗？”' },
            ],
          },
        ],
      },
      { title: '合成引流视频', blocks: [{ kind: 'art', view: 'viral-drama' }] },
    ],
  },
  'video-clone': {
    title: '示例：复刻一条爆款视频',
    intro: '粘贴一条虚构的爆款链接，看 AI 如何拆解它的结构，再换成你的内容。',
    steps: [
      {
        title: '获取并拆解视频',
        blocks: [
          { kind: 'list', label: '切出的镜头', ordered: true, items: ['0–3 秒：一只手把杯子推到桌边', '3–8 秒：杯子摔碎前定格，字幕“你也这样吗？”', '8–15 秒：换成防摔杯，怎么摔都不碎'] },
        ],
      },
      {
        title: 'AI 解析为什么火',
        blocks: [
          { kind: 'list', label: '爆点结构', items: ['前 3 秒制造紧张感', '中间提问引发共鸣', '结尾用反转展示产品卖点'] },
        ],
      },
      {
        title: '创新改写',
        note: '保留结构和节奏，换成自己的产品或故事。',
        blocks: [
          { kind: 'pair', label: '结尾镜头', before: '防摔杯怎么摔都不碎。', after: '保温饭盒倒过来也不漏汤。' },
          { kind: 'shots', label: '新镜头', shots: [{ scene: '饭盒放在桌边', sec: 3, prompt: '俯拍，一只手把饭盒推到桌子边缘，暖色厨房背景' }] },
        ],
      },
      { title: '生成镜头并合成', blocks: [{ kind: 'art', view: 'video-clone' }] },
    ],
  },
  'img-to-video': {
    title: '示例：一张图变成一段动态视频',
    intro: '用一张虚构的海边照片，演示如何写出动作提示词，让画面动起来。',
    steps: [
      {
        title: '上传图片',
        blocks: [{ kind: 'text', label: '图片内容', text: '傍晚的海边，一个女孩坐在礁石上，背后是落日。' }],
      },
      {
        title: '写动作提示词',
        blocks: [
          { kind: 'pair', label: '提示词', before: '女孩在海边。', after: '海风吹起女孩的长发，她回头微笑，海浪拍在礁石上溅起水花，镜头缓慢拉远。' },
        ],
      },
      {
        title: '生成视频',
        blocks: [{ kind: 'shots', label: '镜头', shots: [{ scene: '海边回眸', sec: 5, prompt: '海风吹起长发，女孩回头微笑，镜头缓慢拉远' }] }, { kind: 'art', view: 'img-to-video' }],
      },
    ],
  },
  'long-video': {
    title: '示例：把一个主题做成长视频',
    intro: '以虚构主题“一座城市的二十四小时”为例，演示长视频怎样分段生成再拼接。',
    steps: [
      {
        title: '写大纲',
        blocks: [{ kind: 'list', label: '分段', ordered: true, items: ['清晨：早市开张', '中午：写字楼里的午饭', '傍晚：江边散步的人', '深夜：便利店的灯'] }],
      },
      {
        title: '每段拆成镜头',
        blocks: [
          {
            kind: 'shots',
            label: '清晨',
            shots: [
              { scene: '早市远景', sec: 5, prompt: '清晨薄雾中的菜市场，摊主们拉起卷帘门' },
              { scene: '包子出笼', sec: 4, prompt: '特写，蒸笼掀开，热气扑面' },
            ],
          },
        ],
      },
      { title: '拼接成片', blocks: [{ kind: 'art', view: 'long-video' }] },
    ],
  },
  'char-replace': {
    title: '示例：替换视频里的人物',
    intro: '用一段虚构的街头舞蹈视频，演示如何把里面的人换成你的角色。',
    steps: [
      {
        title: '选择视频和角色图',
        blocks: [{ kind: 'list', label: '素材', items: ['原视频：街头舞蹈 10 秒', '角色图：穿红色外套的卡通熊'] }],
      },
      {
        title: '替换人物',
        blocks: [{ kind: 'pair', label: '画面中的人物', before: '穿白色T恤的舞者', after: '穿红色外套的卡通熊，动作和节奏保持不变' }],
      },
      { title: '导出', blocks: [{ kind: 'art', view: 'char-replace' }] },
    ],
  },
  'prod-replace': {
    title: '示例：替换视频里的商品',
    intro: '用一段虚构的开箱视频，演示如何把画面中的商品换成你的产品。',
    steps: [
      {
        title: '选择视频和商品图',
        blocks: [{ kind: 'list', label: '素材', items: ['原视频：开箱一瓶香水 8 秒', '商品图：你的护手霜正面照'] }],
      },
      {
        title: '替换商品',
        blocks: [{ kind: 'pair', label: '画面中的商品', before: '玻璃瓶香水', after: '白色管装护手霜，手部动作不变' }],
      },
      { title: '导出', blocks: [{ kind: 'art', view: 'prod-replace' }] },
    ],
  },
};

// The example of a feature key (the trending page shows the hot-drama one).
export function demoFor(key) {
  if (key === 'trending' || key === 'hot-home') return demos['hot-drama'];
  return demos[key] || null;
}
