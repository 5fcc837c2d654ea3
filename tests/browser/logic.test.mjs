// The browser application's pure logic under node, as tables: M3U parsing and writing,
// text folding for search, XMLTV times and now/next, the pairing data format and merge
// plan, pairing targets, relay addresses, device kinds and the pairing page's copy of them,
// the character sets lists come in, when a start waiting for its first frame counts as
// held with its media, and for converted films: which channels are films, the film
// conversion's address and headers, fragmented MP4 read in any pieces, and where the film
// feed starts a new conversion, what it lets go and which gaps it steps over.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseM3U, toM3U, foldText, nameFromUrl, looksLikeM3U } from '../../web/app/m3u.js';
import { parseXmltv, parseXmltvTime, nowNext, decodeXml } from '../../web/app/xmltv.js';
import { buildSnapshot, readData, planMerge, planIsEmpty, TEXT_BUDGET } from '../../web/app/snapshot.js';
import { parseTarget } from '../../web/app/pairing.js';
import { proxyUrl, probeUrl, transcodeUrl, decodeText } from '../../web/app/api.js';
import { deviceKind } from '../../web/app/shared.js';
import { inlineShared, PAGE, SHARED } from '../../scripts/inline-shared.mjs';
import fs from 'node:fs';
import path from 'node:path';
import { AudioChoiceFilter, crc32mpeg } from '../../web/app/tsaudio.js';
import { detectKind, kindFromAddress } from '../../web/app/source.js';
import { isStreamPlaylist } from '../../web/app/m3u.js';
import { heldWithMedia } from '../../web/app/player.js';
import { addressProblem, isProxyAddress, streamAddress } from '../../web/app/multicast.js';
import { ClockLine, SegmentClock, firstTime } from '../../web/app/tsclock.js';
import { isFilm, startAddress, filmHeaders, sourceType, hasAudio, nextStart, repeats, trimSpans, gapTarget } from '../../web/app/filmfeed.js';
import { FragmentReader, readInit } from '../../web/app/fmp4.js';
import { askable, nowPlayingUrl } from '../../web/app/nowplaying.js';

const pick = (ch, keys) => Object.fromEntries(keys.map((k) => [k, ch[k]]));

test('M3U entries and their attributes', () => {
  const cases = [
    {
      what: 'attributes, a comma inside a quoted value and in the name',
      text: '#EXTM3U\n#EXTINF:-1 tvg-id="a.tr" tvg-name="A" tvg-logo="http://l/a.png" group-title="Haber, Yerel",Kanal, Bir\nhttp://s/a.m3u8\n',
      want: { name: 'Kanal, Bir', url: 'http://s/a.m3u8', group: 'Haber, Yerel', logo: 'http://l/a.png', tvgId: 'a.tr', tvgName: 'A' },
    },
    {
      what: 'request headers from #EXTVLCOPT',
      text: '#EXTM3U\n#EXTINF:-1,B\n#EXTVLCOPT:http-user-agent=UA/2.0 (x)\n#EXTVLCOPT:http-referrer=http://ref/\n#EXTVLCOPT:http-origin=http://org\nhttp://s/b.ts\n',
      want: { name: 'B', ua: 'UA/2.0 (x)', ref: 'http://ref/', origin: 'http://org' },
    },
    {
      what: '#EXTVLCOPT before #EXTINF, and the http-referer spelling',
      text: '#EXTM3U\n#EXTVLCOPT:http-referer=http://r2/\n#EXTINF:-1,C\nhttp://s/c.ts\n',
      want: { name: 'C', ref: 'http://r2/' },
    },
    {
      what: 'headers after a bar in the address',
      text: '#EXTM3U\n#EXTINF:-1,D\nhttp://s/d.ts|User-Agent=Foo%20Bar&Referer=http://q/\n',
      want: { name: 'D', url: 'http://s/d.ts', ua: 'Foo Bar', ref: 'http://q/' },
    },
    {
      what: 'a relative address, #EXTGRP, CRLF and a byte-order mark',
      text: '\uFEFF#EXTM3U\r\n#EXTINF:-1,E\r\n#EXTGRP:Spor\r\nalt/e.ts\r\n',
      base: 'http://host/dir/list.m3u',
      want: { name: 'E', url: 'http://host/dir/alt/e.ts', group: 'Spor' },
    },
    {
      what: 'single-quoted and unquoted values, a comma inside single quotes',
      text: "#EXTM3U\n#EXTINF:-1 tvg-id=g.tr tvg-logo='http://l/g.png' group-title = 'Haber, Spor',G\nhttp://s/g.ts\n",
      want: { name: 'G', tvgId: 'g.tr', logo: 'http://l/g.png', group: 'Haber, Spor' },
    },
    {
      what: 'apostrophes that quote nothing: in an unquoted value, in a double-quoted one, in the name',
      text: "#EXTM3U\n#EXTINF:-1 tvg-name=D'Artagnan group-title=\"Let's, go\",Kanal D'nin Dizisi\nhttp://s/h.ts\n",
      want: { name: "Kanal D'nin Dizisi", tvgName: "D'Artagnan", group: "Let's, go" },
    },
    {
      what: 'lines ended by a CR alone',
      text: '#EXTM3U\r#EXTINF:-1 group-title="Eski",I\rhttp://s/i.ts\r',
      want: { name: 'I', url: 'http://s/i.ts', group: 'Eski' },
    },
    {
      what: 'an address without #EXTINF takes the address as its name',
      text: '#EXTM3U\nhttp://s/f.ts\n',
      want: { name: 'http://s/f.ts', group: '', ua: '' },
    },
  ];
  for (const c of cases) {
    const { channels } = parseM3U(c.text, c.base || '');
    assert.equal(channels.length, 1, c.what);
    assert.deepEqual(pick(channels[0], Object.keys(c.want)), c.want, c.what);
  }
});

test('M3U header guide address, and headers that do not leak to the next entry', () => {
  for (const [header, epg] of [
    ['#EXTM3U url-tvg="http://g/a.xml.gz"', 'http://g/a.xml.gz'],
    ['#EXTM3U x-tvg-url="http://g/b.xml"', 'http://g/b.xml'],
    ['#EXTM3U', ''],
  ]) {
    assert.equal(parseM3U(`${header}\n#EXTINF:-1,X\nhttp://s/x\n`).epg, epg, header);
  }
  const { channels } = parseM3U('#EXTM3U\n#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=UA\nhttp://s/a\n#EXTINF:-1,B\nhttp://s/b\n');
  assert.equal(channels[0].ua, 'UA');
  assert.equal(channels[1].ua, '');
});

test('M3U written back reads to the same channels', () => {
  const text = '#EXTM3U url-tvg="http://g/e.xml"\n#EXTINF:-1 tvg-id="a" tvg-logo="http://l/a.png" group-title="G",Ad\n#EXTVLCOPT:http-user-agent=U\n#EXTVLCOPT:http-referrer=http://r/\nhttp://s/a.m3u8\n#EXTINF:-1,İkinci\nhttp://s/b.ts\n';
  const first = parseM3U(text);
  const again = parseM3U(toM3U(first.channels, first.epg));
  assert.deepEqual(again, first);
});

