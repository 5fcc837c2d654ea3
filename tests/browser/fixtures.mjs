// Sources that the browser tests play through the relay: an HTTP server on 127.0.0.1 with
// channel lists, an HLS stream that demands a User-Agent and Referer, HLS with several
// qualities and with audio and subtitle renditions, an MPEG-TS stream, an FLV stream, an
// MP4 file with Range support, failing and silent channels, a gzip XMLTV guide and logos;
// the same routes over HTTPS with a self-signed certificate. It records every request so
// that tests can check what the relay sent upstream.

import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const MEDIA = path.join(HERE, '..', 'fixtures', 'media');

export const NEED_UA = 'TevkeTest/1.0 (fixture)';
export const NEED_REF = 'http://referer.test/kanal';

function xmltvTime(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())} +0000`;
}

/** The guide: for each channel id, the programme on air now and the one after it. */
export function guideXml(now = Date.now()) {
  const start = now - 30 * 60000;
  const mid = now + 30 * 60000;
  const end = now + 90 * 60000;
  const prog = (id, a, b, title, desc) =>
    `  <programme start="${xmltvTime(a)}" stop="${xmltvTime(b)}" channel="${id}">\n    <title lang="tr">${title}</title>\n    <desc lang="tr">${desc}</desc>\n  </programme>\n`;
  return `<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="fixture">\n` +
    `  <channel id="hls.tr"><display-name>HLS Kanal</display-name></channel>\n` +
    `  <channel id="ts.tr"><display-name>TS Kanal</display-name></channel>\n` +
    prog('hls.tr', start, mid, 'Sabah Haberleri', 'Günün öne çıkan haberleri &amp; hava durumu.') +
    prog('hls.tr', mid, end, 'Öğle Bülteni', 'Öğle saatlerinin haber bülteni.') +
    prog('ts.tr', start, mid, 'Belgesel: Kapadokya', 'Peri bacalarının hikâyesi.') +
    prog('ts.tr', mid, end, 'Spor Özetleri', 'Haftanın maçları.') +
    `</tv>\n`;
}

const TRACKS_MASTER = [
  '#EXTM3U',
  '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Türkçe",LANGUAGE="tr",DEFAULT=YES,AUTOSELECT=YES,URI="tr/index.m3u8"',
  '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=NO,AUTOSELECT=YES,URI="en/index.m3u8"',
  '#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="sub",NAME="Türkçe altyazı",LANGUAGE="tr",DEFAULT=NO,AUTOSELECT=NO,URI="subs/tr.m3u8"',
  '#EXT-X-STREAM-INF:BANDWIDTH=120000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2",AUDIO="aud",SUBTITLES="sub"',
  'video/index.m3u8',
  '',
].join('\n');

const SUBS_PLAYLIST = [
  '#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:6', '#EXT-X-MEDIA-SEQUENCE:0', '#EXT-X-PLAYLIST-TYPE:VOD',
  '#EXTINF:6.0,', 'tr.vtt', '#EXT-X-ENDLIST', '',
].join('\n');

// the media start at 1.4 s (MPEG-TS 126000 at 90 kHz); the cues are placed on that clock
const SUBS_VTT = [
  'WEBVTT', 'X-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000', '',
  '00:00:00.000 --> 00:00:03.000', 'Merhaba, hoş geldiniz.', '',
  '00:00:03.000 --> 00:00:06.000', 'İyi seyirler.', '',
].join('\n');

function logoSvg(text, color) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="12" fill="${color}"/><text x="32" y="41" font-family="sans-serif" font-size="22" font-weight="700" text-anchor="middle" fill="#fff">${text}</text></svg>`;
}

/** A self-signed certificate for 127.0.0.1, made with openssl in a temporary folder. */
function selfSignedCert() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevke-cert-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const pair = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

