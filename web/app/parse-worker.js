// Parses M3U text off the main thread, so that adding or refreshing a list of tens of
// thousands of channels never stalls the interface. The channels (with their list id and
// search key) go back as one JSON text, which crosses between threads far faster than
// tens of thousands of objects, and are stored from here in the same form.
import { parseM3U, foldText } from './m3u.js';
import { saveChannelsText } from './store.js';

self.onmessage = async (event) => {
  const { id, text, base, listId } = event.data;
  try {
    const parsed = parseM3U(text, base);
    for (const ch of parsed.channels) {
      ch.listId = listId;
      ch.fold = foldText(ch.name + ' ' + (ch.tvgName || ''));
    }
    const json = JSON.stringify(parsed.channels);
    await saveChannelsText(listId, json);
    self.postMessage({ id, ok: true, json, epg: parsed.epg, saved: true });
  } catch (err) {
    self.postMessage({ id, ok: false, error: String(err && err.message ? err.message : err) });
  }
};
