// Playback of one channel at a time: HLS with hls.js, MPEG-TS and FLV with mpegts.js and
// everything else with the browser's own <video> (files with seeking), always through /proxy
// with the channel's headers. The kind comes from source.js with a single upstream
// connection per start. A live stream that stalls or ends is opened again with growing
// pauses for as long as the channel stays chosen (a file resumes where it was), and a
// start whose media has arrived but whose picture does not come is begun again; only
// failures that cannot heal stop it. What the browser cannot decode goes through the relay's
// conversion (/transcode), chosen by conversion.js from the codecs the engines report and
// from what playback shows: a live channel as MPEG-TS through mpegts.js, a film on its own
// timeline through filmfeed.js (seeking, length and position kept). Every start has a
// generation number: a newer start, or stop(), makes all pending work of the older one a
// no-op, so a dead channel can never hold the interface.

import { proxyUrl, transcodeUrl } from './api.js';
import { conversionMode, rememberNeed, startChoice, verdict, watchPlayback, TEXT as CONVERT_TEXT } from './conversion.js';
import { knownKind, openSource, rememberKind, checkAddress, SourceError } from './source.js';
import { FilmFeed, hasAudio, isFilm } from './filmfeed.js';
import { AudioChoiceFilter } from './tsaudio.js';
import { ClockLine, SegmentClock } from './tsclock.js';
import { addressProblem, streamAddress } from './multicast.js';
import { clockedSegmentLoader, preloadedPlaylistLoader, streamLoader } from './loaders.js';

export const TEXT = {
  connecting: 'Bağlanıyor…',
  buffering: 'Yükleniyor…',
  reconnecting: 'Yayın kesildi, yeniden bağlanılıyor…',
  unsupported: 'Bu yayının biçimi bu tarayıcıda oynatılamıyor.',
  failed: 'Yayın oynatılamadı.',
  noStart: 'Yayın başlamadı: kaynak görüntü göndermiyor.',
  needClick: 'Oynatmak için ▶ düğmesine bas.',
  auto: 'Otomatik',
  off: 'Kapalı',
};

const START_LIMIT = 30000; // ms from the start to the first frame
const START_STALL_MS = 6000; // before the first frame: buffered media and a clock standing this long ...
const START_AHEAD = 2; // ... with at least these seconds buffered ahead of it
const START_RESTARTS = 2; // such starts begun again within the start limit
const STALL_MS = 8000; // a live stream that has not moved this long is opened again
const ENDED_MS = 1500; // ... or this long once its source has ended
const ATTEMPT_MS = 15000; // a reconnection that has not played by then is tried again
const STEADY_MS = 10000; // playing this long resets the pauses between reconnections
const BACKOFF = [500, 1000, 2000, 4000, 8000, 10000];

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

/**
 * Whether a start is held in the browser's media pipeline rather than by its source:
 * playing was asked for and at least START_AHEAD seconds lie buffered from where the
 * clock stands. WebKitGTK's pipeline now and then stays so before its first frame, with
 * everything buffered, on a busy machine; the same channel opened again plays.
 */
export function heldWithMedia(video) {
  if (video.paused || video.ended) return false;
  const t = video.currentTime;
  const ranges = video.buffered;
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= t + 0.5 && ranges.end(i) - t >= START_AHEAD) return true;
  }
  return false;
}

function absolute(path) {
  return new URL(path, location.href).href;
}

