// Jumps in a source's clock taken out as one offset for the whole input.
#include "tevke/transcode/input_timeline.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <cstdlib>

namespace tevke::transcode {
namespace {

// Keeps, for each stream, when its last packet decoded and when the next is due, and folds a jump
// into an offset that all streams share.
constexpr AVRational MICROSECONDS{1, AV_TIME_BASE};

std::int64_t to_us(std::int64_t t, AVRational tb) {
  // PASS_MINMAX leaves AV_NOPTS_VALUE as it is instead of scaling it.
  return av_rescale_q_rnd(t, tb, MICROSECONDS, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace

void InputTimeline::place(AVPacket& packet, AVRational time_base) {
  if (packet.stream_index < 0) return;
  if (static_cast<std::size_t>(packet.stream_index) >= streams_.size()) streams_.resize(packet.stream_index + 1);
  Stream& s = streams_[packet.stream_index];
  if (packet.dts != AV_NOPTS_VALUE && jumps_ && s.due_us != AV_NOPTS_VALUE) {
    const std::int64_t at = to_us(packet.dts, time_base) + offset_us_;
    const std::int64_t step = at - s.due_us;
    // Due at 20 s, a packet arriving at 5 s gives a step of -15 s; the offset grows by 15 s and
    // this packet lands at 20 s.
    if (std::llabs(step) > JUMP_US || at + BACK_US < s.last_us) offset_us_ -= step;
  }
  const std::int64_t shift = av_rescale_q(offset_us_, MICROSECONDS, time_base);
  if (packet.pts != AV_NOPTS_VALUE) packet.pts += shift;
  if (packet.dts == AV_NOPTS_VALUE) return;
  packet.dts += shift;
  s.last_us = to_us(packet.dts, time_base);
  s.due_us = s.last_us + (packet.duration > 0 ? to_us(packet.duration, time_base) : 0);
}

}  // namespace tevke::transcode
