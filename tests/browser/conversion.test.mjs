// The application's own choice of on-the-fly conversion, in headless Chromium against the
// real tevke: channels in codecs Chromium cannot decode (AC-3 5.1, E-AC-3, MPEG-2 video
// with MP2, HEVC, and an AES-128 HLS rendition with AC-3 behind a redirect) are switched
// to /transcode by themselves and play with frames advancing and sound decoded; an H.264
// + AAC channel plays as it is; H.264 with DVB's MPEG audio Layer II is converted for its
// sound at once; radio (AAC alone over HLS and MPEG-TS) plays as it is with
// its name where the picture would be, an Icecast-style MP3 station shows its song under
// its name, and MP2 radio is converted for its sound. The clips are made with ffmpeg when
// the tests start.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startTevke, launchBrowser, newPage, screenshot, waitFor, tmpDir } from './harness.mjs';

const SECONDS = 12;
const INPUTS = ['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(SECONDS)];
const CLIPS = {
  ac3: ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'ac3', '-ac', '6'],
  eac3: ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'eac3', '-ac', '6'],
  mpeg2: ['-c:v', 'mpeg2video', '-b:v', '2M', '-g', '12', '-c:a', 'mp2', '-ac', '2'],
  hevc: ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-g', '25', '-c:a', 'aac', '-ac', '2'],
  h264: ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', '-ac', '2'],
  h264mp2: ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'mp2', '-ac', '2'],
};
const CHANNELS = [
  ['AC3 Kanal', '/ts/ac3.ts'],
  ['EAC3 Kanal', '/ts/eac3.ts'],
  ['MPEG2 Kanal', '/ts/mpeg2.ts'],
  ['HEVC Kanal', '/ts/hevc.ts'],
  ['DVB Kanal', '/ts/h264mp2.ts'],
  ['Şifreli HLS Kanal', '/kanal'],
  ['Normal Kanal', '/ts/h264.ts'],
  ['Radyo HLS', '/hls-radio/index.m3u8'],
  ['Radyo TS', '/ts/radio.ts'],
  ['Radyo MP2', '/ts/radio_mp2.ts'],
  ['Radyo İstasyon', '/icy/radio.mp3'],
];
// What the station of 'Radyo İstasyon' weaves into its sound when asked (every METAINT bytes).
const SONG = 'Deneme Sanatçı - Deneme Şarkı';
const METAINT = 8192;

let dir;
let fixtures;
let base;
let tevke;
let browser;
let page;
const requests = [];
const icyAsked = []; // per request to the station: whether it asked for titles

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeMedia() {
  dir = tmpDir();
  for (const [name, codecs] of Object.entries(CLIPS)) ffmpeg([...INPUTS, ...codecs, '-f', 'mpegts', path.join(dir, `${name}.ts`)]);
  const TONE = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(SECONDS)];
  ffmpeg([...TONE, '-c:a', 'aac', '-f', 'mpegts', path.join(dir, 'radio.ts')]);
  ffmpeg([...TONE, '-c:a', 'mp2', '-f', 'mpegts', path.join(dir, 'radio_mp2.ts')]);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '60', '-c:a', 'libmp3lame', '-b:a', '64k', path.join(dir, 'radio.mp3')]);
  fs.mkdirSync(path.join(dir, 'hls-radio'));
  ffmpeg([...TONE, '-c:a', 'aac', '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', path.join(dir, 'hls-radio', 's%d.ts'), path.join(dir, 'hls-radio', 'index.m3u8')]);
  fs.mkdirSync(path.join(dir, 'hls'));
  fs.writeFileSync(path.join(dir, 'hls', 'k.key'), '0123456789abcdef');
  fs.writeFileSync(path.join(dir, 'keyinfo'), `k.key\n${path.join(dir, 'hls', 'k.key')}\n`);
  ffmpeg([...INPUTS, ...CLIPS.ac3, '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0', '-hls_playlist_type', 'vod',
    '-hls_key_info_file', path.join(dir, 'keyinfo'), '-hls_segment_filename', path.join(dir, 'hls', 's%d.ts'), path.join(dir, 'hls', 'index.m3u8')]);
}

