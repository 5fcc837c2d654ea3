// The lists: adding one by address, file or pasted text, loading its channels (from the
// store, or parsed in the worker from its text), renaming, refreshing and removing it.

import * as api from './api.js';
import * as store from './store.js';
import { foldText, nameFromUrl, looksLikeM3U, isStreamPlaylist, toM3U } from './m3u.js';
import { detectKind } from './source.js';
import { isHttpUrl } from './shared.js';
import { runJob } from './worker.js';
import { app, saveLists, newId } from './state.js';
import { $, $$, toast, showDialog, confirmBox, promptBox, count } from './ui.js';
import { renderSidebar, applyView, setView } from './views.js';
import { loadGuide } from './epg.js';
import { liveList } from './xtream.js';
import { addXtream } from './accounts.js';

function decorate(channels, listId) {
  for (const ch of channels) {
    ch.listId = listId;
    if (ch.fold === undefined) ch.fold = foldText(ch.name + ' ' + (ch.tvgName || ''));
  }
  return channels;
}

function rebuildAll() {
  const all = [];
  for (const list of app.lists) {
    const chs = app.channelsByList.get(list.id);
    if (chs) for (const ch of chs) all.push(ch);
  }
  app.all = all;
}

const STREAM_KINDS = new Set(['ts', 'flv', 'mp4', 'mkv', 'audio']);

/** A list address that answered with a stream (or a stream's playlist) instead of a list. */
class StreamAddress extends Error {
  constructor(kind) {
    super('Bu adres bir yayın, kanal listesi değil.');
    this.kind = kind;
  }
}

function sniffList(bytes, contentType) {
  const kind = detectKind(bytes, contentType, '');
  if (kind === 'html') return new Error('Bu adres bir web sayfası döndürdü, M3U listesi değil.');
  if (STREAM_KINDS.has(kind)) return new StreamAddress(kind);
  return null;
}

/** A list's text from its address; a stream or a stream's own playlist rejects with StreamAddress. */
async function fetchListText(list) {
  if (list.xtream) return liveList(list.xtream);
  const text = await api.fetchText(list.url, { gunzip: true, timeout: 120000, sniff: sniffList });
  if (isStreamPlaylist(text)) throw new StreamAddress('hls');
  return text;
}

/** Loads (or reloads from its address) one list's channels; resolves to the channel count. */
export async function loadList(list, { refresh = false, text = null } = {}) {
  app.loading.set(list.id, true);
  renderSidebar();
  try {
    let channels = null;
    if (text === null && !refresh) channels = await store.loadChannels(list.id);
    if (!channels) {
      if (text === null) {
        if (!list.url && !list.xtream) throw new Error('Bu listenin adresi yok; dosyayı yeniden ekle.');
        if (list.source === 'stream') text = toM3U([{ name: list.name, url: list.url }]);
        else text = await fetchListText(list);
      }
      if (!looksLikeM3U(text)) throw new Error('Bu adres bir M3U listesi döndürmedi.');
      const parsed = await runJob('m3u', { text, base: list.url || '', listId: list.id });
      channels = JSON.parse(parsed.json);
      if (parsed.epg) list.epg = parsed.epg;
      if (parsed.epgs && parsed.epgs.length) list.epgs = parsed.epgs;
      list.updated = Date.now();
    }
    app.channelsByList.set(list.id, decorate(channels, list.id));
    list.count = channels.length;
    app.loading.delete(list.id);
    saveLists();
    return channels.length;
  } catch (err) {
    app.loading.set(list.id, err.message || 'Liste yüklenemedi.');
    throw err;
  } finally {
    rebuildAll();
    renderSidebar();
    applyView();
  }
}

/**
 * Adds a list. A stream address, or a stream's own playlist, given as a list becomes a list
 * of that one channel. Resolves to { list, count, stream } (stream: it was a single stream).
 */
export async function addList({ name, url, text, source, ...extra }) {
  const list = { id: newId(), name: name || (url ? nameFromUrl(url) : 'Liste'), url: url || '', source, count: 0, updated: 0, epg: '', ...extra };
  if (url && app.lists.some((l) => l.url === url)) throw new Error('Bu adres zaten ekli: ' + app.lists.find((l) => l.url === url).name);
  if (text !== undefined && text !== null && !looksLikeM3U(text)) throw new Error('Bu metin bir M3U listesi değil.');
  if (url && !text) {
    // fetch first, so that a wrong address adds nothing
    try {
      text = await fetchListText(list);
    } catch (err) {
      if (!(err instanceof StreamAddress)) throw err;
      return addStream(list, err.kind);
    }
    if (!looksLikeM3U(text)) throw new Error('Bu adres bir M3U listesi döndürmedi.');
  }
  if (text && isStreamPlaylist(text)) throw new Error('Bu metin bir yayının kendi listesi (HLS); adresini "Adres oynat" ile aç.');
  app.lists.push(list);
  saveLists();
  const n = await loadList(list, { text });
  if (!app.prefs.guideUrl && (list.epg || (list.epgs && list.epgs.length))) loadGuide();
  return { list, count: n };
}

