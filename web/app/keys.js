// The keyboard and the remote: search, moving between the sidebar, the channel list and the
// player, channel stepping and channel numbers, fullscreen, sound and favourites.

import { app } from './state.js';
import { $, $$ } from './ui.js';
import { vlist, toggleFavourite } from './channels.js';
import { video, stepChannel, toggleFullscreen, toggleMute, stepVolume, typeDigit, commitNumber, cancelNumber, typingNumber } from './playback.js';
import { applyView, openDrawer, closeDrawer } from './views.js';

function sidebarButtons() {
  return $$('#sidebar .side-item').filter((b) => b.offsetParent !== null);
}

const VOLUME_STEP = 0.1;

/**
 * Keys that work wherever the focus is (outside text fields and dialogs). They are read in
 * the capture phase so that Enter ends a channel number before the list plays its row.
 */
function playerKey(e) {
  if (document.querySelector('dialog[open]') || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return;
  const key = e.key;
  let done = true;
  if (/^[0-9]$/.test(key)) typeDigit(key);
  else if (key === 'Enter' && typingNumber()) commitNumber();
  else if ((key === 'Escape' || key === 'Backspace' || key === 'GoBack') && typingNumber()) cancelNumber();
  else if (key === 'f' || key === 'F') toggleFullscreen();
  else if (key === 'm' || key === 'M' || key === 'AudioVolumeMute') toggleMute();
  else if (key === '+' || key === '=' || key === 'AudioVolumeUp') stepVolume(VOLUME_STEP);
  else if (key === '-' || key === 'AudioVolumeDown') stepVolume(-VOLUME_STEP);
  else if (key === 's' || key === 'S' || key === '*') toggleFavourite(t === $('#channel-list') ? app.items[vlist.active] : app.current);
  else if (key === 'MediaPlayPause') video.paused ? video.play().catch(() => {}) : video.pause();
  else done = false;
  if (done) {
    e.preventDefault();
    e.stopPropagation();
  }
}

export function setupKeys() {
  const list = $('#channel-list');
  const search = $('#search');
  document.addEventListener('keydown', playerKey, true);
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
      }
      return;
    }
    if (t === video) {
      if (e.key === 'ArrowLeft' && !e.shiftKey) { e.preventDefault(); list.focus(); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); stepVolume(VOLUME_STEP); }
      else if (e.key === 'ArrowDown') { e.preventDefault(); stepVolume(-VOLUME_STEP); }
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
