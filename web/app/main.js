// The Tevke player page: lists, browsing, playback, guide and settings, wired together.
// State lives in `app`; what must survive a reload goes through store.js.

import * as api from './api.js';
import * as store from './store.js';
import { foldText, nameFromUrl, looksLikeM3U } from './m3u.js';
import { runJob } from './worker.js';
import { Guide } from './guide.js';
import { clock } from './xmltv.js';
import { Player, TEXT as PLAYER_TEXT } from './player.js';
import { VirtualList } from './vlist.js';
import { $, $$, h, toast, showDialog, confirmBox, promptBox, count } from './ui.js';
import { Pairing } from './pairing.js';
import { planMerge, planIsEmpty } from './snapshot.js';

const RECENT_MAX = 40;
const ROW_HEIGHT = 60;

const app = {
  lists: store.load('lists', []), // [{id, name, url, source, count, updated, epg}]
  channelsByList: new Map(), // list id → channels
  loading: new Map(), // list id → true while loading, or the error text
  all: [],
  favourites: store.load('favourites', []),
  recents: store.load('recents', []),
  prefs: Object.assign({ guideUrl: '', deviceName: '', view: { type: 'all' } }, store.load('prefs', {})),
  view: { type: 'all', listId: null, group: null },
  query: '',
  items: [],
  current: null,
  health: null,
  guide: new Guide(),
};
app.view = Object.assign({ type: 'all', listId: null, group: null }, app.prefs.view || {});
window.tevkeApp = app; // for the browser tests and for curious users

const favSet = () => new Set(app.favourites.map((f) => f.url));
let favourites = favSet();

function savePrefs() {
  store.save('prefs', app.prefs);
}

function saveLists() {
  store.save('lists', app.lists);
}

function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

export function deviceKind() {
  const ua = navigator.userAgent;
  if (/SmartTV|SMART-TV|Tizen|Web0S|webOS|AFT[A-Z]|BRAVIA|HbbTV|CrKey|GoogleTV|Android TV/i.test(ua)) return 'tv';
  if (/iPad|Tablet/i.test(ua)) return 'tablet';
  if (/Mobi|Android|iPhone/i.test(ua)) return 'phone';
  return 'desktop';
}

export function deviceName() {
  if (app.prefs.deviceName) return app.prefs.deviceName;
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  const os = /win/i.test(p) ? 'Windows' : /mac/i.test(p) ? 'Mac' : /linux/i.test(p) ? 'Linux' : /android/i.test(navigator.userAgent) ? 'Android' : '';
  return os ? `Tevke (${os})` : 'Tevke';
}

/* ---------- lists ---------- */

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

async function fetchListText(list) {
  return api.fetchText(list.url, { gunzip: true, timeout: 120000 });
}

