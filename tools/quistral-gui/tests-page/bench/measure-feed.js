// In-page feed for the CPU benchmark (not a test): fills the list to `count`, then sends alerts at
// `rate` per second for `seconds` as the shell does, and returns when the last one was delivered.
// Batched: alerts that came due while a delivery was in flight go out together; the next batch
// leaves when the page's delivery has completed (its next frame). Per event (`perEvent`): each
// alert is delivered in a task of its own as soon as it is due, as before deliveries were batched.
// With `rate` 0 it only waits `seconds` (the idle reference). With `contexts` each delivery also
// brings a breaking-news context of a symbol the list holds, as a real feed mixes them in.
// Evaluated in the page as an async function of `options` and `alertOf` (bench/feed-alert.js).
async (options, alertOf) => {
  const { count = 5000, rate = 100, seconds = 5, perEvent = false, contexts = false } = options;
  const { state } = await import('/store.js');
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
  const channel = new MessageChannel();
  const nextTask = () => new Promise((resolve) => {
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

  window.__serial = window.__serial ?? 0;
  const next = () => ['new-alert', alertOf(window.__serial++)];
  // Of an alert some way down the list, so that it marks alerts the table holds.
  const context = () => {
    const symbol = alertOf(Math.max(0, window.__serial - 50)).symbol;
    return ['news-context', {
      symbol, timestamp: new Date().toISOString(), has_breaking_news: true, lookback_minutes: 60,
      keywords: ['FDA'], news_sentiment: 0.8,
      articles: [{ provider: 'BZ', article_id: `ctx-${window.__serial}`, headline: `${symbol} news`,
        article_time: new Date().toISOString(), matched_keywords: ['FDA'] }],
    }];
  };
  if (state.alerts.length < count) {
    await window.__fake.emitBatch({ skipped: {}, events: Array.from({ length: count - state.alerts.length }, next) });
  }
  await nextFrame();
  await nextFrame();

  const total = Math.round(rate * seconds);
  const t0 = performance.now();
  const dueAt = (n) => t0 + (n * 1000) / rate;
  let sent = 0;
  let deliveries = 0;
  let worstLagMs = 0;
  if (total === 0) await sleep(seconds * 1000);
  while (sent < total) {
    const now = performance.now();
    const due = Math.min(total, Math.floor(((now - t0) * rate) / 1000) + 1);
    if (due <= sent) {
      await sleep(dueAt(sent) - now);
      continue;
    }
    worstLagMs = Math.max(worstLagMs, now - dueAt(sent));
    if (perEvent) {
      for (; sent < due; sent += 1) {
        window.__fake.emit(...next());
        deliveries += 1;
        await nextTask();
        if (contexts) {
          window.__fake.emit(...context());
          await nextTask();
        }
      }
    } else {
      const events = [];
      for (; sent < due; sent += 1) events.push(next());
      if (contexts) events.push(context());
      deliveries += 1;
      await window.__fake.emitBatch({ skipped: {}, events });
    }
  }
  // The last delivery drawn on screen.
  await nextFrame();
  return {
    alerts: total,
    deliveries,
    seconds: +((performance.now() - t0) / 1000).toFixed(2),
    worstLagMs: +worstLagMs.toFixed(1),
    listed: state.alerts.length,
  };
}
