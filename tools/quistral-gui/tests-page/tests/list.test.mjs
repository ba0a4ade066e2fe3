// The page's alert list: adding with the cap and the highlight, pause and resume, the history
// merge, Clear, the empty state, grouped rows and the windowed drawing of a long table.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';
import { makeArticle } from '../lib/panes.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const withCap = (cap) => ({ get_settings: { value: { ...kDefaultSettings, max_alerts: cap } } });

// Symbols of the alerts whose first rows are in the table body, top to bottom.
const shownSymbols = (v) => v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
  .map((tr) => tr.cells[2].firstChild.textContent));

// The CSS ease-out curve, cubic-bezier(0, 0, 0.58, 1), at time fraction x.
function easeOut(x) {
  const at = (s, p1, p2) => 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 50; i += 1) {
    const mid = (low + high) / 2;
    if (at(mid, 0, 0.58) < x) low = mid;
    else high = mid;
  }
  return at(low, 0, 1);
}

const highlighted = (v) => v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1.new-row')]
  .map((tr) => tr.cells[2].firstChild.textContent));

// Scrolls the table to its end and back, collecting every alert drawn on the way.
async function allDrawnSymbols(v) {
  return v.page.evaluate(async () => {
    const box = document.getElementById('table-container');
    const seen = [];
    box.scrollTop = 0;
    for (;;) {
      box.dispatchEvent(new Event('scroll'));
      for (const tr of document.querySelectorAll('#alert-tbody tr.alert-row-1')) {
        const symbol = tr.cells[2].firstChild.textContent;
        if (!seen.includes(symbol)) seen.push(symbol);
      }
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
      box.scrollTop += box.clientHeight;
    }
    box.scrollTop = 0;
    box.dispatchEvent(new Event('scroll'));
    return seen;
  });
}

