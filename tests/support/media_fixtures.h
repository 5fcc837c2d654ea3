// Media made at test time with the ffmpeg program, and what ffprobe sees in media: the
// fixtures of the conversion tests (short clips in the codecs browsers cannot decode,
// an AES-128 HLS rendition) and the checks on what the conversion produced.
#pragma once

#include "tevke/common/json.h"

#include <map>
#include <string>
#include <vector>

namespace tevke::test {

// One clip: made once per test process into a temporary folder, removed at exit.
struct MediaClip {
  std::string name;         // also the file name without ".ts"
  std::string video_codec;  // as ffprobe names it
  std::string audio_codec;
  int audio_channels = 2;
  std::string ffmpeg_codecs;  // the encoding arguments
};

// The clips of the conversion tests: AC-3 5.1, E-AC-3 5.1, MPEG-2 + MP2, HEVC + AAC, and
// H.264 + AAC stereo (which must pass untouched); 3 s of 25 frames/s with a tone.
const std::vector<MediaClip>& media_clips();

// The bytes of a clip (made on first use; a test failure and empty when ffmpeg fails).
// `seconds` other than 3 makes a longer variant (for live-like sources); `container`
// other than "mpegts" (ffmpeg's name: "matroska", "mp4") a film's file.
std::string clip_bytes(const std::string& name, int seconds = 3, const std::string& container = "mpegts");

// An HLS rendition of the AC-3 clip: 1 s segments "s0.ts".. encrypted with AES-128 under
// the key file "k.key", all named relatively in "index.m3u8". Path -> bytes.
std::map<std::string, std::string> hls_aes_rendition();
// The same clip as fragmented MP4 HLS (HEVC video, AC-3 sound): "init.mp4", "s0.m4s"..,
// "index.m3u8" naming them relatively. Path -> bytes.
std::map<std::string, std::string> hls_fmp4_rendition();

// Sound alone, as radio channels send it: the tone as AAC in 1 s MPEG-TS segments
// "s0.ts".. named in "index.m3u8". Path -> bytes.
std::map<std::string, std::string> hls_radio_rendition();
// The AC-3 clip in 1 s MPEG-TS segments "s0.ts".. named in "index.m3u8", its clock
// starting `offset_seconds` later than ffmpeg's own start. Path -> bytes.
std::map<std::string, std::string> hls_ac3_rendition(int offset_seconds);

// What ffprobe (with -count_frames) tells of media bytes: the JSON with "streams" and
// "format"; null when ffprobe fails.
Json probe_media(const std::string& bytes);
// The MD5 of every packet of one stream type ("v" or "a"), in order.
std::vector<std::string> packet_hashes(const std::string& bytes, const std::string& stream_type);

// The decoding times (seconds) of every packet of one stream type ("v" or "a"), in order.
std::vector<double> packet_times(const std::string& bytes, const std::string& stream_type);

// The first stream of that type ("video"/"audio") in a probe_media answer; null when none.
Json stream_of(const Json& probe, const std::string& type);

}  // namespace tevke::test
