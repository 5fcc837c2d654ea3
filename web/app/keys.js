// The keyboard and the remote: search, moving between the sidebar, the channel list and the
// player, and channel stepping.

import { app } from './state.js';
import { $, $$ } from './ui.js';
import { vlist, toggleFavourite } from './channels.js';
import { video, stepChannel } from './playback.js';
import { applyView, openDrawer, closeDrawer } from './views.js';

function sidebarButtons() {
  return $$('#sidebar .side-item').filter((b) => b.offsetParent !== null);
}

export function setupKeys() {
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
