// Decoding, scaling when needed, and encoding with libx264.
#include "tevke/transcode/video_encode_path.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>

namespace tevke::transcode {
namespace {

constexpr AVPixelFormat OUT_FORMAT = AV_PIX_FMT_YUV420P;

// Each frame the decoder yields goes through encode(), which settles its time, fits it to the
// encoder's picture and writes the packets that come out. Times stay in the source's time base up
// to write_encoded(), because the encoder is opened with that same time base.
class VideoEncodePath final : public StreamPath {
 public:
  VideoEncodePath(const AVStream* in, MediaOutput& out, const VideoEncodeSettings& settings)
      : out_(out), in_tb_(in->time_base), frame_(make_frame()), scaled_(make_frame()), packet_(make_packet()) {
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (!decoder) throw MediaError("video decoder", AVERROR_DECODER_NOT_FOUND);
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_) throw MediaError("video decoder", AVERROR(ENOMEM));
    check_av(avcodec_parameters_to_context(dec_.get(), in->codecpar), "video decoder parameters");
    dec_->pkt_timebase = in->time_base;
    dec_->thread_count = 0;
    check_av(avcodec_open2(dec_.get(), decoder, nullptr), "video decoder");

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) throw MediaError("libx264", AVERROR_ENCODER_NOT_FOUND);
    enc_.reset(avcodec_alloc_context3(encoder));
    if (!enc_) throw MediaError("video encoder", AVERROR(ENOMEM));
    // Even sizes: 4:2:0 needs them.
    enc_->width = std::max(2, in->codecpar->width & ~1);
    // An 853x481 source gets an 852x480 encoder; its frames then differ from that size, so fit()
    // scales each one.
    enc_->height = std::max(2, in->codecpar->height & ~1);
    enc_->pix_fmt = OUT_FORMAT;
    enc_->sample_aspect_ratio = in->codecpar->sample_aspect_ratio;
    enc_->time_base = in->time_base;
    AVRational rate = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    enc_->framerate = rate;
    // Two seconds of frames: a rate of 25 gives 50, and 30000/1001 gives 59.94, rounded to 60.
    // Very low rates still get at least 1.
    enc_->gop_size = std::max(1, static_cast<int>(std::lround(2.0 * av_q2d(rate))));
    enc_->max_b_frames = 0;
    enc_->thread_count = settings.threads;
    enc_->color_range = in->codecpar->color_range;
    enc_->color_primaries = in->codecpar->color_primaries;
    enc_->color_trc = in->codecpar->color_trc;
    enc_->colorspace = in->codecpar->color_space;
    av_opt_set(enc_->priv_data, "preset", settings.preset.c_str(), 0);
    av_opt_set(enc_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_double(enc_->priv_data, "crf", settings.crf, 0);
    // Has to be set before avcodec_open2: the encoder then puts its parameter sets in extradata,
    // which avcodec_parameters_from_context copies to the stream.
    if (out.wants_global_headers()) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check_av(avcodec_open2(enc_.get(), encoder, nullptr), "video encoder");
    // One frame's length in the source's time base: at 25 frames a second and 1/90000 it is 3600.
    frame_duration_ = av_rescale_q(1, av_inv_q(rate), in_tb_);

    st_ = out.add_stream();
    check_av(avcodec_parameters_from_context(st_->codecpar, enc_.get()), "video parameters");
    st_->time_base = enc_->time_base;
    st_->avg_frame_rate = rate;
  }

  void push(const AVPacket* packet) override {
    if (packet && !started_) {
      // Decoding starts at a key frame: what comes before it cannot be shown.
      if (!(packet->flags & AV_PKT_FLAG_KEY)) return;
      started_ = true;
    }
    // Without a key frame neither codec has been fed, so there is nothing to flush.
    if (!packet && !started_) return;
    int r = avcodec_send_packet(dec_.get(), packet);
    // A damaged packet of a live source is skipped, not the end of the stream.
    if (r < 0 && r != AVERROR_EOF && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) check_av(r, "video decoding");
    // Taking out every ready frame after each packet keeps the decoder able to accept the next
    // one. After a null packet it gives up the frames it still holds, until AVERROR_EOF.
    while (true) {
      r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r == AVERROR_INVALIDDATA) continue;
      check_av(r, "video decoding");
      encode(frame_.get());
      av_frame_unref(frame_.get());
    }
    // The decoder has been emptied by now, so the encoder can be told that no frame follows.
    if (!packet) encode(nullptr);
  }

 private:
  AVFrame* fit(AVFrame* frame) {
    if (frame->format == OUT_FORMAT && frame->width == enc_->width && frame->height == enc_->height) return frame;
    // sws_getCachedContext either returns the context it was given or frees it and makes a new
    // one, so scaler_ has to give up ownership first, or the old one would be freed twice.
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), enc_->width, enc_->height, OUT_FORMAT,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler_) throw MediaError("video scaling", AVERROR(EINVAL));
    // Each picture gets fresh buffers, as the encoder may still hold a reference to the last one.
    av_frame_unref(scaled_.get());
    scaled_->format = OUT_FORMAT;
    scaled_->width = enc_->width;
    scaled_->height = enc_->height;
    check_av(av_frame_get_buffer(scaled_.get(), 0), "video scaling");
    sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, scaled_->data, scaled_->linesize);
    check_av(av_frame_copy_props(scaled_.get(), frame), "video scaling");
    return scaled_.get();
  }

  void encode(AVFrame* decoded) {
    if (decoded) {
      std::int64_t pts = decoded->best_effort_timestamp;
      // With last_pts_ at 7200 and a frame_duration_ of 3600, a frame without a time gets 10800;
      // the very first gets 0.
      if (pts == AV_NOPTS_VALUE) pts = last_pts_ == AV_NOPTS_VALUE ? 0 : last_pts_ + frame_duration_;
      // Timestamps must grow for the encoder; a frame that would go back is dropped.
      if (last_pts_ != AV_NOPTS_VALUE && pts <= last_pts_) return;
      last_pts_ = pts;
      decoded = fit(decoded);
      // Set after fit(), because av_frame_copy_props brings the decoded frame's own pts along.
      decoded->pts = pts;
      // Clears the source's picture type, which libx264 would otherwise take as a request for that
      // type.
      decoded->pict_type = AV_PICTURE_TYPE_NONE;
    }
    check_av(avcodec_send_frame(enc_.get(), decoded), "video encoding");
    write_encoded(enc_.get(), packet_.get(), st_, out_, "video encoding");
  }

  MediaOutput& out_;
  AVRational in_tb_;
  CodecContextPtr dec_, enc_;
  ScalerPtr scaler_;
  FramePtr frame_, scaled_;
  PacketPtr packet_;
  AVStream* st_ = nullptr;
  bool started_ = false;
  std::int64_t last_pts_ = AV_NOPTS_VALUE;
  std::int64_t frame_duration_ = 1;
};

}  // namespace

std::unique_ptr<StreamPath> make_video_encode_path(const AVStream* in, MediaOutput& out,
                                                   const VideoEncodeSettings& settings) {
  return std::make_unique<VideoEncodePath>(in, out, settings);
}

}  // namespace tevke::transcode
