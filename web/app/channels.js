// The channel list: its rows (number, logo, name, now/next, star) in the virtual list, and
// the favourites and recently watched that the rows and the player change.

import * as api from './api.js';
import { clock } from './xmltv.js';
import { VirtualList } from './vlist.js';
import { app, isFavourite, setFavourites, saveRecents, channelRecord } from './state.js';
import { $, h, toast, count } from './ui.js';
import { renderSidebar, applyView } from './views.js';
import { playChannel, renderNowPlaying } from './playback.js';

const RECENT_MAX = 40;

const ROW_HEIGHT = 60;

function initials(name) {
  const words = String(name || '?').replace(/[^\p{L}\p{N} ]/gu, ' ').trim().split(/\s+/);
  return ((words[0] || '?')[0] + (words[1] ? words[1][0] : (words[0] || '')[1] || '')).toLocaleUpperCase('tr');
}

function logoUrl(ch) {
  return ch.logo && /^https?:/i.test(ch.logo) ? api.proxyUrl(ch.logo, null, { mode: 'raw' }) : '';
}

export function setLogo(box, ch) {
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

/** The number a channel has in the current view: its tvg-chno, else its place. */
export function channelNumber(ch, index) {
  return ch.chno || String(index + 1);
}

function renderRow(row, ch, index) {
  row._num.textContent = channelNumber(ch, index);
  row._name.textContent = ch.name;
  const line = epgLine(ch);
  row._sub.textContent = line || ch.group || '';
  row._sub.classList.toggle('live', !!line);
  const fav = isFavourite(ch);
  row._fav.classList.toggle('on', fav);
  row._fav.setAttribute('aria-label', fav ? 'Favorilerden çıkar' : 'Favorilere ekle');
  row.classList.toggle('playing', !!app.current && app.current.url === ch.url);
  row.dataset.url = ch.url;
  setLogo(row._logo, ch);
}

export const vlist = new VirtualList($('#channel-list'), {
  rowHeight: ROW_HEIGHT,
  createRow,
  renderRow,
  idPrefix: 'ch',
  onActivate: (i) => playChannel(app.items[i]),
  onAction: (action, i) => action === 'fav' && toggleFavourite(app.items[i]),
});

export function toggleFavourite(ch) {
  if (!ch) return;
  if (isFavourite(ch)) {
    setFavourites(app.favourites.filter((f) => f.url !== ch.url));
    toast(`${ch.name} favorilerden çıkarıldı.`);
  } else {
    setFavourites([...app.favourites, channelRecord(ch)]);
    toast(`${ch.name} favorilere eklendi.`, 'ok');
  }
  renderSidebar();
  if (app.view.type === 'fav') applyView();
  else vlist.refresh();
  renderNowPlaying();
}

export function addRecent(ch) {
  app.recents = [channelRecord(ch), ...app.recents.filter((r) => r.url !== ch.url)].slice(0, RECENT_MAX);
  saveRecents();
  $('#count-recent').textContent = count(app.recents.length);
}