export function mainList(base, tlsBase) {
  return [
    `#EXTM3U url-tvg="${base}/guide.xml.gz"`,
    `#EXTINF:-1 tvg-id="hls.tr" tvg-name="HLS Kanal" tvg-logo="${base}/logo/hls.svg" group-title="Haber",HLS Kanal`,
    `#EXTVLCOPT:http-user-agent=${NEED_UA}`,
    `#EXTVLCOPT:http-referrer=${NEED_REF}`,
    `${base}/hls/index.m3u8`,
    `#EXTINF:-1 tvg-id="ts.tr" tvg-logo="${base}/logo/ts.svg" group-title="Haber",TS Kanal`,
    `${base}/live/ts`,
    `#EXTINF:-1 tvg-id="film.tr" tvg-logo="${base}/logo/film.svg" group-title="Film",MP4 Film`,
    `${base}/vod/clip.mp4`,
    `#EXTINF:-1 tvg-logo="${base}/logo/flv.svg" group-title="Film",FLV Kanal`,
    `${base}/live/flv`,
    `#EXTINF:-1 tvg-id="multi.tr" group-title="Haber",Çok Kaliteli Kanal`,
    `#EXTVLCOPT:http-user-agent=${NEED_UA}`,
    `#EXTVLCOPT:http-referrer=${NEED_REF}`,
    `${base}/hls/master.m3u8`,
    `#EXTINF:-1 tvg-id="dil.tr" group-title="Film",Çok Dilli Kanal`,
    `${base}/tracks/master.m3u8`,
    `#EXTINF:-1 group-title="Diğer",Bozuk Kanal`,
    `${base}/dead/index.m3u8`,
    `#EXTINF:-1 group-title="Diğer",Sessiz Kanal`,
    `${base}/silent/stream`,
    `#EXTINF:-1 group-title="Diğer",Sertifikasız Kanal`,
    `${tlsBase}/vod/clip.mp4`,
    '',
  ].join('\n');
}

/** Text in Windows-1254, as older Windows editors saved Turkish lists (ASCII and Turkish letters). */
export function windows1254(text) {
  const letters = { Ç: 0xc7, ç: 0xe7, Ğ: 0xd0, ğ: 0xf0, İ: 0xdd, ı: 0xfd, Ö: 0xd6, ö: 0xf6, Ş: 0xde, ş: 0xfe, Ü: 0xdc, ü: 0xfc };
  return Buffer.from([...text].map((c) => letters[c] ?? (c.charCodeAt(0) < 0x80 ? c.charCodeAt(0) : 0x3f)));
}

/** The list a phone sends: saved in Windows-1254 and served without a charset. */
export function phoneList(base) {
  return windows1254([
    '#EXTM3U',
    `#EXTINF:-1 group-title="Telefon",Telefondan Kanal Şanlıurfa Ağrı`,
    `${base}/vod/clip.mp4`,
    '',
  ].join('\n'));
}

/** Channels of the player's harder cases: outages, drops, headers, pages, numbers. */
export function roughList(base) {
  return [
    '#EXTM3U',
    `#EXTINF:-1 tvg-chno="101" group-title="Zor",Kesintili HLS`,
    `${base}/outage/live.m3u8`,
    `#EXTINF:-1 tvg-chno="102" group-title="Zor",Kopan TS`,
    `${base}/drop/ts`,
    `#EXTINF:-1 tvg-chno="103" group-title="Zor",Başlıklı Kanal`,
    `#EXTHTTP:{"User-Agent":"${NEED_UA}","Referer":"${NEED_REF}","Origin":"http://origin.test"}`,
    `${base}/hls/index.m3u8?exthttp=1`,
    `#EXTINF:-1 tvg-chno="104" group-title="Zor",Yetkisiz Kanal`,
    `${base}/hls/index.m3u8?noheaders=1`,
    `#EXTINF:-1 tvg-chno="105" group-title="Zor",Web Sayfası`,
    `${base}/page`,
    `#EXTINF:-1 tvg-chno="106" group-title="Zor",İki Dilli TS`,
    `${base}/live/two-audio`,
    `#EXTINF:-1 tvg-chno="7" group-title="Zor",TRT 1 HD`,
    `${base}/vod/clip.mp4?trt1`,
    '',
  ].join('\n');
}

/**
 * A live HLS window over the three fixture segments, repeated with a discontinuity at each
 * wrap; the media sequence follows the clock, as a live source's does. Untagged, the
 * window says nothing of the wraps: the clock goes back 6 s every 6 s without a
 * discontinuity, as sources do that switch to an advert or restart their encoder.
 */
function livePlaylist(started, { tagged = true } = {}) {
  const seq = Math.floor((Date.now() - started) / 2000);
  const out = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:2', `#EXT-X-MEDIA-SEQUENCE:${seq}`];
  if (tagged) out.push(`#EXT-X-DISCONTINUITY-SEQUENCE:${Math.floor(seq / 3)}`);
  for (let n = seq; n < seq + 4; n++) {
    if (tagged && n % 3 === 0 && n !== seq) out.push('#EXT-X-DISCONTINUITY');
    out.push('#EXTINF:2.000000,', `seg${n}.ts`);
  }
  return out.join('\n') + '\n';
}

export function bigList(base, n = 50000) {
  const out = ['#EXTM3U'];
  for (let i = 1; i <= n; i++) {
    out.push(`#EXTINF:-1 tvg-id="big${i}" group-title="Grup ${((i - 1) % 120) + 1}",Kanal ${i}`);
    out.push(`${base}/big/${i}.ts`);
  }
  return out.join('\n') + '\n';
}

