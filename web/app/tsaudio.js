// The audio language of an MPEG-TS stream. The player's demuxer takes the first audio stream
// that the program map table (PMT) names; this filter reads the audio streams and their
// languages from the PMT as the bytes pass, and, once one is chosen, rewrites each PMT so
// that it names only the chosen audio stream (a PMT over several packets, as one with many
// languages is, is held until its last packet and rewritten in them). Packets keep their
// size and place. It also tells whether the program has a picture at all (radio has
// none), and the layer of the MPEG audio that plays (DVB sends Layer II, which browsers
// cannot decode).

const PACKET = 188;
const SYNC_SEARCH = 65536; // a stream without three packets in a row by then is not MPEG-TS
const AUDIO_TYPES = new Set([0x03, 0x04, 0x0f, 0x11, 0x81, 0x87]);
const MPEG_AUDIO_TYPES = new Set([0x03, 0x04]); // MPEG-1 and MPEG-2 audio, Layer I, II or III
const AUDIO_DESCRIPTORS = new Set([0x6a, 0x7a]); // AC-3, E-AC-3 in private PES (stream type 6)
// MPEG-1/2 video, MPEG-4 part 2, H.264, MVC, HEVC, VVC, AVS, Dirac, VC-1
const VIDEO_TYPES = new Set([0x01, 0x02, 0x10, 0x1b, 0x20, 0x24, 0x33, 0x42, 0xd1, 0xea]);

let crcTable = null;

/** CRC-32 as MPEG-2 sections use it (polynomial 04C11DB7, no reflection). */
export function crc32mpeg(bytes, from, to) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let i = 0; i < 256; i++) {
      let c = i << 24;
      for (let k = 0; k < 8; k++) c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
      crcTable[i] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = from; i < to; i++) crc = ((crc << 8) ^ crcTable[((crc >>> 24) ^ bytes[i]) & 0xff]) >>> 0;
  return crc >>> 0;
}

/**
 * Where the first whole packet starts (a sync byte confirmed by the next two), or -1
 * when the bytes so far do not tell.
 */
function firstPacket(data) {
  for (let i = 0; i + 2 * PACKET < data.length && i < SYNC_SEARCH; i++) {
    if (data[i] === 0x47 && data[i + PACKET] === 0x47 && data[i + 2 * PACKET] === 0x47) return i;
  }
  return -1;
}

/** Where a packet's payload starts (after its adaptation field), or -1 when it has none. */
function payloadStart(p, at) {
  const control = (p[at + 3] >> 4) & 3;
  if (!(control & 1)) return -1;
  const payload = at + 4 + (control === 3 ? 1 + p[at + 4] : 0);
  return payload < at + PACKET ? payload : -1;
}

/** Where a packet's section starts (after the pointer field), or -1 when it starts none. */
function sectionStart(p, at) {
  if (!(p[at + 1] & 0x40)) return -1; // no section starts in this packet
  const payload = payloadStart(p, at);
  if (payload < 0) return -1;
  const start = payload + 1 + p[payload];
  return start < at + PACKET ? start : -1;
}

/**
 * The audio elementary streams of a PMT section, [{pid, lang, from, to}] (offsets of the
 * entry), and whether it names a video stream.
 */
function programEntries(p, s, end) {
  const infoLength = ((p[s + 10] & 0x0f) << 8) | p[s + 11];
  const out = [];
  let video = false;
  for (let i = s + 12 + infoLength; i + 5 <= end;) {
    const type = p[i];
    if (VIDEO_TYPES.has(type)) video = true;
    const pid = ((p[i + 1] & 0x1f) << 8) | p[i + 2];
    const esLength = ((p[i + 3] & 0x0f) << 8) | p[i + 4];
    let lang = '';
    let audio = AUDIO_TYPES.has(type);
    for (let d = i + 5; d + 2 <= i + 5 + esLength;) {
      const tag = p[d];
      const len = p[d + 1];
      if (tag === 0x0a && len >= 3) lang = String.fromCharCode(p[d + 2], p[d + 3], p[d + 4]).replace(/[^a-z]/gi, '');
      if (type === 0x06 && AUDIO_DESCRIPTORS.has(tag)) audio = true;
      d += 2 + len;
    }
    if (audio) out.push({ pid, type, lang, from: i, to: i + 5 + esLength });
    i += 5 + esLength;
  }
  return { audio: out, video };
}

