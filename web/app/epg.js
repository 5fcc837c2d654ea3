// Loading the programme guide: the address from the settings, or those the lists name, and
// the status line in the settings. The server keeps the guides it read for some hours.

import { app } from './state.js';
import { $, count } from './ui.js';
import { vlist } from './channels.js';
import { renderEpg } from './playback.js';

// Programmes arrive from the server in batches, for the rows on screen.
app.guide.onUpdate = () => {
  vlist.refresh();
  renderEpg();
};

// The settings' address when one is set, else every one the lists name (at most eight: the
// server's bound per request).
export function guideUrls() {
  if (app.prefs.guideUrl) return [app.prefs.guideUrl];
  const named = app.lists.flatMap((l) => (l.epgs && l.epgs.length ? l.epgs : [l.epg]));
  return [...new Set(named.filter((u) => /^https?:\/\//i.test(u || '')))].slice(0, 8);
}

/** Loads the guide; `fresh` has the server read it again even when its copy is recent. */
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
    const summary = `Rehber: ${count(r.channels)} kanal, ${count(r.programmes)} program.`;
    status.textContent = r.errors.length && !r.channels
      ? `Rehber yüklenemedi: ${r.errors[0]}`
      : [summary, ...r.errors].join(' ');
    document.body.dataset.guide = String(r.channels);
    vlist.refresh();
    renderEpg();
  } catch (err) {
    status.textContent = `Rehber yüklenemedi: ${err.message}`;
  }
}