function serve() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const p = new URL(req.url, 'http://fixture').pathname;
      requests.push(p);
      if (p === '/list.m3u') {
        res.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
        return res.end(['#EXTM3U', ...CHANNELS.flatMap(([name, at]) => [`#EXTINF:-1 group-title="Dönüştürme",${name}`, `${base}${at}`]), ''].join('\n'));
      }
      if (p === '/icy/radio.mp3') {
        // an Icecast-style station: the song's title every METAINT bytes, for listeners that ask
        const mp3 = fs.readFileSync(path.join(dir, 'radio.mp3'));
        const asked = req.headers['icy-metadata'] === '1';
        icyAsked.push(asked);
        res.writeHead(200, { 'Content-Type': 'audio/mpeg', 'icy-name': 'Deneme Radyo', ...(asked ? { 'icy-metaint': String(METAINT) } : {}) });
        if (!asked) return res.end(mp3);
        const text = Buffer.from(`StreamTitle='${SONG}';`);
        const block = Buffer.concat([Buffer.from([Math.ceil(text.length / 16)]), text, Buffer.alloc(Math.ceil(text.length / 16) * 16 - text.length)]);
        const parts = [];
        for (let at = 0; at < mp3.length; at += METAINT) parts.push(mp3.subarray(at, at + METAINT), block);
        return res.end(Buffer.concat(parts));
      }
      if (p === '/kanal') {
        res.writeHead(302, { Location: '/hls/index.m3u8' });
        return res.end();
      }
      const file = path.join(dir, p.replace(/^\/(ts|hls|hls-radio)\//, (_m, d) => (d === 'ts' ? '' : `${d}/`)));
      if (!/^\/(ts|hls|hls-radio)\/[\w.]+$/.test(p) || !fs.existsSync(file)) {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': p.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t' });
      res.end(fs.readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const appState = (keys) => page.evaluate(async (k) => {
  const { app } = await import('/app/state.js');
  return k.split('.').reduce((o, key) => (o === null || o === undefined ? o : o[key]), app);
}, keys);

const media = () => page.evaluate(() => {
  const v = document.getElementById('video');
  return {
    time: v.currentTime,
    frames: v.getVideoPlaybackQuality().totalVideoFrames,
    audio: v.webkitAudioDecodedByteCount,
    width: v.videoWidth,
    state: document.body.dataset.player || '',
    src: v.src,
  };
});

before(async () => {
  makeMedia();
  fixtures = await serve();
  base = `http://127.0.0.1:${fixtures.address().port}`;
  tevke = await startTevke();
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(`${tevke.base}/`);
  await page.waitForSelector('body[data-ready="1"]');
  await page.click('#add-list-btn');
  await page.fill('#add-form input[name=url]', `${base}/list.m3u`);
  await page.fill('#add-form input[name=name]', 'Dönüştürme listesi');
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden', timeout: 60000 });
  await waitFor(async () => (await page.$$('#channel-list .ch-row')).length >= CHANNELS.length, { message: 'the channels' });
});

after(async () => {
  if (browser) await browser.close();
  if (tevke) await tevke.stop();
  if (fixtures) await new Promise((resolve) => { fixtures.closeAllConnections?.(); fixtures.close(() => resolve()); });
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function play(name) {
  await page.locator('#channel-list .ch-row', { hasText: name }).first().click();
}

// Plays with its picture moving and its sound decoded, and the sound keeps being decoded.
async function expectPictureAndSound(what) {
  await waitFor(async () => {
    const m = await media();
    return m.state === 'playing' && m.time > 2 && m.frames > 0 && m.audio > 0 && m.width > 0;
  }, { timeout: 45000, message: `${what}: picture and sound` });
  const a = await media();
  await waitFor(async () => {
    const b = await media();
    return b.frames > a.frames + 10 && b.audio > a.audio && b.time > a.time + 0.5;
  }, { timeout: 15000, message: `${what}: frames and sound advancing` });
}

for (const [name] of CHANNELS.filter(([n]) => n !== 'Normal Kanal' && !n.startsWith('Radyo'))) {
  test(`${name}: conversion is chosen by itself, and it plays with picture and sound`, async () => {
    await play(name);
    await expectPictureAndSound(name);
    assert.equal(await appState('player.converting'), true, 'not converted');
    assert.match(await appState('player.src'), /^\/transcode\?url=/);
    assert.ok(await page.isVisible('#convert-note'), 'no note that the channel is converted');
    assert.match(await page.textContent('#convert-note'), /dönüştürüyor/);
    await screenshot(page, `conversion-${name.split(' ')[0].toLowerCase()}`);
  });
}

test('a channel the browser can decode is not converted', async () => {
  await play('Normal Kanal');
  await expectPictureAndSound('Normal Kanal');
  // long enough for the sound and picture watch to have judged
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await appState('player.converting'), false);
  assert.match(await appState('player.src'), /^\/proxy\?url=/);
  assert.ok(!(await page.isVisible('#convert-note')));
  assert.ok(!requests.includes('/transcode'));
});

test('the choice is remembered per channel, and the channel setting forces or forbids it', async () => {
  // remembered: the next start converts at once
  await play('AC3 Kanal');
  await waitFor(async () => /^\/transcode/.test(await appState('player.src')), { message: 'converted at once' });
  await expectPictureAndSound('AC3 Kanal again');
  // forbidden: played as it is, and the user is told it cannot be decoded
  await page.selectOption('#sel-convert', 'never');
  await waitFor(async () => /Hiçbir|dönüştürme kapalı/.test(await page.textContent('#convert-note')) && (await appState('player.converting')) === false,
    { timeout: 20000, message: 'the refusal note' });
  await page.selectOption('#sel-convert', 'auto');
  await waitFor(async () => (await appState('player.converting')) === true, { timeout: 20000, message: 'converted again' });
  // forced on a channel that needs nothing
  await play('Normal Kanal');
  await page.selectOption('#sel-convert', 'always');
  await waitFor(async () => (await appState('player.converting')) === true, { timeout: 20000, message: 'forced conversion' });
  await expectPictureAndSound('Normal Kanal forced');
  assert.match(await page.textContent('#convert-note'), /ayarı gereği/);
  await page.selectOption('#sel-convert', 'auto');
});


// Radio: sound and no picture. Its sound plays and keeps coming; no conversion is started
// for a picture that was never sent; the channel's name stands where the picture would be.
async function expectRadio(name) {
  await play(name);
  await waitFor(async () => {
    const m = await media();
    return m.state === 'playing' && m.time > 3 && m.audio > 0;
  }, { timeout: 45000, message: `${name}: sound` }).catch(async (e) => {
    // what the player shows, for the log
    const shown = { ...(await media()), src: await appState('player.src'), note: await page.textContent('#convert-note'), text: await page.textContent('#overlay-text') };
    e.message += ` ${JSON.stringify(shown)}`;
    throw e;
  });
  const a = await media();
  await waitFor(async () => {
    const b = await media();
    return b.audio > a.audio && b.time > a.time + 0.5;
  }, { timeout: 15000, message: `${name}: sound advancing` });
  assert.equal(await appState('player.soundOnly'), true);
  assert.ok(await page.isVisible('#sound-only'), 'no card in place of the picture');
  assert.equal(await page.textContent('#so-name'), name);
  assert.doesNotMatch((await page.textContent('#convert-note')) || '', /görüntü/);
}

for (const name of ['Radyo HLS', 'Radyo TS']) {
  test(`${name}: sound alone plays as it is, the channel shown where the picture would be`, async () => {
    await expectRadio(name);
    assert.equal(await appState('player.converting'), false, 'converted');
    assert.match(await appState('player.src'), /^\/proxy\?url=/);
    await screenshot(page, `radio-${name.split(' ')[1].toLowerCase()}`);
    // a channel with a picture takes the card away
    await play('Normal Kanal');
    await waitFor(async () => (await media()).width > 0, { timeout: 30000, message: 'the picture of the next channel' });
    assert.ok(!(await page.isVisible('#sound-only')));
  });
}

test("Radyo İstasyon: the station's song is shown under its name, and the sound that plays is asked for without titles", async () => {
  await expectRadio('Radyo İstasyon');
  await waitFor(async () => (await page.textContent('#so-title')) === SONG, { timeout: 20000, message: 'the song' });
  assert.ok(await page.isVisible('#so-title'));
  assert.equal(await appState('player.converting'), false, 'converted');
  // the player's stream came whole, the titles from a listen of their own
  assert.ok(icyAsked.includes(false) && icyAsked.includes(true), JSON.stringify(icyAsked));
  await screenshot(page, 'radio-station');
  // another channel takes the song away
  await play('Normal Kanal');
  await waitFor(async () => (await media()).width > 0, { timeout: 30000, message: 'the picture of the next channel' });
  assert.ok(!(await page.isVisible('#so-title')));
});

test('Radyo MP2: sound alone that the browser cannot decode is converted for its sound', async () => {
  await expectRadio('Radyo MP2');
  assert.equal(await appState('player.converting'), true, 'not converted');
  assert.match(await appState('player.src'), /^\/transcode\?url=/);
  assert.match(await page.textContent('#convert-note'), /sesi dönüştürüyor/);
});
