// Playback of one channel at a time: asks the relay's probe what the source is, then plays
// HLS with hls.js, MPEG-TS and FLV with mpegts.js and everything else with the browser's
// own <video> (files with seeking), always through /proxy with the channel's headers.
// What the browser cannot decode goes through the relay's conversion (/transcode), chosen
// by conversion.js from the codecs the engines report and from what playback shows.
// Every start has a generation number: a newer start, or stop(), makes all pending work
// of the older one a no-op, so a dead channel can never hold the interface.

import { probe, proxyUrl, relayFailure, transcodeUrl } from './api.js';
import { conversionMode, rememberNeed, startChoice, verdict, watchPlayback, TEXT as CONVERT_TEXT } from './conversion.js';

export const TEXT = {
  connecting: 'Bağlanıyor…',
  buffering: 'Yükleniyor…',
  unsupported: 'Bu yayının biçimi bu tarayıcıda oynatılamıyor.',
  failed: 'Yayın oynatılamadı.',
  noStart: 'Yayın başlamadı: kaynak görüntü göndermiyor.',
  needClick: 'Oynatmak için ▶ düğmesine bas.',
  auto: 'Otomatik',
  off: 'Kapalı',
};

const START_LIMIT = 30000; // ms from the probe's answer to the first frame

let hlsModule = null;
let mpegtsModule = null;

async function loadHls() {
  if (!hlsModule) hlsModule = import('../vendor/hls.js').then((m) => m.default);
  return hlsModule;
}

function loadMpegts() {
  if (!mpegtsModule) {
    mpegtsModule = new Promise((resolve, reject) => {
      if (window.mpegts) return resolve(window.mpegts);
      const s = document.createElement('script');
      s.src = 'vendor/mpegts.js';
      s.onload = () => (window.mpegts ? resolve(window.mpegts) : reject(new Error(TEXT.failed)));
      s.onerror = () => {
        mpegtsModule = null;
        reject(new Error(TEXT.failed));
      };
      document.head.appendChild(s);
    });
  }
  return mpegtsModule;
}

function absolute(path) {
  return new URL(path, location.href).href;
}

export class Player {
  /**
   * hooks: onState(state, info) with state idle|loading|playing|buffering|paused|error,
   * onTracks(), onConversion(note): the note about conversion to show ('' for none).
   */
  constructor(video, hooks = {}) {
    this.video = video;
    this.hooks = hooks;
    this.gen = 0;
    this.hls = null;
    this.mpegts = null;
    this.kind = '';
    this.channel = null;
    this.ctrl = null;
    this.startTimer = 0;
    this.state = 'idle';
    this.src = '';
    this.converting = false; // this start plays /transcode
    this.watch = null; // watchPlayback of an unconverted start
    video.addEventListener('playing', () => this.onPlaying());
    video.addEventListener('waiting', () => this.state === 'playing' && this.set('buffering'));
    video.addEventListener('pause', () => this.state === 'playing' && !video.ended && this.set('paused'));
    video.addEventListener('play', () => this.state === 'paused' && this.set('playing'));
    video.addEventListener('error', () => this.onNativeError());
    video.addEventListener('loadedmetadata', () => this.emitTracks());
    if (video.audioTracks) video.audioTracks.addEventListener?.('addtrack', () => this.emitTracks());
    video.textTracks.addEventListener?.('addtrack', () => this.emitTracks());
  }

  set(state, info = {}) {
    this.state = state;
    this.hooks.onState?.(state, info);
  }

  onPlaying() {
    clearTimeout(this.startTimer);
    if (this.state !== 'error' && this.channel) this.set('playing');
    // Engines drop what they cannot decode without an error: watch for sound and picture.
    if (!this.converting && !this.watch && (this.kind === 'hls' || this.kind === 'ts')) {
      const gen = this.gen;
      this.watch = watchPlayback(this.video, { onNeed: (why) => this.convert(why, gen) });
    }
  }

  note(text) {
    this.hooks.onConversion?.(text || '');
  }

