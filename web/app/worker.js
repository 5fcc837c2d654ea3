// Heavy text work off the main thread: parsing and storing M3U lists (guides are read by
// the server). Results cross back as one JSON text, which moves between threads far
// faster than tens of thousands of objects. Each job also has a main-thread form, used when
// the browser cannot start a module worker.

import { parseM3U, foldText } from './m3u.js';
import { saveChannelsText } from './store.js';

/** Parses a list, adds each channel's list id and search key, stores it. */
export async function m3uJob({ text, base, listId }) {
  const parsed = parseM3U(text, base);
  for (const ch of parsed.channels) {
    ch.listId = listId;
    ch.fold = foldText(ch.name + ' ' + (ch.tvgName || ''));
  }
  const json = JSON.stringify(parsed.channels);
  await saveChannelsText(listId, json);
  return { json, epg: parsed.epg, epgs: parsed.epgs };
}

const JOBS = { m3u: m3uJob };

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  self.onmessage = async (event) => {
    const { id, kind, payload } = event.data;
    try {
      self.postMessage({ id, ok: true, result: await JOBS[kind](payload) });
    } catch (err) {
      self.postMessage({ id, ok: false, error: String(err && err.message ? err.message : err) });
    }
  };
}

let worker = null;
let seq = 0;
const pending = new Map();

/** Runs a job in the shared worker (or here when there is none); resolves to its result. */
export function runJob(kind, payload) {
  const local = () => JOBS[kind](payload);
  if (worker === null) {
    try {
      worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
      worker.onmessage = (e) => {
        const job = pending.get(e.data.id);
        pending.delete(e.data.id);
        if (!job) return;
        if (e.data.ok) job.resolve(e.data.result);
        else job.reject(new Error(e.data.error));
      };
      worker.onerror = () => {
        worker = false;
        for (const job of pending.values()) job.fallback();
        pending.clear();
      };
    } catch {
      worker = false;
    }
  }
  if (!worker) return local();
  return new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject, fallback: () => local().then(resolve, reject) });
    worker.postMessage({ id, kind, payload });
  });
}
