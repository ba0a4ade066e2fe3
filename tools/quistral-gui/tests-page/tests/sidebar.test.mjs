// The symbol sidebar: the list with counts and search, selection by click, Shift, Ctrl and Cmd,
// mutes and the Unmute button; and the context menu with its items.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const shownSymbols = (v) => v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
  .map((tr) => tr.cells[2].firstChild.textContent));

const listed = (v) => v.page.evaluate(() => [...document.querySelectorAll('#symbol-list .symbol-item')]
  .map((item) => `${item.querySelector('.symbol-name').textContent}:${item.querySelector('.symbol-count')
    .textContent}${item.classList.contains('selected') ? '*' : ''}${item.classList.contains('muted') ? '~' : ''}`));

const item = (symbol) => `#symbol-list .symbol-item:has(.symbol-name:text-is("${symbol}"))`;

const alertsOf = (...symbols) => symbols.map((symbol) => makeAlert({ symbol }));

describe('symbol list', () => {
  test('lists every symbol with its count in character-code order; the search narrows only the list', async () => {
    const v = await h.open({
      answers: { get_alerts: { value: alertsOf('TSLA', 'AMD', 'aapl', 'AAPL', 'TSLA', 'TSLA', 'ZZ') } },
    });
    try {
      assert.deepEqual(await listed(v), ['AAPL:1', 'AMD:1', 'TSLA:3', 'ZZ:1', 'aapl:1']);
      await v.page.fill('#symbol-search-input', 'aP');
      assert.deepEqual(await listed(v), ['AAPL:1', 'aapl:1']);
      assert.equal((await shownSymbols(v)).length, 7);
      await v.emit('new-alert', makeAlert({ symbol: 'APP' }));
      await v.emit('new-alert', makeAlert({ symbol: 'AAPL' }));
      await v.settleFigures();
      assert.deepEqual(await listed(v), ['AAPL:2', 'APP:1', 'aapl:1']);
      await v.page.fill('#symbol-search-input', '');
      assert.deepEqual(await listed(v), ['AAPL:2', 'AMD:1', 'APP:1', 'TSLA:3', 'ZZ:1', 'aapl:1']);
    } finally {
      await v.close();
    }
  });

  test('a symbol the cap drops leaves the list; a paused table leaves the list as it was', async () => {
    const settings = { ...kDefaultSettings, max_alerts: 2 };
    const v = await h.open({ answers: { get_settings: { value: settings }, get_alerts: { value: alertsOf('B', 'A') } } });
    try {
      await v.emit('new-alert', makeAlert({ symbol: 'C' }));
      assert.deepEqual(await listed(v), ['B:1', 'C:1']);
      await v.page.click('#pause-btn');
      await v.emit('new-alert', makeAlert({ symbol: 'D' }));
      assert.deepEqual(await listed(v), ['B:1', 'C:1']);
    } finally {
      await v.close();
    }
  });

  // A long list puts only the items in and near its view into the document; scrolled through by
  // view heights, the items seen in view are every symbol in order with its count, also after a
  // count changed and a symbol came out of view.
  test('a long list draws the items in view and shows every symbol in order when scrolled through', async () => {
    const symbols = Array.from({ length: 400 }, (_, i) => `S${String(i).padStart(3, '0')}`);
    const counts = new Map(symbols.map((s, i) => [s, 1 + (i % 3)]));
    const alerts = symbols.flatMap((s) => Array(counts.get(s)).fill(s));
    const v = await h.open({ answers: { get_alerts: { value: alertsOf(...alerts) } } });
    const scrolledThrough = () => v.page.evaluate(() => {
      const list = document.getElementById('symbol-list');
      const seen = [];
      let most = 0;
      list.scrollTop = 0;
      for (;;) {
        list.dispatchEvent(new Event('scroll'));
        const box = list.getBoundingClientRect();
        const items = [...list.querySelectorAll('.symbol-item')];
        most = Math.max(most, items.length);
        for (const item of items) {
          const r = item.getBoundingClientRect();
          if (r.bottom <= box.top || r.top >= box.top + list.clientHeight) continue;
          const text = `${item.querySelector('.symbol-name').textContent}:${item.querySelector('.symbol-count').textContent}`;
          if (seen[seen.length - 1] !== text && !seen.includes(text)) seen.push(text);
        }
        if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
        list.scrollTop += list.clientHeight;
      }
      return { seen, most };
    });
    try {
      let { seen, most } = await scrolledThrough();
      assert.ok(most < 80, `${most} items in the document`);
      assert.deepEqual(seen, symbols.map((s) => `${s}:${counts.get(s)}`));
      // Out of view: a count changes, a symbol comes between two others.
      await v.emit('new-alert', makeAlert({ symbol: 'S350' }));
      await v.emit('new-alert', makeAlert({ symbol: 'S2000' }));
      await v.settleFigures();
      counts.set('S350', counts.get('S350') + 1);
      const expected = [...symbols, 'S2000'].sort().map((s) => `${s}:${counts.get(s) ?? 1}`);
      ({ seen } = await scrolledThrough());
      assert.deepEqual(seen, expected);
    } finally {
      await v.close();
    }
  });
});

