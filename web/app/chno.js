// Channel numbers: digits typed on the keyboard or a remote gather into a number, which jumps
// to the channel of that number (tvg-chno), else to that position in the list on screen.

import { app } from './state.js';
import { h } from './ui.js';
import { vlist } from './channels.js';
import { playChannel } from './playback.js';
import { channelForNumber } from './listext.js';

const WAIT = 1500;
let digits = '';
let timer = 0;
let box = null;

function show(text) {
  if (!box) {
    box = h('div.chno-entry', { id: 'chno-entry', role: 'status', 'aria-live': 'assertive' });
    document.body.append(box);
  }
  box.textContent = text;
  box.hidden = !text;
}

function commit() {
  clearTimeout(timer);
  const n = Number(digits);
  digits = '';
  if (!n) return show('');
  const ch = channelForNumber(n, app.items, app.all);
  if (!ch) {
    show(`${n}: kanal yok`);
    timer = setTimeout(() => show(''), WAIT);
    return;
  }
  show('');
  const i = app.items.indexOf(ch);
  if (i >= 0) vlist.setActive(i);
  playChannel(ch);
}

export function setupNumberEntry() {
  document.addEventListener('keydown', (e) => {
    if (document.querySelector('dialog[open]') || e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return;
    if (/^[0-9]$/.test(e.key)) {
      e.preventDefault();
      if (digits.length >= 6) return;
      digits += e.key;
      show(digits);
      clearTimeout(timer);
      timer = setTimeout(commit, WAIT);
    } else if (e.key === 'Enter' && digits) {
      e.preventDefault();
      e.stopImmediatePropagation();
      commit();
    }
  }, true);
}
