// The alert table's window of drawn rows: whatever the rows' heights, the drawn rows cover the
// view and its margins after each batch's frame; a news context redraws only the rows of its
// symbol, in place, reading no layout; and nothing of an alert the cap dropped stays behind.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';
import { countLayoutReads } from '../lib/layout-reads.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const withSettings = (settings) => ({ get_settings: { value: { ...kDefaultSettings, ...settings } } });

// Rows of any height: the test's style sheet makes the second row of a tier "T" alert as high as
// a details text wrapping in the narrow details column once made it (1,739 px in the window).
const kTallStyle = 'tr.tier-t.alert-row-2 > td.details { height: 1700px; }';

// Each alert has a price of its own, which tells its rows apart.
const short = (n) => makeAlert({ symbol: `S${n % 7}`, price: n, details: 'New high' });
const tall = (n) => makeAlert({ symbol: `T${n % 3}`, price: n, tier_display: 'T' });
// The tallest a real alert gets: long details, three keywords and more, a long headline.
const wordy = (n) => makeAlert({
  symbol: `W${n % 3}`, price: n, details: 'Breaks out above the range of the last sessions '.repeat(80),
  has_breaking_news: true, news_headline: `${'Headline '.repeat(20)}`.slice(0, 130),
  breaking_news_keywords: ['Prediction Market', 'Crypto', 'Merger', 'Offering', 'FDA'],
  reversal_signals: [],
});