describe('selection', () => {
  const kSymbols = ['AAPL', 'AMD', 'NVDA', 'TSLA'];
  // Each step: the symbol clicked, the keys held, and the selection and table afterwards.
  const kCases = [
    {
      name: 'a click selects one symbol, a click on the only selected one empties the selection',
      steps: [
        { click: 'AMD', selected: ['AMD'] },
        { click: 'AMD', selected: [] },
      ],
    },
    {
      name: 'a plain click on one of two selected leaves it alone selected',
      steps: [
        { click: 'AMD', selected: ['AMD'] },
        { click: 'TSLA', keys: ['Control'], selected: ['AMD', 'TSLA'] },
        { click: 'TSLA', selected: ['TSLA'] },
      ],
    },
    {
      name: 'Ctrl and Cmd add and remove, each moving the anchor',
      steps: [
        { click: 'NVDA', keys: ['Control'], selected: ['NVDA'] },
        { click: 'AAPL', keys: ['Meta'], selected: ['NVDA', 'AAPL'] },
        { click: 'NVDA', keys: ['Control'], selected: ['AAPL'] },
        { click: 'TSLA', keys: ['Shift'], selected: ['NVDA', 'TSLA'] },
      ],
    },
    {
      name: 'Shift selects the range in either direction and keeps the anchor',
      steps: [
        { click: 'TSLA', selected: ['TSLA'] },
        { click: 'AMD', keys: ['Shift'], selected: ['AMD', 'NVDA', 'TSLA'] },
        { click: 'NVDA', keys: ['Shift'], selected: ['NVDA', 'TSLA'] },
      ],
    },
    {
      name: 'Shift with Ctrl adds the range to the selection',
      steps: [
        { click: 'AAPL', selected: ['AAPL'] },
        { click: 'TSLA', keys: ['Control'], selected: ['AAPL', 'TSLA'] },
        { click: 'AMD', keys: ['Shift', 'Control'], selected: ['AAPL', 'TSLA', 'AMD', 'NVDA'] },
      ],
    },
    {
      name: 'Shift without an anchor is a plain click, with Ctrl a Ctrl-click',
      steps: [
        { click: 'NVDA', keys: ['Shift'], selected: ['NVDA'] },
        { clear: true, selected: [] },
        { click: 'AMD', keys: ['Shift', 'Control'], selected: ['AMD'] },
        { click: 'TSLA', keys: ['Shift', 'Meta'], selected: ['AMD', 'NVDA', 'TSLA'] },
      ],
    },
    {
      name: 'a range covers the symbols the search hides',
      steps: [
        { click: 'AAPL', selected: ['AAPL'] },
        { search: 'TS' },
        { click: 'TSLA', keys: ['Shift'], selected: ['AAPL', 'AMD', 'NVDA', 'TSLA'] },
      ],
    },
  ];

  test('click, Shift, Ctrl and Cmd as a trader uses them', async () => {
    for (const c of kCases) {
      const v = await h.open({ answers: { get_alerts: { value: alertsOf(...kSymbols) } } });
      try {
        for (const step of c.steps) {
          if (step.search !== undefined) {
            await v.page.fill('#symbol-search-input', step.search);
            continue;
          }
          if (step.clear) await v.page.click('#clear-symbols-btn');
          else await v.page.click(item(step.click), { modifiers: step.keys ?? [] });
          const selected = await v.page.evaluate(async () => (await import('/store.js')).state.selectedSymbols);
          assert.deepEqual(selected, step.selected, `${c.name}: after ${step.click ?? 'Clear'}`);
          const table = await shownSymbols(v);
          const expected = step.selected.length ? kSymbols.filter((s) => step.selected.includes(s)) : kSymbols;
          assert.deepEqual([...table].sort(), [...expected].sort(), `${c.name}: table`);
          const marked = await v.page.evaluate(() => [...document.querySelectorAll('#symbol-list .selected .symbol-name')]
            .map((n) => n.textContent));
          assert.deepEqual(marked, kSymbols.filter((s) => step.selected.includes(s) && marked.includes(s)));
        }
      } finally {
        await v.close();
      }
    }
  });

  test('after the anchor left the list a Shift-click selects from the first symbol', async () => {
    const settings = { ...kDefaultSettings, max_alerts: 4 };
    // Newest first: AAPL is the oldest and the first the cap drops.
    const v = await h.open({ answers: { get_settings: { value: settings }, get_alerts: { value: alertsOf('TSLA', 'NVDA', 'BIDU', 'AAPL') } } });
    try {
      await v.page.click(item('AAPL'));
      await v.emit('new-alert', makeAlert({ symbol: 'ZM' }));
      assert.deepEqual(await listed(v), ['BIDU:1', 'NVDA:1', 'TSLA:1', 'ZM:1']);
      await v.page.click(item('NVDA'), { modifiers: ['Shift'] });
      assert.deepEqual(await listed(v), ['BIDU:1*', 'NVDA:1*', 'TSLA:1', 'ZM:1']);
    } finally {
      await v.close();
    }
  });

  test('each change tells the panes, and the sidebar\'s Clear says the fetched news go', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('AAPL', 'AMD') } } });
    try {
      await v.page.evaluate(async () => {
        const { subscribe, Topic } = await import('/store.js');
        window.__changes = [];
        subscribe(Topic.SelectionChanged, (change) => window.__changes.push(change));
      });
      await v.page.click(item('AAPL'));
      await v.page.click(item('AMD'), { modifiers: ['Control'] });
      await v.page.click('#clear-symbols-btn');
      assert.deepEqual(await v.page.evaluate(() => window.__changes),
        [{ cleared: false }, { cleared: false }, { cleared: true }]);
      assert.deepEqual(await listed(v), ['AAPL:1', 'AMD:1']);
    } finally {
      await v.close();
    }
  });
});

