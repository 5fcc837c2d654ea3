// The clock of a live MPEG-TS stream kept on one line. A channel's clock starts again when
// its source switches (an advert, a restarted encoder); the player's demuxer then puts the
// new pictures at times it has already played and the picture stands still until the
// stream is opened again. This rewrites, in place, the times of every packet after such a
// jump (PES PTS and DTS, PCR) by one offset, so the stream goes on where it was due. The
// segments of a live HLS playlist whose clock jumps without a discontinuity tag are put
// back where the playlist places them the same way.

const PACKET = 188;
const HZ = 90000;
const WRAP = 2 ** 33; // 90 kHz clock, 33 bits
const BACK = HZ; // more than 1 s backwards is a jump...
const AHEAD = 10 * HZ; // ...and so is more than 10 s ahead
// A segment whose first time lies more than this from where its playlist places it has
// jumped. Its playlist time comes from the end of the segment before it once that one is
// read, so only the rounding of one duration and the gap between sound and picture at a
// cut lie within it.
const SEGMENT_SLACK = HZ;
const NO_OPTIONAL_HEADER = new Set([0xbc, 0xbe, 0xbf, 0xf0, 0xf1, 0xf2, 0xf8, 0xff]);

const mod = (v) => ((v % WRAP) + WRAP) % WRAP;
/** `v` on the wrapping clock as a step, in −2^32..2^32. */
const signed = (v) => {
  const d = mod(v);
  return d >= WRAP / 2 ? d - WRAP : d;
};
/** a − b on the wrapping clock. */
const diff = (a, b) => signed(a - b);

function readTime(p, i) {
  return ((p[i] >> 1) & 7) * 2 ** 30 + p[i + 1] * 2 ** 22 + (p[i + 2] >> 1) * 2 ** 15 + p[i + 3] * 2 ** 7 + (p[i + 4] >> 1);
}

/**
 * Where the packet at `at` keeps its times: the offsets of its PCR and of the PTS and DTS
 * of the PES packet that starts in it, -1 for each it does not have.
 */
function timesOf(p, at) {
  const control = (p[at + 3] >> 4) & 3;
  let i = at + 4;
  const out = { pcr: -1, pts: -1, dts: -1 };
  if (control & 2) {
    const length = p[i];
    if (length >= 7 && i + 7 < at + PACKET && (p[i + 1] & 0x10)) out.pcr = i + 2;
    i += 1 + length;
  }
  if (!(p[at + 1] & 0x40) || !(control & 1) || i + 14 > at + PACKET) return out;
  if (p[i] !== 0 || p[i + 1] !== 0 || p[i + 2] !== 1 || NO_OPTIONAL_HEADER.has(p[i + 3])) return out;
  const flags = p[i + 7] >> 6;
  if (!(flags & 2)) return out;
  out.pts = i + 9;
  if (flags === 3 && i + 19 <= at + PACKET) out.dts = i + 14;
  return out;
}

/** The time of the first PES packet in `bytes` (its DTS, else its PTS), or NaN. */
export function firstTime(bytes) {
  for (let at = 0; at + PACKET <= bytes.length && bytes[at] === 0x47; at += PACKET) {
    const { pts, dts } = timesOf(bytes, at);
    if (pts >= 0) return readTime(bytes, dts >= 0 ? dts : pts);
  }
  return NaN;
}

function writeTime(p, i, v) {
  p[i] = (p[i] & 0xf0) | ((Math.floor(v / 2 ** 30) & 7) << 1) | 1;
  p[i + 1] = Math.floor(v / 2 ** 22) & 0xff;
  p[i + 2] = ((Math.floor(v / 2 ** 15) & 0x7f) << 1) | 1;
  p[i + 3] = Math.floor(v / 2 ** 7) & 0xff;
  p[i + 4] = ((v & 0x7f) << 1) | 1;
}

/**
 * place(bytes) rewrites the whole 188-byte packets at the start of `bytes` in place and
 * returns `bytes`; anything not aligned on packets is left as it is. Each PID keeps its own
 * offset: it takes the newest offset when that one makes it continuous (the other streams
 * of the program jumped the same way), else it makes a new one.
 */
export class ClockLine {
  /** `offset`: what every stream takes from its first packet on (90 kHz ticks). */
  constructor(offset = 0) {
    this.offset = offset; // the newest offset, taken by new streams and by streams that jump after it
    this.streams = new Map(); // pid → { offset, last, step, pes }
  }