test('list names, M3U recognition and search folding', () => {
  for (const [url, name] of [
    ['http://h/path/kanallar.m3u', 'kanallar'],
    ['http://h/get.php?user=a&type=m3u', 'get'],
    ['http://iptv.example.com/', 'iptv.example.com'],
    ['not a url', 'Liste'],
  ]) assert.equal(nameFromUrl(url), name, url);
  for (const [text, is] of [['#EXTM3U\n', true], ['\uFEFF  #EXTM3U', true], ['#EXTINF:-1,x\nhttp://a', true], ['<html>', false], ['', false]]) {
    assert.equal(looksLikeM3U(text), is, JSON.stringify(text));
  }
  for (const [text, folded] of [['İSTANBUL', 'istanbul'], ['Işık TV', 'isik tv'], ['ÇAĞRI Spor', 'cagri spor'], ['Öğle', 'ogle']]) {
    assert.equal(foldText(text), folded, text);
  }
});

test('XMLTV times', () => {
  const cases = [
    ['20240101120000 +0000', Date.UTC(2024, 0, 1, 12, 0, 0)],
    ['20240101120000 +0300', Date.UTC(2024, 0, 1, 9, 0, 0)],
    ['20240101120000 -0130', Date.UTC(2024, 0, 1, 13, 30, 0)],
    ['20240101120030', Date.UTC(2024, 0, 1, 12, 0, 30)],
    ['202401011200', Date.UTC(2024, 0, 1, 12, 0, 0)],
    ['20240101120000 +03:00', Date.UTC(2024, 0, 1, 9, 0, 0)],
  ];
  for (const [text, ms] of cases) assert.equal(parseXmltvTime(text), ms, text);
  assert.ok(Number.isNaN(parseXmltvTime('yarın')));
});

test('now and next', () => {
  const list = [{ start: 100, stop: 200, title: 'a' }, { start: 200, stop: 300, title: 'b' }, { start: 400, stop: 500, title: 'c' }];
  const cases = [
    [50, null, 'a'],
    [100, 'a', 'b'],
    [199, 'a', 'b'],
    [200, 'b', 'c'],
    [350, null, 'c'],
    [450, 'c', null],
    [600, null, null],
  ];
  for (const [at, now, next] of cases) {
    const r = nowNext(list, at);
    assert.equal(r.now && r.now.title, now, `now at ${at}`);
    assert.equal(r.next && r.next.title, next, `next at ${at}`);
  }
  assert.deepEqual(nowNext([], 1), { now: null, next: null });
});

test('XMLTV parsing: entities, CDATA, missing stop times and the time window', () => {
  const xml = `<?xml version="1.0"?><tv>
  <channel id="k1"><display-name lang="tr">Kanal &amp; Bir</display-name><icon src="http://i/1.png"/></channel>
  <programme start="20240101100000 +0000" channel="k1"><title>A &lt;1&gt;</title></programme>
  <programme start="20240101110000 +0000" channel="k1"><title><![CDATA[B & C]]></title><desc>d&#252;z</desc></programme>
  <programme start="20230101110000 +0000" stop="20230101120000 +0000" channel="k1"><title>eski</title></programme>
  </tv>`;
  const g = parseXmltv(xml, { from: Date.UTC(2024, 0, 1) });
  assert.deepEqual(g.channels.get('k1'), { names: ['Kanal & Bir'], icon: 'http://i/1.png' });
  const progs = g.programmes.get('k1');
  assert.deepEqual(progs.map((p) => p.title), ['A <1>', 'B & C']);
  assert.equal(progs[0].stop, progs[1].start, 'a programme without stop lasts until the next');
  assert.equal(progs[1].desc, 'düz');
  assert.equal(decodeXml('&#x41;&quot;'), 'A"');
});

test('pairing data: what readers accept', () => {
  const cases = [
    ['{"tevke":1}', true],
    ['{"tevke":"1"}', false],
    ['[{"tevke":1}]', false],
    ['{"tevke":2}', false],
    ['not json', false],
    [{ tevke: 1 }, true],
  ];
  for (const [input, ok] of cases) assert.equal(readData(input) !== null, ok, JSON.stringify(input));
  const data = readData({
    tevke: 1,
    device: { name: 'Telefon', kind: 'phone' },
    playlists: [
      { name: 'A', url: 'https://a/list.m3u' },
      { name: 'B', url: 'javascript:alert(1)' },
      { name: 'C', m3u: '#EXTM3U\n' },
      { name: 'D' },
      'junk',
    ],
    favourites: [{ name: 'F', url: 'http://f/1.ts' }, { name: 'G', url: 'file:///etc/passwd' }, { name: 'H' }],
    epg: 'http://g/e.xml',
  });
  assert.deepEqual(data.playlists.map((p) => p.name), ['A', 'C']);
  assert.deepEqual(data.favourites.map((f) => f.name), ['F']);
  assert.deepEqual(data.device, { name: 'Telefon', kind: 'phone' });
  assert.equal(data.epg, 'http://g/e.xml');
});

test('pairing data: the snapshot carries addresses, list texts and favourites', () => {
  const lists = [
    { id: '1', name: 'Adresli', url: 'http://a/l.m3u', epg: 'http://a/e.xml' },
    { id: '2', name: 'Dosyadan', url: '' },
  ];
  const channels = { 2: [{ name: 'K', url: 'http://k/1.ts', ua: 'U' }] };
  const snap = buildSnapshot({
    device: { name: 'Salon', kind: 'tv' },
    lists,
    channelsOf: (l) => channels[l.id],
    favourites: [{ name: 'K', url: 'http://k/1.ts', ua: 'U', listId: '2', fold: 'k' }],
    epg: '',
  });
  assert.equal(snap.tevke, 1);
  assert.deepEqual(snap.device, { name: 'Salon', kind: 'tv' });
  assert.deepEqual(snap.playlists[0], { name: 'Adresli', url: 'http://a/l.m3u', epg: 'http://a/e.xml' });
  assert.equal(snap.playlists[1].name, 'Dosyadan');
  assert.equal(parseM3U(snap.playlists[1].m3u).channels[0].ua, 'U');
  assert.deepEqual(snap.favourites, [{ name: 'K', url: 'http://k/1.ts', ua: 'U' }], 'only channel fields travel');
  assert.ok(!('epg' in snap));
  const huge = buildSnapshot({
    device: {},
    lists: [{ id: 'h', name: 'Büyük', url: '' }],
    channelsOf: () => [{ name: 'x'.repeat(TEXT_BUDGET), url: 'http://x/1' }],
    favourites: [],
  });
  assert.deepEqual(huge.playlists, []);
  assert.equal(huge.skipped, 1);
  assert.deepEqual(readData(JSON.stringify(snap)).playlists.length, 2);
});

test('merge plan: new lists are added, existing ones are only replaced on request', () => {
  const local = {
    lists: [{ id: '1', name: 'Haber', url: 'http://a/haber.m3u' }, { id: '2', name: 'Spor', url: '' }],
    favourites: [{ url: 'http://f/1' }],
    epg: 'http://g/old.xml',
  };
  const data = readData({
    tevke: 1,
    playlists: [
      { name: 'Haber', url: 'http://a/haber.m3u' },
      { name: 'Haberler', url: 'http://a/haber.m3u' },
      { name: 'spor', m3u: '#EXTM3U\n' },
      { name: 'Film', url: 'http://a/film.m3u' },
    ],
    favourites: [{ url: 'http://f/1' }, { url: 'http://f/2' }, { url: 'http://f/2' }],
    epg: 'http://g/new.xml',
  });
  const plan = planMerge(local, data);
  assert.deepEqual(plan.lists.map((l) => [l.incoming.name, l.action, l.existing && l.existing.id]), [
    ['Haber', 'same', '1'],
    ['Haberler', 'replace', '1'],
    ['spor', 'replace', '2'],
    ['Film', 'add', null],
  ]);
  assert.deepEqual(plan.favourites.map((f) => f.url), ['http://f/2']);
  assert.deepEqual(plan.epg, { incoming: 'http://g/new.xml', replaces: 'http://g/old.xml' });
  assert.equal(planIsEmpty(plan), false);
  const nothing = planMerge(local, readData({ tevke: 1, playlists: [{ name: 'Haber', url: 'http://a/haber.m3u' }], favourites: [{ url: 'http://f/1' }], epg: 'http://g/old.xml' }));
  assert.equal(planIsEmpty(nothing), true);
});

