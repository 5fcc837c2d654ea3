// The data that two devices exchange when they pair: this device's snapshot (handed to the
// server at start and on every poll) and pushed data (sent to another device). Both are the
// same JSON object, format 1 ({"tevke": 1, ...}); web/README.md describes it. Pure functions.

import { toM3U } from './m3u.js';

export const FORMAT = 1;
// Text lists travel whole; past this many bytes (UTF-8) in all they are left out, so that a
// snapshot always stays well below the server's 8 MiB limit.
export const TEXT_BUDGET = 4 * 1024 * 1024;
const utf8 = new TextEncoder();
const FAVOURITE_KEYS = ['name', 'url', 'group', 'logo', 'tvgId', 'tvgName', 'ua', 'ref', 'origin'];

function cleanChannel(ch) {
  const out = {};
  for (const k of FAVOURITE_KEYS) if (ch && typeof ch[k] === 'string' && ch[k]) out[k] = ch[k];
  return out;
}

/**
 * Builds the snapshot object. `lists` are list descriptions ({name, url, source, epg}),
 * `channelsOf(list)` gives a list's channels (used for lists that have no address).
 */
export function buildSnapshot({ device, lists, channelsOf, favourites, epg }) {
  let budget = TEXT_BUDGET;
  const playlists = [];
  let skipped = 0;
  // Account secrets travel only for the accounts the user chose to send; the addresses of
  // the others' channels (which hold their user name and password) stay here.
  const withheld = [];
  for (const list of lists) {
    if (list.xtream) {
      const acc = list.xtream;
      if (list.shareAccount) playlists.push({ name: list.name, xtream: { server: acc.server, user: acc.user, pass: acc.pass } });
      else withheld.push(`/${encodeURIComponent(acc.user)}/${encodeURIComponent(acc.pass)}/`);
      continue;
    }
    if (list.url) {
      playlists.push(pruneEmpty({ name: list.name, url: list.url, epg: list.epg || '' }));
      continue;
    }
    const text = toM3U(channelsOf(list) || [], list.epg || '');
    const size = text.length > budget ? text.length : utf8.encode(text).length; // chars ≤ bytes
    if (size > budget) { skipped++; continue; }
    budget -= size;
    playlists.push(pruneEmpty({ name: list.name, m3u: text, epg: list.epg || '' }));
  }
  const snap = {
    tevke: FORMAT,
    app: 'tevke-web',
    device: pruneEmpty({ name: device.name || '', kind: device.kind || '' }),
    at: Date.now(),
    playlists,
    favourites: favourites.map(cleanChannel).filter((c) => c.url && !withheld.some((part) => c.url.includes(part))),
  };
  if (epg) snap.epg = epg;
  if (skipped) snap.skipped = skipped;
  return snap;
}

function pruneEmpty(obj) {
  for (const k of Object.keys(obj)) if (obj[k] === '' || obj[k] === undefined) delete obj[k];
  return obj;
}

/**
 * Reads received data (text or object). Returns a normalised object
 * { playlists: [{name, url?, m3u?, epg?}], favourites: [...], epg, device } or null when
 * it is not data of this format.
 */
export function readData(input) {
  let obj = input;
  if (typeof input === 'string') {
    try { obj = JSON.parse(input); } catch { return null; }
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj) || obj.tevke !== FORMAT) return null;
  const playlists = [];
  for (const p of Array.isArray(obj.playlists) ? obj.playlists : []) {
    if (!p || typeof p !== 'object') continue;
    const x = p.xtream;
    if (x && typeof x === 'object' && [x.server, x.user, x.pass].every((v) => typeof v === 'string' && v)) {
      if (!/^https?:\/\//i.test(x.server)) continue;
      const name = (typeof p.name === 'string' && p.name.trim()) || '';
      playlists.push({ name: name.slice(0, 80), xtream: { server: x.server, user: x.user, pass: x.pass } });
      continue;
    }
    const url = typeof p.url === 'string' ? p.url.trim() : '';
    const m3u = typeof p.m3u === 'string' ? p.m3u : '';
    if (!url && !m3u) continue;
    if (url && !/^https?:\/\//i.test(url)) continue;
    const name = (typeof p.name === 'string' && p.name.trim()) || '';
    playlists.push(pruneEmpty({ name: name.slice(0, 80), url, m3u, epg: typeof p.epg === 'string' ? p.epg : '' }));
  }
  const favourites = (Array.isArray(obj.favourites) ? obj.favourites : [])
    .map(cleanChannel)
    .filter((c) => /^https?:\/\//i.test(c.url || ''));
  const device = obj.device && typeof obj.device === 'object' ? cleanDevice(obj.device) : { name: '', kind: '' };
  return { playlists, favourites, epg: typeof obj.epg === 'string' ? obj.epg : '', device };
}

function cleanDevice(d) {
  return { name: typeof d.name === 'string' ? d.name.slice(0, 60) : '', kind: typeof d.kind === 'string' ? d.kind.slice(0, 12) : '' };
}

/**
 * Compares received data with what is here. Returns
 * { lists: [{incoming, existing, action}], favourites: [new ones], epg: {incoming, replaces} }
 * where action is "add" (new), "replace" (a list of the same address or name would be
 * replaced: ask first) or "same" (nothing to do).
 */
export function planMerge(local, data) {
  const lists = [];
  for (const incoming of data.playlists) {
    const x = incoming.xtream;
    if (x) {
      const same = local.lists.find((l) => l.xtream && l.xtream.server === x.server && l.xtream.user === x.user);
      lists.push({ incoming, existing: same || null, action: same ? 'same' : 'add' });
      continue;
    }
    const existing =
      (incoming.url && local.lists.find((l) => l.url && l.url === incoming.url)) ||
      local.lists.find((l) => incoming.name && l.name.toLocaleLowerCase('tr') === incoming.name.toLocaleLowerCase('tr')) ||
      null;
    let action = 'add';
    if (existing) action = incoming.url && existing.url === incoming.url && (!incoming.name || incoming.name === existing.name) ? 'same' : 'replace';
    lists.push({ incoming, existing, action });
  }
  const have = new Set(local.favourites.map((f) => f.url));
  const favourites = [];
  for (const f of data.favourites) if (!have.has(f.url)) { have.add(f.url); favourites.push(f); }
  let epg = null;
  if (data.epg && data.epg !== local.epg) epg = { incoming: data.epg, replaces: local.epg || '' };
  return { lists, favourites, epg };
}

/** True when a plan has nothing to apply. */
export function planIsEmpty(plan) {
  return plan.lists.every((l) => l.action === 'same') && plan.favourites.length === 0 && !plan.epg;
}
