// Table rows of one alert: every cell against a golden rendering, the class thresholds, texts
// from records kept as text, malformed records and country flags.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kNow } from '../lib/harness.mjs';

let h;
let v;
before(async () => {
  h = await setup();
  v = await h.open();
});
after(async () => {
  await v.close();
  await h.close();
});

// Builds the rows of each alert with the page's own row builder; returns their outer HTML.
function buildRows(alerts, schemes = { float: 'green-cyan-red', volume: 'orange-magenta' }) {
  return v.page.evaluate(async ([list, sch]) => {
    const { state } = await import('/store.js');
    const { createAlertRows } = await import('/alert-rows.js');
    Object.assign(state.colorSchemes, sch);
    return list.map((alert) => createAlertRows(alert, false).map((row) => row.outerHTML));
  }, [alerts, schemes]);
}

const kFull = makeAlert({
  symbol: 'ABCD',
  price: 4.5,
  move_percent: 12.34,
  volume_display: '1.25M',
  volume_ratio: 3.2,
  float_shares: 8_500_000,
  float_display: '8.5M',
  reverse_split_date: '2025-02-12T00:00:00Z',
  tier_display: 'B',
  country: 'usa',
  subscription_type: 'premium',
  break_count: 5,
  acceleration_ratio: 2.5,
  break_velocity: 1.5,
  move_from_close: -3.21,
  has_breaking_news: true,
  news_headline: 'Abcd wins FDA approval',
  latest_news_ts: '2025-03-14T14:10:00Z',
  news_sentiment: 0.85,
  breaking_news_keywords: ['FDA', 'Crypto', 'AI', 'Prediction Market', 'Merger'],
});

const kGolden = [
  '<tr class="tier-b alert-row-1">' +
    '<td class="time">10:29:45</td>' +
    '<td><span class="type-badge type-hod">HOD Break</span></td>' +
    '<td class="symbol has-breaking-news">ABCD <span class="news-icon" style="color: rgb(34, 197, 94);" ' +
    'title="Breaking News (10:10:00)\nAbcd wins FDA approval\nKeywords: FDA, Crypto, AI, Prediction Market, Merger\n' +
    'Sentiment: +0.85">⚡</span></td>' +
    '<td class="price">$4.50 <span class="move positive">+12.3%</span></td>' +
    '<td class="volume">1.25M <span class="volume-ratio ratio-medium-om">(3.2x)</span></td>' +
    '<td class="float float-low-gcr">8.5M</td>' +
    '<td class="reverse-split split-medium">02/11</td>' +
    '<td><span class="tier-badge tier-b">B</span></td>' +
    '</tr>',
  '<tr class="tier-b alert-row-2">' +
    '<td></td>' +
    '<td class="country-cell"><span class="country"><img class="flag-icon" src="flags/us.svg" alt="US">usa</span></td>' +
    '<td class="company-cell"><span class="company-name" title="Abcd Holdings Inc">Abcd Holdings Inc</span></td>' +
    '<td class="sector-industry" title="Healthcare / Biotechnology">Healthcare / Biotechnology</td>' +
    '<td class="source" title="live [premium]">live [premium]</td>' +
    '<td class="details" title="New high of day"><div class="details-text">New high of day ' +
    '<span class="break-count break-count-high">#5</span> <span class="ratio-medium-yr">Accel:2.5x</span> ' +
    '<span class="break-velocity">1.5/min</span> <span class="negative">-3.2%close</span></div></td>' +
    '<td class="news-keywords-cell"><div class="news-keywords"><span class="news-badge news-badge-fda" title="FDA">FDA</span> ' +
    '<span class="news-badge news-badge-crypto" title="Crypto">Crypto</span> ' +
    '<span class="news-badge news-badge-ai" title="AI">AI</span> ' +
    '<span class="news-keywords-more" title="Prediction Market, Merger">+2</span></div></td>' +
    '<td class="bar-time">10:29:00</td>' +
    '</tr>',
  '<tr class="tier-b alert-row-3">' +
    '<td></td>' +
    '<td class="news-headline-cell news-headline-positive" colspan="7">⚡ Abcd wins FDA approval (10:10:00)</td>' +
    '</tr>',
];