/** The layer (1, 2 or 3) of the first MPEG audio frame in a packet that starts a PES packet, or 0. */
function mpegAudioLayer(p, at) {
  let i = payloadStart(p, at);
  const end = at + PACKET;
  if (i < 0 || i + 9 > end || p[i] !== 0 || p[i + 1] !== 0 || p[i + 2] !== 1) return 0;
  for (i += 9 + p[i + 8]; i + 1 < end; i++) {
    const bits = (p[i + 1] >> 1) & 3;
    if (p[i] === 0xff && (p[i + 1] & 0xe0) === 0xe0 && bits) return 4 - bits;
  }
  return 0;
}

/**
 * A filter over an MPEG-TS byte stream. `onStreams([{pid, lang}])` is called when the PMT
 * first shows two or more audio streams; `onProgram({ video, audio })` once, at the first
 * PMT read, with whether it names a video stream and how many audio streams;
 * `onMpegAudio(layer)` once, when the audio stream that plays is MPEG audio, with the
 * layer of its first frame; `choice()` gives the chosen PID (0: leave as sent).
 * push(bytes) returns the bytes to pass on (whole packets; the rest waits for the next
 * push).
 */
export class AudioChoiceFilter {
  constructor({ choice = () => 0, onStreams = () => {}, onProgram = () => {}, onMpegAudio = () => {} } = {}) {
    this.choice = choice;
    this.onStreams = onStreams;
    this.onProgram = onProgram;
    this.onMpegAudio = onMpegAudio;
    this.layerPid = -1; // the MPEG audio stream whose layer is still to be told
    this.pmtPid = -1;
    this.carry = null;
    this.reported = false;
    this.programReported = false;
    this.synced = false; // the first whole packet has been found
    this.off = false; // not MPEG-TS: passed on untouched
  }

  push(bytes) {
    if (this.off) return bytes;
    let data = bytes;
    if (this.carry) {
      data = new Uint8Array(this.carry.length + bytes.length);
      data.set(this.carry);
      data.set(bytes, this.carry.length);
      this.carry = null;
    }
    if (!this.synced) {
      // a stream joined in the middle of a packet starts at its first whole one, and one
      // cut in the middle of a packet (a source switched over) goes on at the next
      const start = firstPacket(data);
      if (start < 0) {
        if (data.length < SYNC_SEARCH) {
          this.carry = data;
          return data.subarray(0, 0);
        }
        this.off = true;
        return data;
      }
      this.synced = true;
      data = data.subarray(start);
    }
    const whole = data.length - (data.length % PACKET);
    if (whole < data.length) this.carry = data.slice(whole);
    const out = whole === data.length ? data : data.subarray(0, whole);
    for (let at = 0; at < whole; at += PACKET) {
      if (out[at] !== 0x47) {
        // lost its place: the broken packet is dropped and the stream found again from
        // here (held until the next whole packet shows)
        this.synced = false;
        this.carry = null;
        const before = out.subarray(0, at);
        const after = this.push(data.slice(at));
        if (!after.length) return before;
        const joined = new Uint8Array(before.length + after.length);
        joined.set(before);
        joined.set(after, before.length);
        return joined;
      }
      const pid = ((out[at + 1] & 0x1f) << 8) | out[at + 2];
      if (pid === 0) this.readPat(out, at);
      else if (pid === this.pmtPid) {
        const positions = this.pmtPackets(out, at, whole);
        if (positions && positions.length) this.readPmt(out, positions);
        else if (!positions && data.length - at < SYNC_SEARCH) {
          // a PMT over several packets whose last has not come yet: held until it has
          this.carry = data.slice(at);
          return out.subarray(0, at);
        }
      }
      else if (pid === this.layerPid && (out[at + 1] & 0x40)) this.readLayer(out, at);
    }
    return out;
  }