export class Player {
  /**
   * hooks: onState(state, info) with state idle|loading|playing|buffering|reconnecting|paused|error,
   * onTracks(), onConversion(note): the note about conversion to show ('' for none),
   * onSoundOnly(on): the channel turned out to be radio (or not); multicastProxy(): the
   * network's UDP-to-HTTP proxy for multicast channels ('' for none).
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
    this.retryTimer = 0;
    this.state = 'idle';
    this.src = '';
    this.sniffed = false; // the kind came from the stream's own bytes
    this.played = false; // this channel has shown a frame since it was chosen
    this.sourceEnded = false; // the current connection has ended (live streams reconnect)
    this.attempts = 0;
    this.startRestarts = 0; // starts of this channel begun again before its first frame
    this.attemptAt = 0;
    this.progressAt = 0;
    this.playingSince = 0;
    this.lastTime = 0;
    this.position = 0; // where a file was when its connection broke
    this.tsAudio = { streams: [], pid: 0 }; // an MPEG-TS channel's audio streams, and the one chosen
    this.converting = false; // the channel plays through /transcode
    this.film = false; // ... as a film, on its own timeline (filmfeed.js)
    this.feed = null; // the FilmFeed of a converted film
    this.codecWatch = null; // watchPlayback of an unconverted start
    this.soundOnly = false; // the channel sends sound and no picture (radio)
    video.addEventListener('playing', () => this.onPlaying());
    video.addEventListener('waiting', () => this.state === 'playing' && this.set('buffering'));
    video.addEventListener('pause', () => this.state === 'playing' && !video.ended && this.set('paused'));
    video.addEventListener('play', () => this.state === 'paused' && this.set('playing'));
    video.addEventListener('ended', () => this.isLive() && this.channel && this.reconnect());
    video.addEventListener('error', () => this.onNativeError());
    video.addEventListener('loadedmetadata', () => {
      if (!this.hls && !this.mpegts && this.channel) this.setSoundOnly(video.videoWidth === 0);
      this.emitTracks();
    });
    if (video.audioTracks) video.audioTracks.addEventListener?.('addtrack', () => this.emitTracks());
    video.textTracks.addEventListener?.('addtrack', () => this.emitTracks());
    setInterval(() => this.watch(), 1000);
  }

  set(state, info = {}) {
    this.state = state;
    this.hooks.onState?.(state, info);
  }

  onPlaying() {
    clearTimeout(this.startTimer);
    if (this.state === 'error' || !this.channel) return;
    if (this.state !== 'playing') this.playingSince = Date.now();
    this.played = true;
    this.progressAt = Date.now();
    this.set('playing');
    // Engines drop what they cannot decode without an error: watch for sound and picture.
    // The <video> element drops a film's video track it cannot decode as if there were
    // none, so a film is expected to have a picture whatever the element says.
    if (!this.converting && !this.codecWatch && this.kind !== 'flv') {
      const gen = this.gen;
      const film = !this.hls && !this.mpegts && isFilm({ vod: this.channel.vod, kind: this.kind });
      this.codecWatch = watchPlayback(this.video, { picture: () => film || !this.soundOnly, onNeed: (why) => this.convert(why, gen) });
    }
  }

  note(text) {
    this.hooks.onConversion?.(text || '');
  }

  /** What the engine found in the stream: sound and no picture, or not. */
  setSoundOnly(on) {
    if (this.soundOnly === on) return;
    this.soundOnly = on;
    this.hooks.onSoundOnly?.(on);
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
    // a film goes on from where it stands
    const native = !this.hls && !this.mpegts;
    const film = isFilm({ vod: this.channel.vod, kind: this.kind || knownKind(this.channel), duration: native ? this.video.duration : NaN });
    const at = native && this.video.currentTime > 0 ? this.video.currentTime : this.position || this.resumeAt || 0;
    this.play(this.channel, { convert: true, reason, film, at: film ? at : 0 });
    return true;
  }

  /** Whether the current channel is live (streams) rather than a file with an end. */
  isLive() {
    if (this.kind === 'film') return false;
    if (this.kind === 'ts' || this.kind === 'flv') return true;
    if (this.hls) {
      const level = this.hls.levels?.[Math.max(0, this.hls.currentLevel)];
      return level?.details ? !!level.details.live : true;
    }
    return !Number.isFinite(this.video.duration);
  }

  /** Once a second: a stream that has stopped moving is opened again. */
  watch() {
    if (!this.channel) return;
    if (!this.played) return this.watchStart();
    const now = Date.now();
    const v = this.video;
    if (this.state === 'reconnecting') {
      if (!this.retryTimer && now - this.attemptAt > ATTEMPT_MS) this.reconnect();
      return;
    }
    if (this.state !== 'playing' && this.state !== 'buffering') return;
    if (v.currentTime !== this.lastTime) {
      this.lastTime = v.currentTime;
      this.progressAt = now;
      if (this.attempts && now - this.playingSince > STEADY_MS) this.attempts = 0;
      return;
    }
    if (v.paused && !v.ended) return;
    const limit = this.sourceEnded ? ENDED_MS : STALL_MS;
    // a converted film that stands still is fed again from where it stands
    const heals = this.isLive() || this.sourceEnded || (this.feed && !v.ended);
    if (now - this.progressAt > limit && heals) this.reconnect();
  }

  /** Before the first frame: a start held with its media buffered is begun again. */
  watchStart() {
    const v = this.video;
    const now = Date.now();
    if (this.state !== 'loading' || v.currentTime !== this.lastTime || !heldWithMedia(v)) {
      this.lastTime = v.currentTime;
      this.progressAt = now;
      return;
    }
    if (now - this.progressAt < START_STALL_MS || this.startRestarts >= START_RESTARTS) return;
    this.startRestarts++;
    // a fresh engine and connection; the start limit set by play() still runs
    const gen = ++this.gen;
    if (this.ctrl) this.ctrl.abort();
    this.teardownEngines();
    this.open(gen, this.kind);
  }