describe('mutes', () => {
  test('muted symbols leave the table but not the list or the counters; Unmute shows their number', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('AAPL', 'AMD', 'TSLA', 'AMD') } } });
    const unmute = () => v.page.evaluate(() => {
      const button = document.getElementById('unmute-all-btn');
      return getComputedStyle(button).display === 'none' ? null : button.textContent;
    });
    try {
      assert.equal(await unmute(), null);
      for (const symbol of ['AMD', 'TSLA']) {
        await v.page.click(item(symbol), { button: 'right' });
        await v.page.click('#ctx-mute');
      }
      assert.equal(await unmute(), 'Unmute (2)');
      assert.deepEqual(await shownSymbols(v), ['AAPL']);
      assert.deepEqual(await listed(v), ['AAPL:1', 'AMD:2~', 'TSLA:1~']);
      assert.equal(await v.text('#stat-total-count'), '4');
      await v.page.click(item('AMD'), { button: 'right' });
      assert.equal(await v.text('#ctx-mute'), 'Unmute Symbol');
      await v.page.click('#ctx-mute');
      assert.equal(await unmute(), 'Unmute (1)');
      assert.deepEqual(await shownSymbols(v), ['AAPL', 'AMD', 'AMD']);
      await v.page.click('#unmute-all-btn');
      assert.equal(await unmute(), null);
      assert.equal((await shownSymbols(v)).length, 4);
    } finally {
      await v.close();
    }
  });
});

