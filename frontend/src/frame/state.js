// The page-wide state the frame and every page read, the categories of
// projects, and the small helpers of the page: a text set by id, a date and
// time as the page shows it, and the browser's storage (which may refuse).

const appState = {
  currentView: 'home',
  authenticated: false,
  registering: false,
  phone: '',
  cloudBuild: false,
  studioCategory: '',
  changelogPage: 1,
  changelogItems: [],
  changelogTotalPages: 0,
  pendingModalCategory: '',
  projects: {
    'viral-drama': [],
    'img-to-video': [],
    'long-video': [],
    'video-clone': [],
    'char-replace': [],
    'prod-replace': [],
  },
};

const categoryMeta = {
  'viral-drama': { title: '爆款引流视频', description: '导入剧集，拆解剧情，生成引流短片', prefix: '剧集项目' },
  'img-to-video': { title: '图生视频', description: '从一张参考图生成视频', prefix: '图片参考视频' },
  'long-video': { title: '长视频', description: '分镜拼接成长视频', prefix: '长视频' },
  'video-clone': { title: '视频复刻', description: '参考一个镜头重新生成', prefix: '镜头参考' },
  'char-replace': { title: '人物替换', description: '用参考人物替换原片人物', prefix: '人物参考' },
  'prod-replace': { title: '产品替换', description: '用参考产品替换原片产品', prefix: '产品参考' },
};

function setText(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = value === null || value === undefined ? '' : String(value);
}

function formatDateTime(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    return false;
  }
}

export { appState, categoryMeta, setText, formatDateTime, storageGet, storageSet };
