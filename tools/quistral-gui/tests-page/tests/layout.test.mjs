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

// The panes and the table as laid out now.
function paneBoxes(v) {
  return v.page.evaluate(() => {
    const box = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    return {
      pattern: box('pattern-pane'), news: box('news-pane'), panes: box('bottom-panes'),
      main: box('table-container'), window: [innerWidth, innerHeight],
    };
  });
}

// Both panes whole, side by side inside the window, at least 100 px each; the table above them
// keeps its header and about a row.
function assertPanesFit(b, what) {
  const [width, height] = b.window;
  assert.ok(b.pattern.width >= 100 - 0.5, `${what}: pattern pane ${b.pattern.width} px`);
  assert.ok(b.news.width >= 100 - 0.5, `${what}: news pane ${b.news.width} px`);
  assert.ok(b.news.right <= width + 0.5 && b.pattern.left >= -0.5, `${what}: ${JSON.stringify(b)}`);
  assert.ok(b.panes.bottom <= height + 0.5 && b.panes.height >= 100 - 0.5, `${what}: ${JSON.stringify(b.panes)}`);
  assert.ok(b.main.height >= 80 - 0.5, `${what}: the table is ${b.main.height} px high`);
}

async function dragHandle(v, selector, dx, dy) {
  const box = await v.page.locator(selector).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await v.page.mouse.move(x, y);
  await v.page.mouse.down();
  await v.page.mouse.move(x + dx, y + dy, { steps: 10 });
  await v.page.mouse.up();
  // Out of the way: a pill under the pointer grows and would lie over its row's edge.
  await v.page.mouse.move(2, 2);
  await v.flush();
}

