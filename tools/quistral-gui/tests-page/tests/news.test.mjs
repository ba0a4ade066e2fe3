// The news pane: source badges, the live list with its cap, pause and history merge, the choice
// between the news fetched for the selected symbols and the live news, keyboard selection, and
// news contexts that mark alerts and add contract news.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert } from '../lib/harness.mjs';
import { makeArticle, selectSymbols } from '../lib/panes.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

// The items of the news list, top to bottom.
const newsItems = (v) => v.page.evaluate(() => [...document.querySelectorAll('#news-list .news-item')].map((item) => ({
  id: item.dataset.articleId,
  cls: item.className,
  badge: item.querySelector('.news-source-badge').className,
  spans: [...item.children].map((span) => span.textContent),
  tooltips: [...item.children].map((span) => span.title),
})));

const shownIds = async (v) => (await newsItems(v)).map((item) => item.id);

// One key of the page's state; a map comes back as its entries.
const pageState = (v, key) => v.page.evaluate(async (k) => {
  const { state } = await import('/store.js');
  return state[k] instanceof Map ? [...state[k]] : state[k];
}, key);

describe('news items', () => {
  test('badges follow the source table and items show symbols, headline and time', async () => {
    const cases = [
      { source: 'Benzinga', cls: 'bz', text: 'BZ' },
      { source: 'ibkr-bz', cls: 'bz', text: 'BZ' },
      { source: 'Dow Jones', cls: 'dj', text: 'DJ' },
      { source: 'dowjones', cls: 'dj', text: 'DJ' },
      { source: 'ibkr-djnl', cls: 'dj', text: 'DJ' },
      { source: 'FLY', cls: 'fly', text: 'FLY' },
      { source: 'fly on the wall', cls: 'fly', text: 'FLY' },
      { source: 'ibkr-fly', cls: 'fly', text: 'FLY' },
      { source: 'alpaca', cls: 'alp', text: 'ALP' },
      { source: 'Reuters', cls: '', text: 'REU' },
      { source: 'some-long-source', cls: '', text: 'SOM' },
      { source: 'ap', cls: '', text: 'AP' },
      { source: '', cls: '', text: 'UNK' },
      { source: null, cls: '', text: 'UNK' },
    ];
    const v = await h.open();
    try {
      for (const [i, c] of cases.entries()) {
        await v.emit('new-news', makeArticle({ article_id: `s${i}`, source: c.source }));
      }
      const items = (await newsItems(v)).reverse();
      for (const [i, c] of cases.entries()) {
        assert.equal(items[i].badge, c.cls ? `news-source-badge ${c.cls}` : 'news-source-badge', `class of ${c.source}`);
        assert.equal(items[i].spans[0], c.text, `text of ${c.source}`);
        // The badge shortens the source; its tooltip names it whole.
        assert.equal(items[i].tooltips[0], c.source ?? '', `tooltip of ${c.source}`);
      }
      await v.emit('new-news', makeArticle({
        article_id: 'x', symbols: ['AA', 'BB', 'CC', 'DD'], headline: 'Four <b>symbols</b>',
        timestamp: '', created_at: '2025-03-14T14:05:06Z',
      }));
      await v.emit('new-news', makeArticle({ article_id: 'y', symbols: [], headline: null }));
      const [noHeadline, four] = await newsItems(v);
      assert.deepEqual(four.spans.slice(1), ['AA, BB, CC', 'Four <b>symbols</b>', '2025-03-14 10:05:06']);
      assert.deepEqual(noHeadline.spans.slice(1), ['', '', '2025-03-14 10:20:00']);
      // Symbols and headline whole in their tooltips; the headline's has the time too, for a
      // pane too narrow to show it.
      assert.deepEqual(four.tooltips.slice(1), ['AA, BB, CC, DD', 'Four <b>symbols</b>\n2025-03-14 10:05:06', '']);
      assert.deepEqual(noHeadline.tooltips.slice(1), ['', '2025-03-14 10:20:00', '']);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('a new item flashes for one second; the list keeps the newest 200', async () => {
    const v = await h.open();
    try {
      for (let i = 1; i <= 201; i += 1) await v.emit('new-news', makeArticle({ article_id: `a${i}` }));
      const ids = await shownIds(v);
      assert.equal(ids.length, 200);
      assert.equal(ids[0], 'a201');
      assert.equal(ids.at(-1), 'a2');
      const flashing = () => v.page.evaluate(() => [...document.querySelectorAll('#news-list .new-row')]
        .map((item) => item.dataset.articleId));
      assert.deepEqual(await flashing(), ['a201']);
      await v.page.clock.runFor(999);
      assert.deepEqual(await flashing(), ['a201']);
      await v.page.clock.runFor(1);
      assert.deepEqual(await flashing(), []);
    } finally {
      await v.close();
    }
  });
});

describe('pause', () => {
  test('held-back articles show in the label and join the top of the list on resume, cut to 200', async () => {
    const v = await h.open();
    try {
      for (let i = 1; i <= 199; i += 1) await v.emit('new-news', makeArticle({ article_id: `old${i}` }));
      await v.page.click('#pause-news');
      assert.equal(await v.text('#pause-news-label'), 'Pause');
      for (const [n, id] of ['p1', 'p2', 'p3'].entries()) {
        await v.emit('new-news', makeArticle({ article_id: id }));
        assert.equal(await v.text('#pause-news-label'), `Pause (${n + 1})`);
      }
      assert.equal((await shownIds(v))[0], 'old199');
      await v.page.click('#pause-news');
      assert.equal(await v.text('#pause-news-label'), 'Pause');
      const ids = await shownIds(v);
      assert.equal(ids.length, 200);
      assert.deepEqual(ids.slice(0, 4), ['p3', 'p2', 'p1', 'old199']);
      assert.equal(ids.at(-1), 'old3');
      assert.equal((await pageState(v, 'pausedNewsArticles')).length, 0);
    } finally {
      await v.close();
    }
  });
});

describe('left out while behind', () => {
  // The native side leaves out articles a paused pane would cut, and superseded news contexts
  // whose own article is then lost; the held count names both. Contexts simply replaced carry
  // nothing the pane shows (those without breaking news), and a running pane counts nothing.
  test('the held count counts left-out articles and superseded contexts, only while paused', async () => {
    const cases = [
      { name: 'articles', paused: true, skipped: { 'new-news': 4 }, label: 'Pause (5)' },
      { name: 'superseded contexts', paused: true, skipped: { '@superseded:news-context': 3 }, label: 'Pause (4)' },
      { name: 'contexts replaced', paused: true, skipped: { 'news-context': 6 }, label: 'Pause (1)' },
      {
        name: 'all three',
        paused: true,
        skipped: { 'new-news': 2, 'news-context': 6, '@superseded:news-context': 3 },
        label: 'Pause (6)',
      },
      { name: 'running', paused: false, skipped: { 'new-news': 2, '@superseded:news-context': 3 }, label: 'Pause' },
    ];
    for (const c of cases) {
      const v = await h.open();
      try {
        if (c.paused) await v.page.click('#pause-news');
        await v.emitBatch({ skipped: c.skipped, events: [['new-news', makeArticle({ article_id: 'n1' })]] });
        assert.equal(await v.text('#pause-news-label'), c.label, c.name);
      } finally {
        await v.close();
      }
    }
  });
});

describe('limits handed by the native side', () => {
  test('the panes and the alert list cut by the numbers the bridge hands over', async () => {
    const limits = { rowsWithoutCap: 4, newsArticles: 3, patternAlerts: 2, defaultMaxAlerts: 5 };
    const v = await h.open({ limits, answers: { get_alerts: { value: [], cap: 0 } } });
    try {
      for (let i = 1; i <= 6; i += 1) {
        await v.emitBatch({ events: [
          ['new-news', makeArticle({ article_id: `a${i}` })],
          ['new-pattern', { symbol: `P${i}`, direction: 'long', tier: 'a', pattern_type: `p${i}`, entry_price: i,
            timestamp: '2025-03-14T10:29:00-04:00' }],
          ['new-alert', makeAlert({ symbol: `S${i}` })],
        ] });
      }
      const counts = await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        return [state.newsArticles.length, state.patternAlerts.length, state.alerts.length];
      });
      assert.deepEqual(counts, [3, 2, 4]);
    } finally {
      await v.close();
    }
  });
});

describe('history at start', () => {
  test('articles whose id, or headline when the id is empty, is known are dropped; the rest go on top in order', async () => {
    const history = [
      makeArticle({ article_id: 'live1', headline: 'changed headline' }),
      makeArticle({ article_id: 'h1', headline: 'first' }),
      makeArticle({ article_id: '', headline: 'live headline' }),
      makeArticle({ article_id: '', headline: 'second' }),
      makeArticle({ article_id: 'h3', headline: 'live headline' }),
    ];
    const v = await h.open({ answers: { fetch_recent_news: { defer: true } }, waitForStart: false });
    try {
      await v.waitFor(() => window.__fake.pending.some((p) => p.call.name === 'fetch_recent_news'), undefined,
        { what: 'history request' });
      await v.emit('new-news', makeArticle({ article_id: 'live1', headline: 'live headline' }));
      await v.emit('new-news', makeArticle({ article_id: '', headline: 'live headline' }));
      await v.settle('fetch_recent_news', { value: history });
      await v.waitForStart();
      const items = await newsItems(v);
      assert.deepEqual(items.map((i) => [i.id, i.spans[2]]), [
        ['h1', 'first'], ['', 'second'], ['h3', 'live headline'], ['', 'live headline'], ['live1', 'live headline'],
      ]);
      assert.ok(v.console.some((m) => m.text === 'Loaded 5 historical news from API (3 new after dedup)'));
    } finally {
      await v.close();
    }
  });
});

describe('news for the selected symbols', () => {
  const live = [
    makeArticle({ article_id: 'L1', symbols: ['AAPL'] }),
    makeArticle({ article_id: 'L2', symbols: ['MSFT'] }),
    makeArticle({ article_id: 'L3', symbols: ['TSLA', 'AAPL'] }),
  ];
  const cases = [
    { name: 'fetch finds articles, Filter ticked', fetched: ['F1', 'F2'], filter: true, shown: ['F1', 'F2'] },
    { name: 'fetch finds articles, Filter clear', fetched: ['F1'], filter: false, shown: ['F1'] },
    { name: 'fetch finds none, Filter ticked', fetched: [], filter: true, shown: ['L3', 'L1'] },
    { name: 'fetch finds none, Filter clear', fetched: [], filter: false, shown: ['L3', 'L2', 'L1'] },
    { name: 'fetch fails, Filter ticked', fetched: null, filter: true, shown: ['L3', 'L1'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const v = await h.open({ answers: { fetch_news_for_symbols: { defer: true } } });
      try {
        for (const article of live) await v.emit('new-news', article);
        if (!c.filter) await v.page.click('#filter-news-by-symbol');
        await selectSymbols(v, ['AAPL', 'NVDA']);
        assert.equal(await v.text('#news-list'), 'Loading news...');
        const [call] = await v.invocations('fetch_news_for_symbols');
        assert.deepEqual(call.args, { symbols: ['AAPL', 'NVDA'], limit: 50 });
        await v.settle('fetch_news_for_symbols', c.fetched === null
          ? { error: 'API returned status 500' }
          : { value: c.fetched.map((id) => makeArticle({ article_id: id, symbols: ['NVDA'] })) });
        await v.waitFor(() => !document.querySelector('#news-list .news-loading'), undefined, { what: 'answer' });
        assert.deepEqual(await shownIds(v), c.shown);
        assert.equal(v.console.some((m) => m.text.startsWith('Failed to fetch symbol news:')), c.fetched === null);
        // Clearing the selection drops the fetched news and shows the whole live list.
        await selectSymbols(v, []);
        assert.deepEqual(await shownIds(v), ['L3', 'L2', 'L1']);
        assert.equal((await v.invocations('fetch_news_for_symbols')).length, 1);
      } finally {
        await v.close();
      }
    });
  }

  test('an answer for an earlier selection is dropped', async () => {
    const v = await h.open({ answers: { fetch_news_for_symbols: { defer: true } } });
    try {
      await selectSymbols(v, ['AAPL']);
      await selectSymbols(v, ['MSFT']);
      await v.settle('fetch_news_for_symbols', { value: [makeArticle({ article_id: 'old-answer' })] });
      await v.flush();
      assert.equal(await v.text('#news-list'), 'Loading news...');
      await v.settle('fetch_news_for_symbols', { value: [makeArticle({ article_id: 'msft' })] });
      await v.waitFor(() => document.querySelector('#news-list .news-item')?.dataset.articleId === 'msft',
        undefined, { what: 'MSFT news' });
      // An answer that comes after the selection was cleared is dropped too.
      await selectSymbols(v, ['TSLA']);
      await selectSymbols(v, []);
      await v.settle('fetch_news_for_symbols', { value: [makeArticle({ article_id: 'tsla' })] });
      await v.flush();
      assert.deepEqual(await shownIds(v), []);
      assert.deepEqual(await pageState(v, 'symbolNewsArticles'), []);
    } finally {
      await v.close();
    }
  });

  test('the Filter box saves the filters and redraws at once', async () => {
    const v = await h.open();
    try {
      for (const article of live) await v.emit('new-news', article);
      await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        state.selectedSymbols = ['MSFT'];
      });
      await v.page.click('#filter-news-by-symbol');
      assert.deepEqual(await shownIds(v), ['L3', 'L2', 'L1']);
      await v.page.click('#filter-news-by-symbol');
      assert.deepEqual(await shownIds(v), ['L2']);
      await v.waitFor(() => window.__fake.calls.filter((c) => c.name === 'update_settings').length === 2,
        undefined, { what: 'two saves' });
      const saved = (await v.invocations('update_settings')).map((c) => c.args.settings.filter_news_by_symbol);
      assert.deepEqual(saved, [false, true]);
    } finally {
      await v.close();
    }
  });
});

