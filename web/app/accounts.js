// Xtream Codes accounts in the application: adding one (its live channels become a list),
// the films and series of each account in their own view (posters, descriptions, episode
// lists) and the resume position of every title and episode.

import * as store from './store.js';
import { app, saveLists } from './state.js';
import { $, h, showDialog, toast } from './ui.js';
import { addList } from './lists.js';
import { playChannel, video } from './playback.js';
import { normalizeServer, login, apiCall, streamAddress, maskSecret, shortEpg, XTREAM_TEXT } from './xtream.js';

const RESUME_KEY = 'resume';
const RESUME_MAX = 300;
let resume = store.load(RESUME_KEY, {}); // key → { pos, dur, at }

/** Adds an account: checks it first, so that a wrong password or an expired account adds nothing. */
export async function addXtream({ name, server, user, pass, share = false }) {
  const acc = { server: normalizeServer(server), user: String(user || '').trim(), pass: String(pass || '') };
  if (!acc.server) throw new Error(XTREAM_TEXT.server);
  if (!acc.user || !acc.pass) throw new Error(XTREAM_TEXT.missing);
  const { state } = await login(acc);
  const host = new URL(acc.server).host;
  const result = await addList({ name: name || host, source: 'xtream', xtream: acc, shareAccount: !!share, account: state.summary || '' });
  renderLibrarySide();
  return result;
}

/** The accounts among the lists. */
export const accountLists = () => app.lists.filter((l) => l.xtream);

/** The account line shown beside a list: host, user and a masked password. */
export function accountLabel(list) {
  const acc = list.xtream;
  return `${new URL(acc.server).host} · ${acc.user} · ${maskSecret(acc.pass)}`;
}

