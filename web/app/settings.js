// The settings dialog: certificate checking, the guide address, the multicast proxy, this
// device's name and what the server reports about itself (/api/health).

import * as api from './api.js';
import { isHttpUrl } from './shared.js';
import { app, savePrefs, deviceName } from './state.js';
import { $, toast, showDialog } from './ui.js';
import { loadGuide } from './epg.js';
import { isProxyAddress, TEXT as MULTICAST_TEXT } from './multicast.js';

function renderHealth() {
  const hl = app.health;
  $('#offline').hidden = !!hl;
  $('#set-version').textContent = hl ? hl.version : '—';
  $('#set-platform').textContent = hl ? (hl.platform === 'desktop' ? 'Masaüstü' : hl.platform) : '—';
  $('#set-lan').textContent = hl ? (hl.lan ? 'Açık' : 'Kapalı') : '—';
  $('#set-ua').textContent = hl ? hl.userAgent : '—';
  $('#set-state').textContent = hl ? (hl.insecure ? 'Çalışıyor · SSL doğrulaması kapalı' : 'Çalışıyor') : 'Sunucuya ulaşılamadı';
  const sw = $('#set-verify');
  sw.checked = hl ? !hl.insecure : true;
  sw.disabled = !hl;
}

export async function refreshHealth() {
  try {
    app.health = await api.health();
  } catch {
    app.health = null;
  }
  renderHealth();
}

export function setupSettings() {
  const dlg = $('#dlg-settings');
  $('#settings-btn').addEventListener('click', () => {
    $('#set-epg').value = app.prefs.guideUrl || '';
    $('#set-name').value = app.prefs.deviceName || '';
    $('#set-multicast').value = app.prefs.multicastProxy || '';
    $('#set-multicast-status').textContent = '';
    $('#set-name').placeholder = deviceName();
    refreshHealth();
    showDialog(dlg);
  });
  $('#set-verify').addEventListener('change', async (e) => {
    const verify = e.target.checked;
    e.target.disabled = true;
    try {
      app.health = await api.settings(!verify);
      toast(verify ? 'SSL doğrulaması açıldı.' : 'SSL doğrulaması kapatıldı.', 'ok');
    } catch (err) {
      toast(err.message, 'error');
    }
    renderHealth();
  });
  $('#set-epg-load').addEventListener('click', () => {
    const url = $('#set-epg').value.trim();
    if (url && !isHttpUrl(url)) {
      $('#set-epg-status').textContent = 'Geçerli bir http(s) adresi gir.';
      return;
    }
    app.prefs.guideUrl = url;
    savePrefs();
    loadGuide({ fresh: true });
  });
  $('#set-multicast').addEventListener('change', (e) => {
    const value = e.target.value.trim();
    const status = $('#set-multicast-status');
    if (value && !isProxyAddress(value)) {
      status.textContent = MULTICAST_TEXT.badProxy;
      return;
    }
    app.prefs.multicastProxy = value.replace(/\/+$/, '');
    savePrefs();
    status.textContent = value ? 'Kaydedildi.' : 'Kaldırıldı.';
  });
  $('#set-name').addEventListener('change', (e) => {
    app.prefs.deviceName = e.target.value.trim().slice(0, 60);
    savePrefs();
  });
  $('#settings-form').addEventListener('submit', (e) => {
    if (e.submitter && e.submitter.value === 'close') return;
    e.preventDefault();
  });
}
