// A static server for the page's folder that answers as the application's shell does: the page
// for "/", the asset by its path, the page again for anything unknown, and the content-security
// policy with the page's inline-script hashes on every HTML answer.
import { createServer } from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { policyFor } from './csp.mjs';

export const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

async function listFiles(dir, prefix = '') {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...(await listFiles(path.join(dir, entry.name), rel)));
    else out.push(rel);
  }
  return out;
}

// Starts the server on 127.0.0.1 with a system-chosen port; `extra` maps further paths (such as a
// benchmark page) to [content type, body].
export async function startServer(extra = {}) {
  const assets = new Map();
  for (const key of await listFiles(srcDir)) assets.set(key, await readFile(path.join(srcDir, key)));
  for (const [key, [, body]] of Object.entries(extra)) assets.set(key, Buffer.from(body));
  const requests = [];

  const server = createServer((req, res) => {
    let pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(pathname);
    if (pathname.endsWith('/')) pathname = pathname.slice(0, -1);
    if (pathname === '') pathname = '/index.html';
    let key = pathname;
    if (!assets.has(key)) key = [`${pathname}.html`, `${pathname}/index.html`, '/index.html'].find((k) => assets.has(k));
    const body = assets.get(key);
    const type = extra[key]?.[0] ?? kTypes[path.extname(pathname)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policyFor(body.toString('utf8'));
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
