// The lists people really have, in Chromium against the real tevke: an Xtream Codes account
// (wrong password, expired account, HTML answer; live channels, a film with seeking, an
// episode resumed), the guide grid fed by the server with a past programme played through
// catch-up, a list with Kodi pipe headers that the source demands, channel numbers, and no
// account secret in any line of the server's verbose log.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startXtream, extensionList, XT_USER, XT_PASS, XT_EXPIRED, PIPE_UA, PIPE_REF, PIPE_ORIGIN } from './xtream.mjs';
import { startTevke, launchBrowser, newPage, screenshot, waitFor, videoTime, playerStateOf, appStateOf, waitPlayingPast } from './harness.mjs';

let xt;
let tevke;
let browser;
let page;

const currentTime = () => videoTime(page);
const playerState = () => playerStateOf(page);
const appState = (path) => appStateOf(page, path);
const waitPlaying = (minTime, what) => waitPlayingPast(page, minTime, what);

async function openXtreamForm() {
  await page.click('#add-list-btn');
  await page.click('#dlg-add [data-mode="xtream"]');
}

async function submitXtream(server, user, pass, { share = false } = {}) {
  await openXtreamForm();
  await page.fill('#add-form input[name=xserver]', server);
  await page.fill('#add-form input[name=xuser]', user);
  await page.fill('#add-form input[name=xpass]', pass);
  if (share) await page.check('#add-form input[name=xshare]');
  await page.click('#add-submit');
}

before(async () => {
  xt = await startXtream();
  tevke = await startTevke(['--verbose', '--timeout', '6']);
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(`${tevke.base}/`);
  await page.waitForSelector('body[data-ready="1"]');
});

afterEach(async () => {
  if (page) await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close('cancel'); });
});

after(async () => {
  if (browser) await browser.close();
  if (tevke) await tevke.stop();
  if (xt) await xt.close();
});

test('an Xtream account that cannot be used says why and adds nothing', async () => {
  const cases = [
    [xt.base, XT_USER, 'yanlis-parola', 'Kullanıcı adı veya parola yanlış.'],
    [xt.base, XT_EXPIRED.user, XT_EXPIRED.pass, 'Hesabın süresi dolmuş'],
    [`${xt.base}/html`, XT_USER, XT_PASS, 'Sunucu bir web sayfası döndürdü'],
    ['ftp://sunucu', XT_USER, XT_PASS, 'Geçerli bir sunucu adresi gir'],
  ];
  for (const [server, user, pass, message] of cases) {
    await submitXtream(server, user, pass);
    await waitFor(async () => (await page.textContent('#add-error')).includes(message), { message: `"${message}" (${user})` });
    await page.evaluate(() => document.getElementById('dlg-add').close('cancel'));
  }
  assert.equal((await appState('lists')).length, 0);
});

