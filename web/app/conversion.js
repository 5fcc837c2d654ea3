// When to play a channel through the relay's on-the-fly conversion (/transcode): the
// player reports the codecs it learns (hls.js manifest and buffer codecs, mpegts.js media
// info) and what it sees while playing (no sound decoded, no picture), and this module
// says whether the browser can decode them (MediaSource.isTypeSupported), remembers per
// channel that a channel needed conversion, and keeps the channel's own choice: convert
// automatically, always, or never.

import * as store from './store.js';

export const MODES = ['auto', 'always', 'never'];

export const TEXT = {
  mode: { auto: 'Otomatik', always: 'Her zaman', never: 'Hiçbir zaman' },
  audio: 'Ses, tarayıcının çözemediği bir biçimde; Tevke sesi dönüştürüyor.',
  video: 'Görüntü, tarayıcının çözemediği bir biçimde; Tevke görüntüyü dönüştürüyor.',
  both: 'Görüntü ve ses, tarayıcının çözemediği bir biçimde; Tevke ikisini de dönüştürüyor.',
  silent: 'Kanalın sesi bu tarayıcıda çözülemedi; Tevke sesi ve görüntüyü dönüştürüyor.',
  picture: 'Kanalın görüntüsü bu tarayıcıda çözülemedi; Tevke görüntüyü dönüştürüyor.',
  forced: 'Bu kanal, ayarı gereği dönüştürülerek oynatılıyor.',
  blocked: 'Bu kanalın sesi ya da görüntüsü tarayıcıda çözülemiyor ve kanal için dönüştürme kapalı.',
  noSound: 'Dönüştürülen yayında ses yok: kaynak ses göndermiyor.',
};

const KEY = 'conversion'; // channel url → { mode?: 'always'|'never', needed?: reason }
let memory = store.load(KEY, {});

function entry(ch) {
  return (ch && memory[ch.url]) || {};
}

function put(ch, change) {
  if (!ch || !ch.url) return;
  const next = { ...entry(ch), ...change };
  for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
  if (Object.keys(next).length) memory[ch.url] = next;
  else delete memory[ch.url];
  store.save(KEY, memory);
}

/** The channel's choice: 'auto' (the default), 'always' or 'never'. */
export function conversionMode(ch) {
  const m = entry(ch).mode;
  return MODES.includes(m) ? m : 'auto';
}

export function setConversionMode(ch, mode) {
  put(ch, { mode: mode === 'auto' ? undefined : mode });
}

/** Why this channel was found to need conversion (a TEXT key), or ''. */
export function rememberedNeed(ch) {
  return entry(ch).needed || '';
}

export function rememberNeed(ch, reason) {
  put(ch, { needed: reason });
}

/** Whether a start of this channel goes through /transcode, and the note to show. */
export function startChoice(ch) {
  const mode = conversionMode(ch);
  if (mode === 'always') return { convert: true, reason: 'forced' };
  if (mode === 'auto' && rememberedNeed(ch)) return { convert: true, reason: rememberedNeed(ch) };
  return { convert: false, reason: '' };
}

/** Reloads what is remembered (another tab, or a test, changed it). */
export function reloadMemory() {
  memory = store.load(KEY, {});
}

const AUDIO_ONLY = /^(mp4a|ac-3|ec-3|ac3|eac3|mp3|opus|flac|vorbis|alac|dtsc|dtse|dtsh|dtsl|mhm1|mha1)/i;

function isAudioCodec(codec) {
  return AUDIO_ONLY.test(codec);
}

/** Whether Media Source Extensions can decode one codec (an RFC 6381 name). */
export function canDecode(codec) {
  if (!codec) return true;
  const c = String(codec).trim();
  if (typeof MediaSource === 'undefined' || !MediaSource.isTypeSupported) return true;
  if (/^(mp3|mp4a\.(40\.34|69|6b))$/i.test(c)) {
    return MediaSource.isTypeSupported('audio/mpeg') || MediaSource.isTypeSupported(`audio/mp4; codecs="${c}"`);
  }
  const kind = isAudioCodec(c) ? 'audio' : 'video';
  return MediaSource.isTypeSupported(`${kind}/mp4; codecs="${c}"`);
}

/**
 * The verdict for a set of codecs (strings, some possibly lists "a,b" or empty): the
 * reason to convert ('audio', 'video' or 'both'), or '' when all can be decoded.
 */
export function verdict(codecs) {
  let audio = false;
  let video = false;
  for (const item of codecs) {
    for (const c of String(item || '').split(',').map((x) => x.trim()).filter(Boolean)) {
      if (canDecode(c)) continue;
      if (isAudioCodec(c)) audio = true;
      else video = true;
    }
  }
  return audio && video ? 'both' : audio ? 'audio' : video ? 'video' : '';
}

// How long playback must run before silence or a missing picture counts, and the checks'
// interval.
const WATCH_AFTER = 2.5; // seconds of media time
const WATCH_EVERY = 500; // ms
const WATCH_FOR = 12000; // ms

/**
 * Watches a playing <video> for sound that is never decoded and a picture that never
 * comes (codecs the engines drop without an error). Calls onNeed('silent'|'picture')
 * once; stop() ends the watch. `picture()` says whether a picture is to be expected
 * (not for radio). Only Chromium and WebKit count decoded audio bytes; where the count
 * is missing, silence is not judged.
 */
export function watchPlayback(video, { picture = () => true, onNeed }) {
  const started = Date.now();
  const from = video.currentTime;
  const timer = setInterval(() => {
    if (Date.now() - started > WATCH_FOR) return stop();
    if (video.paused || video.currentTime - from < WATCH_AFTER) return;
    const audioBytes = video.webkitAudioDecodedByteCount;
    if (typeof audioBytes === 'number' && audioBytes === 0) {
      stop();
      return onNeed('silent');
    }
    if (picture() && video.videoWidth === 0) {
      stop();
      return onNeed('picture');
    }
    stop();
  }, WATCH_EVERY);
  function stop() {
    clearInterval(timer);
  }
  return { stop };
}
