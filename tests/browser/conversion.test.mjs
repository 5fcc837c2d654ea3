// The application's own choice of on-the-fly conversion, in headless Chromium against the
// real tevke: channels in codecs Chromium cannot decode (AC-3 5.1, E-AC-3, MPEG-2 video
// with MP2, HEVC, and an AES-128 HLS rendition with AC-3 behind a redirect) are switched
// to /transcode by themselves and play with frames advancing and sound decoded; an H.264
// + AAC channel plays as it is; H.264 with DVB's MPEG audio Layer II is converted for its
// sound at once; radio (AAC alone over HLS and MPEG-TS) plays as it is with
// its name where the picture would be, an Icecast-style MP3 station shows its song under
// its name, and MP2 radio is converted for its sound. Films (files served with Range) that
// play in the <video> element without their AC-3 sound or their HEVC picture are
// converted on their own timeline: they go on from where they stood, keep their length,
// seek within what is buffered and, past it, through a new conversion from the chosen
// second, play to their end, resume where they were left, and come back at their place
// after their source was down; an H.264 + AAC film plays as it is. The clips and films
// are made with ffmpeg when the tests start.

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
// Films: the AC-3 ones long enough that a minute buffered ahead is not all of them.
const FILM_INPUTS = (seconds) => ['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds)];
const FILM_H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '75'];
const FILMS = [
  // long enough that a seek past the minute read ahead still lies well before the end
  { name: 'AC3 Film MKV', file: 'ac3.mkv', seconds: 180, codecs: [...FILM_H264, '-c:a', 'ac3', '-ac', '2'] },
  { name: 'AC3 Film MP4', file: 'ac3.mp4', seconds: 180, codecs: [...FILM_H264, '-c:a', 'ac3', '-ac', '6', '-movflags', '+faststart'] },
  { name: 'HEVC Film', file: 'hevc.mkv', seconds: 30, codecs: [...CLIPS.hevc] },
  { name: 'H264 Film', file: 'h264.mp4', seconds: 30, codecs: [...FILM_H264, '-c:a', 'aac', '-ac', '2', '-movflags', '+faststart'] },
];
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
const filmRequests = []; // the film feed's /transcode requests: { file, start, at }
let filmsDown = false; // the film server answers 503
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
  fs.mkdirSync(path.join(dir, 'film'));
  for (const f of FILMS) ffmpeg([...FILM_INPUTS(f.seconds), ...f.codecs, path.join(dir, 'film', f.file)]);
}

// A file as a film server sends it: whole, or the range asked for.
function sendFile(req, res, file, type) {
  const size = fs.statSync(file).size;
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (!range || (!range[1] && !range[2])) {
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes' });
    return fs.createReadStream(file).pipe(res);
  }
  const start = range[1] ? +range[1] : Math.max(0, size - +range[2]);
  const end = range[1] && range[2] ? Math.min(+range[2], size - 1) : size - 1;
  if (start >= size) {
    res.writeHead(416, { 'Content-Range': `bytes */${size}` });
    return res.end();
  }
  res.writeHead(206, { 'Content-Type': type, 'Content-Length': end - start + 1, 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${size}` });
  fs.createReadStream(file, { start, end }).pipe(res);
}

function serve() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const p = new URL(req.url, 'http://fixture').pathname;
      requests.push(p);
      if (p === '/list.m3u') {
        res.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
        return res.end(['#EXTM3U', ...CHANNELS.flatMap(([name, at]) => [`#EXTINF:-1 group-title="Dönüştürme",${name}`, `${base}${at}`]),
          ...FILMS.flatMap((f) => [`#EXTINF:-1 group-title="Filmler",${f.name}`, `${base}/film/${f.file}`]), ''].join('\n'));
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
      const film = /^\/film\/([\w.]+)$/.exec(p);
      if (film && filmsDown) {
        res.writeHead(503);
        return res.end();
      }
      if (film && fs.existsSync(path.join(dir, 'film', film[1]))) {
        return sendFile(req, res, path.join(dir, 'film', film[1]), film[1].endsWith('.mkv') ? 'video/x-matroska' : 'video/mp4');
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
  const buffered = [];
  for (let i = 0; i < v.buffered.length; i++) buffered.push([v.buffered.start(i), v.buffered.end(i)]);
  return {
    time: v.currentTime,
    duration: v.duration,
    ended: v.ended,
    frames: v.getVideoPlaybackQuality().totalVideoFrames,
    audio: v.webkitAudioDecodedByteCount,
    width: v.videoWidth,
    state: document.body.dataset.player || '',
    src: v.src,
    buffered,
  };
});

