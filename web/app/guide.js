// The programme guide in memory: loaded from XMLTV addresses (plain or gzip) through the
// relay, fetched and parsed in the worker, and matched to channels by tvg-id, then by name.

import { foldText } from './m3u.js';
import { nowNext } from './xmltv.js';
import { runJob } from './worker.js';
import { loadCached, saveCached } from './store.js';

const KEEP_BEFORE = 3 * 3600 * 1000; // programmes that ended more than this long ago are dropped
const KEEP_AFTER = 48 * 3600 * 1000;
const REFRESH_AGE = 12 * 3600 * 1000; // a guide younger than this is not downloaded again

export class Guide {
  constructor() {
    this.programmes = new Map(); // guide channel id → sorted programmes
    this.byName = new Map(); // folded display name → guide channel id
    this.byIdFolded = new Map(); // folded id → id
    this.sources = [];
    this.loadedAt = 0;
    this.gen = 0;
  }

  get size() {
    return this.programmes.size;
  }

  /**
   * Loads every address in `urls` (later ones add to earlier ones), from the copy kept at
   * the last download when it is recent enough and `fresh` is not asked for. Resolves to a
   * summary, or null when a newer load or clear() came first.
   */
  async load(urls, { fresh = false } = {}) {
    const now = Date.now();
    const gen = ++this.gen;
    const key = 'guide ' + JSON.stringify(urls);
    let { json, errors } = (!fresh && (await loadCached(key, REFRESH_AGE))) || {};
    if (json === undefined) {
      ({ json, errors } = await runJob('guide', { urls, from: now - KEEP_BEFORE, to: now + KEEP_AFTER }));
      if (!errors.length) saveCached(key, { json, errors });
    }
    if (gen !== this.gen) return null; // a newer load (or clear) has taken over
    const parsed = JSON.parse(json);
    const programmes = new Map(parsed.programmes);
    const byName = new Map();
    const byIdFolded = new Map();
    let count = 0;
    for (const [id, info] of parsed.channels) {
      for (const name of info.names) if (!byName.has(foldText(name))) byName.set(foldText(name), id);
      byIdFolded.set(foldText(id), id);
    }
    for (const [id, list] of programmes) {
      byIdFolded.set(foldText(id), id);
      count += list.length;
    }
    this.programmes = programmes;
    this.byName = byName;
    this.byIdFolded = byIdFolded;
    this.sources = urls.slice();
    this.loadedAt = Date.now();
    return { channels: programmes.size, programmes: count, errors };
  }

  clear() {
    this.gen++;
    this.programmes = new Map();
    this.byName = new Map();
    this.byIdFolded = new Map();
    this.sources = [];
  }

  /** The guide's programme list for a channel, or null. */
  listFor(ch) {
    if (!this.programmes.size || !ch) return null;
    if (ch.tvgId) {
      const direct = this.programmes.get(ch.tvgId);
      if (direct) return direct;
      const folded = this.byIdFolded.get(foldText(ch.tvgId));
      if (folded && this.programmes.has(folded)) return this.programmes.get(folded);
    }
    for (const name of [ch.tvgName, ch.name]) {
      if (!name) continue;
      const id = this.byName.get(foldText(name));
      if (id && this.programmes.has(id)) return this.programmes.get(id);
    }
    return null;
  }

  /** { now, next } for a channel at time `at`. */
  nowNext(ch, at = Date.now()) {
    return nowNext(this.listFor(ch), at);
  }
}