test('pairing targets typed or pasted', () => {
  const cases = [
    ['192.168.1.50:28765', { to: '192.168.1.50:28765', token: '' }],
    ['  10.0.0.2:28766 ', { to: '10.0.0.2:28766', token: '' }],
    ['http://192.168.1.50:28765/pair?t=abcdef0123', { to: '192.168.1.50:28765', token: 'abcdef0123' }],
    ['http://192.168.1.50:28765/', { to: '192.168.1.50:28765', token: '' }],
    ['192.168.1.50:28765/pair', { to: '192.168.1.50:28765', token: '' }],
    ['', { to: '', token: '' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseTarget(input), want, input);
});

test('relay and probe addresses carry the channel headers', () => {
  const ch = { ua: 'VLC/3 (x)', ref: 'http://r/a b', origin: '' };
  const p = new URLSearchParams(proxyUrl('http://s/a.m3u8?x=1&y=2', ch, { mode: 'raw', gunzip: '' }).split('?')[1]);
  assert.deepEqual([...p], [['url', 'http://s/a.m3u8?x=1&y=2'], ['ua', 'VLC/3 (x)'], ['ref', 'http://r/a b'], ['mode', 'raw']]);
  assert.equal(probeUrl('http://s/1.ts', null), '/probe?url=http%3A%2F%2Fs%2F1.ts');
  assert.ok(proxyUrl('http://s/1.ts').startsWith('/proxy?url='));
});

test("a radio station's song is asked for with the channel's headers, over HTTP only", () => {
  const rows = [
    [{ url: 'http://radyo.example/;stream.mp3' }, true, '/nowplaying?url=http%3A%2F%2Fradyo.example%2F%3Bstream.mp3'],
    [{ url: 'https://r.example/canli', ua: 'Radyo/1', ref: 'https://r.example/' }, true,
      '/nowplaying?url=https%3A%2F%2Fr.example%2Fcanli&ua=Radyo%2F1&ref=https%3A%2F%2Fr.example%2F'],
    [{ url: 'udp://@239.1.1.7:1234' }, false, null],
    [{ url: 'rtmp://r.example/live' }, false, null],
    [null, false, null],
  ];
  for (const [ch, ok, address] of rows) {
    assert.equal(askable(ch), ok, JSON.stringify(ch));
    if (address) assert.equal(nowPlayingUrl(ch), address);
  }
});

test('device kinds from User-Agents', () => {
  const cases = [
    ['Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36', 'tv'],
    ['Mozilla/5.0 (Linux; Android 9; AFTMM Build/PS7233) AppleWebKit/537.36', 'tv'],
    ['Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 CrKey/1.56.500000', 'tv'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15', 'tablet'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36', 'phone'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', 'desktop'],
  ];
  for (const [ua, want] of cases) assert.equal(deviceKind(ua), want, ua);
});

test('the pairing page carries the current shared.js', () => {
  const page = fs.readFileSync(PAGE, 'utf8');
  assert.equal(page, inlineShared(page, fs.readFileSync(SHARED, 'utf8')), 'run scripts/web-deps to update web/pair.html');
});

test('MPEG-TS audio choice: the PMT names only the chosen audio stream, whatever the chunk sizes', () => {
  const ts = new Uint8Array(fs.readFileSync(path.join(import.meta.dirname, '..', 'fixtures', 'media', 'two-audio.ts')));
  for (const [chunk, choice, streamsAfter] of [[5000, 0x102, null], [188 * 3 + 7, 0x101, null], [65536, 0, [0x101, 0x102]]]) {
    let seen = null;
    const filter = new AudioChoiceFilter({ choice: () => choice, onStreams: (s) => (seen = s) });
    const parts = [];
    for (let i = 0; i < ts.length; i += chunk) parts.push(filter.push(ts.slice(i, i + chunk)));
    const rest = filter.flush();
    if (rest) parts.push(rest);
    const out = Buffer.concat(parts.map((p) => Buffer.from(p)));
    assert.equal(out.length, ts.length, `chunk ${chunk}: nothing lost`);
    assert.deepEqual(seen, [{ pid: 0x101, lang: 'tur' }, { pid: 0x102, lang: 'eng' }]);
    // read again: the PMT now offers one audio stream (no report), and its CRC holds
    let again = null;
    new AudioChoiceFilter({ onStreams: (s) => (again = s) }).push(new Uint8Array(out));
    assert.deepEqual(again && again.map((s) => s.pid), streamsAfter, `chunk ${chunk}, choice ${choice}`);
    for (let at = 0; at < out.length; at += 188) {
      if ((((out[at + 1] & 0x1f) << 8) | out[at + 2]) !== 0x1000 || !(out[at + 1] & 0x40)) continue;
      const s = at + 5 + out[at + 4];
      const end = s + 3 + (((out[s + 1] & 0x0f) << 8) | out[s + 2]);
      assert.equal(crc32mpeg(out, s, end), 0, 'a valid PMT section');
    }
  }
});

test('MPEG-TS audio choice: a PMT over several packets (many languages) is read and rewritten', () => {
  const LANGS = ['tur', 'eng', 'deu', 'fra', 'ara', 'rus', 'ita', 'spa', 'nld', 'pol', 'ell', 'bul', 'ron', 'kur'];
  const body = [0, 1, 0xc1, 0, 0, 0xe1, 0x00, 0xf0, 40, ...new Array(40).fill(0x20), 0x1b, 0xe1, 0x00, 0xf0, 0x00,
    ...LANGS.flatMap((l, i) => [0x0f, 0xe1, 0x01 + i, 0xf0, 6, 0x0a, 4, ...[...l].map((c) => c.charCodeAt(0)), 0])];
  const section = [0x02, 0xb0 | ((body.length + 4) >> 8), (body.length + 4) & 0xff, ...body];
  const crc = crc32mpeg(Uint8Array.from(section), 0, section.length);
  section.push(crc >>> 24, (crc >>> 16) & 0xff, (crc >>> 8) & 0xff, crc & 0xff);
  assert.ok(section.length > 183 + 20, 'two packets');
  const packet = (pid, start, payload) => {
    const p = new Uint8Array(188).fill(0xff);
    p.set([0x47, (start ? 0x40 : 0) | (pid >> 8), pid & 0xff, 0x10, ...payload], 0);
    return p;
  };
  const patSection = [0x00, 0xb0, 13, 0, 1, 0xc1, 0, 0, 0, 1, 0xf0, 0x00];
  const patCrc = crc32mpeg(Uint8Array.from(patSection), 0, patSection.length);
  const stream = Buffer.concat([
    packet(0, true, [0, ...patSection, patCrc >>> 24, (patCrc >>> 16) & 0xff, (patCrc >>> 8) & 0xff, patCrc & 0xff]),
    packet(0x1000, true, [0, ...section.slice(0, 183)]),
    packet(0x100, false, [1, 2, 3]), // the picture's packet between the PMT's two
    packet(0x1000, false, section.slice(183)),
    packet(0x101, false, [4, 5, 6]),
  ]);
  const read = (bytes, choice, chunk) => {
    const told = { streams: null, program: null };
    const filter = new AudioChoiceFilter({ choice: () => choice, onStreams: (x) => (told.streams = x), onProgram: (x) => (told.program = x) });
    const parts = [];
    for (let i = 0; i < bytes.length; i += chunk) parts.push(filter.push(new Uint8Array(bytes.subarray(i, i + chunk))));
    parts.push(filter.flush() || new Uint8Array(0));
    return { out: Buffer.concat(parts.map((p) => Buffer.from(p))), ...told };
  };
  for (const chunk of [stream.length, 188, 100]) {
    const plain = read(stream, 0, chunk);
    assert.ok(plain.out.equals(stream), `in pieces of ${chunk}: passed on as it came`);
    assert.deepEqual(plain.program, { video: true, audio: LANGS.length });
    assert.deepEqual(plain.streams, LANGS.map((lang, i) => ({ pid: 0x101 + i, lang })));
    // the Kurdish sound chosen: the PMT names it alone, in the same packets, and reads back
    const chosen = read(stream, 0x101 + 13, chunk);
    assert.equal(chosen.out.length, stream.length);
    assert.ok(chosen.out.subarray(188 * 2, 188 * 3).equals(stream.subarray(188 * 2, 188 * 3)), 'other packets untouched');
    const again = read(chosen.out, 0, 188);
    assert.deepEqual(again.program, { video: true, audio: 1 });
    assert.equal(again.streams, null);
    const s = 188 + 5;
    assert.equal(crc32mpeg(chosen.out, s, s + 3 + (((chosen.out[s + 1] & 0x0f) << 8) | chosen.out[s + 2])), 0, 'a valid section');
  }
});

test('MPEG-TS program: a picture or radio, and the layer of MPEG audio, from the first PMT and PES', () => {
  // a PAT naming the PMT at 0x1000, a PMT naming streams of the given types ([type,
  // descriptor tag] for private PES) at PIDs 0x101.., and the first packet of a PES
  // packet on every stream whose frames begin with the two bytes `frame`, each in one packet
  const packet = (pid, payload) => {
    const p = new Uint8Array(188).fill(0xff);
    p.set([0x47, 0x40 | (pid >> 8), pid & 0xff, 0x10, ...payload], 0);
    return p;
  };
  const psi = (pid, tableId, body) => {
    const section = [tableId, 0xb0 | ((body.length + 4) >> 8), (body.length + 4) & 0xff, ...body];
    const crc = crc32mpeg(Uint8Array.from(section), 0, section.length);
    return packet(pid, [0x00, ...section, crc >>> 24, (crc >>> 16) & 0xff, (crc >>> 8) & 0xff, crc & 0xff]);
  };
  const pat = psi(0, 0x00, [0, 1, 0xc1, 0, 0, 0, 1, 0xf0, 0x00]);
  const pmt = (streams) => psi(0x1000, 0x02, [0, 1, 0xc1, 0, 0, 0xe1, 0x00, 0xf0, 0x00,
    ...streams.flatMap(([type, tag], i) => [type, 0xe1, 0x01 + i, 0xf0, tag ? 2 : 0, ...(tag ? [tag, 0] : [])])]);
  const pes = (pid, frame) => packet(pid, [0x00, 0x00, 0x01, 0xc0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01, ...frame, 0x90, 0x64]);
  const LAYER_1 = [0xff, 0xff], LAYER_2 = [0xff, 0xfd], LAYER_3 = [0xff, 0xfb];
  const cases = [
    // name, streams, program, first frame bytes, layers told, chosen PID
    ['H.264 and AAC', [[0x1b], [0x0f]], { video: true, audio: 1 }, LAYER_2, []],
    ['MPEG-2 and MP2 (DVB)', [[0x02], [0x04]], { video: true, audio: 1 }, LAYER_2, [2]],
    ['H.264 and MP3', [[0x1b], [0x03]], { video: true, audio: 1 }, LAYER_3, [3]],
    ['HEVC and AC-3 in private PES', [[0x24], [0x06, 0x6a]], { video: true, audio: 1 }, LAYER_2, []],
    ['radio: AAC alone', [[0x0f]], { video: false, audio: 1 }, LAYER_2, []],
    ['radio: Layer I alone', [[0x03]], { video: false, audio: 1 }, LAYER_1, [1]],
    ['radio: MP2 and an AC-3 in private PES', [[0x03], [0x06, 0x6a]], { video: false, audio: 2 }, LAYER_2, [2]],
    ['MP2 and AAC, the AAC chosen', [[0x03], [0x0f]], { video: false, audio: 2 }, LAYER_2, [], 0x102],
    ['private data alone', [[0x06]], { video: false, audio: 0 }, LAYER_2, []],
  ];
  for (const [name, streams, program, frame, layers, chosen = 0] of cases) {
    const seen = [];
    const told = [];
    const filter = new AudioChoiceFilter({ choice: () => chosen, onProgram: (p) => seen.push(p), onMpegAudio: (l) => told.push(l) });
    for (const p of [pat, pmt(streams), ...streams.map((_s, i) => pes(0x101 + i, frame)), pmt(streams), pes(0x101, LAYER_1)]) filter.push(p);
    assert.deepEqual(seen, [program], name);
    assert.deepEqual(told, layers, name);
  }
  // the committed two-audio fixture: a picture and two sounds, AAC; also joined in the
  // middle of a packet and read in small pieces, where it starts at its first whole packet
  const ts = new Uint8Array(fs.readFileSync(path.join(import.meta.dirname, '..', 'fixtures', 'media', 'two-audio.ts')));
  for (const [from, chunk] of [[0, ts.length], [1000, 100], [188 * 40 + 77, 4096]]) {
    const seen = [];
    const told = [];
    const filter = new AudioChoiceFilter({ onProgram: (p) => seen.push(p), onMpegAudio: (l) => told.push(l) });
    const parts = [];
    for (let i = from; i < ts.length; i += chunk) parts.push(filter.push(ts.slice(i, Math.min(ts.length, i + chunk))));
    parts.push(filter.flush() || new Uint8Array(0));
    const out = Buffer.concat(parts.map((p) => Buffer.from(p)));
    const first = Math.ceil(from / 188) * 188;
    assert.ok(out.equals(Buffer.from(ts.subarray(first))), `from ${from}: the whole packets, in place`);
    assert.deepEqual(seen, [{ video: true, audio: 2 }], `from ${from}`);
    assert.deepEqual(told, []);
  }
  // cut in the middle of a packet (a source switched over): the broken packet goes, the
  // packets after it come whole and the filter stays on, in any pieces
  const cut = 188 * 60;
  const broken = Buffer.concat([Buffer.from(ts.subarray(0, cut)), Buffer.from(ts.subarray(cut + 1000, cut + 1100)), Buffer.from(ts.subarray(cut))]);
  for (const chunk of [broken.length, 4096, 100, 188]) {
    const seen = [];
    const filter = new AudioChoiceFilter({ onProgram: (p) => seen.push(p) });
    const parts = [];
    for (let i = 0; i < broken.length; i += chunk) parts.push(filter.push(new Uint8Array(broken.subarray(i, i + chunk))));
    parts.push(filter.flush() || new Uint8Array(0));
    const out = Buffer.concat(parts.map((p) => Buffer.from(p)));
    assert.ok(out.equals(Buffer.from(ts)), `in pieces of ${chunk}: ${out.length} of ${ts.length}`);
    assert.equal(filter.off, false);
    assert.deepEqual(seen, [{ video: true, audio: 2 }]);
  }
  // not MPEG-TS: held only until it is clearly not, then passed on as it came
  const noise = new Uint8Array(70000).fill(0x47);
  for (let i = 1; i < noise.length; i += 3) noise[i] = 0;
  const other = new AudioChoiceFilter();
  const a = other.push(noise.slice(0, 60000));
  const b = other.push(noise.slice(60000));
  assert.equal(a.length, 0);
  assert.ok(Buffer.from(b).equals(Buffer.from(noise)) && other.off);
});

/* ---------- MPEG-TS times: packets written and read back ---------- */

const S = 90000;
const WRAP = 2 ** 33;
const V = 0x100, A = 0x101, P = 0x1ff;
// 33-bit times as PES headers and PCR write them
const put = (p, i, prefix, v) => p.set([(prefix << 4) | ((Math.floor(v / 2 ** 30) & 7) << 1) | 1, Math.floor(v / 2 ** 22) & 0xff,
  ((Math.floor(v / 2 ** 15) & 0x7f) << 1) | 1, Math.floor(v / 2 ** 7) & 0xff, ((v % 128) << 1) | 1], i);
const get = (p, i) => ((p[i] >> 1) & 7) * 2 ** 30 + p[i + 1] * 2 ** 22 + (p[i + 2] >> 1) * 2 ** 15 + p[i + 3] * 2 ** 7 + (p[i + 4] >> 1);
/** A packet: PCR in its adaptation field and/or the start of a PES packet with PTS (and DTS). */
const timedPacket = ({ pid, pts = null, dts = null, pcr = null }) => {
  const p = new Uint8Array(188).fill(0xff);
  p.set([0x47, (pts !== null ? 0x40 : 0) | (pid >> 8), pid & 0xff, pcr !== null ? 0x30 : 0x10], 0);
  let i = 4;
  if (pcr !== null) {
    p.set([7, 0x10, Math.floor(pcr / 2 ** 25) & 0xff, Math.floor(pcr / 2 ** 17) & 0xff, Math.floor(pcr / 2 ** 9) & 0xff, Math.floor(pcr / 2) & 0xff, ((pcr % 2) << 7) | 0x7e, 0], i);
    i += 8;
  }
  if (pts !== null) {
    p.set([0, 0, 1, 0xe0, 0, 0, 0x80, dts !== null ? 0xc0 : 0x80, dts !== null ? 10 : 5], i);
    put(p, i + 9, dts !== null ? 3 : 2, pts);
    if (dts !== null) put(p, i + 14, 1, dts);
  }
  return p;
};
/** The times a packet written by timedPacket() carries. */
const readTimes = (p) => {
  const pcr = p[3] & 0x20 ? p[6] * 2 ** 25 + p[7] * 2 ** 17 + p[8] * 2 ** 9 + p[9] * 2 + (p[10] >> 7) : null;
  const i = p[3] & 0x20 ? 12 : 4;
  const pts = p[1] & 0x40 ? get(p, i + 9) : null;
  const dts = p[1] & 0x40 && p[i + 7] === 0xc0 ? get(p, i + 14) : null;
  return { pts, dts, pcr };
};
/** The packets one after another. */
const packets = (list) => {
  const bytes = new Uint8Array(188 * list.length);
  list.forEach((p, i) => bytes.set(timedPacket(p), i * 188));
  return bytes;
};
/** Checks the times of the packets `list` written to `bytes`: as they went in, or as `want` says. */
const assertTimes = (bytes, list, want, name) => list.forEach((p, i) => {
  const expected = { pts: p.pts ?? null, dts: p.dts ?? null, pcr: p.pcr ?? null, ...(want[i] || {}) };
  assert.deepEqual(readTimes(bytes.subarray(i * 188, (i + 1) * 188)), expected, `${name}: packet ${i}`);
});

test('MPEG-TS clock: a jump becomes one offset that every stream of the program takes', () => {
  const cases = [
    // name, packets in, the times they come out with (null: as they went in)
    ['a steady clock passes', [{ pid: V, pts: 10 * S, pcr: 9 * S }, { pid: A, pts: 10 * S }, { pid: V, pts: 10 * S + 3600 }, { pid: A, pts: 10 * S + 1920 }], [null, null, null, null]],
    ['a clock that starts again goes on where it was due; the sound keeps its old packets and then takes the same offset',
      [{ pid: V, pts: 100 * S }, { pid: A, pts: 100 * S }, { pid: V, pts: 100 * S + 3600, pcr: 99 * S }, { pid: V, pts: 2 * S, pcr: S },
        { pid: A, pts: 100 * S + 1920 }, { pid: A, pts: 2 * S }, { pid: V, pts: 2 * S + 3600, dts: 2 * S }],
      [null, null, null, { pts: 100 * S + 7200, pcr: 99 * S + 7200 }, null, { pts: 100 * S + 7200 }, { pts: 100 * S + 10800, dts: 100 * S + 7200 }]],
    ['a leap of an hour is taken out', [{ pid: V, pts: 5 * S }, { pid: V, pts: 5 * S + 3600 }, { pid: V, pts: 3605 * S + 3600 }], [null, null, { pts: 5 * S + 7200 }]],
    ['a gap of 5 s is kept (the source was silent)', [{ pid: V, pts: 5 * S }, { pid: V, pts: 10 * S }], [null, null]],
    ['the 33-bit wrap is no jump', [{ pid: V, pts: WRAP - 3600 }, { pid: V, pts: 0 }, { pid: V, pts: 3600 }], [null, null, null]],
    ['pictures out of order by less than a second are no jump', [{ pid: V, pts: 10 * S }, { pid: V, pts: 10 * S - 10000 }], [null, null]],
    ['a PID of PCR alone follows its own clock', [{ pid: P, pcr: 50 * S }, { pid: P, pcr: 50 * S + 2700 }, { pid: P, pcr: 3 * S }], [null, null, { pcr: 50 * S + 5400 }]],
  ];
  for (const [name, list, want] of cases) {
    const bytes = packets(list);
    new ClockLine().place(bytes);
    assertTimes(bytes, list, want, name);
  }
  // a stream that is not MPEG-TS is left alone
  const text = new TextEncoder().encode('x'.repeat(400));
  assert.deepEqual(new ClockLine().place(text.slice()), text);
});

test('HLS segments: a clock that jumps without a discontinuity tag is put back where the playlist places it', () => {
  // a segment: its timeline (rendition and discontinuity), its place in the playlist (s),
  // its packets, the times they come out with (null: as they went in), and whether its
  // place is known or a guess
  const seg = (timeline, start, list, want = [], known = true) => ({ timeline, start, list, want, known });
  const cases = [
    ['segments on their places pass as they are', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S, pcr: 9 * S }, { pid: A, pts: 10 * S }]),
      seg('main 0', 2, [{ pid: V, pts: 12 * S }]),
      seg('main 0', 4, [{ pid: V, pts: 14 * S }])]],
    ['a clock that goes back 6 s is moved to its place; the segments after it take the same offset', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('main 0', 2, [{ pid: V, pts: 12 * S }]),
      seg('main 0', 4, [{ pid: V, pts: 14 * S }]),
      seg('main 0', 6, [{ pid: V, pts: 10 * S + 3600, dts: 10 * S, pcr: 10 * S - 900 }, { pid: A, pts: 10 * S }],
        [{ pts: 16 * S + 3600, dts: 16 * S, pcr: 16 * S - 900 }, { pts: 16 * S }]),
      seg('main 0', 8, [{ pid: V, pts: 12 * S }], [{ pts: 18 * S }])]],
    ['a segment read again after a quality switch, and segments after a seek back, keep their places', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('main 0', 2, [{ pid: V, pts: 4 * S }], [{ pts: 12 * S }]),
      seg('main 0', 2, [{ pid: V, pts: 4 * S }], [{ pts: 12 * S }]),
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('main 0', 4, [{ pid: V, pts: 6 * S }], [{ pts: 14 * S }])]],
    ['a jump inside a segment is followed from its first packet', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }, { pid: V, pts: 10 * S + 3600 }, { pid: V, pts: 3 * S }], [null, null, { pts: 10 * S + 7200 }])]],
    ['less than a second from the place (rounded durations, sound ahead of the picture) is kept', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('main 0', 2, [{ pid: A, pts: 12 * S - 80000 }]),
      seg('main 0', 4, [{ pid: V, pts: 14 * S + 80000 }])]],
    ['a leap of an hour is taken out', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('main 0', 2, [{ pid: V, pts: 3612 * S }], [{ pts: 12 * S }])]],
    ['the 33-bit wrap is no jump', [
      seg('main 0', 0, [{ pid: V, pts: WRAP - S }]),
      seg('main 0', 2, [{ pid: V, pts: S }])]],
    ['the first segment ties the timeline even on a guessed place; a guessed place later keeps the newest offset', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }], [], false),
      seg('main 0', 2, [{ pid: V, pts: 4 * S }], [{ pts: 12 * S }]),
      seg('main 0', 40, [{ pid: V, pts: 6 * S }], [{ pts: 14 * S }], false),
      seg('main 0', 6, [{ pid: V, pts: 8 * S }], [{ pts: 16 * S }])]],
    ['each rendition and each discontinuity keeps its own timeline', [
      seg('main 0', 0, [{ pid: V, pts: 10 * S }]),
      seg('audio 0', 0, [{ pid: A, pts: 500 * S }]),
      seg('main 1', 6, [{ pid: V, pts: 100 * S }]),
      seg('main 1', 8, [{ pid: V, pts: 102 * S }]),
      seg('audio 0', 2, [{ pid: A, pts: 502 * S }])]],
  ];
  for (const [name, segments] of cases) {
    const clock = new SegmentClock();
    segments.forEach(({ timeline, start, list, want, known }, n) => {
      const bytes = packets(list);
      assert.equal(clock.place(bytes, timeline, start, known), bytes, `${name}, segment ${n}: rewritten in place`);
      assertTimes(bytes, list, want, `${name}, segment ${n}`);
    });
  }
  // what has no PES time is left alone and ties no timeline
  const text = new TextEncoder().encode('x'.repeat(400));
  const clock = new SegmentClock();
  assert.deepEqual(clock.place(text.slice(), 'main 0', 0), text);
  const later = [{ pid: V, pts: 50 * S }];
  const bytes = packets(later);
  clock.place(bytes, 'main 0', 2);
  assertTimes(bytes, later, [], 'the first segment with times after text');
  // the time a segment starts at: the first PES packet's DTS, else its PTS
  for (const [name, data, want] of [
    ['a PCR, then a picture with DTS', packets([{ pid: P, pcr: 5 * S }, { pid: V, pts: 7 * S, dts: 6 * S }, { pid: A, pts: 4 * S }]), 6 * S],
    ['sound with a PTS', packets([{ pid: A, pts: 8 * S }]), 8 * S],
    ['PCR alone', packets([{ pid: P, pcr: 5 * S }]), NaN],
    ['not MPEG-TS', text, NaN],
  ]) assert.equal(firstTime(data), want, name);
});