describe('adding alerts', () => {
  // Figures that change with every alert are written at most every 250 ms, so that a frame of a
  // busy stream repaints little but the table; a quiet stream and the user's own changes get
  // them at once.
  test('counters and symbol counts follow a busy stream at most every 250 ms, a quiet one at once', async () => {
    const v = await h.open();
    try {
      const figures = () => v.page.evaluate(() => [document.getElementById('stat-total-count').textContent,
        [...document.querySelectorAll('#symbol-list .symbol-item')]
          .map((item) => `${item.querySelector('.symbol-name').textContent}:${item.querySelector('.symbol-count').textContent}`)
          .join(' ')]);
      await v.emit('new-alert', makeAlert({ symbol: 'AAA' }));
      assert.deepEqual(await figures(), ['1', 'AAA:1']);
      await v.emit('new-alert', makeAlert({ symbol: 'AAA' }));
      await v.emit('new-alert', makeAlert({ symbol: 'BBB' }));
      // The rows are in at once; the figures wait for their time.
      assert.deepEqual(await shownSymbols(v), ['BBB', 'AAA', 'AAA']);
      assert.deepEqual(await figures(), ['1', 'AAA:1']);
      await v.page.clock.runFor(249);
      assert.deepEqual(await figures(), ['1', 'AAA:1']);
      await v.page.clock.runFor(1);
      assert.deepEqual(await figures(), ['3', 'AAA:2 BBB:1']);
      // 250 ms after the last write the stream counts as quiet again.
      await v.page.clock.runFor(250);
      await v.emit('new-alert', makeAlert({ symbol: 'CCC' }));
      assert.deepEqual(await figures(), ['4', 'AAA:2 BBB:1 CCC:1']);
      // A resume is the user's: its figures come at once, whenever the stream's last came.
      await v.page.click('#pause-btn');
      await v.emit('new-alert', makeAlert({ symbol: 'DDD' }));
      await v.page.click('#pause-btn');
      assert.deepEqual(await figures(), ['5', 'AAA:2 BBB:1 CCC:1 DDD:1']);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('new alerts go on top and the list keeps the newest up to the cap', async () => {
    const v = await h.open({ answers: withCap(3) });
    try {
      for (const symbol of ['A1', 'A2', 'A3', 'A4', 'A5']) await v.emit('new-alert', makeAlert({ symbol }));
      assert.deepEqual(await shownSymbols(v), ['A5', 'A4', 'A3']);
      await v.settleFigures();
      assert.equal(await v.text('#stat-total-count'), '3');
      assert.equal(await v.text('#stat-hod-count'), '3');
    } finally {
      await v.close();
    }
  });

  test('a cap of 0 keeps 1000 alerts', async () => {
    const v = await h.open({ answers: withCap(0) });
    try {
      await v.page.evaluate(async () => {
        for (let i = 0; i < 1005; i += 1) {
          await window.__fake.emit('new-alert', { symbol: `S${i}`, alert_type: 'squeeze', tier_display: 'C', price: 1,
            move_percent: 1, volume_ratio: 1, timestamp: '2025-03-14T10:00:00-04:00' });
        }
      });
      await v.settleFigures();
      assert.equal(await v.text('#stat-total-count'), '1000');
      assert.equal(await v.text('#stat-sq-count'), '1000');
      const drawn = await allDrawnSymbols(v);
      assert.equal(drawn.length, 1000);
      assert.equal(drawn[0], 'S1004');
      assert.equal(drawn.at(-1), 'S5');
    } finally {
      await v.close();
    }
  });

  test('with another sort order a new alert still goes on top until the next full drawing', async () => {
    const alerts = ['MMM', 'AAA', 'ZZZ'].map((symbol) => makeAlert({ symbol }));
    const v = await h.open({ answers: { get_alerts: { value: alerts } } });
    try {
      await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        const { renderAlerts } = await import('/alert-table.js');
        state.sortColumn = 'symbol';
        state.sortDirection = 'asc';
        renderAlerts();
      });
      assert.deepEqual(await shownSymbols(v), ['AAA', 'MMM', 'ZZZ']);
      await v.emit('new-alert', makeAlert({ symbol: 'QQQ' }));
      assert.deepEqual(await shownSymbols(v), ['QQQ', 'AAA', 'MMM', 'ZZZ']);
      await v.page.evaluate(async () => (await import('/alert-table.js')).renderAlerts());
      assert.deepEqual(await shownSymbols(v), ['AAA', 'MMM', 'QQQ', 'ZZZ']);
    } finally {
      await v.close();
    }
  });

  test('an alert that the filters hide is counted but not shown', async () => {
    const settings = { ...kDefaultSettings, show_tier_c: false };
    const v = await h.open({ answers: { get_settings: { value: settings } } });
    try {
      await v.emit('new-alert', makeAlert({ symbol: 'HIDDEN', tier_display: 'C' }));
      assert.equal(await v.text('#stat-total-count'), '1');
      assert.equal(await v.text('#alert-tbody .empty-state h2'), 'No alerts yet');
      await v.emit('new-alert', makeAlert({ symbol: 'SHOWN', tier_display: 'A' }));
      assert.deepEqual(await shownSymbols(v), ['SHOWN']);
      assert.equal(await v.page.locator('#alert-tbody .empty-state').count(), 0);
    } finally {
      await v.close();
    }
  });

  test('the highlight lasts 1 s and every highlight goes when the latest timer ends', async () => {
    const v = await h.open();
    try {
      await v.emit('new-alert', makeAlert({ symbol: 'FIRST', has_breaking_news: true, news_headline: 'x' }));
      const rowsOfFirst = await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.new-row')].length);
      assert.equal(rowsOfFirst, 3);
      await v.page.clock.runFor(500);
      await v.emit('new-alert', makeAlert({ symbol: 'SECOND' }));
      assert.deepEqual(await highlighted(v), ['SECOND', 'FIRST']);
      await v.page.clock.runFor(499);
      assert.deepEqual(await highlighted(v), ['SECOND', 'FIRST']);
      await v.page.clock.runFor(1);
      assert.deepEqual(await highlighted(v), []);
      assert.equal(await v.page.locator('#alert-tbody tr.new-row').count(), 0);
    } finally {
      await v.close();
    }
  });

  // The flash fades as an ease-out curve would, but in a few steps: each step is a repaint, so a
  // flash that changed its colour at every frame would repaint the row at frame rate for a second.
  test('a new row or item flashes blue, fades in a few steps and ends in its own colour', async () => {
    const cases = [
      { name: 'table row', event: ['new-alert', makeAlert({ tier_display: 'A' })],
        selector: '#alert-tbody tr.alert-row-1', after: 'rgba(34, 197, 94, 0.1)' },
      { name: 'news item', event: ['new-news', makeArticle()], selector: '#news-list .news-item',
        after: 'rgba(0, 0, 0, 0)' },
      { name: 'pattern item', selector: '#pattern-list .pattern-item', after: 'rgba(0, 0, 0, 0)',
        event: ['new-pattern', { symbol: 'AMD', direction: 'long', tier: 'a', pattern_type: 'x', entry_price: 1 }] },
    ];
    // The blue laid over the item's own background, as alpha.
    const flashAlpha = (v, selector) => v.page.evaluate((s) => {
      const image = getComputedStyle(document.querySelector(s)).backgroundImage;
      if (image === 'none') return 0;
      return Number(/^linear-gradient\(rgba\(59, 130, 246, ([\d.]+)\), rgba\(59, 130, 246, \1\)\)$/.exec(image)[1]);
    }, selector);
    for (const c of cases) {
      const v = await h.open();
      try {
        await v.emit(...c.event);
        // The flash's colour every 5 ms of its second, as the page's clock runs.
        const kEveryMs = 5;
        const alphas = [];
        for (let t = 0; t < 1000; t += kEveryMs) {
          alphas.push(await flashAlpha(v, c.selector));
          await v.page.clock.runFor(kEveryMs);
        }
        const changes = alphas.filter((alpha, i) => i > 0 && alpha !== alphas[i - 1]).length;
        assert.ok(changes <= 5, `${c.name}: the colour changes ${changes} times`);
        assert.equal(alphas[0], 0.3, c.name);
        assert.equal(alphas[alphas.length - 1], 0, c.name);
        alphas.forEach((alpha, i) => {
          const expected = 0.3 * (1 - easeOut((kEveryMs * i) / 1000));
          assert.ok(Math.abs(alpha - expected) <= 0.031,
            `${c.name} at ${kEveryMs * i} ms: ${alpha}, ease-out gives ${expected}`);
        });
        const end = await v.page.evaluate((selector) => {
          const node = document.querySelector(selector);
          const style = getComputedStyle(node);
          return { highlighted: node.classList.contains('new-row'), background: style.backgroundColor,
            image: style.backgroundImage };
        }, c.selector);
        assert.deepEqual(end, { highlighted: false, background: c.after, image: 'none' }, c.name);
        // Nothing is left to draw frames for (the startup tip, outside the app's area, has its own).
        // A hover-style transition the class change may set off ends by itself within 0.15 s of
        // real time, which a loaded machine may not have given it yet: it is waited for.
        const running = await v.page.evaluate(async () => {
          const app = document.getElementById('app');
          await Promise.all(app.getAnimations({ subtree: true })
            .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
          return app.getAnimations({ subtree: true }).map((a) => a.animationName ?? a.transitionProperty);
        });
        assert.deepEqual(running, [], c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('alerts from the list at start are not highlighted', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert()] } } });
    try {
      assert.equal(await v.page.locator('#alert-tbody tr.new-row').count(), 0);
    } finally {
      await v.close();
    }
  });
});

describe('pause', () => {
  test('holds alerts back, counts them on the button and puts them on top on resume', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'OLD' })] } } });
    try {
      await v.page.click('#pause-btn');
      assert.equal(await v.text('#pause-btn'), 'Resume (0)');
      assert.equal(await v.page.evaluate(() => document.getElementById('pause-btn').className), 'btn paused');
      await v.emit('new-alert', makeAlert({ symbol: 'NEW1', alert_type: 'lod_break' }));
      await v.emit('new-alert', makeAlert({ symbol: 'NEW2' }));
      assert.equal(await v.text('#pause-btn'), 'Resume (2)');
      assert.equal(await v.text('#stat-total-count'), '1');
      assert.equal(await v.text('#stat-lod-count'), '0');
      assert.deepEqual(await shownSymbols(v), ['OLD']);
      await v.page.click('#pause-btn');
      assert.equal(await v.text('#pause-btn'), 'Pause');
      assert.equal(await v.page.evaluate(() => document.getElementById('pause-btn').className), 'btn');
      assert.deepEqual(await shownSymbols(v), ['NEW2', 'NEW1', 'OLD']);
      assert.equal(await v.text('#stat-total-count'), '3');
      assert.equal(await v.text('#stat-lod-count'), '1');
    } finally {
      await v.close();
    }
  });

  test('resume cuts the list to the cap', async () => {
    const v = await h.open({ answers: withCap(2) });
    try {
      await v.emit('new-alert', makeAlert({ symbol: 'OLD' }));
      await v.page.click('#pause-btn');
      for (const symbol of ['P1', 'P2', 'P3']) await v.emit('new-alert', makeAlert({ symbol }));
      await v.page.click('#pause-btn');
      assert.deepEqual(await shownSymbols(v), ['P3', 'P2']);
      assert.equal(await v.text('#stat-total-count'), '2');
    } finally {
      await v.close();
    }
  });
});