describe('context menu', () => {
  const menuState = (v) => v.page.evaluate(() => {
    const menu = document.getElementById('context-menu');
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const box = menu.getBoundingClientRect();
    return {
      open: !menu.classList.contains('hidden'),
      add: shown('ctx-add-pattern'),
      remove: shown('ctx-remove-pattern'),
      box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
    };
  });

  const withPatterns = (v, symbols) => v.page.evaluate(async (list) => {
    const { state } = await import('/store.js');
    state.patternAlerts = list.map((symbol) => ({ symbol, pattern_type: 'bull_flag' }));
  }, symbols);

  test('a right-click on a row opens it at the pointer, offering Add or Remove by the pattern alerts', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('PAT', 'NONE') } } });
    try {
      await withPatterns(v, ['PAT', 'OTHER']);
      // Bottom row first, so that the open menu does not cover the next row: a right-click on
      // another row moves the open menu there.
      const kCases = [
        { symbol: 'NONE', add: true, remove: false },
        { symbol: 'PAT', add: false, remove: true },
      ];
      for (const c of kCases) {
        const cell = `#alert-tbody tr.alert-row-1:has(td.symbol:text-is("${c.symbol}")) td.price`;
        const box = await v.page.locator(cell).boundingBox();
        await v.page.mouse.click(box.x + 5, box.y + 5, { button: 'right' });
        const state = await menuState(v);
        assert.deepEqual({ open: state.open, add: state.add, remove: state.remove },
          { open: true, add: c.add, remove: c.remove }, c.symbol);
        assert.ok(Math.abs(state.box.left - (box.x + 5)) < 1 && Math.abs(state.box.top - (box.y + 5)) < 1);
        assert.equal(await v.page.evaluate(async () => (await import('/store.js')).state.contextMenuSymbol), c.symbol);
      }
      // A left click elsewhere closes it and does nothing else.
      await v.page.click('#symbol-search-input');
      assert.equal((await menuState(v)).open, false);
      assert.equal(await v.page.evaluate(async () => (await import('/store.js')).state.contextMenuSymbol), null);
    } finally {
      await v.close();
    }
  });

  test('near the window\'s edges it is moved inside at its full width, each item on one line', async () => {
    const kCases = [
      { name: 'top left', at: [10, 10], moved: [false, false] },
      { name: 'right edge', at: [995, 300], moved: [true, false] },
      { name: 'bottom edge', at: [300, 695], moved: [false, true] },
      { name: 'bottom right corner', at: [995, 695], moved: [true, true] },
      { name: 'past the window', at: [1400, 900], moved: [true, true] },
    ];
    const v = await h.open({ viewport: { width: 1000, height: 700 } });
    try {
      const open = (at) => v.page.evaluate(async ([x, y]) => {
        (await import('/context-menu.js')).showContextMenu(x, y, 'EDGE');
        const menu = document.getElementById('context-menu');
        const box = menu.getBoundingClientRect();
        // An item on one line is as high as the mute item, whose text is short.
        const heights = [...menu.querySelectorAll('.context-menu-item')]
          .filter((item) => getComputedStyle(item).display !== 'none')
          .map((item) => item.getBoundingClientRect().height);
        return { open: !menu.classList.contains('hidden'), left: box.left, top: box.top, right: box.right,
          bottom: box.bottom, width: box.width, heights };
      }, at);
      const natural = (await open([0, 0])).width;
      assert.ok(natural > 140, `the menu's own width ${natural} is more than its least`);
      for (const c of kCases) {
        const box = await open(c.at);
        assert.ok(box.open, c.name);
        assert.equal(box.width, natural, `${c.name}: width`);
        assert.ok(box.heights.every((height) => height === box.heights[0]), `${c.name}: ${box.heights}`);
        assert.ok(box.left >= 0 && box.top >= 0 && box.right <= 1000 && box.bottom <= 700, `${c.name}: inside`);
        assert.equal(Math.abs(box.right - 1000) < 0.5, c.moved[0], `${c.name}: against the right edge`);
        assert.equal(Math.abs(box.bottom - 700) < 0.5, c.moved[1], `${c.name}: against the bottom edge`);
        if (!c.moved[0]) assert.equal(box.left, c.at[0], `${c.name}: left at the pointer`);
        if (!c.moved[1]) assert.equal(box.top, c.at[1], `${c.name}: top at the pointer`);
      }
    } finally {
      await v.close();
    }
  });

  test('Escape closes an open menu and goes no further; a closed menu leaves Escape alone', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('ESC') } } });
    try {
      await v.page.evaluate(() => {
        window.__escapes = 0;
        document.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') window.__escapes += 1;
        });
      });
      await v.page.click(item('ESC'), { button: 'right' });
      await v.page.keyboard.press('Escape');
      assert.equal((await menuState(v)).open, false);
      assert.equal(await v.page.evaluate(() => window.__escapes), 0);
      await v.page.keyboard.press('Escape');
      assert.equal(await v.page.evaluate(() => window.__escapes), 1);
    } finally {
      await v.close();
    }
  });

  test('the web view\'s own menu is held back everywhere on the page', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('ANY') } } });
    try {
      const prevented = await v.page.evaluate(() => ['#header', '#news-list', '#symbol-search-input', '.symbol-item']
        .map((selector) => {
          const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
          document.querySelector(selector).dispatchEvent(event);
          return event.defaultPrevented;
        }));
      assert.deepEqual(prevented, [true, true, true, true]);
    } finally {
      await v.close();
    }
  });

  test('the watchlist items show how their command went, stay open while it runs, and reset after 1 s', async () => {
    const kCases = [
      { patterns: [], item: 'ctx-add-pattern', command: 'add_to_pattern_watchlist', outcome: { value: 'Added ACME' },
        text: 'Added!', idle: 'Add to Pattern Watchlist', log: { type: 'log', text: 'Added ACME' } },
      { patterns: [], item: 'ctx-add-pattern', command: 'add_to_pattern_watchlist', outcome: { error: 'full' },
        text: 'Failed!', idle: 'Add to Pattern Watchlist',
        log: { type: 'error', text: 'Failed to add symbol to pattern watchlist: full' } },
      { patterns: ['ACME'], item: 'ctx-remove-pattern', command: 'remove_from_pattern_watchlist',
        outcome: { value: 'Removed ACME' }, text: 'Removed!', idle: 'Remove from Pattern Watchlist',
        log: { type: 'log', text: 'Removed ACME' } },
      { patterns: ['ACME'], item: 'ctx-remove-pattern', command: 'remove_from_pattern_watchlist',
        outcome: { error: 'unknown symbol' }, text: 'Failed!', idle: 'Remove from Pattern Watchlist',
        log: { type: 'error', text: 'Failed to remove symbol from pattern watchlist: unknown symbol' } },
    ];
    for (const c of kCases) {
      const v = await h.open({ answers: { get_alerts: { value: alertsOf('ACME') }, [c.command]: { defer: true } } });
      try {
        await withPatterns(v, c.patterns);
        await v.page.click(item('ACME'), { button: 'right' });
        await v.page.click(`#${c.item}`);
        await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: c.command });
        assert.deepEqual((await v.invocations(c.command)).map((call) => call.args), [{ symbol: 'ACME' }]);
        assert.equal((await menuState(v)).open, true, 'open while the command runs');
        await v.settle(c.command, c.outcome);
        await v.waitFor(() => document.getElementById('context-menu').classList.contains('hidden'), undefined,
          { what: 'the menu to close' });
        assert.equal(await v.text(`#${c.item}`), c.text);
        assert.ok(v.console.some((m) => m.type === c.log.type && m.text === c.log.text), c.log.text);
        await v.page.clock.runFor(999);
        assert.equal(await v.text(`#${c.item}`), c.text);
        await v.page.clock.runFor(1);
        assert.equal(await v.text(`#${c.item}`), c.idle);
      } finally {
        await v.close();
      }
    }
  });

  test('Open TradingView and Copy act on the menu\'s symbol', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alertsOf('COPY') } } });
    try {
      await v.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.server.url });
      await v.page.click(item('COPY'), { button: 'right' });
      await v.page.click('#ctx-tradingview');
      assert.deepEqual((await v.invocations('open_tradingview')).map((c) => c.args), [{ symbol: 'COPY' }]);
      assert.equal((await menuState(v)).open, false);
      await v.page.click(item('COPY'), { button: 'right' });
      await v.page.click('#ctx-copy');
      await v.waitFor(() => document.getElementById('context-menu').classList.contains('hidden'));
      assert.equal(await v.page.evaluate(() => navigator.clipboard.readText()), 'COPY');
      // A refused write is logged and changes nothing.
      await v.page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      });
      await v.page.click(item('COPY'), { button: 'right' });
      await v.page.click('#ctx-copy');
      await v.waitFor(() => document.getElementById('context-menu').classList.contains('hidden'));
      assert.ok(v.console.some((m) => m.type === 'error' && m.text.startsWith('Failed to copy symbol:')));
      assert.equal(await v.page.evaluate(() => navigator.clipboard.readText()), 'COPY');
    } finally {
      await v.close();
    }
  });
});
