// The source's clock made continuous: live inputs jump (a period that starts its clock
// again after an advert, a restarted encoder, a leap ahead), and each jump becomes one
// offset for every stream of the input, so the conversion goes on in step where it was.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <vector>

namespace tevke::transcode {

// Places the packets of one input on one continuous line. One thread.
class InputTimeline {
 public:
  // A step between a packet's decoding time and where its stream was due that counts as
  // a jump: more than this ahead or behind...
  static constexpr std::int64_t JUMP_US = 10'000'000;
  // ...or more than this behind the stream's previous packet.
  static constexpr std::int64_t BACK_US = 100'000;

  // `jumps`: the input's format is one whose clock may jump (MPEG-TS, HLS); without it
  // times pass moved only by `offset_us`, the offset to begin with (a film's times
  // counted from its own start).
  explicit InputTimeline(bool jumps, std::int64_t offset_us = 0) : jumps_(jumps), offset_us_(offset_us) {}

  // Moves `packet`'s times (in `time_base`, for the stream `packet.stream_index`) onto
  // the line: a jump found at this packet changes the offset of every later packet of
  // every stream. A packet without a decoding time is moved by the offset as it stands.
  void place(AVPacket& packet, AVRational time_base);

  // What is added to the source's times now, in microseconds.
  std::int64_t offset_us() const { return offset_us_; }

 private:
  struct Stream {
    std::int64_t last_us = AV_NOPTS_VALUE;  // the previous packet's decoding time, placed
    std::int64_t due_us = AV_NOPTS_VALUE;   // when the next one is due
  };

  const bool jumps_;
  std::int64_t offset_us_;
  std::vector<Stream> streams_;  // by stream index
};

}  // namespace tevke::transcode
