// What the application keeps between visits, per page origin. Small records (lists'
// descriptions, favourites, recently watched, settings) live in localStorage; the channels
// of each list live in IndexedDB, since a list of tens of thousands of channels is larger
// than localStorage allows. When IndexedDB is unavailable, lists are fetched again on load.
// The IndexedDB half also works inside a worker (the list parser stores from there).

const PREFIX = 'tevke.';

export function load(key, fallback) {
  try {
    const raw = localStorage.getItem(PREFIX + key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function save(key, value) {
  try {
    localStorage.setItem(PREFIX + key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

let dbPromise = null;

function openDb() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve) => {
      if (typeof indexedDB === 'undefined') return resolve(null);
      const req = indexedDB.open('tevke', 2);
      req.onupgradeneeded = () => {
        for (const name of ['channels', 'cache']) if (!req.result.objectStoreNames.contains(name)) req.result.createObjectStore(name);
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(null);
      req.onblocked = () => resolve(null);
    });
  }
  return dbPromise;
}

async function tx(mode, fn, storeName = 'channels') {
  const db = await openDb();
  if (!db) return undefined;
  return new Promise((resolve) => {
    const t = db.transaction(storeName, mode);
    const req = fn(t.objectStore(storeName));
    t.oncomplete = () => resolve(req ? req.result : undefined);
    t.onerror = () => resolve(undefined);
    t.onabort = () => resolve(undefined);
  });
}

// A list's channels are stored as one JSON text: copying one string in and out of the
// database is far quicker than tens of thousands of small objects.

/** The stored channels of a list, or undefined. */
export async function loadChannels(listId) {
  const value = await tx('readonly', (s) => s.get(listId));
  if (typeof value === 'string') {
    try { return JSON.parse(value); } catch { return undefined; }
  }
  return Array.isArray(value) ? value : undefined;
}

export const saveChannelsText = (listId, json) => tx('readwrite', (s) => s.put(json, listId));
export const saveChannels = (listId, channels) => saveChannelsText(listId, JSON.stringify(channels));
export const dropChannels = (listId) => tx('readwrite', (s) => s.delete(listId));

// Downloaded data worth keeping between visits (the guide), with when it was fetched.

/** The cached value under `key` when it is younger than `maxAge` ms, else undefined. */
export async function loadCached(key, maxAge) {
  const rec = await tx('readonly', (s) => s.get(key), 'cache');
  return rec && Date.now() - rec.at < maxAge ? rec.value : undefined;
}

export const saveCached = (key, value) => tx('readwrite', (s) => s.put({ at: Date.now(), value }, key), 'cache');