test('multicast addresses through the network proxy, and addresses that cannot play', () => {
  const P = 'http://192.168.1.1:4022';
  const cases = [
    // address, proxy, the address played, the problem (a pattern, or '' for none)
    ['udp://@239.1.1.1:1234', P, `${P}/udp/239.1.1.1:1234`, ''],
    ['UDP://239.1.1.1:1234', `${P}/`, `${P}/udp/239.1.1.1:1234`, ''],
    ['rtp://@232.0.0.9:5000', P, `${P}/rtp/232.0.0.9:5000`, ''],
    ['udp://10.0.0.1@232.1.1.1:1234', P, `${P}/udp/232.1.1.1:1234`, ''], // source-specific: the group
    [' udp://@239.1.1.1:1234/ ', P, `${P}/udp/239.1.1.1:1234`, ''],
    ['udp://@239.1.1.1:1234', '', 'udp://@239.1.1.1:1234', /udpxy/],
    ['udp://@239.1.1.1:1234', 'ftp://r:1', 'udp://@239.1.1.1:1234', /udpxy/],
    ['udp://@239.1.1.1', P, 'udp://@239.1.1.1', /\(UDP\) oynatılamıyor/], // no port: not a group address
    ['http://s/a.m3u8', P, 'http://s/a.m3u8', ''],
    ['https://s/a.ts', '', 'https://s/a.ts', ''],
    ['rtmp://s/live/x', P, 'rtmp://s/live/x', /\(RTMP\) oynatılamıyor/],
    ['rtsp://cam/x', '', 'rtsp://cam/x', /\(RTSP\)/],
    ['mms://s/x', '', 'mms://s/x', /\(MMS\)/],
    ['yayin/kanal.ts', '', 'yayin/kanal.ts', ''], // the relay names what it cannot read
  ];
  for (const [url, proxy, played, problem] of cases) {
    assert.equal(streamAddress(url, proxy), played, `${url} via ${proxy}`);
    if (problem) assert.match(addressProblem(url, proxy), problem, url);
    else assert.equal(addressProblem(url, proxy), '', url);
  }
  for (const [proxy, ok] of [[P, true], [`${P}/`, true], ['https://r', true], ['http://r/yol/', true], ['http://r?x=1', false], ['r:4022', false], ['', false]]) {
    assert.equal(isProxyAddress(proxy), ok, proxy);
  }
});

