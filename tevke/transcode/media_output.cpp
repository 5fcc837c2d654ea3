// MPEG-TS and fragmented MP4 muxing into a sink.
#include "tevke/transcode/media_output.h"

namespace tevke::transcode {
namespace {

// The muxer's write buffer; flushed after every packet, so it bounds one write.
constexpr int BUFFER_SIZE = 65536;

}  // namespace

MediaOutput::MediaOutput(Container container, std::function<void()> on_sink_failure)
    : container_(container), on_sink_failure_(std::move(on_sink_failure)) {
  const char* format = container == Container::FragmentedMp4 ? "mp4" : "mpegts";
  check_av(avformat_alloc_output_context2(&ctx_, nullptr, format, nullptr), "output");
  auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER_SIZE));
  if (buffer) {
    avio_ = avio_alloc_context(buffer, BUFFER_SIZE, 1, this, nullptr, &MediaOutput::write_packet, nullptr);
    if (!avio_) av_free(buffer);
  }
  if (!avio_) {
    avformat_free_context(ctx_);
    throw MediaError("output", AVERROR(ENOMEM));
  }
  ctx_->pb = avio_;
  ctx_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  ctx_->flush_packets = 1;
  // A fragment's start time cannot be negative (a film's first B-frames decode before 0).
  if (container == Container::FragmentedMp4) ctx_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
}

MediaOutput::~MediaOutput() {
  avformat_free_context(ctx_);
  av_freep(&avio_->buffer);
  avio_context_free(&avio_);
}

bool MediaOutput::wants_global_headers() const { return (ctx_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

AVStream* MediaOutput::add_stream() {
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) throw MediaError("output stream", AVERROR(ENOMEM));
  return st;
}

int MediaOutput::write_packet(void* opaque, std::uint8_t* buf, int size) {
  auto& self = *static_cast<MediaOutput*>(opaque);
  if (self.sink_failure_ || !self.sink_) return AVERROR(EPIPE);
  try {
    (*self.sink_)(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)));
    return size;
  } catch (...) {
    self.sink_failure_ = std::current_exception();
    if (self.on_sink_failure_) self.on_sink_failure_();
    return AVERROR(EPIPE);
  }
}

void MediaOutput::check(int code, const char* what) {
  if (sink_failure_) std::rethrow_exception(sink_failure_);
  check_av(code, what);
}

void MediaOutput::rethrow_sink_failure() const {
  if (sink_failure_) std::rethrow_exception(sink_failure_);
}

void MediaOutput::start(const Sink& sink) {
  sink_ = &sink;
  AVDictionary* options = nullptr;
  if (container_ == Container::FragmentedMp4) {
    // empty_moov and default_base_moof: what a MediaSource takes. delay_moov: the
    // initialisation segment waits for the first packets, which carry the codec headers
    // of a copied stream that had none out of band (H.264 from MPEG-TS). frag_discont
    // without an edit list: each track's first fragment keeps its time, so a film begun
    // at 20 minutes is at 20 minutes on the player's timeline. skip_trailer: no index at
    // the end, which a MediaSource would not read.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof+frag_discont+skip_trailer", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    av_dict_set(&options, "use_editlist", "0", 0);
  }
  const int r = avformat_write_header(ctx_, &options);
  av_dict_free(&options);
  check(r, "output header");
}

void MediaOutput::write(AVPacket* packet) {
  const auto index = static_cast<std::size_t>(packet->stream_index);
  if (index >= last_dts_.size()) last_dts_.resize(index + 1, AV_NOPTS_VALUE);
  if (packet->dts != AV_NOPTS_VALUE) {
    std::int64_t& last = last_dts_[index];
    if (last != AV_NOPTS_VALUE && packet->dts <= last) {
      packet->dts = last + 1;
      if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
    }
    last = packet->dts;
  }
  check(av_interleaved_write_frame(ctx_, packet), "output packet");
}

void MediaOutput::finish() {
  check(av_write_trailer(ctx_), "output end");
  avio_flush(avio_);
  check(avio_->error, "output flush");
}

}  // namespace tevke::transcode
