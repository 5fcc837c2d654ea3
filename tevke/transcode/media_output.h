// The converted stream's container, MPEG-TS for channels or fragmented MP4 for films,
// written through a custom AVIO straight to a sink (the player's connection) as the
// muxer produces it, nothing held back beyond FFmpeg's one write buffer (and, for MP4,
// the fragment being gathered), flushed after every packet.
#pragma once

#include "tevke/transcode/av_handles.h"

#include <exception>
#include <functional>
#include <string_view>
#include <vector>

namespace tevke::transcode {

// Receives the bytes of the stream in order. May throw (a player that went away): the
// muxer's write then fails, and the output keeps the exception for its owner.
using Sink = std::function<void(std::string_view)>;

enum class Container {
  // A live stream: MPEG-TS, times as they come.
  MpegTs,
  // A film for a MediaSource: an initialisation segment, then fragments of about a
  // second (and at each key frame) whose times are carried as they are, without an
  // edit list, so that each fragment lands at its own place on the film's timeline.
  FragmentedMp4,
};

// One thread.
class MediaOutput {
 public:
  // `on_sink_failure` runs (on the writing thread) when the sink throws, so that the
  // owner can stop reading the source at once.
  MediaOutput(Container container, std::function<void()> on_sink_failure);
  ~MediaOutput();
  MediaOutput(const MediaOutput&) = delete;
  MediaOutput& operator=(const MediaOutput&) = delete;

  AVFormatContext* context() const { return ctx_; }
  // The container keeps codec headers out of band: encoders must be opened with
  // AV_CODEC_FLAG_GLOBAL_HEADER.
  bool wants_global_headers() const;
  // A new stream (parameters to be set by the caller).
  AVStream* add_stream();

  // Writing; each throws the sink's exception when the sink failed, MediaError on other
  // failures. write() takes a packet in its stream's time base and owns its contents;
  // a decoding time not after its stream's previous one (a source's stutter) is moved
  // just past it, as the muxer takes only growing times.
  void start(const Sink& sink);
  void write(AVPacket* packet);
  void finish();
  // Throws what the sink threw, if it did.
  void rethrow_sink_failure() const;

 private:
  static int write_packet(void* opaque, std::uint8_t* buf, int size);  // FFmpeg 5.1: not const
  void check(int code, const char* what);

  Container container_;
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* avio_ = nullptr;
  const Sink* sink_ = nullptr;
  std::function<void()> on_sink_failure_;
  std::exception_ptr sink_failure_;
  std::vector<std::int64_t> last_dts_;  // by output stream, in its time base
};

}  // namespace tevke::transcode
