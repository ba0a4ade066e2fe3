// Answers that read native state which events also change (the alert list, the feed badges) and
// the events around them, reaching the page in every order: the page ends as if each answer had
// come among the events at the place of its order number.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

// The native list before the page asks: two rows, its latest change numbered 10.
const kSeedOrder = 10;
const kSeed = [makeAlert({ symbol: 'SEED2' }), makeAlert({ symbol: 'SEED1' })];
// Four alerts as the native list takes them, numbered 11 to 14. The first two are equal in every
// field: only their numbers tell them apart.
const kStream = [
  { alert: makeAlert({ symbol: 'TWIN' }), order: 11 },
  { alert: makeAlert({ symbol: 'TWIN' }), order: 12 },
  { alert: makeAlert({ symbol: 'THIRD', alert_type: 'lod_break' }), order: 13 },
  { alert: makeAlert({ symbol: 'FOURTH', alert_type: 'squeeze' }), order: 14 },
];
const symbolsOf = (entries) => entries.map((e) => e.alert.symbol).reverse();

async function listedSymbols(v) {
  return (await v.rows()).filter((r) => r.cls.includes('alert-row-1')).map((r) => r.cells[2]);
}

// Emits the stream's events and settles `command` with `outcome` after `at` of them.
async function interleave(v, command, outcome, at, events = kStream) {
  for (let i = 0; i <= events.length; i += 1) {
    if (i === at) await v.settle(command, outcome);
    if (i < events.length) await v.emitBatch({ events: [['new-alert', events[i].alert, events[i].order]] });
  }
}

describe('get_alerts among the events of a start-up', () => {
  // The answer reads the list after `read` of the four alerts went in, and reaches the page after
  // `arrives` of their events: before the events it holds (it overtook them) or after events it
  // does not hold (they overtook it).
  const cases = [];
  for (const read of [0, 2, 4]) {
    for (const arrives of [0, 1, 2, 3, 4]) cases.push({ read, arrives });
  }
  for (const { read, arrives } of cases) {
    test(`list read after ${read} alerts, answer after ${arrives} events`, async () => {
      const v = await h.open({ answers: { get_alerts: { defer: true } }, waitForStart: false });
      try {
        await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'get_alerts' });
        const held = kStream.slice(0, read);
        const rows = held.map((e) => e.alert).reverse().concat(kSeed);
        await interleave(v, 'get_alerts', { value: rows, order: read === 0 ? kSeedOrder : held.at(-1).order }, arrives);
        await v.waitForStart();
        assert.deepEqual(await listedSymbols(v), [...symbolsOf(kStream), 'SEED2', 'SEED1']);
        assert.equal(await v.text('#stat-total-count'), '6');
        assert.equal(await v.text('#stat-hod-count'), '4');
        assert.equal(await v.text('#stat-lod-count'), '1');
        assert.equal(await v.text('#stat-sq-count'), '1');
        assert.deepEqual(v.errors, []);
      } finally {
        await v.close();
      }
    });
  }
});

describe('clear_alerts among the events of a stream', () => {
  // The clear empties the native list after `cleared` of the four alerts (it takes the number
  // after theirs), and its answer reaches the page after `arrives` of their events.
  const cases = [];
  for (const cleared of [0, 2, 4]) {
    for (const arrives of [0, 1, 2, 3, 4]) cases.push({ cleared, arrives });
  }
  for (const { cleared, arrives } of cases) {
    test(`cleared after ${cleared} alerts, answer after ${arrives} events`, async () => {
      const v = await h.open({
        answers: { get_alerts: { value: kSeed, order: kSeedOrder }, clear_alerts: { defer: true } },
      });
      try {
        // The stream as the native side numbers it: the clear takes a number of its own.
        const events = kStream.map((e, i) => ({ ...e, order: e.order + (i >= cleared ? 1 : 0) }));
        const clearOrder = kSeedOrder + cleared + 1;
        await v.page.click('#pause-btn');
        await v.page.click('#clear-btn');
        await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'clear_alerts' });
        await interleave(v, 'clear_alerts', { value: null, order: clearOrder }, arrives, events);
        await v.waitFor(() => document.getElementById('pause-btn').textContent === 'Pause', undefined,
          { what: 'the clear' });
        assert.deepEqual(await listedSymbols(v), symbolsOf(events.slice(cleared)));
        assert.equal(await v.text('#stat-total-count'), String(events.length - cleared));
        assert.deepEqual(v.errors, []);
      } finally {
        await v.close();
      }
    });
  }

  test('an answer older than one applied before it changes nothing', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [], order: 1 }, clear_alerts: { defer: true } } });
    try {
      await v.page.click('#clear-btn');
      await v.page.click('#clear-btn');
      await v.waitFor(() => window.__fake.pending.length === 2, undefined, { what: 'two clears' });
      await v.emitBatch({ events: [['new-alert', makeAlert({ symbol: 'BEFORE' }), 2]] });
      await v.emitBatch({ events: [['new-alert', makeAlert({ symbol: 'BETWEEN' }), 4]] });
      await v.emitBatch({ events: [['new-alert', makeAlert({ symbol: 'AFTER' }), 6]] });
      // The second clear (number 5) answers first, then the first (number 3).
      await v.page.evaluate(() => {
        const [first, second] = window.__fake.pending.splice(0, 2);
        second.resolve({ result: null, order: 5 });
        first.resolve({ result: null, order: 3 });
      });
      await v.waitFor(() => document.getElementById('stat-total-count').textContent === '1', undefined,
        { what: 'the clears' });
      assert.deepEqual(await listedSymbols(v), ['AFTER']);
    } finally {
      await v.close();
    }
  });
});