describe('keyboard selection', () => {
  test('Down and Up walk the live list and wrap around at both ends', async () => {
    const v = await h.open();
    try {
      for (const id of ['c', 'b', 'a']) await v.emit('new-news', makeArticle({ article_id: id }));
      await v.page.click('#news-list');
      const selected = async () => (await newsItems(v)).filter((i) => i.cls.includes('selected')).map((i) => i.id);
      const steps = [
        ['ArrowDown', 'a'], ['ArrowDown', 'b'], ['ArrowDown', 'c'], ['ArrowDown', 'a'],
        ['ArrowUp', 'c'], ['ArrowUp', 'b'], ['ArrowUp', 'a'], ['ArrowUp', 'c'],
      ];
      for (const [key, id] of steps) {
        await v.page.keyboard.press(key);
        assert.deepEqual(await selected(), [id], `${key} to ${id}`);
      }
      // A selected article that is not in the live list counts as none.
      await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        state.selectedNewsItem = 'gone';
      });
      await v.page.keyboard.press('ArrowUp');
      assert.deepEqual(await selected(), ['c']);
      // A click selects the item under the pointer.
      await v.page.click('#news-list .news-item[data-article-id="b"]');
      assert.deepEqual(await selected(), ['b']);
      assert.equal(await v.page.evaluate(() => document.activeElement.id), 'news-list');
    } finally {
      await v.close();
    }
  });

  test('the keys do nothing on an empty live list', async () => {
    const v = await h.open();
    try {
      await v.page.focus('#news-list');
      await v.page.keyboard.press('ArrowDown');
      assert.equal(await pageState(v, 'selectedNewsItem'), null);
    } finally {
      await v.close();
    }
  });
});