before(async () => {
  makeMedia();
  fixtures = await serve();
  base = `http://127.0.0.1:${fixtures.address().port}`;
  tevke = await startTevke();
  browser = await launchBrowser();
  page = await newPage(browser);
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname !== '/transcode' || u.searchParams.get('to') !== 'mp4' || !u.searchParams.has('start')) return;
    filmRequests.push({ file: (u.searchParams.get('url') || '').split('/').pop(), start: Number(u.searchParams.get('start')), at: Date.now() });
  });
  await page.goto(`${tevke.base}/`);
  await page.waitForSelector('body[data-ready="1"]');
  await page.click('#add-list-btn');
  await page.fill('#add-form input[name=url]', `${base}/list.m3u`);
  await page.fill('#add-form input[name=name]', 'Dönüştürme listesi');
  await page.click('#add-submit');
  await page.waitForSelector('#dlg-add', { state: 'hidden', timeout: 60000 });
  await waitFor(async () => (await page.$$('#channel-list .ch-row')).length >= CHANNELS.length + FILMS.length, { message: 'the channels' });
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

// What the player shows, for a failure's message.
const shown = async () => ({
  ...(await media()),
  src: await appState('player.src'),
  converting: await appState('player.converting'),
  note: await page.textContent('#convert-note'),
  text: await page.textContent('#overlay-text'),
});