test('an Xtream account: live channels join the views, its guide loads, a live channel plays', async () => {
  await submitXtream(xt.base, XT_USER, XT_PASS);
  await page.waitForSelector('#dlg-add', { state: 'hidden', timeout: 60000 });
  const lists = await appState('lists');
  assert.equal(lists.length, 1);
  assert.equal(lists[0].source, 'xtream');
  // the password is never shown in full: the list's title masks it
  const title = await page.getAttribute(`#lists li[data-list-id="${lists[0].id}"] .side-item`, 'title');
  assert.ok(title.includes(XT_USER) && !title.includes(XT_PASS), title);
  await waitFor(async () => (await page.$$('#channel-list .ch-row')).length >= 3, { message: 'account channels' });
  const names = await page.$$eval('#channel-list .ch-row .ch-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names.slice(0, 3), ['Xtream Haber', 'Xtream Spor', 'Xtream Belgesel']);
  // the archive flag shows as a catch-up mark
  assert.ok(await page.$eval('#channel-list .ch-row', (r) => r.classList.contains('has-catchup')));
  // the guide named by the account (xmltv.php) is read by the server and fills now/next
  await waitFor(async () => (await page.textContent('#channel-list .ch-row .ch-sub')).includes('Haber Saati'), { timeout: 30000, message: 'now/next from the account guide' });
  // a channel that the guide does not know takes its programmes from the short EPG
  const documentary = page.locator('#channel-list .ch-row', { hasText: 'Xtream Belgesel' }).locator('.ch-sub');
  await waitFor(async () => (await documentary.textContent()).includes('Belgesel Saati'), { timeout: 30000, message: 'now/next from the short EPG' });
  assert.ok(xt.requests.some((r) => r.query.includes('action=get_short_epg') && r.query.includes('stream_id=103')));
  await page.locator('#channel-list .ch-row', { hasText: 'Xtream Haber' }).click();
  await waitPlaying(1, 'the live channel');
  assert.ok(xt.requests.some((r) => r.path === `/live/${XT_USER}/${XT_PASS}/101.m3u8`));
  await screenshot(page, 'xtream-live');
});

test('films and series: posters, a film played and sought, an episode resumed', async () => {
  await page.click('#library-side [data-library="movie"]');
  await page.waitForSelector('#dlg-library .poster');
  await page.click('#dlg-library .poster');
  await page.waitForSelector('#library-detail [data-action="play"]');
  assert.ok((await page.textContent('#library-detail')).includes('Bir deneme filmi'));
  await screenshot(page, 'xtream-films');
  await page.click('#library-detail [data-action="play"]');
  await waitPlaying(0.5, 'the film');
  await page.evaluate(() => { document.getElementById('video').currentTime = 4; });
  await waitFor(async () => (await currentTime()) >= 4, { message: 'the film after seeking' });
  assert.ok(xt.requests.some((r) => r.path === `/movie/${XT_USER}/${XT_PASS}/201.mp4` && r.range));

  // an episode watched part of the way is resumed where it was left
  const key = await page.evaluate(async () => {
    const { app } = await import('/app/state.js');
    return `${app.lists[0].id}:series:402`;
  });
  await page.evaluate((k) => {
    const all = JSON.parse(localStorage.getItem('tevke.resume') || '{}');
    all[k] = { pos: 3, dur: 6, at: Date.now() };
    localStorage.setItem('tevke.resume', JSON.stringify(all));
  }, key);
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await page.click('#library-side [data-library="series"]');
  await page.click('#dlg-library .poster');
  await page.waitForSelector('#library-detail [data-episode="402"]');
  assert.ok((await page.textContent('#library-detail [data-episode="402"]')).includes('Kaldığın yer 0:03'));
  await page.click('#library-detail [data-episode="402"]');
  await waitFor(async () => (await currentTime()) >= 3 && (await playerState()) === 'playing', { timeout: 30000, message: 'the episode from 0:03' });
  assert.ok(xt.requests.some((r) => r.path === `/series/${XT_USER}/${XT_PASS}/402.mp4`));
});

test('the guide grid: programmes from the server, a past programme played through catch-up', async () => {
  await page.evaluate(async () => {
    const { setView } = await import('/app/views.js');
    setView({ type: 'all' });
  });
  await page.keyboard.press('g');
  await page.waitForSelector('#dlg-grid .grid-cell');
  const rows = await page.$$eval('#dlg-grid .grid-row .grid-ch', (els) => els.map((e) => e.textContent));
  assert.ok(rows[0].includes('Xtream Haber') && rows[0].includes('⟲'), rows[0]);
  assert.ok(await page.$('#dlg-grid .grid-now'));
  // the focus starts on the programme on air; one step left is the past hour
  await page.keyboard.press('ArrowLeft');
  const focused = await page.evaluate(() => document.activeElement.className);
  assert.ok(focused.includes('past') && focused.includes('catchup'), focused);
  assert.ok((await page.textContent('#grid-detail')).includes('geri izle'));
  await screenshot(page, 'guide-grid');
  // moving by a day and back keeps the grid answering
  await page.click('[data-grid-action="day-back"]');
  await page.click('[data-grid-action="now"]');
  await page.waitForSelector('#dlg-grid .grid-cell.live');
  await page.locator('#dlg-grid .grid-row').first().locator('.grid-cell.past.catchup').last().click();
  await waitPlaying(0.5, 'the past programme');
  assert.equal(xt.archive.length >= 1, true);
  assert.equal(xt.archive.at(-1).id, '101');
  assert.equal(xt.archive.at(-1).duration, 60);
});

test('a list with extensions: pipe headers reach the source, numbers jump, unknown attributes stay', async () => {
  const text = extensionList(xt.base, xt.base);
  await page.click('#add-list-btn');
  await page.click('#dlg-add [data-mode="text"]');
  await page.fill('#add-form textarea[name=text]', text);
  await page.fill('#add-form input[name=name]', 'Uzantılar');
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden', timeout: 60000 });
  const chans = await page.evaluate(async () => {
    const { app } = await import('/app/state.js');
    return app.channelsByList.get(app.view.listId);
  });
  assert.equal(chans.length, 3);
  assert.deepEqual(chans.map((c) => c.chno), ['7', '12', '15']);
  assert.equal(chans[0].ua, PIPE_UA);
  assert.equal(chans[0].origin, PIPE_ORIGIN);
  assert.equal(chans[0].group, 'Uzantılar');
  assert.deepEqual(chans[0].attrs, { 'my-own': 'kept' });
  assert.equal(chans[1].tvgShift, 1);
  assert.equal(chans[0].catchup, 'default');
  // typing a number jumps to that channel and plays it
  await page.focus('#channel-list');
  await page.keyboard.type('12');
  await waitFor(async () => ((await appState('current')) || {}).name === 'Kaydırılmış Spor', { message: 'channel 12' });
  await waitPlaying(0.5, 'the pipe-header channel');
  const pipe = xt.requests.filter((r) => r.path.startsWith('/pipe/'));
  assert.ok(pipe.some((r) => r.status === 200 && r.ua === PIPE_UA && r.ref === PIPE_REF && r.origin === PIPE_ORIGIN));
  assert.ok(!pipe.some((r) => r.status === 403));
  // a catch-up template with a placeholder nobody knows says so
  const bad = await page.evaluate(async () => {
    const { catchupUrl } = await import('/app/catchup.js');
    const { app } = await import('/app/state.js');
    const ch = app.channelsByList.get(app.view.listId)[2];
    return catchupUrl(ch, { start: Date.now() - 7200000, stop: Date.now() - 3600000 });
  });
  assert.equal(bad.error, 'Geri izleme şablonunda bilinmeyen yer tutucu: {bogus}');
});

test('pairing data carries an account only when the user chose so', async () => {
  const snap = await page.evaluate(async () => {
    const { app } = await import('/app/state.js');
    const { buildSnapshot } = await import('/app/snapshot.js');
    const src = { device: { name: 'x' }, lists: app.lists, channelsOf: (l) => app.channelsByList.get(l.id), favourites: [{ name: 'f', url: app.channelsByList.get(app.lists[0].id)[0].url }] };
    const before = JSON.stringify(buildSnapshot(src));
    app.lists[0].shareAccount = true;
    const after = JSON.stringify(buildSnapshot(src));
    app.lists[0].shareAccount = false;
    return { before, after };
  });
  // neither the account nor its channels' addresses (which hold the secrets) travel unasked
  assert.ok(!snap.before.includes('"xtream"') && !snap.before.includes(`/live/${XT_USER}/`), snap.before);
  assert.ok(snap.before.includes('"favourites":[]'), snap.before);
  assert.ok(snap.after.includes(`"xtream":{"server":"${xt.base}","user":"${XT_USER}","pass":"${XT_PASS}"}`), snap.after);
});

test('account secrets appear in no line of the server log', async () => {
  const log = tevke.output();
  const lines = log.split('\n').filter((l) => l.includes('"GET '));
  assert.ok(lines.some((l) => l.includes('player_api.php')), 'the account requests were logged');
  assert.ok(lines.some((l) => l.includes('/api/guide')), 'the guide requests were logged');
  for (const secret of [XT_USER, XT_PASS, encodeURIComponent(XT_PASS), XT_EXPIRED.pass]) {
    const bad = log.split('\n').filter((l) => l.includes(secret));
    assert.deepEqual(bad, [], `"${secret}" in the log`);
  }
});
