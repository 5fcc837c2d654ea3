// The pure logic of the list extensions, catch-up and Xtream accounts under node, as tables:
// template placeholders, the address of each catch-up mode, the extension attributes of a
// list, and the account helpers (addresses, account states, short EPG).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expandTemplate, catchupUrl, catchupFields, catchupPlayable } from '../../web/app/catchup.js';
import { parseM3U, toM3U } from '../../web/app/m3u.js';
import { headerGuides } from '../../web/app/listext.js';
import { normalizeServer, streamAddress, apiAddress, accountState, liveListText, shortEpg, maskSecret, liveExtension } from '../../web/app/xtream.js';
import { guideKey, guideAddress, shifted } from '../../web/app/guide.js';

// 2026-12-17 10:00:00 UTC to 11:30, watched at 12:00
const START = Date.UTC(2026, 11, 17, 10, 0, 0);
const STOP = START + 90 * 60000;
const NOW = START + 2 * 3600000;
const T = { start: START / 1000, end: STOP / 1000, now: NOW / 1000 };
const S = START / 1000;

test('catch-up template placeholders', () => {
  const cases = [
    ['{utc}', `${S}`],
    ['{start}|${start}', `${S}|${S}`],
    ['{end}|${end}|{utcend}', `${S + 5400}|${S + 5400}|${S + 5400}`],
    ['{lutc}|{now}|${now}|${timestamp}|{timestamp}', Array(5).fill(`${S + 7200}`).join('|')],
    ['{duration}|${duration}|{duration:60}', '5400|5400|90'],
    ['{offset}|${offset}|{offset:60}', '7200|7200|120'],
    ['{Y}-{m}-{d} {H}:{M}:{S}', '2026-12-17 10:00:00'],
    ['{utc:Y-m-d:H-M}', '2026-12-17:10-00'],
    ['{start:YmdHMS}|{end:H-M}|{lutc:H}', '20261217100000|11-30|12'],
    ['plain', 'plain'],
  ];
  for (const [template, want] of cases) {
    const { url, unknown } = expandTemplate(template, T);
    assert.equal(url, want, template);
    assert.deepEqual(unknown, [], template);
  }
  for (const [template, unknown] of [['{bogus}', ['{bogus}']], ['a${x}b{duration:zero}', ['${x}', '{duration:zero}']]]) {
    assert.deepEqual(expandTemplate(template, T).unknown, unknown, template);
  }
});

test('catch-up addresses per mode', () => {
  const p = { start: START, stop: STOP };
  const cases = [
    [{ url: 'http://h/ch/index.m3u8', catchup: 'default', catchupSource: 'http://h/ch/archive-{utc}-{duration}.m3u8' }, `http://h/ch/archive-${S}-5400.m3u8`],
    [{ url: 'http://h/ch/index.m3u8', catchup: 'append', catchupSource: '?utc={utc}&lutc={lutc}' }, `http://h/ch/index.m3u8?utc=${S}&lutc=${S + 7200}`],
    [{ url: 'http://h/ch.ts?x=1', catchup: 'shift' }, `http://h/ch.ts?x=1&utc=${S}&lutc=${S + 7200}`],
    [{ url: 'http://h/ch/index.m3u8', catchup: 'flussonic' }, `http://h/ch/index-${S}-5400.m3u8`],
    [{ url: 'http://h/ch/mono.m3u8?token=a', catchup: 'fs' }, `http://h/ch/mono-${S}-5400.m3u8?token=a`],
    [{ url: 'http://h/ch/mpegts', catchup: 'flussonic' }, `http://h/ch/timeshift_abs-${S}.ts`],
    [{ url: 'http://h:8080/live/u/p/101.ts', catchup: 'xc' }, 'http://h:8080/timeshift/u/p/90/2026-12-17:10-00/101.ts'],
    [{ url: 'http://h:8080/u/p/101', catchup: 'xc' }, 'http://h:8080/timeshift/u/p/90/2026-12-17:10-00/101.ts'],
    [{ url: 'http://h/ch/index.m3u8', catchup: 'default', catchupSource: 'archive/{utc}.ts' }, `http://h/ch/archive/${S}.ts`],
  ];
  for (const [ch, want] of cases) assert.deepEqual(catchupUrl(ch, p, NOW), { url: want }, `${ch.catchup} ${ch.url}`);
  const errors = [
    [{ url: 'http://h/a', catchup: 'default', catchupSource: 'http://h/{nope}' }, 'Geri izleme şablonunda bilinmeyen yer tutucu: {nope}'],
    [{ url: 'http://h/a' }, 'Bu kanalda geri izleme yok.'],
    [{ url: 'http://h/a/b', catchup: 'xc' }, 'Kanalın adresi bir Xtream Codes adresi değil; geri izleme adresi kurulamadı.'],
    [{ url: 'http://h/a', catchup: 'default' }, 'Geri izleme adresi (catchup-source) verilmemiş.'],
  ];
  for (const [ch, message] of errors) assert.equal(catchupUrl(ch, p, NOW).error, message, JSON.stringify(ch));
  // the window: started, and within catchup-days
  const ch = { catchup: 'xc', catchupDays: 1 };
  assert.equal(catchupPlayable(ch, p, NOW), true);
  assert.equal(catchupPlayable(ch, { start: NOW + 1000, stop: NOW + 2000 }, NOW), false);
  assert.equal(catchupPlayable(ch, { start: NOW - 2 * 86400000, stop: NOW - 2 * 86400000 + 1000 }, NOW), false);
});

