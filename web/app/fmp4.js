// Reading a fragmented MP4 stream as it arrives, in whatever pieces the network gives: the
// init segment's codecs and clock rates, and the time each fragment (moof) starts at.

// Boxes that hold only other boxes, on the way to the ones read here.
const CONTAINERS = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl', 'moof', 'traf']);
// A moov or moof larger than this is not read (real ones are a few kilobytes).
const KEEP_MAX = 4 << 20;

function type4(bytes, at) {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

function u32(bytes, at) {
  return ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
}

function u64(bytes, at) {
  return u32(bytes, at) * 2 ** 32 + u32(bytes, at + 4);
}

/** The boxes in bytes[from, to): [{ type, start (of the payload), end }]. Stops at a broken size. */
export function boxesIn(bytes, from = 0, to = bytes.length) {
  const out = [];
  let at = from;
  while (at + 8 <= to) {
    let size = u32(bytes, at);
    let head = 8;
    if (size === 1) {
      if (at + 16 > to) break;
      size = u64(bytes, at + 8);
      head = 16;
    } else if (size === 0) size = to - at;
    if (size < head || at + size > to) break;
    out.push({ type: type4(bytes, at + 4), start: at + head, end: at + size });
    at += size;
  }
  return out;
}

// Depth-first: every box of `type` under the given boxes, through the containers.
function find(bytes, boxes, type, out = []) {
  for (const b of boxes) {
    if (b.type === type) out.push(b);
    if (CONTAINERS.has(b.type)) find(bytes, boxesIn(bytes, b.start, b.end), type, out);
  }
  return out;
}

const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();

// The RFC 6381 name of one sample entry (avc1/avc3 from its avcC, mp4a from its esds).
function codecOf(bytes, entry) {
  if (entry.type === 'avc1' || entry.type === 'avc3') {
    // a visual sample entry's own fields take 78 bytes before its boxes
    const avcC = boxesIn(bytes, entry.start + 78, entry.end).find((b) => b.type === 'avcC');
    if (!avcC || avcC.end - avcC.start < 4) return entry.type;
    return `${entry.type}.${hex2(bytes[avcC.start + 1])}${hex2(bytes[avcC.start + 2])}${hex2(bytes[avcC.start + 3])}`;
  }
  if (entry.type === 'mp4a') {
    // an audio sample entry's own fields take 28 bytes before its boxes
    const esds = boxesIn(bytes, entry.start + 28, entry.end).find((b) => b.type === 'esds');
    const aot = esds ? audioObjectType(bytes, esds.start + 4, esds.end) : 0;
    return `mp4a.40.${aot || 2}`;
  }
  return entry.type;
}

// The AAC audio object type in an ES descriptor (the first five bits of its decoder's
// specific info), or 0.
function audioObjectType(bytes, at, end) {
  while (at + 2 <= end) {
    const tag = bytes[at++];
    let len = 0;
    for (let i = 0; i < 4 && at < end; i++) {
      const b = bytes[at++];
      len = (len << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (tag === 0x03) {
      // ES_ID, flags, then what the flags announce: a stream it depends on, a URL, an OCR stream
      const flags = bytes[at + 2];
      let skip = 3;
      if (flags & 0x80) skip += 2;
      if (flags & 0x40) skip += 1 + bytes[at + skip];
      if (flags & 0x20) skip += 2;
      at += skip;
    } else if (tag === 0x04) {
      at += 13;
    } else if (tag === 0x05) {
      return at < end ? bytes[at] >> 3 : 0;
    } else {
      at += len;
    }
  }
  return 0;
}

/** What a moov declares (given the init segment, or the moov's own payload): { codecs: ['avc1.64001F', 'mp4a.40.2'], timescales: Map(track id → units a second) }. */
export function readInit(bytes) {
  const codecs = [];
  const timescales = new Map();
  for (const trak of find(bytes, boxesIn(bytes), 'trak')) {
    const top = [trak];
    const tkhd = find(bytes, top, 'tkhd')[0];
    const mdhd = find(bytes, top, 'mdhd')[0];
    if (tkhd) {
      const id = u32(bytes, tkhd.start + (bytes[tkhd.start] === 1 ? 20 : 12));
      if (mdhd) timescales.set(id, u32(bytes, mdhd.start + (bytes[mdhd.start] === 1 ? 20 : 12)));
    }
    const stsd = find(bytes, top, 'stsd')[0];
    if (stsd) for (const entry of boxesIn(bytes, stsd.start + 8, stsd.end)) codecs.push(codecOf(bytes, entry));
  }
  return { codecs, timescales };
}

/** The earliest time (seconds) a moof's track fragments start at (given the moof or its payload), or NaN when it names none. */
export function fragmentTime(bytes, timescales) {
  let earliest = NaN;
  for (const traf of find(bytes, boxesIn(bytes), 'traf')) {
    const inner = boxesIn(bytes, traf.start, traf.end);
    const tfhd = inner.find((b) => b.type === 'tfhd');
    const tfdt = inner.find((b) => b.type === 'tfdt');
    if (!tfhd || !tfdt) continue;
    const scale = timescales.get(u32(bytes, tfhd.start + 4));
    if (!scale) continue;
    const base = bytes[tfdt.start] === 1 ? u64(bytes, tfdt.start + 4) : u32(bytes, tfdt.start + 4);
    const t = base / scale;
    if (!(t >= earliest)) earliest = t;
  }
  return earliest;
}

/**
 * Follows the top-level boxes of one fMP4 stream. push(bytes) returns what the piece
 * completed: { init: { codecs, timescales } } for a moov, { fragment: seconds } for a moof
 * whose time is known. Only moov and moof boxes are held; media data is counted past.
 */
export class FragmentReader {
  constructor() {
    this.head = new Uint8Array(16);
    this.headLen = 0;
    this.need = 8; // bytes of box header wanted
    this.left = 0; // bytes of the current box's payload still to come
    this.keep = null; // the payload being collected (moov, moof)
    this.kept = 0;
    this.type = '';
    this.timescales = new Map();
  }

  push(bytes) {
    const events = [];
    let at = 0;
    while (at < bytes.length) {
      if (this.left > 0) {
        const n = Math.min(this.left, bytes.length - at);
        if (this.keep) this.keep.set(bytes.subarray(at, at + n), this.kept);
        this.kept += n;
        this.left -= n;
        at += n;
        if (this.left === 0) this.finish(events);
        continue;
      }
      this.head[this.headLen++] = bytes[at++];
      if (this.headLen === 8 && u32(this.head, 0) === 1) this.need = 16;
      if (this.headLen < this.need) continue;
      let size = u32(this.head, 0);
      if (size === 1) size = u64(this.head, 8);
      this.type = type4(this.head, 4);
      this.headLen = 0;
      const headSize = this.need;
      this.need = 8;
      // a box that runs to the end of the stream (size 0), or a broken one: counted past
      this.left = size === 0 ? Infinity : Math.max(0, size - headSize);
      this.kept = 0;
      this.keep = (this.type === 'moov' || this.type === 'moof') && this.left <= KEEP_MAX ? new Uint8Array(this.left) : null;
      if (this.left === 0) this.finish(events);
    }
    return events;
  }

  finish(events) {
    const body = this.keep;
    this.keep = null;
    if (!body) return;
    // the payload's boxes are read as the box's children
    if (this.type === 'moov') {
      const init = readInit(body);
      this.timescales = init.timescales;
      events.push({ init });
    } else {
      const t = fragmentTime(body, this.timescales);
      if (Number.isFinite(t)) events.push({ fragment: t });
    }
  }
}

