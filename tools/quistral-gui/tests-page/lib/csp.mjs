// The content-security policy the application sends with its page: the configured policy with a
// script-src directive holding 'self' and the SHA-256 source of each inline script, taken over
// the script's text exactly as written between its tags.
import { createHash } from 'node:crypto';

export const kConfiguredPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;";

export function inlineScriptHashes(html) {
  const hashes = [];
  const scripts = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const [, attributes, body] of html.matchAll(scripts)) {
    if (/\bsrc\s*=/i.test(attributes)) continue;
    hashes.push(`'sha256-${createHash('sha256').update(body, 'utf8').digest('base64')}'`);
  }
  return hashes;
}

// Closed by the application unless configured, so that outside markup cannot re-base the page,
// post a form or embed a frame or plug-in.
export const kClosedDirectives = "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

export function policyFor(html) {
  return `${kConfiguredPolicy} script-src 'self' ${inlineScriptHashes(html).join(' ')}; ${kClosedDirectives}`;
}
