// The song a radio station plays now: asked of the server's /nowplaying (one short listen
// with the station's titles asked for) when a channel of sound alone starts playing, and
// every half minute after, for as long as it plays and the station sends titles.

import { headerParams } from './api.js';

export const EVERY_MS = 30000;

/** The /nowplaying address for a channel, with its own request headers. */
export function nowPlayingUrl(ch) {
  return `/nowplaying?${headerParams(ch, new URLSearchParams({ url: ch.url }))}`;
}

/** Whether a station can be asked at all: only what is fetched over HTTP carries titles. */
export function askable(ch) {
  return !!ch && /^https?:\/\//i.test(ch.url || '');
}

export class NowPlaying {
  /** `onTitle(text)`: the title to show, '' for none. */
  constructor(onTitle, { every = EVERY_MS } = {}) {
    this.onTitle = onTitle;
    this.every = every;
    this.ch = null;
    this.timer = null;
    this.ctrl = null;
  }

  /** Follows `ch` (a no-op while it is already followed). */
  watch(ch) {
    if (ch === this.ch) return;
    this.stop();
    if (!askable(ch)) return;
    this.ch = ch;
    this.ask();
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.ctrl?.abort();
    this.ctrl = null;
    if (this.ch) this.onTitle('');
    this.ch = null;
  }

  async ask() {
    const ch = this.ch;
    this.ctrl = new AbortController();
    let answer = null;
    try {
      const response = await fetch(nowPlayingUrl(ch), { signal: this.ctrl.signal, cache: 'no-store' });
      answer = await response.json();
    } catch {
      // not now: the next turn asks again
    }
    if (ch !== this.ch) return;
    if (answer && answer.ok) this.onTitle(answer.title || '');
    // a station that weaves no titles in is not asked again
    if (answer && answer.ok && !answer.titles) return;
    this.timer = setTimeout(() => this.ask(), this.every);
  }
}
