// Benchmark driver (not a test): opens the page in headless Chromium with the fake bridge, fills
// the table with 5,000 alerts and prints how long adding one alert and changing a filter, the
// sort or the grouping take. Run: node bench-table.mjs [count] [--reference]
// With --reference it also times the same insertion into one plain table of all rows.
//
// With --feed it instead feeds alerts at 100/s and 1,000/s into a full table, once in batches as
// the shell delivers them and once one event per delivery (the reference), and prints the CPU
// time the page's renderer process and its main thread spent per alert, net of an idle run of
// the same length. Run: node bench-table.mjs [count] --feed [--seconds=S]
//
// With --steady it instead delivers N batches of one alert a second apart to a full table and
// prints the page's script per batch, p50 and p99. --table=FILE serves FILE as alert-table.js, so
// that an earlier version can be measured beside the current one.
// Run: node bench-table.mjs [count] --steady[=N] [--table=FILE]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, defaultAnswers, kDefaultSettings } from './lib/harness.mjs';
import { startServer } from './lib/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(path.join(here, name), 'utf8');
const fakeBridge = read('lib/fake-bridge.js');
const alertOf = read('bench/feed-alert.js');
const args = process.argv.slice(2);
const count = Number(args.find((a) => /^\d+$/.test(a)) ?? 5000);
const reference = args.includes('--reference');
const feed = args.includes('--feed');
const seconds = Number(args.find((a) => a.startsWith('--seconds='))?.slice(10) ?? 5);
const steadyArg = args.find((a) => a === '--steady' || a.startsWith('--steady='));
const steadyBatches = Number(steadyArg?.slice(9) || 60);
const tableFile = args.find((a) => a.startsWith('--table='))?.slice(8);

async function openPage(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error('page error:', error));
  const answers = { ...defaultAnswers(), get_settings: { value: { ...kDefaultSettings, max_alerts: count } } };
  await page.addInitScript(`(${fakeBridge})(${JSON.stringify({ answers })})`);
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('startup-tip').style.display === 'flex');
  return page;
}

// CPU seconds so far of the renderer processes and of the page's main thread.
async function cpuNow(browserSession, pageSession) {
  const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
  const renderer = processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
  const { metrics } = await pageSession.send('Performance.getMetrics');
  const mainThread = metrics.find((m) => m.name === 'TaskDuration').value;
  return { renderer, mainThread };
}

async function measureFeed(browser, server) {
  const page = await openPage(browser, server);
  const browserSession = await browser.newBrowserCDPSession();
  const pageSession = await page.context().newCDPSession(page);
  await pageSession.send('Performance.enable');
  const measure = read('bench/measure-feed.js');
  const run = async (options) => {
    const before = await cpuNow(browserSession, pageSession);
    const outcome = await page.evaluate(`(${measure})(${JSON.stringify({ count, seconds, ...options })}, ${alertOf})`);
    const after = await cpuNow(browserSession, pageSession);
    return { ...outcome, rendererMs: (after.renderer - before.renderer) * 1000,
      mainThreadMs: (after.mainThread - before.mainThread) * 1000 };
  };
  // Fills the table first, so that every run starts full.
  await run({ rate: 0, seconds: 0.5 });
  const idle = await run({ rate: 0 });
  const results = { count, seconds, idle: { rendererMs: +idle.rendererMs.toFixed(0), mainThreadMs: +idle.mainThreadMs.toFixed(0) } };
  const perAlert = (ms, base, alerts) => +((ms - base) / alerts).toFixed(3);
  for (const rate of [100, 1000]) {
    for (const [name, perEvent] of [['batched', false], ['perEvent', true]]) {
      const r = await run({ rate, perEvent });
      results[`${name}@${rate}/s`] = {
        alerts: r.alerts,
        deliveries: r.deliveries,
        seconds: r.seconds,
        worstLagMs: r.worstLagMs,
        rendererMsPerAlert: perAlert(r.rendererMs, idle.rendererMs * (r.seconds / seconds), r.alerts),
        mainThreadMsPerAlert: perAlert(r.mainThreadMs, idle.mainThreadMs * (r.seconds / seconds), r.alerts),
      };
    }
  }
  return results;
}

async function measureTable(browser, server) {
  const page = await openPage(browser, server);
  return page.evaluate(`(${read('bench/measure-table.js')})(${JSON.stringify({ count, reference })}, ${alertOf})`);
}

async function measureSteady(browser, server) {
  const page = await openPage(browser, server);
  return page.evaluate(`(${read('bench/measure-steady.js')})(${JSON.stringify({ count, batches: steadyBatches })}, ${alertOf})`);
}

const browser = await launchBrowser();
const server = await startServer(tableFile ? { '/alert-table.js': ['text/javascript', readFileSync(tableFile, 'utf8')] } : {});
try {
  let results;
  if (steadyArg) results = await measureSteady(browser, server);
  else results = feed ? await measureFeed(browser, server) : await measureTable(browser, server);
  console.log(JSON.stringify(results, null, 2));
} finally {
  await browser.close();
  await server.close();
}
