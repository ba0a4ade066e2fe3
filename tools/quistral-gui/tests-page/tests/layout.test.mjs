// Nothing the page draws is cut or covered, at the window's first size and at its least, with
// long company names, keywords and sources, a muted symbol, every feed state and the context menu
// opened next to the window's edges (lib/layout-check.js says what counts).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert } from '../lib/harness.mjs';
import { makeArticle } from '../lib/panes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kCheck = readFileSync(path.join(here, '..', 'lib', 'layout-check.js'), 'utf8').trim();

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const kTypes = [
  ['hod_break', 'H', 'HOD Break'], ['lod_break', 'L', 'LOD Break'], ['volume_acceleration', 'V', 'Volume Accel'],
  ['top_reversal', 'T', 'Top Reversal'], ['bottom_reversal', 'B', 'Bottom Reversal'], ['squeeze', 'S', 'Squeeze'],
  ['micro_squeeze', 'M', 'Micro Squeeze'],
];

// One alert of each type, with the longest texts the demo's market sends.
function alerts() {
  return kTypes.map(([type, code, display], i) => makeAlert({
    timestamp: `2025-03-14T10:2${i}:45-04:00`,
    bar_timestamp: `2025-03-14T10:2${i}:00-04:00`,
    symbol: `LNG${i}`,
    alert_type: type,
    alert_type_code: code,
    alert_type_display: display,
    tier: 'ABC'[i % 3],
    tier_display: 'ABC'[i % 3],
    price: 39.99,
    move_percent: -59.87,
    volume_display: '37.9M',
    volume_ratio: 17.99,
    float_display: '105.0M',
    float_shares: 105000000,
    company_name: 'Orbix Satellite Networks',
    sector: 'Communication Services',
    industry: 'Electronic Gaming & Multimedia',
    country: 'NL',
    details: 'Rejected near $41.59 after a 80% run',
    reversal_signals: type.endsWith('reversal') ? ['Bearish engulfing', 'Selling exhaustion'] : undefined,
    data_source: 'demo-sim',
    subscription_type: 'trial',
    reverse_split_date: i % 2 ? '2025-01-10T00:00:00Z' : null,
    has_breaking_news: true,
    news_headline: 'Orbix Satellite Networks announces strategic partnership with major cloud provider',
    breaking_news_keywords: ['partnership', 'approval', 'guidance', 'earnings'],
    news_sentiment: 0.6,
  }));
}

async function fill(v) {
  await v.page.clock.runFor(8300);
  await v.emit('new-pattern', { symbol: 'ORBX', pattern_type: 'inverse_head_and_shoulders', direction: 'long',
    tier: 'fade', entry_price: 39.99, timestamp: '2025-03-14T10:25:07-04:00' });
  await v.emit('new-news', makeArticle({ source: 'sector-watch', symbols: ['ORBX', 'KRBN', 'MOON', 'NOVQ'],
    headline: 'Orbix Satellite Networks announces strategic partnership with major cloud provider' }));
  await v.emit('pattern-connection-status', true);
  await v.page.evaluate(async () => (await import('/mutes.js')).muteSymbol('LNG1'));
  await v.page.clock.runFor(1000);
}

const check = (v, scope = null) => v.page.evaluate(`(${kCheck})(${JSON.stringify(scope)})`);

describe('layout', () => {
  const kSizes = [{ width: 1200, height: 800 }, { width: 900, height: 400 }];
  const kFeedStates = [
    { name: 'connected', status: { connected: true, protocol: 'WebSocket' } },
    { name: 'disconnected', status: false },
    { name: 'reconnecting', reconnect: true },
  ];

  for (const viewport of kSizes) {
    test(`nothing is cut or covered at ${viewport.width} x ${viewport.height}`, async () => {
      const v = await h.open({ viewport, answers: { get_alerts: { value: alerts() }, reconnect: { defer: true } } });
      try {
        await fill(v);
        assert.equal(await v.page.evaluate(() => document.getElementById('unmute-all-btn').textContent),
          'Unmute (1)');
        for (const state of kFeedStates) {
          if (state.reconnect) await v.page.click('#reconnect-btn');
          else await v.emit('connection-status', state.status);
          assert.deepEqual(await check(v), [], state.name);
        }
        // Long names are there, and cut with an ellipsis.
        assert.ok(await v.page.evaluate(() => [...document.querySelectorAll('.company-name')]
          .some((n) => n.scrollWidth > n.clientWidth)));
      } finally {
        await v.close();
      }
    });

    test(`the context menu stays whole next to the edges at ${viewport.width} x ${viewport.height}`, async () => {
      const v = await h.open({ viewport, answers: { get_alerts: { value: alerts() } } });
      try {
        await fill(v);
        // Right ends and bottoms of things that open the menu: a row at the right edge, a
        // pattern item at the bottom, a row's right end low in the table.
        const kTargets = [
          { selector: '#alert-tbody tr.alert-row-1 td:last-child', at: (b) => [b.x + b.width - 2, b.y + 2] },
          { selector: '#pattern-list .pattern-item', at: (b) => [b.x + b.width - 2, b.y + b.height - 2] },
          { selector: '#alert-tbody tr.alert-row-2 td:last-child', at: (b) => [b.x + b.width - 2, b.y + 2] },
        ];
        for (const target of kTargets) {
          const [x, y] = target.at(await v.page.locator(target.selector).first().boundingBox());
          await v.page.mouse.click(x, y, { button: 'right' });
          const box = await v.page.evaluate(() => {
            const menu = document.getElementById('context-menu');
            const r = menu.getBoundingClientRect();
            return { open: !menu.classList.contains('hidden'), right: r.right, bottom: r.bottom };
          });
          assert.equal(box.open, true, target.selector);
          assert.ok(box.right <= viewport.width + 0.5 && box.bottom <= viewport.height + 0.5,
            `${target.selector}: ${JSON.stringify(box)}`);
          assert.deepEqual(await check(v, '#context-menu'), [], target.selector);
          await v.page.keyboard.press('Escape');
        }
      } finally {
        await v.close();
      }
    });
  }
});
