// Benchmark driver (not a test): opens the page in headless Chromium with the fake bridge, fills
// the table with 5,000 alerts and prints how long adding one alert and changing a filter, the
// sort or the grouping take. Run: node bench-table.mjs [count] [--reference]
// With --reference it also times the same insertion into one plain table of all rows.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, defaultAnswers, kDefaultSettings } from './lib/harness.mjs';
import { startServer } from './lib/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeBridge = readFileSync(path.join(here, 'lib/fake-bridge.js'), 'utf8');
const measure = readFileSync(path.join(here, 'bench/measure-table.js'), 'utf8');
const args = process.argv.slice(2);
const count = Number(args.find((a) => /^\d+$/.test(a)) ?? 5000);
const reference = args.includes('--reference');

const browser = await launchBrowser();
const server = await startServer();
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error('page error:', error));
  const answers = { ...defaultAnswers(), get_settings: { value: { ...kDefaultSettings, max_alerts: count } } };
  await page.addInitScript(`(${fakeBridge})(${JSON.stringify({ answers })})`);
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('startup-tip').style.display === 'flex');
  const results = await page.evaluate(`(${measure})(${JSON.stringify({ count, reference })})`);
  console.log(JSON.stringify(results, null, 2));
} finally {
  await browser.close();
  await server.close();
}