/**
 * Starts the fixture server; resolves to { base, port, requests, outage(prefix, ms), close }.
 * outage() makes every path under the prefix answer 503 for a while.
 */
export async function startFixtures() {
  const requests = [];
  const sockets = new Set();
  const segments = [0, 1, 2].map((i) => fs.readFileSync(path.join(MEDIA, 'hls', `seg${i}.ts`)));
  const indexM3u8 = fs.readFileSync(path.join(MEDIA, 'hls', 'index.m3u8'));
  const mp4 = fs.readFileSync(path.join(MEDIA, 'clip.mp4'));
  const flv = fs.readFileSync(path.join(MEDIA, 'clip.flv'));
  const twoAudio = fs.readFileSync(path.join(MEDIA, 'two-audio.ts'));
  let base = '';
  let tlsBase = '';
  let big = null;
  const started = Date.now();
  const downUntil = new Map(); // path prefix → end of its outage (ms)

  const handler = (req, res) => {
    const url = new URL(req.url, 'http://fixture');
    const rec = { path: url.pathname, query: url.search, ua: req.headers['user-agent'] || '', ref: req.headers.referer || '', origin: req.headers.origin || '', range: req.headers.range || '', status: 0, at: Date.now() };
    requests.push(rec);
    const send = (status, type, body, extra = {}) => {
      rec.status = status;
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
      res.end(body);
    };
    const p = url.pathname;
    for (const [prefix, until] of downUntil) if (p.startsWith(prefix) && Date.now() < until) return send(503, 'text/plain', 'down');
    if (p === '/list.m3u') return send(200, 'audio/x-mpegurl', mainList(base, tlsBase));
    if (p === '/rough.m3u') return send(200, 'audio/x-mpegurl', roughList(base));
    if (p === '/page') return send(200, 'text/html; charset=utf-8', '<!doctype html><html><head><title>Kanal</title></head><body><p>Bu bir sayfa.</p></body></html>');
    if (p === '/outage/live.m3u8') return send(200, 'application/vnd.apple.mpegurl', livePlaylist(started));
    if (p === '/nodisc/live.m3u8') return send(200, 'application/vnd.apple.mpegurl', livePlaylist(started, { tagged: false }));
    if (p === '/nodisc/master.m3u8') {
      // two qualities of the same untagged window, to switch between them across the jumps
      return send(200, 'application/vnd.apple.mpegurl', ['#EXTM3U',
        '#EXT-X-STREAM-INF:BANDWIDTH=140000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"', 'live.m3u8?v=low',
        '#EXT-X-STREAM-INF:BANDWIDTH=280000,RESOLUTION=640x360,CODECS="avc1.42c00d,mp4a.40.2"', 'live.m3u8?v=high', ''].join('\n'));
    }
    const live = /^\/(outage|nodisc)\/seg(\d+)\.ts$/.exec(p);
    if (live) return send(200, 'video/mp2t', segments[+live[2] % 3]);
    if (p === '/drop/ts') {
      // MPEG-TS at its own pace for its six seconds, then the connection breaks
      rec.status = 200;
      res.writeHead(200, { 'Content-Type': 'video/mp2t' });
      const all = Buffer.concat(segments);
      const piece = 8192;
      const pause = Math.floor((6000 * piece) / all.length);
      let off = 0;
      const step = () => {
        if (res.destroyed) return;
        if (off >= all.length) return res.destroy();
        res.write(all.subarray(off, off + piece));
        off += piece;
        setTimeout(step, pause);
      };
      return step();
    }
    if (p === '/phone.m3u') return send(200, 'audio/x-mpegurl', phoneList(base));
    if (p === '/schemes.m3u') {
      return send(200, 'audio/x-mpegurl', ['#EXTM3U', '#EXTINF:-1,Çoklu Kanal', 'udp://@239.1.1.7:1234', '#EXTINF:-1,RTMP Kanal', 'rtmp://127.0.0.1/canli/kanal', ''].join('\n'));
    }
    if (p === '/big.m3u') return send(200, 'text/plain; charset=utf-8', (big ||= bigList(base)));
    if (p === '/guide.xml.gz') return send(200, 'application/octet-stream', zlib.gzipSync(guideXml()));
    if (p.startsWith('/logo/')) {
      const name = p.slice(6).replace(/\.svg$/, '');
      const colors = { hls: '#2f7cf6', ts: '#0fa37f', film: '#c2410c', flv: '#7c3aed' };
      return send(200, 'image/svg+xml', logoSvg(name.toUpperCase().slice(0, 3), colors[name] || '#555'));
    }
    if (p.startsWith('/hls/')) {
      // this channel's server only answers the player that sends its User-Agent and Referer
      if (rec.ua !== NEED_UA || rec.ref !== NEED_REF) return send(403, 'text/plain', 'forbidden: missing headers');
      if (p === '/hls/master.m3u8') {
        return send(200, 'application/vnd.apple.mpegurl', [
          '#EXTM3U',
          '#EXT-X-STREAM-INF:BANDWIDTH=140000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"',
          'index.m3u8?v=low',
          '#EXT-X-STREAM-INF:BANDWIDTH=280000,RESOLUTION=640x360,CODECS="avc1.42c00d,mp4a.40.2"',
          'index.m3u8?v=high',
          '',
        ].join('\n'));
      }
      if (p === '/hls/index.m3u8') return send(200, 'application/vnd.apple.mpegurl', indexM3u8);
      const m = /^\/hls\/seg(\d)\.ts$/.exec(p);
      if (m && segments[+m[1]]) return send(200, 'application/octet-stream', segments[+m[1]]);
      return send(404, 'text/plain', 'not found');
    }
    if (p.startsWith('/tracks/')) {
      // alternative audio renditions and a subtitle rendition beside a video-only variant
      if (p === '/tracks/master.m3u8') return send(200, 'application/vnd.apple.mpegurl', TRACKS_MASTER);
      if (p === '/tracks/subs/tr.m3u8') return send(200, 'application/vnd.apple.mpegurl', SUBS_PLAYLIST);
      if (p === '/tracks/subs/tr.vtt') return send(200, 'text/vtt; charset=utf-8', SUBS_VTT);
      const m = /^\/tracks\/(video|tr|en)\/(index\.m3u8|seg\d\.ts)$/.exec(p);
      if (!m) return send(404, 'text/plain', 'not found');
      const file = path.join(MEDIA, 'tracks', m[1], m[2]);
      if (!fs.existsSync(file)) return send(404, 'text/plain', 'not found');
      return send(200, m[2].endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t', fs.readFileSync(file));
    }
    if (p === '/live/ts' || p === '/live/two-audio' || p === '/udp/239.1.1.7:1234' || p === '/live/restart') {
      // a "live" MPEG-TS stream under a type that says nothing: sent in pieces, then it ends
      // (also as a multicast proxy serves a group, and one whose clock starts again after
      // 6 s, as when a source switches to an advert)
      rec.status = 200;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      const all = p === '/live/two-audio' ? twoAudio : Buffer.concat(p === '/live/restart' ? [...segments, ...segments] : segments);
      let off = 0;
      const step = () => {
        if (res.destroyed) return;
        if (off >= all.length) return res.end();
        res.write(all.subarray(off, off + 32768));
        off += 32768;
        setTimeout(step, 150);
      };
      return step();
    }
    if (p === '/live/flv') return send(200, 'video/x-flv', flv);
    if (p === '/vod/clip.mp4') {
      const range = /^bytes=(\d*)-(\d*)$/.exec(rec.range);
      const common = { 'Accept-Ranges': 'bytes', 'Last-Modified': 'Mon, 01 Jan 2024 00:00:00 GMT', ETag: '"clip-1"' };
      if (range && (range[1] || range[2])) {
        let start = range[1] ? +range[1] : mp4.length - +range[2];
        let end = range[1] && range[2] ? Math.min(+range[2], mp4.length - 1) : mp4.length - 1;
        if (start >= mp4.length) return send(416, 'text/plain', '', { 'Content-Range': `bytes */${mp4.length}` });
        start = Math.max(0, start);
        end = Math.max(start, end);
        return send(206, 'video/mp4', mp4.subarray(start, end + 1), { ...common, 'Content-Range': `bytes ${start}-${end}/${mp4.length}` });
      }
      return send(200, 'video/mp4', mp4, common);
    }
    if (p.startsWith('/dead/')) return send(404, 'text/html', '<h1>Not Found</h1>');
    if (p === '/silent/stream') {
      // headers, then nothing at all
      rec.status = 200;
      res.writeHead(200, { 'Content-Type': 'video/mp2t' });
      res.flushHeaders();
      return;
    }
    if (p.startsWith('/big/')) return send(404, 'text/plain', 'not found');
    send(404, 'text/plain', 'not found');
  };
  const server = http.createServer(handler);
  const tlsServer = https.createServer(selfSignedCert(), handler);
  for (const srv of [server, tlsServer]) {
    srv.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  }
  const port = server.address().port;
  base = `http://127.0.0.1:${port}`;
  tlsBase = `https://127.0.0.1:${tlsServer.address().port}`;
  return {
    base,
    tlsBase,
    port,
    requests,
    outage: (prefix, ms) => downUntil.set(prefix, Date.now() + ms),
    close: async () => {
      for (const s of sockets) s.destroy();
      await Promise.all([server, tlsServer].map((srv) => new Promise((resolve) => srv.close(() => resolve()))));
    },
  };
}
