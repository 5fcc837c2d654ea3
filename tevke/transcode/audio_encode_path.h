// Audio that the browser cannot decode (AC-3, E-AC-3, MP2, MP3, others) decoded, mixed
// down to stereo at 48 kHz and encoded again as AAC with FFmpeg's own encoder.
#pragma once

#include "tevke/transcode/stream_path.h"

#include <memory>

namespace tevke::transcode {

inline constexpr int AUDIO_RATE = 48000;
inline constexpr int AUDIO_BITRATE = 128000;

// Throws MediaError when the source's codec has no decoder.
std::unique_ptr<StreamPath> make_audio_encode_path(const AVStream* in, MediaOutput& out);

}  // namespace tevke::transcode
