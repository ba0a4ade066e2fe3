// Events come in batches, one task each: the page must end up showing what it shows after the same
// events one by one, drawing the table once per batch, with one highlight timer per batch, and it
// must count "new-alert" events the shell left out while the table is paused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';
import { makeArticle } from '../lib/panes.mjs';
import { countLayoutReads } from '../lib/layout-reads.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const withSettings = (settings) => ({ get_settings: { value: { ...kDefaultSettings, ...settings } } });

const kTypes = ['hod_break', 'lod_break', 'volume_acceleration', 'top_reversal', 'bottom_reversal', 'squeeze',
  'micro_squeeze', 'halt'];

// The i-th alert of a varied feed: few symbols, so counts add up; every type, tier and float band.
function feedAlert(i) {
  return makeAlert({
    symbol: ['AAPL', 'AMD', 'TSLA', 'NVDA', 'GME', 'PLTR', 'SOFI'][(i * 5) % 7],
    alert_type: kTypes[i % kTypes.length],
    tier_display: 'ABC'[i % 3],
    price: 1 + i / 4,
    float_shares: [500_000, 8_000_000, 25_000_000, null][i % 4],
    timestamp: `2025-03-14T10:${String(i % 60).padStart(2, '0')}:00-04:00`,
  });
}

const alertEvents = (from, to) => Array.from({ length: to - from }, (_, k) => ['new-alert', feedAlert(from + k)]);

// A news context holds the articles of its look-back window: a later one of the same symbol
// holds the earlier one's articles too (`articles` of them, the newest last).
const newsContext = (symbol, { articles = 1, breaking = true } = {}) => ['news-context', {
  symbol,
  has_breaking_news: breaking,
  timestamp: '2025-03-14T10:29:00-04:00',
  keywords: ['FDA'],
  news_sentiment: 0.8,
  articles: Array.from({ length: articles }, (_, k) => ({
    provider: 'BZ',
    article_id: k === 0 ? `ctx-${symbol}` : `ctx-${symbol}-${k}`,
    headline: `${symbol} wins ${'again '.repeat(k)}`.trim(),
    article_time: `2025-03-14T10:${String(20 + k).padStart(2, '0')}:00-04:00`,
  })),
}];

// What the page shows of its lists, and the lists themselves.
function snapshot(v) {
  return v.page.evaluate(async () => {
    const { state } = await import('/store.js');
    const items = (selector) => [...document.querySelectorAll(selector)].map((n) => `${n.className}|${n.textContent}`);
    const pause = document.getElementById('pause-btn');
    const banner = document.getElementById('active-filter-banner');
    // Rows beyond the view are drawn ahead by estimated heights, which depend on what was measured
    // before; the rows in view are what the user sees.
    const box = document.getElementById('table-container').getBoundingClientRect();
    const inView = (tr) => {
      const r = tr.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    };
    return {
      rows: [...document.querySelectorAll('#alert-tbody tr:not(.table-spacer)')].filter(inView)
        .map((tr) => `${tr.className}|${[...tr.cells].map((td) => td.textContent).join('|')}`),
      counters: [...document.querySelectorAll('[id^="stat-"]')].map((n) => `${n.id}=${n.textContent}`),
      symbols: items('#symbol-list .symbol-item'),
      banner: banner.classList.contains('hidden') ? 'hidden' : document.getElementById('filter-banner-text').textContent,
      pause: `${pause.className}|${pause.textContent}`,
      news: items('#news-list .news-item'),
      patterns: items('#pattern-list .pattern-item'),
      alerts: state.alerts.map((a) => `${a.symbol}:${a.alert_type}:${a.has_breaking_news === true}`),
      held: state.pausedAlerts.map((a) => `${a.symbol}:${a.alert_type}`),
    };
  });
}