  /**
   * Starts a channel; resolves when it plays or has failed (never rejects). `choice`:
   * { convert, reason, film (a converted start plays as a film), at (where a film starts) }.
   */
  async play(ch, choice = startChoice(ch)) {
    this.teardown();
    this.gen++;
    this.channel = ch;
    this.converting = choice.convert;
    this.film = choice.convert && (choice.film ?? isFilm({ vod: ch.vod, kind: knownKind(ch) }));
    this.resumeAt = this.film ? choice.at || 0 : 0;
    this.note(choice.convert ? CONVERT_TEXT[choice.reason] || CONVERT_TEXT.forced : '');
    this.played = false;
    this.attempts = 0;
    this.startRestarts = 0;
    this.position = 0;
    this.sniffed = false;
    this.tsAudio = { streams: [], pid: 0 };
    this.setSoundOnly(false);
    this.set('loading', { text: TEXT.connecting });
    const problem = addressProblem(ch.url, this.hooks.multicastProxy?.());
    if (problem) return this.fail(problem, this.gen);
    this.startTimer = setTimeout(() => this.fail(TEXT.noStart, this.gen), START_LIMIT);
    return this.open(this.gen, knownKind(ch));
  }

  /** Opens the channel's source with `kind`, or finds the kind from the stream itself when ''. */
  async open(gen, kind) {
    const ch = this.channel;
    this.ctrl = new AbortController();
    // the conversion's output: a film on its timeline, or MPEG-TS
    if (this.converting) kind = this.film ? 'film' : 'ts';
    // a multicast channel comes through the network's proxy; it keeps its own address
    // as its name in what is remembered
    const address = streamAddress(ch.url, this.hooks.multicastProxy?.());
    const source = address === ch.url ? ch : { ...ch, url: address };
    this.src = this.converting ? transcodeUrl(source.url, source, { film: this.film }) : proxyUrl(source.url, source);
    this.sourceEnded = false;
    this.lastTime = -1;
    this.progressAt = Date.now();
    let opened = null;
    try {
      if (!kind) {
        opened = await openSource(source, { signal: this.ctrl.signal });
        if (gen !== this.gen) return opened.ctrl.abort();
        kind = opened.kind;
        this.sniffed = true;
        rememberKind(ch.url, kind);
      }
      this.kind = kind;
      if (kind === 'hls') await this.startHls(gen, opened);
      else if (kind === 'ts' || kind === 'flv') await this.startMpegts(gen, opened);
      else if (kind === 'film') this.startFilm(gen);
      else {
        opened?.ctrl.abort();
        this.startNative(gen);
      }
    } catch (err) {
      if (gen !== this.gen || err?.name === 'AbortError') return;
      this.failed(gen, err instanceof SourceError ? err : new SourceError(err?.message || TEXT.failed));
    }
  }

  /**
   * An engine gave up on `address` (or `failure` is already known). Before the first frame:
   * the relay's message, or one more start with the kind the stream itself shows. After it:
   * a reconnection, unless the failure cannot heal.
   */
  async failed(gen, failure = null, address = this.src, media = false) {
    if (gen !== this.gen || this.state === 'error') return;
    // what the browser cannot decode is converted rather than reported
    if (media && this.convert('both', gen)) return;
    const problem = failure || (await checkAddress(address, { signal: this.ctrl?.signal }));
    if (gen !== this.gen) return;
    if (problem && problem.lasting) return this.fail(problem.message, gen);
    if (this.played) return this.reconnect();
    if (!problem && !this.sniffed) {
      // the address answers: the kind taken from the list or the extension may be wrong
      this.teardownEngines();
      this.sniffed = true;
      return this.open(gen, '');
    }
    this.fail(problem ? problem.message : media ? TEXT.unsupported : TEXT.failed, gen);
  }

