// A fixture Xtream Codes server on 127.0.0.1 for the browser tests: player_api.php (account
// and server info with expiry and connection limits, live categories and streams, film
// categories, films and their info, series with seasons and episodes, short EPG), xmltv.php,
// live, film and episode streams, the catch-up archive under /timeshift/, a wrong password,
// an expired account and a server that answers HTML under /html. Beside it, a stream that
// refuses players without the headers of a Kodi pipe address. It records every request.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { MEDIA } from './fixtures.mjs';

export const XT_USER = 'demo-kullanici';
export const XT_PASS = 'Gizli-Parola-42';
export const XT_EXPIRED = { user: 'eski-kullanici', pass: 'eski-parola' };
export const PIPE_UA = 'PipeTest/2.0';
export const PIPE_REF = 'http://pipe.referer.test/';
export const PIPE_ORIGIN = 'http://pipe.origin.test';

const HOUR = 3600 * 1000;

function xmltvTime(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())} +0000`;
}

const hourStart = (ms) => Math.floor(ms / HOUR) * HOUR;

/** The account's programmes: hourly, from six hours ago to six hours ahead. */
export function xtreamProgrammes(now = Date.now()) {
  const out = [];
  const first = hourStart(now) - 6 * HOUR;
  for (const [id, title] of [['xhaber.tr', 'Haber'], ['xspor.tr', 'Spor'], ['xbelgesel.tr', 'Belgesel']]) {
    for (let i = 0; i < 12; i++) {
      out.push({ channel: id, start: first + i * HOUR, stop: first + (i + 1) * HOUR, title: `${title} Saati ${i + 1}`, desc: `${title} kuşağı, ${i + 1}. saat.` });
    }
  }
  return out;
}

function xmltv(now) {
  // the documentary channel is left out: its programmes come only from the short EPG
  const rows = xtreamProgrammes(now).filter((p) => p.channel !== 'xbelgesel.tr').map((p) =>
    `  <programme start="${xmltvTime(p.start)}" stop="${xmltvTime(p.stop)}" channel="${p.channel}"><title lang="tr">${p.title}</title><desc lang="tr">${p.desc}</desc></programme>`);
  return `<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n  <channel id="xhaber.tr"><display-name>Xtream Haber</display-name></channel>\n` +
    `  <channel id="xspor.tr"><display-name>Xtream Spor</display-name></channel>\n${rows.join('\n')}\n</tv>\n`;
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const sqlTime = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');

/** Starts the server; resolves to { base, port, requests, archive, close }. */
export async function startXtream() {
  const requests = [];
  const archive = []; // catch-up requests: { user, duration, start, id }
  const sockets = new Set();
  const segments = [0, 1, 2].map((i) => fs.readFileSync(path.join(MEDIA, 'hls', `seg${i}.ts`)));
  const indexM3u8 = fs.readFileSync(path.join(MEDIA, 'hls', 'index.m3u8'), 'utf8');
  const mp4 = fs.readFileSync(path.join(MEDIA, 'clip.mp4'));
  let base = '';
  let port = 0;

  const handler = (req, res) => {
    const url = new URL(req.url, 'http://fixture');
    const rec = { path: url.pathname, query: url.search, ua: req.headers['user-agent'] || '', ref: req.headers.referer || '', origin: req.headers.origin || '', range: req.headers.range || '', status: 0 };
    requests.push(rec);
    const send = (status, type, body, extra = {}) => {
      rec.status = status;
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
      res.end(body);
    };
    const json = (obj) => send(200, 'application/json', JSON.stringify(obj));
    const p = url.pathname;
    const q = url.searchParams;
    const now = Date.now();

    if (p === '/html/player_api.php') return send(200, 'text/html', '<!DOCTYPE html><html><body><h1>Hoş geldiniz</h1></body></html>');
    const account = (user, pass) => {
      if (user === XT_USER && pass === XT_PASS) return 'ok';
      if (user === XT_EXPIRED.user && pass === XT_EXPIRED.pass) return 'expired';
      return null;
    };
    const mediaRange = (body, type) => {
      const m = /^bytes=(\d*)-(\d*)$/.exec(rec.range);
      const common = { 'Accept-Ranges': 'bytes' };
      if (m && (m[1] || m[2])) {
        const start = m[1] ? +m[1] : body.length - +m[2];
        const end = m[1] && m[2] ? Math.min(+m[2], body.length - 1) : body.length - 1;
        if (start >= body.length) return send(416, 'text/plain', '', { 'Content-Range': `bytes */${body.length}` });
        return send(206, type, body.subarray(start, end + 1), { ...common, 'Content-Range': `bytes ${start}-${end}/${body.length}` });
      }
      return send(200, type, body, common);
    };

    if (p === '/player_api.php') {
      const who = account(q.get('username'), q.get('password'));
      if (!who) return json({ user_info: { auth: 0 } });
      const expired = who === 'expired';
      const action = q.get('action') || '';
      if (!action) {
        return json({
          user_info: {
            username: q.get('username'), password: q.get('password'), message: 'Hoş geldiniz', auth: 1,
            status: expired ? 'Expired' : 'Active',
            exp_date: String(Math.floor((expired ? now - 40 * 86400000 : now + 200 * 86400000) / 1000)),
            is_trial: '0', active_cons: '1', created_at: '1700000000', max_connections: '2',
            allowed_output_formats: ['m3u8', 'ts'],
          },
          server_info: { url: '127.0.0.1', port: String(port), https_port: '', server_protocol: 'http', rtmp_port: '', timezone: 'Europe/Istanbul', timestamp_now: Math.floor(now / 1000), time_now: sqlTime(now) },
        });
      }
      if (expired) return json([]);
      if (action === 'get_live_categories') return json([{ category_id: '1', category_name: 'Ulusal', parent_id: 0 }, { category_id: '2', category_name: 'Spor', parent_id: 0 }]);
      if (action === 'get_live_streams') {
        return json([
          { num: 1, name: 'Xtream Haber', stream_type: 'live', stream_id: 101, stream_icon: '', epg_channel_id: 'xhaber.tr', added: '1700000000', category_id: '1', custom_sid: '', tv_archive: 1, direct_source: '', tv_archive_duration: 3 },
          { num: 2, name: 'Xtream Spor', stream_type: 'live', stream_id: 102, stream_icon: '', epg_channel_id: 'xspor.tr', added: '1700000000', category_id: '2', custom_sid: '', tv_archive: 0, direct_source: '', tv_archive_duration: 0 },
          { num: 3, name: 'Xtream Belgesel', stream_type: 'live', stream_id: 103, stream_icon: '', epg_channel_id: 'xbelgesel.tr', added: '1700000000', category_id: '1', custom_sid: '', tv_archive: 0, direct_source: '', tv_archive_duration: 0 },
        ]);
      }
      if (action === 'get_vod_categories') return json([{ category_id: '10', category_name: 'Aksiyon', parent_id: 0 }]);
      if (action === 'get_vod_streams') {
        return json([{ num: 1, name: 'Deneme Filmi', stream_type: 'movie', stream_id: 201, stream_icon: `${base}/poster/201.svg`, rating: '7.5', added: '1700000000', category_id: '10', container_extension: 'mp4', custom_sid: '', direct_source: '' }]);
      }
      if (action === 'get_vod_info') {
        return json({ info: { movie_image: `${base}/poster/201.svg`, plot: 'Bir deneme filmi: kısa ve sessiz.', cast: 'Oyuncu Bir', director: 'Yönetmen', genre: 'Aksiyon', releasedate: '2024-01-01', duration_secs: 6, duration: '00:00:06', rating: '7.5' }, movie_data: { stream_id: 201, name: 'Deneme Filmi', container_extension: 'mp4' } });
      }
      if (action === 'get_series_categories') return json([{ category_id: '20', category_name: 'Dram', parent_id: 0 }]);
      if (action === 'get_series') {
        return json([{ num: 1, name: 'Deneme Dizisi', series_id: 301, cover: `${base}/poster/301.svg`, plot: 'İki bölümlük bir deneme dizisi.', cast: '', director: '', genre: 'Dram', releaseDate: '2024-02-02', rating: '8', category_id: '20' }]);
      }
      if (action === 'get_series_info') {
        const ep = (n) => ({ id: String(400 + n), episode_num: n, title: `Deneme Dizisi - S01E0${n} - Bölüm ${n}`, container_extension: 'mp4', info: { duration_secs: 6, plot: `${n}. bölüm.` }, season: 1 });
        return json({ seasons: [{ season_number: 1, name: '1. Sezon', episode_count: 2, cover: `${base}/poster/301.svg` }], info: { name: 'Deneme Dizisi', cover: `${base}/poster/301.svg`, plot: 'İki bölümlük bir deneme dizisi.', genre: 'Dram' }, episodes: { 1: [ep(1), ep(2)] } });
      }
      if (action === 'get_short_epg' || action === 'get_simple_data_table') {
        const id = { 102: 'xspor.tr', 103: 'xbelgesel.tr' }[q.get('stream_id')] || 'xhaber.tr';
        const list = xtreamProgrammes(now).filter((x) => x.channel === id).map((x, i) => ({
          id: String(i), epg_id: '1', title: b64(x.title), lang: 'tr', start: sqlTime(x.start), end: sqlTime(x.stop), description: b64(x.desc),
          channel_id: id, start_timestamp: String(x.start / 1000), stop_timestamp: String(x.stop / 1000), now_playing: x.start <= now && now < x.stop ? 1 : 0, has_archive: id === 'xhaber.tr' && x.stop <= now ? 1 : 0,
        }));
        return json({ epg_listings: action === 'get_short_epg' ? list.filter((x) => Number(x.stop_timestamp) * 1000 > now).slice(0, Number(q.get('limit')) || 4) : list });
      }
      return json([]);
    }
    if (p === '/xmltv.php') {
      if (account(q.get('username'), q.get('password')) !== 'ok') return send(401, 'text/plain', 'unauthorised');
      return send(200, 'application/xml', zlib.gzipSync(xmltv(now)), { 'Content-Encoding': 'gzip' });
    }
    if (p.startsWith('/poster/')) {
      return send(200, 'image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 3"><rect width="2" height="3" fill="#345"/></svg>');
    }
    let m = /^\/(live|movie|series)\/([^/]+)\/([^/]+)\/([^/]+)$/.exec(p);
    if (m) {
      if (account(decodeURIComponent(m[2]), decodeURIComponent(m[3])) !== 'ok') return send(401, 'text/plain', 'unauthorised');
      const file = m[4];
      if (m[1] === 'live') {
        if (/^10[123]\.m3u8$/.test(file)) return send(200, 'application/vnd.apple.mpegurl', indexM3u8);
        const s = /^seg(\d)\.ts$/.exec(file);
        if (s && segments[+s[1]]) return send(200, 'video/mp2t', segments[+s[1]]);
        if (/^10[123]\.ts$/.test(file)) return send(200, 'video/mp2t', Buffer.concat(segments));
        return send(404, 'text/plain', 'not found');
      }
      if ((m[1] === 'movie' && file === '201.mp4') || (m[1] === 'series' && /^40[12]\.mp4$/.test(file))) return mediaRange(mp4, 'video/mp4');
      return send(404, 'text/plain', 'not found');
    }
    m = /^\/timeshift\/([^/]+)\/([^/]+)\/(\d+)\/(\d{4}-\d{2}-\d{2}:\d{2}-\d{2})\/(\d+)\.ts$/.exec(p);
    if (m) {
      if (account(decodeURIComponent(m[1]), decodeURIComponent(m[2])) !== 'ok') return send(401, 'text/plain', 'unauthorised');
      archive.push({ duration: +m[3], start: m[4], id: m[5] });
      return send(200, 'video/mp2t', Buffer.concat(segments));
    }
    if (p.startsWith('/pipe/')) {
      // a source that only answers the headers a Kodi pipe address carries
      if (rec.ua !== PIPE_UA || rec.ref !== PIPE_REF || rec.origin !== PIPE_ORIGIN) return send(403, 'text/plain', 'forbidden: missing headers');
      if (p === '/pipe/index.m3u8') return send(200, 'application/vnd.apple.mpegurl', indexM3u8);
      const s = /^\/pipe\/seg(\d)\.ts$/.exec(p);
      if (s && segments[+s[1]]) return send(200, 'video/mp2t', segments[+s[1]]);
    }
    send(404, 'text/plain', 'not found');
  };
  const server = http.createServer(handler);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  base = `http://127.0.0.1:${port}`;
  return {
    base,
    port,
    requests,
    archive,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

/** A list with the extensions: pipe headers, several guides, numbers, shift, groups, catch-up. */
export function extensionList(base, guideBase) {
  return [
    `#EXTM3U x-tvg-url="${guideBase}/xmltv.php?username=${XT_USER}&password=${XT_PASS},${guideBase}/none.xml" tvg-shift="0"`,
    `#EXTINF:-1 tvg-id="xhaber.tr" tvg-chno="7" catchup="default" catchup-days="2" catchup-source="${guideBase}/timeshift/${XT_USER}/${XT_PASS}/{duration:60}/{Y}-{m}-{d}:{H}-{M}/101.ts" my-own="kept",Geri İzlemeli Haber`,
    `#EXTGRP:Uzantılar`,
    `${base}/pipe/index.m3u8|User-Agent=${encodeURIComponent(PIPE_UA)}&Referer=${encodeURIComponent(PIPE_REF)}&Origin=${encodeURIComponent(PIPE_ORIGIN)}`,
    `#EXTINF:-1 tvg-id="xspor.tr" tvg-chno="12" tvg-shift="1",Kaydırılmış Spor`,
    `#EXTGRP:Uzantılar`,
    `${base}/pipe/index.m3u8|User-Agent=${encodeURIComponent(PIPE_UA)}&Referer=${encodeURIComponent(PIPE_REF)}&Origin=${encodeURIComponent(PIPE_ORIGIN)}`,
    `#EXTINF:-1 tvg-chno="15" catchup="default" catchup-source="http://x/{bogus}",Bilinmeyen Şablon`,
    `#EXTGRP:Uzantılar`,
    `${base}/pipe/index.m3u8|User-Agent=${encodeURIComponent(PIPE_UA)}&Referer=${encodeURIComponent(PIPE_REF)}&Origin=${encodeURIComponent(PIPE_ORIGIN)}`,
    '',
  ].join('\n');
}
