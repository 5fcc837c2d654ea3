// Xtream Codes accounts: the provider's player_api.php read through the relay, the account's
// state in Turkish, its live channels as an M3U list (so they join every channel view), and
// the addresses of live, film and episode streams as these servers expect them. The pure
// parts run under node as well.

import { fetchWithin, proxyUrl, replyError } from './api.js';

export const XTREAM_TEXT = {
  wrong: 'Kullanıcı adı veya parola yanlış.',
  html: 'Sunucu bir web sayfası döndürdü; bu adres bir Xtream Codes sunucusu değil gibi.',
  notJson: 'Sunucunun yanıtı anlaşılamadı; bu adres bir Xtream Codes sunucusu değil gibi.',
  server: 'Geçerli bir sunucu adresi gir (ör. http://sunucu.com:8080).',
  missing: 'Kullanıcı adı ve parola gerekli.',
};

/** "sunucu.com:8080/", "http://h:8080/player_api.php?..." → "http://h:8080"; '' when not an address. */
export function normalizeServer(text) {
  let s = String(text || '').trim();
  if (!s) return '';
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) s = 'http://' + s;
  try {
    const u = new URL(s);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    const path = u.pathname.replace(/\/(player_api\.php|get\.php|xmltv\.php|panel_api\.php)$/i, '').replace(/\/+$/, '');
    return `${u.protocol}//${u.host}${path}`;
  } catch {
    return '';
  }
}

/** The player_api.php address of an action. */
export function apiAddress(acc, action = '', params = {}) {
  const q = new URLSearchParams({ username: acc.user, password: acc.pass });
  if (action) q.set('action', action);
  for (const [k, v] of Object.entries(params)) q.set(k, String(v));
  return `${acc.server}/player_api.php?${q}`;
}

export function guideAddressOf(acc) {
  const q = new URLSearchParams({ username: acc.user, password: acc.pass });
  return `${acc.server}/xmltv.php?${q}`;
}

const seg = (s) => encodeURIComponent(String(s));

/** A stream's address: kind "live", "movie" or "series"; `ext` without the dot. */
export function streamAddress(acc, kind, id, ext) {
  const e = String(ext || (kind === 'live' ? 'ts' : 'mp4')).replace(/^\./, '');
  return `${acc.server}/${kind}/${seg(acc.user)}/${seg(acc.pass)}/${seg(id)}.${e}`;
}

/** The live format to ask for: HLS when the account allows it, else MPEG-TS. */
export function liveExtension(userInfo) {
  const formats = (userInfo && userInfo.allowed_output_formats) || [];
  if (!formats.length || formats.includes('m3u8')) return 'm3u8';
  return formats.includes('ts') ? 'ts' : String(formats[0]);
}

const dateText = (ms) => {
  const d = new Date(ms);
  return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')}.${d.getFullYear()}`;
};

/**
 * The account's state from player_api.php's reply: { ok, error, expires (ms or null),
 * maxConnections, activeConnections, status, summary }.
 */
export function accountState(reply, now = Date.now()) {
  const info = reply && reply.user_info;
  if (!info || typeof info !== 'object') return { ok: false, error: XTREAM_TEXT.notJson };
  if (String(info.auth) !== '1') return { ok: false, error: XTREAM_TEXT.wrong };
  const expires = info.exp_date && /^\d+$/.test(String(info.exp_date)) ? Number(info.exp_date) * 1000 : null;
  const status = String(info.status || 'Active');
  const state = {
    ok: true,
    expires,
    maxConnections: Number(info.max_connections) || 0,
    activeConnections: Number(info.active_cons) || 0,
    status,
  };
  if (/expired/i.test(status) || (expires && expires < now)) {
    return { ...state, ok: false, error: `Hesabın süresi dolmuş${expires ? ` (${dateText(expires)})` : ''}.` };
  }
  if (!/^active$/i.test(status)) return { ...state, ok: false, error: `Hesap kullanılamıyor (durum: ${status}).` };
  const parts = [expires ? `Bitiş: ${dateText(expires)}` : 'Süresiz'];
  if (state.maxConnections) parts.push(`Bağlantı: ${state.activeConnections}/${state.maxConnections}`);
  state.summary = parts.join(' · ');
  return state;
}

