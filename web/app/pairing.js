// Pairing in the player: opening a session on this device (address, code, QR code of the
// pairing link, polling every 2 s with the current snapshot) and sending this device's data
// to another installation by its address and code. Received data goes to `onData`, which
// asks the user before anything is replaced.

import { pairCall } from './api.js';
import { buildSnapshot, readData } from './snapshot.js';
import { $, $$, showDialog, toast } from './ui.js';
import { mmss } from './shared.js';

const POLL_MS = 2000;
const TEXT = {
  expired: 'Eşleştirme süresi doldu.',
  waiting: 'Bağlantı bekleniyor…',
  stopped: 'Eşleştirme durduruldu.',
  badAddress: 'Adres geçersiz. Diğer cihazın ekranında yazan adresi gir (örn. 192.168.1.50:28765).',
  needCode: 'Eşleştirme kodunu gir.',
};

let qrModule = null;
const loadQr = () => (qrModule ||= import('../vendor/qrcode.js').then((m) => m.default));

/** An SVG QR code of `text`, drawn as one path (crisp at any size). */
export async function qrSvg(text) {
  const qrcode = await loadQr();
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const n = qr.getModuleCount();
  const margin = 2;
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + margin} ${r + margin}h1v1h-1z`;
  }
  const size = n + margin * 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" shape-rendering="crispEdges"><rect width="${size}" height="${size}" fill="#fff"/><path d="${d}" fill="#000"/></svg>`;
}

/** Reads what the user typed as the other device: "ip:port", or a pairing link with its token. */
export function parseTarget(input) {
  const text = String(input || '').trim();
  if (!text) return { to: '', token: '' };
  if (/^https?:\/\//i.test(text)) {
    try {
      const u = new URL(text);
      return { to: u.port ? `${u.hostname}:${u.port}` : u.hostname, token: u.searchParams.get('t') || '' };
    } catch {
      return { to: text, token: '' };
    }
  }
  return { to: text.replace(/\/.*$/, ''), token: '' };
}

function spacedCode(code) {
  return String(code).replace(/^(\d{3})(\d{3})$/, '$1 $2');
}

