// Catch-up (watching past programmes): which channels have it, and the address of a past
// programme built from the list's template or from the channel's own address. Pure
// functions, no DOM, so that they run under node as well.

const MODES = new Set(['default', 'append', 'shift', 'flussonic', 'flussonic-hls', 'flussonic-ts', 'fs', 'xc']);
const DAY = 86400;

/** Channel catch-up fields from its #EXTINF attributes and the list header's. */
export function catchupFields(attrs, header = {}) {
  const mode = String(attrs.catchup || attrs['catchup-type'] || header.catchup || header['catchup-type'] || '').toLowerCase();
  const source = attrs['catchup-source'] || header['catchup-source'] || '';
  const daysText = attrs['catchup-days'] || header['catchup-days'] || attrs.timeshift || header.timeshift || '';
  const days = Number.parseFloat(daysText);
  const fields = {};
  if (mode && (MODES.has(mode) || source)) fields.catchup = MODES.has(mode) ? mode : 'default';
  else if (!mode && Number.isFinite(days) && days > 0 && (attrs.timeshift || header.timeshift)) fields.catchup = 'shift';
  if (!fields.catchup) return fields;
  if (source) fields.catchupSource = source;
  fields.catchupDays = Number.isFinite(days) && days > 0 ? days : 7;
  return fields;
}

/** True when the channel can play programmes that started in the past. */
export function hasCatchup(ch) {
  return !!(ch && ch.catchup);
}

/** Whether the programme is in the channel's catch-up window and already started. */
export function catchupPlayable(ch, programme, now = Date.now()) {
  if (!hasCatchup(ch) || !programme) return false;
  const days = ch.catchupDays || 7;
  return programme.start < now && programme.start >= now - days * DAY * 1000;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The strftime-like letters of {utc:...}, {start:...} and {Y}{m}{d}...: UTC fields.
function formatTime(seconds, format) {
  const d = new Date(seconds * 1000);
  const parts = {
    Y: String(d.getUTCFullYear()), y: pad(d.getUTCFullYear() % 100), m: pad(d.getUTCMonth() + 1), d: pad(d.getUTCDate()),
    H: pad(d.getUTCHours()), M: pad(d.getUTCMinutes()), S: pad(d.getUTCSeconds()),
  };
  return format.replace(/[YymdHMS]/g, (c) => parts[c]);
}

/**
 * Fills a catch-up template. `t` holds seconds: { start, end, now }. Returns { url, unknown }
 * where `unknown` lists the placeholders it could not fill (left as written).
 * Forms: {utc} {start} ${start} {end} {utcend} ${end} {lutc} {now} ${now} ${timestamp}
 * {timestamp} {duration} ${duration} {duration:60} {offset} ${offset} {offset:60}
 * {Y} {m} {d} {H} {M} {S} (start, UTC), {utc:Y-m-d:H-M}, {start:...}, {end:...},
 * {utcend:...}, {lutc:...}, {now:...}.
 */
export function expandTemplate(template, t) {
  const start = Math.floor(t.start);
  const end = Math.floor(t.end);
  const now = Math.floor(t.now);
  const value = { utc: start, start, end, utcend: end, lutc: now, now, timestamp: now };
  const unknown = [];
  const url = String(template).replace(/\$?\{([A-Za-z]+)(?::([^}]*))?\}/g, (whole, name, arg) => {
    const key = name.toLowerCase();
    if (arg === undefined && /^[YmdHMS]$/.test(name)) return formatTime(start, name);
    if (key === 'duration' || key === 'offset') {
      const seconds = key === 'duration' ? end - start : now - start;
      const divider = arg === undefined ? 1 : Number(arg);
      if (!Number.isFinite(divider) || divider <= 0) {
        unknown.push(whole);
        return whole;
      }
      return String(Math.floor(seconds / divider));
    }
    if (key in value) return arg === undefined ? String(value[key]) : formatTime(value[key], arg);
    unknown.push(whole);
    return whole;
  });
  return { url, unknown };
}

function appendQuery(url, query) {
  return url + (url.includes('?') ? '&' : '?') + query;
}

// http://host/live/user/pass/123.ts (or http://host/user/pass/123) → its parts
function xtreamParts(url) {
  const m = /^(https?:\/\/[^/]+)\/(?:live\/)?([^/]+)\/([^/]+)\/(\d+)(?:\.[A-Za-z0-9]+)?(?:\?.*)?$/.exec(url);
  return m ? { origin: m[1], user: m[2], pass: m[3], id: m[4] } : null;
}

/** The Xtream archive address of stream `id` at `start` for `minutes`. */
export function xtreamArchiveUrl(origin, user, pass, id, start, minutes) {
  const when = formatTime(start, 'Y-m-d:H-M');
  return `${origin}/timeshift/${encodeURIComponent(user)}/${encodeURIComponent(pass)}/${minutes}/${when}/${id}.ts`;
}

/**
 * The address of a past programme on a channel with catch-up. `programme` has start and
 * stop in milliseconds. Returns { url } or { error } with a Turkish message.
 */
export function catchupUrl(ch, programme, now = Date.now()) {
  if (!hasCatchup(ch)) return { error: 'Bu kanalda geri izleme yok.' };
  const t = { start: programme.start / 1000, end: programme.stop / 1000, now: now / 1000 };
  const mode = ch.catchup;
  let template = ch.catchupSource || '';
  if (mode === 'xc' || (!template && ch.xtream)) {
    const parts = ch.xtream || xtreamParts(ch.url);
    if (!parts) return { error: 'Kanalın adresi bir Xtream Codes adresi değil; geri izleme adresi kurulamadı.' };
    const minutes = Math.max(1, Math.ceil((t.end - t.start) / 60));
    return { url: xtreamArchiveUrl(parts.origin, parts.user, parts.pass, parts.id, t.start, minutes) };
  }
  if (mode === 'shift' && !template) template = appendQuery(ch.url, 'utc={utc}&lutc={lutc}');
  else if (mode.startsWith('flussonic') || mode === 'fs') {
    // Flussonic's own forms: .../mpegts → .../timeshift_abs-START.ts, .../NAME.m3u8 →
    // .../NAME-START-DURATION.m3u8
    if (!template) {
      const ts = /\/mpegts(\?.*)?$/.test(ch.url) || mode === 'flussonic-ts';
      template = ts
        ? ch.url.replace(/\/[^/?]*(\?.*)?$/, '/timeshift_abs-{utc}.ts$1')
        : ch.url.replace(/\/([^/?]+)\.m3u8(\?.*)?$/, '/$1-{utc}-{duration}.m3u8$2');
    }
  } else if (mode === 'append') {
    template = ch.url + template;
  } else if (!template) {
    return { error: 'Geri izleme adresi (catchup-source) verilmemiş.' };
  }
  const { url, unknown } = expandTemplate(template, t);
  if (unknown.length) return { error: `Geri izleme şablonunda bilinmeyen yer tutucu: ${unknown.join(', ')}` };
  if (!/^https?:\/\//i.test(url)) {
    try {
      return { url: new URL(url, ch.url).href };
    } catch {
      return { error: 'Geri izleme adresi geçersiz.' };
    }
  }
  return { url };
}