test('source kinds from bytes, type and address', () => {
  const bytes = (text) => new TextEncoder().encode(text);
  const ts = new Uint8Array(400);
  ts[0] = 0x47;
  ts[188] = 0x47;
  const cases = [
    [bytes('#EXTM3U\n#EXTINF:2,\nseg.ts\n'), 'text/html', '/x', 'hls'],
    [ts, 'text/html', '/x', 'ts'],
    [bytes('<!DOCTYPE html><html>'), 'application/octet-stream', '/a.m3u8', 'html'],
    [bytes('\n  <html lang="tr">'), '', '/live', 'html'],
    [bytes('FLV\x01'), '', '/x', 'flv'],
    [bytes('????'), 'video/mp2t', '/x', 'ts'],
    [bytes('????'), 'application/vnd.apple.mpegurl', '/x', 'hls'],
    [bytes('????'), '', '/x', 'unknown'],
  ];
  for (const [b, type, url, want] of cases) assert.equal(detectKind(b, type, url), want, `${type} ${url}`);
  assert.deepEqual(['http://h/a.m3u8?x=1', 'http://h/b.TS', 'http://h/c.php', 'http://h/d'].map(kindFromAddress), ['hls', 'ts', '', '']);
  assert.equal(isStreamPlaylist('#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n'), true);
  assert.equal(isStreamPlaylist('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n'), true);
  assert.equal(isStreamPlaylist('#EXTM3U\n#EXTINF:-1,Kanal\nhttp://s/a.m3u8\n'), false);
});

