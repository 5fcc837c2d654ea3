// The Tevke player page: starts each feature (views, playback, lists, settings, keyboard,
// pairing) and loads what was kept from the last visit. The features live in their modules;
// their shared state is `app` in state.js.

import { app, deviceName, deviceKind } from './state.js';
import { $ } from './ui.js';
import { vlist } from './channels.js';
import { Pairing } from './pairing.js';
import { setupViews, setView, renderSidebar, applyView } from './views.js';
import { setupPlayback, resumeLast } from './playback.js';
import { setupAddressDialog } from './address.js';
import { setupAddDialog, loadList } from './lists.js';
import { setupSettings, refreshHealth } from './settings.js';
import { setupKeys } from './keys.js';
import { offerData } from './merge.js';
import { loadGuide } from './epg.js';

function setupPairing() {
  app.pairing = new Pairing({
    deviceName,
    deviceKind,
    snapshotSource: () => ({ lists: app.lists, channelsOf: (l) => app.channelsByList.get(l.id), favourites: app.favourites, epg: app.prefs.guideUrl }),
    onData: offerData,
  });
  $('#empty-pair').addEventListener('click', () => app.pairing.open());
}

async function start() {
  setupViews();
  setupPlayback();
  setupAddDialog();
  setupSettings();
  setupKeys();
  setupAddressDialog();
  setupPairing();
  renderSidebar();
  applyView();
  refreshHealth();
  await Promise.allSettled(app.lists.map((l) => loadList(l)));
  if (app.view.type === 'list' && !app.lists.some((l) => l.id === app.view.listId)) setView({ type: 'all' });
  applyView();
  loadGuide();
  // a remote has no pointer: the list has the focus from the start
  $('#channel-list').focus();
  if (app.items.length && vlist.active < 0) vlist.setActive(0);
  resumeLast();
  document.body.dataset.ready = '1';
}

start();
