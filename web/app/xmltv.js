// XMLTV programme guides: a fast scanner for <channel> and <programme> elements, and the
// now/next lookup. Pure functions, no DOM, so that large guides parse without building a tree.

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

export function decodeXml(text) {
  if (text.indexOf('&') < 0 && text.indexOf('<![CDATA[') < 0) return text.trim();
  return text
    .replace(/<!\[CDATA\[([\s\S]*?)\]\]>/g, (_, c) => c.replace(/&/g, '&amp;'))
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) => {
      if (e[0] === '#') {
        const cp = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
        try { return String.fromCodePoint(cp); } catch { return m; }
      }
      return ENTITIES[e.toLowerCase()] ?? m;
    })
    .trim();
}

/** "20240101120000 +0300" (seconds, zone optional) → milliseconds since the epoch, or NaN. */
export function parseXmltvTime(text) {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})?\s*([+-]\d{2}:?\d{2}|Z)?/.exec(String(text || '').trim());
  if (!m) return NaN;
  const utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  if (!m[7] || m[7] === 'Z') return utc;
  const sign = m[7][0] === '-' ? -1 : 1;
  const digits = m[7].replace(/[^0-9]/g, '');
  const offset = (+digits.slice(0, 2) * 60 + +digits.slice(2, 4)) * 60000;
  return utc - sign * offset;
}

function attr(tag, name) {
  const m = new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)')`).exec(tag);
  return m ? decodeXml(m[2] ?? m[3]) : '';
}

function firstChild(body, name) {
  const m = new RegExp(`<${name}(?:\\s[^>]*)?>([\\s\\S]*?)</${name}>`).exec(body);
  return m ? decodeXml(m[1]) : '';
}

/**
 * Parses XMLTV text. Returns { channels: Map(id → {names, icon}), programmes: Map(id →
 * [{start, stop, title, desc}] sorted by start) }. Programmes wholly outside
 * [from, to] (milliseconds) are left out to keep memory small. Never throws.
 */
export function parseXmltv(text, { from = -Infinity, to = Infinity } = {}) {
  const channels = new Map();
  const programmes = new Map();
  const src = String(text || '');
  const chRe = /<channel\s([^>]*)>([\s\S]*?)<\/channel>/g;
  let m;
  while ((m = chRe.exec(src)) !== null) {
    const id = attr(' ' + m[1], 'id');
    if (!id) continue;
    const names = [];
    const nameRe = /<display-name(?:\s[^>]*)?>([\s\S]*?)<\/display-name>/g;
    let n;
    while ((n = nameRe.exec(m[2])) !== null) names.push(decodeXml(n[1]));
    const icon = /<icon\s[^>]*src\s*=\s*"([^"]*)"/.exec(m[2]);
    channels.set(id, { names, icon: icon ? decodeXml(icon[1]) : '' });
  }
  const prRe = /<programme\s([^>]*?)(?:\/>|>([\s\S]*?)<\/programme>)/g;
  while ((m = prRe.exec(src)) !== null) {
    const head = ' ' + m[1];
    const id = attr(head, 'channel');
    const start = parseXmltvTime(attr(head, 'start'));
    let stop = parseXmltvTime(attr(head, 'stop'));
    if (!id || Number.isNaN(start)) continue;
    if (Number.isNaN(stop)) stop = start;
    if (stop < from || start > to) continue;
    const body = m[2] || '';
    const item = { start, stop, title: firstChild(body, 'title'), desc: firstChild(body, 'desc') };
    let list = programmes.get(id);
    if (!list) programmes.set(id, (list = []));
    list.push(item);
  }
  for (const list of programmes.values()) {
    list.sort((a, b) => a.start - b.start);
    // a guide without stop times: each programme lasts until the next one starts
    for (let i = 0; i < list.length - 1; i++) if (list[i].stop <= list[i].start) list[i].stop = list[i + 1].start;
  }
  return { channels, programmes };
}

/** The programme on air at `at` and the one after it, from a list sorted by start. */
export function nowNext(list, at = Date.now()) {
  if (!list || list.length === 0) return { now: null, next: null };
  let lo = 0;
  let hi = list.length - 1;
  let idx = -1; // last programme whose start <= at
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].start <= at) { idx = mid; lo = mid + 1; } else hi = mid - 1;
  }
  const now = idx >= 0 && list[idx].stop > at ? list[idx] : null;
  const next = list[idx + 1] || null;
  return { now, next };
}

/** Text of a time of day as "HH:MM" in the viewer's zone. */
export function clock(ms) {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
