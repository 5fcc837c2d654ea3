// Small pure helpers shared by the player and the stand-alone pairing page. pair.html cannot
// load modules (its listener serves no other file), so it carries a copy of this file's body
// between its "shared.js" markers, written by scripts/inline-shared.mjs (run by
// scripts/web-deps) and checked by the browser logic tests. No imports here.

/** What kind of device a User-Agent describes: tv, tablet, phone or desktop. */
export function deviceKind(ua) {
  if (/SmartTV|SMART-TV|Tizen|Web0S|webOS|AFT[A-Z]|BRAVIA|HbbTV|CrKey|GoogleTV|Android TV/i.test(ua)) return 'tv';
  if (/iPad|Tablet/i.test(ua)) return 'tablet';
  if (/Mobi|Android|iPhone/i.test(ua)) return 'phone';
  return 'desktop';
}

/** A short name for a list from its address: the file name without extension, or the host. */
export function nameFromUrl(url) {
  try {
    const u = new URL(url);
    const last = decodeURIComponent(u.pathname.split('/').filter(Boolean).pop() || '');
    const stem = last.replace(/\.(m3u8?|txt|php)$/i, '');
    return stem && stem.length <= 40 ? stem : u.hostname;
  } catch (e) {
    return 'Liste';
  }
}

/** Whether the text is one http(s) address, as the forms accept it. */
export function isHttpUrl(text) {
  return /^https?:\/\/\S+$/i.test(text);
}

/** Milliseconds as m:ss, for count-downs. */
export function mmss(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}
