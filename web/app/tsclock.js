// The clock of a live MPEG-TS stream kept on one line. A channel's clock starts again when
// its source switches (an advert, a restarted encoder); the player's demuxer then puts the
// new pictures at times it has already played and the picture stands still until the
// stream is opened again. This rewrites, in place, the times of every packet after such a
// jump (PES PTS and DTS, PCR) by one offset, so the stream goes on where it was due.

const PACKET = 188;
const WRAP = 2 ** 33; // 90 kHz clock, 33 bits
const BACK = 90000; // more than 1 s backwards is a jump...
const AHEAD = 10 * 90000; // ...and so is more than 10 s ahead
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
  constructor() {
    this.offset = 0; // the newest offset, taken by streams that jump after it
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
    const control = (p[at + 3] >> 4) & 3;
    let i = at + 4;
    let pcr = -1;
    if (control & 2) {
      const length = p[i];
      if (length >= 7 && i + 7 < at + PACKET && (p[i + 1] & 0x10)) pcr = i + 2;
      i += 1 + length;
    }
    this.pes(p, at, i, pid, control);
    // after the packet's own PES, so that a jump found there moves its PCR too
    if (pcr >= 0) this.shiftPcr(p, pcr, pid);
  }

  pes(p, at, i, pid, control) {
    if (!(p[at + 1] & 0x40) || !(control & 1) || i + 14 > at + PACKET) return;
    if (p[i] !== 0 || p[i + 1] !== 0 || p[i + 2] !== 1 || NO_OPTIONAL_HEADER.has(p[i + 3])) return;
    const flags = p[i + 7] >> 6;
    if (!(flags & 2)) return;
    const pts = i + 9;
    const dts = flags === 3 && i + 19 <= at + PACKET ? i + 14 : -1;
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
