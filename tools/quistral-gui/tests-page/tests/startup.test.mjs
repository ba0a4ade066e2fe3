// Start-up sequence, version badge, settings taken over at start, feed badges, header controls
// and the startup tip.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const kStartupCommands = [
  'get_alerts',
  'get_connection_status',
  'get_pattern_connection_status',
  'get_news_connection_status',
  'get_settings',
  'fetch_recent_alerts',
  'fetch_recent_news',
];
const kEvents = [
  'new-alert',
  'connection-status',
  'audio-alert',
  'error',
  'new-pattern',
  'pattern-connection-status',
  'new-news',
  'news-connection-status',
  'news-context',
  '@alert-cap',
];

describe('start-up', () => {
  test('registers the listeners first, then asks one command at a time in order', async () => {
    const answers = Object.fromEntries(kStartupCommands.map((name) => [name, { defer: true }]));
    const v = await h.open({ answers, waitForStart: false });
    try {
      await v.waitFor(() => window.__fake.pending.length > 0, undefined, { what: 'first command' });
      const calls = await v.calls();
      const firstOther = calls.findIndex((c) => c.kind === 'invoke' && c.name !== 'get_version');
      const listens = calls.slice(0, firstOther).filter((c) => c.kind === 'listen').map((c) => c.name);
      assert.deepEqual(listens, kEvents);
      assert.equal(calls.filter((c) => c.kind === 'listen').length, kEvents.length);

      const replies = {
        get_alerts: [makeAlert()],
        get_connection_status: { connected: true, protocol: 'QUIC' },
        get_pattern_connection_status: true,
        get_news_connection_status: false,
        get_settings: kDefaultSettings,
        fetch_recent_alerts: [],
        fetch_recent_news: [],
      };
      for (const name of kStartupCommands) {
        // Exactly one call is outstanding, and it is the next step.
        await v.waitFor((n) => window.__fake.pending.length === 1 && window.__fake.pending[0].call.name === n,
          name, { what: `${name} to be asked` });
        // Nothing else is asked while it waits.
        await v.flush();
        assert.deepEqual(await v.pending(), [name]);
        assert.equal(await v.page.evaluate(() => document.getElementById('startup-tip').style.display), '');
        await v.settle(name, { value: replies[name] });
      }
      await v.waitForStart();
      const invoked = (await v.calls()).filter((c) => c.kind === 'invoke').map((c) => c.name);
      assert.deepEqual(invoked, ['get_version', ...kStartupCommands]);
      const args = await v.invocations('fetch_recent_alerts');
      assert.deepEqual(args[0].args, {});
      assert.deepEqual((await v.invocations('fetch_recent_news'))[0].args, {});
      assert.equal(await v.text('#pattern-connection-status'), 'Connected');
      assert.equal(await v.text('#stat-total-count'), '1');
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('a failing step is logged and start-up carries on to the end', async () => {
    const answers = Object.fromEntries(kStartupCommands.map((name) => [name, { error: `${name} broke` }]));
    answers.get_version = { error: 'no version' };
    const v = await h.open({ answers });
    try {
      const errors = v.console.filter((m) => m.type === 'error').map((m) => m.text);
      for (const line of [
        'Failed to get initial alerts: get_alerts broke',
        'Failed to get connection status: get_connection_status broke',
        'Failed to get pattern connection status: get_pattern_connection_status broke',
        'Failed to get news connection status: get_news_connection_status broke',
        'Failed to get settings: get_settings broke',
        'Failed to fetch historical alerts: fetch_recent_alerts broke',
        'Failed to fetch historical news: fetch_recent_news broke',
      ]) {
        assert.ok(errors.includes(line), `missing console line: ${line}`);
      }
      assert.equal(await v.text('#version-badge'), '');
      // The controls were wired although every step failed.
      await v.page.click('#pause-btn');
      assert.equal(await v.text('#pause-btn'), 'Resume (0)');
      // Without settings the page keeps its built-in cap of 1000 and shows the empty table.
      assert.equal(await v.text('#alert-tbody .empty-state h2'), 'No alerts yet');
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('alerts that arrive before the first list are replaced by it', async () => {
    const v = await h.open({ answers: { get_alerts: { defer: true } }, waitForStart: false });
    try {
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'get_alerts' });
      await v.emit('new-alert', makeAlert({ symbol: 'EARLY' }));
      assert.equal(await v.text('#stat-total-count'), '1');
      await v.settle('get_alerts', { value: [makeAlert({ symbol: 'EARLY' }), makeAlert({ symbol: 'OLDER' })] });
      await v.waitForStart();
      const symbols = (await v.rows()).filter((r) => r.cls.includes('alert-row-1')).map((r) => r.cells[2]);
      assert.deepEqual(symbols, ['EARLY', 'OLDER']);
    } finally {
      await v.close();
    }
  });

  test('the version badge shows the version under the page policy without any violation', async () => {
    const v = await h.open();
    try {
      assert.equal(await v.text('#version-badge'), 'v0.9.9 (56efa0b3)');
      const violations = v.console.filter((m) => /Content.Security.Policy|Refused to/i.test(m.text));
      assert.deepEqual(violations, []);
      const policy = (await v.page.request.get(h.server.url)).headers()['content-security-policy'];
      assert.match(policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'$/);
    } finally {
      await v.close();
    }
  });
});

// The page's own files, as the application embeds them.
const kSrc = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

describe('module loading', () => {
  // A module that is not preloaded is fetched only once the module importing it has been read,
  // which at start costs a round of requests per level of imports; a stale entry costs a fetch.
  test('index.html preloads exactly the modules main.js imports, directly or not', () => {
    const imported = new Set();
    const walk = (file) => {
      if (imported.has(file)) return;
      imported.add(file);
      const text = readFileSync(path.join(kSrc, file), 'utf8');
      const specifiers = text.matchAll(/^(?:import|export)\b[^;]*?(?:from\s+)?'(\.{1,2}\/[^']+)'/gms);
      for (const [, specifier] of specifiers) walk(path.posix.join(path.posix.dirname(file), specifier));
    };
    walk('main.js');
    const html = readFileSync(path.join(kSrc, 'index.html'), 'utf8');
    const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
    assert.equal(new Set(preloaded).size, preloaded.length, 'a module is preloaded twice');
    assert.deepEqual([...preloaded].sort(), [...imported].sort());
  });
});

describe('settings taken over at start', () => {
  test('filters, float limit and colour schemes come from the settings', async () => {
    const settings = {
      ...kDefaultSettings,
      show_tier_c: false,
      show_lod_break: false,
      max_float_filter: 30_000_000,
      volume_color_scheme: 'yellow-red',
      float_color_scheme: '',
      filter_news_by_symbol: false,
    };
    const alerts = [
      makeAlert({ symbol: 'TIERC', tier_display: 'C' }),
      makeAlert({ symbol: 'LOD', alert_type: 'lod_break', alert_type_code: 'L' }),
      makeAlert({ symbol: 'BIGFLOAT', float_shares: 30_000_001 }),
      makeAlert({ symbol: 'ATLIMIT', float_shares: 30_000_000, volume_ratio: 6, alert_type: 'micro_squeeze' }),
      makeAlert({ symbol: 'TINY', float_shares: 500_000 }),
    ];
    const v = await h.open({ answers: { get_settings: { value: settings }, get_alerts: { value: alerts } } });
    try {
      const rows = await v.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]
        .map((tr) => ({
          symbol: tr.cells[2].textContent,
          ratio: tr.querySelector('.volume-ratio').className,
          float: tr.cells[5].className,
        })));
      assert.deepEqual(rows.map((r) => r.symbol), ['ATLIMIT', 'TINY']);
      assert.equal(rows[0].ratio, 'volume-ratio ratio-high-yr');
      // An empty scheme counts as missing: the default green-cyan-red.
      assert.equal(rows[1].float, 'float float-tiny-gcr');
      const boxes = await v.page.evaluate(() => ({
        tierC: document.getElementById('filter-tier-c').checked,
        lod: document.getElementById('filter-lod').checked,
        msq: document.getElementById('filter-msq').checked,
        off: document.getElementById('filter-float-off').checked,
        news: document.getElementById('filter-news-by-symbol').checked,
        patterns: document.getElementById('filter-patterns-by-symbol').checked,
      }));
      assert.deepEqual(boxes, { tierC: false, lod: false, msq: true, off: true, news: false, patterns: true });
      // All five count in the header whatever the filters hide.
      assert.equal(await v.text('#stat-total-count'), '5');
      assert.ok(v.console.some((m) => m.text === 'Loaded settings: null'));
    } finally {
      await v.close();
    }
  });

  test('a float limit that matches a radio selects it', async () => {
    const v = await h.open({ answers: { get_settings: { value: { ...kDefaultSettings, max_float_filter: 20_000_000 } } } });
    try {
      assert.equal(await v.page.evaluate(() => document.querySelector('input[name="float-filter"]:checked').id),
        'filter-float-20m');
    } finally {
      await v.close();
    }
  });
});

describe('feed badge', () => {
  const cases = [
    { name: 'connected over QUIC', payload: { connected: true, protocol: 'QUIC' },
      html: '<span class="status-protocol">QUIC</span>Connected', cls: 'status connected', log: 'Connected QUIC' },
    { name: 'connected over WebSocket', payload: { connected: true, protocol: 'WebSocket' },
      html: '<span class="status-protocol">WebSocket</span>Connected', cls: 'status connected', log: 'Connected WebSocket' },
    { name: 'disconnected form', payload: { connected: false }, html: 'Disconnected', cls: 'status disconnected',
      log: 'Disconnected ' },
    { name: 'bare false', payload: false, html: 'Disconnected', cls: 'status disconnected', log: 'Disconnected ' },
    { name: 'bare true', payload: true, html: 'Connected', cls: 'status connected', log: 'Connected ' },
    { name: 'hostile protocol text', payload: { connected: true, protocol: '<b>x</b>' },
      html: '<span class="status-protocol">&lt;b&gt;x&lt;/b&gt;</span>Connected', cls: 'status connected',
      log: 'Connected <b>x</b>' },
  ];

  test('shows each payload form of connection-status', async () => {
    const v = await h.open();
    try {
      for (const c of cases) {
        await v.emit('connection-status', c.payload);
        const badge = await v.page.evaluate(() => {
          const b = document.getElementById('connection-status');
          return { html: b.innerHTML, cls: b.className };
        });
        assert.deepEqual(badge, { html: c.html, cls: c.cls }, c.name);
        const last = v.console.filter((m) => m.text.startsWith('Alerts connection status:')).at(-1);
        assert.equal(last.text.trimEnd(), `Alerts connection status: ${c.log}`.trimEnd(), c.name);
      }
    } finally {
      await v.close();
    }
  });

  test('pane badges follow their boolean events', async () => {
    const v = await h.open();
    try {
      await v.emit('pattern-connection-status', true);
      await v.emit('news-connection-status', true);
      assert.equal(await v.page.evaluate(() => document.getElementById('pattern-connection-status').className),
        'status connected small');
      assert.equal(await v.text('#news-connection-status'), 'Connected');
      await v.emit('news-connection-status', false);
      assert.equal(await v.page.evaluate(() => document.getElementById('news-connection-status').className),
        'status disconnected small');
    } finally {
      await v.close();
    }
  });

  test('Reconnect shows reconnecting until the next event, and disconnected when it fails', async () => {
    const v = await h.open({ answers: { reconnect: { defer: true } } });
    try {
      await v.emit('connection-status', { connected: true, protocol: 'QUIC' });
      await v.page.click('#reconnect-btn');
      assert.equal(await v.text('#connection-status'), 'Reconnecting...');
      assert.equal(await v.page.evaluate(() => document.getElementById('connection-status').className),
        'status reconnecting');
      await v.settle('reconnect', { value: null });
      await v.flush();
      assert.equal(await v.text('#connection-status'), 'Reconnecting...');
      await v.emit('connection-status', { connected: true, protocol: 'WebSocket' });
      assert.equal(await v.text('#connection-status'), 'WebSocketConnected');

      await v.page.click('#reconnect-btn');
      await v.settle('reconnect', { error: 'channel closed' });
      await v.waitFor(() => document.getElementById('connection-status').textContent === 'Disconnected');
      assert.ok(v.console.some((m) => m.text === 'Reconnect failed: channel closed'));
      assert.ok(v.console.some((m) => m.text === 'Manual reconnect requested'));
    } finally {
      await v.close();
    }
  });

  test('Always on Top sends its state and keeps it when the command fails', async () => {
    const v = await h.open({ answers: { set_always_on_top: { error: 'window gone' } } });
    try {
      await v.page.click('#always-on-top');
      await v.page.click('#always-on-top');
      await v.waitFor(() => window.__fake.calls.filter((c) => c.name === 'set_always_on_top').length === 2);
      const sent = (await v.invocations('set_always_on_top')).map((c) => c.args);
      assert.deepEqual(sent, [{ enabled: true }, { enabled: false }]);
      await v.page.click('#always-on-top');
      await v.waitFor(() => window.__fake.calls.filter((c) => c.name === 'set_always_on_top').length === 3);
      await v.flush();
      assert.equal(await v.page.isChecked('#always-on-top'), true);
      assert.ok(v.console.some((m) => m.text === 'Failed to set always-on-top: window gone'));
    } finally {
      await v.close();
    }
  });

  test('a click on an alert row opens its chart page', async () => {
    const v = await h.open({ answers: { get_alerts: { value: [makeAlert({ symbol: 'CHRT' })] } } });
    try {
      await v.page.click('#alert-tbody tr.alert-row-2 td.source');
      await v.waitFor(() => window.__fake.calls.some((c) => c.name === 'open_tradingview'));
      assert.deepEqual((await v.invocations('open_tradingview')).map((c) => c.args), [{ symbol: 'CHRT' }]);
    } finally {
      await v.close();
    }
  });
});

describe('startup tip', () => {
  const tipState = () => {
    const tip = document.getElementById('startup-tip');
    return { display: tip.style.display, hiding: tip.classList.contains('hiding') };
  };

  test('goes 8 s after start, fading for 300 ms', async () => {
    const v = await h.open();
    try {
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'flex', hiding: false });
      await v.page.clock.runFor(7999);
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'flex', hiding: false });
      await v.page.clock.runFor(1);
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'flex', hiding: true });
      await v.page.clock.runFor(300);
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'none', hiding: true });
    } finally {
      await v.close();
    }
  });

  test('a click at 2 s dismisses it at once and it does not come back', async () => {
    const v = await h.open();
    try {
      await v.page.clock.runFor(2000);
      await v.page.click('#startup-tip-close');
      assert.equal((await v.page.evaluate(tipState)).hiding, true);
      await v.page.clock.runFor(300);
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'none', hiding: true });
      await v.page.clock.runFor(10_000);
      assert.deepEqual(await v.page.evaluate(tipState), { display: 'none', hiding: true });
    } finally {
      await v.close();
    }
  });
});
