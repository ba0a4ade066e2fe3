// The pattern pane: what each item shows, the cap, the Filter box with the symbol selection, the
// chart page on click and the symbol's context menu on a right-click.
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
  .map((item) => ({
    cls: item.className,
    spans: [...item.children].map((s) => [s.className, s.textContent]),
    typeTooltip: item.querySelector('.pattern-type').title,
  })));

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
        // The type whole, with the price and time that a narrow pane leaves out.
        assert.equal(items[i].typeTooltip, `${want.type}\n${want.price} 10:25:07`, c.name);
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

describe('context menu', () => {
  const menu = (v) => v.page.evaluate(async () => {
    const box = document.getElementById('context-menu');
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const rect = box.getBoundingClientRect();
    return {
      open: !box.classList.contains('hidden'),
      symbol: (await import('/store.js')).state.contextMenuSymbol,
      add: shown('ctx-add-pattern'),
      remove: shown('ctx-remove-pattern'),
      at: [rect.left, rect.top],
      // Where the pointer's corner would put it, moved up from the window's bottom edge.
      lowest: innerHeight - rect.height,
    };
  });

  test('a right-click on an item opens the menu of its symbol at the pointer, with Remove', async () => {
    // Symbols with patterns and no alerts: only this pane reaches their menu.
    const kCases = [
      { name: 'on the symbol', target: '.pattern-item:nth-child(1) .pattern-symbol', symbol: 'PONE' },
      { name: 'on the type', target: '.pattern-item:nth-child(2) .pattern-type', symbol: 'PTWO' },
      { name: 'on the time, at the far end', target: '.pattern-item:nth-child(1) .pattern-time', symbol: 'PONE' },
      { name: 'on the item between its spans', target: '.pattern-item:nth-child(2)', offset: { x: 2, y: 2 },
        symbol: 'PTWO' },
      { name: 'below the items', target: '', offset: { x: 20, y: 150 }, symbol: null },
    ];
    const v = await h.open({ answers: { remove_from_pattern_watchlist: { value: 'Removed PTWO' } } });
    try {
      await v.emit('new-pattern', makePattern({ symbol: 'PTWO' }));
      await v.emit('new-pattern', makePattern({ symbol: 'PONE' }));
      await v.page.evaluate(() => {
        document.addEventListener('contextmenu', (event) => {
          window.__menuHeldBack = event.defaultPrevented;
        });
      });
      for (const c of kCases) {
        const box = await v.page.locator(`#pattern-list ${c.target}`.trim()).boundingBox();
        const offset = c.offset ?? { x: 3, y: 3 };
        const at = { x: box.x + offset.x, y: box.y + offset.y };
        await v.page.evaluate(() => {
          window.__menuHeldBack = null;
        });
        await v.page.mouse.click(at.x, at.y, { button: 'right' });
        assert.equal(await v.page.evaluate(() => window.__menuHeldBack), true, `${c.name}: the web view's menu`);
        if (c.symbol === null) {
          assert.equal((await menu(v)).open, false, c.name);
          continue;
        }
        const { at: menuAt, lowest, ...state } = await menu(v);
        assert.deepEqual(state, { open: true, symbol: c.symbol, add: false, remove: true }, c.name);
        assert.ok(Math.abs(menuAt[0] - at.x) <= 1 && Math.abs(menuAt[1] - Math.min(at.y, lowest)) <= 1,
          `${c.name}: the menu at ${menuAt}, the pointer at ${at.x},${at.y}`);
        await v.page.keyboard.press('Escape');
        assert.equal((await menu(v)).open, false, c.name);
      }
      assert.equal((await v.invocations('open_tradingview')).length, 0, 'a right-click opens no chart');
      await v.page.click('#pattern-list .pattern-item:nth-child(2) .pattern-symbol', { button: 'right' });
      await v.page.click('#ctx-remove-pattern');
      await v.waitFor(() => document.getElementById('context-menu').classList.contains('hidden'));
      assert.deepEqual((await v.invocations('remove_from_pattern_watchlist')).map((c) => c.args), [{ symbol: 'PTWO' }]);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });
});

describe('items kept between drawings', () => {
  test('a new pattern adds one item and lets the oldest go; the Filter box keeps the items it still shows', async () => {
    const v = await h.open();
    try {
      for (let i = 1; i <= 100; i += 1) {
        await v.emit('new-pattern', makePattern({ symbol: i % 2 === 0 ? 'EVEN' : 'ODD', entry_price: i }));
      }
      const mark = () => v.page.evaluate(() => {
        for (const item of document.querySelectorAll('#pattern-list .pattern-item')) {
          item.dataset.kept = item.querySelector('.pattern-price').textContent;
        }
      });
      const look = () => v.page.evaluate(() => [...document.querySelectorAll('#pattern-list .pattern-item')]
        .map((item) => [item.querySelector('.pattern-price').textContent, item.dataset.kept ?? null]));
      await mark();
      await v.emit('new-pattern', makePattern({ symbol: 'ODD', entry_price: 101 }));
      let items = await look();
      assert.equal(items.length, 100);
      assert.deepEqual(items[0], ['@$101.00', null]);
      assert.deepEqual(items.slice(1).map(([price, kept]) => kept === price), Array(99).fill(true));
      assert.equal(items.at(-1)[0], '@$2.00');
      await mark();
      await selectSymbols(v, ['EVEN']);
      items = await look();
      assert.equal(items.length, 50);
      assert.ok(items.every(([price, kept]) => kept === price));
      await selectSymbols(v, []);
      // The hidden items were let go; those of the selected symbol stay.
      items = await look();
      assert.deepEqual(items.filter(([, kept]) => kept !== null).map(([price]) => price),
        Array.from({ length: 50 }, (_, i) => `@$${100 - 2 * i}.00`));
      // What is kept equals what a list drawn from nothing shows.
      const drawnAgain = await v.page.evaluate(async () => {
        const list = document.getElementById('pattern-list');
        const html = () => [...list.children].map((item) => item.outerHTML.replace(/ data-kept="[^"]*"/, ''));
        const kept = html();
        list.replaceChildren();
        (await import('/pattern-pane.js')).renderPatternList();
        return JSON.stringify(html()) === JSON.stringify(kept);
      });
      assert.equal(drawnAgain, true);
    } finally {
      await v.close();
    }
  });
});
