// How long a key waits to be drawn: performance.now() from its keydown handler to the next
// animation frame, with the same counted from the event's own time (which adds its wait in
// the queue before the page saw it). The figures of a burst of typing are reported through
// the page's log once the typing pauses, with how long after the last key the preview had
// caught up (previewDone(): its moment).
const PAUSE_MS = 1500;

export function watchKeyLatency(report, previewDone) {
  let samples = [];
  let queued = [];
  let timer = 0;
  let waiting = false;
  let lastKey = 0;
  document.addEventListener('keydown', (e) => {
    if (waiting) return;  // keys before one frame share it: the first waited longest
    const t0 = performance.now();
    const sent = e.timeStamp > 0 && e.timeStamp <= t0 && t0 - e.timeStamp < 60000 ? e.timeStamp : t0;
    waiting = true;
    lastKey = t0;
    requestAnimationFrame(() => {
      waiting = false;
      const now = performance.now();
      samples.push(now - t0);
      queued.push(now - sent);
      clearTimeout(timer);
      timer = setTimeout(() => {
        const caught = previewDone() - lastKey;
        report(`${summarise(samples)} / 待ち込み ${summarise(queued, false)} / プレビュー ${caught >= 0 ? `${caught.toFixed(0)} ms で追いつき` : '追いつき待ち'}`);
        samples = [];
        queued = [];
      }, PAUSE_MS);
    });
  }, true);
}

function summarise(ms, all = true) {
  const sorted = [...ms].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const head = `件数 ${sorted.length} 中央 ${at(0.5).toFixed(1)} p95 ${at(0.95).toFixed(1)} 最大 ${sorted[sorted.length - 1].toFixed(1)} ms`;
  return all ? `${head}: ${ms.map((v) => v.toFixed(1)).join(' ')}` : head;
}
