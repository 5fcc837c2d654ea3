// What a channel's source is, found with no more than the one connection that plays it: the
// list's hint, a kind remembered from an earlier start, the address's extension, or else the
// Content-Type and first bytes of the stream itself, opened once through /proxy and then
// handed to the player that plays it. Also which failures can heal by trying again.

import { proxyUrl } from './api.js';
import * as store from './store.js';

export const PAGE_MESSAGE = 'Bu adres bir web sayfası, yayın değil.';
export const HEADERS_HINT = ' Kanal özel başlıklar (User-Agent, Referer) istiyor olabilir.';
const REMEMBER_MAX = 500;
const SNIFF_BYTES = 2048;

// the extension of an address's path → kind; "native" plays in the <video> element
const EXTENSIONS = {
  m3u8: 'hls', m3u: 'hls', ts: 'ts', mts: 'ts', m2ts: 'ts', flv: 'flv',
  mp4: 'mp4', m4v: 'mp4', mov: 'mp4', mkv: 'mkv', webm: 'mkv', mp3: 'audio', aac: 'audio', m4a: 'audio', ogg: 'audio',
};

/** The kind an address's extension names, or ''. */
export function kindFromAddress(url) {
  let path = '';
  try { path = new URL(url).pathname.toLowerCase(); } catch { return ''; }
  const m = /\.([a-z0-9]{2,4})$/.exec(path);
  return (m && EXTENSIONS[m[1]]) || '';
}