/** Loads (or reloads from its address) one list's channels; resolves to the channel count. */
async function loadList(list, { refresh = false, text = null } = {}) {
  app.loading.set(list.id, true);
  renderSidebar();
  try {
    let channels = null;
    if (text === null && !refresh) channels = await store.loadChannels(list.id);
    if (!channels) {
      if (text === null) {
        if (!list.url) throw new Error('Bu listenin adresi yok; dosyayı yeniden ekle.');
        text = await fetchListText(list);
      }
      if (!looksLikeM3U(text)) throw new Error('Bu adres bir M3U listesi döndürmedi.');
      const parsed = await runJob('m3u', { text, base: list.url || '', listId: list.id });
      channels = JSON.parse(parsed.json);
      if (parsed.epg) list.epg = parsed.epg;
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

async function addList({ name, url, text, source }) {
  const list = { id: newId(), name: name || (url ? nameFromUrl(url) : 'Liste'), url: url || '', source, count: 0, updated: 0, epg: '' };
  if (text !== undefined && text !== null && !looksLikeM3U(text)) throw new Error('Bu metin bir M3U listesi değil.');
  if (url && !text) {
    // fetch first, so that a wrong address adds nothing
    text = await fetchListText(list);
    if (!looksLikeM3U(text)) throw new Error('Bu adres bir M3U listesi döndürmedi.');
  }
  app.lists.push(list);
  saveLists();
  const n = await loadList(list, { text });
  if (!app.prefs.guideUrl && list.epg) loadGuide();
  return { list, count: n };
}

async function removeList(list) {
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

async function renameList(list) {
  const name = await promptBox('Listeyi yeniden adlandır', 'Yeni ad', list.name);
  if (!name) return;
  list.name = name;
  saveLists();
  renderSidebar();
  applyView();
}

async function refreshList(list) {
  try {
    const n = await loadList(list, { refresh: true });
    toast(`"${list.name}" yenilendi: ${count(n)} kanal.`, 'ok');
  } catch (err) {
    toast(`"${list.name}" yenilenemedi: ${err.message}`, 'error', 6000);
  }
}

/* ---------- views and filtering ---------- */

function setView(view) {
  app.view = Object.assign({ type: 'all', listId: null, group: null }, view);
  app.prefs.view = app.view;
  savePrefs();
  renderSidebar();
  applyView({ resetScroll: true });
  closeDrawer();
}

function scopeChannels() {
  const v = app.view;
  if (v.type === 'fav') return app.favourites;
  if (v.type === 'recent') return app.recents;
  if (v.type === 'list') return app.channelsByList.get(v.listId) || [];
  return app.all;
}

function viewTitle() {
  const v = app.view;
  let title = 'Tüm kanallar';
  if (v.type === 'fav') title = 'Favoriler';
  else if (v.type === 'recent') title = 'Son izlenenler';
  else if (v.type === 'list') title = (app.lists.find((l) => l.id === v.listId) || {}).name || 'Liste';
  if (v.group !== null && v.group !== undefined) title += ` › ${v.group || 'Grupsuz'}`;
  return title;
}

function applyView({ resetScroll = false } = {}) {
  app.query = $('#search').value; // typing may still be waiting for its pause
  let items = scopeChannels();
  const g = app.view.group;
  if (g !== null && g !== undefined && app.view.type !== 'fav' && app.view.type !== 'recent') items = items.filter((c) => (c.group || '') === g);
  const q = foldText(app.query).trim();
  if (q) {
    const words = q.split(/\s+/);
    items = items.filter((c) => {
      const f = c.fold || (c.fold = foldText(c.name + ' ' + (c.tvgName || '')));
      return words.every((w) => f.includes(w));
    });
  }
  app.items = items;
  $('#view-title').textContent = viewTitle();
  $('#view-count').textContent = `${count(items.length)} kanal`;
  $('#clear-group').hidden = g === null || g === undefined;
  vlist.setItems(items, { keepScroll: !resetScroll });
  const empty = items.length === 0;
  $('#empty').hidden = !empty;
  $('#channel-list').hidden = empty;
  if (empty) renderEmpty();
  if (resetScroll && app.current) {
    const idx = items.findIndex((c) => c.url === app.current.url);
    if (idx >= 0) vlist.setActive(idx);
  }
}

function renderEmpty() {
  const noLists = app.lists.length === 0;
  const loading = app.loading.size > 0 && [...app.loading.values()].some((v) => v === true);
  let title = 'Kanal bulunamadı';
  let text = app.query ? `"${app.query}" için sonuç yok.` : 'Bu görünümde kanal yok.';
  if (app.view.type === 'fav' && !app.query) { title = 'Henüz favori yok'; text = 'Bir kanalın yanındaki yıldıza basarak favorilere ekleyebilirsin.'; }
  if (app.view.type === 'recent' && !app.query) { title = 'Henüz kanal izlenmedi'; text = 'İzlediğin kanallar burada görünür.'; }
  if (noLists && app.view.type === 'all') { title = 'Henüz liste yok'; text = "Bir M3U listesinin adresini ekle ya da dosyadan yükle. Telefonundan liste göndermek için Eşleştir'i kullan."; }
  if (loading) { title = 'Liste yükleniyor…'; text = 'Kanallar birazdan burada.'; }
  $('#empty-title').textContent = title;
  $('#empty-text').textContent = text;
  $('.empty-actions').hidden = !(noLists && !loading);
}

/* ---------- sidebar ---------- */

function sideButton(label, badge, selected, onclick, extra = {}) {
  return h('button.side-item' + (selected ? '.selected' : ''), { type: 'button', onclick, ...extra },
    h('span.grow', { title: label }, label), badge !== null ? h('span.badge', {}, badge) : null);
}

function openMenu(anchor, entries) {
  closeMenus();
  const menu = h('div.menu', { role: 'menu' },
    entries.map(([label, fn, cls]) => h('button' + (cls ? '.' + cls : ''), { type: 'button', role: 'menuitem', onclick: () => { closeMenus(); fn(); } }, label)));
  anchor.append(menu);
  menu.querySelector('button').focus();
  menu.addEventListener('keydown', (e) => {
    const btns = $$('button', menu);
    const i = btns.indexOf(document.activeElement);
    if (e.key === 'ArrowDown') { e.preventDefault(); btns[(i + 1) % btns.length].focus(); }
    if (e.key === 'ArrowUp') { e.preventDefault(); btns[(i - 1 + btns.length) % btns.length].focus(); }
    if (e.key === 'Escape' || e.key === 'ArrowLeft') { e.preventDefault(); closeMenus(); anchor.querySelector('.icon-btn').focus(); }
  });
}

function closeMenus() {
  $$('.menu').forEach((m) => m.remove());
}

function renderSidebar() {
  const v = app.view;
  $$('[data-view]').forEach((b) => b.classList.toggle('selected', b.dataset.view === v.type && (v.group === null || v.group === undefined)));
  $('#count-all').textContent = count(app.all.length);
  $('#count-fav').textContent = count(app.favourites.length);
  $('#count-recent').textContent = count(app.recents.length);

  const ul = $('#lists');
  ul.replaceChildren();
  if (!app.lists.length) ul.append(h('li.side-empty', {}, 'Liste eklenmedi'));
  for (const list of app.lists) {
    const state = app.loading.get(list.id);
    const dot = h('span.list-state' + (state === true ? '.loading' : state ? '.error' : ''), { title: state === true ? 'Yükleniyor' : state || '' });
    const btn = h('button.side-item' + (v.type === 'list' && v.listId === list.id && (v.group === null || v.group === undefined) ? '.selected' : ''), {
      type: 'button', onclick: () => setView({ type: 'list', listId: list.id }), title: state && state !== true ? state : list.url || list.name,
    }, dot, h('span.grow', {}, list.name), h('span.badge', {}, count(list.count || 0)));
    const menuWrap = h('div.list-menu');
    const menuBtn = h('button.icon-btn', { type: 'button', 'aria-label': `${list.name}: işlemler`, 'aria-haspopup': 'menu' }, '⋯');
    menuBtn.addEventListener('click', (e) => {
      e.stopPropagation();
      if (menuWrap.querySelector('.menu')) return closeMenus();
      const entries = [['Yeniden adlandır', () => renameList(list)]];
      if (list.url) entries.push(['Yenile', () => refreshList(list)]);
      entries.push(['Kaldır', () => removeList(list), 'danger']);
      openMenu(menuWrap, entries);
    });
    menuWrap.append(menuBtn);
    ul.append(h('li', { dataset: { listId: list.id } }, btn, menuWrap));
  }

  const groups = new Map();
  const scope = v.type === 'list' ? app.channelsByList.get(v.listId) || [] : v.type === 'all' ? app.all : [];
  for (const ch of scope) groups.set(ch.group || '', (groups.get(ch.group || '') || 0) + 1);
  const box = $('#groups');
  box.replaceChildren();
  $('.groups-section').hidden = groups.size < 2;
  const frag = document.createDocumentFragment();
  for (const [g, n] of groups) {
    frag.append(sideButton(g || 'Grupsuz', count(n), v.group === g, () => setView({ type: v.type === 'list' ? 'list' : 'all', listId: v.listId, group: g }), { dataset: { group: g } }));
  }
  box.append(frag);
}

/* ---------- channel rows ---------- */

function initials(name) {
  const words = String(name || '?').replace(/[^\p{L}\p{N} ]/gu, ' ').trim().split(/\s+/);
  return ((words[0] || '?')[0] + (words[1] ? words[1][0] : (words[0] || '')[1] || '')).toLocaleUpperCase('tr');
}

function logoUrl(ch) {
  return ch.logo && /^https?:/i.test(ch.logo) ? api.proxyUrl(ch.logo, null, { mode: 'raw' }) : '';
}

function setLogo(box, ch) {
  const src = logoUrl(ch);
  if (box._src === src && box._name === ch.name) return;
  box._src = src;
  box._name = ch.name;
  box.replaceChildren();
  box.textContent = initials(ch.name);
  if (src) {
    const img = new Image();
    img.alt = '';
    img.decoding = 'async';
    img.onload = () => { if (box._src === src) box.replaceChildren(img); };
    img.src = src;
  }
}

function epgLine(ch) {
  const { now, next } = app.guide.nowNext(ch);
  if (now) return `${now.title}${next ? ` · Sonra: ${next.title}` : ''}`;
  if (next) return `Sonra ${clock(next.start)}: ${next.title}`;
  return '';
}

const STAR = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>';

function createRow() {
  const row = h('div.ch-row');
  row.innerHTML = `<span class="ch-num"></span><span class="ch-logo"></span><span class="ch-text"><span class="ch-name"></span><span class="ch-sub"></span></span><button class="ch-fav" type="button" tabindex="-1" data-action="fav">${STAR}</button>`;
  row._num = row.children[0];
  row._logo = row.children[1];
  row._name = row.children[2].children[0];
  row._sub = row.children[2].children[1];
  row._fav = row.children[3];
  return row;
}

function renderRow(row, ch, index) {
  row._num.textContent = index + 1;
  row._name.textContent = ch.name;
  const line = epgLine(ch);
  row._sub.textContent = line || ch.group || '';
  row._sub.classList.toggle('live', !!line);
  const fav = favourites.has(ch.url);
  row._fav.classList.toggle('on', fav);
  row._fav.setAttribute('aria-label', fav ? 'Favorilerden çıkar' : 'Favorilere ekle');
  row.classList.toggle('playing', !!app.current && app.current.url === ch.url);
  row.dataset.url = ch.url;
  setLogo(row._logo, ch);
}

const vlist = new VirtualList($('#channel-list'), {
  rowHeight: ROW_HEIGHT,
  createRow,
  renderRow,
  idPrefix: 'ch',
  onActivate: (i) => playChannel(app.items[i]),
  onAction: (action, i) => action === 'fav' && toggleFavourite(app.items[i]),
});

/* ---------- favourites and recents ---------- */

function channelRecord(ch) {
  const { name, url, group, logo, tvgId, tvgName, ua, ref, origin } = ch;
  return { name, url, group, logo, tvgId, tvgName, ua, ref, origin };
}

function toggleFavourite(ch) {
  if (!ch) return;
  if (favourites.has(ch.url)) {
    app.favourites = app.favourites.filter((f) => f.url !== ch.url);
    toast(`${ch.name} favorilerden çıkarıldı.`);
  } else {
    app.favourites = [...app.favourites, channelRecord(ch)];
    toast(`${ch.name} favorilere eklendi.`, 'ok');
  }
  favourites = favSet();
  store.save('favourites', app.favourites);
  renderSidebar();
  if (app.view.type === 'fav') applyView();
  else vlist.refresh();
  renderNowPlaying();
}

function addRecent(ch) {
  app.recents = [channelRecord(ch), ...app.recents.filter((r) => r.url !== ch.url)].slice(0, RECENT_MAX);
  store.save('recents', app.recents);
  $('#count-recent').textContent = count(app.recents.length);
}

/* ---------- playback ---------- */

const video = $('#video');
const player = new Player(video, {
  onState: (state, info) => renderPlayerState(state, info),
  onTracks: () => renderTracks(),
});
app.player = player;

function playChannel(ch) {
  if (!ch) return;
  app.current = ch;
  addRecent(ch);
  renderNowPlaying();
  vlist.refresh();
  player.play(ch);
}

function stepChannel(delta) {
  if (!app.items.length) return;
  let idx = app.current ? app.items.findIndex((c) => c.url === app.current.url) : -1;
  idx = (idx + delta + app.items.length) % app.items.length;
  vlist.setActive(idx);
  playChannel(app.items[idx]);
}

function renderPlayerState(state, info = {}) {
  const overlay = $('#overlay');
  $('#placeholder').hidden = state !== 'idle';
  overlay.hidden = state === 'idle' || state === 'playing' || (state === 'paused' && !info.text);
  overlay.classList.toggle('error', state === 'error');
  $('#spinner').hidden = !(state === 'loading' || state === 'buffering');
  $('#overlay-icon').toggleAttribute('hidden', state !== 'error');
  $('#overlay-text').textContent = info.text || (state === 'buffering' ? PLAYER_TEXT.buffering : '');
  $('#retry-btn').hidden = state !== 'error';
  document.body.dataset.player = state;
}

function renderNowPlaying() {
  const ch = app.current;
  $('#now-playing').hidden = !ch;
  if (!ch) return;
  $('#np-name').textContent = ch.name;
  const list = app.lists.find((l) => l.id === ch.listId);
  $('#np-group').textContent = [ch.group, list && list.name].filter(Boolean).join(' · ');
  setLogo($('#np-logo'), ch);
  const fav = favourites.has(ch.url);
  const star = $('#np-fav');
  star.setAttribute('aria-pressed', fav ? 'true' : 'false');
  star.setAttribute('aria-label', fav ? 'Favorilerden çıkar' : 'Favorilere ekle');
  star.title = star.getAttribute('aria-label');
  renderEpg();
}

function renderEpg() {
  const box = $('#np-epg');
  box.replaceChildren();
  const ch = app.current;
  if (!ch) return;
  const { now, next } = app.guide.nowNext(ch);
  const item = (tag, p, withProgress) => {
    const el = h('div.epg-item', { dataset: { epg: tag === 'Şimdi' ? 'now' : 'next' } },
      h('span.when', {}, `${clock(p.start)}–${clock(p.stop)}`),
      h('span', {}, h('span.tag', {}, tag), ' ', h('span.title', {}, p.title || '—')));
    if (withProgress) {
      const pct = Math.max(0, Math.min(100, ((Date.now() - p.start) / Math.max(1, p.stop - p.start)) * 100));
      el.append(h('span.progress', {}, h('i', { style: `width:${pct.toFixed(1)}%` })));
    }
    if (p.desc) el.append(h('span.desc', {}, p.desc));
    return el;
  };
  if (now) box.append(item('Şimdi', now, true));
  if (next) box.append(item('Sonra', next, false));
}

function fillSelect(label, select, choice, onChange) {
  label.hidden = !choice.options.length;
  select.replaceChildren(...choice.options.map((o) => h('option', { value: String(o.id) }, o.label)));
  if (choice.selected !== null && choice.selected !== undefined) select.value = String(choice.selected);
  select.onchange = () => onChange(select.value);
}

function renderTracks() {
  const t = player.tracks();
  fillSelect($('#lbl-quality'), $('#sel-quality'), t.quality, (v) => player.setQuality(v));
  fillSelect($('#lbl-audio'), $('#sel-audio'), t.audio, (v) => player.setAudio(v));
  fillSelect($('#lbl-text'), $('#sel-text'), t.text, (v) => player.setText(v));
}

/* ---------- guide ---------- */

function guideUrls() {
  if (app.prefs.guideUrl) return [app.prefs.guideUrl];
  return [...new Set(app.lists.map((l) => l.epg).filter((u) => /^https?:\/\//i.test(u || '')))].slice(0, 3);
}

async function loadGuide() {
  const urls = guideUrls();
  const status = $('#set-epg-status');
  if (!urls.length) {
    app.guide.clear();
    status.textContent = 'Rehber yüklenmedi.';
    vlist.refresh();
    renderEpg();
    return;
  }
  status.textContent = 'Rehber yükleniyor…';
  try {
    const r = await app.guide.load(urls);
    if (!r) return;
    status.textContent = r.errors.length && !r.channels
      ? `Rehber yüklenemedi: ${r.errors[0]}`
      : `Rehber: ${count(r.channels)} kanal, ${count(r.programmes)} program.`;
    document.body.dataset.guide = String(r.channels);
    vlist.refresh();
    renderEpg();
  } catch (err) {
    status.textContent = `Rehber yüklenemedi: ${err.message}`;
  }
}

/* ---------- add list dialog ---------- */

function setupAddDialog() {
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
      if (!/^https?:\/\/\S+$/i.test(url)) { err.textContent = 'Geçerli bir http(s) adresi gir.'; return; }
      job = () => addList({ name, url, source: 'url' });
    } else if (mode === 'file') {
      const file = form.elements.file.files[0];
      if (!file) { err.textContent = 'Bir dosya seç.'; return; }
      job = async () => addList({ name: name || file.name.replace(/\.(m3u8?|txt)$/i, ''), text: await file.text(), source: 'file' });
    } else {
      const text = form.elements.text.value;
      if (!text.trim()) { err.textContent = 'Liste metnini yapıştır.'; return; }
      job = () => addList({ name: name || 'Yapıştırılan liste', text, source: 'text' });
    }
    submit.disabled = true;
    submit.textContent = 'Yükleniyor…';
    try {
      const { list, count: n } = await job();
      dlg.close('ok');
      toast(`"${list.name}" eklendi: ${count(n)} kanal.`, 'ok');
      setView({ type: 'list', listId: list.id });
    } catch (ex) {
      err.textContent = ex.message || 'Liste eklenemedi.';
    } finally {
      submit.disabled = false;
      submit.textContent = 'Ekle';
    }
  });
}

/* ---------- settings dialog ---------- */

function renderHealth() {
  const hl = app.health;
  $('#offline').hidden = !!hl;
  $('#set-version').textContent = hl ? hl.version : '—';
  $('#set-platform').textContent = hl ? (hl.platform === 'desktop' ? 'Masaüstü' : hl.platform) : '—';
  $('#set-lan').textContent = hl ? (hl.lan ? 'Açık' : 'Kapalı') : '—';
  $('#set-ua').textContent = hl ? hl.userAgent : '—';
  $('#set-state').textContent = hl ? (hl.insecure ? 'Çalışıyor · SSL doğrulaması kapalı' : 'Çalışıyor') : 'Sunucuya ulaşılamadı';
  const sw = $('#set-verify');
  sw.checked = hl ? !hl.insecure : true;
  sw.disabled = !hl;
}

async function refreshHealth() {
  try {
    app.health = await api.health();
  } catch {
    app.health = null;
  }
  renderHealth();
}

function setupSettings() {
  const dlg = $('#dlg-settings');
  $('#settings-btn').addEventListener('click', () => {
    $('#set-epg').value = app.prefs.guideUrl || '';
    $('#set-name').value = app.prefs.deviceName || '';
    $('#set-name').placeholder = deviceName();
    refreshHealth();
    showDialog(dlg);
  });
  $('#set-verify').addEventListener('change', async (e) => {
    const verify = e.target.checked;
    e.target.disabled = true;
    try {
      app.health = await api.settings(!verify);
      toast(verify ? 'SSL doğrulaması açıldı.' : 'SSL doğrulaması kapatıldı.', 'ok');
    } catch (err) {
      toast(err.message, 'error');
    }
    renderHealth();
  });
  $('#set-epg-load').addEventListener('click', () => {
    const url = $('#set-epg').value.trim();
    if (url && !/^https?:\/\/\S+$/i.test(url)) {
      $('#set-epg-status').textContent = 'Geçerli bir http(s) adresi gir.';
      return;
    }
    app.prefs.guideUrl = url;
    savePrefs();
    loadGuide();
  });
  $('#set-name').addEventListener('change', (e) => {
    app.prefs.deviceName = e.target.value.trim().slice(0, 60);
    savePrefs();
  });
  $('#settings-form').addEventListener('submit', (e) => {
    if (e.submitter && e.submitter.value === 'close') return;
    e.preventDefault();
  });
}

/* ---------- merging received data ---------- */

const mergeQueue = [];
let merging = false;

/** Offers received data for merging; nothing is replaced without the user's consent. */
export function offerData(data, fromLabel) {
  mergeQueue.push({ data, fromLabel });
  if (!merging) nextMerge();
}

async function nextMerge() {
  const job = mergeQueue.shift();
  if (!job) { merging = false; return; }
  merging = true;
  const plan = planMerge({ lists: app.lists, favourites: app.favourites, epg: app.prefs.guideUrl }, job.data);
  if (planIsEmpty(plan)) {
    toast(`${job.fromLabel}: yeni bir şey yok, her şey zaten burada.`);
    return nextMerge();
  }
  const dlg = $('#dlg-merge');
  $('#merge-from').textContent = `${job.fromLabel} gönderdi. Eklenecekleri seç:`;
  const ul = $('#merge-items');
  ul.replaceChildren();
  plan.lists.forEach((item, i) => {
    const p = item.incoming;
    const what = p.url ? p.url : 'liste metni';
    let note = 'Yeni liste';
    let cls = '';
    if (item.action === 'replace') { note = `Mevcut "${item.existing.name}" listesinin yerine geçer`; cls = 'warn'; }
    if (item.action === 'same') note = 'Bu liste zaten var';
    ul.append(h('li' + (item.action === 'same' ? '.disabled' : ''), {},
      h('label', {}, h('input', { type: 'checkbox', name: `list-${i}`, checked: item.action === 'add', disabled: item.action === 'same' }),
        h('span', {}, h('strong', {}, p.name || (p.url ? nameFromUrl(p.url) : 'Liste')), h('small', {}, what), h('small' + (cls ? '.' + cls : ''), {}, note)))));
  });
  if (plan.favourites.length) {
    ul.append(h('li', {}, h('label', {}, h('input', { type: 'checkbox', name: 'favourites', checked: true }),
      h('span', {}, h('strong', {}, `${plan.favourites.length} yeni favori`), h('small', {}, plan.favourites.slice(0, 4).map((f) => f.name).join(', '))))));
  }
  if (plan.epg) {
    ul.append(h('li', {}, h('label', {}, h('input', { type: 'checkbox', name: 'epg', checked: !plan.epg.replaces }),
      h('span', {}, h('strong', {}, 'Program rehberi adresi'), h('small', {}, plan.epg.incoming),
        plan.epg.replaces ? h('small.warn', {}, 'Mevcut rehber adresinin yerine geçer') : null))));
  }
  const result = showDialog(dlg);
  $('#merge-apply').focus();
  if ((await result) === 'ok') {
    const form = $('#merge-form');
    const checked = (name) => !!(form.elements[name] && form.elements[name].checked);
    await applyMerge(plan, checked);
  }
  nextMerge();
}

async function applyMerge(plan, checked) {
  let added = 0;
  const failures = [];
  for (const [i, item] of plan.lists.entries()) {
    if (item.action === 'same' || !checked(`list-${i}`)) continue;
    const p = item.incoming;
    try {
      if (item.action === 'replace') {
        const list = item.existing;
        list.name = p.name || list.name;
        list.url = p.url || '';
        list.source = p.url ? 'url' : 'text';
        if (p.epg) list.epg = p.epg;
        saveLists();
        await loadList(list, p.url ? { refresh: true } : { text: p.m3u });
      } else {
        const r = await addList({ name: p.name, url: p.url, text: p.url ? undefined : p.m3u, source: p.url ? 'url' : 'text' });
        if (p.epg && !r.list.epg) { r.list.epg = p.epg; saveLists(); }
      }
      added++;
    } catch (err) {
      failures.push(`${p.name || p.url}: ${err.message}`);
    }
  }
  if (plan.favourites.length && checked('favourites')) {
    app.favourites = [...app.favourites, ...plan.favourites];
    favourites = favSet();
    store.save('favourites', app.favourites);
  }
  if (plan.epg && checked('epg')) {
    app.prefs.guideUrl = plan.epg.incoming;
    savePrefs();
    loadGuide();
  }
  renderSidebar();
  applyView();
  if (failures.length) toast(`Bazı listeler eklenemedi: ${failures.join('; ')}`, 'error', 8000);
  else toast(added ? `${added} liste eklendi.` : 'Seçilenler eklendi.', 'ok');
}

/* ---------- drawer (narrow screens) ---------- */

function openDrawer() {
  $('#sidebar').classList.add('open');
  $('#scrim').hidden = false;
  $('#menu-btn').setAttribute('aria-expanded', 'true');
  const first = $('#sidebar .side-item.selected') || $('#sidebar .side-item');
  if (first) first.focus();
}

function closeDrawer() {
  if (!$('#sidebar').classList.contains('open')) return;
  $('#sidebar').classList.remove('open');
  $('#scrim').hidden = true;
  $('#menu-btn').setAttribute('aria-expanded', 'false');
}

/* ---------- keyboard and remote ---------- */

function sidebarButtons() {
  return $$('#sidebar .side-item').filter((b) => b.offsetParent !== null);
}

function setupKeys() {
  const list = $('#channel-list');
  const search = $('#search');
  document.addEventListener('keydown', (e) => {
    if (document.querySelector('dialog[open]')) return;
    const t = e.target;
    const typing = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;
    if ((e.key === '/' && !typing) || (e.key === 'k' && (e.ctrlKey || e.metaKey))) {
      e.preventDefault();
      search.focus();
      search.select();
      return;
    }
    if (e.key === 'ChannelUp' || e.key === 'MediaTrackNext') { e.preventDefault(); stepChannel(1); return; }
    if (e.key === 'ChannelDown' || e.key === 'MediaTrackPrevious') { e.preventDefault(); stepChannel(-1); return; }
    if ((e.key === 'Escape' || e.key === 'GoBack' || e.key === 'BrowserBack') && $('#sidebar').classList.contains('open')) {
      e.preventDefault();
      closeDrawer();
      list.focus();
      return;
    }
    if (t === list) {
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        if (getComputedStyle($('#menu-btn')).display !== 'none') openDrawer();
        else (sidebarButtons().find((b) => b.classList.contains('selected')) || sidebarButtons()[0])?.focus();
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        video.focus();
      } else if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        toggleFavourite(app.items[vlist.active]);
      }
      return;
    }
    if (t === video) {
      if (e.key === 'ArrowLeft' && !e.shiftKey) { e.preventDefault(); list.focus(); }
      else if (e.key === 'PageUp') { e.preventDefault(); stepChannel(-1); }
      else if (e.key === 'PageDown') { e.preventDefault(); stepChannel(1); }
      return;
    }
    if (t instanceof HTMLElement && t.closest('#sidebar') && t.matches('.side-item, .icon-btn')) {
      const btns = sidebarButtons();
      const i = btns.indexOf(t);
      if (e.key === 'ArrowDown' && i >= 0) { e.preventDefault(); btns[Math.min(btns.length - 1, i + 1)].focus(); }
      else if (e.key === 'ArrowUp' && i >= 0) { e.preventDefault(); btns[Math.max(0, i - 1)].focus(); }
      else if (e.key === 'ArrowRight' && i >= 0) { e.preventDefault(); closeDrawer(); list.focus(); }
      return;
    }
  });
  search.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'Enter') {
      e.preventDefault();
      if (app.items.length) {
        list.focus();
        if (vlist.active < 0) vlist.setActive(0);
      }
    } else if (e.key === 'Escape' && search.value) {
      e.preventDefault();
      search.value = '';
      onSearch();
    }
  });
  let timer = 0;
  const onSearch = () => {
    app.query = search.value;
    applyView({ resetScroll: true });
  };
  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(onSearch, app.all.length > 20000 ? 120 : 40);
  });
}

