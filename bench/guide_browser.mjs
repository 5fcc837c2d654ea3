// The guide benchmark's browser side: the application's in-browser guide parser (the relay's
// gunzip and parseXmltv of web/app/xmltv.js, as the player ran it before the server read
// guides) on one guide, in headless Chromium. Prints {"ready": true} when the page is
// loaded, waits for a line on standard input, then prints the figures as one JSON line.
// Usage: node bench/guide_browser.mjs TEVKE_BASE GUIDE_URL FROM_MS TO_MS

import { launchBrowser } from '../tests/browser/harness.mjs';

const [base, url, from, to] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${base}/api/health`);
  await page.evaluate(async () => {
    await import('/app/xmltv.js');
    await import('/app/api.js');
  });
  process.stdout.write(JSON.stringify({ ready: true }) + '\n');
  await new Promise((resolve) => process.stdin.once('data', resolve));
  process.stdin.destroy(); // nothing more comes; node may end when the browser is closed
  const result = await page.evaluate(async (args) => {
    const { parseXmltv } = await import('/app/xmltv.js');
    const { fetchText } = await import('/app/api.js');
    const t0 = performance.now();
    const text = await fetchText(args.url, { gunzip: true, timeout: 900000 });
    const parsed = parseXmltv(text, { from: args.from, to: args.to });
    const ms = performance.now() - t0;
    let programmes = 0;
    for (const list of parsed.programmes.values()) programmes += list.length;
    window.keptGuide = parsed; // held until the figures are taken, as the application held it
    return { ms, channels: parsed.channels.size, programmes, chars: text.length };
  }, { url, from: Number(from), to: Number(to) });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