// Plays with its picture moving and its sound decoded, and the sound keeps being decoded.
async function expectPictureAndSound(what) {
  await waitFor(async () => {
    const m = await media();
    return m.state === 'playing' && m.time > 2 && m.frames > 0 && m.audio > 0 && m.width > 0;
  }, { timeout: 45000, message: `${what}: picture and sound` }).catch(async (e) => {
    e.message += ` ${JSON.stringify(await shown())}`;
    throw e;
  });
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
    e.message += ` ${JSON.stringify(await shown())}`;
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

// Films. A conversion of a film is asked for with the second it starts at; the film's
// requests since `mark` (an index into filmRequests).
const filmAsked = (file, mark = 0) => filmRequests.slice(mark).filter((r) => r.file === file);

const near = (a, b, within) => Math.abs(a - b) <= within;

// The film feed's running conversion as the player holds it: { from, first, reached, open }.
const feedRequest = () => page.evaluate(async () => {
  const { app } = await import('/app/state.js');
  const r = app.player?.feed?.request;
  return r ? { from: r.from, first: r.first, reached: r.reached, open: r.open } : null;
});

// Waits until the film plays at or past `at` with its frames and sound advancing there;
// the milliseconds from `since` until the playhead had moved past `at` with new frames
// (counted anew when the element has loaded another source).
async function expectPlayingFrom(what, at, since = Date.now()) {
  const before = await media();
  const moved = await waitFor(async () => {
    const m = await media();
    const fresh = m.src !== before.src || (m.frames > before.frames && m.audio > before.audio);
    return m.state === 'playing' && m.time >= at + 0.3 && m.frames > 0 && m.audio > 0 && fresh && Date.now();
  }, { timeout: 45000, message: `${what}: playing from ${at}s` });
  const a = await media();
  await waitFor(async () => {
    const b = await media();
    return b.frames > a.frames + 10 && b.audio > a.audio && b.time > a.time + 0.5;
  }, { timeout: 15000, message: `${what}: frames and sound advancing from ${at}s` });
  return moved - since;
}

const seek = (to) => page.evaluate((t) => { document.getElementById('video').currentTime = t; }, to);

for (const film of FILMS.filter((f) => f.name.startsWith('AC3'))) {
  test(`${film.name}: a film whose sound the browser drops is converted on its own timeline, keeping its place, length and seeking`, async (t) => {
    const mark = filmRequests.length;
    const errors = page.errors.length;
    await play(film.name);
    await expectPictureAndSound(film.name);
    assert.equal(await appState('player.converting'), true, 'not converted');
    assert.match(await appState('player.src'), /^\/transcode\?url=.*&to=mp4/);
    assert.match(await page.textContent('#convert-note'), /sesi ve görüntüyü dönüştürüyor/);
    // it went on from where it stood in the <video> element, after the watch had judged
    const first = filmAsked(film.file, mark)[0];
    assert.ok(first && first.start >= 2, `the conversion began at ${first?.start}`);
    const m = await media();
    assert.ok(near(m.duration, film.seconds, 1), `length ${m.duration}`);
    assert.ok(m.buffered[0][0] <= first.start && m.buffered[0][0] > first.start - 4, `buffered from ${m.buffered[0][0]}`);

    // about a minute is read ahead, not the whole film
    await waitFor(async () => {
      const n = await media();
      return n.buffered.length && n.buffered[n.buffered.length - 1][1] >= n.time + 50;
    }, { timeout: 30000, message: 'a minute read ahead' });
    await new Promise((r) => setTimeout(r, 3000));
    const ahead = await media();
    const end = ahead.buffered[ahead.buffered.length - 1][1];
    assert.ok(end - ahead.time < 70 && end < film.seconds - 20, `buffered to ${end} at ${ahead.time}`);

    // a seek within what is buffered plays at once, with no new conversion
    let asked = filmAsked(film.file, mark).length;
    const inside = Math.floor(ahead.time) + 20;
    await seek(inside);
    t.diagnostic(`seek within the buffer to ${inside}s: ${await expectPlayingFrom(film.name, inside)} ms to frames there`);
    assert.equal(filmAsked(film.file, mark).length, asked, 'a conversion for a buffered place');

    // past it: a new conversion from the chosen second. The running conversion is read
    // on as soon as the playhead jumps, and what the relay and the sockets already hold
    // of it can bring half a minute of film before the seek is judged (a conversion
    // that brings the chosen second that soon is rightly waited for). So the second
    // chosen lies over a minute past what has been read, near the film's end.
    asked = filmAsked(film.file, mark).length;
    const buffered = await media();
    const running = await feedRequest();
    const far = film.seconds - 20;
    assert.ok(far >= Math.max(buffered.buffered[buffered.buffered.length - 1][1], running.reached) + 60,
      `a seek to ${far} s lies over a minute past what has been read: ${JSON.stringify({ buffered, running })}`);
    const since = Date.now();
    await seek(far);
    t.diagnostic(`seek past the buffer to ${far}s: ${await expectPlayingFrom(film.name, far, since)} ms to frames there`);
    const again = filmAsked(film.file, mark).slice(asked);
    assert.equal(again.length, 1, JSON.stringify({ again, buffered, running, now: await feedRequest() }));
    assert.ok(near(again[0].start, far, 0.5), `asked from ${again[0].start}`);
    // what lies more than half a minute behind is let go
    await waitFor(async () => {
      const n = await media();
      return n.buffered.length && n.buffered[0][0] >= n.time - 45;
    }, { timeout: 20000, message: 'the media far behind let go' });

    // it plays to its end, and stays there
    await seek(film.seconds - 5);
    await waitFor(async () => (await media()).ended, { timeout: 30000, message: 'the end of the film' });
    await new Promise((r) => setTimeout(r, 3000));
    const last = await media();
    assert.ok(last.ended && near(last.time, film.seconds, 1), JSON.stringify({ time: last.time, ended: last.ended }));
    assert.doesNotMatch(last.state, /reconnecting|error/);
    assert.deepEqual(page.errors.slice(errors), []);
  });
}

test('HEVC Film: a film whose picture the browser drops is converted and shows its picture', async () => {
  const mark = filmRequests.length;
  await play('HEVC Film');
  await expectPictureAndSound('HEVC Film');
  assert.equal(await appState('player.converting'), true, 'not converted');
  assert.ok(filmAsked('hevc.mkv', mark).length >= 1, 'not converted as a film');
  assert.match(await page.textContent('#convert-note'), /görüntüsü bu tarayıcıda çözülemedi/);
  const m = await media();
  assert.ok(m.width > 0 && near(m.duration, 30, 1), JSON.stringify({ width: m.width, duration: m.duration }));
  assert.ok(!(await page.isVisible('#sound-only')), 'shown as radio');
  await screenshot(page, 'conversion-film-hevc');
});

test('H264 Film: a film the browser decodes plays as it is', async () => {
  const mark = filmRequests.length;
  await play('H264 Film');
  await expectPictureAndSound('H264 Film');
  // long enough for the sound and picture watch to have judged
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await appState('player.converting'), false);
  assert.match(await appState('player.src'), /^\/proxy\?url=/);
  assert.equal(filmAsked('h264.mp4', mark).length, 0);
  assert.ok(near((await media()).duration, 30, 1));
});