  /**
   * Plays the current channel again through the conversion, for `reason` (a key of the
   * conversion texts), and remembers that the channel needs it. False when this start
   * is stale, already converted, or the channel forbids conversion (then the user is
   * told, never left with a silent or blank channel).
   */
  convert(reason, gen) {
    if (gen !== this.gen || !this.channel || this.converting) return false;
    if (conversionMode(this.channel) === 'never') {
      this.note(CONVERT_TEXT.blocked);
      return false;
    }
    rememberNeed(this.channel, reason);
    this.play(this.channel, { convert: true, reason });
    return true;
  }

  /** Starts a channel; resolves when it plays or has failed (never rejects). */
  async play(ch, choice = startChoice(ch)) {
    this.teardown();
    const gen = ++this.gen;
    this.channel = ch;
    this.converting = choice.convert;
    this.note(choice.convert ? CONVERT_TEXT[choice.reason] || CONVERT_TEXT.forced : '');
    this.ctrl = new AbortController();
    this.set('loading', { text: TEXT.connecting });
    let info;
    try {
      info = await probe(ch.url, ch, { signal: this.ctrl.signal });
    } catch (err) {
      if (gen !== this.gen) return;
      return this.fail(err.message || TEXT.failed, gen);
    }
    if (gen !== this.gen) return;
    if (!info || !info.ok) return this.fail((info && info.error) || TEXT.failed, gen);
    this.kind = this.converting ? 'ts' : info.kind || 'unknown';
    this.src = this.converting ? transcodeUrl(ch.url, ch) : proxyUrl(ch.url, ch);
    this.startTimer = setTimeout(() => this.fail(TEXT.noStart, gen), START_LIMIT);
    try {
      if (this.kind === 'hls') await this.startHls(gen);
      else if (this.kind === 'ts' || this.kind === 'flv') await this.startMpegts(gen);
      else this.startNative(gen);
    } catch (err) {
      if (gen === this.gen) this.fail(err.message || TEXT.failed, gen);
    }
  }