export class Pairing {
  constructor({ deviceName, deviceKind, snapshotSource, onData }) {
    this.deviceName = deviceName;
    this.deviceKind = deviceKind;
    this.snapshotSource = snapshotSource;
    this.onData = onData;
    this.session = null;
    this.pollTimer = 0;
    this.tickTimer = 0;
    this.lastSent = '';
    this.polling = false;
    this.cachedSignature = '';
    this.cachedText = '';
    this.dialog = $('#dlg-pair');
    $('#pair-btn').addEventListener('click', () => this.open());
    $$('[data-pair-tab]', this.dialog).forEach((b) => b.addEventListener('click', () => this.tab(b.dataset.pairTab)));
    $('#pair-start').addEventListener('click', () => this.start());
    $('#pair-stop').addEventListener('click', () => this.stop());
    $('#send-probe').addEventListener('click', () => this.probe());
    $('#send-go').addEventListener('click', () => this.send());
    $('#send-to').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $('#send-code').focus(); } });
    $('#send-code').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); this.send(); } });
    $('#pair-form').addEventListener('submit', (e) => {
      if (e.submitter && e.submitter.value === 'close') return;
      e.preventDefault();
    });
    window.addEventListener('pagehide', () => {
      if (this.session) navigator.sendBeacon('/api/pair/stop', new Blob([''], { type: 'application/json' }));
    });
  }

  /** The current snapshot as text; rebuilt only when what it describes has changed. */
  snapshotText() {
    const src = this.snapshotSource();
    const device = { name: this.deviceName(), kind: this.deviceKind() };
    const signature = JSON.stringify([
      device,
      src.lists.map((l) => [l.id, l.name, l.url, l.epg, l.updated, l.count]),
      src.favourites.map((f) => f.url),
      src.epg,
    ]);
    if (signature !== this.cachedSignature) {
      this.cachedSignature = signature;
      this.cachedText = JSON.stringify(buildSnapshot({ device, ...src }));
    }
    return this.cachedText;
  }

  open(tab = 'receive') {
    this.tab(tab);
    this.render();
    showDialog(this.dialog);
    const focus = tab === 'receive' ? (this.session ? $('#pair-stop') : $('#pair-start')) : $('#send-to');
    focus.focus();
  }

  tab(name) {
    $$('[data-pair-tab]', this.dialog).forEach((b) => b.setAttribute('aria-selected', b.dataset.pairTab === name ? 'true' : 'false'));
    $$('[data-pair-panel]', this.dialog).forEach((p) => (p.hidden = p.dataset.pairPanel !== name));
  }

  render() {
    const live = !!this.session;
    $('#pair-idle').hidden = live;
    $('#pair-live').hidden = !live;
    $('.pair-dot').hidden = !live;
    if (!live) return;
    const s = this.session;
    $('#pair-addr').textContent = `${s.ip}:${s.port}`;
    $('#pair-code').textContent = spacedCode(s.code);
    const link = `http://${s.ip}:${s.port}/pair?t=${s.token}`;
    const a = $('#pair-link');
    a.textContent = link;
    a.href = link;
    const others = (s.ips || []).filter((ip) => ip !== s.ip);
    $('#pair-ips').textContent = others.length ? `Diğer adresler: ${others.map((ip) => `${ip}:${s.port}`).join(', ')}` : '';
    this.tick();
  }

  tick() {
    if (!this.session) return;
    $('#pair-left').textContent = mmss(this.session.expires - Date.now());
  }

  async start() {
    const btn = $('#pair-start');
    const err = $('#pair-start-error');
    err.textContent = '';
    btn.disabled = true;
    try {
      const snapshot = this.snapshotText();
      const { body } = await pairCall('start', { name: this.deviceName(), kind: this.deviceKind() }, snapshot);
      if (!body.ok) throw new Error(body.error || 'Eşleştirme başlatılamadı.');
      this.session = { ip: body.ip, ips: body.ips || [], port: body.port, token: body.token, code: body.code, expires: body.expires };
      this.lastSent = snapshot;
      $('#pair-status').textContent = TEXT.waiting;
      $('#pair-status').classList.remove('ok');
      this.render();
      const s = this.session;
      $('#pair-qr').innerHTML = await qrSvg(`http://${s.ip}:${s.port}/pair?t=${s.token}`);
      clearInterval(this.tickTimer);
      this.tickTimer = setInterval(() => this.tick(), 1000);
      this.schedulePoll();
      $('#pair-stop').focus();
    } catch (ex) {
      err.textContent = ex.message;
    } finally {
      btn.disabled = false;
    }
  }

  schedulePoll() {
    clearTimeout(this.pollTimer);
    this.pollTimer = setTimeout(() => this.poll(), POLL_MS);
  }

  async poll() {
    if (!this.session || this.polling) return;
    this.polling = true;
    try {
      const snapshot = this.snapshotText();
      const changed = snapshot !== this.lastSent;
      const { body } = await pairCall('poll', {}, changed ? snapshot : '');
      if (!this.session) return;
      if (changed) this.lastSent = snapshot;
      if (!body.ok || !body.active) {
        this.end(TEXT.expired);
        toast(TEXT.expired);
        return;
      }
      if (body.expires) this.session.expires = body.expires;
      for (const item of body.inbox || []) this.receive(item);
    } catch {
      // the server may be busy for a moment; the next poll tries again
    } finally {
      this.polling = false;
      if (this.session) this.schedulePoll();
    }
  }

  receive(item) {
    const data = readData(item.data);
    if (!data) return;
    const who = data.device.name || 'Bir cihaz';
    const label = `${who}${item.from ? ` (${item.from})` : ''}`;
    const at = new Date(item.at || Date.now());
    const status = $('#pair-status');
    status.textContent = `${label} cihazından veri geldi · ${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
    status.classList.add('ok');
    if (this.dialog.open) this.dialog.close('received');
    this.onData(data, label);
  }

  end(message) {
    this.session = null;
    clearTimeout(this.pollTimer);
    clearInterval(this.tickTimer);
    $('#pair-qr').replaceChildren();
    this.render();
    $('#pair-start-error').textContent = message || '';
  }

  async stop() {
    this.end('');
    try { await pairCall('stop'); } catch { /* the session ends by itself */ }
    toast(TEXT.stopped);
    $('#pair-start').focus();
  }

  readTarget() {
    const { to, token } = parseTarget($('#send-to').value);
    const code = $('#send-code').value.replace(/\D/g, '');
    return { to, token, code };
  }

  async probe() {
    const found = $('#send-found');
    const err = $('#send-error');
    found.textContent = '';
    err.textContent = '';
    const { to } = this.readTarget();
    if (!to) { err.textContent = TEXT.badAddress; return; }
    const btn = $('#send-probe');
    btn.disabled = true;
    try {
      const { body } = await pairCall('probe', { to });
      if (!body.ok) throw new Error(body.error || TEXT.badAddress);
      const left = body.expires ? ` · kalan süre ${mmss(body.expires - Date.now())}` : '';
      found.textContent = `Bulunan cihaz: ${body.name || 'Tevke'}${body.kind ? ` (${body.kind})` : ''}${left}`;
    } catch (ex) {
      err.textContent = ex.message;
    } finally {
      btn.disabled = false;
    }
  }

  async send() {
    const found = $('#send-found');
    const err = $('#send-error');
    err.textContent = '';
    const { to, token, code } = this.readTarget();
    if (!to) { err.textContent = TEXT.badAddress; return; }
    if (!token && !code) { err.textContent = TEXT.needCode; return; }
    const btn = $('#send-go');
    btn.disabled = true;
    btn.textContent = 'Gönderiliyor…';
    try {
      const { body } = await pairCall('send', { to, t: token, c: token ? '' : code }, this.snapshotText());
      if (!body.ok) throw new Error(body.error || 'Gönderilemedi.');
      found.textContent = `Gönderildi: ${body.name || 'Tevke'} verileri aldı.`;
      const back = readData(body.snapshot || '');
      if (back && (back.playlists.length || back.favourites.length || back.epg)) {
        this.dialog.close('sent');
        this.onData(back, body.name || 'Diğer cihaz');
      } else {
        toast(`Gönderildi: ${body.name || 'Tevke'} verileri aldı.`, 'ok');
      }
    } catch (ex) {
      err.textContent = ex.message;
    } finally {
      btn.disabled = false;
      btn.textContent = 'Gönder';
    }
  }
}