describe('a batch of events', () => {
  test('shows the same as its events delivered one by one', async () => {
    const cases = [
      { name: 'alerts beyond the view' , events: alertEvents(0, 30) },
      { name: 'more alerts than the cap', answers: withSettings({ max_alerts: 10 }), events: alertEvents(0, 25) },
      { name: 'on top of a loaded list', answers: { get_alerts: { value: alertEvents(100, 110).map((e) => e[1]) } },
        events: alertEvents(0, 12) },
      { name: 'grouped', prepare: (v) => v.page.click('#group-alerts'), events: alertEvents(0, 20) },
      { name: 'sorted by symbol', prepare: (v) => v.page.click('th[data-sort="symbol"]'), events: alertEvents(0, 12) },
      { name: 'float limit with its banner', answers: withSettings({ max_float_filter: 10_000_000 }),
        events: alertEvents(0, 16) },
      { name: 'a symbol selected', answers: { get_alerts: { value: [feedAlert(0)] } },
        prepare: (v) => v.page.click('#symbol-list .symbol-item'), events: alertEvents(1, 20) },
      { name: 'paused', answers: withSettings({ max_alerts: 8 }), prepare: (v) => v.page.click('#pause-btn'),
        events: alertEvents(0, 20) },
      {
        name: 'news context, news and patterns among the alerts',
        events: [
          ...alertEvents(0, 6), newsContext('AAPL'), ['new-news', makeArticle({ article_id: 'n1' })],
          ...alertEvents(6, 10), ['new-pattern', { symbol: 'AMD', direction: 'long', tier: 'a', pattern_type: 'bull_flag',
            entry_price: 3, timestamp: '2025-03-14T10:29:00-04:00' }],
          ['new-news', makeArticle({ article_id: 'n2', headline: 'Second' })], newsContext('TSLA'), ...alertEvents(10, 14),
        ],
      },
    ];
    for (const c of cases) {
      const one = await h.open({ answers: c.answers });
      const all = await h.open({ answers: c.answers });
      try {
        if (c.prepare) await Promise.all([c.prepare(one), c.prepare(all)]);
        await one.emitEach(c.events);
        await all.emitBatch({ skipped: {}, events: c.events });
        // The figures of both are written once the stream's interval is up.
        await Promise.all([one.settleFigures(), all.settleFigures()]);
        const expected = await snapshot(one);
        assert.deepEqual(await snapshot(all), expected, c.name);
        assert.ok(expected.alerts.length + expected.held.length > 0, `${c.name}: the case shows something`);
        assert.deepEqual(one.errors.concat(all.errors), [], c.name);
      } finally {
        await one.close();
        await all.close();
      }
    }
  });

  test('marks the alerts that came before a news context of their symbol in the same batch', async () => {
    const v = await h.open();
    try {
      await v.emitBatch({
        skipped: {},
        events: [
          ['new-alert', makeAlert({ symbol: 'NEWS', price: 1 })],
          ['new-alert', makeAlert({ symbol: 'CALM', price: 2 })],
          newsContext('NEWS'),
          ['new-alert', makeAlert({ symbol: 'NEWS', price: 3 })],
        ],
      });
      const marked = await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
        .map((tr) => `${tr.cells[3].textContent.split(' ')[0]}:${tr.cells[2].classList.contains('has-breaking-news')}`));
      assert.deepEqual(marked, ['$3.00:true', '$2.00:false', '$1.00:true']);
      assert.equal(await v.page.locator('#alert-tbody .news-headline-cell').count(), 2);
    } finally {
      await v.close();
    }
  });

  // A read of the layout between a batch's writes makes the engine lay the table out for it and
  // again for the frame. Every layout getter counts while a batch is handled and drawn.
  test('reads no layout while adding alerts', async () => {
    const cases = [
      { name: 'at the top' },
      { name: 'scrolled down', scroll: 2000 },
      { name: 'at the cap', answers: withSettings({ max_alerts: 120 }) },
      { name: 'sorted by symbol', prepare: (v) => v.page.click('th[data-sort="symbol"]') },
    ];
    for (const c of cases) {
      const v = await h.open({ answers: c.answers });
      try {
        if (c.prepare) await c.prepare(v);
        await v.emitBatch({ skipped: {}, events: alertEvents(0, 100) });
        await v.page.evaluate((scroll) => {
          const box = document.getElementById('table-container');
          box.scrollTop = scroll;
          box.dispatchEvent(new Event('scroll'));
        }, c.scroll ?? 0);
        await countLayoutReads(v);
        let from = 100;
        for (const size of [1, 25, 400]) {
          const reads = await v.page.evaluate(async (events) => {
            window.__reads = [];
            window.__counting = true;
            // Resolves once the bridge has handled the batch, after the batch's drawing.
            await window.__fake.emitBatch({ skipped: {}, events });
            window.__counting = false;
            return window.__reads;
          }, alertEvents(from, from + size));
          from += size;
          assert.deepEqual(reads, [], `${c.name}, ${size} alerts`);
        }
        await v.settleFigures();
        assert.equal(await v.text('#stat-total-count'), c.answers ? '120' : '526', c.name);
        assert.deepEqual(v.errors, [], c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('sets one highlight timer and highlights only the rows in view, also after a scroll', async () => {
    const v = await h.open();
    try {
      await v.page.evaluate(() => {
        const set = window.setTimeout;
        window.__highlightTimers = 0;
        window.setTimeout = (fn, ms, ...rest) => {
          if (ms === 1000) window.__highlightTimers += 1;
          return set(fn, ms, ...rest);
        };
      });
      await v.emitBatch({
        skipped: {},
        events: [...alertEvents(0, 40), ['new-news', makeArticle({ article_id: 'a' })],
          ['new-news', makeArticle({ article_id: 'b' })],
          ['new-pattern', { symbol: 'AMD', direction: 'long', tier: 'a', pattern_type: 'x', entry_price: 1 }],
          ['new-pattern', { symbol: 'GME', direction: 'short', tier: 'b', pattern_type: 'y', entry_price: 2 }]],
      });
      // One each for the table, the news pane and the pattern pane.
      assert.equal(await v.page.evaluate(() => window.__highlightTimers), 3);
      const flash = await v.page.evaluate(() => {
        const box = document.getElementById('table-container').getBoundingClientRect();
        const rows = [...document.querySelectorAll('#alert-tbody tr.alert-row-1')];
        const inView = (tr) => {
          const r = tr.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        };
        return {
          inView: rows.filter(inView).map((tr) => tr.classList.contains('new-row')),
          outOfView: rows.filter((tr) => !inView(tr)).map((tr) => tr.classList.contains('new-row')),
          news: document.querySelectorAll('#news-list .new-row').length,
          patterns: document.querySelectorAll('#pattern-list .new-row').length,
        };
      });
      assert.ok(flash.inView.length > 0 && flash.inView.every(Boolean), JSON.stringify(flash.inView));
      assert.ok(flash.outOfView.length > 0 && !flash.outOfView.some(Boolean), JSON.stringify(flash.outOfView));
      assert.equal(flash.news, 1);
      assert.equal(flash.patterns, 1);
      // Scrolled out within its second, a highlighted row stops flashing; one still in view goes on.
      const scrolled = await v.page.evaluate(() => {
        const box = document.getElementById('table-container');
        box.scrollTop = 150;
        box.dispatchEvent(new Event('scroll'));
        const top = box.getBoundingClientRect().top;
        const rows = [...document.querySelectorAll('#alert-tbody tr.alert-row-1')];
        const flashing = (tr) => tr.classList.contains('new-row');
        return {
          above: rows.filter((tr) => tr.getBoundingClientRect().bottom <= top).map(flashing),
          inView: rows.filter((tr) => tr.getBoundingClientRect().bottom > top).slice(0, 2).map(flashing),
        };
      });
      assert.ok(scrolled.above.length > 0 && !scrolled.above.some(Boolean), JSON.stringify(scrolled));
      assert.deepEqual(scrolled.inView, [true, true]);
      await v.page.clock.runFor(1000);
      assert.equal(await v.page.locator('.new-row').count(), 0);
    } finally {
      await v.close();
    }
  });

  // A batch that comes while the rows of the last one still flash is highlighted without fading;
  // once the highlights have gone, the next batch fades again.
  test('holds the highlight steady while alerts come faster than it lasts', async () => {
    const v = await h.open();
    try {
      const top = () => v.page.evaluate(() => {
        const tr = document.querySelector('#alert-tbody tr.alert-row-1');
        return { highlighted: tr.classList.contains('new-row'), step: tr.dataset.flash ?? null,
          image: getComputedStyle(tr).backgroundImage };
      });
      const full = 'linear-gradient(rgba(59, 130, 246, 0.3), rgba(59, 130, 246, 0.3))';
      await v.emitBatch({ skipped: {}, events: alertEvents(0, 2) });
      assert.deepEqual(await top(), { highlighted: true, step: '0', image: full });
      await v.page.clock.runFor(300);
      await v.emitBatch({ skipped: {}, events: alertEvents(2, 4) });
      assert.deepEqual(await top(), { highlighted: true, step: null, image: full });
      // Held: the fading rows' steps go on, the held ones keep the first colour.
      await v.page.clock.runFor(500);
      assert.deepEqual(await top(), { highlighted: true, step: null, image: full });
      await v.page.clock.runFor(500);
      assert.equal(await v.page.locator('#alert-tbody .new-row, #alert-tbody [data-flash]').count(), 0);
      await v.emitBatch({ skipped: {}, events: alertEvents(4, 5) });
      assert.deepEqual(await top(), { highlighted: true, step: '0', image: full });
    } finally {
      await v.close();
    }
  });

  // A timer that falls due within 150 ms of a batch goes off with the batch's drawing, before its
  // rows go in, so that on a steady feed no clearing draws a frame of its own; batches that close
  // together are a stream, whose rows hold the highlight even right after such a clearing.
  test('clears a highlight about to end with the next batch, and a stream stays steady', async () => {
    const v = await h.open();
    try {
      const highlights = () => v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
        .map((tr) => {
          if (!tr.classList.contains('new-row')) return '-';
          return tr.dataset.flash === undefined ? 'steady' : 'flash';
        }));
      await v.emitBatch({ skipped: {}, events: alertEvents(0, 1) }); // t = 0, due at 1000
      await v.page.clock.runFor(800);
      await v.emitBatch({ skipped: {}, events: alertEvents(1, 2) }); // t = 800, due at 1800
      assert.deepEqual(await highlights(), ['steady', 'flash']);
      await v.page.clock.runFor(100);
      // t = 900: the first timer is 100 ms away, so it goes now and clears both; 100 ms after the
      // last batch, the new row is part of a stream.
      await v.emitBatch({ skipped: {}, events: alertEvents(2, 3) }); // due at 1900
      assert.deepEqual(await highlights(), ['steady', '-', '-']);
      // Removing the held highlight starts no fade (the rows' background transition).
      await v.page.clock.runFor(999);
      assert.deepEqual(await highlights(), ['-', '-', '-']);
      assert.equal(await v.page.evaluate(() => document.querySelector('#alert-tbody tr').getAnimations().length), 0);
      // Alone, a batch keeps its full second: no batch comes to take its timer's place.
      await v.page.clock.runFor(2000);
      await v.emitBatch({ skipped: {}, events: alertEvents(3, 4) });
      await v.page.clock.runFor(999);
      assert.deepEqual((await highlights())[0], 'flash');
      await v.page.clock.runFor(1);
      assert.deepEqual((await highlights())[0], '-');
    } finally {
      await v.close();
    }
  });
});

describe('the request for the next batch', () => {
  test('goes out once a batch is applied; a batch that comes before the frame is the next frame\'s', async () => {
    const v = await h.open();
    try {
      await v.emitBatch({ events: alertEvents(0, 3) });
      const seen = await v.page.evaluate(async (events) => {
        const { state } = await import('/store.js');
        const fake = window.__fake;
        const tasks = new MessageChannel();
        const nextTask = () => new Promise((resolve) => {
          tasks.port1.onmessage = () => resolve();
          tasks.port2.postMessage(null);
        });
        const microtasks = async () => {
          for (let i = 0; i < 100; i += 1) await Promise.resolve();
        };
        const asked = fake.pullWaiting();
        fake.answerPull({ events });
        for (let i = 0; i < 5; i += 1) await nextTask();
        const beforeFrame = state.alerts.length;
        // The frame that shows the batch before: it lays out that batch alone.
        fake.beginFrame();
        await microtasks();
        const firstFrame = state.alerts.length;
        // The frame after it takes the waiting batch in its callbacks, before any other task.
        let taskRan = false;
        tasks.port1.onmessage = () => { taskRan = true; };
        tasks.port2.postMessage(null);
        fake.beginFrame();
        await microtasks();
        return { asked, beforeFrame, firstFrame, nextFrame: state.alerts.length, taskRan };
      }, alertEvents(3, 5));
      assert.deepEqual(seen, { asked: true, beforeFrame: 3, firstFrame: 3, nextFrame: 5, taskRan: false });
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });
});

describe('left-out alerts and the pause', () => {
  const pauseText = (v) => v.text('#pause-btn');

  test('the Pause button counts left-out alerts only while paused', async () => {
    const cases = [
      { name: 'paused', pause: true, skipped: { 'new-alert': 5 }, label: 'Resume (8)', shownAfterResume: 3 },
      { name: 'running', pause: false, skipped: { 'new-alert': 5 }, label: 'Pause', shownAfterResume: 3 },
      { name: 'paused, left-out tones', pause: true, skipped: { 'audio-alert': 4 }, label: 'Resume (3)', shownAfterResume: 3 },
      { name: 'paused, several names', pause: true, skipped: { 'new-alert': 1200, 'audio-alert': 7 }, label: 'Resume (1203)',
        shownAfterResume: 3 },
    ];
    for (const c of cases) {
      const v = await h.open();
      try {
        if (c.pause) await v.page.click('#pause-btn');
        await v.emitBatch({ skipped: c.skipped, events: alertEvents(0, 3) });
        assert.equal(await pauseText(v), c.label, c.name);
        if (c.pause) {
          assert.equal(await v.text('#stat-total-count'), '0', c.name);
          await v.page.click('#pause-btn');
        }
        assert.equal(await pauseText(v), 'Pause', c.name);
        assert.equal(await v.text('#stat-total-count'), String(c.shownAfterResume), c.name);
        assert.equal(await v.page.locator('#alert-tbody tr.alert-row-1').count(), c.shownAfterResume, c.name);
        // The count starts afresh at the next pause.
        await v.page.click('#pause-btn');
        assert.equal(await pauseText(v), 'Resume (0)', c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('held-back alerts beyond the cap are only counted, and a resume shows the newest', async () => {
    const v = await h.open({ answers: withSettings({ max_alerts: 10 }) });
    try {
      await v.emitBatch({ skipped: {}, events: alertEvents(0, 4) });
      await v.page.click('#pause-btn');
      for (const [from, to] of [[4, 14], [14, 24], [24, 29]]) await v.emitBatch({ skipped: {}, events: alertEvents(from, to) });
      assert.equal(await pauseText(v), 'Resume (25)');
      assert.equal(await v.page.evaluate(async () => (await import('/store.js')).state.pausedAlerts.length), 10);
      await v.page.click('#pause-btn');
      const expected = alertEvents(19, 29).map((e) => `${e[1].symbol}:${e[1].alert_type}`).reverse();
      assert.deepEqual((await snapshot(v)).alerts.map((a) => a.replace(/:false$/, '')), expected);
      assert.equal(await v.text('#stat-total-count'), '10');
      assert.equal(await v.page.locator('#alert-tbody tr.alert-row-1').first().locator('td.price').textContent(),
        `$${(1 + 28 / 4).toFixed(2)} +12.3%`);
    } finally {
      await v.close();
    }
  });

  test('Clear ends the pause and forgets the left-out count', async () => {
    const v = await h.open();
    try {
      await v.page.click('#pause-btn');
      await v.emitBatch({ skipped: { 'new-alert': 9 }, events: alertEvents(0, 2) });
      assert.equal(await pauseText(v), 'Resume (11)');
      await v.page.click('#clear-btn');
      await v.waitFor(() => document.getElementById('pause-btn').textContent === 'Pause', undefined, { what: 'clear' });
      await v.page.click('#pause-btn');
      assert.equal(await pauseText(v), 'Resume (0)');
    } finally {
      await v.close();
    }
  });
});

// How many later events of the same name make an event redundant to a page that fell behind, as
// the native side's page events say (a badge shows its latest state, a sound the newest, a list
// capped at k items drops an item once k newer ones have come; the alert list's limit is the
// larger of the settings' cap and the page's own 1000).
const kKeepLatest = {
  'new-alert': 1000,
  'audio-alert': 1,
  'connection-status': 1,
  'news-connection-status': 1,
  'pattern-connection-status': 1,
  'new-news': 200,
  'new-pattern': 100,
  // The latest of a symbol's contexts with breaking news, and of those without.
  'news-context': 1,
};
// Events of these names fold only with later ones of the same key.
const kFoldKey = {
  'news-context': (payload) => `${payload.symbol}\n${payload.has_breaking_news ? 1 : 0}`,
};

// The batch the shell hands a page that fell behind a backlog: the events it leaves out counted
// per name, the others in emission order.
function collapse(events) {
  const later = new Map();
  const skipped = {};
  const kept = [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const [name, payload] = events[i];
    const keep = kKeepLatest[name] ?? 0;
    if (keep > 0) {
      const lane = `${name}\n${kFoldKey[name]?.(payload) ?? ''}`;
      const behind = later.get(lane) ?? 0;
      later.set(lane, behind + 1);
      if (behind >= keep) {
        skipped[name] = (skipped[name] ?? 0) + 1;
        continue;
      }
    }
    kept.push(events[i]);
  }
  return { skipped, events: kept.reverse() };
}

// A backlog of every event name the shell may leave out of it, with the feed badges going up and
// down and news contexts among them.
function backlog() {
  const events = [];
  for (let i = 0; i < 1150; i += 1) {
    events.push(['new-alert', feedAlert(i)]);
    if (i % 9 === 0) events.push(['audio-alert', null]);
    if (i % 4 === 0) {
      events.push(['new-news', makeArticle({ article_id: `b${i}`, headline: `Story ${i}`, symbols: [feedAlert(i).symbol] })]);
    }
    if (i % 8 === 0) {
      events.push(['new-pattern', { symbol: feedAlert(i).symbol, direction: 'long', tier: 'a', pattern_type: `p${i}`,
        entry_price: i, timestamp: '2025-03-14T10:29:00-04:00' }]);
    }
    if (i % 97 === 0) {
      events.push(['connection-status', i % 2 ? { connected: false } : { connected: true, protocol: 'QUIC' }]);
      events.push(['news-connection-status', i % 3 === 0]);
      events.push(['pattern-connection-status', i % 5 !== 0]);
    }
    if (i === 1140) events.push(newsContext('TSLA'));
    // After the last NVDA alert and article: its contexts fold to the latest with breaking news,
    // whose articles hold those of the ones before, and the latest without. (Folded, the
    // contract news of the earlier ones comes at the place of the latest.)
    if (i === 1149) {
      events.push(newsContext('AMD', { articles: 2 }), newsContext('NVDA', { articles: 1 }),
        newsContext('NVDA', { articles: 2 }), newsContext('NVDA', { breaking: false }),
        newsContext('NVDA', { articles: 3 }), newsContext('NVDA', { breaking: false }));
    }
  }
  return events;
}

// What the user sees of the page, and the held-back counts of both pauses.
async function visible(v) {
  const shot = await snapshot(v);
  delete shot.held;
  const badges = await v.page.evaluate(() => ['connection-status', 'news-connection-status', 'pattern-connection-status']
    .map((id) => `${document.getElementById(id).className}|${document.getElementById(id).textContent}`));
  return { ...shot, badges, newsPause: await v.text('#pause-news-label') };
}

describe('a backlog the shell collapsed', () => {
  test('leaves the page as the whole backlog does, paused or not', async () => {
    const events = backlog();
    const collapsed = collapse(events);
    for (const name of Object.keys(kKeepLatest)) {
      assert.ok(collapsed.skipped[name] > 0, `the backlog leaves out some ${name}`);
    }
    const cases = [
      { name: 'running', pause: [] },
      { name: 'alerts paused', pause: ['#pause-btn'] },
      { name: 'news paused', pause: ['#pause-news'] },
      { name: 'both paused', pause: ['#pause-btn', '#pause-news'] },
    ];
    for (const c of cases) {
      const whole = await h.open({ answers: withSettings({ max_alerts: 10 }) });
      const cut = await h.open({ answers: withSettings({ max_alerts: 10 }) });
      try {
        for (const v of [whole, cut]) {
          await v.emitBatch({ skipped: {}, events: alertEvents(5000, 5003) });
          await v.emit('new-news', makeArticle({ article_id: 'before' }));
          for (const selector of c.pause) await v.page.click(selector);
        }
        await whole.emitBatch({ skipped: {}, events });
        await cut.emitBatch(collapsed);
        const expected = await visible(whole);
        assert.deepEqual(await visible(cut), expected, c.name);
        for (const v of [whole, cut]) for (const selector of c.pause) await v.page.click(selector);
        const resumed = await visible(whole);
        assert.deepEqual(await visible(cut), resumed, `${c.name}, resumed`);
        assert.equal(resumed.alerts.length, 10, c.name);
        assert.equal(resumed.news.length, 200, c.name);
        assert.equal(resumed.patterns.length, 100, c.name);
        assert.deepEqual(whole.errors.concat(cut.errors), [], c.name);
      } finally {
        await whole.close();
        await cut.close();
      }
    }
  });
});
