// A converted film in the browser's own <video>: the relay's film conversion (fragmented
// MP4 whose times are the film's own) read by the player itself and fed to Media Source
// Extensions, so that the native controls keep the film's length and seeking. A seek to
// a place not buffered starts the conversion again from there; reading pauses while a
// minute lies buffered ahead, and what lies half a minute behind is let go.

import { replyFailure, SourceError } from './source.js';
import { FragmentReader } from './fmp4.js';

export const TEXT = {
  unsupported: 'Dönüştürülen film bu tarayıcıda oynatılamıyor.',
  broken: 'Dönüştürme, filmden görüntü ya da ses vermedi.',
  noAnswer: 'Kaynak yanıt vermedi.',
};

const AHEAD_MAX = 60; // seconds buffered ahead of the playhead before reading pauses
const AHEAD_MIN = 10; // ... never less, however small the browser's room turned out
const BEHIND_KEEP = 30; // seconds kept behind the playhead
const TRIM_SLACK = 10; // ... let go of in steps of at least this much
const SEEK_REACH = 3; // a seek this far past what the conversion has given waits for it
const CONTINUE_BEFORE = 10; // a buffered stretch this close to its end, fed by nothing, is continued
const GAP_JUMP = 2.5; // a playhead stopped this close before buffered media moves onto it
const END_NEAR = 2; // a conversion that gave media this close to the length reached the end
const QUEUE_MAX = 8 << 20; // bytes waiting to be appended before reading pauses
const APPEND_MAX = 1 << 20; // bytes given to one append
const EMPTY_LIMIT = 2; // conversions in a row that gave no media before the feed gives up
const SETTLE_MS = 100; // seeks this close together (a dragged slider) start one conversion
const TICK_MS = 500;
const WAIT_MS = 250;

// The source kinds that are files with a length (see source.js).
const FILE_KINDS = new Set(['mp4', 'mkv']);

/**
 * Whether a channel is a film (a file with a length) rather than a live stream: marked as
 * one by its list (`vod`), a file kind, or a finite length seen while playing.
 */
export function isFilm({ vod = false, kind = '', duration = NaN } = {}) {
  return !!vod || FILE_KINDS.has(kind) || (Number.isFinite(duration) && duration > 0);
}

/** The film conversion's address starting at `start` seconds. */
export function startAddress(src, start) {
  return `${src}&start=${Math.max(0, start).toFixed(3)}`;
}

/** What the conversion's reply says of its stream: { duration (NaN unknown), codecs: [] }. */
export function filmHeaders(get) {
  const d = Number.parseFloat(get('X-Tevke-Duration') || '');
  const codecs = String(get('X-Tevke-Codecs') || '').split(',').map((c) => c.trim()).filter(Boolean);
  return { duration: Number.isFinite(d) && d > 0 ? d : NaN, codecs };
}

/** The SourceBuffer type for a list of codecs. */
export function sourceType(codecs) {
  return `video/mp4; codecs="${codecs.join(',')}"`;
}

export function hasAudio(codecs) {
  return codecs.some((c) => /^(mp4a|ac-3|ec-3|opus|flac|mp3)/i.test(c));
}

/** TimeRanges as [[start, end], ...]. */
export function rangesOf(timeRanges) {
  const out = [];
  for (let i = 0; i < timeRanges.length; i++) out.push([timeRanges.start(i), timeRanges.end(i)]);
  return out;
}

/** The buffered stretch that holds `t` (with a little slack at its start), or null. */
export function rangeAt(ranges, t) {
  return ranges.find(([s, e]) => t >= s - 0.1 && t < e) || null;
}

/**
 * Whether the last conversion will bring `t` soon: it is still read from, or what it gave
 * still waits to be appended; it started at or before `t` (its first fragment, at a key
 * frame before its start, counts) and has come to within SEEK_REACH seconds of it.
 * `request`: { from, first, reached, open, waiting (bytes queued) } or null.
 */
export function brings(request, t) {
  if (!request || (!request.open && !(request.waiting > 0))) return false;
  const from = Math.min(request.from, Number.isFinite(request.first) ? request.first : request.from);
  return t >= from - 0.5 && t <= Math.max(request.from, request.reached) + SEEK_REACH;
}

/**
 * Where a new conversion must start, or NaN: at the playhead when it stands where nothing
 * is buffered nor coming; at the end of the stretch it plays in when that end is near,
 * is not the film's end, and nothing feeds it.
 */
