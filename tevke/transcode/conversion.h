// One on-the-fly conversion: a source that the browser may not decode (any container
// FFmpeg reads, HLS with AES-128 keys and fMP4 included) becomes a live MPEG-TS stream,
// or for a film fragmented MP4 from a chosen time on, with H.264 video and AAC stereo
// 48 kHz audio. Video already in H.264 and audio already in AAC are copied untouched;
// everything else is decoded and encoded again.
// Every byte of the source comes through the caller's fetcher (source.h); FFmpeg's own
// protocols never run.
#pragma once

#include "tevke/transcode/media_output.h"
#include "tevke/transcode/source.h"
#include "tevke/transcode/video_encode_path.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tevke::transcode {

// The source was read but holds neither audio nor video FFmpeg can read.
class NotMedia : public std::runtime_error {
 public:
  NotMedia() : std::runtime_error("the source is not media") {}
};

// cancel() stopped the conversion before it could start.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the conversion was cancelled") {}
};

// What the conversion does with the source's streams.
struct ConversionPlan {
  std::string video_codec;  // FFmpeg's name of the source's codec; empty: no video
  std::string audio_codec;  // likewise
  bool video_copied = false;
  bool audio_copied = false;
};

struct ConversionSettings {
  VideoEncodeSettings video;
  Container container = Container::MpegTs;
};

// Thread safety: open() and run() on one thread, in that order; cancel() from any
// thread at any time. Destroying it frees everything it holds (FFmpeg's contexts, its
// codec threads and every upstream response).
class Conversion {
 public:
  explicit Conversion(Fetcher fetch, ConversionSettings settings = {});
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Opens the source at `url`, finds its streams and prepares the output. Throws the
  // source's first failure (AddressRefused, relay::HttpStatusError,
  // relay::UpstreamError) when the source could not be read, NotMedia when it was read
  // and holds no media, Cancelled, or MediaError.
  // `start`: seconds from the source's beginning where the stream starts (at the key
  // frame at or before it; a source that cannot seek starts at its beginning). For
  // fragmented MP4 the stream's times are seconds from the source's beginning.
  void open(const std::string& url, double start = 0);
  const ConversionPlan& plan() const { return plan_; }
  // After open(): the source's length in seconds, when it has one (a film, not a live
  // stream).
  std::optional<double> duration() const;
  // After open(): what the stream carries, as RFC 6381 codec names ("avc1.64001F",
  // "mp4a.40.2"), comma-separated.
  std::string codecs() const;

  // Converts until the source ends, cancel() is called or the sink fails, writing the
  // stream to `sink` as it is produced. Throws what the sink threw, or MediaError.
  // Returns normally at the source's end and after cancel().
  void run(const Sink& sink);

  // Stops the conversion at once: blocked reads of the source end, FFmpeg is
  // interrupted, run() or open() returns.
  void cancel() noexcept { source_.cancel(); }
  bool cancelled() const noexcept { return source_.cancelled(); }

 private:
  [[noreturn]] void fail_open(int code);

  ConversionSettings settings_;
  Source source_;
  struct Streams;
  std::unique_ptr<Streams> streams_;
  ConversionPlan plan_;
};

}  // namespace tevke::transcode
