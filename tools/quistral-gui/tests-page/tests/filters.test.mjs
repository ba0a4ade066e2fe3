// What the table shows: the filter test and its order, the pills and float radios with their
// saves, the float banner, the time range, sorting with its indicators and the grouped view; and
// the queue that keeps one settings save in flight.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings, kNow } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const shownSymbols = (v) => v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
  .map((tr) => tr.cells[2].firstChild.textContent));

const withAlerts = (alerts, settings = kDefaultSettings) => ({
  get_alerts: { value: alerts },
  get_settings: { value: settings },
});

const settingsSent = (v) => v.invocations('update_settings').then((calls) => calls.map((c) => c.args.settings));

const pill = (id) => `label.filter-pill:has(#${id})`;

describe('filter test', () => {
  // Each case starts from the state at load with every filter open.
  const kCases = [
    { name: 'a muted symbol is hidden first', state: { muted: ['ABCD'] }, alert: {}, shown: false },
    { name: 'an unticked type hides it', state: { filters: { hod_break: false } }, alert: {}, shown: false },
    {
      name: 'a type the page does not know passes',
      state: { filters: { hod_break: false, squeeze: false } }, alert: { alert_type: 'gap_up' }, shown: true,
    },
    { name: 'tiers compare upper-cased', state: { filters: { tier_b: false } }, alert: { tier_display: 'b' }, shown: false },
    { name: 'another tier passes', state: { filters: { tier_a: false, tier_b: false, tier_c: false } },
      alert: { tier_display: 'D' }, shown: true },
    { name: 'no float passes the limit', state: { filters: { max_float: 20e6 } }, alert: { float_shares: null }, shown: true },
    { name: 'a float of 0 passes', state: { filters: { max_float: 20e6 } }, alert: { float_shares: 0 }, shown: true },
    { name: 'a float at the limit passes', state: { filters: { max_float: 20e6 } }, alert: { float_shares: 20_000_000 },
      shown: true },
    { name: 'a float above the limit is hidden', state: { filters: { max_float: 20e6 } },
      alert: { float_shares: 20_000_001 }, shown: false },
    { name: 'a selection without the symbol hides it', state: { selected: ['XYZ'] }, alert: {}, shown: false },
    { name: 'a selection with the symbol shows it', state: { selected: ['XYZ', 'ABCD'] }, alert: {}, shown: true },
    { name: 'older than the range is hidden', state: { minutes: 5 },
      alert: { timestamp: new Date(kNow - 5 * 60_000 - 1000).toISOString() }, shown: false },
    { name: 'exactly at the range passes', state: { minutes: 5 },
      alert: { timestamp: new Date(kNow - 5 * 60_000).toISOString() }, shown: true },
    { name: 'a future time passes', state: { minutes: 5 }, alert: { timestamp: '2030-01-01T00:00:00Z' }, shown: true },
    { name: 'a time that does not parse passes', state: { minutes: 5 }, alert: { timestamp: 'soon' }, shown: true },
  ];

  test('each rule hides what it names and lets the rest through', async () => {
    const v = await h.open();
    try {
      for (const c of kCases) {
        const shown = await v.page.evaluate(async ([s, overrides, now]) => {
          const { state } = await import('/store.js');
          const { passesFilter } = await import('/alert-list.js');
          const saved = structuredClone({ filters: state.filters });
          Object.assign(state.filters, s.filters ?? {});
          state.mutedSymbols = new Set(s.muted ?? []);
          state.selectedSymbols = s.selected ?? [];
          state.timeRangeMinutes = s.minutes ?? 0;
          const alert = { symbol: 'ABCD', alert_type: 'hod_break', tier_display: 'B', float_shares: 8e6,
            timestamp: '2025-03-14T10:29:45-04:00', ...overrides };
          const result = passesFilter(alert, now);
          Object.assign(state.filters, saved.filters);
          state.mutedSymbols = new Set();
          state.selectedSymbols = [];
          state.timeRangeMinutes = 0;
          return result;
        }, [c.state, c.alert, kNow]);
        assert.equal(shown, c.shown, c.name);
      }
    } finally {
      await v.close();
    }
  });

  test('the mute decides before a selection that holds the symbol', async () => {
    const v = await h.open({ answers: withAlerts([makeAlert({ symbol: 'MUTED' }), makeAlert({ symbol: 'OTHER' })]) });
    try {
      await v.page.click('.symbol-item:has-text("MUTED")');
      assert.deepEqual(await shownSymbols(v), ['MUTED']);
      await v.page.click('#alert-tbody tr.alert-row-1', { button: 'right' });
      await v.page.click('#ctx-mute');
      assert.equal(await v.text('#alert-tbody .empty-state h2'), 'No alerts yet');
    } finally {
      await v.close();
    }
  });
});