test('a converted film of a library is converted at once the next time, and resumes where it was left', async () => {
  const key = 'deneme:movie:7';
  const title = { name: 'AC3 Film MKV', url: `${base}/film/ac3.mkv`, group: 'Film', resumeKey: key, vod: true };
  const playTitle = (item) => page.evaluate(async (it) => (await import('/app/accounts.js')).playTitle(it), item);
  const saved = () => page.evaluate((k) => JSON.parse(localStorage.getItem('tevke.resume') || '{}')[k] || null, key);
  let mark = filmRequests.length;
  await playTitle(title);
  await expectPictureAndSound('the film, converted at once');
  assert.equal(filmAsked('ac3.mkv', mark)[0].start, 0);
  await seek(40);
  await expectPlayingFrom('the film sought to 40 s', 40);
  const pos = await waitFor(async () => {
    const r = await saved();
    return r && r.pos >= 41 && r.dur === FILMS[0].seconds && r;
  }, { timeout: 15000, message: 'the resume position' });

  await play('H264 Film');
  await expectPictureAndSound('another film');
  mark = filmRequests.length;
  await playTitle(title);
  const back = (await saved()).pos;
  assert.ok(back >= pos.pos, `saved ${back}`);
  await expectPlayingFrom('the film resumed', back);
  assert.ok(filmAsked('ac3.mkv', mark).some((r) => near(r.start, back, 0.5)), JSON.stringify(filmAsked('ac3.mkv', mark)));
});

test('a converted film whose source is down at a seek reconnects, and plays from the chosen second once it is back', async () => {
  await play('AC3 Film MKV');
  await expectPictureAndSound('AC3 Film MKV, converted at once');
  const mark = filmRequests.length;
  filmsDown = true;
  try {
    await seek(100);
    await waitFor(async () => (await media()).state === 'reconnecting', { timeout: 20000, message: 'reconnecting' });
    assert.match(await page.textContent('#overlay-text'), /yeniden bağlanılıyor/);
    await new Promise((r) => setTimeout(r, 2000));
  } finally {
    filmsDown = false;
  }
  await expectPlayingFrom('the film after its source came back', 100);
  const asked = filmAsked('ac3.mkv', mark);
  assert.ok(asked.length >= 2 && asked.every((r) => near(r.start, 100, 0.5)), JSON.stringify(asked));
});
