// In-page measurement of a steady feed (not a test): fills the page's list to `count`, then
// delivers `batches` batches of one alert, `gapMs` apart (a second: each comes with the table
// quiet and the last highlight gone), and times the page's script for each: from the delivery to
// the end of the task's drawing, without the frame's own style, layout and paint. Evaluated in
// the page as an async function of `options` and `alertOf` (bench/feed-alert.js).
async (options, alertOf) => {
  const { count = 5000, batches = 60, gapMs = 1000 } = options || {};
  const { state } = await import('/store.js');
  let serial = 0;
  const next = () => ['new-alert', alertOf(serial++)];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The drawing is queued as a microtask by the batch's handlers; this one runs after it.
  const drawn = () => new Promise((resolve) => queueMicrotask(resolve));
  state.currentSettings = { ...(state.currentSettings || {}), max_alerts: count };
  await window.__fake.emitBatch({ skipped: {}, events: Array.from({ length: count }, next) });
  await sleep(2 * gapMs);
  const times = [];
  for (let i = 0; i < batches; i += 1) {
    const t0 = performance.now();
    window.__fake.emitBatch({ skipped: {}, events: [next()] });
    await drawn();
    times.push(performance.now() - t0);
    await sleep(gapMs);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
  return { count: state.alerts.length, batches, p50Ms: +at(0.5).toFixed(3), p99Ms: +at(0.99).toFixed(3),
    maxMs: +sorted[sorted.length - 1].toFixed(3) };
}