/** A list of the one stream at the list's address (it is played, not parsed). */
async function addStream(list, kind) {
  const ch = { name: list.name, url: list.url, group: '', logo: '', tvgId: '', tvgName: '', ua: '', ref: '', origin: '', kind };
  list.source = 'stream';
  const text = toM3U([ch]);
  app.lists.push(list);
  saveLists();
  const n = await loadList(list, { text });
  return { list, count: n, stream: true };
}

export async function removeList(list) {
  if (!(await confirmBox('Listeyi kaldır', `"${list.name}" listesi ve kanalları bu cihazdan kaldırılsın mı? Favoriler kalır.`, { ok: 'Kaldır', danger: true }))) return;
  app.lists = app.lists.filter((l) => l.id !== list.id);
  app.channelsByList.delete(list.id);
  app.loading.delete(list.id);
  await store.dropChannels(list.id);
  saveLists();
  if (app.view.listId === list.id) setView({ type: 'all' });
  rebuildAll();
  renderSidebar();
  applyView();
  toast(`"${list.name}" kaldırıldı.`);
}

export async function renameList(list) {
  const name = await promptBox('Listeyi yeniden adlandır', 'Yeni ad', list.name);
  if (!name) return;
  list.name = name;
  saveLists();
  renderSidebar();
  applyView();
}

export async function refreshList(list) {
  try {
    const n = await loadList(list, { refresh: true });
    toast(`"${list.name}" yenilendi: ${count(n)} kanal.`, 'ok');
  } catch (err) {
    toast(`"${list.name}" yenilenemedi: ${err.message}`, 'error', 6000);
  }
}

export function setupAddDialog() {
  const dlg = $('#dlg-add');
  const form = $('#add-form');
  let mode = 'url';
  const setMode = (m) => {
    mode = m;
    $$('[data-mode]', dlg).forEach((b) => b.setAttribute('aria-selected', b.dataset.mode === m ? 'true' : 'false'));
    $$('[data-mode-field]', dlg).forEach((f) => (f.hidden = f.dataset.modeField !== m));
    $('#add-error').textContent = '';
  };
  $$('[data-mode]', dlg).forEach((b) => b.addEventListener('click', () => setMode(b.dataset.mode)));
  const open = () => {
    form.reset();
    setMode('url');
    $('#add-submit').disabled = false;
    $('#add-submit').textContent = 'Ekle';
    showDialog(dlg);
    form.elements.url.focus();
  };
  $('#add-list-btn').addEventListener('click', open);
  $('#empty-add').addEventListener('click', open);
  form.addEventListener('submit', async (e) => {
    if (e.submitter && e.submitter.value === 'cancel') return;
    e.preventDefault();
    const err = $('#add-error');
    err.textContent = '';
    const name = form.elements.name.value.trim();
    const submit = $('#add-submit');
    let job;
    if (mode === 'url') {
      const url = form.elements.url.value.trim();
      if (!isHttpUrl(url)) { err.textContent = 'Geçerli bir http(s) adresi gir.'; return; }
      job = () => addList({ name, url, source: 'url' });
    } else if (mode === 'file') {
      const file = form.elements.file.files[0];
      if (!file) { err.textContent = 'Bir dosya seç.'; return; }
      job = async () => addList({ name: name || file.name.replace(/\.(m3u8?|txt)$/i, ''), text: api.decodeText(new Uint8Array(await file.arrayBuffer()), file.type), source: 'file' });
    } else if (mode === 'xtream') {
      const account = { server: form.elements.xserver.value, user: form.elements.xuser.value.trim(), pass: form.elements.xpass.value, share: form.elements.xshare.checked };
      job = () => addXtream({ name, ...account });
    } else {
      const text = form.elements.text.value;
      if (!text.trim()) { err.textContent = 'Liste metnini yapıştır.'; return; }
      job = () => addList({ name: name || 'Yapıştırılan liste', text, source: 'text' });
    }
    submit.disabled = true;
    submit.textContent = 'Yükleniyor…';
    try {
      const { list, count: n, stream } = await job();
      dlg.close('ok');
      toast(stream ? `"${list.name}" bir yayın adresi; tek kanal olarak eklendi.` : `"${list.name}" eklendi: ${count(n)} kanal.`, 'ok');
      setView({ type: 'list', listId: list.id });
    } catch (ex) {
      err.textContent = ex.message || 'Liste eklenemedi.';
    } finally {
      submit.disabled = false;
      submit.textContent = 'Ekle';
    }
  });
}
