// Opens the page in headless Chromium (Debian's build, never a downloaded one) against the local
// server, with the fake bridge in place, a fixed time zone and a fake clock.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeBridgeSource = readFileSync(path.join(here, 'fake-bridge.js'), 'utf8');
// The real bridge, run against the fake native side: its globals for the window's messages and
// frames are the fake's.
const bridgeSource = readFileSync(path.join(here, '../../native/src/platform/ipc_bridge.js'), 'utf8');
// The page's list limits as the native side hands them to the bridge, read from the one native
// table (settings/page_limits.hpp): the page tests run with the numbers the application has.
const limitsHeader = readFileSync(path.join(here, '../../native/src/settings/page_limits.hpp'), 'utf8');
const nativeLimit = (name) => {
  const found = limitsHeader.match(new RegExp(`constexpr [\\w:]+ ${name} = (\\d+);`));
  if (!found) throw new Error(`no ${name} in page_limits.hpp`);
  return Number(found[1]);
};
export const kPageLimits = Object.freeze({
  rowsWithoutCap: nativeLimit('kPageRowsWithoutCap'),
  newsArticles: nativeLimit('kPageNewsArticles'),
  patternAlerts: nativeLimit('kPagePatternAlerts'),
  defaultMaxAlerts: nativeLimit('kDefaultMaxAlerts'),
});
// The bridge with its placeholders filled as the shell fills them; `limits` replaces the native
// table for a test that hands other numbers.
export const bridgeInstaller = (limits = kPageLimits) => {
  const source = bridgeSource.replace("'@PAGE_LIMITS@'", () => `'${JSON.stringify(limits)}'`);
  return `function (window, requestAnimationFrame, setTimeout, clearTimeout) {\n${source}\n}`;
};

export const kChromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const kTimeZone = 'America/New_York';
// 10:30:00 local time in New York on a Friday.
export const kNow = Date.parse('2025-03-14T14:30:00Z');

export const kDefaultSettings = {
  api_key: null,
  min_tier: 'C',
  max_alerts: 1000,
  audio_alerts: true,
  show_hod_break: true,
  show_lod_break: true,
  show_volume_accel: true,
  show_top_reversal: true,
  show_bottom_reversal: true,
  show_squeeze: true,
  show_tier_a: true,
  show_tier_b: true,
  show_tier_c: true,
  float_color_scheme: 'green-cyan-red',
  volume_color_scheme: 'orange-magenta',
  alert_sound: 'beep',
  sound_volume: 30,
  api_url: null,
  bottom_panes_height: null,
  pattern_pane_ratio: null,
  filter_news_by_symbol: true,
  filter_patterns_by_symbol: true,
  max_float_filter: 0,
  startup_alerts_limit: 50,
  startup_news_limit: 20,
  protocol: 'ws',
  quic_url: 'quic://alerts.sorrendal.trade:4433',
  show_micro_squeeze: true,
};

export function defaultAnswers() {
  return {
    get_version: { value: '0.9.9 (56efa0b3)' },
    get_alerts: { value: [] },
    get_connection_status: { value: { connected: false, protocol: 'WebSocket' } },
    get_pattern_connection_status: { value: false },
    get_news_connection_status: { value: false },
    get_settings: { value: kDefaultSettings },
    fetch_recent_alerts: { value: [] },
    fetch_recent_news: { value: [] },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: kChromiumArgs, headless: true });
}