describe('pills and float radios', () => {
  const alerts = [
    makeAlert({ symbol: 'HODA', alert_type: 'hod_break', tier_display: 'A' }),
    makeAlert({ symbol: 'LODC', alert_type: 'lod_break', tier_display: 'C' }),
    makeAlert({ symbol: 'MSQB', alert_type: 'micro_squeeze', tier_display: 'B' }),
    makeAlert({ symbol: 'ODD', alert_type: 'gap_up', tier_display: 'X' }),
  ];

  test('a pill hides its alerts at once and saves every filter key over the stored settings', async () => {
    const stored = { ...kDefaultSettings, api_url: 'https://alerts.example', api_key: 'kept', max_float_filter: 0 };
    const v = await h.open({ answers: withAlerts(alerts, stored) });
    try {
      await v.page.click(pill('filter-tier-c'));
      assert.deepEqual(await shownSymbols(v), ['HODA', 'MSQB', 'ODD']);
      await v.page.click(pill('filter-msq'));
      assert.deepEqual(await shownSymbols(v), ['HODA', 'ODD']);
      await v.waitFor(() => window.__fake.calls.filter((c) => c.name === 'update_settings').length === 2);
      const last = (await settingsSent(v)).at(-1);
      assert.deepEqual(last, {
        ...stored,
        show_tier_c: false,
        show_micro_squeeze: false,
        max_float_filter: 0,
        float_color_scheme: 'green-cyan-red',
        volume_color_scheme: 'orange-magenta',
        filter_news_by_symbol: true,
        filter_patterns_by_symbol: true,
      });
    } finally {
      await v.close();
    }
  });

  // The boxes are not seen but take the focus: Tab goes from Filters' Clear through the ten pills
  // to the float choices (one stop for the group), the focused pill shows the accent outline, and
  // Space ticks the focused box as a click would, without pausing the table.
  test('Tab reaches every pill and the float choice, and Space ticks the focused one', async () => {
    const v = await h.open({ answers: { ...withAlerts(alerts), update_settings: { value: null } } });
    try {
      await v.page.clock.runFor(8300);
      // The ring is drawn by the pill's label, which is never faded: an unticked pill is drawn at
      // 0.3 opacity, and a ring drawn by the pill itself would be as faint.
      const focused = () => v.page.evaluate(() => {
        const e = document.activeElement;
        const ring = e.closest('.filter-pill') ?? e;
        const style = getComputedStyle(ring);
        let opacity = 1;
        for (let n = ring; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
        return { id: e.id, outline: `${style.outlineStyle} ${style.outlineColor}`, opacity };
      });
      await v.page.focus('#filters-clear-btn');
      const reached = [];
      for (let i = 0; i < 11; i += 1) {
        await v.page.keyboard.press('Tab');
        const at = await focused();
        assert.equal(at.outline, 'solid rgb(59, 130, 246)', `the pill of ${at.id} shows the focus`);
        reached.push(at.id);
      }
      assert.deepEqual(reached, [
        'filter-tier-a', 'filter-tier-b', 'filter-tier-c', 'filter-hod', 'filter-lod', 'filter-vol', 'filter-top',
        'filter-bot', 'filter-squeeze', 'filter-msq', 'filter-float-off',
      ]);
      const paused = () => v.page.evaluate(() => document.getElementById('pause-btn').classList.contains('paused'));
      // Back to the C pill: Space unticks it, the table follows and the change is saved.
      for (let i = 0; i < 8; i += 1) await v.page.keyboard.press('Shift+Tab');
      assert.equal((await focused()).id, 'filter-tier-c');
      await v.page.keyboard.press('Space');
      await v.flush();
      assert.equal(await v.page.evaluate(() => document.getElementById('filter-tier-c').checked), false);
      const unticked = await focused();
      assert.deepEqual([unticked.outline, unticked.opacity], ['solid rgb(59, 130, 246)', 1],
        'the unticked pill keeps a full ring');
      assert.deepEqual(await shownSymbols(v), ['HODA', 'MSQB', 'ODD']);
      await v.waitFor(() => window.__fake.calls.some((c) => c.name === 'update_settings'));
      assert.equal((await settingsSent(v)).at(-1).show_tier_c, false);
      await v.page.keyboard.press('Space');
      await v.flush();
      assert.deepEqual(await shownSymbols(v), ['HODA', 'LODC', 'MSQB', 'ODD']);
      // A float choice with the focus takes Space too.
      await v.page.focus('#filter-float-20m');
      await v.page.keyboard.press('Space');
      await v.flush();
      assert.equal(await v.page.evaluate(async () => (await import('/store.js')).state.filters.max_float), 20_000_000);
      assert.equal(await v.page.evaluate(() => document.getElementById('active-filter-banner').classList.contains('hidden')),
        false);
      assert.equal(await paused(), false, 'Space on a pill paused the table');
    } finally {
      await v.close();
    }
  });

  test('Clear hides every known type and tier, All brings them back, both turn the float limit off', async () => {
    const v = await h.open({ answers: withAlerts(alerts, { ...kDefaultSettings, max_float_filter: 20_000_000 }) });
    try {
      assert.equal(await v.page.isChecked('#filter-float-20m'), true);
      await v.page.click('#filters-clear-btn');
      assert.deepEqual(await shownSymbols(v), ['ODD']);
      assert.equal(await v.page.isChecked('#filter-float-off'), true);
      const boxes = () => v.page.evaluate(() => [...document.querySelectorAll('.filter-pill input[type=checkbox]')]
        .map((box) => box.checked));
      assert.deepEqual(await boxes(), Array(10).fill(false));
      await v.page.click('#filters-all-btn');
      assert.deepEqual(await shownSymbols(v), ['HODA', 'LODC', 'MSQB', 'ODD']);
      assert.deepEqual(await boxes(), Array(10).fill(true));
      await v.waitFor(() => window.__fake.calls.filter((c) => c.name === 'update_settings').length === 2);
      const sent = await settingsSent(v);
      assert.equal(sent[0].show_hod_break, false);
      assert.equal(sent[0].max_float_filter, 0);
      assert.equal(sent[1].show_tier_c, true);
    } finally {
      await v.close();
    }
  });

  test('the MSQZ pill comes back as saved, and ticked from settings without it', async () => {
    const { show_micro_squeeze: _, ...without } = kDefaultSettings;
    const kCases = [
      { name: 'missing', settings: without, ticked: true, shown: ['HODA', 'LODC', 'MSQB', 'ODD'] },
      { name: 'saved off', settings: { ...kDefaultSettings, show_micro_squeeze: false }, ticked: false,
        shown: ['HODA', 'LODC', 'ODD'] },
    ];
    for (const c of kCases) {
      const v = await h.open({ answers: withAlerts(alerts, c.settings) });
      try {
        assert.equal(await v.page.isChecked('#filter-msq'), c.ticked, c.name);
        assert.deepEqual(await shownSymbols(v), c.shown, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('nothing is saved while the page has no settings', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alerts }, get_settings: { error: 'unreadable' } } });
    try {
      await v.page.click(pill('filter-hod'));
      await v.page.click('#filter-float-10m + .pill');
      assert.deepEqual(await shownSymbols(v), ['LODC', 'MSQB', 'ODD']);
      await v.flush();
      assert.equal((await v.invocations('update_settings')).length, 0);
    } finally {
      await v.close();
    }
  });
});

describe('float banner', () => {
  const floats = (...values) => values.map((f, i) => makeAlert({ symbol: `F${i}`, float_shares: f }));

  test('counts the hidden alerts of the whole list', async () => {
    const kCases = [
      { name: 'none hidden', stored: 10_000_000, floats: [5e6, null], text: 'Float \u226410M \u2014 0 alerts hidden' },
      { name: 'one hidden', stored: 20_000_000, floats: [20_000_001, 20_000_000, null],
        text: 'Float \u226420M \u2014 1 alert hidden' },
      { name: 'several hidden', stored: 50_000_000, floats: [6e7, 7e7, 8e7, 1e6],
        text: 'Float \u226450M \u2014 3 alerts hidden' },
      { name: 'a stored limit no radio has', stored: 12_500_000, floats: [13e6],
        text: 'Float \u226412.5M \u2014 1 alert hidden' },
      { name: 'no limit', stored: 0, floats: [9e9], text: null },
    ];
    for (const c of kCases) {
      const v = await h.open({ answers: withAlerts(floats(...c.floats), { ...kDefaultSettings, max_float_filter: c.stored }) });
      try {
        const hidden = await v.page.evaluate(() => document.getElementById('active-filter-banner').classList
          .contains('hidden'));
        assert.equal(hidden, c.text === null, c.name);
        if (c.text !== null) assert.equal(await v.text('#filter-banner-text'), c.text, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('dismiss, a new radio, All and the banner\'s Clear', async () => {
    const v = await h.open({ answers: withAlerts(floats(3e7, 6e7)) });
    const bannerShown = () => v.page.evaluate(() => !document.getElementById('active-filter-banner').classList
      .contains('hidden'));
    try {
      await v.page.click('#filter-float-20m + .pill');
      assert.equal(await bannerShown(), true);
      assert.equal(await v.text('#filter-banner-text'), 'Float \u226420M \u2014 2 alerts hidden');
      await v.page.click('#filter-banner-dismiss');
      assert.equal(await bannerShown(), false);
      await v.flush();
      const savesBefore = (await v.invocations('update_settings')).length;
      // Other changes keep it dismissed; a new alert above the limit does too.
      await v.page.click(pill('filter-lod'));
      await v.emit('new-alert', makeAlert({ symbol: 'BIG', float_shares: 9e7 }));
      assert.equal(await bannerShown(), false);
      await v.page.click('#filter-float-50m + .pill');
      assert.equal(await bannerShown(), true);
      assert.equal(await v.text('#filter-banner-text'), 'Float \u226450M \u2014 2 alerts hidden');
      await v.page.click('#filter-banner-dismiss');
      await v.page.click('#filters-all-btn');
      await v.page.click('#filter-float-10m + .pill');
      assert.equal(await bannerShown(), true, 'a radio after All shows it again');
      await v.page.click('#filter-banner-clear');
      assert.equal(await bannerShown(), false);
      assert.equal(await v.page.isChecked('#filter-float-off'), true);
      assert.deepEqual(await shownSymbols(v), ['BIG', 'F0', 'F1']);
      await v.waitFor((n) => window.__fake.calls.filter((c) => c.name === 'update_settings').length === n,
        savesBefore + 5, { what: 'one save per change, none for a dismissal' });
      assert.equal((await settingsSent(v)).at(-1).max_float_filter, 0);
    } finally {
      await v.close();
    }
  });

  test('a new alert above the limit is counted at once', async () => {
    const v = await h.open({ answers: withAlerts(floats(3e7), { ...kDefaultSettings, max_float_filter: 20_000_000 }) });
    try {
      await v.emit('new-alert', makeAlert({ symbol: 'BIG', float_shares: 9e7 }));
      assert.equal(await v.text('#filter-banner-text'), 'Float \u226420M \u2014 2 alerts hidden');
    } finally {
      await v.close();
    }
  });
});

describe('time range', () => {
  test('a time button narrows the table to its minutes and All shows everything', async () => {
    const ago = (minutes) => new Date(kNow - minutes * 60_000).toISOString();
    const alerts = [
      makeAlert({ symbol: 'M1', timestamp: ago(1) }),
      makeAlert({ symbol: 'M10', timestamp: ago(10) }),
      makeAlert({ symbol: 'M30', timestamp: ago(30) }),
      makeAlert({ symbol: 'M90', timestamp: ago(90) }),
    ];
    const v = await h.open({ answers: withAlerts(alerts) });
    try {
      const kCases = [
        { range: '5', shown: ['M1'] },
        { range: '15', shown: ['M1', 'M10'] },
        { range: '60', shown: ['M1', 'M10', 'M30'] },
        { range: '0', shown: ['M1', 'M10', 'M30', 'M90'] },
      ];
      for (const c of kCases) {
        await v.page.click(`.time-btn[data-range="${c.range}"]`);
        assert.deepEqual(await shownSymbols(v), c.shown, `range ${c.range}`);
        const active = await v.page.evaluate(() => [...document.querySelectorAll('.time-btn.active')]
          .map((b) => b.dataset.range));
        assert.deepEqual(active, [c.range]);
      }
      assert.equal((await v.invocations('update_settings')).length, 0);
    } finally {
      await v.close();
    }
  });
});

describe('sorting', () => {
  const alerts = [
    makeAlert({ symbol: 'MID', timestamp: '2025-03-14T10:20:00-04:00', tier_display: 'B', price: 5 }),
    makeAlert({ symbol: 'NEW', timestamp: '2025-03-14T10:29:00-04:00', tier_display: 'A', price: 9 }),
    makeAlert({ symbol: 'ODD', timestamp: '2025-03-14T10:25:00-04:00', tier_display: '?', price: 1 }),
    makeAlert({ symbol: 'OLD', timestamp: '2025-03-14T10:00:00-04:00', tier_display: 'C', price: 3 }),
  ];
  const headerClasses = (v) => v.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('th.sortable')]
    .map((th) => [th.dataset.sort, [...th.classList].filter((c) => c === 'sorted' || c === 'desc').join(' ')])));

  test('the indicators are set at start and follow each click', async () => {
    const v = await h.open({ answers: withAlerts(alerts) });
    try {
      const start = await headerClasses(v);
      assert.equal(start.time, 'sorted desc');
      assert.ok(Object.entries(start).every(([key, cls]) => key === 'time' || cls === ''));
      assert.deepEqual(await shownSymbols(v), ['NEW', 'ODD', 'MID', 'OLD']);
      const kClicks = [
        { column: 'time', order: ['OLD', 'MID', 'ODD', 'NEW'], cls: 'sorted' },
        { column: 'time', order: ['NEW', 'ODD', 'MID', 'OLD'], cls: 'sorted desc' },
        { column: 'tier', order: ['ODD', 'OLD', 'MID', 'NEW'], cls: 'sorted desc' },
        { column: 'tier', order: ['NEW', 'MID', 'OLD', 'ODD'], cls: 'sorted' },
        { column: 'price', order: ['NEW', 'MID', 'OLD', 'ODD'], cls: 'sorted desc' },
      ];
      for (const c of kClicks) {
        await v.page.click(`th[data-sort="${c.column}"]`);
        assert.deepEqual(await shownSymbols(v), c.order, `after a click on ${c.column}`);
        const classes = await headerClasses(v);
        assert.equal(classes[c.column], c.cls);
        assert.ok(Object.entries(classes).every(([key, cls]) => key === c.column || cls === ''));
      }
    } finally {
      await v.close();
    }
  });

  // The same steps by keys: Tab from the symbol search reaches the headers in order (the focused
  // one outlined in the accent), and Enter sorts as a click does.
  test('a header reached with Tab sorts on Enter', async () => {
    const v = await h.open({ answers: withAlerts(alerts) });
    try {
      await v.page.clock.runFor(8300);
      const focusedHeader = () => v.page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return { sort: e.dataset.sort ?? e.id, outline: `${style.outlineStyle} ${style.outlineColor}` };
      });
      await v.page.focus('#symbol-search-input');
      const kKeys = [
        { tabs: 1, column: 'time', order: ['OLD', 'MID', 'ODD', 'NEW'], cls: 'sorted' },
        { tabs: 0, column: 'time', order: ['NEW', 'ODD', 'MID', 'OLD'], cls: 'sorted desc' },
        { tabs: 7, column: 'tier', order: ['ODD', 'OLD', 'MID', 'NEW'], cls: 'sorted desc' },
        { tabs: 0, column: 'tier', order: ['NEW', 'MID', 'OLD', 'ODD'], cls: 'sorted' },
        { tabs: -4, column: 'price', order: ['NEW', 'MID', 'OLD', 'ODD'], cls: 'sorted desc' },
      ];
      for (const c of kKeys) {
        for (let i = 0; i < Math.abs(c.tabs); i += 1) await v.page.keyboard.press(c.tabs > 0 ? 'Tab' : 'Shift+Tab');
        assert.deepEqual(await focusedHeader(), { sort: c.column, outline: 'solid rgb(59, 130, 246)' });
        await v.page.keyboard.press('Enter');
        assert.deepEqual(await shownSymbols(v), c.order, `after Enter on ${c.column}`);
        const classes = await headerClasses(v);
        assert.equal(classes[c.column], c.cls);
        assert.ok(Object.entries(classes).every(([key, cls]) => key === c.column || cls === ''));
      }
    } finally {
      await v.close();
    }
  });
});

describe('grouping', () => {
  test('under an ascending price sort each group shows its cheapest alert, in the order of the groups', async () => {
    const alerts = [
      makeAlert({ symbol: 'AAA', price: 7 }),
      makeAlert({ symbol: 'BBB', price: 4 }),
      makeAlert({ symbol: 'AAA', price: 2 }),
      makeAlert({ symbol: 'AAA', price: 5, alert_type: 'lod_break' }),
      makeAlert({ symbol: 'BBB', price: 6 }),
    ];
    const v = await h.open({ answers: withAlerts(alerts) });
    try {
      await v.page.click('th[data-sort="price"]');
      await v.page.click('th[data-sort="price"]');
      await v.page.click('label.toggle:has(#group-alerts)');
      const rows = await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
        .map((tr) => `${tr.cells[2].firstChild.textContent} ${tr.cells[3].firstChild.textContent.trim()} ` +
          `${tr.querySelector('.group-count')?.textContent ?? '1'}`));
      assert.deepEqual(rows, ['AAA $2.00 2', 'BBB $4.00 2', 'AAA $5.00 1']);
      await v.page.click('label.toggle:has(#group-alerts)');
      assert.equal((await shownSymbols(v)).length, 5);
    } finally {
      await v.close();
    }
  });
});