test('#EXTHTTP headers, channel numbers and kind hints from the list', () => {
  const { channels } = parseM3U([
    '#EXTM3U',
    '#EXTINF:-1 tvg-chno="012",A',
    '#EXTHTTP:{"User-Agent":"UA/1","Referer":"http://r/","Origin":"http://o","Cookie":"x"}',
    'http://s/a',
    '#KODIPROP:inputstream.adaptive.manifest_type=hls',
    '#EXTINF:-1 tvg-chno="x",B',
    'http://s/b',
    '#EXTINF:-1,C',
    '#EXTHTTP:not json',
    'http://s/c',
  ].join('\n'));
  assert.deepEqual(channels.map((c) => [c.ua, c.ref, c.origin, c.chno, c.kind]), [
    ['UA/1', 'http://r/', 'http://o', '12', undefined],
    ['', '', '', undefined, 'hls'],
    ['', '', '', undefined, undefined],
  ]);
});

test('a start held with its media buffered, against one that waits for its source', () => {
  const video = (t, ranges, { paused = false, ended = false } = {}) => ({
    currentTime: t, paused, ended,
    buffered: { length: ranges.length, start: (i) => ranges[i][0], end: (i) => ranges[i][1] },
  });
  const cases = [
    ['nothing buffered', video(0, []), false],
    ['everything buffered, the clock nudged past its start', video(0.123, [[0.023, 24.033]]), true],
    ['exactly two seconds ahead', video(1, [[0, 3]]), true],
    ['less than two seconds ahead', video(1, [[0, 2.5]]), false],
    ['the first range behind, the clock in the second', video(10, [[0, 4], [9.8, 20]]), true],
    ['the clock in a gap well before the media', video(0, [[3, 20]]), false],
    ['the range starts just after the clock', video(0, [[0.4, 5]]), true],
    ['paused (autoplay refused, or by the user)', video(0, [[0, 24]], { paused: true }), false],
    ['ended', video(24, [[0, 24]], { ended: true }), false],
  ];
  for (const [what, v, want] of cases) assert.equal(heldWithMedia(v), want, what);
});

