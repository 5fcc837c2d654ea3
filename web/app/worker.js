// Heavy text work off the main thread: parsing and storing M3U lists, and fetching and
// parsing XMLTV guides. Results cross back as one JSON text, which moves between threads far
// faster than tens of thousands of objects. Each job also has a main-thread form, used when
// the browser cannot start a module worker.

import { parseM3U, foldText } from './m3u.js';
import { saveChannelsText } from './store.js';
import { fetchText } from './api.js';
import { parseXmltv } from './xmltv.js';
import { looksLikePage } from './source.js';

const GUIDE_PAGE = 'Rehber adresi bir web sayfası döndürdü, XMLTV rehberi değil.';
const NOT_GUIDE = 'Rehber adresi bir XMLTV rehberi döndürmedi.';

/** Parses a list, adds each channel's list id and search key, stores it. */
export async function m3uJob({ text, base, listId }) {
  const parsed = parseM3U(text, base);
  for (const ch of parsed.channels) {
    ch.listId = listId;
    ch.fold = foldText(ch.name + ' ' + (ch.tvgName || ''));
  }
  const json = JSON.stringify(parsed.channels);
  await saveChannelsText(listId, json);
  return { json, epg: parsed.epg };
}

/** Fetches and parses guides; later addresses add to earlier ones. */
export async function guideJob({ urls, from, to }) {
  const channels = [];
  const programmes = new Map();
  const errors = [];
  for (const url of urls) {
    try {
      const text = await fetchText(url, { gunzip: true, timeout: 120000, sniff: (bytes) => (looksLikePage(bytes) ? new Error(GUIDE_PAGE) : null) });
      if (!/<tv[\s>]/.test(text.slice(0, 65536))) throw new Error(looksLikePage(new TextEncoder().encode(text.slice(0, 512))) ? GUIDE_PAGE : NOT_GUIDE);
      const parsed = parseXmltv(text, { from, to });
      for (const entry of parsed.channels) channels.push(entry);
      for (const [id, list] of parsed.programmes) programmes.set(id, list);
    } catch (err) {
      errors.push(err && err.message ? err.message : String(err));
    }
  }
  return { json: JSON.stringify({ channels, programmes: [...programmes] }), errors };
}

const JOBS = { m3u: m3uJob, guide: guideJob };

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
