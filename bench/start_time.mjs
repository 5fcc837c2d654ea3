// Start time of a channel in Chromium: the Tevke application against a plain page that plays
// the same source through the same /proxy with hls.js or mpegts.js and nothing else. Run by
// bench/run (scenario "start"); prints one JSON object:
//   { "<kind>": { "app": [ms…], "plain": [ms…] } }
// Usage: node bench/start_time.mjs TEVKE_BASE HLS_URL TS_URL STARTS
// Each start is timed in the page from the call to the video's first "playing" event; the
// application and the plain page alternate, so that load on the machine falls on both.

import { chromium } from 'playwright-core';

const [base, hlsUrl, tsUrl, startsArg] = process.argv.slice(2);
const starts = Number(startsArg || 20);
const CHROMIUM = process.env.TEVKE_CHROMIUM || '/usr/bin/chromium';

// the plain page: served at a path of tevke's origin by the browser's routing, so that its
// /proxy and /vendor requests go to tevke like the application's
const PLAIN = `<!doctype html><meta charset="utf-8"><video id="v" controls muted playsinline style="width:100%;max-width:960px"></video>
<script src="/vendor/mpegts.js"></script>
<script type="module">
import Hls from '/vendor/hls.js';
const v = document.getElementById('v');
let engine = null;
function stop() {
  if (engine) { try { engine.destroy(); } catch {} engine = null; }
  v.removeAttribute('src'); v.load();
}
window.startPlain = (kind, url) => new Promise((resolve) => {
  stop();
  const src = '/proxy?url=' + encodeURIComponent(url);
  const t0 = performance.now();
  v.addEventListener('playing', () => resolve(performance.now() - t0), { once: true });
  if (kind === 'hls') {
    engine = new Hls({ enableWorker: true });
    engine.loadSource(src);
    engine.attachMedia(v);
  } else {
    const p = mpegts.createPlayer({ type: 'mpegts', isLive: true, url: new URL(src, location.href).href }, { enableWorker: false });
    engine = { destroy: () => { p.pause(); p.unload(); p.detachMediaElement(); p.destroy(); } };
    p.attachMediaElement(v);
    p.load();
  }
  v.play().catch(() => {});
});
window.stopPlain = stop;
window.ready = true;
</script>`;

async function appPage(browser) {
  const page = await browser.newPage();
  page.on('crash', () => console.error('the application page crashed'));
  page.on('pageerror', (e) => console.error('application:', String(e)));
  await page.goto(`${base}/`);
  await page.waitForSelector('body[data-ready="1"]');
  await page.evaluate(async () => {
    const { playChannel } = await import('/app/playback.js');
    const v = document.getElementById('video');
    v.muted = true;
    window.startApp = (kind, url) => new Promise((resolve) => {
      // the kind is not remembered between starts: each start finds it as the first one does
      localStorage.removeItem('tevke.kinds');
      const t0 = performance.now();
      v.addEventListener('playing', () => resolve(performance.now() - t0), { once: true });
      playChannel({ name: kind, url, group: '', logo: '', tvgId: '', tvgName: '', ua: '', ref: '', origin: '' });
    });
    const { app } = await import('/app/state.js');
    window.stopApp = () => app.player.stop();
  });
  return page;
}

async function plainPage(browser) {
  const page = await browser.newPage();
  await page.route(`${base}/bench-plain.html`, (route) => route.fulfill({ contentType: 'text/html', body: PLAIN }));
  await page.goto(`${base}/bench-plain.html`);
  await page.waitForFunction(() => window.ready === true);
  return page;
}

const withTimeout = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r(null), ms))]);

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const app = await appPage(browser);
  const plain = await plainPage(browser);
  const out = {};
  for (const [kind, url] of [['hls', hlsUrl], ['ts', tsUrl]]) {
    out[kind] = { app: [], plain: [] };
    for (let i = 0; i < starts; i++) {
      const order = i % 2 ? ['plain', 'app'] : ['app', 'plain'];
      for (const who of order) {
        await (who === 'app' ? app : plain).bringToFront(); // a page behind another is throttled
        const ms = who === 'app'
          ? await withTimeout(app.evaluate(([k, u]) => window.startApp(k, u), [kind, url]), 20000)
          : await withTimeout(plain.evaluate(([k, u]) => window.startPlain(k, u), [kind, url]), 20000);
        out[kind][who].push(ms);
        // only one page plays at a time
        await (who === 'app' ? app.evaluate(() => window.stopApp()) : plain.evaluate(() => window.stopPlain()));
      }
    }
  }
  process.stdout.write(JSON.stringify(out) + '\n');
} finally {
  await browser.close();
}