// Rows in a canonical form: attributes in name order, so the comparison does not depend on the
// order in which the page set them.
function canonical(rowsHtml) {
  return v.page.evaluate((htmls) => htmls.map((html) => {
    const body = document.createElement('tbody');
    body.innerHTML = html;
    const walk = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.textContent.replace(/[&<>]/g, (c) => `&#${c.charCodeAt(0)};`);
      const attrs = [...node.attributes].map((a) => `${a.name}=${JSON.stringify(a.value)}`).sort().join(' ');
      return `<${node.localName}${attrs ? ` ${attrs}` : ''}>${[...node.childNodes].map(walk).join('')}</${node.localName}>`;
    };
    return walk(body.firstElementChild);
  }), rowsHtml);
}

describe('alert rows', () => {
  test('a full alert matches its golden rendering', async () => {
    const [rows] = await buildRows([kFull]);
    assert.deepEqual(await canonical(rows), await canonical(kGolden));
  });

  test('the table draws the same rows for an alert from the list', async () => {
    const other = await h.open({ answers: { get_alerts: { value: [kFull] } } });
    try {
      const rows = await other.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr:not(.table-spacer)')]
        .map((tr) => tr.outerHTML));
      assert.deepEqual(await canonical(rows), await canonical(kGolden));
    } finally {
      await other.close();
    }
  });

  test('a sparse alert shows its stand-ins', async () => {
    const sparse = makeAlert({
      alert_type: 'squeeze', alert_type_code: 'S', move_percent: -0.04, float_shares: null, float_display: null,
      country: null, company_name: null, sector: null, industry: 'Banks', data_source: null, bar_timestamp: null,
      details: 'Squeezing',
    });
    const [[row1, row2]] = await buildRows([sparse]);
    assert.match(row1, /<td class="price">\$4\.50 <span class="move negative">-0\.0%<\/span><\/td>/);
    assert.match(row1, /<td class="float float-normal">-<\/td>/);
    assert.match(row1, /<td class="reverse-split split-old">-<\/td>/);
    assert.equal(row2, '<tr class="tier-b alert-row-2"><td></td><td class="country-cell"><span class="country"></span></td>' +
      '<td class="company-cell"><span class="company-name">-</span></td>' +
      '<td class="sector-industry" title="Banks">Banks</td><td class="source" title="-">-</td>' +
      '<td class="details" title="Squeezing"><div class="details-text">Squeezing</div></td><td class="news-keywords-cell"></td><td class="bar-time">-</td></tr>');
  });

  test('type badges for every alert type', async () => {
    const types = [
      ['hod_break', 'HOD Break', 'type-badge type-hod'],
      ['lod_break', 'LOD Break', 'type-badge type-lod'],
      ['volume_acceleration', 'Vol Accel', 'type-badge type-vol'],
      ['top_reversal', 'Top Rev', 'type-badge type-top'],
      ['bottom_reversal', 'Bot Rev', 'type-badge type-bot'],
      ['squeeze', 'Squeeze', 'type-badge type-sq'],
      ['micro_squeeze', 'μSQZ', 'type-badge type-msq'],
      ['gap_up', 'gap_up', 'type-badge'],
    ];
    const rows = await buildRows(types.map(([t]) => makeAlert({ alert_type: t, alert_type_code: 'X' })));
    rows.forEach(([row1], i) => {
      const [, text, cls] = types[i];
      assert.ok(row1.includes(`<td><span class="${cls}">${text}</span></td>`), `${types[i][0]}: ${row1}`);
    });
  });
});

