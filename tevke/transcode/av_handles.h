// Owning handles for FFmpeg's objects, so that every path out of the conversion (an
// error, a cancellation, the end) frees them at once, and FFmpeg's error codes as text.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <stdexcept>
#include <string>

namespace tevke::transcode {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct ResamplerFree {
  void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
struct AudioFifoFree {
  void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

// A failure inside FFmpeg's libraries: what was being done and FFmpeg's text for it.
class MediaError : public std::runtime_error {
 public:
  MediaError(const std::string& what, int code);
  int code() const { return code_; }

 private:
  int code_;
};

// FFmpeg's text for an error code.
std::string av_error_text(int code);

// Throws MediaError when `code` is negative; returns it otherwise.
int check_av(int code, const char* what);

FramePtr make_frame();
PacketPtr make_packet();

}  // namespace tevke::transcode