export function renderLibrarySide() {
  const box = $('#library-side');
  if (!box) return;
  const lists = accountLists();
  box.hidden = !lists.length;
  box.replaceChildren(h('h2.side-title', {}, 'Filmler ve diziler'));
  for (const list of lists) {
    for (const [kind, label] of [['movie', 'Filmler'], ['series', 'Diziler']]) {
      box.append(h('button.side-item', { type: 'button', dataset: { library: kind, list: list.id }, title: accountLabel(list), onclick: () => openLibrary(list, kind) },
        h('span.grow', {}, `${label} · ${list.name}`)));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Resume positions

export function resumeOf(key) {
  return resume[key] || null;
}

function saveResume(key, pos, dur) {
  if (!key || !Number.isFinite(pos)) return;
  if (dur && pos > dur - 10) delete resume[key]; // watched to the end
  else resume[key] = { pos: Math.floor(pos), dur: Math.floor(dur || 0), at: Date.now() };
  const keys = Object.keys(resume);
  if (keys.length > RESUME_MAX) {
    keys.sort((a, b) => resume[a].at - resume[b].at);
    for (const k of keys.slice(0, keys.length - RESUME_MAX)) delete resume[k];
  }
  store.save(RESUME_KEY, resume);
}

let lastSaved = 0;
function trackResume() {
  video.addEventListener('timeupdate', () => {
    const ch = app.current;
    if (!ch || !ch.resumeKey || Date.now() - lastSaved < 3000) return;
    lastSaved = Date.now();
    saveResume(ch.resumeKey, video.currentTime, video.duration);
  });
  video.addEventListener('loadedmetadata', () => {
    const ch = app.current;
    const r = ch && ch.resumeKey ? resumeOf(ch.resumeKey) : null;
    if (r && r.pos > 5 && (!video.duration || r.pos < video.duration - 5)) video.currentTime = r.pos;
  });
}

/** Plays a film or an episode, from where it was left. */
export function playTitle(item) {
  playChannel(item, { recent: false });
}

const mmss = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

// ---------------------------------------------------------------------------------------
// The films and series view

let dialog = null;

function libraryDialog() {
  if (dialog) return dialog;
  dialog = h('dialog.library', { id: 'dlg-library', 'aria-labelledby': 'library-title' },
    h('form', { method: 'dialog' },
      h('div.library-head', {},
        h('h2', { id: 'library-title' }, ''),
        h('select', { id: 'library-cat', 'aria-label': 'Kategori' }),
        h('button.btn', { value: 'cancel', type: 'submit' }, 'Kapat')),
      h('p.form-error', { id: 'library-error', role: 'alert' }),
      h('div.library-body', {},
        h('div.posters', { id: 'library-grid', role: 'list' }),
        h('div.library-detail', { id: 'library-detail' }))));
  document.body.append(dialog);
  return dialog;
}

function poster(src, name) {
  const box = h('span.poster-img', {}, name.slice(0, 2).toUpperCase());
  if (src) {
    const img = new Image();
    img.alt = '';
    img.loading = 'lazy';
    img.onload = () => box.replaceChildren(img);
    img.src = src;
  }
  return box;
}

/** Opens the films ("movie") or series ("series") of an account. */
export async function openLibrary(list, kind) {
  const dlg = libraryDialog();
  const acc = list.xtream;
  $('#library-title', dlg).textContent = `${kind === 'movie' ? 'Filmler' : 'Diziler'} · ${list.name}`;
  const grid = $('#library-grid', dlg);
  const detail = $('#library-detail', dlg);
  const select = $('#library-cat', dlg);
  const error = $('#library-error', dlg);
  grid.replaceChildren(h('p.muted', {}, 'Yükleniyor…'));
  detail.replaceChildren();
  error.textContent = '';
  dlg.dataset.kind = kind;
  showDialog(dlg);
  let categories = [];
  let items = [];
  try {
    [categories, items] = await Promise.all([
      apiCall(acc, kind === 'movie' ? 'get_vod_categories' : 'get_series_categories'),
      apiCall(acc, kind === 'movie' ? 'get_vod_streams' : 'get_series'),
    ]);
  } catch (err) {
    grid.replaceChildren();
    error.textContent = err.message;
    return;
  }
  categories = Array.isArray(categories) ? categories : [];
  items = Array.isArray(items) ? items : [];
  select.replaceChildren(h('option', { value: '' }, 'Tüm kategoriler'), ...categories.map((c) => h('option', { value: String(c.category_id) }, c.category_name)));
  const render = () => {
    const cat = select.value;
    const shown = items.filter((it) => !cat || String(it.category_id) === cat);
    grid.replaceChildren(...shown.map((it) => {
      const id = kind === 'movie' ? it.stream_id : it.series_id;
      const r = kind === 'movie' ? resumeOf(`${list.id}:movie:${id}`) : null;
      return h('button.poster', { type: 'button', role: 'listitem', dataset: { id: String(id) }, onclick: () => showDetail(list, kind, it) },
        poster(it.stream_icon || it.cover, it.name || ''),
        h('span.poster-name', {}, it.name || ''),
        r ? h('span.poster-resume', {}, `Kaldığın yer ${mmss(r.pos)}`) : null);
    }));
    if (!shown.length) grid.append(h('p.muted', {}, kind === 'movie' ? 'Film yok.' : 'Dizi yok.'));
  };
  select.onchange = render;
  render();
  grid.querySelector('.poster')?.focus();
}

async function showDetail(list, kind, it) {
  const dlg = libraryDialog();
  const detail = $('#library-detail', dlg);
  const acc = list.xtream;
  detail.replaceChildren(h('p.muted', {}, 'Yükleniyor…'));
  try {
    if (kind === 'movie') {
      const reply = await apiCall(acc, 'get_vod_info', { vod_id: it.stream_id });
      const info = (reply && reply.info) || {};
      const data = (reply && reply.movie_data) || {};
      const ext = data.container_extension || it.container_extension || 'mp4';
      const key = `${list.id}:movie:${it.stream_id}`;
      const r = resumeOf(key);
      const play = () => {
        dlg.close('play');
        playTitle({ name: it.name, url: streamAddress(acc, 'movie', it.stream_id, ext), group: 'Film', logo: info.movie_image || it.stream_icon || '', listId: list.id, resumeKey: key, vod: true });
      };
      detail.replaceChildren(
        h('h3', {}, it.name),
        h('p.muted', {}, [info.genre, info.releasedate, info.duration, info.rating && `★ ${info.rating}`].filter(Boolean).join(' · ')),
        h('p', {}, info.plot || info.description || ''),
        info.cast ? h('p.muted', {}, `Oyuncular: ${info.cast}`) : null,
        h('div.dlg-actions', {}, h('button.btn.primary', { type: 'button', dataset: { action: 'play' }, onclick: play }, r ? `Devam et (${mmss(r.pos)})` : 'Oynat')));
    } else {
      const reply = await apiCall(acc, 'get_series_info', { series_id: it.series_id });
      const info = (reply && reply.info) || {};
      const episodes = (reply && reply.episodes) || {};
      const seasons = Object.keys(episodes).sort((a, b) => Number(a) - Number(b));
      const list_ = h('div.episodes', { role: 'list' });
      for (const season of seasons) {
        list_.append(h('h4', {}, `${season}. sezon`));
        for (const ep of episodes[season] || []) {
          const key = `${list.id}:series:${ep.id}`;
          const r = resumeOf(key);
          const play = () => {
            dlg.close('play');
            playTitle({ name: `${it.name} · S${season} B${ep.episode_num}`, url: streamAddress(acc, 'series', ep.id, ep.container_extension || 'mp4'), group: 'Dizi', logo: it.cover || '', listId: list.id, resumeKey: key, vod: true });
          };
          list_.append(h('button.episode', { type: 'button', role: 'listitem', dataset: { episode: String(ep.id) }, onclick: play },
            h('span', {}, `${ep.episode_num}. ${ep.title || ''}`),
            r ? h('span.poster-resume', {}, `Kaldığın yer ${mmss(r.pos)}`) : null));
        }
      }
      detail.replaceChildren(h('h3', {}, it.name), h('p.muted', {}, [info.genre || it.genre, info.releaseDate || it.releaseDate].filter(Boolean).join(' · ')),
        h('p', {}, info.plot || it.plot || ''), list_);
    }
    detail.querySelector('button')?.focus();
  } catch (err) {
    detail.replaceChildren(h('p.form-error', {}, err.message));
  }
}

// The short EPG of an account's live channel, for channels that no guide knows.
function shortEpgOf(ch) {
  const list = app.lists.find((l) => l.id === ch.listId);
  const m = list && list.xtream ? /\/live\/[^/]+\/[^/]+\/(\d+)\.[A-Za-z0-9]+$/.exec(ch.url) : null;
  if (!m) return null;
  return apiCall(list.xtream, 'get_short_epg', { stream_id: m[1], limit: 4 }).then(shortEpg);
}

export function setupAccounts() {
  trackResume();
  renderLibrarySide();
  app.guide.fallback = shortEpgOf;
}

/** Marks whether an account travels in pairing data. */
export function setShareAccount(list, share) {
  list.shareAccount = !!share;
  saveLists();
  toast(share ? 'Hesap eşleştirilen cihaza gönderilecek.' : 'Hesap eşleştirmede gönderilmeyecek.', 'ok');
}
