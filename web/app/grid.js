// The guide grid: channels down, time across, a line at the present, moving by hours and
// days, programme details, and past programmes played through catch-up. Programmes come
// from the server's guide route for the channels and hours on screen. Keyboard and remote:
// arrows move between programmes, PgUp/PgDn by pages of channels, Enter plays, "<" and ">"
// (or the colour keys) move by a day, Escape closes.

import { app } from './state.js';
import { $, h, showDialog, toast } from './ui.js';
import { clock } from './xmltv.js';
import { askGuide, guideKey, shifted } from './guide.js';
import { catchupUrl, catchupPlayable, hasCatchup } from './catchup.js';
import { playChannel } from './playback.js';

const HOUR = 3600 * 1000;
const SPAN = 4 * HOUR; // the hours on screen
const PAGE = 50; // channels on screen

const grid = { from: 0, page: 0, rows: [], dialog: null, focus: null, gen: 0 };

function floorHalfHour(ms) {
  return Math.floor(ms / (HOUR / 2)) * (HOUR / 2);
}

function dayText(ms) {
  return new Date(ms).toLocaleDateString('tr-TR', { weekday: 'long', day: 'numeric', month: 'long' });
}

function build() {
  if (grid.dialog) return grid.dialog;
  const btn = (label, title, onclick, action) => h('button.btn', { type: 'button', title, onclick, dataset: { gridAction: action } }, label);
  grid.dialog = h('dialog.grid-dlg', { id: 'dlg-grid', 'aria-labelledby': 'grid-title' },
    h('div.grid-head', {},
      h('h2', { id: 'grid-title' }, 'Yayın akışı'),
      h('span.muted', { id: 'grid-day' }),
      h('span.grow'),
      btn('‹ Gün', 'Önceki gün', () => move(-24 * HOUR), 'day-back'),
      btn('‹ Saat', 'Bir saat geri', () => move(-HOUR), 'hour-back'),
      btn('Şimdi', 'Şu ana dön', () => goNow(), 'now'),
      btn('Saat ›', 'Bir saat ileri', () => move(HOUR), 'hour-next'),
      btn('Gün ›', 'Sonraki gün', () => move(24 * HOUR), 'day-next'),
      h('button.btn', { type: 'button', onclick: () => grid.dialog.close('cancel') }, 'Kapat')),
    h('p.muted', { id: 'grid-msg', role: 'status' }),
    h('div.grid-scroll', { id: 'grid-scroll' }),
    h('div.grid-detail', { id: 'grid-detail', 'aria-live': 'polite' }));
  grid.dialog.addEventListener('keydown', onKey);
  document.body.append(grid.dialog);
  return grid.dialog;
}

/** Opens the grid on the channels of the current view, at the present. */
export function openGrid() {
  const dlg = build();
  grid.page = 0;
  grid.from = floorHalfHour(Date.now()) - HOUR;
  grid.focus = null;
  showDialog(dlg);
  render();
}

function move(delta) {
  grid.from += delta;
  render();
}

function goNow() {
  grid.from = floorHalfHour(Date.now()) - HOUR;
  grid.focus = null;
  render();
}

function channelsOnPage() {
  const all = app.items.length ? app.items : app.all;
  return all.slice(grid.page * PAGE, grid.page * PAGE + PAGE);
}

