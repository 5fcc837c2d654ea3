// The player's state in one object, and the small records kept between visits (store.js).
// Every feature module reads and changes `app`; what must survive a reload is saved here.

import * as store from './store.js';
import { Guide } from './guide.js';
import { deviceKind as kindOf } from './shared.js';

export const app = {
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
  player: null, // set by playback.js
  pairing: null, // set at start
};
app.view = Object.assign({ type: 'all', listId: null, group: null }, app.prefs.view || {});

let favouriteUrls = new Set(app.favourites.map((f) => f.url));

export const isFavourite = (ch) => favouriteUrls.has(ch.url);

/** Replaces the favourites and stores them. */
export function setFavourites(list) {
  app.favourites = list;
  favouriteUrls = new Set(list.map((f) => f.url));
  store.save('favourites', list);
}

export function savePrefs() {
  store.save('prefs', app.prefs);
}

export function saveLists() {
  store.save('lists', app.lists);
}

export function saveRecents() {
  store.save('recents', app.recents);
}

export function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

/** The part of a channel that favourites, recents and pairing keep. */
export function channelRecord(ch) {
  const { name, url, group, logo, tvgId, tvgName, ua, ref, origin } = ch;
  return { name, url, group, logo, tvgId, tvgName, ua, ref, origin };
}

export const deviceKind = () => kindOf(navigator.userAgent);

export function deviceName() {
  if (app.prefs.deviceName) return app.prefs.deviceName;
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  const os = /win/i.test(p) ? 'Windows' : /mac/i.test(p) ? 'Mac' : /linux/i.test(p) ? 'Linux' : /android/i.test(navigator.userAgent) ? 'Android' : '';
  return os ? `Tevke (${os})` : 'Tevke';
}