describe('history merge', () => {
  test('adds the rows the list does not have, in front, keeping repeats within the answer', async () => {
    const x = makeAlert({ symbol: 'X', timestamp: '2025-03-14T10:00:00-04:00' });
    const y = makeAlert({ symbol: 'Y', timestamp: '2025-03-14T10:01:00-04:00' });
    const z = makeAlert({ symbol: 'Z', timestamp: '2025-03-14T09:00:00-04:00', data_source: 'historical' });
    // Same symbol and time as X but another type code: a different alert.
    const xOther = makeAlert({ symbol: 'X', timestamp: x.timestamp, alert_type: 'lod_break', alert_type_code: 'L' });
    const v = await h.open({
      answers: {
        get_alerts: { value: [x, y] },
        fetch_recent_alerts: { value: [{ ...y, price: 99 }, z, z, xOther] },
      },
    });
    try {
      const symbols = await v.page.evaluate(async () => (await import('/store.js')).state.alerts
        .map((a) => `${a.symbol}${a.alert_type_code}`));
      assert.deepEqual(symbols, ['ZH', 'ZH', 'XL', 'XH', 'YH']);
      assert.equal(await v.text('#stat-total-count'), '5');
      assert.ok(v.console.some((m) => m.text === 'Loaded 4 historical alerts from API (3 new after dedup)'));
    } finally {
      await v.close();
    }
  });

  test('an answer with only known rows adds nothing but is still reported', async () => {
    const x = makeAlert({ symbol: 'X' });
    const v = await h.open({ answers: { get_alerts: { value: [x] }, fetch_recent_alerts: { value: [x] } } });
    try {
      assert.equal(await v.text('#stat-total-count'), '1');
      assert.ok(v.console.some((m) => m.text === 'Loaded 1 historical alerts from API (0 new after dedup)'));
    } finally {
      await v.close();
    }
  });

  test('an empty answer says nothing', async () => {
    const v = await h.open();
    try {
      assert.ok(!v.console.some((m) => m.text.startsWith('Loaded 0 historical alerts')));
    } finally {
      await v.close();
    }
  });
});

