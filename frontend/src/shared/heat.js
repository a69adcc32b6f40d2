// A topic's heat as the lists show it: 1.2 亿, 35 万, or the number itself.
export function formatHeat(v) {
  const n = Number(v) || 0;
  if (n >= 100000000) return (Math.round(n / 10000000) / 10).toFixed(1).replace(/\.0$/, '') + ' 亿';
  if (n >= 10000) return Math.round(n / 10000) + ' 万';
  return String(n);
}
