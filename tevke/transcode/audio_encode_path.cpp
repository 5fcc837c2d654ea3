// Decoding, resampling to stereo 48 kHz, and AAC encoding in whole frames of the
// encoder (a FIFO evens out the decoder's frame sizes).
#include "tevke/transcode/audio_encode_path.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdlib>

namespace tevke::transcode {
namespace {

// Converts one audio stream to stereo AAC. Each packet given to push is decoded; take follows the
// source's clock and sends the frame through convert, which resamples it into the FIFO, and drain
// cuts the FIFO into encoder frames for encode. Two clocks in output samples link the stages:
// next_in_ predicts the source's next timestamp and next_out_ stamps what leaves the FIFO. A null
// packet ends the stream and empties the stages in that same order.
constexpr AVSampleFormat OUT_FORMAT = AV_SAMPLE_FMT_FLTP;
// A jump of the source's clock by more than this (a discontinuity of a live stream) moves
// the output's clock with it instead of stretching the audio.
constexpr std::int64_t RESYNC_SAMPLES = AUDIO_RATE;

// Holds the output by reference, so the MediaOutput must outlive this object.
class AudioEncodePath final : public StreamPath {
 public:
  AudioEncodePath(const AVStream* in, MediaOutput& out)
      : out_(out), in_tb_(in->time_base), frame_(make_frame()), chunk_(make_frame()), packet_(make_packet()) {
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (!decoder) throw MediaError("audio decoder", AVERROR_DECODER_NOT_FOUND);
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_) throw MediaError("audio decoder", AVERROR(ENOMEM));
    check_av(avcodec_parameters_to_context(dec_.get(), in->codecpar), "audio decoder parameters");
    dec_->pkt_timebase = in->time_base;
    check_av(avcodec_open2(dec_.get(), decoder, nullptr), "audio decoder");

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) throw MediaError("aac", AVERROR_ENCODER_NOT_FOUND);
    enc_.reset(avcodec_alloc_context3(encoder));
    if (!enc_) throw MediaError("audio encoder", AVERROR(ENOMEM));
    av_channel_layout_default(&enc_->ch_layout, 2);
    enc_->sample_rate = AUDIO_RATE;
    enc_->sample_fmt = OUT_FORMAT;
    enc_->bit_rate = AUDIO_BITRATE;
    enc_->time_base = AVRational{1, AUDIO_RATE};
    // Has to be set before avcodec_open2, because the encoder prepares its global header while it
    // is being opened.
    if (out.wants_global_headers()) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check_av(avcodec_open2(enc_.get(), encoder, nullptr), "audio encoder");
    // frame_size is known only once the encoder is open. Four frames are just the starting
    // capacity; convert enlarges the FIFO when needed.
    fifo_.reset(av_audio_fifo_alloc(OUT_FORMAT, 2, enc_->frame_size * 4));
    if (!fifo_) throw MediaError("audio buffer", AVERROR(ENOMEM));

    // The stream is added only after both codecs are open and the FIFO exists, so a failure up to
    // here leaves no stream behind in the output.
    st_ = out.add_stream();
    check_av(avcodec_parameters_from_context(st_->codecpar, enc_.get()), "audio parameters");
    st_->time_base = enc_->time_base;
  }

  // The layout is the one FFmpeg resource here without an owning handle, and it may hold allocated
  // memory.
  ~AudioEncodePath() override { av_channel_layout_uninit(&in_layout_); }