  /** Passes on what is left at the end of the stream. */
  flush() {
    const rest = this.carry;
    this.carry = null;
    return rest;
  }

  readPat(p, at) {
    const s = sectionStart(p, at);
    if (s < 0 || p[s] !== 0x00) return;
    const end = Math.min(at + PACKET, s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2]) - 4);
    for (let i = s + 8; i + 4 <= end; i += 4) {
      const program = (p[i] << 8) | p[i + 1];
      if (program !== 0) { this.pmtPid = ((p[i + 2] & 0x1f) << 8) | p[i + 3]; return; }
    }
  }

  readLayer(p, at) {
    const layer = mpegAudioLayer(p, at);
    if (!layer) return;
    this.layerPid = -1;
    this.onMpegAudio(layer);
  }

  /**
   * The packets of the PMT section that starts in the packet at `at`: their offsets in `p`
   * (the section's own packets among others, up to `end`), [] when there is nothing to
   * read there, or null when the section goes on past `end`.
   */
  pmtPackets(p, at, end) {
    const s = sectionStart(p, at);
    if (s < 0 || p[s] !== 0x02) return [];
    const total = 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2]);
    const positions = [at];
    let have = at + PACKET - s;
    for (let q = at + PACKET; have < total; q += PACKET) {
      if (q >= end) return null;
      if ((((p[q + 1] & 0x1f) << 8) | p[q + 2]) !== this.pmtPid) continue;
      if (p[q + 1] & 0x40) return []; // a new section began before this one ended
      const payload = payloadStart(p, q);
      if (payload < 0) continue;
      positions.push(q);
      have += q + PACKET - payload;
    }
    return positions;
  }

  /** Reads (and for a chosen audio stream rewrites) the PMT section in the packets at `positions`. */
  readPmt(p, positions) {
    const s = sectionStart(p, positions[0]);
    const total = 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2]); // to the end of the CRC
    // the section in one piece, from the payloads of its packets
    const pieces = positions.map((q, n) => [n ? payloadStart(p, q) : s, q + PACKET]);
    const section = new Uint8Array(total);
    let filled = 0;
    for (const [from, to] of pieces) {
      const take = Math.min(to - from, total - filled);
      section.set(p.subarray(from, from + take), filled);
      filled += take;
    }
    const { audio, video } = programEntries(section, 0, total - 4);
    if (!this.programReported) {
      this.programReported = true;
      this.onProgram({ video, audio: audio.length });
      const chosen = this.choice();
      const plays = audio.find((a) => a.pid === chosen) || audio[0];
      if (plays && MPEG_AUDIO_TYPES.has(plays.type)) this.layerPid = plays.pid;
    }
    if (audio.length < 2) return;
    if (!this.reported) {
      this.reported = true;
      this.onStreams(audio.map(({ pid, lang }) => ({ pid, lang })));
    }
    const chosen = this.choice();
    if (!chosen || !audio.some((a) => a.pid === chosen)) return;
    // the section again without the other audio entries, its length and CRC made anew
    const kept = [];
    let cursor = 0;
    for (const a of audio) {
      if (a.pid === chosen) continue;
      kept.push(section.subarray(cursor, a.from));
      cursor = a.to;
    }
    kept.push(section.subarray(cursor, total - 4));
    const rewritten = new Uint8Array(kept.reduce((n, part) => n + part.length, 0) + 4);
    let o = 0;
    for (const part of kept) { rewritten.set(part, o); o += part.length; }
    const newLength = rewritten.length - 3;
    rewritten[1] = (rewritten[1] & 0xf0) | ((newLength >> 8) & 0x0f);
    rewritten[2] = newLength & 0xff;
    const crc = crc32mpeg(rewritten, 0, o);
    rewritten.set([crc >>> 24, (crc >>> 16) & 0xff, (crc >>> 8) & 0xff, crc & 0xff], o);
    // back into the same packets, shorter: what is left of them is stuffing
    let written = 0;
    for (const [from, to] of pieces) {
      const take = Math.min(to - from, rewritten.length - written);
      p.set(rewritten.subarray(written, written + take), from);
      p.fill(0xff, from + take, to);
      written += take;
    }
  }
}