// Delivers one batch and resolves after the frame that lays its rows out, with what the page
// read of the layout while it handled and drew the batch, and with the table as it stands at the
// end of that frame's ResizeObserver callbacks (the table's own comes first, being older): the
// spacers that reach into the view or its margins, one view height above and below, and the
// prices of the alerts whose first row is in view, top to bottom.
function deliver(v, events) {
  return v.page.evaluate((batch) => new Promise((resolve) => {
    window.__reads = [];
    window.__counting = true;
    window.__fake.emitBatch({ skipped: {}, events: batch });
    queueMicrotask(() => {
      window.__counting = false;
      const reads = window.__reads;
      const first = document.querySelector('#alert-tbody tr:not(.table-spacer)');
      const observer = new ResizeObserver(() => {
        observer.disconnect();
        const box = document.getElementById('table-container');
        const view = box.getBoundingClientRect();
        const height = box.clientHeight;
        const intruding = [...document.querySelectorAll('#alert-tbody tr.table-spacer')]
          .filter((tr) => tr.style.display !== 'none')
          .map((tr) => tr.getBoundingClientRect())
          .filter((r) => r.height > 0 && r.bottom > view.top - height + 1 && r.top < view.top + 2 * height - 1)
          .map((r) => `${Math.round(r.top - view.top)}..${Math.round(r.bottom - view.top)}`);
        const inView = [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
          .filter((tr) => {
            const r = tr.getBoundingClientRect();
            return r.bottom > view.top && r.top < view.top + height;
          })
          .map((tr) => Number(tr.cells[3].textContent.split(' ')[0].slice(1)));
        resolve({ reads, intruding, inView, height });
      });
      observer.observe(first);
    });
  }), events);
}

const one = (make, from, count) => Array.from({ length: count }, (_, k) => [['new-alert', make(from + k)]]);

describe('the drawn rows', () => {
  // Each batch holds one or more alerts; `fill` goes in before, `scroll` scrolls the table then.
  // The tall rows come first, among the short ones and last at three widths; the other cases at
  // the window's own.
  const cases = [
    { name: 'tall first', batches: [[['new-alert', tall(0)]], ...one(short, 1, 8)] },
    { name: 'tall among short', batches: [...one(short, 0, 4), [['new-alert', tall(4)]], ...one(short, 5, 4)] },
    { name: 'tall last', batches: [...one(short, 0, 8), [['new-alert', tall(8)]]] },
  ].flatMap((c) => [1200, 1000, 900].map((width) => ({ ...c, width }))).concat([
    { name: 'tall and short in one batch', width: 1200,
      batches: [[0, 1, 2, 3, 4].map((n) => ['new-alert', n % 2 ? tall(n) : short(n)]), ...one(short, 5, 4)] },
    { name: 'long details first', width: 900, batches: [[['new-alert', wordy(0)]], ...one(short, 1, 6), ...one(wordy, 7, 3)] },
    { name: 'scrolled down, tall among short', width: 1200, fill: 80, scroll: 1500,
      batches: [...one(short, 100, 3), [['new-alert', tall(103)]], ...one(short, 104, 3)] },
  ]);

  test('cover the view and its margins after every batch, whatever the heights', async () => {
    for (const c of cases) {
      const what = `${c.name} at ${c.width} px`;
      const v = await h.open({ viewport: { width: c.width, height: 800 } });
      try {
        await v.page.addStyleTag({ content: kTallStyle });
        if (c.fill) {
          await deliver(v, Array.from({ length: c.fill }, (_, n) => ['new-alert', n % 9 === 4 ? tall(1000 + n) : short(1000 + n)]));
          await v.page.evaluate((top) => {
            const box = document.getElementById('table-container');
            box.scrollTop = top;
            box.dispatchEvent(new Event('scroll'));
          }, c.scroll);
        }
        await countLayoutReads(v);
        const shown = [];
        for (const [i, events] of c.batches.entries()) {
          const seen = await deliver(v, events);
          shown.unshift(...events.map(([, alert]) => alert.price).reverse());
          assert.deepEqual(seen.reads, [], `${what}, batch ${i}: layout read while drawing`);
          assert.deepEqual(seen.intruding, [], `${what}, batch ${i}: spacers in the view or its margins`);
          if (!c.scroll) {
            // At the top: the newest alerts, in order; the spacers keeping out of the view, as
            // many as fit.
            assert.ok(seen.inView.length > 0, `${what}, batch ${i}: nothing on screen`);
            assert.deepEqual(seen.inView, shown.slice(0, seen.inView.length), `${what}, batch ${i}`);
          }
        }
        assert.deepEqual(v.errors, [], what);
      } finally {
        await v.close();
      }
    }
  });

  test('one alert never fills the view: its details end in an ellipsis, whole in the tooltip', async () => {
    const v = await h.open({ viewport: { width: 900, height: 800 } });
    try {
      const text = 'Breaks out above the range of the last sessions on rising volume. '.repeat(60);
      await v.emit('new-alert', wordy(0));
      await v.emit('new-alert', makeAlert({ price: 1, alert_type: 'squeeze', alert_type_code: 'S', details: text }));
      const seen = await v.page.evaluate(() => {
        const view = document.getElementById('table-container').clientHeight;
        return [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((row1) => {
          let bottom = row1.getBoundingClientRect().bottom;
          for (let tr = row1.nextElementSibling; tr && !tr.classList.contains('alert-row-1') &&
            !tr.classList.contains('table-spacer'); tr = tr.nextElementSibling) bottom = tr.getBoundingClientRect().bottom;
          const cell = row1.nextElementSibling.querySelector('td.details');
          const lines = cell.firstElementChild;
          const lineHeight = parseFloat(getComputedStyle(lines).lineHeight);
          return {
            share: (bottom - row1.getBoundingClientRect().top) / view,
            lines: Math.round(lines.getBoundingClientRect().height / lineHeight),
            cut: lines.scrollHeight > lines.clientHeight + 1,
            clamp: getComputedStyle(lines).webkitLineClamp,
            title: cell.title,
          };
        });
      });
      for (const alert of seen) {
        assert.ok(alert.share <= 1 / 3, `an alert takes ${alert.share.toFixed(2)} of the view`);
        assert.equal(alert.lines, 3);
        assert.ok(alert.cut);
        assert.equal(alert.clamp, '3');
      }
      assert.equal(seen[0].title, text);
    } finally {
      await v.close();
    }
  });
});

describe('a news context', () => {
  const kSymbols = ['AAPL', 'AMD', 'GME', 'NVDA', 'PLTR', 'SOFI', 'TSLA', 'ZM'];
  const listed = (n) => makeAlert({ symbol: kSymbols[n % kSymbols.length], price: n, details: `Alert ${n}` });
  const context = (symbol) => ['news-context', {
    symbol, has_breaking_news: true, timestamp: '2025-03-14T14:29:00Z', keywords: ['FDA', 'AI'],
    news_sentiment: 0.9, lookback_minutes: 60,
    articles: [{ provider: 'BZ', article_id: `ctx-${symbol}`, headline: `${symbol} wins approval`,
      article_time: '2025-03-14T14:28:00Z', matched_keywords: ['FDA'] }],
  }];

  // Each row of the table body: the node it is (an expando number given before the context),
  // the symbol of its alert, whether it is in view, and what it shows.
  const rowsNow = (v) => v.page.evaluate(() => {
    const view = document.getElementById('table-container').getBoundingClientRect();
    let symbol = null;
    return [...document.querySelectorAll('#alert-tbody tr:not(.table-spacer)')].map((tr) => {
      const first = tr.classList.contains('alert-row-1');
      if (first) symbol = tr.cells[2].firstChild.textContent;
      const r = tr.getBoundingClientRect();
      return { node: tr.__n ?? null, symbol, inView: r.bottom > view.top && r.top < view.bottom,
        breaking: first ? tr.cells[2].classList.contains('has-breaking-news') : null,
        cls: tr.className.replace(/ new-row/, '') };
    });
  });

  const cases = [
    { name: 'in view, sorted by symbol with a new alert on top', symbol: 'ZM', sort: 'symbol', top: 'AAA' },
    { name: 'in view, newest first', symbol: 'AMD' },
    { name: 'grouped', symbol: 'NVDA', group: true },
    { name: 'out of view', symbol: 'OLD', scrolledPast: true },
  ];

  test('redraws only the rows of its symbol, where they stand, reading no layout', async () => {
    for (const c of cases) {
      const v = await h.open({ answers: withSettings({ max_alerts: 200 }) });
      try {
        const events = Array.from({ length: 60 }, (_, n) => ['new-alert', listed(n)]);
        // The alerts of OLD are the oldest: far below the drawn rows.
        if (c.scrolledPast) events.unshift(['new-alert', makeAlert({ symbol: 'OLD', price: 999 })]);
        await deliver(v, events);
        if (c.sort) await v.page.click(`th[data-sort="${c.sort}"]`);
        if (c.group) await v.page.click('#group-alerts');
        if (c.top) await deliver(v, [['new-alert', makeAlert({ symbol: c.top, price: 500 })]]);
        await v.page.clock.runFor(1500);
        await v.page.evaluate(() => document.querySelectorAll('#alert-tbody tr').forEach((tr, i) => { tr.__n = i; }));
        const before = await rowsNow(v);
        await countLayoutReads(v);
        const seen = await deliver(v, [context(c.symbol)]);
        assert.deepEqual(seen.reads, [], `${c.name}: layout read`);
        const after = await rowsNow(v);
        // Every other alert's rows in view are the nodes they were, in the order they had.
        const others = (rows) => rows.filter((r) => r.symbol !== c.symbol && r.inView).map((r) => r.node);
        const kept = others(after);
        assert.ok(kept.every((n) => n !== null), `${c.name}: other rows drawn again`);
        assert.deepEqual(kept, others(before).filter((n) => kept.includes(n)), c.name);
        assert.ok(kept.length >= Math.min(4, others(before).length), c.name);
        // Drawn without reading the layout, the window may reach a little further below the view.
        const marked = after.filter((r) => r.symbol === c.symbol && r.inView);
        if (c.scrolledPast) {
          assert.deepEqual(marked, [], c.name);
          assert.deepEqual(after.filter((r) => r.inView), before.filter((r) => r.inView), c.name);
          continue;
        }
        assert.ok(marked.length > 0, `${c.name}: the symbol has rows in view`);
        for (const row of marked) {
          assert.equal(row.node, null, `${c.name}: drawn again`);
          if (row.cls.includes('alert-row-1')) assert.equal(row.breaking, true, c.name);
        }
        // No re-sort: the alerts stand in the order they had, the newest on top included.
        const order = (rows) => rows.filter((r) => r.inView && r.cls.includes('alert-row-1')).map((r) => r.symbol);
        assert.deepEqual(order(after), order(before).slice(0, order(after).length), c.name);
        if (c.top) assert.equal(order(after)[0], c.top, c.name);
        // The headline row joins the symbol's first two, with the keywords.
        assert.ok(after.some((r) => r.symbol === c.symbol && r.cls.includes('alert-row-3')), c.name);
        assert.equal(await v.page.locator('#alert-tbody .news-badge-fda').count() > 0, true, c.name);
        assert.deepEqual(v.errors, [], c.name);
      } finally {
        await v.close();
      }
    }
  });
});

describe('memory', () => {
  // Through the cap many times over, with everything that draws rows on the way: highlights that
  // fade and that are held, rows of every height, scrolling, a sort and back, news contexts.
  test('nothing of an alert the cap dropped stays, neither the alert nor its rows', async () => {
    const v = await h.open({ answers: withSettings({ max_alerts: 40 }) });
    const cdp = await v.context.newCDPSession(v.page);
    try {
      await v.page.addStyleTag({ content: kTallStyle });
      await v.page.evaluate(async () => {
        const { subscribe } = await import('/store.js');
        window.__alive = [];
        subscribe('new-alert', (alert) => window.__alive.push(new WeakRef(alert)));
      });
      const scrollTo = (top) => v.page.evaluate((y) => {
        const box = document.getElementById('table-container');
        box.scrollTop = y;
        box.dispatchEvent(new Event('scroll'));
      }, top);
      let n = 0;
      for (let batch = 0; batch < 60; batch += 1) {
        const events = [];
        for (let k = 0; k < 1 + (batch % 4); k += 1, n += 1) {
          events.push(['new-alert', [short, tall, wordy][n % 5 === 3 ? 1 : n % 7 === 2 ? 2 : 0](n)]);
        }
        if (batch % 6 === 5) {
          events.push(['news-context', { symbol: `S${n % 7}`, has_breaking_news: true, timestamp: '2025-03-14T14:29:00Z',
            keywords: ['FDA'], lookback_minutes: 60,
            articles: [{ provider: 'BZ', article_id: `m${batch}`, headline: 'News', article_time: '2025-03-14T14:28:00Z' }] }]);
        }
        await deliver(v, events);
        if (batch % 10 === 7) {
          // Two drawings with no frame between: the first one's rows leave before being laid out.
          const pushed = Array.from({ length: 30 }, () => ['new-alert', short((n += 1))]);
          await v.page.evaluate(async (more) => {
            window.__fake.emitBatch({ skipped: {}, events: [more[0]] });
            await Promise.resolve();
            window.__fake.emitBatch({ skipped: {}, events: more.slice(1) });
          }, pushed);
        }
        if (batch === 20) await scrollTo(600);
        if (batch === 30) await v.page.click('th[data-sort="price"]');
        if (batch === 35) await v.page.click('th[data-sort="time"]');
        if (batch === 40) await scrollTo(0);
        await v.page.clock.runFor(batch % 3 === 0 ? 1200 : 250);
      }
      await v.page.clock.runFor(2000);
      await deliver(v, [['new-alert', short(n)]]);
      await v.page.clock.runFor(2000);
      await cdp.send('HeapProfiler.collectGarbage');
      const left = await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        const listed = new Set(state.alerts);
        return window.__alive.filter((ref) => {
          const alert = ref.deref();
          return alert !== undefined && !listed.has(alert);
        }).length;
      });
      assert.equal(left, 0, 'alerts the cap dropped are still held');
      // Every table row alive is one the document holds.
      const { result: proto } = await cdp.send('Runtime.evaluate', { expression: 'HTMLTableRowElement.prototype', objectGroup: 'rows' });
      const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.objectId, objectGroup: 'rows' });
      const { result: alive } = await cdp.send('Runtime.callFunctionOn', { objectId: objects.objectId,
        functionDeclaration: 'function () { return this.filter((tr) => !tr.isConnected).length; }', returnByValue: true });
      await cdp.send('Runtime.releaseObjectGroup', { objectGroup: 'rows' });
      assert.equal(alive.value, 0, 'table rows out of the document are still held');
      assert.equal(await v.text('#stat-total-count'), '40');
      assert.deepEqual(v.errors, []);
    } finally {
      await cdp.detach();
      await v.close();
    }
  });
});
