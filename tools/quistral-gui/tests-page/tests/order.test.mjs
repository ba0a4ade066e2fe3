// Answers that read or change native state which events also change (the alert list and its cap,
// the feed badges) come among the events, at the place where the native side read or changed that
// state; the reply to the command's message may come before or after the batch that holds the
// answer. The page must end as the native side ends, whatever the interleaving.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

// The native list before the page asks: two rows.
const kSeed = [makeAlert({ symbol: 'SEED2' }), makeAlert({ symbol: 'SEED1' })];
// Four alerts as the native list takes them. The first two are equal in every field.
const kStream = [
  makeAlert({ symbol: 'TWIN' }),
  makeAlert({ symbol: 'TWIN' }),
  makeAlert({ symbol: 'THIRD', alert_type: 'lod_break' }),
  makeAlert({ symbol: 'FOURTH', alert_type: 'squeeze' }),
];
const newAlert = (alert) => ['new-alert', alert];

async function listedSymbols(v) {
  return v.page.evaluate(async () => (await import('/store.js')).state.alerts.map((a) => a.symbol));
}

// Takes the held call's answer as a batch entry; the reply to its message goes now or later.
function answerEntry(v, name, outcome, replyNow) {
  return v.page.evaluate(([n, o, r]) => window.__fake.answerEntry(n, o, { replyNow: r }), [name, outcome, replyNow]);
}

function replyQueued(v, entry) {
  return v.page.evaluate((id) => window.__fake.replyQueued(id), entry[1]);
}

// Hands `entries` to the page: all in one batch, or one batch each.
async function deliver(v, entries, split) {
  if (!split) {
    await v.emitBatch({ events: entries });
    return;
  }
  for (const entry of entries) await v.emitBatch({ events: [entry] });
}

// The interleavings every table below runs: the reply to the answer's message before or after the
// batches, and the entries in one batch or one each.
const kDeliveries = [
  { replyNow: true, split: false, title: 'reply first, one batch' },
  { replyNow: false, split: false, title: 'reply last, one batch' },
  { replyNow: true, split: true, title: 'reply first, a batch each' },
  { replyNow: false, split: true, title: 'reply last, a batch each' },
];

describe('get_alerts among the events of a start-up', () => {
  // The native list is read after `read` of the four alerts went in (0: before any change); the
  // answer stands there among their events.
  for (const read of [0, 2, 4]) {
    for (const how of kDeliveries) {
      test(`list read after ${read} alerts, ${how.title}`, async () => {
        const v = await h.open({ answers: { get_alerts: { defer: true } }, waitForStart: false });
        try {
          await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'get_alerts' });
          const rows = kStream.slice(0, read).reverse().concat(kSeed);
          const answer = await answerEntry(v, 'get_alerts', { value: rows }, how.replyNow);
          const entries = [...kStream.slice(0, read).map(newAlert), ['@alert-cap', 1000], answer,
            ...kStream.slice(read).map(newAlert)];
          await deliver(v, entries, how.split);
          if (!how.replyNow) await replyQueued(v, answer);
          await v.waitForStart();
          assert.deepEqual(await listedSymbols(v), ['FOURTH', 'THIRD', 'TWIN', 'TWIN', 'SEED2', 'SEED1']);
          await v.settleFigures();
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
  }

  test('a failed read among the events rejects the call there', async () => {
    const v = await h.open({ answers: { get_alerts: { defer: true } }, waitForStart: false });
    try {
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'get_alerts' });
      const answer = await answerEntry(v, 'get_alerts', { error: 'no rows' }, true);
      await deliver(v, [newAlert(kStream[0]), answer, newAlert(kStream[2])], false);
      await v.waitForStart();
      assert.ok(v.console.some((m) => m.text.includes('Failed to get initial alerts: no rows')));
      assert.deepEqual(await listedSymbols(v), ['THIRD', 'TWIN']);
    } finally {
      await v.close();
    }
  });
});

