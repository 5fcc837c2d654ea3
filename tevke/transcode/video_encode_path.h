// Video that the browser cannot decode (MPEG-2, HEVC, others) decoded and encoded again
// as H.264 with libx264, tuned for live playback: a fast preset, no frame held back
// for look-ahead, a key frame every two seconds. Frames are scaled only when the
// picture format or size changes from what the encoder was opened with.
#pragma once

#include "tevke/transcode/stream_path.h"

#include <memory>
#include <string>

namespace tevke::transcode {

struct VideoEncodeSettings {
  std::string preset = "veryfast";
  int crf = 23;
  int threads = 0;  // 0: libx264 chooses
};

// Throws MediaError when the source's codec has no decoder or libx264 is missing.
std::unique_ptr<StreamPath> make_video_encode_path(const AVStream* in, MediaOutput& out,
                                                   const VideoEncodeSettings& settings);

}  // namespace tevke::transcode
