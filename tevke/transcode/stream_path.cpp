// Packets on their way into the output: the copying path, and what an encoder has ready.
#include "tevke/transcode/stream_path.h"

#include "tevke/transcode/av_handles.h"

namespace tevke::transcode {
namespace {

// push() makes packet_ a new reference to the source's packet, so the data is shared while the
// times and the stream index can be rewritten without changing the caller's packet.
class CopyPath final : public StreamPath {
 public:
  CopyPath(const AVStream* in, MediaOutput& out)
      : out_(out), in_tb_(in->time_base), waiting_(in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO),
        packet_(make_packet()) {
    st_ = out.add_stream();
    check_av(avcodec_parameters_copy(st_->codecpar, in->codecpar), "copy parameters");
    // The tag belongs to the source's container; 0 lets the output format choose its own.
    st_->codecpar->codec_tag = 0;
    st_->time_base = in->time_base;
  }

  void push(const AVPacket* packet) override {
    if (!packet) return;
    if (waiting_) {
      if (!(packet->flags & AV_PKT_FLAG_KEY)) return;
      waiting_ = false;
    }
    check_av(av_packet_ref(packet_.get(), packet), "packet");
    // The stream's time base is read for each packet, as the muxer may change it when the header
    // is written. A time of 90000 in 1/90000 becomes 1000 in 1/1000.
    av_packet_rescale_ts(packet_.get(), in_tb_, st_->time_base);
    packet_->stream_index = st_->index;
    packet_->pos = -1;
    out_.write(packet_.get());
    av_packet_unref(packet_.get());
  }

 private:
  MediaOutput& out_;
  AVRational in_tb_;
  AVStream* st_ = nullptr;
  bool waiting_;
  PacketPtr packet_;
};

}  // namespace

std::unique_ptr<StreamPath> make_copy_path(const AVStream* in, MediaOutput& out) {
  return std::make_unique<CopyPath>(in, out);
}

void write_encoded(AVCodecContext* enc, AVPacket* packet, const AVStream* st, MediaOutput& out,
                   const char* what) {
  while (true) {
    const int r = avcodec_receive_packet(enc, packet);
    // EAGAIN means that the encoder wants another frame first, AVERROR_EOF that it is fully
    // flushed.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    check_av(r, what);
    av_packet_rescale_ts(packet, enc->time_base, st->time_base);
    packet->stream_index = st->index;
    out.write(packet);
    av_packet_unref(packet);
  }
}

}  // namespace tevke::transcode