  void push(const AVPacket* packet) override {
    int r = avcodec_send_packet(dec_.get(), packet);
    if (r < 0 && r != AVERROR_EOF && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) check_av(r, "audio decoding");
    // One packet may yield no frame or several, so the decoder is read until it asks for more
    // input or reports its end. Damaged data is skipped rather than ending the conversion.
    while (true) {
      r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r == AVERROR_INVALIDDATA) continue;
      check_av(r, "audio decoding");
      take(frame_.get());
      av_frame_unref(frame_.get());
    }
    if (!packet) {
      // The resampler may still hold delayed samples, which must reach the FIFO before its last
      // partial frame is encoded; only then may the encoder be told to finish. Without a decoded
      // frame there is no resampler to empty.
      if (resampler_) convert(nullptr, 0);
      drain(true);
      encode(nullptr);
    }
  }

 private:
  // The resampler for this frame's format, rate and layout (made again when they change).
  void fit_resampler(const AVFrame* frame) {
    if (resampler_ && frame->format == in_format_ && frame->sample_rate == in_rate_ &&
        av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0)
      return;
    av_channel_layout_uninit(&in_layout_);
    check_av(av_channel_layout_copy(&in_layout_, &frame->ch_layout), "audio layout");
    AVChannelLayout layout{};
    // A layout that gives only a channel count is replaced by the default for that count, such as
    // stereo for 2. in_layout_ keeps the frame's own layout: with the substitute stored there, the
    // comparison above would fail for each such frame and rebuild the resampler.
    if (in_layout_.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, in_layout_.nb_channels);
    } else {
      check_av(av_channel_layout_copy(&layout, &in_layout_), "audio layout");
    }
    in_format_ = frame->format;
    in_rate_ = frame->sample_rate;
    SwrContext* swr = nullptr;
    const int r = swr_alloc_set_opts2(&swr, &enc_->ch_layout, OUT_FORMAT, AUDIO_RATE, &layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    // Ownership is taken and the temporary layout released before the result is checked, so a
    // throw leaks neither.
    resampler_.reset(swr);
    check_av(r, "audio resampler");
    check_av(swr_init(resampler_.get()), "audio resampler");
  }

  void take(const AVFrame* frame) {
    fit_resampler(frame);
    std::int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
      // With a 90 kHz source, timestamp 90000 becomes 48000 output samples.
      const std::int64_t at = av_rescale_q(pts, in_tb_, enc_->time_base);
      if (next_in_ == AV_NOPTS_VALUE) {
        next_out_ = at;
      } else if (std::llabs(at - next_in_) > RESYNC_SAMPLES) {
        // If 96000 was expected and 480000 arrives, the difference of 384000 exceeds
        // RESYNC_SAMPLES and next_out_ moves on by 384000. Smaller deviations leave next_out_
        // alone, so output timestamps stay contiguous.
        next_out_ += at - next_in_;
      }
      // The prediction restarts from each real timestamp, so small errors do not add up. 1152
      // samples at 44100 Hz advance it by 1254.
      next_in_ = at + av_rescale(frame->nb_samples, AUDIO_RATE, frame->sample_rate);
    } else if (next_in_ != AV_NOPTS_VALUE) {
      next_in_ += av_rescale(frame->nb_samples, AUDIO_RATE, frame->sample_rate);
    }
    // Without any timestamp so far, the output counts from 0.
    if (next_out_ == AV_NOPTS_VALUE) next_out_ = 0;
    convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    drain(false);
  }

  void convert(const std::uint8_t** data, int samples) {
    // An upper bound that includes samples the resampler still holds, so it can be above zero even
    // for the flushing call with no input.
    const int room = swr_get_out_samples(resampler_.get(), samples);
    if (room <= 0) return;
    // The reallocation takes the total capacity, hence the samples already stored plus the new
    // ones.
    if (av_audio_fifo_space(fifo_.get()) < room) check_av(av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room), "audio buffer");
    std::uint8_t** planes = nullptr;
    int linesize = 0;
    check_av(av_samples_alloc_array_and_samples(&planes, &linesize, 2, room, OUT_FORMAT, 0), "audio buffer");
    const int n = swr_convert(resampler_.get(), planes, room, data, samples);
    if (n > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), n);
    // The planes share one block that planes[0] points to, and the pointer array is a second
    // allocation. Both are freed before n is checked, because check_av may throw.
    av_freep(&planes[0]);
    av_freep(&planes);
    check_av(n, "audio resampling");
  }

  // Encodes whole encoder frames from the FIFO; at the end also the last partial one.
  void drain(bool all) {
    const int size = enc_->frame_size;
    // With 2500 samples stored and a frame size of 1024, two frames are encoded and 452 samples
    // wait for the next call; with `all` they go out as a short final frame.
    while (av_audio_fifo_size(fifo_.get()) >= size || (all && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo_.get()));
      // The encoder may still hold a reference to the previous buffer, so each round drops it and
      // allocates a new one. Format, sample count and layout must be set before
      // av_frame_get_buffer, which sizes the buffer from them.
      av_frame_unref(chunk_.get());
      chunk_->nb_samples = n;
      chunk_->format = OUT_FORMAT;
      chunk_->sample_rate = AUDIO_RATE;
      check_av(av_channel_layout_copy(&chunk_->ch_layout, &enc_->ch_layout), "audio layout");
      check_av(av_frame_get_buffer(chunk_.get(), 0), "audio buffer");
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk_->data), n);
      // Timestamps follow from the sample count: starting at 48000, full frames of 1024 get 48000,
      // 49024, 50048.
      chunk_->pts = next_out_;
      next_out_ += n;
      encode(chunk_.get());
    }
  }

  void encode(const AVFrame* frame) {
    // A null frame starts the encoder's flush. write_encoded follows each send, so finished
    // packets do not pile up in the encoder.
    check_av(avcodec_send_frame(enc_.get(), frame), "audio encoding");
    write_encoded(enc_.get(), packet_.get(), st_, out_, "audio encoding");
  }

  MediaOutput& out_;
  AVRational in_tb_;
  CodecContextPtr dec_, enc_;
  ResamplerPtr resampler_;
  AudioFifoPtr fifo_;
  FramePtr frame_, chunk_;
  PacketPtr packet_;
  AVStream* st_ = nullptr;
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
  std::int64_t next_in_ = AV_NOPTS_VALUE;   // where the source's next frame should start, output samples
  std::int64_t next_out_ = AV_NOPTS_VALUE;  // the time of the FIFO's next sample
};

}  // namespace

std::unique_ptr<StreamPath> make_audio_encode_path(const AVStream* in, MediaOutput& out) {
  return std::make_unique<AudioEncodePath>(in, out);
}

}  // namespace tevke::transcode