async function render() {
  const dlg = grid.dialog;
  const from = grid.from;
  const to = from + SPAN;
  const gen = ++grid.gen;
  const channels = channelsOnPage();
  $('#grid-day', dlg).textContent = `${dayText(from)} · ${clock(from)}–${clock(to)}`;
  const msg = $('#grid-msg', dlg);
  const scroll = $('#grid-scroll', dlg);
  if (!app.guide.sources.length) {
    msg.textContent = 'Rehber yüklenmedi. Ayarlardan bir rehber adresi gir ya da rehber adresi olan bir liste ekle.';
    scroll.replaceChildren();
    return;
  }
  if (!channels.length) {
    msg.textContent = 'Gösterilecek kanal yok.';
    scroll.replaceChildren();
    return;
  }
  msg.textContent = 'Yükleniyor…';
  let reply;
  try {
    // the hour before the window too: a programme that began before it still shows
    reply = await askGuide(app.guide.sources, channels.map(guideKey), from, to);
  } catch (err) {
    if (gen === grid.gen) msg.textContent = err.message;
    return;
  }
  if (gen !== grid.gen) return;
  const notes = (reply.guides || []).map((g) => g.message).filter(Boolean);
  const total = app.items.length || app.all.length;
  const pages = Math.ceil(total / PAGE);
  msg.textContent = [pages > 1 ? `Kanallar ${grid.page * PAGE + 1}–${grid.page * PAGE + channels.length} / ${total} (PgUp/PgDn)` : '', ...notes].filter(Boolean).join(' · ');

  const pct = (t) => `${(((Math.min(Math.max(t, from), to) - from) / SPAN) * 100).toFixed(3)}%`;
  const times = h('div.grid-times', {}, h('span.grid-ch'), h('div.grid-line', {},
    ...Array.from({ length: SPAN / (HOUR / 2) }, (_, i) => h('span.grid-time', { style: `left:${pct(from + (i * HOUR) / 2)}` }, clock(from + (i * HOUR) / 2)))));
  const rows = [times];
  grid.rows = [];
  channels.forEach((ch, r) => {
    const found = (reply.channels || [])[r];
    const list = shifted(found ? found.programmes : [], ch).filter((p) => p.stop > from && p.start < to);
    const line = h('div.grid-line');
    const cells = [];
    for (const p of list) {
      const past = p.stop <= Date.now();
      const live = p.start <= Date.now() && Date.now() < p.stop;
      const cu = !live && catchupPlayable(ch, p);
      const cell = h('button.grid-cell' + (past ? '.past' : '') + (live ? '.live' : '') + (cu ? '.catchup' : ''), {
        type: 'button', style: `left:${pct(p.start)};width:calc(${pct(p.stop)} - ${pct(p.start)})`,
        title: `${clock(p.start)}–${clock(p.stop)} ${p.title}`, dataset: { start: String(p.start) },
        onclick: () => activate(ch, p), onfocus: () => detail(ch, p),
      }, h('span.grid-title', {}, p.title || '—'), h('span.grid-when', {}, `${clock(p.start)}`));
      cell._programme = p;
      cells.push(cell);
      line.append(cell);
    }
    if (!cells.length) line.append(h('span.grid-none.muted', {}, 'Rehberde yayın bilgisi yok'));
    grid.rows.push({ ch, cells });
    rows.push(h('div.grid-row', { dataset: { row: String(r) } },
      h('span.grid-ch', { title: ch.name }, ch.chno ? h('span.grid-num', {}, String(ch.chno)) : null, ch.name, hasCatchup(ch) ? h('span.cu-mark', { title: 'Geri izleme var', 'aria-label': 'Geri izleme var' }, '⟲') : null),
      line));
  });
  const now = Date.now();
  const nowLine = now >= from && now < to ? h('div.grid-now', { style: `--at-frac:${((now - from) / SPAN).toFixed(4)}`, 'aria-hidden': 'true' }) : null;
  scroll.replaceChildren(...rows, ...(nowLine ? [nowLine] : []));
  restoreFocus();
}

function restoreFocus() {
  const f = grid.focus;
  let row = f ? Math.min(f.row, grid.rows.length - 1) : 0;
  if (row < 0) return;
  const at = f ? f.at : Date.now();
  // the cell running at the remembered time, or the nearest one in the row
  let best = null;
  for (let r = row; r < grid.rows.length && !best; r++) {
    const cells = grid.rows[r].cells;
    best = cells.find((c) => c._programme.start <= at && at < c._programme.stop) || cells[0] || null;
    if (best) row = r;
  }
  if (best) best.focus();
}