  place(bytes) {
    if (!bytes) return bytes;
    for (let at = 0; at + PACKET <= bytes.length; at += PACKET) {
      if (bytes[at] !== 0x47) break;
      this.packet(bytes, at);
    }
    return bytes;
  }

  packet(p, at) {
    const pid = ((p[at + 1] & 0x1f) << 8) | p[at + 2];
    const { pcr, pts, dts } = timesOf(p, at);
    if (pts >= 0) this.pes(p, pid, pts, dts);
    // after the packet's own PES, so that a jump found there moves its PCR too
    if (pcr >= 0) this.shiftPcr(p, pcr, pid);
  }

  pes(p, pid, pts, dts) {
    const s = this.follow(pid, readTime(p, dts >= 0 ? dts : pts));
    s.pes = true;
    if (!s.offset) return;
    writeTime(p, pts, mod(readTime(p, pts) + s.offset));
    if (dts >= 0) writeTime(p, dts, mod(readTime(p, dts) + s.offset));
  }

  /** The stream's state after a packet at `time`: its offset follows a jump. */
  follow(pid, time) {
    let s = this.streams.get(pid);
    if (!s) {
      s = { offset: this.offset, last: NaN, step: 0, pes: false };
      this.streams.set(pid, s);
    }
    let placed = mod(time + s.offset);
    if (!Number.isNaN(s.last)) {
      let d = diff(placed, s.last);
      if (d < -BACK || d > AHEAD) {
        const due = s.last + s.step;
        const withNewest = diff(mod(time + this.offset), s.last);
        if (this.offset !== s.offset && withNewest >= -BACK && withNewest <= AHEAD) {
          s.offset = this.offset;
        } else {
          s.offset = signed(s.offset + diff(due, placed));
          this.offset = s.offset;
        }
        placed = mod(time + s.offset);
        d = diff(placed, s.last);
      }
      if (d > 0 && d < BACK) s.step = d;
    }
    s.last = placed;
    return s;
  }

  shiftPcr(p, i, pid) {
    const base = p[i] * 2 ** 25 + p[i + 1] * 2 ** 17 + p[i + 2] * 2 ** 9 + p[i + 3] * 2 + (p[i + 4] >> 7);
    // a PID of PCR alone follows its own clock; on a PES stream the PES times lead
    let s = this.streams.get(pid);
    if (!s || !s.pes) s = this.follow(pid, base);
    const offset = s.offset;
    if (!offset) return;
    const v = mod(base + offset);
    p[i] = Math.floor(v / 2 ** 25) & 0xff;
    p[i + 1] = Math.floor(v / 2 ** 17) & 0xff;
    p[i + 2] = Math.floor(v / 2 ** 9) & 0xff;
    p[i + 3] = Math.floor(v / 2) & 0xff;
    p[i + 4] = ((v % 2) << 7) | (p[i + 4] & 0x7f);
  }
}

/**
 * The MPEG-TS segments of a live HLS playlist on the times the playlist gives them. A
 * source whose clock starts again without a discontinuity tag sends segments whose times
 * lie far from their place in the playlist; hls.js puts them there, over what has played,
 * and the picture stands still. place() moves such a segment, and those after it, by one
 * offset to its place. A segment whose place is known is judged by it alone, so segments
 * may come in any order: again after a quality switch, or from elsewhere after a seek.
 * Not thread-safe; one per engine.
 */
export class SegmentClock {
  constructor() {
    this.lines = new Map(); // timeline (a rendition and its discontinuity) → { zero, offset }
  }

  /**
   * Rewrites `bytes` (one segment, or one part of it) in place and returns them.
   * `timeline` names the playlist timeline the segment belongs to, `start` its place on
   * it in seconds, and `known` whether that place is sure: hls.js takes the place of a
   * segment for a guess until it has read times on the playlist (a playlist that slid
   * past all it knew), and such a segment keeps the newest offset. The first segment of
   * a timeline ties its clock to the timeline.
   */
  place(bytes, timeline, start, known = true) {
    const first = firstTime(bytes);
    if (Number.isNaN(first)) return bytes;
    const at = Math.round(start * HZ);
    let line = this.lines.get(timeline);
    if (!line) {
      line = { zero: mod(first - at), offset: 0 };
      this.lines.set(timeline, line);
    }
    const due = mod(line.zero + at);
    if (known && Math.abs(diff(mod(first + line.offset), due)) > SEGMENT_SLACK) line.offset = diff(due, first);
    // a jump inside the segment is followed from its first packet on
    return new ClockLine(line.offset).place(bytes);
  }
}
