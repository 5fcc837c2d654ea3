// The RFC 6381 name of a converted stream's codec, as a MediaSource asks for it
// ("avc1.64001F", "mp4a.40.2").
#pragma once

extern "C" {
#include <libavcodec/codec_par.h>
}

#include <string>

namespace tevke::transcode {

// H.264: "avc1." and the profile, constraint and level bytes of its sequence parameter
// set, read from the out-of-band header (avcC or Annex B), else from the profile and
// level FFmpeg found, else High 4.0's. AAC: "mp4a.40." and the audio object type (2 for
// AAC-LC when the profile is unknown). Any other codec: FFmpeg's name of it. Pure.
std::string rfc6381_name(const AVCodecParameters& codec);

}  // namespace tevke::transcode
