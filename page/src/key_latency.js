// How long a key waits to be drawn: from the key's event to the next animation frame, the
// figures of a burst of typing reported through the page's log once the typing pauses, with
// how long after the last key the preview had caught up (previewDone(): its moment).
const PAUSE_MS = 1500;

export function watchKeyLatency(report, previewDone) {
  let samples = [];
  let lastKey = 0;
  let timer = 0;
  let waiting = false;
  document.addEventListener('keydown', (e) => {
    if (waiting) return;  // keys before one frame share it: the first waited longest
    const now = performance.now();
    // The event's own time counts the wait in the queue behind other work.
    const t0 = e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 60000 ? e.timeStamp : now;
    waiting = true;
    lastKey = t0;
    requestAnimationFrame(() => {
      waiting = false;
      samples.push(performance.now() - t0);
      clearTimeout(timer);
      timer = setTimeout(() => {
        const got = samples;
        samples = [];
        const caught = previewDone() - lastKey;
        report(`${summarise(got)} / プレビュー ${caught >= 0 ? `${caught.toFixed(0)} ms で追いつき` : '追いつき待ち'}`);
      }, PAUSE_MS);
    });
  }, true);
}

function summarise(ms) {
  const sorted = [...ms].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `件数 ${sorted.length} 中央 ${at(0.5).toFixed(1)} p95 ${at(0.95).toFixed(1)} 最大 ${sorted[sorted.length - 1].toFixed(1)} ms: ${ms.map((v) => v.toFixed(1)).join(' ')}`;
}
