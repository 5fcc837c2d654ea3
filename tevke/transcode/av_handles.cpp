// FFmpeg's error codes as text and the allocation of frames and packets.
#include "tevke/transcode/av_handles.h"

namespace tevke::transcode {

// Turns FFmpeg's negative return codes and failed allocations into MediaError exceptions. check_av
// returns zero and positive codes unchanged, so a result can be checked and used in one
// expression, and make_frame and make_packet never return an empty handle.
MediaError::MediaError(const std::string& what, int code)
    : std::runtime_error(what + ": " + av_error_text(code)), code_(code) {}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int check_av(int code, const char* what) {
  if (code < 0) throw MediaError(what, code);
  return code;
}

FramePtr make_frame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw MediaError("frame", AVERROR(ENOMEM));
  return frame;
}

PacketPtr make_packet() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw MediaError("packet", AVERROR(ENOMEM));
  return packet;
}

}  // namespace tevke::transcode
