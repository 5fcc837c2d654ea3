// Addresses that are not http(s). Operators' IPTV lists name multicast channels
// udp://@GROUP:PORT or rtp://@GROUP:PORT; a browser (and the relay) reaches them only
// through a UDP-to-HTTP proxy on the network (udpxy), which serves a group at
// http://PROXY/udp/GROUP:PORT (or /rtp/ for RTP). Other schemes cannot be played.

const MULTICAST = /^(udp|rtp):\/\/(?:[^@/?#]*@)?(\[[^\]/]+\]|[^:/?#@]+):(\d{1,5})(?:[/?#]|$)/i;

export const TEXT = {
  needsProxy: 'Bu kanal çoklu yayın (UDP/RTP) adresiyle geliyor. Oynatmak için Ayarlar’da “Çoklu yayın vekili” alanına ağındaki udpxy sunucusunun adresini gir (örneğin http://192.168.1.1:4022).',
  badProxy: 'Çoklu yayın vekilinin adresi http(s) olmalı (örneğin http://192.168.1.1:4022).',
  scheme: (name) => `Bu kanalın adresi (${name}) oynatılamıyor: Tevke yalnızca http ve https yayınlarını aktarır.`,
};

/** Whether `url` is a multicast address of an operator's list (udp:// or rtp://). */
export function isMulticast(url) {
  return MULTICAST.test(String(url || '').trim());
}

/** Whether `proxy` can serve as the multicast proxy: an http(s) address, a path allowed. */
export function isProxyAddress(proxy) {
  return /^https?:\/\/[^\s/?#]+(\/[^\s?#]*)?$/i.test(String(proxy || '').trim());
}

/**
 * The http(s) address that plays `url`: for a multicast address, the proxy's address of
 * its group (when a proxy is set); otherwise `url` itself.
 */
export function streamAddress(url, proxy) {
  const m = MULTICAST.exec(String(url || '').trim());
  if (!m || !isProxyAddress(proxy)) return url;
  return `${proxy.trim().replace(/\/+$/, '')}/${m[1].toLowerCase()}/${m[2]}:${m[3]}`;
}

/** Why `url` cannot be played with this proxy (a message for the user), or ''. */
export function addressProblem(url, proxy) {
  const text = String(url || '').trim();
  if (/^https?:\/\//i.test(text)) return '';
  if (isMulticast(text)) return isProxyAddress(proxy) ? '' : TEXT.needsProxy;
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(text);
  return scheme ? TEXT.scheme(scheme[1].toUpperCase()) : '';
}
