// The list extensions in common use beside the basic M3U fields: several guide addresses
// in the header, guide time shifts, catch-up attributes, and every other attribute kept as
// written (channel numbers are the parser's own). Pure functions, used by the list parser
// and writer.

import { catchupFields } from './catchup.js';

// Attributes that the parser maps to fields of its own; all others are kept in `attrs`.
const KNOWN = new Set([
  'tvg-id', 'tvg-name', 'tvg-logo', 'logo', 'group-title', 'http-user-agent', 'user-agent', 'http-referrer',
  'http-referer', 'http-origin', 'tvg-chno', 'channel-number', 'tvg-shift', 'catchup', 'catchup-type',
  'catchup-source', 'catchup-days', 'timeshift',
]);

/** Guide addresses of an #EXTM3U header: x-tvg-url, url-tvg, tvg-url; commas separate several. */
export function headerGuides(header) {
  const out = [];
  for (const key of ['x-tvg-url', 'url-tvg', 'tvg-url']) {
    for (const part of String(header[key] || '').split(',')) {
      const url = part.trim();
      if (url && !out.includes(url)) out.push(url);
    }
  }
  return out;
}

/** The extension fields of one channel from its #EXTINF attributes and the header's. */
export function channelExtensions(attrs, header = {}) {
  const ext = {};
  const shift = Number.parseFloat(attrs['tvg-shift'] ?? header['tvg-shift'] ?? '');
  if (Number.isFinite(shift) && shift !== 0 && Math.abs(shift) <= 24) ext.tvgShift = shift;
  Object.assign(ext, catchupFields(attrs, header));
  const kept = {};
  for (const [k, v] of Object.entries(attrs)) if (!KNOWN.has(k)) kept[k] = v;
  if (Object.keys(kept).length) ext.attrs = kept;
  return ext;
}

const quote = (v) => String(v).replace(/"/g, "'");

/** The attribute text that writes the extension fields back (leading blank included). */
export function extensionAttributes(ch) {
  const out = [];
  if (ch.tvgShift) out.push(`tvg-shift="${ch.tvgShift}"`);
  if (ch.catchup) {
    out.push(`catchup="${quote(ch.catchup)}"`);
    if (ch.catchupSource) out.push(`catchup-source="${quote(ch.catchupSource)}"`);
    if (ch.catchupDays) out.push(`catchup-days="${ch.catchupDays}"`);
  }
  for (const [k, v] of Object.entries(ch.attrs || {})) if (/^[A-Za-z0-9_-]+$/.test(k)) out.push(`${k}="${quote(v)}"`);
  return out.length ? ' ' + out.join(' ') : '';
}