  /** Opens the stream again after a pause that grows with each attempt. */
  reconnect() {
    if (!this.channel || this.state === 'error' || this.retryTimer) return;
    const gen = ++this.gen;
    if (this.state !== 'reconnecting' && !this.isLive() && this.video.currentTime > 0) this.position = this.video.currentTime;
    this.teardown();
    this.set('reconnecting', { text: TEXT.reconnecting });
    const delay = BACKOFF[Math.min(this.attempts, BACKOFF.length - 1)];
    this.attempts++;
    this.attemptAt = Date.now() + delay;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = 0;
      if (gen !== this.gen) return;
      this.resumeAt = this.position;
      this.open(gen, this.kind || knownKind(this.channel));
    }, delay);
  }

  async startHls(gen, opened) {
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
    const config = {
      enableWorker: true,
      backBufferLength: 30,
      manifestLoadPolicy: policy(1),
      playlistLoadPolicy: policy(2),
      fragLoadPolicy: policy(3),
    };
    if (this.resumeAt) config.startPosition = this.resumeAt;
    if (opened && opened.text) config.pLoader = preloadedPlaylistLoader(Hls, absolute(this.src), opened.text);
    // a live source whose clock starts again without saying so plays on (a file keeps its
    // times); hls.js knows where a segment lies once it has read times on its playlist
    config.fLoader = clockedSegmentLoader(Hls, new SegmentClock(), () => gen === this.gen && this.isLive(), (frag) => {
      const details = (frag.type === 'audio' ? hls.audioTracks : hls.levels)?.[frag.level]?.details;
      return !!details && (details.PTSKnown || details.alignedSliding);
    });
    const hls = new Hls(config);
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
      this.setSoundOnly(!!data.audio && !data.video && !data.audiovideo);
      const why = verdict([data.audio?.codec, data.video?.codec, data.audiovideo?.codec]);
      if (why) this.convert(why, gen);
    });
    const codecErrors = [Hls.ErrorDetails.MANIFEST_INCOMPATIBLE_CODECS_ERROR, Hls.ErrorDetails.BUFFER_ADD_CODEC_ERROR,
      Hls.ErrorDetails.BUFFER_INCOMPATIBLE_CODECS_ERROR];
    hls.on(Hls.Events.ERROR, (_e, data) => {
      if (gen !== this.gen) return;
      if (codecErrors.includes(data.details) && this.convert('both', gen)) return;
      if (!data.fatal) return;
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR && mediaRecoveries < 2) {
        mediaRecoveries++;
        if (mediaRecoveries === 1) hls.recoverMediaError();
        else { hls.swapAudioCodec(); hls.recoverMediaError(); }
        return;
      }
      const network = data.type === Hls.ErrorTypes.NETWORK_ERROR;
      const url = network ? data.url || data.context?.url || data.frag?.url || this.src : this.src;
      this.failed(gen, null, url, !network);
    });
    // The playlist is asked for once the video has taken the engine: a playlist that
    // arrives first leaves the first segment to the engine's next tick, 100 ms on.
    hls.once(Hls.Events.MEDIA_ATTACHED, () => gen === this.gen && hls.loadSource(this.src));
    hls.attachMedia(this.video);
  }

  async startMpegts(gen, opened) {
    const mpegts = await loadMpegts();
    if (gen !== this.gen) return opened?.ctrl.abort();
    if (!mpegts.isSupported()) throw new SourceError(TEXT.unsupported, { lasting: true });
    const player = mpegts.createPlayer(
      { type: this.kind === 'flv' ? 'flv' : 'mpegts', isLive: true, url: absolute(this.src) },
      { enableWorker: false, lazyLoad: false, enableStashBuffer: true, liveBufferLatencyChasing: false, autoCleanupSourceBuffer: true,
        customLoader: streamLoader(mpegts, opened, this.kind === 'ts' ? this.tsFilter(gen) : null) },
    );
    this.mpegts = player;
    player.on(mpegts.Events.ERROR, (type) => {
      if (gen !== this.gen) return;
      if (type === mpegts.ErrorTypes.NETWORK_ERROR && this.played && this.state !== 'reconnecting') {
        this.sourceEnded = true; // what is buffered plays out first
        return;
      }
      this.failed(gen, null, this.src, type === mpegts.ErrorTypes.MEDIA_ERROR);
    });
    player.on(mpegts.Events.LOADING_COMPLETE, () => { if (gen === this.gen) this.sourceEnded = true; });
    player.on(mpegts.Events.MEDIA_INFO, (info) => {
      if (gen !== this.gen) return;
      this.emitTracks();
      if (!info) return;
      this.setSoundOnly(info.hasVideo === false && info.hasAudio !== false);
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

  /**
   * What an MPEG-TS stream passes through before the engine: the audio languages on offer
   * and the chosen one, radio and DVB's sound found, and the clock kept on one line.
   */
  tsFilter(gen) {
    const audio = this.audioFilter(gen);
    const clock = new ClockLine();
    return {
      push: (bytes) => {
        const out = audio.push(bytes);
        return audio.off ? out : clock.place(out);
      },
      flush: () => audio.flush(),
    };
  }

  audioFilter(gen) {
    return new AudioChoiceFilter({
      choice: () => this.tsAudio.pid,
      // radio: sound and no picture
      onProgram: ({ video, audio }) => gen === this.gen && this.setSoundOnly(!video && audio > 0),
      // MPEG audio Layer I or II (DVB's sound): no browser decodes it. Converted after
      // this read returns, not from inside the engine's loader.
      onMpegAudio: (layer) => layer < 3 && setTimeout(() => this.convert('audio', gen), 0),
      onStreams: (streams) => {
        if (gen !== this.gen) return;
        this.tsAudio.streams = streams;
        this.emitTracks();
      },
    });
  }

  /** Opens the same stream again at once (another audio stream of an MPEG-TS channel). */
  reopen() {
    if (!this.channel || this.state === 'error') return;
    const gen = ++this.gen;
    this.teardown();
    this.set('loading', { text: TEXT.connecting });
    this.open(gen, this.kind);
  }

  /** A converted film, fed to the <video> by the player from where it is to start. */
  startFilm(gen) {
    const feed = new FilmFeed(this.video, {
      src: this.src,
      signal: this.ctrl.signal,
      onInfo: ({ codecs }) => gen === this.gen && !hasAudio(codecs) && this.note(CONVERT_TEXT.noSound),
      onFailure: (err) => this.failed(gen, err),
    });
    this.feed = feed;
    feed.start(this.resumeAt || 0);
    this.tryPlay(gen);
  }

  startNative(gen) {
    if (gen !== this.gen) return;
    const v = this.video;
    v.src = this.src;
    if (this.resumeAt) {
      const at = this.resumeAt;
      v.addEventListener('loadedmetadata', () => { if (gen === this.gen) v.currentTime = at; }, { once: true });
    }
    v.load();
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

  onNativeError() {
    if (this.hls || this.mpegts || !this.channel || !this.video.getAttribute('src')) return;
    const code = this.video.error ? this.video.error.code : 0;
    if (this.played && !this.isLive() && this.video.currentTime > 0) this.position = this.video.currentTime;
    this.failed(this.gen, null, this.src, code === 4 || code === 3);
  }

  fail(message, gen) {
    if (gen !== this.gen || this.state === 'error') return;
    // The desktop window names the media plugins it lacks (desktop/gstreamer_check.h).
    const note = window.tevkeWindow?.mediaNote;
    if (note && message === TEXT.unsupported) message = `${message} ${note}`;
    clearTimeout(this.startTimer);
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
    this.teardownEngines();
    this.set('error', { text: message });
  }

  teardownEngines() {
    if (this.feed) {
      this.feed.destroy();
      this.feed = null;
    }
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
    if (this.codecWatch) this.codecWatch.stop();
    this.codecWatch = null;
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
    this.resumeAt = 0;
    if (this.ctrl) this.ctrl.abort();
    this.ctrl = null;
    this.teardownEngines();
  }

  /** Stops playback and forgets the channel. */
  stop() {
    this.gen++;
    this.teardown();
    this.channel = null;
    this.converting = false;
    this.film = false;
    this.note('');
    this.setSoundOnly(false);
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
    const ts = this.tsAudio;
    if (this.mpegts && ts.streams.length > 1) {
      out.audio = { options: ts.streams.map((s, i) => ({ id: s.pid, label: trackLabel({ name: languageName(s.lang), lang: s.lang }, i) })), selected: ts.pid || ts.streams[0].pid };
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
    else if (this.mpegts && this.tsAudio.streams.some((s) => s.pid === n)) {
      if (n === (this.tsAudio.pid || this.tsAudio.streams[0].pid)) return;
      this.tsAudio.pid = n;
      return this.reopen();
    } else if (this.video.audioTracks) for (let i = 0; i < this.video.audioTracks.length; i++) this.video.audioTracks[i].enabled = i === n;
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

let languageNames = null;

/** A language's Turkish name from its ISO 639 code ("tur" → "Türkçe"), or ''. */
function languageName(code) {
  if (!code) return '';
  try {
    languageNames ||= new Intl.DisplayNames(['tr'], { type: 'language' });
    const name = languageNames.of(code);
    return name && name !== code ? name : '';
  } catch {
    return '';
  }
}

function trackLabel(t, i) {
  const name = (t.name || '').trim();
  const lang = (t.lang || '').trim();
  if (name && lang && name.toLowerCase() !== lang.toLowerCase()) return `${name} (${lang})`;
  return name || lang || `İz ${i + 1}`;
}
