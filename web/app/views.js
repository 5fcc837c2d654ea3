// Views and the sidebar: which channels are shown (all, favourites, recents, one list, one
// group, the search), the sidebar with its list menus, and the drawer on narrow screens.

import { foldText } from './m3u.js';
import { app, savePrefs } from './state.js';
import { $, $$, h, count } from './ui.js';
import { vlist } from './channels.js';
import { renameList, refreshList, removeList } from './lists.js';

export function setView(view) {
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

const compact = (folded) => folded.replace(/[^\p{L}\p{N}]+/gu, '');

export function applyView({ resetScroll = false } = {}) {
  app.query = $('#search').value; // typing may still be waiting for its pause
  let items = scopeChannels();
  const g = app.view.group;
  if (g !== null && g !== undefined && app.view.type !== 'fav' && app.view.type !== 'recent') items = items.filter((c) => (c.group || '') === g);
  const q = foldText(app.query).trim();
  if (q) {
    // every word, or the whole query with spaces and punctuation ignored ("trt1" finds "TRT 1 HD")
    const words = q.split(/\s+/);
    const bare = compact(q);
    items = items.filter((c) => {
      const f = c.fold || (c.fold = foldText(c.name + ' ' + (c.tvgName || '')));
      if (words.every((w) => f.includes(w))) return true;
      return bare !== '' && (c.bare ??= compact(f)).includes(bare);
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

export function closeMenus() {
  $$('.menu').forEach((m) => m.remove());
}

export function renderSidebar() {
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

export function openDrawer() {
  $('#sidebar').classList.add('open');
  $('#scrim').hidden = false;
  $('#menu-btn').setAttribute('aria-expanded', 'true');
  const first = $('#sidebar .side-item.selected') || $('#sidebar .side-item');
  if (first) first.focus();
}

export function closeDrawer() {
  if (!$('#sidebar').classList.contains('open')) return;
  $('#sidebar').classList.remove('open');
  $('#scrim').hidden = true;
  $('#menu-btn').setAttribute('aria-expanded', 'false');
}

/** Wires the view buttons, the group filter chip, the drawer and closing the list menus. */
export function setupViews() {
  $$('[data-view]').forEach((b) => b.addEventListener('click', () => setView({ type: b.dataset.view })));
  $('#clear-group').addEventListener('click', () => setView({ type: app.view.type, listId: app.view.listId }));
  $('#menu-btn').addEventListener('click', () => ($('#sidebar').classList.contains('open') ? closeDrawer() : openDrawer()));
  $('#scrim').addEventListener('click', closeDrawer);
  document.addEventListener('click', (e) => { if (!e.target.closest('.list-menu')) closeMenus(); });
}
