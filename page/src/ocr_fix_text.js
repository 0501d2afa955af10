// The host's correction order: longest misreading first (equal lengths keep dictionary
// order), each pair replacing left to right without overlaps, on the result of the previous.
// Pairs that lengthen the text multiply, so a pair that would take the text past 8 times its
// length plus 1 Mi characters is left out, as the host does.
const codePoints = (s) => [...s].length;

export function ocrFixText(text, rows) {
  const order = rows
    .map((r, i) => ({ wrong: String(r[0] ?? ''), right: String(r[1] ?? ''), i }))
    .sort((a, b) => codePoints(b.wrong) - codePoints(a.wrong) || a.i - b.i);
  const limit = text.length * 8 + (1 << 20);
  let out = text;
  let count = 0;
  for (const { wrong, right } of order) {
    if (!wrong || !out.includes(wrong)) continue;
    const parts = out.split(wrong);
    const hits = parts.length - 1;
    if (out.length + hits * (right.length - wrong.length) > limit) continue;
    count += hits;
    out = parts.join(right);
  }
  return { text: out, count };
}