describe('feed badges among their events', () => {
  const kBadges = [
    { command: 'get_connection_status', event: 'connection-status', id: 'connection-status',
      on: { connected: true, protocol: 'QUIC' }, off: { connected: false }, onText: 'QUICConnected' },
    { command: 'get_pattern_connection_status', event: 'pattern-connection-status',
      id: 'pattern-connection-status', on: true, off: false, onText: 'Connected' },
    { command: 'get_news_connection_status', event: 'news-connection-status', id: 'news-connection-status',
      on: true, off: false, onText: 'Connected' },
  ];
  // The flag changed twice (numbers 1 and 2, either way round); the answer read it at `read` and
  // reaches the page after `arrives` of the two events. The badge ends showing change 2.
  const cases = [];
  for (const endsOn of [false, true]) {
    for (const read of [1, 2]) {
      for (const arrives of [0, 1, 2]) cases.push({ endsOn, read, arrives });
    }
  }
  for (const badge of kBadges) {
    for (const { endsOn, read, arrives } of cases) {
      const title = `${badge.event} ending ${endsOn ? 'on' : 'off'}: read at change ${read}, answer after ${arrives} events`;
      test(title, async () => {
        const v = await h.open({ answers: { [badge.command]: { defer: true } }, waitForStart: false });
        try {
          await v.waitFor((name) => window.__fake.pending.some((p) => p.call.name === name), badge.command,
            { what: badge.command });
          const values = endsOn ? [badge.off, badge.on] : [badge.on, badge.off];
          for (let i = 0; i <= values.length; i += 1) {
            if (i === arrives) await v.settle(badge.command, { value: values[read - 1], order: read });
            if (i < values.length) await v.emitBatch({ events: [[badge.event, values[i], i + 1]] });
          }
          await v.waitForStart();
          assert.equal(await v.text(`#${badge.id}`), endsOn ? badge.onText : 'Disconnected');
        } finally {
          await v.close();
        }
      });
    }
  }
});

describe('the cap before the settings are read', () => {
  test('nothing is cut to the built-in cap before the saved one is known', async () => {
    const held = Array.from({ length: 1500 }, (_, i) => makeAlert({ symbol: `H${i}` }));
    const v = await h.open({
      answers: {
        get_alerts: { value: held, order: 1500 },
        get_settings: { defer: true },
      },
      waitForStart: false,
    });
    try {
      await v.waitFor(() => window.__fake.pending.some((p) => p.call.name === 'get_settings'), undefined,
        { what: 'get_settings' });
      await v.emitBatch({ events: [['new-alert', makeAlert({ symbol: 'NEW' }), 1501]] });
      assert.equal(await v.text('#stat-total-count'), '1501');
      await v.settle('get_settings', { value: { ...kDefaultSettings, max_alerts: 5000 } });
      await v.waitForStart();
      assert.equal(await v.text('#stat-total-count'), '1501');
    } finally {
      await v.close();
    }
  });

  test('once known, the list is cut to it', async () => {
    const held = Array.from({ length: 30 }, (_, i) => makeAlert({ symbol: `H${i}` }));
    const v = await h.open({
      answers: { get_alerts: { value: held, order: 30 }, get_settings: { value: { ...kDefaultSettings, max_alerts: 20 } } },
    });
    try {
      assert.equal(await v.text('#stat-total-count'), '20');
      const symbols = await v.page.evaluate(async () => (await import('/store.js')).state.alerts.map((a) => a.symbol));
      assert.equal(symbols[0], 'H0');
      assert.equal(symbols.at(-1), 'H19');
    } finally {
      await v.close();
    }
  });

  test('after a failed settings read the built-in cap holds', async () => {
    const held = Array.from({ length: 1200 }, (_, i) => makeAlert({ symbol: `H${i}` }));
    const v = await h.open({ answers: { get_alerts: { value: held, order: 1200 }, get_settings: { error: 'nope' } } });
    try {
      assert.equal(await v.text('#stat-total-count'), '1000');
    } finally {
      await v.close();
    }
  });
});
