// Loading the programme guide: the address from the settings, or those the lists name, and
// the status line in the settings. A guide downloaded recently is taken from the store.

import { app } from './state.js';
import { $, count } from './ui.js';
import { vlist } from './channels.js';
import { renderEpg } from './playback.js';

function guideUrls() {
  if (app.prefs.guideUrl) return [app.prefs.guideUrl];
  return [...new Set(app.lists.map((l) => l.epg).filter((u) => /^https?:\/\//i.test(u || '')))].slice(0, 3);
}

/** Loads the guide; `fresh` downloads it again even when the kept copy is recent. */
export async function loadGuide({ fresh = false } = {}) {
  const urls = guideUrls();
  const status = $('#set-epg-status');
  if (!urls.length) {
    app.guide.clear();
    status.textContent = 'Rehber yüklenmedi.';
    vlist.refresh();
    renderEpg();
    return;
  }
  status.textContent = 'Rehber yükleniyor…';
  try {
    const r = await app.guide.load(urls, { fresh });
    if (!r) return;
    status.textContent = r.errors.length && !r.channels
      ? `Rehber yüklenemedi: ${r.errors[0]}`
      : `Rehber: ${count(r.channels)} kanal, ${count(r.programmes)} program.`;
    document.body.dataset.guide = String(r.channels);
    vlist.refresh();
    renderEpg();
  } catch (err) {
    status.textContent = `Rehber yüklenemedi: ${err.message}`;
  }
}
