// Requests to the local Tevke server: relay and probe addresses with a channel's headers,
// health and settings, and the pairing calls. Every failure comes back as an Error whose
// message is the Turkish text to show.

export const MESSAGES = {
  offline: 'Tevke sunucusuna ulaşılamadı. Program çalışıyor mu?',
  timeout: 'İstek zaman aşımına uğradı.',
};

/** The query suffix that carries a channel's own request headers. */
export function headerParams(ch, params = new URLSearchParams()) {
  if (ch && ch.ua) params.set('ua', ch.ua);
  if (ch && ch.ref) params.set('ref', ch.ref);
  if (ch && ch.origin) params.set('origin', ch.origin);
  return params;
}

/** A /proxy address for `url` with the channel's headers and extra keys (mode, gunzip). */
export function proxyUrl(url, ch = null, extra = {}) {
  const params = new URLSearchParams({ url });
  headerParams(ch, params);
  for (const [k, v] of Object.entries(extra)) if (v !== undefined && v !== null && v !== '') params.set(k, v);
  return `/proxy?${params}`;
}

/**
 * A /transcode address: the relay converts what the browser cannot decode to H.264 + AAC,
 * in MPEG-TS from the live edge, or for a film (`film`) in fragmented MP4 on the film's
 * own timeline (filmfeed.js adds where it starts).
 */
export function transcodeUrl(url, ch = null, { film = false } = {}) {
  const params = new URLSearchParams({ url });
  headerParams(ch, params);
  if (film) params.set('to', 'mp4');
  return `/transcode?${params}`;
}

export function probeUrl(url, ch = null) {
  const params = new URLSearchParams({ url });
  headerParams(ch, params);
  return `/probe?${params}`;
}

/** fetch with a time limit and an optional outer abort signal. */
export async function fetchWithin(url, { timeout = 20000, signal, ...init } = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(new DOMException('timeout', 'TimeoutError')), timeout);
  const onAbort = () => ctrl.abort(signal.reason);
  if (signal) {
    if (signal.aborted) ctrl.abort(signal.reason);
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  try {
    return await fetch(url, { ...init, signal: ctrl.signal });
  } catch (err) {
    if (signal && signal.aborted) throw err;
    if (ctrl.signal.aborted) throw new Error(MESSAGES.timeout);
    throw new Error(MESSAGES.offline);
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

/** The Turkish message in a failed reply: its JSON `error`, else its plain text, else the status. */
export async function replyError(res) {
  const text = await res.text().catch(() => '');
  try {
    const obj = JSON.parse(text);
    if (obj && typeof obj.error === 'string' && obj.error) return obj.error;
  } catch { /* not JSON */ }
  const plain = text.trim();
  if (plain && plain.length < 300 && !plain.startsWith('<')) return plain;
  return `Kaynak sunucu HTTP ${res.status} döndürdü.`;
}

/**
 * A list's bytes as text: by its byte-order mark; else as UTF-8 when they are valid UTF-8
 * (legacy text with letters outside ASCII almost never is, and a wrong charset in a
 * server's header must not spoil a good list); else in the charset its Content-Type
 * names; else as Windows-1254, in which older Windows editors wrote Turkish lists (it
 * holds ISO-8859-9's letters too).
 */
export function decodeText(bytes, contentType = '') {
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes);
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch { /* not UTF-8 */ }
  const charset = /;\s*charset\s*=\s*"?([\w.:-]+)/i.exec(contentType)?.[1];
  if (charset && !/^utf-?8$/i.test(charset)) {
    try {
      return new TextDecoder(charset).decode(bytes);
    } catch { /* a label the browser does not know */ }
  }
  return new TextDecoder('windows-1254').decode(bytes);
}

/**
 * Fetches a list or guide through the relay as text (decodeText). `sniff(firstBytes, contentType)` may
 * return an Error to stop at the first bytes (a stream or a web page where text was wanted).
 */
export async function fetchText(url, { ch = null, gunzip = false, signal, timeout = 60000, sniff = null } = {}) {
  const ctrl = new AbortController();
  const onAbort = () => ctrl.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    const res = await fetchWithin(proxyUrl(url, ch, { mode: 'raw', gunzip: gunzip ? '1' : '' }), { signal: ctrl.signal, timeout });
    if (!res.ok) throw new Error(await replyError(res));
    const reader = res.body.getReader();
    const chunks = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (!chunks.length && sniff) {
        const stop = sniff(value, res.headers.get('Content-Type') || '');
        if (stop) throw stop;
      }
      chunks.push(value);
      size += value.byteLength;
    }
    const buf = new Uint8Array(size);
    let at = 0;
    for (const c of chunks) { buf.set(c, at); at += c.byteLength; }
    const type = res.headers.get('Content-Type') || '';
    // a gzip body that reached us undecoded (the relay only sniffs when asked)
    if (buf.length > 2 && buf[0] === 0x1f && buf[1] === 0x8b && typeof DecompressionStream === 'function') {
      const stream = new Blob([buf]).stream().pipeThrough(new DecompressionStream('gzip'));
      return decodeText(new Uint8Array(await new Response(stream).arrayBuffer()), type);
    }
    return decodeText(buf, type);
  } finally {
    ctrl.abort();
    signal?.removeEventListener('abort', onAbort);
  }
}

async function getJson(path, init = {}) {
  const res = await fetchWithin(path, { timeout: 15000, ...init });
  if (!res.ok) throw new Error(await replyError(res));
  return res.json();
}

export const health = () => getJson('/api/health', { cache: 'no-store' });
export const settings = (insecure) =>
  getJson(insecure === undefined ? '/api/settings' : `/api/settings?insecure=${insecure ? 1 : 0}`, { cache: 'no-store' });

/** POST to a pairing route; resolves to { status, body } with whatever JSON came back. */
export async function pairCall(route, query = {}, body = undefined, { timeout = 30000 } = {}) {
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null && v !== '') params.set(k, v);
  const qs = params.toString();
  const res = await fetchWithin(`/api/pair/${route}${qs ? '?' + qs : ''}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? '' : body,
    timeout,
  });
  const text = await res.text();
  let obj;
  try { obj = JSON.parse(text); } catch { obj = { ok: false, error: text.trim() || `HTTP ${res.status}` }; }
  return { status: res.status, body: obj };
}
