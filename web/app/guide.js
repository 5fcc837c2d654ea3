// The programme guide, read and indexed by the server (GET /api/guide): the guides are
// named once, then the programmes of the channels on screen are asked for in batches and
// kept for a while. Matching is the server's (tvg-id, then names, case- and accent-blind).

import { nowNext } from './xmltv.js';
import { fetchWithin, replyError } from './api.js';

const BATCH = 60; // channels per request
const BEFORE = 3 * 3600 * 1000; // the window kept for now/next around the present
const AFTER = 12 * 3600 * 1000;
const STALE = 30 * 60 * 1000; // a channel's programmes are asked again after this

/** The key the server matches a channel by: "tvg-id|tvg-name|name". */
export function guideKey(ch) {
  return [ch.tvgId || '', ch.tvgName || '', ch.name || ''].map((s) => String(s).replace(/\|/g, ' ')).join('|');
}

/** The guide route's address. */
export function guideAddress(sources, keys, from, to, { refresh = false, desc = true } = {}) {
  const params = new URLSearchParams();
  for (const s of sources) params.append('src', s);
  for (const k of keys) params.append('ch', k);
  params.set('from', String(Math.floor(from)));
  params.set('to', String(Math.ceil(to)));
  if (refresh) params.set('refresh', '1');
  if (!desc) params.set('desc', '0');
  return `/api/guide?${params}`;
}

/** Asks the server; resolves to its reply ({guides, channels}); rejects with a Turkish message. */
export async function askGuide(sources, keys, from, to, opts = {}) {
  const res = await fetchWithin(guideAddress(sources, keys, from, to, opts), { timeout: opts.timeout || 180000 });
  if (!res.ok) throw new Error(await replyError(res));
  return res.json();
}

/** A channel's programmes moved by its tvg-shift (hours). */
export function shifted(list, ch) {
  const hours = ch && ch.tvgShift;
  if (!hours || !list) return list || [];
  const ms = hours * 3600 * 1000;
  return list.map((p) => ({ ...p, start: p.start + ms, stop: p.stop + ms }));
}

/** The Turkish summary of the guides' states: partial reads and failures. */
export function guideMessages(reply) {
  return (reply.guides || []).map((g) => g.message).filter(Boolean);
}

export class Guide {
  constructor() {
    this.sources = [];
    this.channels = 0;
    this.cache = new Map(); // key → { list, at }
    this.queue = new Map(); // key → channel
    this.timer = null;
    this.gen = 0;
    this.onUpdate = null; // called after programmes arrive
    // For a channel that no guide knows: a function giving a promise of its programmes, or
    // null when it has no other source (an Xtream account's short EPG, set by accounts.js).
    this.fallback = null;
  }

  get size() {
    return this.channels;
  }

  /**
   * Names the guides to the server, which reads them (or has them already; `fresh` or
   * `refresh`: read again). Resolves to { channels, programmes, errors } or null when a
   * newer load or clear() came first.
   */
  async load(urls, { fresh = false, refresh = fresh } = {}) {
    const gen = ++this.gen;
    const reply = await askGuide(urls, [], Date.now(), Date.now() + 1, { refresh });
    if (gen !== this.gen) return null;
    this.sources = urls.slice();
    this.cache.clear();
    const guides = reply.guides || [];
    this.channels = guides.reduce((n, g) => n + (g.channels || 0), 0);
    const programmes = guides.reduce((n, g) => n + (g.programmes || 0), 0);
    return { channels: this.channels, programmes, errors: guideMessages(reply) };
  }

  clear() {
    this.gen++;
    this.sources = [];
    this.channels = 0;
    this.cache.clear();
    this.queue.clear();
  }

  /** The programmes known for a channel (sorted, shifted), or null; asks the server for them. */
  listFor(ch) {
    if (!ch) return null;
    const key = guideKey(ch);
    const hit = this.cache.get(key);
    if (!hit || Date.now() - hit.at > STALE) {
      if (this.sources.length) this.request(key, ch);
      else this.askFallback(key, ch);
    }
    return hit ? shifted(hit.list, ch) : null;
  }

  askFallback(key, ch) {
    const pending = this.fallback && this.fallback(ch);
    if (!pending) return;
    const gen = this.gen;
    this.cache.set(key, { list: [], at: Date.now() });
    pending.then((list) => {
      if (gen !== this.gen || !list || !list.length) return;
      this.cache.set(key, { list, at: Date.now() });
      if (this.onUpdate) this.onUpdate();
    }, () => {});
  }

  request(key, ch) {
    this.queue.set(key, ch);
    if (!this.timer) this.timer = setTimeout(() => this.flush(), 40);
  }

  async flush() {
    this.timer = null;
    const asked = new Map(this.queue);
    const keys = [...asked.keys()];
    this.queue.clear();
    const gen = this.gen;
    const now = Date.now();
    for (const k of keys) if (!this.cache.has(k)) this.cache.set(k, { list: [], at: now }); // asked: not again at once
    for (let i = 0; i < keys.length; i += BATCH) {
      const part = keys.slice(i, i + BATCH);
      try {
        const reply = await askGuide(this.sources, part, now - BEFORE, now + AFTER, { desc: true });
        if (gen !== this.gen) return;
        for (const c of reply.channels || []) {
          this.cache.set(c.key, { list: c.programmes || [], at: Date.now() });
          if (!c.found) this.askFallback(c.key, asked.get(c.key));
        }
      } catch {
        // the server is away: the rows stay without a guide line
      }
    }
    if (gen === this.gen && this.onUpdate) this.onUpdate();
  }

  /** { now, next } for a channel at time `at`. */
  nowNext(ch, at = Date.now()) {
    return nowNext(this.listFor(ch), at);
  }
}