// One browser and one server for a test file; `open` gives a fresh page for each test.
export async function setup() {
  const browser = await launchBrowser();
  const server = await startServer();
  return {
    browser,
    server,
    async open({ answers = {}, viewport = { width: 1200, height: 800 }, waitForStart = true, prepare, limits } = {}) {
      const context = await browser.newContext({ timezoneId: kTimeZone, locale: 'en-US', viewport });
      // Time stands still at kNow; the test moves it on. Set on the context before it has a page,
      // so that every document starts from it and none moves its clock meanwhile: the time that
      // passes between the two calls on a loaded machine does not matter.
      await context.clock.install({ time: kNow });
      await context.clock.pauseAt(kNow);
      const page = await context.newPage();
      const errors = [];
      const console = [];
      page.on('pageerror', (error) => errors.push(String(error)));
      page.on('console', (message) => console.push({ type: message.type(), text: message.text() }));
      const config = JSON.stringify({ answers: { ...defaultAnswers(), ...answers } });
      await page.addInitScript(`(${fakeBridgeSource})(${config}, ${bridgeInstaller(limits)})`);
      // Anything the page must meet from its first script on, such as a recording audio stub.
      if (prepare) await prepare(page);
      await page.goto(server.url);
      const view = new PageView(page, context, errors, console);
      if (waitForStart) await view.waitForStart();
      return view;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export class PageView {
  constructor(page, context, errors, console) {
    this.page = page;
    this.context = context;
    this.errors = errors;
    this.console = console;
  }

  // Polls from the test's side, so the page's fake clock does not hold the wait up.
  async waitFor(fn, arg, { timeout = 10_000, what = 'condition' } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Start-up has finished once the startup tip is displayed (its last step).
  waitForStart() {
    return this.waitFor(() => document.getElementById('startup-tip').style.display === 'flex', undefined,
      { what: 'start-up' });
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  invocations(name) {
    return this.page.evaluate((n) => window.__fake.calls.filter((c) => c.kind === 'invoke' && c.name === n), name);
  }

  // Each delivery is one task of the page (more when it holds answers); the page has drawn it when
  // the call returns.
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }

  // `batch`: { skipped: { name: count }, events: [[name, payload], ...] }.
  emitBatch(batch) {
    return this.page.evaluate((b) => window.__fake.emitBatch(b), batch);
  }

  // The given events one delivery each, each in a task of its own, as the page got them before
  // deliveries were batched.
  emitEach(events) {
    return this.page.evaluate(async (list) => {
      const channel = new MessageChannel();
      const nextTask = () => new Promise((resolve) => {
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      });
      for (const [e, p] of list) {
        await nextTask();
        await window.__fake.emit(e, p);
      }
      await nextTask();
    }, events);
  }

  setAnswer(name, answer) {
    return this.page.evaluate(([n, a]) => {
      window.__fake.answers[n] = a;
    }, [name, answer]);
  }

  pending() {
    return this.page.evaluate(() => window.__fake.pending.map((p) => p.call.name));
  }

  settle(name, outcome) {
    return this.page.evaluate(([n, o]) => window.__fake.settle(n, o), [name, outcome]);
  }

  // Figures that change with every alert (counters, symbol counts) follow a busy stream at most
  // every kFigureIntervalMs (store.js): runs the page's clock until those still due are written.
  async settleFigures() {
    const ms = await this.page.evaluate(async () => (await import('/store.js')).kFigureIntervalMs);
    await this.page.clock.runFor(ms);
  }

  // Lets the page's promise callbacks run.
  flush() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  text(selector) {
    return this.page.locator(selector).first().textContent();
  }

  // The alert rows in the table body, each as its classes and cell texts.
  rows() {
    return this.page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr:not(.table-spacer)')]
      .map((tr) => ({ cls: tr.className, cells: [...tr.cells].map((td) => td.textContent) })));
  }

  close() {
    return this.context.close();
  }
}

// A complete alert record as the feed sends it.
export function makeAlert(overrides = {}) {
  return {
    timestamp: '2025-03-14T10:29:45-04:00',
    bar_timestamp: '2025-03-14T10:29:00-04:00',
    symbol: 'ABCD',
    alert_type: 'hod_break',
    alert_type_display: 'HOD Break',
    alert_type_code: 'H',
    price: 4.5,
    move_percent: 12.34,
    move_amount: 0.49,
    volume: 1250000,
    volume_display: '1.25M',
    volume_ratio: 3.2,
    float_shares: 8500000,
    float_display: '8.5M',
    short_percent: null,
    market_cap_display: '$38M',
    tier: 'B',
    tier_display: 'B',
    recommendation: 'TAKE',
    confidence_score: 0.8,
    historical_win_rate: null,
    sample_size: null,
    reasoning: null,
    details: 'New high of day',
    country: 'US',
    company_name: 'Abcd Holdings Inc',
    sector: 'Healthcare',
    industry: 'Biotechnology',
    data_source: 'live',
    reverse_split_date: null,
    has_breaking_news: false,
    ...overrides,
  };
}