test('catch-up attributes of a channel and of the list header', () => {
  const cases = [
    [{ catchup: 'default', 'catchup-source': 'http://x/{utc}', 'catchup-days': '3' }, {}, { catchup: 'default', catchupSource: 'http://x/{utc}', catchupDays: 3 }],
    [{ catchup: 'XC' }, {}, { catchup: 'xc', catchupDays: 7 }],
    [{}, { catchup: 'shift', 'catchup-days': '2' }, { catchup: 'shift', catchupDays: 2 }],
    [{ timeshift: '4' }, {}, { catchup: 'shift', catchupDays: 4 }],
    [{ 'catchup-type': 'flussonic' }, {}, { catchup: 'flussonic', catchupDays: 7 }],
    [{ catchup: 'vod' }, {}, {}],
    [{}, {}, {}],
  ];
  for (const [attrs, header, want] of cases) assert.deepEqual(catchupFields(attrs, header), want, JSON.stringify(attrs));
});

test('list extensions: several guides, numbers, shifts, groups, pipe headers, unknown attributes', () => {
  assert.deepEqual(headerGuides({ 'x-tvg-url': 'http://a/1.xml, http://a/2.xml.gz', 'url-tvg': 'http://a/1.xml' }), ['http://a/1.xml', 'http://a/2.xml.gz']);
  const text = [
    '#EXTM3U x-tvg-url="http://g/a.xml,http://g/b.xml" catchup="shift" catchup-days="2"',
    '#EXTINF:-1 tvg-id="a" tvg-chno="5" tvg-shift="-1.5" radio="false" vendor-x="1",A',
    '#EXTGRP:Ulusal',
    'http://s/a.m3u8|User-Agent=Kodi%2F20&Referer=http://r/&Origin=http://o',
    '#EXTINF:-1 tvg-chno="x" catchup="default" catchup-source="http://s/b?from={utc}",B',
    'http://s/b.ts',
    '',
  ].join('\n');
  const { channels, epg, epgs } = parseM3U(text);
  assert.equal(epg, 'http://g/a.xml');
  assert.deepEqual(epgs, ['http://g/a.xml', 'http://g/b.xml']);
  assert.equal(channels.length, 2);
  const [a, b] = channels;
  assert.deepEqual(
    { url: a.url, ua: a.ua, ref: a.ref, origin: a.origin, group: a.group, chno: a.chno, tvgShift: a.tvgShift, catchup: a.catchup, catchupDays: a.catchupDays, attrs: a.attrs },
    { url: 'http://s/a.m3u8', ua: 'Kodi/20', ref: 'http://r/', origin: 'http://o', group: 'Ulusal', chno: '5', tvgShift: -1.5, catchup: 'shift', catchupDays: 2, attrs: { radio: 'false', 'vendor-x': '1' } });
  assert.equal(b.chno, undefined);
  assert.equal(b.catchup, 'default');
  assert.equal(b.catchupSource, 'http://s/b?from={utc}');
  // written back and read again: the same fields
  const again = parseM3U(toM3U(channels, epg)).channels;
  for (const key of ['chno', 'tvgShift', 'catchup', 'catchupSource', 'attrs']) assert.deepEqual(again.map((c) => c[key]), channels.map((c) => c[key]), key);
});