function detail(ch, p) {
  const row = grid.rows.findIndex((x) => x.ch === ch);
  grid.focus = { row, at: Math.max(p.start, grid.from) };
  const live = p.start <= Date.now() && Date.now() < p.stop;
  const cu = !live && catchupPlayable(ch, p);
  const hint = live ? 'Enter: canlı izle' : cu ? 'Enter: geri izle' : p.start > Date.now() ? 'Henüz başlamadı' : 'Bu kanalda geri izleme yok';
  $('#grid-detail', grid.dialog).replaceChildren(
    h('h3', {}, p.title || '—'),
    h('p.muted', {}, [ch.name, `${clock(p.start)}–${clock(p.stop)}`, dayText(p.start), p.category, p.subtitle].filter(Boolean).join(' · ')),
    p.desc ? h('p', {}, p.desc) : null,
    h('p.muted', {}, hint));
}

function activate(ch, p) {
  const now = Date.now();
  if (p.start <= now && now < p.stop) {
    grid.dialog.close('play');
    playChannel(ch);
    return;
  }
  if (p.start > now) return toast('Bu yayın henüz başlamadı.');
  if (!hasCatchup(ch)) return toast('Bu kanalda geri izleme yok.', 'error');
  if (!catchupPlayable(ch, p)) return toast('Bu yayın geri izleme süresinin dışında.', 'error');
  const r = catchupUrl(ch, p, now);
  if (r.error) return toast(r.error, 'error', 6000);
  grid.dialog.close('play');
  playChannel({ ...ch, url: r.url, name: `${ch.name} · ${p.title} (${clock(p.start)})`, catchupOf: ch.url, chno: undefined }, { recent: false });
}

function focusedCell() {
  const el = document.activeElement;
  return el && el.classList && el.classList.contains('grid-cell') ? el : null;
}

function onKey(e) {
  const cell = focusedCell();
  const key = e.key;
  if (key === 'PageDown' || key === 'PageUp' || key === 'ChannelUp' || key === 'ChannelDown') {
    e.preventDefault();
    const total = app.items.length || app.all.length;
    const down = key === 'PageDown' || key === 'ChannelDown';
    const page = grid.page + (down ? 1 : -1);
    if (page >= 0 && page * PAGE < total) {
      grid.page = page;
      grid.focus = { row: 0, at: grid.focus ? grid.focus.at : Date.now() };
      render();
    }
    return;
  }
  if (key === '<' || key === 'ColorF0Red' || key === 'MediaRewind') { e.preventDefault(); move(-24 * HOUR); return; }
  if (key === '>' || key === 'ColorF1Green' || key === 'MediaFastForward') { e.preventDefault(); move(24 * HOUR); return; }
  if (!cell) return;
  const rowIndex = grid.rows.findIndex((r) => r.cells.includes(cell));
  const cells = grid.rows[rowIndex].cells;
  const i = cells.indexOf(cell);
  if (key === 'ArrowRight' || key === 'ArrowLeft') {
    e.preventDefault();
    const next = cells[i + (key === 'ArrowRight' ? 1 : -1)];
    if (next) return next.focus();
    grid.focus = { row: rowIndex, at: key === 'ArrowRight' ? cell._programme.stop : cell._programme.start - 1 };
    move(key === 'ArrowRight' ? HOUR : -HOUR);
    return;
  }
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    e.preventDefault();
    const at = Math.max(cell._programme.start, grid.from);
    for (let r = rowIndex + (key === 'ArrowDown' ? 1 : -1); r >= 0 && r < grid.rows.length; r += key === 'ArrowDown' ? 1 : -1) {
      const target = grid.rows[r].cells.find((c) => c._programme.start <= at && at < c._programme.stop) || grid.rows[r].cells[0];
      if (target) return target.focus();
    }
  }
}

export function setupGrid() {
  $('#grid-btn').addEventListener('click', openGrid);
  document.addEventListener('keydown', (e) => {
    if (document.querySelector('dialog[open]')) return;
    const t = e.target;
    if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return;
    if ((e.key === 'g' || e.key === 'G' || e.key === 'Guide') && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      openGrid();
    }
  });
}
