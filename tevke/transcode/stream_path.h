// One stream of the source on its way into the converted stream: copied as it is, or
// decoded and encoded again (video_encode_path.h, audio_encode_path.h).
#pragma once

#include "tevke/transcode/media_output.h"

#include <memory>

namespace tevke::transcode {

// One thread. Paths are made before the output starts (they add their output streams)
// and fed in the order the source's packets come.
class StreamPath {
 public:
  virtual ~StreamPath() = default;
  // One packet of the source stream, in its time base; null at the end: everything
  // still held is written.
  virtual void push(const AVPacket* packet) = 0;
};

// Copies the packets of `in` without touching their contents, times rescaled. Video
// waits for the first key frame, so that the stream starts where it can be decoded.
std::unique_ptr<StreamPath> make_copy_path(const AVStream* in, MediaOutput& out);

// Writes every packet `enc` has ready to `out` as stream `st`, rescaled from the
// encoder's time base; `packet` is scratch space. Throws (check_av) naming `what` when
// the encoder fails.
void write_encoded(AVCodecContext* enc, AVPacket* packet, const AVStream* st, MediaOutput& out,
                   const char* what);

}  // namespace tevke::transcode