  async startHls(gen) {
    const Hls = await loadHls();
    if (gen !== this.gen) return;
    if (!Hls.isSupported()) {
      if (this.video.canPlayType('application/vnd.apple.mpegurl')) return this.startNative(gen);
      throw new Error(TEXT.unsupported);
    }
    const policy = (retries) => ({
      default: {
        maxTimeToFirstByteMs: 25000,
        maxLoadTimeMs: 60000,
        timeoutRetry: { maxNumRetry: retries, retryDelayMs: 0, maxRetryDelayMs: 0 },
        errorRetry: { maxNumRetry: retries, retryDelayMs: 1000, maxRetryDelayMs: 4000 },
      },
    });
    const hls = new Hls({
      enableWorker: true,
      backBufferLength: 30,
      manifestLoadPolicy: policy(1),
      playlistLoadPolicy: policy(2),
      fragLoadPolicy: policy(3),
    });
    this.hls = hls;
    let mediaRecoveries = 0;
    hls.on(Hls.Events.MANIFEST_PARSED, (_e, data) => {
      if (gen !== this.gen) return;
      const levels = data.levels || [];
      const why = verdict([...levels.flatMap((l) => [l.audioCodec, l.videoCodec]), ...(data.audioTracks || []).map((t) => t.audioCodec)]);
      if (why && this.convert(why, gen)) return;
      this.emitTracks();
      this.tryPlay(gen);
    });
    for (const ev of [Hls.Events.LEVELS_UPDATED, Hls.Events.LEVEL_SWITCHED, Hls.Events.AUDIO_TRACKS_UPDATED,
      Hls.Events.AUDIO_TRACK_SWITCHED, Hls.Events.SUBTITLE_TRACKS_UPDATED, Hls.Events.SUBTITLE_TRACK_SWITCH]) {
      hls.on(ev, () => gen === this.gen && this.emitTracks());
    }
    hls.on(Hls.Events.BUFFER_CODECS, (_e, data) => {
      if (gen !== this.gen) return;
      const why = verdict([data.audio?.codec, data.video?.codec, data.audiovideo?.codec]);
      if (why) this.convert(why, gen);
    });
    const codecErrors = [Hls.ErrorDetails.MANIFEST_INCOMPATIBLE_CODECS_ERROR, Hls.ErrorDetails.BUFFER_ADD_CODEC_ERROR,
      Hls.ErrorDetails.BUFFER_INCOMPATIBLE_CODECS_ERROR];
    hls.on(Hls.Events.ERROR, async (_e, data) => {
      if (gen !== this.gen) return;
      if (codecErrors.includes(data.details) && this.convert('both', gen)) return;
      if (!data.fatal) return;
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR && mediaRecoveries < 2) {
        mediaRecoveries++;
        if (mediaRecoveries === 1) hls.recoverMediaError();
        else { hls.swapAudioCodec(); hls.recoverMediaError(); }
        return;
      }
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        const url = data.url || data.context?.url || data.frag?.url || this.src;
        const message = await relayFailure(url, { signal: this.ctrl?.signal });
        if (gen !== this.gen) return;
        return this.fail(message || TEXT.failed, gen);
      }
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR && this.convert('both', gen)) return;
      this.fail(data.type === Hls.ErrorTypes.MEDIA_ERROR ? TEXT.unsupported : TEXT.failed, gen);
    });
    hls.loadSource(this.src);
    hls.attachMedia(this.video);
  }

  async startMpegts(gen) {
    const mpegts = await loadMpegts();
    if (gen !== this.gen) return;
    if (!mpegts.isSupported()) throw new Error(TEXT.unsupported);
    const player = mpegts.createPlayer(
      { type: this.kind === 'flv' ? 'flv' : 'mpegts', isLive: true, url: absolute(this.src) },
      { enableWorker: false, lazyLoad: false, enableStashBuffer: true, liveBufferLatencyChasing: false, autoCleanupSourceBuffer: true },
    );
    this.mpegts = player;
    player.on(mpegts.Events.ERROR, async (type) => {
      if (gen !== this.gen) return;
      if (type === mpegts.ErrorTypes.NETWORK_ERROR) {
        const message = await relayFailure(this.src, { signal: this.ctrl?.signal });
        if (gen !== this.gen) return;
        return this.fail(message || TEXT.failed, gen);
      }
      if (type === mpegts.ErrorTypes.MEDIA_ERROR && this.convert('both', gen)) return;
      this.fail(type === mpegts.ErrorTypes.MEDIA_ERROR ? TEXT.unsupported : TEXT.failed, gen);
    });
    player.on(mpegts.Events.MEDIA_INFO, (info) => {
      if (gen !== this.gen) return;
      this.emitTracks();
      if (!info) return;
      if (this.converting) {
        if (info.hasAudio === false) this.note(CONVERT_TEXT.noSound);
        return;
      }
      const why = verdict([info.audioCodec, info.videoCodec]);
      if (why) this.convert(why, gen);
    });
    player.attachMediaElement(this.video);
    player.load();
    this.tryPlay(gen);
  }

  startNative(gen) {
    if (gen !== this.gen) return;
    this.video.src = this.src;
    this.video.load();
    this.tryPlay(gen);
  }

  async tryPlay(gen) {
    try {
      const p = this.video.play();
      if (p) await p;
    } catch (err) {
      if (gen !== this.gen) return;
      if (err && err.name === 'NotAllowedError') {
        clearTimeout(this.startTimer);
        this.set('paused', { text: TEXT.needClick });
      }
      // AbortError: a newer load replaced this one; other failures arrive as media errors
    }
  }

  async onNativeError() {
    const gen = this.gen;
    if (this.hls || this.mpegts || !this.channel || !this.video.getAttribute('src')) return;
    const code = this.video.error ? this.video.error.code : 0;
    if ((code === 3 || code === 4) && this.convert('both', gen)) return;
    const message = await relayFailure(this.src, { signal: this.ctrl?.signal });
    if (gen !== this.gen) return;
    this.fail(message || (code === 4 || code === 3 ? TEXT.unsupported : TEXT.failed), gen);
  }

  fail(message, gen) {
    if (gen !== this.gen || this.state === 'error') return;
    clearTimeout(this.startTimer);
    this.teardownEngines();
    this.set('error', { text: message });
  }

  teardownEngines() {
    if (this.hls) {
      try { this.hls.destroy(); } catch { /* already gone */ }
      this.hls = null;
    }
    if (this.mpegts) {
      try {
        this.mpegts.pause();
        this.mpegts.unload();
        this.mpegts.detachMediaElement();
        this.mpegts.destroy();
      } catch { /* already gone */ }
      this.mpegts = null;
    }
    const v = this.video;
    if (v.getAttribute('src')) {
      v.removeAttribute('src');
      try { v.load(); } catch { /* nothing loaded */ }
    }
  }

  teardown() {
    clearTimeout(this.startTimer);
    if (this.watch) this.watch.stop();
    this.watch = null;
    if (this.ctrl) this.ctrl.abort();
    this.ctrl = null;
    this.teardownEngines();
    this.kind = '';
  }

  /** Stops playback and forgets the channel. */
  stop() {
    this.gen++;
    this.teardown();
    this.channel = null;
    this.converting = false;
    this.note('');
    this.set('idle');
    this.emitTracks();
  }

  emitTracks() {
    this.hooks.onTracks?.();
  }

  /** Choices on offer: { quality, audio, text }, each { options: [{id, label}], selected }. */
  tracks() {
    const none = { options: [], selected: null };
    const out = { quality: none, audio: none, text: none };
    const hls = this.hls;
    if (hls) {
      const levels = hls.levels || [];
      if (levels.length > 1) {
        out.quality = {
          options: [{ id: -1, label: TEXT.auto }, ...levels.map((l, i) => ({ id: i, label: levelLabel(l, i) }))],
          selected: hls.manualLevel === -1 || hls.manualLevel === undefined ? -1 : hls.manualLevel,
        };
      }
      const audio = hls.audioTracks || [];
      if (audio.length > 1) out.audio = { options: audio.map((t, i) => ({ id: i, label: trackLabel(t, i) })), selected: hls.audioTrack };
      const subs = hls.subtitleTracks || [];
      if (subs.length) {
        out.text = {
          options: [{ id: -1, label: TEXT.off }, ...subs.map((t, i) => ({ id: i, label: trackLabel(t, i) }))],
          selected: hls.subtitleTrack,
        };
      }
      return out;
    }
    const v = this.video;
    if (v.audioTracks && v.audioTracks.length > 1) {
      const opts = [];
      let sel = 0;
      for (let i = 0; i < v.audioTracks.length; i++) {
        const t = v.audioTracks[i];
        opts.push({ id: i, label: trackLabel({ name: t.label, lang: t.language }, i) });
        if (t.enabled) sel = i;
      }
      out.audio = { options: opts, selected: sel };
    }
    const texts = [];
    let textSel = -1;
    for (let i = 0; i < v.textTracks.length; i++) {
      const t = v.textTracks[i];
      if (t.kind !== 'subtitles' && t.kind !== 'captions') continue;
      texts.push({ id: i, label: trackLabel({ name: t.label, lang: t.language }, i) });
      if (t.mode === 'showing') textSel = i;
    }
    if (texts.length) out.text = { options: [{ id: -1, label: TEXT.off }, ...texts], selected: textSel };
    return out;
  }

  setQuality(id) {
    if (this.hls) this.hls.currentLevel = Number(id);
  }

  setAudio(id) {
    const n = Number(id);
    if (this.hls) this.hls.audioTrack = n;
    else if (this.video.audioTracks) for (let i = 0; i < this.video.audioTracks.length; i++) this.video.audioTracks[i].enabled = i === n;
    this.emitTracks();
  }

  setText(id) {
    const n = Number(id);
    if (this.hls) {
      this.hls.subtitleDisplay = n >= 0;
      this.hls.subtitleTrack = n;
    } else {
      for (let i = 0; i < this.video.textTracks.length; i++) this.video.textTracks[i].mode = i === n ? 'showing' : 'disabled';
    }
    this.emitTracks();
  }
}

function levelLabel(level, i) {
  const parts = [];
  if (level.height) parts.push(`${level.height}p`);
  if (level.bitrate) parts.push(`${(level.bitrate / 1e6).toFixed(level.bitrate < 1e6 ? 2 : 1)} Mb/s`);
  return parts.join(' · ') || `Seviye ${i + 1}`;
}

function trackLabel(t, i) {
  const name = (t.name || '').trim();
  const lang = (t.lang || '').trim();
  if (name && lang && name.toLowerCase() !== lang.toLowerCase()) return `${name} (${lang})`;
  return name || lang || `İz ${i + 1}`;
}