describe('clear_alerts among the events of a stream', () => {
  // The clear empties the native list after `cleared` of the four alerts; one is between the twins.
  for (const cleared of [0, 1, 2, 4]) {
    for (const how of kDeliveries) {
      test(`cleared after ${cleared} alerts, ${how.title}`, async () => {
        const v = await h.open({ answers: { get_alerts: { value: kSeed }, clear_alerts: { defer: true } } });
        try {
          await v.page.click('#pause-btn');
          await v.page.click('#clear-btn');
          await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'clear_alerts' });
          const answer = await answerEntry(v, 'clear_alerts', { value: null }, how.replyNow);
          const entries = [...kStream.slice(0, cleared).map(newAlert), answer,
            ...kStream.slice(cleared).map(newAlert)];
          await deliver(v, entries, how.split);
          if (!how.replyNow) await replyQueued(v, answer);
          await v.waitFor(() => document.getElementById('pause-btn').textContent === 'Pause', undefined,
            { what: 'the clear' });
          const kept = kStream.slice(cleared).map((a) => a.symbol).reverse();
          assert.deepEqual(await listedSymbols(v), kept);
          await v.settleFigures();
          assert.equal(await v.text('#stat-total-count'), String(kept.length));
          assert.deepEqual(v.errors, []);
        } finally {
          await v.close();
        }
      });
    }
  }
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
  // The flag changes twice, either way round; the answer reads it after `read` of the changes (0:
  // the value before the first change, the opposite of the first change's).
  const cases = [];
  for (const endsOn of [false, true]) {
    for (const read of [0, 1, 2]) {
      for (const replyNow of [true, false]) cases.push({ endsOn, read, replyNow });
    }
  }
  for (const badge of kBadges) {
    for (const { endsOn, read, replyNow } of cases) {
      const title = `${badge.event} ending ${endsOn ? 'on' : 'off'}: read after ${read} changes, `
        + `reply ${replyNow ? 'first' : 'last'}`;
      test(title, async () => {
        const v = await h.open({ answers: { [badge.command]: { defer: true } }, waitForStart: false });
        try {
          await v.waitFor((name) => window.__fake.pending.some((p) => p.call.name === name), badge.command,
            { what: badge.command });
          const values = endsOn ? [badge.off, badge.on] : [badge.on, badge.off];
          const seen = [endsOn ? badge.on : badge.off, ...values][read];
          const answer = await answerEntry(v, badge.command, { value: seen }, replyNow);
          const entries = values.map((value) => [badge.event, value]);
          entries.splice(read, 0, answer);
          await deliver(v, entries, true);
          if (!replyNow) await replyQueued(v, answer);
          await v.waitForStart();
          assert.equal(await v.text(`#${badge.id}`), endsOn ? badge.onText : 'Disconnected');
        } finally {
          await v.close();
        }
      });
    }
  }
});

describe('the cap among the alerts', () => {
  const alerts = (prefix, n) => Array.from({ length: n }, (_, i) => makeAlert({ symbol: `${prefix}${i}` }));
  // The native list: cap 3 with three rows; the cap then changes after `before` more alerts, and
  // `after` more follow. `rows` is what the native list then holds (newest first); the page holds the
  // same, but after a lowered cap it keeps only the new cap's worth from its next alert on.
  const cases = [
    { title: 'raised at once', from: 3, to: 6, before: 0, after: 4, native: 6, page: 6 },
    { title: 'raised after two alerts cut by the old cap', from: 3, to: 6, before: 2, after: 2, native: 5, page: 5 },
    { title: 'raised, fewer alerts than the room', from: 3, to: 10, before: 1, after: 2, native: 5, page: 5 },
    { title: 'lowered: the page cuts at its next alert', from: 6, to: 3, before: 0, after: 1, native: 6, page: 3 },
  ];
  for (const c of cases) {
    for (const split of [false, true]) {
      test(`${c.title}, ${split ? 'a batch each' : 'one batch'}`, async () => {
        const seed = alerts('SEED', c.from);
        const v = await h.open({ answers: { get_alerts: { value: seed, cap: c.from } } });
        try {
          const first = alerts('B', c.before);
          const then = alerts('A', c.after);
          await deliver(v, [...first.map(newAlert), ['@alert-cap', c.to], ...then.map(newAlert)], split);
          // The native list, cut as deliver_alerts cuts: one row per insertion, by the cap in force.
          let native = seed.map((a) => a.symbol);
          for (const a of first) native = [a.symbol, ...native].slice(0, native.length + 1 > c.from ? native.length : native.length + 1);
          for (const a of then) native = [a.symbol, ...native].slice(0, native.length + 1 > c.to ? native.length : native.length + 1);
          assert.equal(native.length, c.native);
          const listed = await listedSymbols(v);
          assert.equal(listed.length, c.page);
          assert.deepEqual(listed, native.slice(0, c.page));
        } finally {
          await v.close();
        }
      });
    }
  }

  test('nothing is cut before the native cap is known', async () => {
    const held = alerts('H', 1500);
    const v = await h.open({ answers: { get_alerts: { defer: true } }, waitForStart: false });
    try {
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'get_alerts' });
      await v.emitBatch({ events: alerts('E', 1200).map(newAlert) });
      assert.equal((await listedSymbols(v)).length, 1200);
      const answer = await answerEntry(v, 'get_alerts', { value: held }, true);
      await v.emitBatch({ events: [['@alert-cap', 5000], answer, newAlert(makeAlert({ symbol: 'NEW' }))] });
      await v.waitForStart();
      await v.settleFigures();
      assert.equal(await v.text('#stat-total-count'), '1501');
    } finally {
      await v.close();
    }
  });

  test('a cap of 0 keeps the built-in 1,000', async () => {
    const v = await h.open({ answers: { get_alerts: { value: alerts('H', 1200), cap: 0 } } });
    try {
      assert.equal(await v.text('#stat-total-count'), '1000');
    } finally {
      await v.close();
    }
  });
});