export function nextStart({ time, ranges, duration, request }) {
  const end = Number.isFinite(duration) ? duration : Infinity;
  if (time >= end - 0.5) return NaN;
  const r = rangeAt(ranges, time);
  if (!r) return brings(request, time) ? NaN : time;
  if (r[1] >= end - 0.5 || r[1] - time >= CONTINUE_BEFORE || brings(request, r[1])) return NaN;
  return r[1];
}

/**
 * Whether a running conversion now only repeats what is buffered: what it has given lies
 * inside a stretch that goes on well beyond it (a seek back next to media kept from
 * before). Its reading ends; the stretch's end is continued when the playhead nears it.
 */
export function repeats(request, ranges) {
  if (!request || !request.open || !Number.isFinite(request.first)) return false;
  const r = rangeAt(ranges, request.reached);
  return !!r && r[1] - request.reached > CONTINUE_BEFORE + SEEK_REACH;
}

/**
 * What to remove from the buffer: everything more than `keep` seconds behind the playhead
 * (once that is at least TRIM_SLACK seconds), and, when the browser's room is full
 * (`full`), the stretches ahead that neither the playhead nor the conversion is in.
 */
export function trimSpans({ time, ranges, keep = BEHIND_KEEP, full = false, reached = NaN }) {
  const spans = [];
  const cut = time - keep;
  if (ranges.length && cut - ranges[0][0] >= (full ? 0.5 : TRIM_SLACK)) spans.push([ranges[0][0], cut]);
  if (full) {
    for (const [s, e] of ranges) {
      if (s > time && !(reached >= s - 0.5 && reached <= e + 0.5)) spans.push([s, e]);
    }
  }
  return spans;
}

