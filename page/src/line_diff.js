// A plain line diff: "− line" for lines only in `a`, "＋ line" for lines only in `b`, around
// the common start and end; the middle by the longest common subsequence when it is small
// enough, else shown as removed and added whole.
const MAX_CELLS = 4_000_000;

export function lineDiff(a, b) {
  const x = a.split(/\r\n|\r|\n/);
  const y = b.split(/\r\n|\r|\n/);
  let start = 0;
  while (start < x.length && start < y.length && x[start] === y[start]) start += 1;
  let endX = x.length;
  let endY = y.length;
  while (endX > start && endY > start && x[endX - 1] === y[endY - 1]) { endX -= 1; endY -= 1; }
  const mx = x.slice(start, endX);
  const my = y.slice(start, endY);
  const out = [];
  const at = (n) => `@@ ${n + 1} 行目`;
  if (!mx.length && !my.length) return out;
  out.push(at(start));
  if (mx.length * my.length > MAX_CELLS) {
    for (const l of mx) out.push(`− ${l}`);
    for (const l of my) out.push(`＋ ${l}`);
    return out;
  }
  // Lengths of the common subsequences of the suffixes, one row per line of mx.
  const w = my.length + 1;
  const len = new Uint32Array((mx.length + 1) * w);
  for (let i = mx.length - 1; i >= 0; i -= 1)
    for (let j = my.length - 1; j >= 0; j -= 1)
      len[i * w + j] = mx[i] === my[j] ? len[(i + 1) * w + j + 1] + 1 : Math.max(len[(i + 1) * w + j], len[i * w + j + 1]);
  let i = 0;
  let j = 0;
  while (i < mx.length || j < my.length) {
    if (i < mx.length && j < my.length && mx[i] === my[j]) { out.push(`  ${mx[i]}`); i += 1; j += 1; }
    else if (j < my.length && (i === mx.length || len[i * w + j + 1] >= len[(i + 1) * w + j])) { out.push(`＋ ${my[j]}`); j += 1; }
    else { out.push(`− ${mx[i]}`); i += 1; }
  }
  return out;
}