describe('news contexts folded while the page was behind', () => {
  const article = (symbol, n, minute) => ({
    provider: 'BZ', article_id: `${symbol}-${n}`, headline: `${symbol} news ${n}`,
    article_time: `2025-03-14T10:${String(minute).padStart(2, '0')}:00-04:00`, matched_keywords: [],
  });
  const context = (symbol, articles) => ({
    symbol, timestamp: '2025-03-14T10:29:00-04:00', has_breaking_news: true, articles,
    lookback_minutes: 60, keywords: ['FDA'], news_sentiment: 0.8,
  });

  // Three contexts of ACME, one new article each (and the ones before it, as a look-back window
  // holds them), with an article of the news feed between; the native side left the first two in
  // their places, superseded by the third.
  const kSuperseded = { superseded: true };
  const kFolded = [
    ['news-context', context('ACME', [article('ACME', 1, 1)]), kSuperseded],
    ['new-news', { article_id: 'feed-1', source: 'benzinga', symbols: ['ACME'], headline: 'feed news',
      timestamp: '2025-03-14T10:01:30-04:00' }],
    ['news-context', context('ACME', [article('ACME', 2, 2), article('ACME', 1, 1)]), kSuperseded],
    ['news-context', context('ACME', [article('ACME', 3, 3), article('ACME', 2, 2), article('ACME', 1, 1)])],
  ];
  const headlines = (v) => v.page.evaluate(() => [...document.querySelectorAll('#news-list .news-headline')]
    .map((n) => n.textContent));

  test('superseded contexts bring their articles in their places; the latest marks the alerts', async () => {
    const folded = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'ACME' })] } } });
    const whole = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'ACME' })] } } });
    try {
      await folded.emitBatch({ events: kFolded });
      // The same events as a page that kept up got them.
      await whole.emitEach(kFolded.map(([name, payload]) => [name, payload]));
      assert.deepEqual(await headlines(folded), ['ACME news 3', 'ACME news 2', 'feed news', 'ACME news 1']);
      assert.deepEqual(await headlines(folded), await headlines(whole));
      const marked = await folded.page.evaluate(async () => (await import('/store.js')).state.alerts[0].news_headline);
      assert.equal(marked, 'ACME news 3');
      const cached = await folded.page.evaluate(async () => (await import('/store.js')).state.newsContextCache.get('ACME').headline);
      assert.equal(cached, 'ACME news 3');
    } finally {
      await folded.close();
      await whole.close();
    }
  });

  test('a superseded context changes neither the cache nor the marks', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'ACME' })] } } });
    try {
      await v.emitBatch({ events: [['news-context', context('ACME', [article('ACME', 1, 1)]), kSuperseded]] });
      const state = await v.page.evaluate(async () => {
        const store = (await import('/store.js')).state;
        return { cached: store.newsContextCache.has('ACME'), marked: store.alerts[0].has_breaking_news };
      });
      assert.deepEqual(state, { cached: false, marked: false });
      assert.deepEqual(await headlines(v), ['ACME news 1']);
    } finally {
      await v.close();
    }
  });

  test('a held alert gets the context that was latest for its symbol when it arrived', async () => {
    const v = await h.open();
    try {
      await v.page.click('#pause-btn');
      // The native side never folds a context across an alert of its symbol.
      await v.emitBatch({ events: [
        ['news-context', context('ACME', [article('ACME', 1, 1)])],
        newAlert(makeAlert({ symbol: 'ACME' })),
        ['news-context', context('ACME', [article('ACME', 2, 2)]), kSuperseded],
        ['news-context', context('ACME', [article('ACME', 3, 3)])],
      ] });
      await v.page.click('#pause-btn');
      const alert = await v.page.evaluate(async () => (await import('/store.js')).state.alerts[0]);
      assert.equal(alert.has_breaking_news, true);
      assert.equal(alert.news_headline, 'ACME news 1');
      const items = await v.page.evaluate(() => document.querySelectorAll('#news-list .news-item').length);
      assert.equal(items, 3);
    } finally {
      await v.close();
    }
  });
});