describe('class thresholds', () => {
  const day = 86_400_000;
  const iso = (ms) => new Date(ms).toISOString();
  const cases = [
    { name: 'ratio 1.99', alert: { volume_ratio: 1.99 }, find: 'volume-ratio ratio-normal' },
    { name: 'ratio 2.0', alert: { volume_ratio: 2.0 }, find: 'volume-ratio ratio-medium-om' },
    { name: 'ratio 4.99', alert: { volume_ratio: 4.99 }, find: 'volume-ratio ratio-medium-om' },
    { name: 'ratio 5.0', alert: { volume_ratio: 5.0 }, find: 'volume-ratio ratio-high-om' },
    { name: 'ratio 5.0 yellow-red', alert: { volume_ratio: 5.0 }, volume: 'yellow-red', find: 'volume-ratio ratio-high-yr' },
    { name: 'ratio 2.0 yellow-red', alert: { volume_ratio: 2.0 }, volume: 'yellow-red', find: 'volume-ratio ratio-medium-yr' },
    { name: 'float 999,999', alert: { float_shares: 999_999 }, find: 'float float-tiny-gcr' },
    { name: 'float 1,000,000', alert: { float_shares: 1_000_000 }, find: 'float float-low-gcr' },
    { name: 'float 9,999,999 classic', alert: { float_shares: 9_999_999 }, float: 'green-yellow-red', find: 'float float-low-gyr' },
    { name: 'float 10,000,000', alert: { float_shares: 10_000_000 }, find: 'float float-normal' },
    { name: 'float 50,000,000', alert: { float_shares: 50_000_000 }, find: 'float float-normal' },
    { name: 'float 50,000,001', alert: { float_shares: 50_000_001 }, find: 'float float-high-gcr' },
    { name: 'float 50,000,001 classic', alert: { float_shares: 50_000_001 }, float: 'green-yellow-red', find: 'float float-high-gyr' },
    { name: 'float 0', alert: { float_shares: 0 }, find: 'float float-normal' },
    { name: 'float absent', alert: { float_shares: null }, find: 'float float-normal' },
    { name: 'split 30 days', alert: { reverse_split_date: iso(kNow - 30 * day) }, find: 'reverse-split split-recent' },
    { name: 'split 31 days', alert: { reverse_split_date: iso(kNow - 31 * day) }, find: 'reverse-split split-medium' },
    { name: 'split 90 days', alert: { reverse_split_date: iso(kNow - 90 * day) }, find: 'reverse-split split-medium' },
    { name: 'split 91 days', alert: { reverse_split_date: iso(kNow - 91 * day) }, find: 'reverse-split split-old' },
    { name: 'split in the future', alert: { reverse_split_date: iso(kNow + 5 * day) }, find: 'reverse-split split-recent' },
    { name: 'break count 2', alert: { break_count: 2 }, find: '"break-count break-count-normal">#2' },
    { name: 'break count 3', alert: { break_count: 3 }, find: '"break-count break-count-medium">#3' },
    { name: 'break count 5', alert: { break_count: 5 }, find: '"break-count break-count-high">#5' },
    { name: 'accel 1.99 whatever the scheme', alert: { acceleration_ratio: 1.99 }, find: '"ratio-normal">Accel:2.0x' },
    { name: 'accel 2.0', alert: { acceleration_ratio: 2.0 }, find: '"ratio-medium-yr">Accel:2.0x' },
    { name: 'accel 5.0', alert: { acceleration_ratio: 5.0 }, find: '"ratio-high-yr">Accel:5.0x' },
    { name: 'velocity with one break', alert: { break_count: 1, break_velocity: 2 }, lacks: 'break-velocity' },
    { name: 'velocity with two breaks', alert: { break_count: 2, break_velocity: 2 }, find: '"break-velocity">2.0/min' },
    { name: 'move from close zero', alert: { move_from_close: 0 }, find: '"positive">+0.0%close' },
    { name: 'details of other types', alert: { alert_type: 'squeeze', alert_type_code: 'S', break_count: 5 },
      find: '<td class="details" title="New high of day"><div class="details-text">New high of day</div></td>' },
    { name: 'details of 1,000 characters shown whole', alert: { alert_type_code: 'S', details: 'd'.repeat(1000) },
      find: `<td class="details" title="${'d'.repeat(1000)}"><div class="details-text">${'d'.repeat(1000)}</div></td>` },
    // The cell is cut at a thousand characters; its tooltip has the text whole up to ten thousand.
    { name: 'longer details cut, whole in the tooltip', alert: { alert_type_code: 'S', details: `${'d'.repeat(996)}😀tail` },
      find: `<td class="details" title="${'d'.repeat(996)}😀tail"><div class="details-text">${'d'.repeat(996)}...</div></td>` },
    { name: 'details of 10,000 characters whole in the tooltip', alert: { alert_type_code: 'S', details: 'e'.repeat(10_000) },
      find: `<td class="details" title="${'e'.repeat(10_000)}"><div class="details-text">${'e'.repeat(997)}...</div></td>` },
    { name: 'megabytes of details cut, the tooltip too', alert: { alert_type_code: 'S', details: 'x'.repeat(4 << 20) },
      find: `<td class="details" title="${'x'.repeat(9997)}..."><div class="details-text">${'x'.repeat(997)}...</div></td>` },
    { name: 'no details, no tooltip', alert: { alert_type_code: 'S', details: '' },
      find: '<td class="details"><div class="details-text"></div></td>' },
    // Three lines may cut the signals' names; the tooltip names them all above the details.
    { name: 'reversal signals win', alert: { reversal_signals: ['a', 'b'] },
      find: '<td class="details"><div class="details-text"><span class="reversal-signals" title="a, b\nNew high of day">a, b</span></div></td>' },
    { name: 'reversal signals without details', alert: { reversal_signals: ['Hammer', 'Reclaimed VWAP'], details: '' },
      find: '<span class="reversal-signals" title="Hammer, Reclaimed VWAP">Hammer, Reclaimed VWAP</span>' },
    { name: 'reversal signals with long details', alert: { reversal_signals: ['a'], details: 'r'.repeat(12_000) },
      find: `<td class="details"><div class="details-text"><span class="reversal-signals" title="a\n${'r'.repeat(9995)}...">a</span></div></td>` },
    { name: 'sentiment 0.7', alert: { has_breaking_news: true, news_headline: 'x', news_sentiment: 0.7 },
      find: 'news-headline-cell news-headline-positive' },
    { name: 'sentiment 0.69', alert: { has_breaking_news: true, news_headline: 'x', news_sentiment: 0.69 },
      find: 'news-headline-cell news-headline-neutral' },
    { name: 'sentiment -0.7', alert: { has_breaking_news: true, news_headline: 'x', news_sentiment: -0.7 },
      find: 'news-headline-cell news-headline-negative' },
    { name: 'no headline row without news flag', alert: { has_breaking_news: false, news_headline: 'x' }, rows: 2 },
    { name: 'no headline row for an empty headline', alert: { has_breaking_news: true, news_headline: '' }, rows: 2 },
    { name: 'news 29 minutes old', alert: { has_breaking_news: true, latest_news_ts: iso(kNow - 29 * 60_000) },
      find: ['style="color: rgb(249, 115, 22);"', 'title="Breaking News (10:01:00)\nBreaking news available\nNo keywords\nSentiment: 0.00"', '>⚡</span>'] },
    { name: 'news 31 minutes old', alert: { has_breaking_news: true, latest_news_ts: iso(kNow - 31 * 60_000), news_sentiment: -0.9 },
      find: ['style="color: rgb(220, 38, 38);"', 'title="Recent News (09:59:00)\nBreaking news available\nNo keywords\nSentiment: -0.90"', '>📰</span>'] },
    { name: 'three keywords', alert: { has_breaking_news: true, breaking_news_keywords: ['x', 'y', 'z'] },
      find: '<div class="news-keywords"><span class="news-badge" title="x">x</span> <span class="news-badge" title="y">y</span> ' +
        '<span class="news-badge" title="z">z</span></div>' },
    { name: 'keywords without news flag', alert: { has_breaking_news: false, breaking_news_keywords: ['x'] },
      find: '<td class="news-keywords-cell"></td>' },
    { name: 'headline of 120 characters', alert: { has_breaking_news: true, news_headline: 'h'.repeat(120) },
      find: `colspan="7">⚡ ${'h'.repeat(120)}</td>` },
    { name: 'headline of 121 characters, whole in the tooltip', alert: { has_breaking_news: true, news_headline: 'h'.repeat(121) },
      find: `title="${'h'.repeat(121)}" colspan="7">⚡ ${'h'.repeat(117)}...</td>` },
    { name: 'subscription without source', alert: { data_source: null, subscription_type: 'basic' },
      find: '<td class="source" title="- [basic]">- [basic]</td>' },
    { name: 'source and subscription in the tooltip', alert: { data_source: 'demo-sim', subscription_type: 'trial' },
      find: '<td class="source" title="demo-sim [trial]">demo-sim [trial]</td>' },
  ];

  test('each threshold gives its class', async () => {
    const results = [];
    for (const c of cases) {
      const [rows] = await buildRows([makeAlert(c.alert)], {
        float: c.float ?? 'green-cyan-red',
        volume: c.volume ?? 'orange-magenta',
      });
      results.push({ c, html: rows.join('\n'), count: rows.length });
    }
    for (const { c, html, count } of results) {
      for (const part of [c.find ?? []].flat()) assert.ok(html.includes(part), `${c.name}: expected ${part}\n${html}`);
      if (c.lacks) assert.ok(!html.includes(c.lacks), `${c.name}: unexpected ${c.lacks}`);
      if (c.rows) assert.equal(count, c.rows, c.name);
    }
  });
});