describe('settings save queue', () => {
  test('keeps one save in flight and sends the latest state after it', async () => {
    const v = await h.open({ answers: { update_settings: { defer: true } } });
    try {
      await v.page.click(pill('filter-tier-c'));
      await v.page.click(pill('filter-tier-b'));
      await v.page.click(pill('filter-tier-a'));
      await v.flush();
      assert.deepEqual(await v.pending(), ['update_settings']);
      // The first answer comes back: the waiting changes go out together with the page's state.
      await v.settle('update_settings', { value: null });
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'the second save' });
      await v.page.click(pill('filter-tier-a'));
      await v.flush();
      assert.equal((await v.invocations('update_settings')).length, 2);
      // A failure in between is logged and the next save still carries every filter.
      await v.settle('update_settings', { error: 'disk full' });
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'the third save' });
      await v.settle('update_settings', { value: null });
      await v.flush();
      const sent = (await settingsSent(v)).map((s) => [s.show_tier_a, s.show_tier_b, s.show_tier_c]);
      assert.deepEqual(sent, [[true, true, false], [false, false, false], [true, false, false]]);
      const errors = v.console.filter((m) => m.type === 'error').map((m) => m.text);
      assert.deepEqual(errors, ['Failed to save filter settings: disk full']);
      const current = await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        return [state.currentSettings.show_tier_a, state.currentSettings.show_tier_b];
      });
      assert.deepEqual(current, [true, false]);
    } finally {
      await v.close();
    }
  });

  test('each save is built from the settings the one before it left', async () => {
    const v = await h.open({ answers: { update_settings: { defer: true } } });
    try {
      const outcomes = v.page.evaluate(async () => {
        const { saveSettings } = await import('/settings.js');
        const first = saveSettings((base) => ({ ...base, bottom_panes_height: 300 }));
        const second = saveSettings((base) => ({ ...base, pattern_pane_ratio: 0.4 }));
        const third = saveSettings(() => null);
        return Promise.all([first, second, third]);
      });
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'the first save' });
      await v.settle('update_settings', { value: null });
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'the second save' });
      await v.settle('update_settings', { value: null });
      const [first, second, third] = await outcomes;
      assert.equal(first.ok, true);
      assert.equal(second.ok, true);
      assert.deepEqual(third, second, 'saves that wait together share one call and its outcome');
      const sent = await settingsSent(v);
      assert.equal(sent.length, 2);
      assert.equal(sent[1].bottom_panes_height, 300);
      assert.equal(sent[1].pattern_pane_ratio, 0.4);
    } finally {
      await v.close();
    }
  });
});
