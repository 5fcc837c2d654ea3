// The browser application against the real tevke program, driven in headless Chromium:
// lists, playback of HLS, MPEG-TS, FLV and MP4 through the relay with per-channel headers,
// failures, the guide, settings, the large-list virtualisation, pairing, and the harder
// cases: sources that go down or drop, one connection per start, single addresses, the
// remote's keys and the messages for pages and refusals.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFixtures, windows1254, NEED_UA, NEED_REF } from './fixtures.mjs';
import { startTevke, startPeerInNamespace, launchBrowser, newPage, screenshot, waitFor, PHONE } from './harness.mjs';

// An address from the private ranges that the pairing hub shows; nothing is ever sent to it.
const PAIR_IP = '192.168.77.20';

let fx;
let tevke;
let browser;
let page;

const currentTime = () => page.evaluate(() => document.getElementById('video').currentTime);
const playerState = () => page.evaluate(() => document.body.dataset.player || '');
// the application's state, read through its own module (the page loads each module once)
const appState = (path) => page.evaluate(async (keys) => {
  const { app } = await import('/app/state.js');
  return keys.split('.').reduce((o, k) => (o === null || o === undefined ? o : o[k]), app);
}, path);
const rowNames = () => page.$$eval('#channel-list .ch-row:not([hidden]) .ch-name', (els) => els.map((e) => e.textContent));

async function playRow(name) {
  await page.locator('#channel-list .ch-row', { hasText: name }).first().click();
}

async function waitPlaying(minTime, what) {
  await waitFor(async () => (await currentTime()) > minTime && (await playerState()) === 'playing',
    { timeout: 30000, message: `${what} to play past ${minTime}s` });
}

async function addListByUrl(url, name = '') {
  await page.click('#add-list-btn');
  await page.fill('#add-form input[name=url]', url);
  if (name) await page.fill('#add-form input[name=name]', name);
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden', timeout: 60000 });
}

before(async () => {
  fx = await startFixtures();
  // a short upstream time-out keeps the silent channel's test quick
  tevke = await startTevke(['--pair-ip', PAIR_IP, '--timeout', '4']);
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(`${tevke.base}/`);
  await page.waitForSelector('body[data-ready="1"]');
  // the fixture media are H.264 + AAC, as IPTV sources are; Debian's Chromium plays them
  const codecs = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="avc1.42c00d,mp4a.40.2"'));
  assert.ok(codecs, 'this Chromium cannot play H.264/AAC through Media Source Extensions');
});

// a test that fails half-way must not leave a dialog over the next one
afterEach(async () => {
  if (page) await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close('cancel'); });
});

after(async () => {
  if (browser) await browser.close();
  if (tevke) await tevke.stop();
  if (fx) await fx.close();
});

test('first start shows the empty state and the server version', async () => {
  assert.equal(await page.textContent('#empty-title'), 'Henüz liste yok');
  await screenshot(page, 'desktop-empty');
  const phone = await newPage(browser, { viewport: PHONE, mobile: true });
  await phone.goto(`${tevke.base}/`);
  await phone.waitForSelector('body[data-ready="1"]');
  await screenshot(phone, 'phone-empty');
  await phone.context().close();
  assert.deepEqual(page.errors, []);
});