test('list text in the character sets lists come in', () => {
  const bytes = (...parts) => new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p, 'latin1')] : p)));
  const utf8 = (t) => new TextEncoder().encode(t);
  const cases = [
    ['UTF-8', utf8('#EXTINF:-1,Şanlıurfa TV'), '', '#EXTINF:-1,Şanlıurfa TV'],
    ['UTF-8 with a byte-order mark', bytes([0xef, 0xbb, 0xbf], 'Kanal'), '', 'Kanal'],
    ['UTF-16 LE with its mark', bytes([0xff, 0xfe, 0x5e, 0x01, 0x31, 0x01]), '', 'Şı'],
    ['UTF-16 BE with its mark', bytes([0xfe, 0xff, 0x01, 0x5e, 0x01, 0x31]), '', 'Şı'],
    ['Windows-1254, no charset given', bytes('Kanal ', [0xde, 0xfd, 0xf0, 0xdd, 0x80]), 'audio/x-mpegurl', 'Kanal Şığİ€'],
    ['ISO-8859-9 letters read the same', bytes([0xc7, 0xe7, 0xd0, 0xf6, 0xfc]), '', 'ÇçĞöü'],
    ['the charset the server names', bytes([0xc1, 0xc2]), 'text/plain; charset=KOI8-R', 'аб'],
    ['a quoted charset', bytes([0xe9]), 'text/plain; charset="iso-8859-1"', 'é'],
    ['a wrong charset does not spoil valid UTF-8', utf8('Çağrı'), 'text/plain; charset=ISO-8859-1', 'Çağrı'],
    ['a charset the browser does not know', bytes([0xfe]), 'text/plain; charset=x-yok', 'ş'],
    ['UTF-8 named but broken', bytes([0xfd, 0x20]), 'text/plain; charset=utf-8', 'ı '],
  ];
  for (const [what, b, type, want] of cases) assert.equal(decodeText(b, type), want, what);
});

test('films: which channels are films, the film conversion\'s address and what its reply says', () => {
  for (const [what, ch, want] of [
    ['marked as a film by its list', { vod: true, kind: 'hls' }, true],
    ['a Matroska file', { kind: 'mkv' }, true],
    ['an MP4 file', { kind: 'mp4' }, true],
    ['a length seen while playing', { kind: 'unknown', duration: 5400.12 }, true],
    ['a live stream in the element', { kind: 'unknown', duration: Infinity }, false],
    ['no length known yet', { kind: 'audio', duration: NaN }, false],
    ['HLS', { kind: 'hls' }, false],
    ['MPEG-TS', { kind: 'ts' }, false],
  ]) assert.equal(isFilm(ch), want, what);

  const ch = { ua: 'UA/1', ref: 'http://r/' };
  assert.equal(transcodeUrl('http://s/f.mkv', ch, { film: true }), '/transcode?url=http%3A%2F%2Fs%2Ff.mkv&ua=UA%2F1&ref=http%3A%2F%2Fr%2F&to=mp4');
  assert.equal(transcodeUrl('http://s/k.ts', ch), '/transcode?url=http%3A%2F%2Fs%2Fk.ts&ua=UA%2F1&ref=http%3A%2F%2Fr%2F');
  for (const [start, want] of [[0, '0.000'], [20, '20.000'], [5399.87654, '5399.877'], [-1, '0.000']]) {
    assert.equal(startAddress('/transcode?url=x&to=mp4', start), `/transcode?url=x&to=mp4&start=${want}`, String(start));
  }

  for (const [what, headers, want] of [
    ['length and both codecs', { 'X-Tevke-Duration': '5400.120', 'X-Tevke-Codecs': 'avc1.64001F, mp4a.40.2' }, { duration: 5400.12, codecs: ['avc1.64001F', 'mp4a.40.2'] }],
    ['sound alone, no length', { 'X-Tevke-Codecs': 'mp4a.40.2' }, { duration: NaN, codecs: ['mp4a.40.2'] }],
    ['neither', {}, { duration: NaN, codecs: [] }],
    ['a length that is none', { 'X-Tevke-Duration': '0', 'X-Tevke-Codecs': ',' }, { duration: NaN, codecs: [] }],
    ['a length that is not a number', { 'X-Tevke-Duration': 'yok' }, { duration: NaN, codecs: [] }],
  ]) assert.deepEqual(filmHeaders((name) => headers[name] ?? null), want, what);
  assert.equal(sourceType(['avc1.64001F', 'mp4a.40.2']), 'video/mp4; codecs="avc1.64001F,mp4a.40.2"');
  assert.equal(hasAudio(['avc1.64001F', 'mp4a.40.2']), true);
  assert.equal(hasAudio(['avc1.64001F']), false);
});