describe('clear', () => {
  test('a successful Clear empties the list, ends a pause and keeps the filters', async () => {
    const settings = { ...kDefaultSettings, show_tier_c: false };
    const v = await h.open({
      answers: { get_settings: { value: settings }, get_alerts: { value: [makeAlert({ symbol: 'ONE' })] } },
    });
    try {
      await v.page.fill('#symbol-search-input', 'ON');
      await v.page.click('#pause-btn');
      await v.emit('new-alert', makeAlert({ symbol: 'HELD' }));
      await v.page.click('#clear-btn');
      await v.waitFor(() => document.getElementById('stat-total-count').textContent === '0', undefined,
        { what: 'clear' });
      assert.equal((await v.invocations('clear_alerts')).length, 1);
      assert.equal(await v.text('#pause-btn'), 'Pause');
      assert.equal(await v.page.inputValue('#symbol-search-input'), '');
      assert.equal(await v.text('#alert-tbody .empty-state h2'), 'No alerts yet');
      assert.equal(await v.text('#alert-tbody .empty-state p'), 'Waiting for alerts...');
      const left = await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        return { paused: state.pausedAlerts.length, isPaused: state.isPaused, tierC: state.filters.tier_c };
      });
      assert.deepEqual(left, { paused: 0, isPaused: false, tierC: false });
      // New alerts show again at once.
      await v.emit('new-alert', makeAlert({ symbol: 'AFTER' }));
      assert.deepEqual(await shownSymbols(v), ['AFTER']);
    } finally {
      await v.close();
    }
  });

  test('a failed Clear changes nothing and says why', async () => {
    const v = await h.open({
      answers: { get_alerts: { value: [makeAlert({ symbol: 'KEEP' })] }, clear_alerts: { error: 'disk full' } },
    });
    try {
      await v.page.click('#pause-btn');
      await v.emit('new-alert', makeAlert({ symbol: 'HELD' }));
      await v.page.click('#clear-btn');
      await v.waitFor(() => window.__fake.calls.some((c) => c.name === 'clear_alerts'));
      await v.flush();
      await v.flush();
      assert.ok(v.console.some((m) => m.type === 'error' && m.text === 'Failed to clear alerts: disk full'));
      assert.equal(await v.text('#stat-total-count'), '1');
      assert.equal(await v.text('#pause-btn'), 'Resume (1)');
      assert.deepEqual(await shownSymbols(v), ['KEEP']);
    } finally {
      await v.close();
    }
  });
});

