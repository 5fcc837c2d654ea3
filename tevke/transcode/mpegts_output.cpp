// MPEG-TS muxing into a sink.
#include "tevke/transcode/mpegts_output.h"

namespace tevke::transcode {
namespace {

// The muxer's write buffer; flushed after every packet, so it bounds one write.
constexpr int BUFFER_SIZE = 65536;

}  // namespace

MpegTsOutput::MpegTsOutput(std::function<void()> on_sink_failure) : on_sink_failure_(std::move(on_sink_failure)) {
  check_av(avformat_alloc_output_context2(&ctx_, nullptr, "mpegts", nullptr), "output");
  auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER_SIZE));
  if (buffer) {
    avio_ = avio_alloc_context(buffer, BUFFER_SIZE, 1, this, nullptr, &MpegTsOutput::write_packet, nullptr);
    // The context takes over the buffer only when its allocation succeeds.
    if (!avio_) av_free(buffer);
  }
  if (!avio_) {
    // The destructor does not run for a constructor that throws, so the context is freed here.
    avformat_free_context(ctx_);
    throw MediaError("output", AVERROR(ENOMEM));
  }
  ctx_->pb = avio_;
  ctx_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  ctx_->flush_packets = 1;
}

MpegTsOutput::~MpegTsOutput() {
  avformat_free_context(ctx_);
  // FFmpeg may have replaced the buffer allocated in the constructor, so the one freed is the one
  // the context holds now; avio_context_free() leaves it alone.
  av_freep(&avio_->buffer);
  avio_context_free(&avio_);
}

AVStream* MpegTsOutput::add_stream() {
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) throw MediaError("output stream", AVERROR(ENOMEM));
  return st;
}

int MpegTsOutput::write_packet(void* opaque, std::uint8_t* buf, int size) {
  auto& self = *static_cast<MpegTsOutput*>(opaque);
  // After one failure the sink is not called again, even if the muxer goes on writing.
  if (self.sink_failure_ || !self.sink_) return AVERROR(EPIPE);
  try {
    (*self.sink_)(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)));
    return size;
  } catch (...) {
    // An exception must not unwind through FFmpeg's C frames, so it is kept here and check()
    // throws it again once the muxer has returned.
    self.sink_failure_ = std::current_exception();
    if (self.on_sink_failure_) self.on_sink_failure_();
    return AVERROR(EPIPE);
  }
}

void MpegTsOutput::check(int code, const char* what) {
  // Comes first because the code would only say EPIPE where the sink's own exception tells the
  // cause.
  if (sink_failure_) std::rethrow_exception(sink_failure_);
  check_av(code, what);
}

void MpegTsOutput::rethrow_sink_failure() const {
  if (sink_failure_) std::rethrow_exception(sink_failure_);
}

void MpegTsOutput::start(const Sink& sink) {
  // Only the address is kept: the sink must live until the last write. It is set before the
  // header, whose bytes may already reach write_packet().
  sink_ = &sink;
  check(avformat_write_header(ctx_, nullptr), "output header");
}

void MpegTsOutput::write(AVPacket* packet) {
  const auto index = static_cast<std::size_t>(packet->stream_index);
  if (index >= last_dts_.size()) last_dts_.resize(index + 1, AV_NOPTS_VALUE);
  if (packet->dts != AV_NOPTS_VALUE) {
    std::int64_t& last = last_dts_[index];
    // With the last time at 100, a packet with dts and pts 100 leaves with both at 101.
    if (last != AV_NOPTS_VALUE && packet->dts <= last) {
      packet->dts = last + 1;
      if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
    }
    last = packet->dts;
  }
  check(av_interleaved_write_frame(ctx_, packet), "output packet");
}

void MpegTsOutput::finish() {
  check(av_write_trailer(ctx_), "output end");
  avio_flush(avio_);
  // avio_flush() returns nothing, so a failed write shows only in the context's error field.
  check(avio_->error, "output flush");
}

}  // namespace tevke::transcode
