// M3U/M3U8 channel lists: parsing into channel records and writing them back as text.
// Pure functions, no DOM: they run as well in a worker or under node.

import { channelExtensions, extensionAttributes, headerGuides } from './listext.js';
export { nameFromUrl } from './shared.js';

const ATTR = /([A-Za-z0-9_-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s",]+))/g;

/** Folds a text for searching: lower case (Turkish rules), no diacritics, ı → i. */
export function foldText(text) {
  return String(text || '')
    .toLocaleLowerCase('tr')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/ı/g, 'i');
}

/** Attributes of an #EXTINF or #EXTM3U line as a plain object with lower-case keys. */
export function parseAttributes(text) {
  const attrs = {};
  ATTR.lastIndex = 0;
  let m;
  while ((m = ATTR.exec(text)) !== null) {
    const key = m[1].toLowerCase();
    if (!(key in attrs)) attrs[key] = m[2] ?? m[3] ?? m[4];
  }
  return attrs;
}

/**
 * Splits "#EXTINF:-1 a="b,c" d='e,f',Name" into its attribute part and the display name.
 * A single quote opens a value only right after "=", so that an apostrophe in an unquoted
 * value (tvg-name=D'Artagnan) quotes nothing.
 */
export function splitExtinf(rest) {
  let quote = '';
  let last = ''; // the last character outside quotes that is not a blank
  for (let i = 0; i < rest.length; i++) {
    const c = rest[i];
    if (quote) {
      if (c === quote) quote = '';
      continue;
    }
    if (c === '"' || (c === "'" && last === '=')) quote = c;
    else if (c === ',') return [rest.slice(0, i), rest.slice(i + 1).trim()];
    if (c !== ' ' && c !== '\t') last = c;
  }
  return [rest, ''];
}

const ABSOLUTE = /^[a-z][a-z0-9+.-]*:/i;

function resolveUrl(ref, base) {
  if (!base || ABSOLUTE.test(ref)) return ref;
  try {
    return new URL(ref, base).href;
  } catch {
    return ref;
  }
}

// Kodi-style request headers after a "|" in the address: url|User-Agent=x&Referer=y
function splitPipeHeaders(line) {
  const bar = line.indexOf('|');
  if (bar < 0) return [line, null];
  const headers = {};
  for (const part of line.slice(bar + 1).split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    let value = part.slice(eq + 1);
    try { value = decodeURIComponent(value); } catch { /* keep as written */ }
    headers[part.slice(0, eq).trim().toLowerCase()] = value;
  }
  return [line.slice(0, bar), headers];
}

/**
 * Parses M3U text. Returns { channels, epg, epgs } where each channel is
 * { name, url, group, logo, tvgId, tvgName, ua, ref, origin } (empty strings when absent)
 * plus `chno` (tvg-chno) and the extension fields of listext.js when present (tvgShift, catchup...,
 * attrs), epg is the first guide address named in the #EXTM3U header and epgs all of them.
 * `base` resolves relative entries. Never throws; lines it does not understand are skipped.
 */
export function parseM3U(text, base = '') {
  const channels = [];
  let epg = '';
  let epgs = [];
  let header = {};
  let pending = null; // attributes gathered since the last address line
  const fresh = () => ({ name: '', group: '', logo: '', tvgId: '', tvgName: '', chno: '', ua: '', ref: '', origin: '', extgrp: '', kind: '' });
  const src = String(text || '').replace(/^\uFEFF/, '');
  // Lines end with LF or CR LF, or in lists saved on old Macs with a CR alone.
  const lf = src.includes('\n') || !src.includes('\r') ? '\n' : '\r';
  let start = 0;
  const len = src.length;
  while (start < len) {
    let end = src.indexOf(lf, start);
    if (end < 0) end = len;
    let line = src.slice(start, end);
    start = end + 1;
    if (line.endsWith('\r')) line = line.slice(0, -1);
    line = line.trim();
    if (!line) continue;
    if (line.charCodeAt(0) === 35 /* # */) {
      const tagMatch = /^#[A-Za-z0-9-]*/.exec(line);
      const tag = tagMatch[0].toUpperCase();
      let rest = line.slice(tag.length);
      if (rest[0] === ':') rest = rest.slice(1);
      if (tag === '#EXTM3U') {
        header = parseAttributes(rest);
        epgs = headerGuides(header);
        epg = epgs[0] || epg;
      } else if (tag === '#EXTINF') {
        const keep = pending && (pending.ua || pending.ref || pending.origin || pending.kind) ? pending : null;
        pending = fresh();
        if (keep) Object.assign(pending, { ua: keep.ua, ref: keep.ref, origin: keep.origin, kind: keep.kind });
        const [attrPart, name] = splitExtinf(rest);
        const a = parseAttributes(attrPart);
        pending.name = name;
        pending.group = a['group-title'] || '';
        pending.logo = a['tvg-logo'] || a['logo'] || '';
        pending.tvgId = a['tvg-id'] || '';
        pending.tvgName = a['tvg-name'] || '';
        pending.attrs = a;
        pending.chno = /^\d{1,5}$/.test(a['tvg-chno'] || '') ? String(+a['tvg-chno']) : '';
        if (a['http-user-agent'] || a['user-agent']) pending.ua = a['http-user-agent'] || a['user-agent'];
        if (a['http-referrer'] || a['http-referer']) pending.ref = a['http-referrer'] || a['http-referer'];
        if (a['http-origin']) pending.origin = a['http-origin'];
      } else if (tag === '#EXTVLCOPT') {
        pending = pending || fresh();
        const eq = rest.indexOf('=');
        if (eq > 0) {
          const key = rest.slice(0, eq).trim().toLowerCase();
          const value = rest.slice(eq + 1).trim();
          if (key === 'http-user-agent') pending.ua = value;
          else if (key === 'http-referrer' || key === 'http-referer') pending.ref = value;
          else if (key === 'http-origin') pending.origin = value;
        }
      } else if (tag === '#EXTHTTP') {
        // JSON request headers: {"User-Agent": "…", "Referer": "…", "Origin": "…"}
        pending = pending || fresh();
        let headers = null;
        try { headers = JSON.parse(rest); } catch { /* not JSON */ }
        if (headers && typeof headers === 'object') {
          for (const [key, value] of Object.entries(headers)) {
            if (typeof value !== 'string') continue;
            const k = key.toLowerCase();
            if (k === 'user-agent') pending.ua = value;
            else if (k === 'referer' || k === 'referrer') pending.ref = value;
            else if (k === 'origin') pending.origin = value;
          }
        }
      } else if (tag === '#KODIPROP') {
        pending = pending || fresh();
        const m = /^inputstream\.adaptive\.manifest_type\s*=\s*(\w+)/i.exec(rest);
        if (m && m[1].toLowerCase() === 'hls') pending.kind = 'hls';
      } else if (tag === '#EXTGRP') {
        pending = pending || fresh();
        pending.extgrp = rest.trim();
      }
      continue;
    }
    const info = pending || fresh();
    pending = null;
    const [address, headers] = splitPipeHeaders(line);
    const url = resolveUrl(address.trim(), base);
    const ch = {
      name: info.name || info.tvgName || url,
      url,
      group: info.group || info.extgrp || '',
      logo: info.logo ? resolveUrl(info.logo, base) : '',
      tvgId: info.tvgId,
      tvgName: info.tvgName,
      ua: info.ua,
      ref: info.ref,
      origin: info.origin,
      ...channelExtensions(info.attrs || {}, header),
    };
    if (info.chno) ch.chno = info.chno;
    if (info.kind) ch.kind = info.kind;
    if (headers) {
      if (headers['user-agent']) ch.ua = headers['user-agent'];
      if (headers['referer'] || headers['referrer']) ch.ref = headers['referer'] || headers['referrer'];
      if (headers['origin']) ch.origin = headers['origin'];
    }
    channels.push(ch);
  }
  return { channels, epg, epgs };
}

/** True when the text looks like an M3U list at all. */
export function looksLikeM3U(text) {
  return /^\uFEFF?\s*#EXTM3U/.test(String(text || '').slice(0, 64)) || /#EXTINF/i.test(String(text || '').slice(0, 4096));
}

/** True when the text is an HLS stream's own playlist (media or master), not a channel list. */
export function isStreamPlaylist(text) {
  return /^#EXT-X-(TARGETDURATION|STREAM-INF|MEDIA-SEQUENCE|PLAYLIST-TYPE)\b/m.test(String(text || '').slice(0, 65536));
}

function quoteAttr(v) {
  return String(v).replace(/"/g, "'");
}

/** Writes channels back as M3U text that parseM3U reads to the same records. */
export function toM3U(channels, epg = '') {
  const out = [epg ? `#EXTM3U url-tvg="${quoteAttr(epg)}"` : '#EXTM3U'];
  for (const ch of channels) {
    const attrs = [];
    if (ch.tvgId) attrs.push(`tvg-id="${quoteAttr(ch.tvgId)}"`);
    if (ch.tvgName) attrs.push(`tvg-name="${quoteAttr(ch.tvgName)}"`);
    if (ch.logo) attrs.push(`tvg-logo="${quoteAttr(ch.logo)}"`);
    if (ch.group) attrs.push(`group-title="${quoteAttr(ch.group)}"`);
    if (ch.chno) attrs.push(`tvg-chno="${quoteAttr(ch.chno)}"`);
    out.push(`#EXTINF:-1${attrs.length ? ' ' + attrs.join(' ') : ''}${extensionAttributes(ch)},${String(ch.name || '').replace(/[\r\n]+/g, ' ')}`);
    if (ch.ua) out.push(`#EXTVLCOPT:http-user-agent=${ch.ua}`);
    if (ch.ref) out.push(`#EXTVLCOPT:http-referrer=${ch.ref}`);
    if (ch.origin) out.push(`#EXTVLCOPT:http-origin=${ch.origin}`);
    out.push(ch.url);
  }
  return out.join('\n') + '\n';
}