describe('grouped rows', () => {
  test('a group of more than one alert shows its count and is marked', async () => {
    const alerts = [
      makeAlert({ symbol: 'GRP', price: 3 }),
      makeAlert({ symbol: 'SOLO' }),
      makeAlert({ symbol: 'GRP', price: 2 }),
    ];
    const v = await h.open({ answers: { get_alerts: { value: alerts } } });
    try {
      await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        const { renderAlerts } = await import('/alert-table.js');
        state.groupingEnabled = true;
        renderAlerts();
      });
      const rows = await v.rows();
      assert.deepEqual(rows.map((r) => r.cls), [
        'tier-b alert-row-1 grouped', 'tier-b alert-row-2 grouped', 'tier-b alert-row-1', 'tier-b alert-row-2',
      ]);
      assert.equal(rows[0].cells[1], 'HOD Break2');
      assert.equal(rows[0].cells[3], '$3.00 +12.3%');
      assert.equal(await v.page.locator('#alert-tbody .group-count').count(), 1);
      // With grouping on, a new alert redraws the groups and is not highlighted.
      await v.emit('new-alert', makeAlert({ symbol: 'SOLO' }));
      assert.equal(await v.page.locator('#alert-tbody tr.new-row').count(), 0);
      assert.deepEqual(await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody .group-count')]
        .map((n) => n.textContent)), ['2', '2']);
    } finally {
      await v.close();
    }
  });
});

describe('windowed drawing', () => {
  // Alerts of different heights: some with a headline row, some with long wrapping details.
  const mixed = (n) => Array.from({ length: n }, (_, i) => makeAlert({
    symbol: `M${String(n - 1 - i).padStart(4, '0')}`,
    has_breaking_news: i % 5 === 0,
    news_headline: i % 5 === 0 ? 'Headline' : null,
    details: i % 7 === 0 ? 'A long description that wraps over several lines in its narrow cell' : 'Short',
  }));

  test('keeps the document small and shows every alert in order when scrolled through', async () => {
    const alerts = mixed(1500);
    const v = await h.open({ answers: { ...withCap(5000), get_alerts: { value: alerts } } });
    try {
      const rowCount = await v.page.locator('#alert-tbody tr').count();
      assert.ok(rowCount < 200, `${rowCount} rows in the document`);
      const drawn = await allDrawnSymbols(v);
      assert.deepEqual(drawn, alerts.map((a) => a.symbol));
      // A narrower window wraps more; the heights are measured again and nothing goes missing.
      await v.page.setViewportSize({ width: 950, height: 600 });
      await v.waitFor(() => document.getElementById('table-container').clientWidth <= 800, undefined,
        { what: 'narrower table' });
      assert.deepEqual(await allDrawnSymbols(v), alerts.map((a) => a.symbol));
    } finally {
      await v.close();
    }
  });

  test('the rows in view stay in view while they are measured', async () => {
    const v = await h.open({ answers: { ...withCap(5000), get_alerts: { value: mixed(600) } } });
    try {
      // Jump into the middle, where no height has been measured yet.
      const first = await v.page.evaluate(() => {
        const box = document.getElementById('table-container');
        box.scrollTop = box.scrollHeight / 2;
        box.dispatchEvent(new Event('scroll'));
        const top = box.getBoundingClientRect().top + 60;
        const row = document.elementFromPoint(box.getBoundingClientRect().left + 200, top).closest('tr');
        return { y: row.getBoundingClientRect().top, html: row.outerHTML };
      });
      // Further scroll events with no movement keep the same row at the same place.
      const again = await v.page.evaluate(() => {
        const box = document.getElementById('table-container');
        box.dispatchEvent(new Event('scroll'));
        box.dispatchEvent(new Event('scroll'));
        const top = box.getBoundingClientRect().top + 60;
        const row = document.elementFromPoint(box.getBoundingClientRect().left + 200, top).closest('tr');
        return { y: row.getBoundingClientRect().top, html: row.outerHTML };
      });
      // Same row, within the sub-pixel steps that layout positions snap to.
      assert.equal(again.html, first.html);
      assert.ok(Math.abs(again.y - first.y) < 0.5, `moved from ${first.y} to ${again.y}`);
    } finally {
      await v.close();
    }
  });

  test('alerts that the cap drops leave the table at once', async () => {
    const v = await h.open({ answers: withCap(100) });
    try {
      await v.page.evaluate(async () => {
        for (let i = 0; i < 150; i += 1) {
          await window.__fake.emit('new-alert', { symbol: `C${i}`, alert_type: 'hod_break', tier_display: 'A', price: 1,
            move_percent: 1, volume_ratio: 1, timestamp: '2025-03-14T10:00:00-04:00' });
        }
      });
      const drawn = await allDrawnSymbols(v);
      assert.equal(drawn.length, 100);
      assert.equal(drawn.at(-1), 'C50');
    } finally {
      await v.close();
    }
  });
});