// A breaking-news context of ABCD with articles of 09:00 and 09:30, listed newest first.
function makeContext(overrides = {}) {
  return {
    symbol: 'ABCD',
    has_breaking_news: true,
    timestamp: '2025-03-14T10:29:00-04:00',
    keywords: ['FDA'],
    news_sentiment: 0.8,
    articles: [
      { provider: 'DJ-RTS', article_id: 'k930', headline: 'Second story', article_time: '2025-03-14T09:30:00-04:00' },
      { provider: 'bz', article_id: 'k900', headline: 'First story', article_time: '2025-03-14T09:00:00-04:00' },
    ],
    ...overrides,
  };
}

const alertNews = (v) => v.page.evaluate(async () => {
  const { state } = await import('/store.js');
  return state.alerts.map((a) => ({
    symbol: a.symbol,
    has: a.has_breaking_news,
    headline: a.news_headline,
    ts: a.latest_news_ts,
    keywords: a.breaking_news_keywords,
    sentiment: a.news_sentiment,
  }));
});

describe('news contexts', () => {
  test('marks the alerts of its symbol and adds its articles oldest first, once', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'ABCD' }), makeAlert({ symbol: 'WXYZ' })] } } });
    try {
      await v.emit('news-context', makeContext());
      assert.deepEqual(await alertNews(v), [
        { symbol: 'ABCD', has: true, headline: 'Second story', ts: '2025-03-14T09:30:00-04:00', keywords: ['FDA'], sentiment: 0.8 },
        { symbol: 'WXYZ', has: false, headline: undefined, ts: undefined, keywords: undefined, sentiment: undefined },
      ]);
      const symbolCell = await v.page.locator('#alert-tbody tr.alert-row-1 td.symbol').first();
      assert.match(await symbolCell.getAttribute('class'), /has-breaking-news/);
      const items = await newsItems(v);
      assert.deepEqual(items.map((i) => [i.id, i.cls, i.spans]), [
        ['k930', 'news-item contract-news new-row', ['DJ', 'ABCD', 'Second story', '2025-03-14 09:30:00']],
        ['k900', 'news-item contract-news', ['BZ', 'ABCD', 'First story', '2025-03-14 09:00:00']],
      ]);
      assert.deepEqual((await pageState(v, 'newsArticles')).map((a) => [a.source, a.is_contract_news, a.has_content]),
        [['ibkr-djnl', true, false], ['ibkr-bz', true, false]]);
      await v.emit('news-context', makeContext());
      assert.deepEqual(await shownIds(v), ['k930', 'k900']);
    } finally {
      await v.close();
    }
  });

  test('provider codes become source names', async () => {
    const cases = [
      { provider: 'BZ', source: 'ibkr-bz' },
      { provider: 'dj-n', source: 'ibkr-djnl' },
      { provider: 'DJ-RTG', source: 'ibkr-djnl' },
      { provider: 'Fly', source: 'ibkr-fly' },
      { provider: 'Reuters', source: 'Reuters' },
      { provider: '', source: 'ibkr' },
      { provider: undefined, source: 'ibkr' },
    ];
    const v = await h.open();
    try {
      const articles = cases.map((c, i) => ({
        provider: c.provider, article_id: `p${i}`, headline: 'h', article_time: `2025-03-14T09:0${i}:00-04:00`,
      }));
      await v.emit('news-context', makeContext({ articles }));
      const sources = Object.fromEntries((await pageState(v, 'newsArticles')).map((a) => [a.article_id, a.source]));
      for (const [i, c] of cases.entries()) assert.equal(sources[`p${i}`], c.source, String(c.provider));
    } finally {
      await v.close();
    }
  });

  test('held-back contract news waits with the paused news; known ids are skipped', async () => {
    const v = await h.open();
    try {
      await v.page.click('#pause-news');
      await v.emit('new-news', makeArticle({ article_id: 'k900' }));
      await v.emit('news-context', makeContext());
      assert.equal(await v.text('#pause-news-label'), 'Pause (2)');
      assert.deepEqual(await shownIds(v), []);
    } finally {
      await v.close();
    }
  });

  test('a context without breaking news or symbol changes nothing, not even the cache', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'ABCD' })] } } });
    try {
      await v.emit('news-context', makeContext({ has_breaking_news: false }));
      await v.emit('news-context', makeContext({ symbol: '' }));
      await v.emit('new-alert', makeAlert({ symbol: 'ABCD' }));
      assert.deepEqual((await alertNews(v)).map((a) => a.has), [false, false]);
      assert.deepEqual(await pageState(v, 'newsContextCache'), []);
      assert.deepEqual(await shownIds(v), []);
    } finally {
      await v.close();
    }
  });

  test('an alert arriving up to 60 minutes after a context of its symbol is marked', async () => {
    const cases = [
      { name: '59 minutes', after: 59 * 60_000, marked: true },
      { name: 'exactly 60 minutes', after: 60 * 60_000, marked: true },
      { name: '61 minutes', after: 61 * 60_000, marked: false },
    ];
    for (const c of cases) {
      const v = await h.open();
      try {
        await v.emit('news-context', makeContext({ articles: [], keywords: null, news_sentiment: null }));
        await v.page.clock.runFor(c.after);
        await v.emit('new-alert', makeAlert({ symbol: 'ABCD', news_sentiment: -0.9 }));
        await v.emit('new-alert', makeAlert({ symbol: 'OTHER' }));
        const [other, abcd] = await alertNews(v);
        assert.equal(other.has, false, c.name);
        assert.deepEqual(abcd, c.marked
          ? { symbol: 'ABCD', has: true, headline: 'Breaking news available', ts: '2025-03-14T10:29:00-04:00', keywords: [], sentiment: -0.9 }
          : { symbol: 'ABCD', has: false, headline: undefined, ts: undefined, keywords: undefined, sentiment: -0.9 },
        c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('the cached context replaces what a new alert carried', async () => {
    const v = await h.open();
    try {
      await v.emit('news-context', makeContext());
      await v.page.clock.runFor(60_000);
      await v.emit('new-alert', makeAlert({
        symbol: 'ABCD', has_breaking_news: true, news_headline: 'older', breaking_news_keywords: ['AI'], news_sentiment: -0.5,
      }));
      const [alert] = await alertNews(v);
      assert.deepEqual(alert, {
        symbol: 'ABCD', has: true, headline: 'Second story', ts: '2025-03-14T09:30:00-04:00', keywords: ['FDA'], sentiment: 0.8,
      });
    } finally {
      await v.close();
    }
  });
});

// The pane is drawn in place: items of articles still shown are kept, only new ones are built.
describe('items kept between drawings', () => {
  // Marks every item now in the list, so that a later look tells kept items from new ones.
  const markItems = (v) => v.page.evaluate(() => {
    for (const item of document.querySelectorAll('#news-list .news-item')) item.dataset.kept = item.dataset.articleId;
  });
  const keptIds = (v) => v.page.evaluate(() => [...document.querySelectorAll('#news-list .news-item')]
    .filter((item) => item.dataset.kept !== undefined).map((item) => item.dataset.kept));

  test('a new article adds one item and lets the oldest go; a superseded context adds only its items', async () => {
    const v = await h.open();
    try {
      for (let i = 1; i <= 200; i += 1) await v.emit('new-news', makeArticle({ article_id: `a${i}` }));
      await markItems(v);
      await v.emit('new-news', makeArticle({ article_id: 'a201' }));
      assert.deepEqual(await keptIds(v), (await shownIds(v)).slice(1));
      assert.equal((await shownIds(v)).at(-1), 'a2');
      await markItems(v);
      await v.emitBatch({ events: [['news-context', makeContext(), { superseded: true }]] });
      const ids = await shownIds(v);
      assert.deepEqual(ids.slice(0, 3), ['k930', 'k900', 'a201']);
      assert.deepEqual(await keptIds(v), ids.slice(2));
      // Selection by key, a Filter change and a resume keep the items too.
      await v.page.click('#news-list .news-item[data-article-id="a150"]');
      await v.page.keyboard.press('ArrowDown');
      await v.page.click('#pause-news');
      await v.emit('new-news', makeArticle({ article_id: 'held' }));
      await markItems(v);
      await v.page.click('#pause-news');
      assert.deepEqual(await keptIds(v), (await shownIds(v)).slice(1));
      assert.deepEqual((await newsItems(v)).filter((i) => i.cls.includes('selected')).map((i) => i.id), ['a149']);
    } finally {
      await v.close();
    }
  });

  // Seeded random sequences of news, news contexts (some superseded), pauses, resumes, symbol
  // selections with and without fetched news, Filter changes and keyboard selection.
  // After every step the items are those of a plain model of the pane, the items of articles
  // shown before and after are the same elements (unless the pane was loading in between), and every few steps the list equals the list
  // drawn from nothing.
  test('random sequences end as a list drawn from nothing would', async () => {
    const v = await h.open({ answers: { fetch_news_for_symbols: { value: [] } } });
    try {
      const failures = await v.page.evaluate(async () => {
        const { state } = await import('/store.js');
        const { renderNewsList, selectNextNewsItem, selectPrevNewsItem } = await import('/news-pane.js');
        const { publish, Topic } = await import('/store.js');
        const list = document.getElementById('news-list');
        const channel = new MessageChannel();
        const nextTask = () => new Promise((resolve) => {
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
        const failed = [];

        // A plain model of what the pane shows.
        const modelShown = () => {
          const selected = state.selectedSymbols;
          if (selected.length > 0 && state.symbolNewsArticles.length > 0) return state.symbolNewsArticles;
          if (!state.filterNewsBySymbol || selected.length === 0) return state.newsArticles;
          return state.newsArticles.filter((a) => (Array.isArray(a.symbols) ? a.symbols : [])
            .some((s) => selected.includes(s)));
        };
        const snapshot = () => [...list.children].map((item) => ({
          id: item.dataset.articleId,
          cls: item.className.split(' ').filter((c) => c !== 'new-row').join(' '),
          spans: [...item.children].map((span) => [span.className, span.textContent, span.title]),
        }));

        for (const seed of [1, 2, 3]) {
          let s = seed * 0x9e3779b9;
          const random = () => {
            s = (s + 0x6d2b79f5) | 0;
            let t = Math.imul(s ^ (s >>> 15), 1 | s);
            t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
            return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
          };
          const pick = (items) => items[Math.floor(random() * items.length)];
          const symbols = ['AAA', 'BBB', 'CCC', 'DDD'];
          const article = (n) => ({
            article_id: `s${seed}-${Math.floor(random() * 400)}`, source: pick(['benzinga', 'ibkr-fly', 'Reuters']),
            symbols: [pick(symbols)], headline: `news ${n}`, timestamp: `2025-03-14T10:${String(n % 60).padStart(2, '0')}:00-04:00`,
          });
          const context = (n) => ({
            symbol: pick(symbols), has_breaking_news: true, timestamp: '2025-03-14T10:29:00-04:00', keywords: ['AI'],
            articles: Array.from({ length: 1 + Math.floor(random() * 3) }, (_, k) => ({
              provider: pick(['BZ', 'DJ-N', 'FLY']), article_id: `c${seed}-${Math.floor(random() * 300)}`,
              headline: `context ${n}.${k}`, article_time: `2025-03-14T09:${String((n + k) % 60).padStart(2, '0')}:00-04:00`,
            })),
          });
          for (let step = 0; step < 160; step += 1) {
            const before = new Map();
            modelShown().forEach((a, i) => {
              if (!state.isLoadingSymbolNews && list.children[i]) before.set(a, list.children[i]);
            });
            const roll = random();
            let what;
            if (roll < 0.55) {
              const events = Array.from({ length: 1 + Math.floor(random() * 4) }, (_, k) => (random() < 0.7
                ? ['new-news', article(step * 4 + k)]
                : ['news-context', context(step * 4 + k), { superseded: random() < 0.5 }]));
              what = `batch ${events.map((e) => e[0]).join(',')}`;
              await window.__fake.emitBatch({ events });
            } else if (roll < 0.65) {
              what = 'pause box';
              document.getElementById('pause-news').click();
            } else if (roll < 0.75) {
              const chosen = symbols.filter(() => random() < 0.3);
              window.__fake.answers.fetch_news_for_symbols = { value: random() < 0.5 ? [] : [article(step), article(step + 1)] };
              what = `select ${chosen}`;
              state.selectedSymbols = chosen;
              publish(Topic.SelectionChanged, { cleared: false });
              while (state.isLoadingSymbolNews) await nextTask();
              // The pane showed "Loading news..." in between.
              if (chosen.length > 0) before.clear();
            } else if (roll < 0.82) {
              what = 'filter box';
              document.getElementById('filter-news-by-symbol').click();
            } else {
              what = 'key';
              if (random() < 0.5) selectNextNewsItem();
              else selectPrevNewsItem();
            }
            const where = `seed ${seed} step ${step} (${what})`;
            const shown = modelShown();
            const items = [...list.children];
            const ids = items.map((item) => item.dataset.articleId);
            const expected = shown.map((a) => String(a.article_id ?? ''));
            if (JSON.stringify(ids) !== JSON.stringify(expected)) {
              failed.push(`${where}: shows ${ids.length} items, the model ${expected.length}`);
              break;
            }
            const seen = new Set();
            shown.forEach((a, i) => {
              if (before.has(a) && !seen.has(a) && before.get(a) !== items[i]) failed.push(`${where}: item ${i} drawn again`);
              seen.add(a);
            });
            const flashing = items.filter((item) => item.classList.contains('new-row'));
            if (flashing.length > 1 || (flashing.length === 1 && flashing[0] !== items[0])) {
              failed.push(`${where}: ${flashing.length} items highlighted`);
            }
            if (step % 7 === 6) {
              const kept = JSON.stringify(snapshot());
              list.replaceChildren();
              renderNewsList();
              if (JSON.stringify(snapshot()) !== kept) failed.push(`${where}: differs from the list drawn from nothing`);
            }
            if (failed.length > 0) break;
          }
          if (failed.length > 0) break;
        }
        return failed;
      });
      assert.deepEqual(failures, []);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });
});