/* ---------- start ---------- */

function setupStatic() {
  $$('[data-view]').forEach((b) => b.addEventListener('click', () => setView({ type: b.dataset.view })));
  $('#clear-group').addEventListener('click', () => setView({ type: app.view.type, listId: app.view.listId }));
  $('#retry-btn').addEventListener('click', () => app.current && player.play(app.current));
  $('#np-fav').addEventListener('click', () => toggleFavourite(app.current));
  $('#menu-btn').addEventListener('click', () => ($('#sidebar').classList.contains('open') ? closeDrawer() : openDrawer()));
  $('#scrim').addEventListener('click', closeDrawer);
  document.addEventListener('click', (e) => { if (!e.target.closest('.list-menu')) closeMenus(); });
  setInterval(() => { vlist.refresh(); renderEpg(); }, 60000);
}

async function start() {
  setupStatic();
  setupAddDialog();
  setupSettings();
  setupKeys();
  const pairing = new Pairing({
    deviceName,
    deviceKind,
    snapshotSource: () => ({ lists: app.lists, channelsOf: (l) => app.channelsByList.get(l.id), favourites: app.favourites, epg: app.prefs.guideUrl }),
    onData: offerData,
  });
  app.pairing = pairing;
  $('#empty-pair').addEventListener('click', () => pairing.open());
  renderSidebar();
  renderPlayerState('idle');
  applyView();
  refreshHealth();
  await Promise.allSettled(app.lists.map((l) => loadList(l)));
  if (app.view.type === 'list' && !app.lists.some((l) => l.id === app.view.listId)) setView({ type: 'all' });
  applyView();
  loadGuide();
  document.body.dataset.ready = '1';
}

start();
