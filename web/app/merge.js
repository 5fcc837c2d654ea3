// Merging data received through pairing: one dialog per arrival, in order; nothing is
// added or replaced until the user confirms what is ticked.

import { nameFromUrl } from './shared.js';
import { planMerge, planIsEmpty } from './snapshot.js';
import { app, saveLists, savePrefs, setFavourites } from './state.js';
import { $, h, toast, showDialog } from './ui.js';
import { loadList, addList } from './lists.js';
import { renderSidebar, applyView } from './views.js';
import { loadGuide } from './epg.js';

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
    setFavourites([...app.favourites, ...plan.favourites]);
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