describe('record texts', () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>&amp;"\'';

  test('every text from a record shows as text and runs nothing', async () => {
    const alert = makeAlert({
      symbol: hostile, volume_display: hostile, float_display: hostile, country: hostile, company_name: hostile,
      sector: hostile, industry: hostile, data_source: hostile, subscription_type: hostile, details: hostile,
      tier_display: hostile, alert_type: hostile, alert_type_code: 'X', has_breaking_news: true,
      news_headline: hostile, breaking_news_keywords: [hostile], reversal_signals: [],
    });
    const page = await h.open({ answers: { get_alerts: { value: [alert] } } });
    try {
      await page.emit('new-alert', { ...alert, reversal_signals: [hostile] });
      const seen = await page.page.evaluate(() => ({
        pwned: window.__pwned,
        images: document.querySelectorAll('#alert-tbody img').length,
        scripts: document.querySelectorAll('#alert-tbody script').length,
        rows: [...document.querySelectorAll('#alert-tbody tr:not(.table-spacer)')].map((tr) => ({
          cls: tr.className,
          cells: [...tr.cells].map((td) => td.textContent),
          titles: [...tr.querySelectorAll('[title]')].map((n) => n.title),
        })),
      }));
      assert.equal(seen.pwned, undefined);
      assert.equal(seen.images, 0);
      assert.equal(seen.scripts, 0);
      assert.equal(seen.rows.length, 6);
      const [r1, r2, r3] = seen.rows;
      assert.equal(r1.cells[1], hostile);
      assert.equal(r1.cells[2], `${hostile} ⚡`);
      assert.equal(r1.cells[4], `${hostile} (3.2x)`);
      assert.equal(r1.cells[5], hostile);
      assert.equal(r1.cells[7], hostile);
      assert.deepEqual(r2.cells.slice(1, 7), [hostile, hostile, `${hostile} / ${hostile}`, `${hostile} [${hostile}]`,
        hostile, hostile]);
      assert.ok(hostile.length <= 120);
      assert.equal(r3.cells[1], `⚡ ${hostile}`);
      assert.ok(r2.titles.includes(hostile));
      // The class made from the tier text holds no blank, quote or angle bracket.
      for (const row of seen.rows) assert.match(row.cls, /^tier-[a-z0-9_-]+ alert-row-[123]( new-row)?$/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('malformed records', () => {
  const malformed = makeAlert({
    symbol: 'BAD',
    price: null,
    move_percent: null,
    volume_ratio: null,
    volume_display: null,
    tier_display: 'A B',
    timestamp: null,
    details: null,
    reversal_signals: 'not a list',
    has_breaking_news: true,
    breaking_news_keywords: null,
    news_headline: null,
    news_sentiment: 'high',
    break_count: null,
    acceleration_ratio: 'fast',
    move_from_close: null,
    float_shares: 'many',
    reverse_split_date: 'someday',
    country: 7,
  });

  test('one bad record neither blanks the table nor stops later alerts', async () => {
    const page = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'GOOD1' }), malformed] } } });
    try {
      await page.emit('new-alert', malformed);
      await page.emit('new-alert', null);
      await page.emit('new-alert', 'garbage');
      await page.emit('new-alert', makeAlert({ symbol: 'GOOD2' }));
      const rows = (await page.rows()).filter((r) => r.cls.includes('alert-row-1'));
      assert.deepEqual(rows.map((r) => r.cells[2]), ['GOOD2', 'BAD ⚡', 'GOOD1', 'BAD ⚡']);
      const bad = rows[1];
      assert.equal(bad.cls, 'tier-a_b alert-row-1 new-row');
      assert.deepEqual(bad.cells, ['Invalid Date', 'HOD Break', 'BAD ⚡', '- -', ' (-)', '8.5M', '-', 'A B']);
      await page.settleFigures();
      assert.equal(await page.text('#stat-total-count'), '4');
      assert.ok(page.console.some((m) => m.type === 'warning' && m.text.startsWith('Ignoring malformed alert:')));
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('country flags', () => {
  const cases = [
    { country: 'US', flag: 'flags/us.svg', alt: 'US' },
    { country: 'de', flag: 'flags/de.svg', alt: 'DE' },
    { country: 'usa', flag: 'flags/us.svg', alt: 'US' },
    { country: 'CYM', flag: 'flags/ky.svg', alt: 'KY' },
    { country: 'XYZ', flag: null },
    { country: 'U', flag: null },
    { country: '..', flag: null },
    { country: '1A', flag: null },
    { country: 'ß', flag: null },
    { country: '🇺🇸', flag: null },
    { country: 'U S', flag: null },
    { country: '', flag: null },
    { country: null, flag: null },
    { country: 42, flag: null },
  ];

  test('only a two-letter code or a known three-letter code shows a flag', async () => {
    const rows = await buildRows(cases.map((c) => makeAlert({ country: c.country })));
    const found = await v.page.evaluate((htmls) => htmls.map((html) => {
      const t = document.createElement('tbody');
      t.innerHTML = html;
      const img = t.querySelector('.country img');
      return { src: img?.getAttribute('src') ?? null, alt: img?.alt ?? null, text: t.querySelector('.country').textContent };
    }), rows.map((r) => r[1]));
    cases.forEach((c, i) => {
      assert.equal(found[i].src, c.flag, `country ${JSON.stringify(c.country)}`);
      if (c.flag) assert.equal(found[i].alt, c.alt);
      assert.equal(found[i].text, c.country === null ? '' : String(c.country));
    });
  });

  test('the flag files exist for every code the table can produce', async () => {
    const page = await h.open({ answers: { get_alerts: { value: cases.filter((c) => c.flag).map((c) => makeAlert({ country: c.country })) } } });
    try {
      await page.waitFor(() => [...document.querySelectorAll('.flag-icon')].every((img) => img.complete), undefined,
        { what: 'flags to load' });
      const sizes = await page.page.evaluate(() => [...document.querySelectorAll('.flag-icon')].map((img) => img.naturalWidth));
      assert.equal(sizes.length, 4);
      for (const width of sizes) assert.ok(width > 0, 'flag image failed to load');
    } finally {
      await page.close();
    }
  });
});