const lastSaved = async (v) => {
  const sent = await v.invocations('update_settings');
  return sent[sent.length - 1].args.settings;
};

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
        // The whole table, a part at a time (a low window shows a row or two).
        const badges = new Set();
        for (let top = 0; ; ) {
          for (const text of await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody .type-badge')]
            .map((b) => b.textContent))) badges.add(text);
          assert.deepEqual(await check(v, '#alert-tbody'), [], `the rows from ${top} px`);
          const next = await v.page.evaluate(() => {
            const table = document.getElementById('table-container');
            table.scrollTop += table.clientHeight / 2;
            return table.scrollTop;
          });
          await v.flush();
          if (next <= top) break;
          top = next;
        }
        // Every type but the muted one's.
        assert.equal(badges.size, kTypes.length - 1, [...badges].join(', '));
        await v.page.evaluate(() => { document.getElementById('table-container').scrollTop = 0; });
        await v.flush();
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

  // A drag of the pane divider, then the window made smaller or larger and back again: the panes
  // follow the window without losing either of them, and what is saved stays what was dragged.
  const kResizes = [];
  for (const [from, to] of [[kSizes[0], kSizes[1]], [kSizes[1], kSizes[0]]]) {
    for (const dx of [-250, 250]) kResizes.push({ from, to, dx });
  }
  const kSaves = { update_settings: { value: null } };
  for (const c of kResizes) {
    const name = `divider ${c.dx > 0 ? 'right' : 'left'} 250 px at ${c.from.width} x ${c.from.height}, ` +
      `then ${c.to.width} x ${c.to.height} and back`;
    test(name, async () => {
      const v = await h.open({ viewport: c.from, answers: { get_alerts: { value: alerts() }, ...kSaves } });
      try {
        await fill(v);
        const before = await paneBoxes(v);
        await dragHandle(v, '#resize-handle-v', c.dx, 0);
        const dragged = await paneBoxes(v);
        // At the least width a drag of 250 px to the left would leave the pattern pane under
        // 100 px, so the divider stops short of it.
        if (before.pattern.width + c.dx >= 100) {
          assert.ok(Math.abs(dragged.pattern.width - (before.pattern.width + c.dx)) < 1.5,
            `the drag moved the divider: ${before.pattern.width} -> ${dragged.pattern.width}`);
        }
        const { pattern_pane_ratio: ratio } = await lastSaved(v);
        for (const [size, what] of [[c.from, 'after the drag'], [c.to, 'resized'], [c.from, 'back']]) {
          await v.page.setViewportSize(size);
          await v.flush();
          const boxes = await paneBoxes(v);
          assertPanesFit(boxes, `${name}: ${what}`);
          assert.deepEqual(await check(v), [], `${name}: ${what}`);
          if (what === 'back') {
            assert.ok(Math.abs(boxes.news.width - dragged.news.width) < 1.5,
              `the news pane returns to its dragged width: ${dragged.news.width} -> ${boxes.news.width}`);
          }
        }
        // A drag of the other handle at the other size saves the share that was dragged when the
        // window squeezed the news pane, else the share the panes show (the news pane keeps its
        // width in pixels).
        await v.page.setViewportSize(c.to);
        await v.flush();
        const there = await paneBoxes(v);
        await dragHandle(v, '#resize-handle-h', 0, 0);
        const squeezed = there.news.width < dragged.news.width - 1.5;
        const expected = squeezed ? ratio : there.pattern.width / (there.panes.width - 4);
        const saved = (await lastSaved(v)).pattern_pane_ratio;
        assert.ok(Math.abs(saved - expected) < 1e-3, `${name}: saved ${saved}, expected ${expected}`);
      } finally {
        await v.close();
      }
    });
  }

  test('tall panes in a low window leave the table and their own controls in view', async () => {
    const v = await h.open({ viewport: kSizes[0], answers: { get_alerts: { value: alerts() }, ...kSaves } });
    try {
      await fill(v);
      await dragHandle(v, '#resize-handle-h', 0, -1000);
      assert.equal((await paneBoxes(v)).panes.height, 600);
      await v.page.setViewportSize(kSizes[1]);
      await v.flush();
      assertPanesFit(await paneBoxes(v), 'low window');
      assert.deepEqual(await check(v), [], 'low window');
      // A drag of the divider there saves the height the user set, not the squeezed one.
      await dragHandle(v, '#resize-handle-v', 20, 0);
      assert.equal((await lastSaved(v)).bottom_panes_height, 600);
      await v.page.setViewportSize(kSizes[0]);
      await v.flush();
      assert.equal((await paneBoxes(v)).panes.height, 600, 'the height returns');
      assert.deepEqual(await check(v), [], 'back');
    } finally {
      await v.close();
    }
  });

  // Whatever ends in an ellipsis can be read whole on hover: its tooltip (or its cell's) holds
  // its whole text. Both panes are taken to their least width in turn.
  const cutWithoutTooltip = (v) => v.page.evaluate(() => [...document.querySelectorAll('body *')]
    .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).textOverflow === 'ellipsis' &&
      e.scrollWidth > e.clientWidth + 1)
    .filter((e) => {
      const titled = e.closest('[title]');
      return !titled || !titled.title.includes(e.textContent.trim());
    })
    .map((e) => `${e.className}: ${e.textContent.trim().slice(0, 40)}`));
  for (const viewport of kSizes) {
    test(`every text cut with an ellipsis has a tooltip at ${viewport.width} x ${viewport.height}`, async () => {
      const v = await h.open({ viewport, answers: { get_alerts: { value: alerts() }, ...kSaves } });
      try {
        await fill(v);
        for (const dx of [0, -2000, 4000]) {
          if (dx) await dragHandle(v, '#resize-handle-v', dx, 0);
          const cut = await v.page.evaluate(() => [...document.querySelectorAll('body *')]
            .filter((e) => getComputedStyle(e).textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1)
            .length);
          assert.ok(cut > 0, `some text is cut after a drag of ${dx} px`);
          assert.deepEqual(await cutWithoutTooltip(v), [], `after a drag of ${dx} px`);
        }
      } finally {
        await v.close();
      }
    });
  }

  // The table paused with many alerts held back (a five-digit count on its button) and the news
  // paused with one held back, so that both labels are at their widest.
  async function pauseBoth(v) {
    await v.page.click('#pause-btn');
    await v.emitBatch({ skipped: { 'new-alert': 12344 }, events: [['new-alert', alerts()[0]]] });
    await v.page.click('#pause-news');
    await v.emit('new-news', makeArticle({ article_id: 'held', source: 'some-long-source' }));
    await v.flush();
    assert.equal(await v.text('#pause-btn'), 'Resume (12345)');
    assert.equal(await v.text('#pause-news-label'), 'Pause (1)');
  }

  // What a narrow pane shows: how many lines its header takes, and where its list, its first item
  // and that item's symbol and headline (a pattern's type) lie.
  const narrowPane = (v, side) => v.page.evaluate((which) => {
    const pane = document.getElementById(`${which}-pane`);
    const rect = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    const lines = [];
    for (const child of pane.querySelector('.pane-header').children) {
      const r = child.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (!lines.some((l) => r.top < l.bottom - 1 && r.bottom > l.top + 1)) lines.push({ top: r.top, bottom: r.bottom });
    }
    const item = pane.querySelector(which === 'news' ? '.news-item' : '.pattern-item');
    return {
      width: rect(pane).width,
      headerLines: lines.length,
      list: rect(pane.querySelector(which === 'news' ? '.news-list' : '.pattern-list')),
      item: rect(item),
      symbol: rect(item.querySelector(which === 'news' ? '.news-symbols' : '.pattern-symbol')),
      headline: rect(item.querySelector(which === 'news' ? '.news-headline' : '.pattern-type')),
    };
  }, side);

  for (const viewport of [...kSizes, { width: 1920, height: 1080 }]) {
    test(`both panes at their least size, paused, at ${viewport.width} x ${viewport.height}`, async () => {
      const v = await h.open({ viewport, answers: { get_alerts: { value: alerts() }, ...kSaves } });
      try {
        await fill(v);
        await v.emit('pattern-connection-status', false);
        await pauseBoth(v);
        await dragHandle(v, '#resize-handle-h', 0, 1000);
        for (const side of ['pattern', 'news']) {
          // The divider dragged exactly as far as the page lets it go.
          const before = await paneBoxes(v);
          await dragHandle(v, '#resize-handle-v', side === 'pattern' ? 100 - before.pattern.width : before.news.width - 100, 0);
          const what = `the ${side} pane at its least width`;
          const boxes = await paneBoxes(v);
          assertPanesFit(boxes, what);
          assert.ok(Math.abs(boxes[side].width - 100) < 0.5 && Math.abs(boxes.panes.height - 100) < 0.5,
            `${what}: ${JSON.stringify(boxes)}`);
          assert.deepEqual(await check(v), [], what);
          assert.deepEqual(await cutWithoutTooltip(v), [], what);
          const pane = await narrowPane(v, side);
          assert.ok(pane.headerLines <= 2, `${what}: its header takes ${pane.headerLines} lines`);
          const inside = (inner, outer) => inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5 &&
            inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
          assert.ok(inside(pane.item, pane.list), `${what}: the first item ${JSON.stringify(pane.item)} ` +
            `is not whole in the list ${JSON.stringify(pane.list)}`);
          assert.ok(pane.symbol.width >= 20 && inside(pane.symbol, pane.item), `${what}: symbol ${JSON.stringify(pane.symbol)}`);
          assert.ok(pane.headline.width >= 40 && inside(pane.headline, pane.item),
            `${what}: headline ${JSON.stringify(pane.headline)}`);
        }
      } finally {
        await v.close();
      }
    });
  }

  // Pause and Resume change the button's label; the header keeps its height at every width the
  // window takes, whatever the feed's badge shows.
  test('Pause and Resume leave the header as high as it was', async () => {
    const v = await h.open({ viewport: { width: 1920, height: 1080 },
      answers: { get_alerts: { value: alerts() }, reconnect: { defer: true } } });
    try {
      await fill(v);
      const kStates = [
        { name: 'connected', status: { connected: true, protocol: 'WebSocket' } },
        { name: 'disconnected', status: false },
        { name: 'reconnecting', reconnect: true },
      ];
      const header = () => v.page.evaluate(() => document.getElementById('header').getBoundingClientRect().height);
      for (const state of kStates) {
        if (state.reconnect) await v.page.click('#reconnect-btn');
        else await v.emit('connection-status', state.status);
        for (const width of [900, 1000, 1100, 1200, 1400, 1920]) {
          const what = `${state.name} at ${width} px`;
          await v.page.setViewportSize({ width, height: 800 });
          await v.flush();
          const running = await header();
          await v.page.click('#pause-btn');
          await v.emitBatch({ skipped: { 'new-alert': 12345 }, events: [] });
          assert.match(await v.text('#pause-btn'), /^Resume \(\d{5}\)$/, what);
          assert.equal(await header(), running, `${what}: paused`);
          assert.deepEqual(await check(v, '#header'), [], `${what}: paused`);
          await v.page.click('#pause-btn');
          assert.equal(await header(), running, `${what}: resumed`);
        }
      }
    } finally {
      await v.close();
    }
  });

  // Grouped rows in the narrowest Type column: each count on its badge's line, right of it.
  for (const width of [900, 1050]) {
    test(`a group's count stays beside its badge at ${width} px`, async () => {
      const grouped = [];
      for (const [i, alert] of alerts().entries()) {
        for (let n = 0; n < (i % 2 ? 2 : 12); n += 1) grouped.push({ ...alert, timestamp: `2025-03-14T10:2${i}:${10 + n}-04:00` });
      }
      const v = await h.open({ viewport: { width, height: 800 }, answers: { get_alerts: { value: grouped } } });
      try {
        await fill(v);
        await v.page.click('#group-alerts');
        await v.flush();
        const pairs = await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody .group-count')].map((count) => {
          const badge = count.previousElementSibling.getBoundingClientRect();
          const r = count.getBoundingClientRect();
          return { text: count.textContent, beside: r.left >= badge.right && r.top < badge.bottom && r.bottom > badge.top };
        }));
        assert.deepEqual(new Set(pairs.map((p) => p.text)), new Set(['2', '12']));
        assert.deepEqual(pairs.filter((p) => !p.beside), []);
        assert.deepEqual(await check(v, '#alert-tbody'), []);
      } finally {
        await v.close();
      }
    });
  }
});