/** A secret for showing: its first character and dots. */
export function maskSecret(text) {
  const s = String(text || '');
  return s ? `${s[0]}${'•'.repeat(Math.min(8, Math.max(3, s.length - 1)))}` : '';
}

/** The account's live channels as M3U text: groups, logos, guide ids, the archive as catch-up. */
export function liveListText(acc, categories, streams, ext) {
  const names = new Map((categories || []).map((c) => [String(c.category_id), c.category_name]));
  const quote = (v) => String(v ?? '').replace(/"/g, "'").replace(/[\r\n]+/g, ' ');
  const out = [`#EXTM3U x-tvg-url="${quote(guideAddressOf(acc))}"`];
  for (const s of streams || []) {
    const attrs = [`tvg-id="${quote(s.epg_channel_id || '')}"`, `tvg-name="${quote(s.name)}"`];
    if (s.stream_icon) attrs.push(`tvg-logo="${quote(s.stream_icon)}"`);
    attrs.push(`group-title="${quote(names.get(String(s.category_id)) || 'Canlı')}"`);
    if (s.num) attrs.push(`tvg-chno="${quote(s.num)}"`);
    if (String(s.tv_archive) === '1') attrs.push(`catchup="xc" catchup-days="${Number(s.tv_archive_duration) || 1}"`);
    out.push(`#EXTINF:-1 ${attrs.join(' ')},${String(s.name || '').replace(/[\r\n]+/g, ' ')}`);
    out.push(streamAddress(acc, 'live', s.stream_id, ext));
  }
  return out.join('\n') + '\n';
}

/** Reads one player_api.php action through the relay; rejects with a Turkish message. */
export async function apiCall(acc, action = '', params = {}) {
  const res = await fetchWithin(proxyUrl(apiAddress(acc, action, params), null, { mode: 'raw', gunzip: '1' }), { timeout: 60000 });
  if (!res.ok) {
    if (res.status === 401 || res.status === 403) throw new Error(XTREAM_TEXT.wrong);
    throw new Error(await replyError(res));
  }
  const text = await res.text();
  const head = text.trimStart().slice(0, 200).toLowerCase();
  if (head.startsWith('<')) throw new Error(XTREAM_TEXT.html);
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(XTREAM_TEXT.notJson);
  }
}

/** Logs in: resolves to the account state (ok) and the reply's user_info; rejects with why not. */
export async function login(acc) {
  const reply = await apiCall(acc);
  const state = accountState(reply);
  if (!state.ok) throw new Error(state.error);
  return { state, userInfo: reply.user_info };
}

/** The live channels as M3U text, for the list loader. */
export async function liveList(acc) {
  const { userInfo } = await login(acc);
  const [categories, streams] = await Promise.all([apiCall(acc, 'get_live_categories'), apiCall(acc, 'get_live_streams')]);
  return liveListText(acc, Array.isArray(categories) ? categories : [], Array.isArray(streams) ? streams : [], liveExtension(userInfo));
}

/** Base64 text of the short EPG, decoded as UTF-8 (plain text passes). */
export function decodeEpgText(text) {
  const s = String(text || '');
  if (!/^[A-Za-z0-9+/=\s]+$/.test(s) || s.length % 4 !== 0) return s;
  try {
    const bytes = Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return s;
  }
}

/** The short EPG reply as programmes { start, stop (ms), title, desc, archive }. */
export function shortEpg(reply) {
  const list = (reply && reply.epg_listings) || [];
  return list.map((e) => ({
    start: Number(e.start_timestamp) * 1000,
    stop: Number(e.stop_timestamp) * 1000,
    title: decodeEpgText(e.title),
    desc: decodeEpgText(e.description),
    archive: String(e.has_archive) === '1',
  })).filter((p) => Number.isFinite(p.start) && Number.isFinite(p.stop));
}
