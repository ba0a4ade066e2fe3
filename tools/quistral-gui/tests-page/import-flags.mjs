// Copies the Twemoji country and region flags (regional-indicator pairs) into the page's flags
// folder, named by their lower-case two-letter code, so the build never needs the network.
// Run once after `npm ci` here when the flag set should be refreshed; the result is committed.
import { readdir, readFile, writeFile, mkdir, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const sourceDir = path.dirname(require.resolve('@twemoji/svg/package.json'));
const targetDir = path.resolve(here, '../src/flags');

// Regional indicator symbols A..Z are U+1F1E6..U+1F1FF.
const kIndicatorA = 0x1f1e6;
const kIndicatorZ = 0x1f1ff;
const kPairFile = /^(1f1[ef][0-9a-f])-(1f1[ef][0-9a-f])\.svg$/;

function letterOf(hex) {
  const cp = Number.parseInt(hex, 16);
  if (cp < kIndicatorA || cp > kIndicatorZ) return null;
  return String.fromCharCode(0x61 + cp - kIndicatorA);
}

const names = (await readdir(sourceDir)).sort();
await rm(targetDir, { recursive: true, force: true });
await mkdir(targetDir, { recursive: true });
let count = 0;
for (const name of names) {
  const m = kPairFile.exec(name);
  if (!m) continue;
  const first = letterOf(m[1]);
  const second = letterOf(m[2]);
  if (!first || !second) continue;
  const svg = await readFile(path.join(sourceDir, name), 'utf8');
  // The page's policy allows images from its own origin only; a flag must stand alone.
  if (/\bhref\s*=|url\(\s*['"]?(?!#)/i.test(svg)) {
    throw new Error(`${name} refers to an outside resource`);
  }
  await writeFile(path.join(targetDir, `${first}${second}.svg`), svg);
  count += 1;
}
console.log(`Imported ${count} flags into ${path.relative(process.cwd(), targetDir)}`);
