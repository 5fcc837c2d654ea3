// Writes the body of web/app/shared.js into web/pair.html between its "shared.js" markers,
// so that the stand-alone pairing page and the player share one source for that logic.
// Run by scripts/web-deps; `--check` only reports (exit 1) when the page is out of date.
// The browser logic tests import `inlineShared` to check the committed page.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const PAGE = path.join(root, 'web/pair.html');
export const SHARED = path.join(root, 'web/app/shared.js');
const BEGIN = '  // ---- shared.js (generated from web/app/shared.js by scripts/inline-shared.mjs; do not edit) ----\n';
const END = '  // ---- end of shared.js ----\n';

/** The page's text with the marked block replaced by the shared module's body. */
export function inlineShared(page, shared) {
  const b = page.indexOf(BEGIN);
  const e = page.indexOf(END);
  if (b < 0 || e < b) throw new Error('pair.html has no shared.js markers');
  const body = shared
    .replace(/^(\/\/.*\n)+\n/, '') // the module's own header comment
    .replace(/^export /gm, '')
    .trimEnd()
    .split('\n')
    .map((line) => (line ? '  ' + line : line))
    .join('\n');
  return page.slice(0, b + BEGIN.length) + body + '\n' + page.slice(e);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const page = fs.readFileSync(PAGE, 'utf8');
  const want = inlineShared(page, fs.readFileSync(SHARED, 'utf8'));
  if (want !== page) {
    if (process.argv.includes('--check')) {
      console.error('web/pair.html is out of date with web/app/shared.js; run scripts/web-deps');
      process.exit(1);
    }
    fs.writeFileSync(PAGE, want);
    console.log('web-deps: web/pair.html takes the new web/app/shared.js');
  }
}
