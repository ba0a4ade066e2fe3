// The pattern pane: what each item shows, the cap, the Filter box with the symbol selection, and
// the chart page on click.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from '../lib/harness.mjs';
import { selectSymbols } from '../lib/panes.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

function makePattern(overrides = {}) {
  return {
    symbol: 'ABCD',
    pattern_type: 'bull_flag_breakout',
    direction: 'long',
    tier: 'A',
    entry_price: 4.5,
    timestamp: '2025-03-14T10:25:07-04:00',
    ...overrides,
  };
}

const patternItems = (v) => v.page.evaluate(() => [...document.querySelectorAll('#pattern-list .pattern-item')]
  .map((item) => ({ cls: item.className, spans: [...item.children].map((s) => [s.className, s.textContent]) })));

describe('pattern items', () => {
  test('direction, type, price and tier follow their tables', async () => {
    const cases = [
      { name: 'long', p: {}, direction: ['long', '▲'], type: 'bull flag breakout', price: '@$4.50', tier: ['tier-a', 'A'] },
      { name: 'LONG in capitals', p: { direction: 'LONG' }, direction: ['long', '▲'] },
      { name: 'short', p: { direction: 'Short' }, direction: ['short', '▼'] },
      { name: 'other direction', p: { direction: 'sideways' }, direction: ['neutral', '●'] },
      { name: 'no direction', p: { direction: null }, direction: ['neutral', '●'] },
      { name: 'empty type', p: { pattern_type: '' }, type: 'unknown' },
      { name: 'absent type', p: { pattern_type: undefined }, type: 'unknown' },
      { name: 'price rounds', p: { entry_price: 12.345 }, price: '@$12.35' },
      { name: 'absent price', p: { entry_price: null }, price: '@$0.00' },
      { name: 'tier b', p: { tier: 'b' }, tier: ['tier-b', 'B'] },
      { name: 'tier fade', p: { tier: 'fade' }, tier: ['tier-fade', 'F'] },
      { name: 'tier A+', p: { tier: 'A+' }, tier: ['tier-c', 'A'] },
      { name: 'empty tier', p: { tier: '' }, tier: ['tier-c', 'C'] },
      { name: 'tier c', p: { tier: 'c' }, tier: ['tier-c', 'C'] },
    ];
    const v = await h.open();
    try {
      for (const c of cases) await v.emit('new-pattern', makePattern({ symbol: 'P', ...c.p }));
      const items = (await patternItems(v)).reverse();
      const expectDefaults = { direction: ['long', '▲'], type: 'bull flag breakout', price: '@$4.50', tier: ['tier-a', 'A'] };
      for (const [i, c] of cases.entries()) {
        const want = { ...expectDefaults, ...c };
        assert.deepEqual(items[i].spans, [
          ['pattern-symbol', 'P'],
          ['pattern-direction ' + want.direction[0], want.direction[1]],
          ['pattern-type', want.type],
          ['pattern-price', want.price],
          ['pattern-tier ' + want.tier[0], want.tier[1]],
          ['pattern-time', '10:25:07'],
        ], c.name);
      }
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('the list keeps the newest 100 and the newest flashes for one second', async () => {
    const v = await h.open();
    try {
      for (let i = 1; i <= 101; i += 1) await v.emit('new-pattern', makePattern({ symbol: `S${i}` }));
      const items = await patternItems(v);
      assert.equal(items.length, 100);
      assert.equal(items[0].spans[0][1], 'S101');
      assert.equal(items.at(-1).spans[0][1], 'S2');
      assert.deepEqual(items.filter((i) => i.cls.includes('new-row')).map((i) => i.spans[0][1]), ['S101']);
      await v.page.clock.runFor(1000);
      assert.equal((await patternItems(v)).filter((i) => i.cls.includes('new-row')).length, 0);
    } finally {
      await v.close();
    }
  });
});

describe('filter by the selected symbols', () => {
  test('a pattern of another symbol waits unseen until the selection is cleared or Filter is cleared', async () => {
    const v = await h.open();
    try {
      const shown = async () => (await patternItems(v)).map((i) => i.spans[0][1]);
      await v.emit('new-pattern', makePattern({ symbol: 'AAPL' }));
      await selectSymbols(v, ['AAPL']);
      await v.emit('new-pattern', makePattern({ symbol: 'MSFT' }));
      assert.deepEqual(await shown(), ['AAPL']);
      await selectSymbols(v, []);
      assert.deepEqual(await shown(), ['MSFT', 'AAPL']);
      await selectSymbols(v, ['AAPL']);
      await v.page.click('#filter-patterns-by-symbol');
      assert.deepEqual(await shown(), ['MSFT', 'AAPL']);
      await v.waitFor(() => window.__fake.calls.some((c) => c.name === 'update_settings'), undefined, { what: 'save' });
      const [save] = await v.invocations('update_settings');
      assert.equal(save.args.settings.filter_patterns_by_symbol, false);
      assert.equal(save.args.settings.filter_news_by_symbol, true);
    } finally {
      await v.close();
    }
  });

  test('a click opens the chart page of the symbol', async () => {
    const v = await h.open();
    try {
      await v.emit('new-pattern', makePattern({ symbol: 'TSLA' }));
      await v.page.click('#pattern-list .pattern-type');
      const calls = await v.invocations('open_tradingview');
      assert.deepEqual(calls.map((c) => c.args), [{ symbol: 'TSLA' }]);
    } finally {
      await v.close();
    }
  });
});
