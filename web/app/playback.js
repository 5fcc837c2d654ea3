// Playback in the page: starting a channel, stepping through the list, and showing the
// player's state, the now-playing card with its guide, and the track choices.

import { clock } from './xmltv.js';
import { Player, TEXT as PLAYER_TEXT } from './player.js';
import { app, isFavourite, savePrefs, channelRecord } from './state.js';
import { $, h } from './ui.js';
import { vlist, setLogo, addRecent, toggleFavourite, channelNumber } from './channels.js';
import { MODES, TEXT as CONVERT_TEXT, conversionMode, setConversionMode } from './conversion.js';
import { NowPlaying } from './nowplaying.js';

export const video = $('#video');

export const player = new Player(video, {
  onState: (state, info) => renderPlayerState(state, info),
  onTracks: () => renderTracks(),
  onConversion: (note) => renderConversionNote(note),
  onSoundOnly: () => renderSoundOnly(),
  multicastProxy: () => app.prefs.multicastProxy || '',
});

// the station's song under its name, while a channel of sound alone plays
const nowPlaying = new NowPlaying((title) => {
  const el = $('#so-title');
  el.textContent = title;
  el.title = title;
  el.hidden = !title;
});

/** Radio: the channel's logo, name and song where its picture would be. */
function renderSoundOnly() {
  const ch = app.current;
  const box = $('#sound-only');
  box.hidden = !(player.soundOnly && ch);
  if (box.hidden) return nowPlaying.stop();
  setLogo($('#so-logo'), ch);
  $('#so-name').textContent = ch.name;
  nowPlaying.watch(ch);
}

function renderConversionNote(note) {
  const el = $('#convert-note');
  el.textContent = note;
  el.hidden = !note;
}

/** The channel's conversion choice; a change starts the channel again with it. */
function renderConversionChoice() {
  const select = $('#sel-convert');
  const ch = app.current;
  $('#lbl-convert').hidden = !ch;
  if (!ch) return;
  select.replaceChildren(...MODES.map((m) => h('option', { value: m }, CONVERT_TEXT.mode[m])));
  select.value = conversionMode(ch);
  select.onchange = () => {
    setConversionMode(ch, select.value);
    if (app.current === ch) player.play(ch);
  };
}
app.player = player;

// `recent: false` for films, episodes and past programmes, which the recents do not keep.
export function playChannel(ch, { recent = true } = {}) {
  if (!ch) return;
  app.current = ch;
  // films, episodes and past programmes are neither the last channel nor a recent one
  if (recent) {
    app.prefs.last = { ...channelRecord(ch), listId: ch.listId || '' };
    savePrefs();
    addRecent(ch);
  }
  renderNowPlaying();
  vlist.refresh();
  player.play(ch);
}

export function stepChannel(delta) {
  if (!app.items.length) return;
  let idx = app.current ? app.items.findIndex((c) => c.url === app.current.url) : -1;
  idx = (idx + delta + app.items.length) % app.items.length;
  vlist.setActive(idx);
  playChannel(app.items[idx]);
}

export function renderPlayerState(state, info = {}) {
  const overlay = $('#overlay');
  $('#placeholder').hidden = state !== 'idle';
  overlay.hidden = state === 'idle' || state === 'playing' || (state === 'paused' && !info.text);
  overlay.classList.toggle('error', state === 'error');
  $('#spinner').hidden = !(state === 'loading' || state === 'buffering' || state === 'reconnecting');
  $('#overlay-icon').toggleAttribute('hidden', state !== 'error');
  $('#overlay-text').textContent = info.text || (state === 'buffering' ? PLAYER_TEXT.buffering : '');
  $('#retry-btn').hidden = state !== 'error';
  document.body.dataset.player = state;
}

export function renderNowPlaying() {
  const ch = app.current;
  $('#now-playing').hidden = !ch;
  if (!ch) return;
  $('#np-name').textContent = ch.name;
  const list = app.lists.find((l) => l.id === ch.listId);
  $('#np-group').textContent = [ch.group, list && list.name].filter(Boolean).join(' · ');
  setLogo($('#np-logo'), ch);
  renderConversionChoice();
  const fav = isFavourite(ch);
  const star = $('#np-fav');
  star.setAttribute('aria-pressed', fav ? 'true' : 'false');
  star.setAttribute('aria-label', fav ? 'Favorilerden çıkar' : 'Favorilere ekle');
  star.title = star.getAttribute('aria-label');
  renderEpg();
}

export function renderEpg() {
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

/** Wires the retry button and the now-playing star; the guide lines follow the clock. */
export function setupPlayback() {
  $('#retry-btn').addEventListener('click', () => app.current && player.play(app.current));
  $('#np-fav').addEventListener('click', () => toggleFavourite(app.current));
  setInterval(() => { vlist.refresh(); renderEpg(); }, 60000);
  renderPlayerState('idle');
  restoreVolume();
}

/* ---------- remote-style controls ---------- */

export function toggleFullscreen() {
  if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
  return $('.video-wrap').requestFullscreen().catch(() => {});
}

export function toggleMute() {
  video.muted = !video.muted;
}

/** Changes the volume by `delta` (0…1); turning it up also unmutes. */
export function stepVolume(delta) {
  video.volume = Math.max(0, Math.min(1, Math.round((video.volume + delta) * 20) / 20));
  if (delta > 0) video.muted = false;
}

const NUMBER_WAIT = 1500;
let typed = '';
let typedTimer = 0;

/** A digit typed on the remote: after a short pause the channel with that number plays. */
export function typeDigit(digit) {
  typed = (typed + digit).slice(-5);
  showTyped();
  clearTimeout(typedTimer);
  typedTimer = setTimeout(commitNumber, NUMBER_WAIT);
}

/** Ends the number entry at once; returns false when none was under way. */
export function commitNumber() {
  clearTimeout(typedTimer);
  if (!typed) return false;
  const want = String(+typed);
  typed = '';
  showTyped();
  const index = app.items.findIndex((c, i) => channelNumber(c, i) === want);
  if (index >= 0) {
    vlist.setActive(index);
    playChannel(app.items[index]);
  }
  return true;
}

export function cancelNumber() {
  clearTimeout(typedTimer);
  const had = !!typed;
  typed = '';
  showTyped();
  return had;
}

export const typingNumber = () => typed !== '';

function showTyped() {
  const box = $('#chno-entry');
  box.hidden = !typed;
  box.textContent = typed;
}

/** Volume and mute as left last time, and kept from now on. */
function restoreVolume() {
  const { volume, muted } = app.prefs;
  if (typeof volume === 'number' && volume >= 0 && volume <= 1) video.volume = volume;
  if (typeof muted === 'boolean') video.muted = muted;
  let timer = 0;
  video.addEventListener('volumechange', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      app.prefs.volume = video.volume;
      app.prefs.muted = video.muted;
      savePrefs();
    }, 300);
  });
}

/** Plays the channel that was playing when the page was left, from its list when it is still there. */
export function resumeLast() {
  const last = app.prefs.last;
  if (!last || !last.url) return;
  const ch = app.all.find((c) => c.url === last.url && (!last.listId || c.listId === last.listId)) || app.all.find((c) => c.url === last.url) || last;
  const index = app.items.indexOf(ch);
  if (index >= 0) vlist.setActive(index);
  playChannel(ch);
}