// Fragmented MP4 written box by box: an init segment with an H.264 track (version 0
// headers, 90 kHz) and an AAC track (version 1 headers, 48 kHz), then fragments.
function fmp4Stream() {
  const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const u64 = (n) => [...u32(Math.floor(n / 2 ** 32)), ...u32(n % 2 ** 32)];
  const box = (type, ...parts) => {
    const body = parts.flat();
    return [...u32(body.length + 8), ...[...type].map((c) => c.charCodeAt(0)), ...body];
  };
  const zeros = (n) => new Array(n).fill(0);
  const full = (version) => [version, 0, 0, 0];
  const trak = (id, version, scale, handler, entry) => box('trak',
    box('tkhd', full(version), version ? zeros(16) : zeros(8), u32(id), zeros(60)),
    box('mdia',
      box('mdhd', full(version), version ? zeros(16) : zeros(8), u32(scale), version ? zeros(8) : zeros(4), zeros(4)),
      box('hdlr', full(0), zeros(4), [...handler].map((c) => c.charCodeAt(0)), zeros(13)),
      box('minf', box('stbl', box('stsd', full(0), u32(1), entry)))));
  const avc1 = box('avc1', zeros(78), box('avcC', [1, 0x64, 0x00, 0x1f, 0xff]));
  // an ES descriptor with four-byte lengths, as muxers write them; HE-AAC (object type 5)
  const esds = box('esds', full(0), [3, 0x80, 0x80, 0x80, 22, 0, 1, 0], [4, 0x80, 0x80, 0x80, 17, 0x40, 0x15, ...zeros(11)], [5, 0x80, 0x80, 0x80, 2, 5 << 3, 0x10]);
  const mp4a = box('mp4a', zeros(28), esds);
  const init = [...box('ftyp', [...'iso5'].map((c) => c.charCodeAt(0)), zeros(4)),
    ...box('moov', box('mvhd', full(0), zeros(96)), trak(1, 0, 90000, 'vide', avc1), trak(2, 1, 48000, 'soun', mp4a))];
  const traf = (id, version, time) => box('traf', box('tfhd', full(0), u32(id)), box('tfdt', full(version), version ? u64(time) : u32(time)), box('trun', full(0), u32(0)));
  const moof = (...trafs) => box('moof', box('mfhd', full(0), u32(1)), ...trafs);
  const mdat = box('mdat', zeros(300));
  // a media box with a 64-bit size
  const bigMdat = [...u32(1), ...[...'mdat'].map((c) => c.charCodeAt(0)), ...u64(16 + 40), ...zeros(40)];
  return new Uint8Array([
    ...init,
    ...moof(traf(1, 1, 20.04 * 90000), traf(2, 0, 19.98 * 48000)), ...mdat,
    // beyond 32 bits of the 90 kHz clock: 50000 s
    ...moof(traf(1, 1, 50000 * 90000)), ...bigMdat,
    // a track the init segment did not declare: no time
    ...moof(traf(9, 0, 1000)), ...mdat,
  ]);
}

test('fragmented MP4 read in any pieces: codecs, clock rates and the time of each fragment', () => {
  const stream = fmp4Stream();
  const init = readInit(stream);
  assert.deepEqual(init.codecs, ['avc1.64001F', 'mp4a.40.5']);
  assert.deepEqual([...init.timescales], [[1, 90000], [2, 48000]]);
  const want = [{ codecs: ['avc1.64001F', 'mp4a.40.5'] }, { fragment: 19.98 }, { fragment: 50000 }];
  for (const piece of [1, 2, 5, 13, 64, 1000, stream.length]) {
    const reader = new FragmentReader();
    const got = [];
    for (let at = 0; at < stream.length; at += piece) got.push(...reader.push(stream.subarray(at, at + piece)));
    const seen = got.map((e) => (e.init ? { codecs: e.init.codecs } : { fragment: Math.round(e.fragment * 1000) / 1000 }));
    assert.deepEqual(seen, want, `pieces of ${piece} bytes`);
  }
});

test('film feed: where a new conversion starts, what is let go, and gaps stepped over', () => {
  const conv = (from, first, reached, open = true, waiting = 0) => ({ from, first, reached, open, waiting });
  for (const [what, state, want] of [
    ['nothing buffered, nothing coming: from the playhead', { time: 50, ranges: [], duration: 120, request: null }, 50],
    ['the conversion just started there', { time: 50, ranges: [], duration: 120, request: conv(50, NaN, 50) }, NaN],
    ['a seek a little past what the conversion gave waits for it', { time: 55, ranges: [[48, 53]], duration: 120, request: conv(50, 48, 52.5) }, NaN],
    ['a seek far past it', { time: 70, ranges: [[48, 53]], duration: 120, request: conv(50, 48, 52.5) }, 70],
    ['a seek back before its first fragment', { time: 40, ranges: [[48, 53]], duration: 120, request: conv(50, 48, 52.5) }, 40],
    ['a seek to its key frame before its start', { time: 47.8, ranges: [], duration: 120, request: conv(50, 48, 48) }, NaN],
    ['a closed conversion whose media still waits to be appended', { time: 50, ranges: [], duration: 120, request: conv(50, 48, 60, false, 4096) }, NaN],
    ['a closed conversion with nothing waiting', { time: 50, ranges: [], duration: 120, request: conv(50, 48, 60, false) }, 50],
    ['buffered well ahead', { time: 30, ranges: [[0, 60]], duration: 120, request: null }, NaN],
    ['near the end of a stretch that nothing feeds: from its end', { time: 52, ranges: [[0, 60]], duration: 120, request: null }, 60],
    ['... with the conversion elsewhere', { time: 52, ranges: [[0, 60], [100, 110]], duration: 120, request: conv(100, 99, 109) }, 60],
    ['... fed by the conversion', { time: 52, ranges: [[0, 60]], duration: 120, request: conv(0, 0, 59.2) }, NaN],
    ['... the film\'s end', { time: 115, ranges: [[100, 119.8]], duration: 120, request: null }, NaN],
    ['... of unknown length', { time: 52, ranges: [[0, 60]], duration: NaN, request: null }, 60],
    ['the playhead at the film\'s end', { time: 119.8, ranges: [], duration: 120, request: null }, NaN],
  ]) assert.equal(nextStart(state), want, what);

  for (const [what, request, ranges, want] of [
    ['giving what is already buffered well beyond it', conv(10, 9, 12), [[9, 100]], true],
    ['at the edge of what it gave', conv(10, 9, 12), [[9, 13]], false],
    ['closed', conv(10, 9, 12, false), [[9, 100]], false],
    ['nothing given yet', conv(10, NaN, 10), [[0, 100]], false],
  ]) assert.equal(repeats(request, ranges), want, what);

  for (const [what, state, want] of [
    ['nothing far behind', { time: 20, ranges: [[0, 60]] }, []],
    ['less far behind than a step', { time: 35, ranges: [[0, 60]] }, []],
    ['half a minute kept behind', { time: 50, ranges: [[0, 60]] }, [[0, 20]]],
    ['across stretches', { time: 80, ranges: [[0, 20], [40, 100]] }, [[0, 50]]],
    ['room full: five seconds kept, and stretches ahead that nothing plays or feeds', { time: 50, ranges: [[0, 60], [100, 130], [200, 210]], full: true, keep: 5, reached: 205 }, [[0, 45], [100, 130]]],
  ]) assert.deepEqual(trimSpans(state), want, what);

  for (const [what, time, ranges, want] of [
    ['in buffered media', 10, [[0, 20]], NaN],
    ['just before it', 3, [[4, 20]], 4.01],
    ['too far before it', 3, [[8, 20]], NaN],
    ['nothing buffered', 3, [], NaN],
  ]) assert.equal(gapTarget(time, ranges), want, what);
});