test('Xtream account helpers', () => {
  for (const [input, want] of [
    ['sunucu.com:8080', 'http://sunucu.com:8080'],
    ['http://h:8080/', 'http://h:8080'],
    ['https://h/player_api.php?username=a', 'https://h'],
    ['http://h/sub/get.php', 'http://h/sub'],
    ['ftp://h', ''],
    ['', ''],
  ]) assert.equal(normalizeServer(input), want, input);
  const acc = { server: 'http://h:8080', user: 'ali veli', pass: 'p@ss/1' };
  assert.equal(streamAddress(acc, 'live', 101, 'm3u8'), 'http://h:8080/live/ali%20veli/p%40ss%2F1/101.m3u8');
  assert.equal(streamAddress(acc, 'movie', 201, 'mkv'), 'http://h:8080/movie/ali%20veli/p%40ss%2F1/201.mkv');
  assert.equal(streamAddress(acc, 'series', 401, '.mp4'), 'http://h:8080/series/ali%20veli/p%40ss%2F1/401.mp4');
  assert.equal(apiAddress(acc, 'get_vod_info', { vod_id: 5 }), 'http://h:8080/player_api.php?username=ali+veli&password=p%40ss%2F1&action=get_vod_info&vod_id=5');
  assert.equal(liveExtension({ allowed_output_formats: ['ts'] }), 'ts');
  assert.equal(liveExtension({ allowed_output_formats: ['m3u8', 'ts'] }), 'm3u8');
  assert.equal(maskSecret('parola'), 'p•••••');
  const now = Date.UTC(2026, 11, 17);
  const future = String(now / 1000 + 86400 * 30);
  const cases = [
    [{ user_info: { auth: 0 } }, { ok: false, error: 'Kullanıcı adı veya parola yanlış.' }],
    [{ user_info: { auth: 1, status: 'Expired', exp_date: String(now / 1000 - 86400) } }, { ok: false, error: 'Hesabın süresi dolmuş (16.12.2026).' }],
    [{ user_info: { auth: 1, status: 'Active', exp_date: String(now / 1000 - 86400) } }, { ok: false, error: 'Hesabın süresi dolmuş (16.12.2026).' }],
    [{ user_info: { auth: 1, status: 'Banned' } }, { ok: false, error: 'Hesap kullanılamıyor (durum: Banned).' }],
    [{ user_info: { auth: 1, status: 'Active', exp_date: future, max_connections: '2', active_cons: '1' } }, { ok: true, summary: 'Bitiş: 16.01.2027 · Bağlantı: 1/2' }],
    [{ user_info: { auth: 1, status: 'Active', exp_date: null } }, { ok: true, summary: 'Süresiz' }],
    [[], { ok: false, error: 'Sunucunun yanıtı anlaşılamadı; bu adres bir Xtream Codes sunucusu değil gibi.' }],
  ];
  for (const [reply, want] of cases) {
    const got = accountState(reply, now);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(reply)} ${k}`);
  }
  const text = liveListText(acc, [{ category_id: 1, category_name: 'Ulusal' }],
    [{ num: 3, name: 'Kanal "A"', stream_id: 101, epg_channel_id: 'a.tr', category_id: '1', tv_archive: 1, tv_archive_duration: 5 }], 'ts');
  const [ch] = parseM3U(text).channels;
  assert.deepEqual({ name: ch.name, group: ch.group, tvgId: ch.tvgId, chno: ch.chno, catchup: ch.catchup, catchupDays: ch.catchupDays, url: ch.url },
    { name: 'Kanal "A"', group: 'Ulusal', tvgId: 'a.tr', chno: '3', catchup: 'xc', catchupDays: 5, url: 'http://h:8080/live/ali%20veli/p%40ss%2F1/101.ts' });
  assert.deepEqual(parseM3U(text).epgs, ['http://h:8080/xmltv.php?username=ali+veli&password=p%40ss%2F1']);
  const b64 = (s) => Buffer.from(s).toString('base64');
  assert.deepEqual(shortEpg({ epg_listings: [{ title: b64('Haberler'), description: b64('Günün özeti'), start_timestamp: '100', stop_timestamp: '200', has_archive: '1' }] }),
    [{ start: 100000, stop: 200000, title: 'Haberler', desc: 'Günün özeti', archive: true }]);
});

test('guide keys, addresses and shifts', () => {
  assert.equal(guideKey({ tvgId: 'a.tr', tvgName: 'A|B', name: 'A HD' }), 'a.tr|A B|A HD');
  assert.equal(guideAddress(['http://g/1.xml'], ['a||A'], 1000, 2000.5, { refresh: true, desc: false }),
    '/api/guide?src=http%3A%2F%2Fg%2F1.xml&ch=a%7C%7CA&from=1000&to=2001&refresh=1&desc=0');
  assert.deepEqual(shifted([{ start: 0, stop: 10 }], { tvgShift: 1 }), [{ start: 3600000, stop: 3600010 }]);
});
