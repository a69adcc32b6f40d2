// Page illustrations: a phone screen with a small scene in the colours of a
// view's theme, drawn as SVG. Used by the launch cards and by the worked
// examples' picture blocks.
const SVG = 'http://www.w3.org/2000/svg';

// Colours per theme: sky top, sky bottom, ground, accent, figure.
const palettes = {
  viral: ['#fed7aa', '#fb923c', '#7c2d12', '#f43f5e', '#1f2937'],
  clone: ['#a5f3fc', '#22d3ee', '#164e63', '#6366f1', '#0f172a'],
  img: ['#bae6fd', '#38bdf8', '#0c4a6e', '#f59e0b', '#1e293b'],
  long: ['#ddd6fe', '#8b5cf6', '#3b0764', '#ec4899', '#1e1b4b'],
  char: ['#a7f3d0', '#34d399', '#064e3b', '#f97316', '#022c22'],
  prod: ['#fde68a', '#f59e0b', '#78350f', '#10b981', '#292524'],
  trend: ['#fecdd3', '#fb7185', '#881337', '#facc15', '#1f1d2b'],
  hot: ['#f5d0fe', '#d946ef', '#4a044e', '#f97316', '#2e1065'],
};

// View → theme (the launch-card themes of the page kit) and the sign on the screen.
const views = {
  'viral-drama': ['viral', '爆'],
  'drama-series': ['viral', '剧'],
  'drama-video': ['viral', '剪'],
  'video-clone': ['clone', '复'],
  'clone-home': ['clone', '复'],
  'img-to-video': ['img', '图'],
  'long-video': ['long', '长'],
  'long-home': ['long', '长'],
  'char-replace': ['char', '换'],
  'prod-replace': ['prod', '品'],
  trending: ['trend', '热'],
  'hot-drama': ['hot', '漫'],
  'hot-home': ['hot', '漫'],
};

function node(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (parent) parent.appendChild(e);
  return e;
}

let serial = 0;

// The illustration of a view (the viral theme for a view without one).
export function coverArt(view) {
  const [theme, sign] = views[view] || ['viral', '剧'];
  const [skyTop, skyBottom, ground, accent, figure] = palettes[theme];
  const id = `tavio-cover-${theme}-${(serial += 1)}`;
  const svg = node('svg', { viewBox: '0 0 240 300', role: 'img', 'aria-hidden': 'true', class: 'h-full w-full', 'data-cover': theme });
  const defs = node('defs', {}, svg);
  const sky = node('linearGradient', { id: id + '-sky', x1: 0, y1: 0, x2: 0, y2: 1 }, defs);
  node('stop', { offset: '0', 'stop-color': skyTop }, sky);
  node('stop', { offset: '1', 'stop-color': skyBottom }, sky);
  const clip = node('clipPath', { id: id + '-screen' }, defs);
  node('rect', { x: 62, y: 38, width: 116, height: 224, rx: 16 }, clip);

  // Soft shapes behind the phone.
  node('circle', { cx: 44, cy: 70, r: 30, fill: skyBottom, opacity: 0.25 }, svg);
  node('circle', { cx: 206, cy: 236, r: 40, fill: accent, opacity: 0.18 }, svg);
  node('rect', { x: 180, y: 52, width: 34, height: 34, rx: 8, fill: accent, opacity: 0.28, transform: 'rotate(14 197 69)' }, svg);

  // The phone and its screen.
  node('rect', { x: 54, y: 28, width: 132, height: 244, rx: 24, fill: '#0f172a' }, svg);
  const screen = node('g', { 'clip-path': `url(#${id}-screen)` }, svg);
  node('rect', { x: 62, y: 38, width: 116, height: 224, fill: `url(#${id}-sky)` }, screen);
  node('circle', { cx: 146, cy: 84, r: 16, fill: '#ffffff', opacity: 0.85 }, screen);
  node('path', { d: 'M62 200 L96 160 L122 186 L150 150 L178 188 L178 262 L62 262 Z', fill: ground, opacity: 0.85 }, screen);
  // A figure in the middle of the scene.
  node('circle', { cx: 112, cy: 170, r: 11, fill: figure }, screen);
  node('path', { d: 'M96 214 Q112 180 128 214 Z', fill: figure }, screen);
  // Play button and progress line of a short video.
  node('circle', { cx: 120, cy: 122, r: 15, fill: '#ffffff', opacity: 0.9 }, screen);
  node('path', { d: 'M115 114 L128 122 L115 130 Z', fill: accent }, screen);
  node('rect', { x: 74, y: 240, width: 92, height: 4, rx: 2, fill: '#ffffff', opacity: 0.4 }, screen);
  node('rect', { x: 74, y: 240, width: 52, height: 4, rx: 2, fill: accent }, screen);
  node('rect', { x: 102, y: 34, width: 36, height: 6, rx: 3, fill: '#1e293b' }, svg);

  // The sticker with the view's sign.
  node('circle', { cx: 178, cy: 46, r: 20, fill: accent }, svg);
  const t = node('text', { x: 178, y: 53, 'text-anchor': 'middle', 'font-size': 19, 'font-weight': 700, fill: '#ffffff' }, svg);
  t.textContent = sign;
  // Sparkles.
  for (const [x, y, r] of [[36, 150, 4], [210, 130, 3], [30, 230, 3]]) {
    node('path', { d: `M${x} ${y - r * 2} L${x + r / 2} ${y - r / 2} L${x + r * 2} ${y} L${x + r / 2} ${y + r / 2} L${x} ${y + r * 2} L${x - r / 2} ${y + r / 2} L${x - r * 2} ${y} L${x - r / 2} ${y - r / 2} Z`, fill: accent, opacity: 0.7 }, svg);
  }
  return svg;
}