function startsWith(bytes, text, at = 0) {
  if (bytes.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
}

/** Whether the first bytes are those of a web page. */
export function looksLikePage(bytes) {
  return /^\s*<(!doctype html|html|head|body)\b/i.test(asciiStart(bytes));
}

function asciiStart(bytes, n = 512) {
  let s = '';
  for (let i = 0; i < Math.min(n, bytes.length); i++) s += String.fromCharCode(bytes[i]);
  return s.replace(/^\uFEFF|^\xEF\xBB\xBF/, '');
}

/**
 * The kind of a source from its first bytes, its Content-Type and its address, in the
 * relay's own order (bytes before headers), plus "html" for a web page.
 */
export function detectKind(bytes, contentType = '', url = '') {
  const type = String(contentType || '').toLowerCase();
  let path = '';
  try { path = new URL(url, 'http://x').pathname.toLowerCase(); } catch { /* no path */ }
  const head = asciiStart(bytes);
  if (/^\s*#EXTM3U/.test(head) || /#EXTINF/i.test(head)) return 'hls';
  if (bytes.length > 188 && bytes[0] === 0x47 && bytes[188] === 0x47) return 'ts';
  if (startsWith(bytes, 'ftyp', 4)) return 'mp4';
  if (bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3) return 'mkv';
  if (startsWith(bytes, 'FLV')) return 'flv';
  if (startsWith(bytes, 'ID3') || (bytes.length >= 2 && bytes[0] === 0xff && (bytes[1] & 0xe0) === 0xe0)) return 'audio';
  if (looksLikePage(bytes) || type.startsWith('text/html')) return 'html';
  if (type.includes('mpegurl') || path.endsWith('.m3u8')) return 'hls';
  if (type.includes('mp2t') || path.endsWith('.ts')) return 'ts';
  if (type.includes('mp4')) return 'mp4';
  if (type.startsWith('audio/')) return 'audio';
  if (type.includes('flv')) return 'flv';
  if (bytes[0] === 0x47) return 'ts';
  return 'unknown';
}

/** A kind found by an earlier start of this address, or ''. */
export function rememberedKind(url) {
  return store.load('kinds', {})[url] || '';
}

export function rememberKind(url, kind) {
  const kinds = store.load('kinds', {});
  if (kinds[url] === kind) return;
  delete kinds[url];
  kinds[url] = kind;
  const keys = Object.keys(kinds);
  for (const k of keys.slice(0, Math.max(0, keys.length - REMEMBER_MAX))) delete kinds[k];
  store.save('kinds', kinds);
}

/** The kind known without opening the source: list hint, memory, extension; or ''. */
export function knownKind(ch) {
  return ch.kind || rememberedKind(ch.url) || kindFromAddress(ch.url);
}

/** A relay failure: the Turkish message, the status, and whether trying again may help. */
export class SourceError extends Error {
  constructor(message, { status = 0, reason = '', lasting = false } = {}) {
    super(message);
    this.status = status;
    this.reason = reason;
    this.lasting = lasting;
  }
}

// statuses and reasons after which the same request will fail the same way
const LASTING_STATUS = new Set([400, 401, 403, 404, 405, 410, 451]);
const LASTING_REASON = /^(Invalid URL|SSL Certificate Error|DNS Lookup Failed)$/i;

/** The failure that a non-2xx reply of /proxy describes. */
export async function replyFailure(res) {
  const text = await res.text().catch(() => '');
  let message = '';
  try {
    const obj = JSON.parse(text);
    if (obj && typeof obj.error === 'string') message = obj.error;
  } catch { /* not JSON */ }
  if (!message) message = `Kaynak sunucu HTTP ${res.status} döndürdü.`;
  if (res.status === 403 || res.status === 401) message += HEADERS_HINT;
  return new SourceError(message, { status: res.status, reason: res.statusText, lasting: LASTING_STATUS.has(res.status) || LASTING_REASON.test(res.statusText) });
}

/**
 * Opens a channel's stream through /proxy and looks at its first bytes. Resolves to
 * { kind, response, reader, chunks, ctrl } where `chunks` are the bytes read so far, to be
 * played before the rest of `reader`; a playlist is read whole into `text`. Rejects with a
 * SourceError for an error reply or a web page, or an AbortError when `signal` fires.
 */
export async function openSource(ch, { signal } = {}) {
  const ctrl = new AbortController();
  const onAbort = () => ctrl.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  const src = proxyUrl(ch.url, ch);
  let res;
  try {
    res = await fetch(src, { signal: ctrl.signal, cache: 'no-store' });
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new SourceError('Kaynak yanıt vermedi.', { status: 504 });
  }
  if (!res.ok) throw await replyFailure(res);
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  let kind = 'unknown';
  try {
    while (size < SNIFF_BYTES) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.byteLength;
      if (size >= 190) break;
    }
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new SourceError('Kaynak sunucu bağlantıyı kesti.', { status: 502 });
  }
  const first = concat(chunks);
  kind = detectKind(first, res.headers.get('Content-Type'), ch.url);
  const opened = { kind, src, response: res, reader, chunks, ctrl };
  if (kind === 'html') {
    ctrl.abort();
    throw new SourceError(PAGE_MESSAGE, { lasting: true });
  }
  if (kind === 'hls') {
    const rest = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      rest.push(value);
    }
    opened.text = new TextDecoder().decode(concat([first, ...rest]));
  }
  return opened;
}

function concat(chunks) {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.byteLength, 0));
  let at = 0;
  for (const c of chunks) { out.set(c, at); at += c.byteLength; }
  return out;
}

/** Asks a relayed address once more after a player failed on it: the SourceError, or null when it answers now. */
export async function checkAddress(address, { signal } = {}) {
  const ctrl = new AbortController();
  const onAbort = () => ctrl.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  const timer = setTimeout(() => ctrl.abort(), 20000);
  try {
    const res = await fetch(address, { signal: ctrl.signal, cache: 'no-store' });
    if (!res.ok) return await replyFailure(res);
    const reader = res.body.getReader();
    const { value } = await reader.read().catch(() => ({ value: null }));
    ctrl.abort();
    if (value && detectKind(value, res.headers.get('Content-Type'), '') === 'html') return new SourceError(PAGE_MESSAGE, { lasting: true });
    return null;
  } catch {
    return new SourceError(signal?.aborted ? '' : 'Kaynak yanıt vermedi.', { status: 504 });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}
