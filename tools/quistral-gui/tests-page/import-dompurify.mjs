// Copies the ES-module build of DOMPurify, the cleaner of outside article markup, into the page's
// vendor folder under a name the shell serves as a script. Run after `npm ci` here when the pinned
// version in package.json changes; the result is committed, so the build never needs the network.
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The package exports no package.json, so it is found where npm installs it.
const packageDir = path.join(here, 'node_modules/dompurify');
const { version } = JSON.parse(await readFile(path.join(packageDir, 'package.json'), 'utf8'));
const targetDir = path.resolve(here, '../src/vendor');

const source = await readFile(path.join(packageDir, 'dist/purify.es.mjs'), 'utf8');
if (!source.includes(`DOMPurify ${version}`)) throw new Error(`dist/purify.es.mjs is not DOMPurify ${version}`);
// The source map is not shipped; without this line the web view would ask for it in vain.
const body = source.replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n');
await mkdir(targetDir, { recursive: true });
await writeFile(path.join(targetDir, 'dompurify.js'), body);
console.log(`Copied DOMPurify ${version} into ${path.relative(process.cwd(), targetDir)}/dompurify.js`);