test('an M3U added by address lists its channels with groups, logos and headers', async () => {
  await addListByUrl(`${fx.base}/list.m3u`, 'Test listesi');
  await waitFor(async () => (await rowNames()).length === 9, { message: 'nine channel rows' });
  assert.deepEqual((await rowNames()).slice(0, 3), ['HLS Kanal', 'TS Kanal', 'MP4 Film']);
  assert.match(await page.textContent('#lists'), /Test listesi/);
  const groups = await page.$$eval('#groups .side-item .grow', (els) => els.map((e) => e.textContent));
  assert.deepEqual(groups, ['Haber', 'Film', 'Diğer']);
  // the list itself was fetched through the relay
  assert.ok(fx.requests.some((r) => r.path === '/list.m3u'));
  // logos come through /proxy
  await waitFor(() => page.$$eval('#channel-list .ch-logo img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length >= 4), { message: 'logos' });
  const logoSrc = await page.$eval('#channel-list .ch-logo img', (i) => i.getAttribute('src'));
  assert.match(logoSrc, /^\/proxy\?url=http%3A%2F%2F127\.0\.0\.1/);
  const ch = await appState('all.0');
  assert.equal(ch.ua, NEED_UA);
  assert.equal(ch.ref, NEED_REF);
});

test('HLS plays through the relay with the channel User-Agent and Referer', async () => {
  await playRow('HLS Kanal');
  await waitPlaying(1.0, 'HLS');
  assert.equal(await appState('player.kind'), 'hls');
  const hlsRequests = fx.requests.filter((r) => r.path.startsWith('/hls/'));
  assert.ok(hlsRequests.some((r) => r.path === '/hls/seg0.ts'), 'segments were fetched');
  for (const r of hlsRequests) {
    assert.equal(r.ua, NEED_UA, `${r.path} carried the channel User-Agent`);
    assert.equal(r.ref, NEED_REF, `${r.path} carried the channel Referer`);
    assert.equal(r.status, 200);
  }
});

test('the guide (gzip XMLTV named by the list) shows now and next', async () => {
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#np-epg .epg-item').length === 2), { timeout: 20000, message: 'now/next in the player' });
  const now = await page.textContent('#np-epg [data-epg="now"]');
  const next = await page.textContent('#np-epg [data-epg="next"]');
  assert.match(now, /Şimdi/);
  assert.match(now, /Sabah Haberleri/);
  assert.match(next, /Öğle Bülteni/);
  assert.match(await page.textContent('#channel-list .ch-row:first-child .ch-sub'), /Sabah Haberleri · Sonra: Öğle Bülteni/);
  assert.ok(fx.requests.some((r) => r.path === '/guide.xml.gz'));
  await screenshot(page, 'desktop-hls-guide');
});

test('a master playlist offers a quality choice', async () => {
  await playRow('Çok Kaliteli Kanal');
  await waitPlaying(0.5, 'multi-variant HLS');
  await waitFor(() => page.isVisible('#lbl-quality'), { message: 'quality menu' });
  const options = await page.$$eval('#sel-quality option', (os) => os.map((o) => o.textContent));
  assert.equal(options[0], 'Otomatik');
  assert.equal(options.length, 3);
  assert.ok(options.some((o) => o.startsWith('360p')));
  await page.selectOption('#sel-quality', { index: 1 });
  assert.equal(await appState('player.hls.manualLevel'), 0);
});

test('alternative audio and subtitle renditions can be chosen', async () => {
  await playRow('Çok Dilli Kanal');
  await waitPlaying(0.5, 'HLS with renditions');
  await waitFor(() => page.isVisible('#lbl-audio'), { message: 'audio menu' });
  assert.deepEqual(await page.$$eval('#sel-audio option', (os) => os.map((o) => o.textContent)), ['Türkçe (tr)', 'English (en)']);
  await page.selectOption('#sel-audio', { label: 'English (en)' });
  await waitFor(() => appState('player.hls.audioTrack').then((t) => t === 1), { message: 'the English audio' });
  assert.ok(await page.isVisible('#lbl-text'));
  assert.deepEqual(await page.$$eval('#sel-text option', (os) => os.map((o) => o.textContent)), ['Kapalı', 'Türkçe altyazı (tr)']);
  await page.selectOption('#sel-text', { label: 'Türkçe altyazı (tr)' });
  await waitFor(() => page.evaluate(() => {
    const tracks = [...document.getElementById('video').textTracks];
    return tracks.some((t) => t.mode === 'showing' && t.cues && [...t.cues].some((c) => c.text === 'Merhaba, hoş geldiniz.'));
  }), { message: 'subtitle cues' });
  const t0 = await currentTime();
  await waitFor(async () => (await currentTime()) > t0 + 0.5, { message: 'playback with the other renditions' });
  assert.ok(fx.requests.some((r) => r.path === '/tracks/en/seg0.ts' || r.path === '/tracks/en/seg1.ts'));
});

test('an MPEG-TS stream plays with mpegts.js', async () => {
  await playRow('TS Kanal');
  await waitPlaying(1.0, 'MPEG-TS');
  assert.equal(await appState('player.kind'), 'ts');
});

test('an FLV stream plays with mpegts.js', async () => {
  await playRow('FLV Kanal');
  await waitPlaying(1.0, 'FLV');
  assert.equal(await appState('player.kind'), 'flv');
});

test('an MP4 file plays natively and seeks through Range requests', async () => {
  await playRow('MP4 Film');
  await waitPlaying(0.3, 'MP4');
  assert.equal(await appState('player.kind'), 'mp4');
  await page.evaluate(() => { document.getElementById('video').currentTime = 5.5; });
  await waitFor(async () => {
    const t = await currentTime();
    return t >= 5.5 && t < 8.5;
  }, { message: 'the seek to land' });
  await waitFor(async () => (await currentTime()) > 5.8, { message: 'playback after the seek' });
  const ranged = fx.requests.filter((r) => r.path === '/vod/clip.mp4' && r.range);
  assert.ok(ranged.length > 0, 'the browser asked with Range');
  assert.ok(ranged.some((r) => r.status === 206), 'the source answered 206 through the relay');
});

test('a failing channel shows the Turkish message with a retry, and the UI stays usable', async () => {
  await playRow('Bozuk Kanal');
  await waitFor(async () => (await playerState()) === 'error', { message: 'the error state' });
  assert.equal(await page.textContent('#overlay-text'), 'Kaynak sunucu HTTP 404 döndürdü.');
  assert.ok(await page.isVisible('#retry-btn'));
  assert.equal(await page.textContent('#retry-btn'), 'Tekrar dene');
  await screenshot(page, 'desktop-error');
  const before404 = fx.requests.filter((r) => r.path.startsWith('/dead/')).length;
  await page.click('#retry-btn');
  await waitFor(async () => fx.requests.filter((r) => r.path.startsWith('/dead/')).length > before404, { message: 'the retry' });
  await waitFor(async () => (await playerState()) === 'error', { message: 'the error again' });
  // a silent source: while it hangs the interface answers, and another channel takes over
  await playRow('Sessiz Kanal');
  await waitFor(async () => (await playerState()) === 'loading', { message: 'loading' });
  await page.fill('#search', 'mp4');
  await waitFor(async () => (await rowNames()).join() === 'MP4 Film', { message: 'search while loading' });
  await page.fill('#search', '');
  await waitFor(async () => (await rowNames()).length === 9, { message: 'all rows back' });
  await playRow('Sessiz Kanal');
  await waitFor(async () => (await playerState()) === 'error', { timeout: 40000, message: 'the silent channel to give up' });
  assert.match(await page.textContent('#overlay-text'), /\S/);
  await playRow('HLS Kanal');
  await waitPlaying(0.5, 'HLS after failures');
  assert.deepEqual(page.errors, []);
});

test('search as you type, favourites, recently watched and keyboard navigation', async () => {
  await page.click('#search');
  await page.keyboard.type('kanal');
  await waitFor(async () => (await rowNames()).length === 8, { message: 'search results' });
  await page.fill('#search', 'FİLM');
  await waitFor(async () => (await rowNames()).join() === 'MP4 Film', { message: 'Turkish case folding' });
  await page.fill('#search', '');
  await waitFor(async () => (await rowNames()).length === 9, { message: 'all rows' });

  // favourites from the row star
  await page.locator('#channel-list .ch-row', { hasText: 'TS Kanal' }).locator('[data-action=fav]').click();
  await page.click('[data-view=fav]');
  await waitFor(async () => (await rowNames()).join() === 'TS Kanal', { message: 'favourites view' });
  assert.equal(await page.textContent('#count-fav'), '1');
  await page.click('[data-view=recent]');
  const recents = await rowNames();
  assert.equal(recents[0], 'HLS Kanal');
  assert.ok(recents.includes('MP4 Film'));

  // arrows move a visible selection, Enter plays
  await page.click('[data-view=all]');
  await page.focus('#channel-list');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const active = await page.$eval('#channel-list .ch-row.active .ch-name', (e) => e.textContent);
  assert.equal(active, 'MP4 Film');
  const outline = await page.$eval('#channel-list .ch-row.active', (e) => getComputedStyle(e).boxShadow);
  assert.notEqual(outline, 'none');
  await page.keyboard.press('Enter');
  await waitPlaying(0.3, 'the channel chosen by keyboard');
  assert.equal(await page.textContent('#np-name'), 'MP4 Film');
  await page.keyboard.press('s');
  assert.equal(await page.textContent('#count-fav'), '2');
});

test('lists survive a reload; rename, refresh, add from a file or text, and remove', async () => {
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await waitFor(async () => (await rowNames()).length === 9, { message: 'rows after reload' });
  assert.equal(await page.textContent('#count-fav'), '2');
  const item = page.locator('#lists li', { hasText: 'Test listesi' });
  await item.locator('.icon-btn').click();
  await page.click('.menu button:has-text("Yeniden adlandır")');
  await page.fill('#prompt-input', 'Ana liste');
  await page.click('#dlg-prompt button[value=ok]');
  // the dialog's close event, and with it the new name, comes a task after the click
  await waitFor(async () => /Ana liste/.test(await page.textContent('#lists')), { message: 'the new name' });
  await page.locator('#lists li', { hasText: 'Ana liste' }).locator('.icon-btn').click();
  await page.click('.menu button:has-text("Yenile")');
  await waitFor(async () => /yenilendi/.test(await page.textContent('#toasts')), { message: 'refresh toast' });

  // a list from a file, then pasted text; the pasted one is removed again after confirmation
  await page.click('#add-list-btn');
  await page.click('#dlg-add [data-mode=file]');
  await page.setInputFiles('#add-form input[name=file]', {
    name: 'dosya.m3u', mimeType: 'audio/x-mpegurl', buffer: windows1254(`#EXTM3U\n#EXTINF:-1,Dosyadan Kanal Çığ\n${fx.base}/vod/clip.mp4\n`),
  });
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden' });
  await waitFor(async () => (await rowNames()).join() === 'Dosyadan Kanal Çığ', { message: 'the file list (Windows-1254)' });
  assert.match(await page.textContent('#lists'), /dosya/);
  await page.click('#add-list-btn');
  await page.click('#dlg-add [data-mode=text]');
  await page.fill('#add-form textarea[name=text]', 'bu bir liste değil');
  await page.click('#add-submit');
  await waitFor(async () => (await page.textContent('#add-error')) === 'Bu metin bir M3U listesi değil.', { message: 'the refusal' });
  await page.fill('#add-form textarea[name=text]', `#EXTM3U\n#EXTINF:-1,Yapıştırılmış\n${fx.base}/vod/clip.mp4\n`);
  await page.fill('#add-form input[name=name]', 'Geçici');
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden' });
  await waitFor(async () => /Geçici/.test(await page.textContent('#lists')), { message: 'the pasted list' });
  await page.locator('#lists li', { hasText: 'Geçici' }).locator('.icon-btn').click();
  await page.click('.menu button:has-text("Kaldır")');
  await page.waitForSelector('#dlg-confirm[open]');
  assert.match(await page.textContent('#confirm-text'), /"Geçici" listesi/);
  await page.click('#confirm-ok');
  await waitFor(async () => !/Geçici/.test(await page.textContent('#lists')), { message: 'the list removed' });
  assert.equal(await page.textContent('#view-title'), 'Tüm kanallar');
  await page.click('[data-view=all]');
});

test('50,000 channels load, scroll and filter with a bounded number of rows', async () => {
  await addListByUrl(`${fx.base}/big.m3u`, 'Büyük liste');
  await waitFor(async () => (await page.textContent('#view-count')) === '50.000 kanal', { timeout: 60000, message: '50,000 channels' });
  const rendered = await page.$$eval('#channel-list .ch-row', (els) => els.length);
  assert.ok(rendered < 80, `only the rows in view exist (${rendered})`);
  await page.$eval('#channel-list', (el) => { el.scrollTop = el.scrollHeight; });
  await waitFor(async () => (await rowNames()).includes('Kanal 50000'), { message: 'the last row' });
  await page.$eval('#channel-list', (el) => { el.scrollTop = el.scrollHeight / 2; });
  await waitFor(async () => (await rowNames()).includes('Kanal 25000'), { message: 'the middle row' });
  await page.fill('#search', 'kanal 49999');
  await waitFor(async () => (await page.textContent('#view-count')) === '1 kanal', { message: 'filtered count' });
  assert.deepEqual(await rowNames(), ['Kanal 49999']);
  await page.fill('#search', '');
  await page.locator('#groups .side-item', { hasText: 'Grup 7' }).first().click();
  await waitFor(async () => /Grup 7$/.test(await page.textContent('#view-title')), { message: 'group view' });
  await waitFor(async () => /^41[67] kanal$/.test(await page.textContent('#view-count')), { message: 'the group count' });
  await screenshot(page, 'desktop-big-list');
  await page.click('#clear-group');
});

test('the settings switch turns certificate verification off and on', async () => {
  const health = async () => (await fetch(`${tevke.base}/api/health`)).json();
  assert.equal((await health()).insecure, false);
  await page.click('[data-view=all]');
  // a source with a self-signed certificate is refused while certificates are verified
  await playRow('Sertifikasız Kanal');
  await waitFor(async () => (await playerState()) === 'error', { message: 'the certificate error' });
  assert.equal(await page.textContent('#overlay-text'),
    'Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL doğrulamasını kapatmayı dene.');

  await page.click('#settings-btn');
  await page.waitForSelector('#dlg-settings[open]');
  await waitFor(async () => (await page.textContent('#set-version')) === '1.7.0', { message: 'version' });
  assert.equal(await page.textContent('#set-ua'), 'VLC/3.0.21 LibVLC/3.0.21');
  assert.equal(await page.textContent('#set-state'), 'Çalışıyor');
  assert.equal(await page.isChecked('#set-verify'), true);
  await screenshot(page, 'desktop-settings');
  await page.click('#set-verify');
  await waitFor(async () => (await health()).insecure === true, { message: 'insecure on' });
  await waitFor(async () => !(await page.isDisabled('#set-verify')), { message: 'switch ready' });
  assert.equal(await page.isChecked('#set-verify'), false);
  assert.match(await page.textContent('#set-state'), /SSL doğrulaması kapalı/);
  await page.click('#dlg-settings button[value=close]');

  // the retry now reaches the source
  await page.click('#retry-btn');
  await waitPlaying(0.3, 'the source with a self-signed certificate');

  await page.click('#settings-btn');
  await page.click('#set-verify');
  await waitFor(async () => (await health()).insecure === false, { message: 'insecure off' });
  await page.click('#dlg-settings button[value=close]');
});

test('pairing: a second device opens the link, pushes a list, and both sides receive', async () => {
  await page.click('#pair-btn');
  await page.click('#pair-start');
  await page.waitForSelector('#pair-live:not([hidden])');
  const code = (await page.textContent('#pair-code')).replace(/\s/g, '');
  assert.match(code, /^\d{6}$/);
  const addr = await page.textContent('#pair-addr');
  assert.match(addr, new RegExp(`^${PAIR_IP.replace(/\./g, '\\.')}:\\d+$`));
  const link = await page.getAttribute('#pair-link', 'href');
  const m = /^http:\/\/([\d.]+):(\d+)\/pair\?t=([0-9a-f]{32})$/.exec(link);
  assert.ok(m, `pairing link ${link}`);
  assert.ok(await page.$('#pair-qr svg'), 'a QR code is shown');
  await screenshot(page, 'desktop-pairing');

  // the other device reaches the listener on the loopback address
  const listener = `http://127.0.0.1:${m[2]}`;
  const phone = await newPage(browser, { viewport: PHONE, mobile: true });
  await phone.goto(`${listener}/pair?t=${m[3]}`);
  await phone.waitForSelector('#push-form:not([hidden])');
  assert.equal(await phone.textContent('#peer-name'), 'Tevke (Linux)');
  assert.match(await phone.textContent('#peer-meta'), /Kalan süre: (9|10):\d\d/);
  assert.ok(await phone.isVisible('#link-mode'));
  await phone.fill('#list-url', `${fx.base}/phone.m3u`);
  await phone.fill('#list-name', 'Telefon listesi');
  await screenshot(phone, 'phone-pair-page');
  await phone.click('#push-btn');
  await phone.waitForSelector('#result-card:not([hidden])');
  const received = await phone.textContent('#result-items');
  assert.match(received, /Ana liste/);
  assert.match(received, /list\.m3u/);
  assert.match(received, /2 favori kanal/);
  await screenshot(phone, 'phone-pair-result');

  // the first page collects it with its next poll and asks before adding
  await page.waitForSelector('#dlg-merge[open]', { timeout: 10000 });
  assert.match(await page.textContent('#merge-from'), /Telefon/);
  assert.match(await page.textContent('#merge-items'), /Telefon listesi/);
  await screenshot(page, 'desktop-pair-merge');
  await page.click('#merge-apply');
  await waitFor(async () => /Telefon listesi/.test(await page.textContent('#lists')), { message: 'the pushed list' });
  await page.locator('#lists li', { hasText: 'Telefon listesi' }).locator('.side-item').click();
  // the list was saved in Windows-1254: its Turkish letters read as they were written
  await waitFor(async () => (await rowNames()).join() === 'Telefondan Kanal Şanlıurfa Ağrı', { message: 'its channel' });

  // a third device types the code instead of using the link; a wrong code is refused first
  const tablet = await newPage(browser, { viewport: PHONE, mobile: true });
  await tablet.goto(`${listener}/`);
  await tablet.waitForSelector('#push-form:not([hidden])');
  await tablet.fill('#code', code === '000000' ? '111111' : '000000');
  await tablet.click('[data-mode=text]');
  await tablet.fill('#list-text', `#EXTM3U\n#EXTINF:-1,Yapıştırılan Kanal\n${fx.base}/vod/clip.mp4\n`);
  await tablet.fill('#list-name', 'Ana liste');
  await tablet.click('#push-btn');
  await waitFor(async () => /Kod yanlış\. Kalan deneme: 4/.test(await tablet.textContent('#push-error')), { message: 'wrong code message' });
  await tablet.fill('#code', code);
  await tablet.click('#push-btn');
  await tablet.waitForSelector('#result-card:not([hidden])');
  // same name as an existing list: nothing is replaced unless the user ticks it
  await page.waitForSelector('#dlg-merge[open]', { timeout: 10000 });
  assert.match(await page.textContent('#merge-items'), /Mevcut "Ana liste" listesinin yerine geçer/);
  assert.equal(await page.isChecked('#merge-items input[name=list-0]'), false);
  await page.click('#merge-apply');
  await waitFor(async () => !(await page.isVisible('#dlg-merge')), { message: 'merge closed' });
  assert.ok(!(await rowNames()).includes('Yapıştırılan Kanal'));

  // stop: the listener closes and the pairing page says so
  await page.click('#pair-btn');
  await page.click('#pair-stop');
  await page.waitForSelector('#pair-idle:not([hidden])');
  await waitFor(async () => {
    try {
      const res = await fetch(`${listener}/pair/info`);
      return res.status === 410;
    } catch {
      return true;
    }
  }, { message: 'the listener to stop serving' });
  await page.click('#dlg-pair button[value=close]');
  await phone.context().close();
  await tablet.context().close();
});

test('sending to another installation: probe, send with the code, and merge what comes back', async (t) => {
  await page.click('#pair-btn');
  await page.click('[data-pair-tab=send]');
  // an address outside the private ranges never leaves the server
  await page.fill('#send-to', '127.0.0.1:28765');
  await page.fill('#send-code', '123456');
  await page.click('#send-go');
  await waitFor(async () => (await page.textContent('#send-error')) === 'Adres geçersiz. Diğer cihazın ekranında yazan adresi gir (örn. 192.168.1.50:28765).', { message: 'address message' });

  if (process.getuid && process.getuid() !== 0) {
    t.diagnostic('a second installation needs a network namespace, which needs root');
    return;
  }
  // the other installation: its own tevke in a network namespace, with a session open
  const peer = await startPeerInNamespace();
  try {
    const theirs = JSON.stringify({ tevke: 1, app: 'tevke-web', device: { name: 'Salon', kind: 'tv' },
      playlists: [{ name: 'Salon listesi', url: `${fx.base}/phone.m3u?salon=1` }], favourites: [] });
    const session = peer.api('/api/pair/start?name=Salon&kind=tv', theirs);
    assert.equal(session.ok, true, JSON.stringify(session));
    const target = `${peer.address}:${session.port}`;

    await page.fill('#send-to', target);
    await page.fill('#send-code', '');
    await page.click('#send-probe');
    await waitFor(async () => /^Bulunan cihaz: Salon \(tv\) · kalan süre (9|10):\d\d$/.test(await page.textContent('#send-found')), { message: 'the peer found' });

    // a wrong code: the peer's own refusal comes through
    await page.fill('#send-code', session.code === '000000' ? '111111' : '000000');
    await page.click('#send-go');
    await waitFor(async () => (await page.textContent('#send-error')) === 'Kod yanlış. Kalan deneme: 4', { message: 'the wrong code message' });

    await page.fill('#send-code', session.code.replace(/^(\d{3})/, '$1 '));
    await page.click('#send-go');
    await page.waitForSelector('#dlg-merge[open]', { timeout: 20000 });
    assert.match(await page.textContent('#merge-from'), /^Salon gönderdi/);
    assert.match(await page.textContent('#merge-items'), /Salon listesi/);
    await page.click('#merge-apply');
    await waitFor(async () => /Salon listesi/.test(await page.textContent('#lists')), { message: 'the list from the peer' });

    // the peer got this installation's snapshot
    const inbox = peer.api('/api/pair/poll');
    assert.equal(inbox.active, true);
    assert.equal(inbox.inbox.length, 1);
    const data = JSON.parse(inbox.inbox[0].data);
    assert.equal(data.tevke, 1);
    assert.ok(data.playlists.some((p) => p.name === 'Ana liste' && p.url === `${fx.base}/list.m3u`));
    assert.ok(data.favourites.length >= 2);
  } finally {
    await peer.stop();
  }
});

test('phone layout: player on top, list below, views in a drawer', async () => {
  // the same browser profile (the lists belong to the page origin), at a phone's size
  await page.click('[data-view=all]');
  const phone = await page.context().newPage();
  await phone.setViewportSize(PHONE);
  await phone.goto(`${tevke.base}/`);
  await phone.waitForSelector('body[data-ready="1"]');
  await waitFor(async () => (await phone.$$eval('#channel-list .ch-row:not([hidden])', (e) => e.length)) > 5, { timeout: 30000, message: 'rows on the phone' });
  await phone.locator('#channel-list .ch-row', { hasText: 'HLS Kanal' }).first().click();
  await waitFor(() => phone.evaluate(() => document.getElementById('video').currentTime > 0.5), { timeout: 30000, message: 'phone playback' });
  await waitFor(() => phone.evaluate(() => document.querySelectorAll('#np-epg .epg-item').length > 0), { timeout: 20000, message: 'phone guide' });
  const video = await phone.$eval('.video-wrap', (e) => e.getBoundingClientRect().toJSON());
  const list = await phone.$eval('#channel-list', (e) => e.getBoundingClientRect().toJSON());
  assert.ok(video.width <= PHONE.width && video.top < list.top, 'the player sits above the list');
  await screenshot(phone, 'phone-playing');
  await phone.click('#menu-btn');
  await phone.waitForSelector('#sidebar.open');
  await phone.waitForTimeout(300);
  await screenshot(phone, 'phone-drawer');
  await phone.click('#scrim', { position: { x: 370, y: 400 } });
  await phone.waitForSelector('#sidebar:not(.open)');
  await phone.close();
});

/* ---------- rough sources, single addresses and the remote ---------- */

const requestsTo = (p, query = null) => fx.requests.filter((r) => r.path === p && (query === null || r.query === query));

/** Resolves once the video's time moves on by `by` seconds while the player says it plays. */
async function advances(by, what, timeout = 30000) {
  const t0 = await currentTime();
  await waitFor(async () => (await currentTime()) > t0 + by && (await playerState()) === 'playing', { timeout, message: what });
}

/** Starts recording every player state the page shows; returns a reader of the record. */
async function recordStates() {
  await page.evaluate(() => {
    window.seenStates = [];
    new MutationObserver(() => window.seenStates.push(document.body.dataset.player)).observe(document.body, { attributes: true, attributeFilter: ['data-player'] });
  });
  return () => page.evaluate(() => window.seenStates);
}

test('a live HLS source that is down for 15 s comes back by itself', async () => {
  await page.click('[data-view=all]');
  await addListByUrl(`${fx.base}/rough.m3u`, 'Zor kanallar');
  await page.locator('#lists li', { hasText: 'Zor kanallar' }).locator('.side-item').click();
  await waitFor(async () => (await rowNames()).length === 7, { message: 'the rough list' });
  await playRow('Kesintili HLS');
  await waitPlaying(1.0, 'live HLS');
  const states = await recordStates();
  fx.outage('/outage/', 15000);
  const back = Date.now() + 15000;
  await waitFor(async () => (await playerState()) === 'reconnecting', { timeout: 30000, message: 'the reconnecting state' });
  assert.equal(await page.textContent('#overlay-text'), 'Yayın kesildi, yeniden bağlanılıyor…');
  assert.ok(await page.isVisible('#spinner'));
  // it keeps trying through the whole outage and never gives up
  await waitFor(async () => Date.now() > back, { timeout: 20000, message: 'the end of the outage' });
  assert.ok(!(await states()).includes('error'), `states: ${await states()}`);
  await waitFor(async () => (await playerState()) === 'playing', { timeout: 40000, message: 'playback after the outage' });
  await advances(1.0, 'the live edge playing again');
  assert.ok(requestsTo('/outage/live.m3u8').some((r) => r.at > back && r.status === 200), 'the playlist was loaded again');
});

test('an MPEG-TS source that drops is opened again', async () => {
  const states = await recordStates();
  const before = requestsTo('/drop/ts').length;
  await playRow('Kopan TS');
  await waitPlaying(1.0, 'the dropping TS');
  await waitFor(() => requestsTo('/drop/ts').length >= before + 2, { timeout: 40000, message: 'a second connection' });
  await advances(1.0, 'playback on the new connection');
  assert.ok((await states()).includes('reconnecting'), `states: ${await states()}`);
  assert.ok(!(await states()).includes('error'));
});

test('starting an HLS and a TS channel opens the source once', async () => {
  await page.evaluate(() => localStorage.removeItem('tevke.kinds')); // the TS kind comes from its bytes
  await page.click('[data-view=all]');
  for (const [name, path] of [['HLS Kanal', '/hls/index.m3u8'], ['TS Kanal', '/live/ts']]) {
    await page.fill('#search', name);
    await waitFor(async () => (await rowNames()).includes(name), { message: name });
    const before = requestsTo(path, '').length;
    await playRow(name);
    await waitPlaying(0.3, name);
    assert.equal(requestsTo(path, '').length - before, 1, `${name}: one upstream request`);
  }
  await page.fill('#search', '');
});

test('a start whose picture does not come while its media is buffered is begun again', async () => {
  // The media pipeline of the first load stands still before its first frame, as
  // WebKitGTK's now and then does on a busy machine: its clock is held at rate 0 and its
  // 'playing' never reaches the player. A new load (the same channel begun again) plays.
  await page.evaluate(() => {
    const v = document.getElementById('video');
    let held = false;
    const hide = (e) => { if (held) e.stopImmediatePropagation(); };
    const hold = () => { held = true; v.playbackRate = 0; v.removeEventListener('loadstart', hold); };
    const release = () => {
      if (!held) return;
      held = false;
      v.playbackRate = 1;
      v.removeEventListener('emptied', release);
    };
    v.addEventListener('playing', hide, true);
    v.addEventListener('loadstart', hold);
    v.addEventListener('emptied', release);
  });
  const states = await recordStates();
  const before = requestsTo('/hls/index.m3u8').length;
  await page.click('[data-view=all]');
  await page.fill('#search', 'HLS Kanal');
  await waitFor(async () => (await rowNames()).includes('HLS Kanal'), { message: 'the HLS channel' });
  await playRow('HLS Kanal');
  await waitFor(async () => (await appState('player.startRestarts')) === 1, { timeout: 20000, message: 'the start begun again' });
  await waitPlaying(1.0, 'HLS after the held start');
  assert.equal(requestsTo('/hls/index.m3u8').length - before, 2, 'the playlist read once for each start');
  assert.ok(!(await states()).includes('error'), `states: ${await states()}`);
  await page.fill('#search', '');
});

test('a single address plays from "Adres oynat", and given as a list becomes one channel', async () => {
  await page.click('#play-url-btn');
  await page.fill('#play-form input[name=url]', `${fx.base}/hls/index.m3u8?adres=1`);
  await page.click('#play-form summary');
  await page.fill('#play-form input[name=ua]', NEED_UA);
  await page.fill('#play-form input[name=ref]', NEED_REF);
  await page.click('#play-submit');
  await waitPlaying(0.5, 'the typed address');
  assert.equal(await page.textContent('#np-name'), 'index');
  const typed = requestsTo('/hls/index.m3u8', '?adres=1');
  assert.equal(typed.length, 1);
  assert.equal(typed[0].ua, NEED_UA);
  assert.equal(typed[0].ref, NEED_REF);

  // a stream's own playlist given as a list: one channel that plays
  await addListByUrl(`${fx.base}/tracks/video/index.m3u8`, 'Tek yayın');
  await waitFor(async () => /tek kanal olarak eklendi/.test(await page.textContent('#toasts')), { message: 'the stream toast' });
  await waitFor(async () => (await rowNames()).join() === 'Tek yayın', { message: 'one channel' });
  await playRow('Tek yayın');
  await waitPlaying(0.5, 'the stream given as a list');
});

test('a multicast channel plays through the network proxy set in the settings; other schemes are named', async () => {
  await addListByUrl(`${fx.base}/schemes.m3u`, 'Adresler');
  await waitFor(async () => (await rowNames()).join() === 'Çoklu Kanal,RTMP Kanal', { message: 'the two channels' });
  const refused = async (name, text) => {
    await playRow(name);
    await waitFor(async () => (await playerState()) === 'error', { message: `${name} refused` });
    assert.match(await page.textContent('#overlay-text'), text);
  };
  await refused('Çoklu Kanal', /Çoklu yayın vekili.*udpxy/);
  await refused('RTMP Kanal', /\(RTMP\) oynatılamıyor/);

  // the proxy: not an http(s) address is refused, a good one is kept without its last slash
  await page.click('#settings-btn');
  const setProxy = async (value) => {
    await page.fill('#set-multicast', value);
    await page.dispatchEvent('#set-multicast', 'change');
  };
  await setProxy('udp://239.0.0.1:1');
  assert.match(await page.textContent('#set-multicast-status'), /http\(s\) olmalı/);
  assert.equal(await appState('prefs.multicastProxy'), undefined);
  await setProxy(`${fx.base}/`);
  assert.equal(await appState('prefs.multicastProxy'), fx.base);
  await page.click('#settings-form button[value=close]');

  // the group comes as PROXY/udp/GROUP:PORT through the relay; the channel keeps its address
  await playRow('Çoklu Kanal');
  await waitPlaying(0.5, 'the multicast channel');
  assert.equal(requestsTo('/udp/239.1.1.7:1234').length, 1);
  assert.equal(await appState('current.url'), 'udp://@239.1.1.7:1234');
  // typed in "Adres oynat" as well
  await page.click('#play-url-btn');
  await page.fill('#play-form input[name=url]', 'udp://@239.1.1.7:1234');
  await page.click('#play-submit');
  await waitFor(() => requestsTo('/udp/239.1.1.7:1234').length === 2, { message: 'the typed multicast address asked for' });
  await waitPlaying(0.5, 'the typed multicast address');
});

/** The video's position, the frames decoded so far and the sound decoded so far (bytes). */
const media = () => page.evaluate(() => {
  const v = document.getElementById('video');
  return { time: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames, audio: v.webkitAudioDecodedByteCount };
});

test('an MPEG-TS stream whose clock starts again plays on through the jump', async () => {
  await page.click('#play-url-btn');
  await page.fill('#play-form input[name=url]', `${fx.base}/live/restart`);
  await page.click('#play-submit');
  await waitPlaying(1, 'the stream');
  const before = await media();
  // past the 6 s where the clock went back to its start, on the same connection
  await waitFor(async () => (await media()).time > 8.5, { timeout: 20000, message: 'playback past the jump' });
  const after = await media();
  assert.ok(after.frames > before.frames + 150, `frames ${before.frames} → ${after.frames}`);
  assert.ok(after.audio > before.audio, 'sound after the jump');
  assert.equal(await playerState(), 'playing');
  assert.equal(requestsTo('/live/restart').length, 1, 'opened again');
});

/** Waits until playback is `ahead` seconds past `from` (a media() reading) with new pictures and sound; returns the new reading. */
async function playsOn(from, ahead, what) {
  await waitFor(async () => (await media()).time > from.time + ahead, { timeout: 20000, message: `${what}: playback ${ahead} s on` });
  const now = await media();
  // the fixtures have 25 pictures a second; a change of quality costs a few, and a busy
  // machine drops some (a picture that stands still gives none at all)
  assert.ok(now.frames > from.frames + 5 * ahead, `${what}: frames ${from.frames} → ${now.frames}`);
  assert.ok(now.audio > from.audio, `${what}: sound ${from.audio} → ${now.audio}`);
  return now;
}

async function playAddress(url) {
  await page.click('#play-url-btn');
  await page.fill('#play-form input[name=url]', url);
  await page.click('#play-submit');
}

test('a live HLS source whose clock goes back without a discontinuity tag plays on through the jumps', async () => {
  const states = await recordStates();
  await playAddress(`${fx.base}/nodisc/live.m3u8`);
  await waitPlaying(1, 'the untagged live HLS');
  assert.equal(await appState('player.kind'), 'hls');
  // the segments' clock goes back by 6 s every 6 s: three steps of 5 s cross two such
  // jumps at least
  let last = await media();
  for (const step of [1, 2, 3]) last = await playsOn(last, 5, `step ${step}`);
  assert.equal(await playerState(), 'playing');
  const seen = await states();
  assert.ok(!seen.includes('reconnecting') && !seen.includes('error'), `states: ${seen}`);
  assert.ok(requestsTo('/nodisc/live.m3u8').length > 5, 'the live playlist read again and again');
});

test('the quality of such a source changes across the jumps and it plays on', async () => {
  const states = await recordStates();
  await playAddress(`${fx.base}/nodisc/master.m3u8`);
  await waitPlaying(1, 'the untagged live HLS in two qualities');
  await waitFor(() => page.isVisible('#lbl-quality'), { message: 'the quality menu' });
  let last = await media();
  // each change throws away what is buffered and reads segments again, some of them
  // already read in the other quality; 7 s after it a jump has passed
  for (const [option, level] of [[2, 1], [1, 0]]) {
    await page.selectOption('#sel-quality', { index: option });
    await waitFor(async () => (await appState('player.hls.currentLevel')) === level, { message: `quality ${level}` });
    last = await playsOn(last, 7, `quality ${level}`);
  }
  const seen = await states();
  assert.ok(!seen.includes('reconnecting') && !seen.includes('error'), `states: ${seen}`);
  for (const query of ['?v=low', '?v=high']) assert.ok(requestsTo('/nodisc/live.m3u8', query).length > 0, `the playlist ${query}`);
});

test('an MPEG-TS stream with two audio languages offers the choice and plays the chosen one', async () => {
  await page.locator('#lists li', { hasText: 'Zor kanallar' }).locator('.side-item').click();
  await playRow('İki Dilli TS');
  await waitPlaying(0.5, 'the two-language TS');
  await waitFor(() => page.isVisible('#lbl-audio'), { message: 'the audio menu' });
  assert.deepEqual(await page.$$eval('#sel-audio option', (os) => os.map((o) => o.textContent)), ['Türkçe (tur)', 'İngilizce (eng)']);
  const before = requestsTo('/live/two-audio').length;
  await page.selectOption('#sel-audio', { label: 'İngilizce (eng)' });
  await waitFor(() => requestsTo('/live/two-audio').length > before, { message: 'the stream opened again' });
  await waitPlaying(0.3, 'the English audio');
  assert.equal(await appState('player.tsAudio.pid'), 0x102);
  assert.equal(await page.$eval('#sel-audio', (s) => s.selectedOptions[0].textContent), 'İngilizce (eng)');
  const audioBytes = () => page.evaluate(() => document.getElementById('video').webkitAudioDecodedByteCount);
  const a0 = await audioBytes();
  await waitFor(async () => (await audioBytes()) > a0, { message: 'audio decoded' });
});

test('#EXTHTTP headers reach the source', async () => {
  await page.locator('#lists li', { hasText: 'Zor kanallar' }).locator('.side-item').click();
  await playRow('Başlıklı Kanal');
  await waitPlaying(0.5, 'the channel with #EXTHTTP headers');
  const got = requestsTo('/hls/index.m3u8', '?exthttp=1');
  assert.equal(got.length, 1);
  assert.equal(got[0].ua, NEED_UA);
  assert.equal(got[0].ref, NEED_REF);
  assert.equal(got[0].origin, 'http://origin.test');
  assert.ok(fx.requests.some((r) => r.path === '/hls/seg0.ts' && r.ua === NEED_UA && r.at >= got[0].at), 'segments with the headers');
});

test('messages: a refusal hints at headers, a web page is named as one, lists are not added twice', async () => {
  await playRow('Yetkisiz Kanal');
  await waitFor(async () => (await playerState()) === 'error', { message: 'the refusal' });
  assert.match(await page.textContent('#overlay-text'), /^Kaynak sunucu HTTP 403 döndürdü\. Kanal özel başlıklar \(User-Agent, Referer\) istiyor olabilir\.$/);
  await playRow('Web Sayfası');
  await waitFor(async () => (await playerState()) === 'error', { message: 'the page' });
  assert.equal(await page.textContent('#overlay-text'), 'Bu adres bir web sayfası, yayın değil.');

  await page.click('#settings-btn');
  await page.fill('#set-epg', `${fx.base}/page`);
  await page.click('#set-epg-load');
  await waitFor(async () => /^Rehber yüklenemedi: /.test(await page.textContent('#set-epg-status')), { message: 'the guide error' });
  assert.equal(await page.textContent('#set-epg-status'), 'Rehber yüklenemedi: Rehber adresi bir web sayfası döndürdü, XMLTV rehberi değil.');
  await page.fill('#set-epg', '');
  await page.click('#set-epg-load');
  await waitFor(async () => /^Rehber: [1-9]/.test(await page.textContent('#set-epg-status')), { message: 'the lists\' guide again' });
  await page.click('#dlg-settings button[value=close]');

  await page.click('#add-list-btn');
  await page.fill('#add-form input[name=url]', `${fx.base}/rough.m3u`);
  await page.click('#add-submit');
  await waitFor(async () => /^Bu adres zaten ekli: Zor kanallar$/.test(await page.textContent('#add-error')), { message: 'the second copy refused' });
  await page.click('#dlg-add button[value=cancel]');

  await page.click('[data-view=all]');
  await page.fill('#search', 'trt1');
  await waitFor(async () => (await rowNames()).join() === 'TRT 1 HD', { message: 'search across spaces' });
  await page.fill('#search', '');
});

test('the guide is not downloaded again at every start', async () => {
  const before = requestsTo('/guide.xml.gz').length;
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await waitFor(async () => +(await page.evaluate(() => document.body.dataset.guide || 0)) > 0, { message: 'the kept guide' });
  assert.equal(requestsTo('/guide.xml.gz').length, before);
});

test('the remote: channel numbers, fullscreen, sound, and what comes back at the next start', async () => {
  await page.locator('#lists li', { hasText: 'Zor kanallar' }).locator('.side-item').click();
  await waitFor(async () => (await rowNames()).length === 7, { message: 'the rough list' });
  assert.equal(await page.$eval('#channel-list .ch-row .ch-num', (e) => e.textContent), '101');
  await page.focus('#channel-list');
  // typed digits wait for a pause; Enter ends the number at once
  await page.keyboard.press('1');
  await page.keyboard.press('0');
  await page.keyboard.press('3');
  assert.equal(await page.textContent('#chno-entry'), '103');
  await waitFor(async () => (await page.textContent('#np-name')) === 'Başlıklı Kanal', { message: 'channel 103' });
  await waitPlaying(0.3, 'channel 103');
  assert.ok(await page.isHidden('#chno-entry'));
  await page.keyboard.press('7');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.textContent('#np-name')) === 'TRT 1 HD', { timeout: 1000, message: 'channel 7 on Enter' });
  await waitPlaying(0.3, 'channel 7');

  await page.keyboard.press('f');
  await waitFor(() => page.evaluate(() => document.fullscreenElement?.classList.contains('video-wrap') === true), { message: 'fullscreen' });
  await advances(0.3, 'playback in fullscreen');
  await page.keyboard.press('f');
  await waitFor(() => page.evaluate(() => document.fullscreenElement === null), { message: 'fullscreen left' });
  await page.keyboard.press('m');
  assert.equal(await page.evaluate(() => document.getElementById('video').muted), true);
  await page.keyboard.press('-');
  await page.keyboard.press('-');
  assert.equal(await page.evaluate(() => document.getElementById('video').volume), 0.8);

  await page.waitForTimeout(500); // the volume is kept after a short pause
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'channel-list');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('video').muted, document.getElementById('video').volume]), [true, 0.8]);
  await waitFor(async () => (await page.textContent('#np-name')) === 'TRT 1 HD', { message: 'the last channel' });
  await waitPlaying(0.3, 'the last channel');
  await page.keyboard.press('m');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('video').muted, document.getElementById('video').volume]), [false, 1]);
  assert.deepEqual(page.errors, []);
});
