// "Adres oynat": plays one stream address once, with optional request headers, without
// adding it to a list. The channel goes to the recently watched like any other.

import { isHttpUrl, nameFromUrl } from './shared.js';
import { isMulticast } from './multicast.js';
import { $, showDialog } from './ui.js';
import { playChannel } from './playback.js';

/** The channel record for a typed address and its headers. */
export function addressChannel({ url, ua = '', ref = '', origin = '' }) {
  let name = nameFromUrl(url);
  if (name === 'Liste') name = url;
  return { name, url, group: 'Adres', logo: '', tvgId: '', tvgName: '', ua, ref, origin };
}

export function setupAddressDialog() {
  const dlg = $('#dlg-play');
  const form = $('#play-form');
  $('#play-url-btn').addEventListener('click', () => {
    form.reset();
    $('#play-error').textContent = '';
    showDialog(dlg);
    form.elements.url.focus();
  });
  form.addEventListener('submit', (e) => {
    if (e.submitter && e.submitter.value === 'cancel') return;
    e.preventDefault();
    const value = (name) => form.elements[name].value.trim();
    const url = value('url');
    if (!isHttpUrl(url) && !isMulticast(url)) { $('#play-error').textContent = 'Geçerli bir http(s) ya da udp:// adresi gir.'; return; }
    for (const name of ['ref', 'origin']) {
      if (value(name) && !isHttpUrl(value(name))) { $('#play-error').textContent = 'Referer ve Origin http(s) adresi olmalı.'; return; }
    }
    dlg.close('ok');
    playChannel(addressChannel({ url, ua: value('ua'), ref: value('ref'), origin: value('origin') }));
  });
}
