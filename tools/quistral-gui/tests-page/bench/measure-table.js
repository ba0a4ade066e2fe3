// In-page measurement of the alert table (not a test): fills the page's list through the fake
// bridge's "new-alert" events, then times adding one alert and changing a filter or the sort.
// Evaluated in the page as an async function of `options` and `alertOf` (bench/feed-alert.js);
// returns the figures in milliseconds. Each delivery is drawn at the end of its task, so a time
// taken after one waits for that first.
async (options, alertOf) => {
  const { count = 5000, samples = 40 } = options || {};
  const m = {
    ...(await import('/store.js')),
    ...(await import('/alert-table.js')),
    ...(await import('/alert-rows.js')),
  };
  let serial = 0;
  const makeAlert = () => alertOf(serial++);
  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const tbody = document.getElementById('alert-tbody');
  const box = document.getElementById('table-container');
  const settle = () => tbody.getBoundingClientRect();
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return { median: +at(0.5).toFixed(2), p95: +at(0.95).toFixed(2), max: +s[s.length - 1].toFixed(2) };
  };

  m.state.currentSettings = { ...(m.state.currentSettings || {}), max_alerts: count };
  const fillStart = performance.now();
  const drawn = () => new Promise((resolve) => queueMicrotask(resolve));
  for (let i = 0; i < count; i += 1) window.__fake.emit('new-alert', makeAlert());
  await drawn();
  settle();
  const fillMs = performance.now() - fillStart;
  await nextFrame();

  // One alert on a full table: the event handler plus the style and layout it causes.
  const addOne = async (where) => {
    const times = [];
    for (let i = 0; i < samples; i += 1) {
      await nextFrame();
      const t0 = performance.now();
      window.__fake.emit('new-alert', makeAlert());
      await drawn();
      settle();
      times.push(performance.now() - t0);
    }
    return { where, ...stats(times) };
  };

  // The time from the event to the end of the next frame, painting included.
  const addOneFrame = async () => {
    const times = [];
    for (let i = 0; i < samples; i += 1) {
      await nextFrame();
      const t0 = performance.now();
      window.__fake.emit('new-alert', makeAlert());
      await nextFrame();
      times.push(performance.now() - t0);
    }
    return stats(times);
  };

  const redraw = async (name, change) => {
    const times = [];
    for (let i = 0; i < Math.max(5, samples / 4); i += 1) {
      await nextFrame();
      const t0 = performance.now();
      change(i);
      m.renderAlerts();
      settle();
      times.push(performance.now() - t0);
    }
    return { name, ...stats(times) };
  };

  // The same two frames with nothing added: what the frame costs anyway.
  const idleFrame = async () => {
    const times = [];
    for (let i = 0; i < samples; i += 1) {
      await nextFrame();
      const t0 = performance.now();
      await nextFrame();
      times.push(performance.now() - t0);
    }
    return stats(times);
  };

  // From a control's click to the end of the next frame: the frame's callbacks, style, layout
  // and paint run before a task queued from its animation callback.
  const frameEnd = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const control = async (click) => {
    const times = [];
    for (let i = 0; i < Math.max(10, samples / 2); i += 1) {
      await frameEnd();
      const t0 = performance.now();
      click(i);
      await frameEnd();
      times.push(performance.now() - t0);
    }
    return stats(times);
  };
  const controls = async () => {
    const idle = await control(() => {});
    const filter = await control(() => document.getElementById('filter-tier-c').click());
    const headers = [...document.querySelectorAll('th.sortable')];
    const sort = await control((i) => headers[i % headers.length].click());
    headers.find((th) => th.dataset.sort === 'time').click();
    if (m.state.sortDirection !== 'desc') headers.find((th) => th.dataset.sort === 'time').click();
    const items = () => document.querySelectorAll('#symbol-list .symbol-item');
    const select = await control((i) => items()[(i * 37) % items().length].click());
    document.getElementById('clear-symbols-btn').click();
    if (!m.state.filters.tier_c) document.getElementById('filter-tier-c').click();
    return { idleFrame: idle, filterClick: filter, sortClick: sort, symbolClick: select };
  };

  const results = { count: m.state.alerts.length, rowsInDocument: 0, fillMs: +fillMs.toFixed(1) };
  results.toEndOfNextFrame = await controls();
  results.idleFrame = await idleFrame();
  results.addAtTop = await addOne('scrolled to the top');
  results.addFrameAtTop = await addOneFrame();
  box.scrollTop = box.scrollHeight / 2;
  await nextFrame();
  results.addInMiddle = await addOne('scrolled to the middle');
  box.scrollTop = 0;
  await nextFrame();
  results.filterTierC = await redraw('tier C filter on and off', (i) => {
    m.state.filters.tier_c = i % 2 === 1;
  });
  m.state.filters.tier_c = true;
  const columns = ['symbol', 'price', 'volume', 'float', 'tier', 'type', 'split', 'time'];
  results.sort = await redraw('sort by each column in turn', (i) => {
    m.state.sortColumn = columns[i % columns.length];
    m.state.sortDirection = i % 2 ? 'asc' : 'desc';
  });
  m.state.sortColumn = 'time';
  m.state.sortDirection = 'desc';
  results.grouping = await redraw('grouping on and off', (i) => {
    m.state.groupingEnabled = i % 2 === 0;
  });
  m.state.groupingEnabled = false;
  m.renderAlerts();
  const scrollTimes = [];
  for (let i = 0; i < samples; i += 1) {
    await nextFrame();
    const t0 = performance.now();
    box.scrollTop += box.clientHeight * 0.9;
    box.dispatchEvent(new Event('scroll'));
    settle();
    scrollTimes.push(performance.now() - t0);
  }
  results.scrollPage = stats(scrollTimes);
  results.rowsInDocument = tbody.rows.length;

  if (options.reference) {
    // For comparison: the same alerts as one plain table in place of the windowed one, and one
    // alert's rows inserted at its top.
    const table = document.querySelector('.alert-table');
    const plain = document.createElement('tbody');
    for (const alert of m.state.alerts) plain.append(...m.createAlertRows(alert, false));
    table.replaceChild(plain, tbody);
    settle();
    await nextFrame();
    const times = [];
    for (let i = 0; i < Math.max(5, samples / 4); i += 1) {
      await nextFrame();
      const t0 = performance.now();
      plain.prepend(...m.createAlertRows(makeAlert(), true));
      plain.getBoundingClientRect();
      times.push(performance.now() - t0);
    }
    results.plainTableAddAtTop = { rows: plain.rows.length, ...stats(times) };
    table.replaceChild(tbody, plain);
  }
  return results;
}