/** Where a playhead stopped just before buffered media moves to, or NaN. */
export function gapTarget(time, ranges) {
  if (rangeAt(ranges, time)) return NaN;
  const next = ranges.find(([s]) => s > time && s - time <= GAP_JUMP);
  return next ? next[0] + 0.01 : NaN;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Feeds one film to a <video> through a MediaSource of its own. `src` is the conversion's
 * address without a start; `signal` ends everything; onInfo({ duration, codecs }) once the
 * first reply has come; onFailure(error) when the film cannot go on here (a SourceError
 * from the relay, or null when the cause is not known; the player decides whether to
 * reconnect). destroy() stops it; the <video> element's src is left to the caller.
 */
export class FilmFeed {
  constructor(video, { src, signal, onInfo = () => {}, onFailure = () => {} }) {
    this.video = video;
    this.src = src;
    this.signal = signal;
    this.onInfo = onInfo;
    this.onFailure = onFailure;
    this.ms = null;
    this.sb = null;
    this.url = '';
    this.request = null; // the last conversion: { from, first, reached, open, waiting, ctrl, fresh }
    this.queue = []; // { request, bytes, reset }
    this.appending = null; // the append under way: { request, size }
    this.queued = 0;
    this.duration = NaN;
    this.codecs = [];
    this.aheadMax = AHEAD_MAX;
    this.empty = 0; // conversions in a row that gave no media
    this.full = false; // the last append found the browser's room full
    this.ended = false; // a conversion of unknown length closed its stream by itself
    this.told = false; // onInfo has been called
    this.at = 0; // where the film starts
    this.placed = false; // the playhead has been put where the film starts
    this.stopped = false;
    this.timer = 0;
    this.settle = 0;
    this.listeners = [];
  }

  /** Attaches the MediaSource and starts the conversion at `at` seconds. */
  start(at = 0) {
    this.at = at;
    this.ms = new MediaSource();
    this.url = URL.createObjectURL(this.ms);
    this.on(this.ms, 'sourceopen', () => this.begin(at), { once: true });
    this.on(this.video, 'seeking', () => {
      clearTimeout(this.settle);
      this.settle = setTimeout(() => this.check(), SETTLE_MS);
    });
    // The playhead starts at 0, the media where the conversion began. Placed from the
    // event, after the listeners registered before this one (a resume position that
    // differs by a few seconds would start the conversion once more).
    this.on(this.video, 'loadedmetadata', () => {
      this.placed = true;
      if (!this.stopped && at > 0 && Math.abs(this.video.currentTime - at) > 0.5) this.video.currentTime = at;
    }, { once: true });
    this.timer = setInterval(() => this.check(), TICK_MS);
    this.video.src = this.url;
  }

  /** Where the film stands: the playhead, or the start until the playhead is placed. */
  playhead() {
    return this.placed ? this.video.currentTime : this.at;
  }

  on(target, type, fn, opts) {
    target.addEventListener(type, fn, opts);
    this.listeners.push(() => target.removeEventListener(type, fn, opts));
  }

  destroy() {
    if (this.stopped) return;
    this.stopped = true;
    clearInterval(this.timer);
    clearTimeout(this.settle);
    this.cancel();
    for (const off of this.listeners) off();
    this.listeners = [];
    if (this.url) URL.revokeObjectURL(this.url);
  }

  ranges() {
    try {
      return this.sb ? rangesOf(this.sb.buffered) : [];
    } catch {
      return []; // the source buffer was removed with a failed media source
    }
  }

  /** Ends the running conversion's request; what it has queued is dropped. */
  cancel() {
    const req = this.request;
    if (!req) return;
    req.open = false;
    req.waiting = 0;
    req.ctrl.abort();
    this.request = null;
    this.queue = this.queue.filter((op) => op.request !== req);
    this.queued = this.queue.reduce((n, op) => n + op.bytes.byteLength, 0);
  }

  /** The periodic look (and each seek): a new conversion, trimming, a gap, the end. */
  check() {
    if (this.stopped || !this.ms || this.ms.readyState === 'closed') return;
    const v = this.video;
    const ranges = this.ranges();
    if (repeats(this.request, ranges)) this.finish(this.request, false);
    const at = nextStart({ time: this.playhead(), ranges, duration: this.duration, request: this.request });
    if (Number.isFinite(at)) {
      this.begin(at);
      return;
    }
    if (this.placed && !v.seeking && v.readyState < 3) {
      const to = gapTarget(v.currentTime, ranges);
      if (Number.isFinite(to)) v.currentTime = to;
    }
    this.trim(false);
    this.pump();
    this.end();
  }

  /** Starts the conversion at `start` seconds, ending the one before. */
  async begin(start) {
    this.cancel();
    const ctrl = new AbortController();
    const req = { from: start, first: NaN, reached: start, open: true, waiting: 0, ctrl, fresh: true };
    this.request = req;
    const stop = () => ctrl.abort();
    this.signal?.addEventListener('abort', stop, { once: true });
    try {
      let res;
      try {
        res = await fetch(startAddress(this.src, start), { signal: ctrl.signal, cache: 'no-store' });
      } catch (err) {
        if (ctrl.signal.aborted) return;
        throw new SourceError(TEXT.noAnswer, { status: 504 });
      }
      if (!res.ok) throw await replyFailure(res);
      this.takeInfo(filmHeaders((name) => res.headers.get(name)));
      await this.read(req, res.body.getReader());
    } catch (err) {
      if (ctrl.signal.aborted || req !== this.request) return;
      req.open = false;
      if (err instanceof SourceError) return this.fail(err);
      this.finish(req, false);
    } finally {
      this.signal?.removeEventListener('abort', stop);
    }
  }

  /** What a reply's headers (or, without them, the init segment) say; the first word sticks. */
  takeInfo(info) {
    if (!this.codecs.length && info.codecs.length) this.codecs = info.codecs;
    if (!Number.isFinite(this.duration) && Number.isFinite(info.duration)) this.duration = info.duration;
    if (this.told || !this.codecs.length) return;
    this.told = true;
    this.onInfo({ duration: this.duration, codecs: this.codecs });
  }

  async read(req, reader) {
    const fragments = new FragmentReader();
    for (;;) {
      // back-pressure: a minute ahead is enough, and the queue must drain
      while (req.open && (this.queued > QUEUE_MAX || req.reached - this.playhead() > this.aheadMax)) await sleep(WAIT_MS);
      if (!req.open) return reader.cancel().catch(() => {});
      const { done, value } = await reader.read();
      if (!req.open) return;
      if (done) return this.finish(req, true);
      for (const ev of fragments.push(value)) {
        if (ev.init && !this.sb) this.makeBuffer(ev.init.codecs);
        if (ev.fragment !== undefined) {
          if (!Number.isFinite(req.first)) req.first = ev.fragment;
          req.reached = Math.max(req.reached, ev.fragment);
        }
      }
      if (this.stopped) return;
      this.queue.push({ request: req, bytes: value, reset: req.fresh });
      req.fresh = false;
      this.queued += value.byteLength;
      req.waiting += value.byteLength;
      this.pump();
    }
  }

  makeBuffer(parsed) {
    if (this.ms.readyState !== 'open') return;
    this.takeInfo({ duration: NaN, codecs: parsed });
    try {
      if (Number.isFinite(this.duration)) this.ms.duration = this.duration;
      this.sb = this.ms.addSourceBuffer(sourceType(this.codecs));
      this.sb.mode = 'segments';
    } catch {
      return this.fail(new SourceError(TEXT.unsupported, { lasting: true }));
    }
    this.sb.addEventListener('updateend', () => {
      // what a conversion gave waits until its append is done
      if (this.appending) this.appending.request.waiting -= this.appending.size;
      this.appending = null;
      this.pump();
      this.end();
    });
  }

  /** A conversion that ended: `whole` when its stream closed by itself. */
  finish(req, whole) {
    if (req !== this.request) return;
    req.open = false;
    req.ctrl.abort();
    if (Number.isFinite(req.first)) this.empty = 0;
    else if (++this.empty >= EMPTY_LIMIT) return this.fail(null);
    if (whole && !Number.isFinite(this.duration)) this.ended = true;
    this.end();
  }

  fail(err) {
    if (this.stopped) return;
    this.cancel();
    this.onFailure(err);
  }

  /** Gives the next queued bytes, or a removal, to the source buffer. */
  pump() {
    const sb = this.sb;
    if (!sb || sb.updating || this.stopped || this.ms.readyState === 'closed') return;
    if (this.trim(this.full)) return;
    if (!this.queue.length) return;
    const op = this.queue[0];
    let bytes = op.bytes;
    let n = 1;
    // pieces of the same reply go in one append
    while (n < this.queue.length && !this.queue[n].reset && this.queue[n].request === op.request && bytes.byteLength + this.queue[n].bytes.byteLength <= APPEND_MAX) n++;
    if (n > 1) bytes = concat(this.queue.slice(0, n).map((o) => o.bytes));
    try {
      // a new reply begins with its own init segment: whatever the last one left unfinished goes
      if (op.reset && this.ms.readyState === 'open') sb.abort();
      sb.appendBuffer(bytes);
    } catch (err) {
      if (err?.name === 'QuotaExceededError') {
        this.roomFull();
        return;
      }
      return this.fail(null);
    }
    if (op.reset) op.reset = false;
    this.queue.splice(0, n);
    this.queued -= bytes.byteLength;
    this.appending = { request: op.request, size: bytes.byteLength };
    this.full = false;
  }

  /** The browser's room for this film is full: less ahead from now on, and what can go goes. */
  roomFull() {
    this.full = true;
    const ahead = (this.request ? this.request.reached : 0) - this.playhead();
    this.aheadMax = Math.max(AHEAD_MIN, Math.min(this.aheadMax, ahead * 0.75));
    this.trim(true);
  }

  /** Removes what is no longer wanted; true when a removal started. */
  trim(full) {
    const sb = this.sb;
    if (!sb || sb.updating || this.ms.readyState !== 'open') return false;
    const spans = trimSpans({ time: this.playhead(), ranges: this.ranges(), keep: full ? 5 : BEHIND_KEEP, full, reached: this.request?.reached });
    if (!spans.length) return false;
    try {
      sb.remove(spans[0][0], spans[0][1]);
      return true;
    } catch {
      return false;
    }
  }

  /** Marks the end of the stream once the film's end is buffered and nothing waits. */
  end() {
    const sb = this.sb;
    if (!sb || sb.updating || this.queue.length || this.ms.readyState !== 'open') return;
    const ranges = this.ranges();
    if (!ranges.length || (this.request && this.request.open)) return;
    // only with nothing missing between the playhead and the end
    const last = ranges[ranges.length - 1];
    if (this.video.currentTime < last[0] - 0.1) return;
    const atEnd = Number.isFinite(this.duration) ? last[1] >= this.duration - END_NEAR : this.ended;
    if (!atEnd) return;
    try {
      this.ms.endOfStream();
    } catch { /* a removal or an append began */ }
  }
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}
