// Loaders for the playback engines that start from what a start has already read, so that a
// source is opened once: hls.js gets the playlist read while finding the kind, mpegts.js
// reads on from the response that was open for the same purpose. hls.js's segments of a
// live playlist pass the clock that keeps them where the playlist places them.

/** An hls.js playlist loader that answers the first request with the playlist already read. */
export function preloadedPlaylistLoader(Hls, url, text) {
  let pending = text;
  return class extends Hls.DefaultConfig.loader {
    load(context, config, callbacks) {
      if (pending === null || context.url !== url) return super.load(context, config, callbacks);
      const data = pending;
      pending = null;
      const now = performance.now();
      const stats = this.stats || {};
      Object.assign(stats, { aborted: false, loaded: data.length, total: data.length, retry: 0, chunkCount: 0, bwEstimate: 0 });
      stats.loading = { start: now, first: now, end: now };
      stats.parsing = stats.parsing || { start: 0, end: 0 };
      stats.buffering = stats.buffering || { start: 0, first: 0, end: 0 };
      this.stats = stats;
      queueMicrotask(() => callbacks.onSuccess({ url: context.url, data, code: 200 }, stats, context, null));
    }
  };
}

/**
 * An hls.js segment loader that hands each segment of picture and sound, as it arrives
 * whole, to `clock` (a SegmentClock) on the timeline of its rendition and discontinuity
 * while `live()` says the playlist is live; `placed(frag)` says whether hls.js knows
 * where the segment lies. Encrypted segments are left alone: their times are read only
 * once hls.js has decrypted them.
 */
export function clockedSegmentLoader(Hls, clock, live, placed) {
  return class extends Hls.DefaultConfig.loader {
    load(context, config, callbacks) {
      const frag = context.frag;
      const piece = context.part || frag;
      const media = frag && piece && (frag.type === 'main' || frag.type === 'audio') && frag.sn !== 'initSegment' && !frag.encrypted;
      if (!media) return super.load(context, config, callbacks);
      super.load(context, config, {
        ...callbacks,
        onSuccess: (response, stats, ctx, networkDetails) => {
          if (response.data instanceof ArrayBuffer && live()) {
            clock.place(new Uint8Array(response.data), `${frag.type} ${frag.cc}`, piece.start, placed(frag));
          }
          callbacks.onSuccess(response, stats, ctx, networkDetails);
        },
      });
    }
  };
}

/**
 * An mpegts.js loader that plays on from an already open response, then opens its own;
 * `filter` (optional) sees every byte first.
 */
export function streamLoader(mpegts, opened, filter = null) {
  let handover = opened;
  return class extends mpegts.BaseLoader {
    constructor() {
      super('tevke-stream-loader');
      this._needStash = true;
      this.ctrl = null;
      this.received = 0;
      this.stopped = false;
    }

    destroy() {
      this.abort();
      super.destroy();
    }

    abort() {
      this.stopped = true;
      this.ctrl?.abort();
      this._status = mpegts.LoaderStatus.kComplete;
    }

    deliver(data) {
      const bytes = filter ? filter.push(data) : data;
      if (!bytes || !bytes.byteLength) return;
      const chunk = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      const from = this.range.from + this.received;
      this.received += chunk.byteLength;
      this._onDataArrival?.(chunk, from, this.received);
    }

    async open(dataSource, range) {
      this.range = range || { from: 0, to: -1 };
      this._status = mpegts.LoaderStatus.kConnecting;
      try {
        let reader;
        if (handover) {
          ({ reader, ctrl: this.ctrl } = handover);
          const first = handover.chunks;
          handover = null;
          this._status = mpegts.LoaderStatus.kBuffering;
          for (const c of first) this.deliver(c);
        } else {
          this.ctrl = new AbortController();
          const res = await fetch(dataSource.url, { signal: this.ctrl.signal, cache: 'no-store' });
          if (this.stopped) return;
          if (!res.ok) {
            this._status = mpegts.LoaderStatus.kError;
            this._onError?.(mpegts.LoaderErrors.HTTP_STATUS_CODE_INVALID, { code: res.status, msg: res.statusText });
            return;
          }
          reader = res.body.getReader();
          this._status = mpegts.LoaderStatus.kBuffering;
        }
        for (;;) {
          const { done, value } = await reader.read();
          if (this.stopped) return;
          if (done) break;
          this.deliver(value);
        }
        const rest = filter?.flush();
        if (rest) this.deliver(rest);
        this._status = mpegts.LoaderStatus.kComplete;
        this._onComplete?.(this.range.from, this.range.from + this.received - 1);
      } catch (err) {
        if (this.stopped) return;
        this._status = mpegts.LoaderStatus.kError;
        this._onError?.(mpegts.LoaderErrors.EARLY_EOF, { code: -1, msg: String(err && err.message) });
      }
    }
  };
}
