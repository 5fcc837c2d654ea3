// Codec names for MediaSource from a stream's parameters.
#include "tevke/transcode/codec_name.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdio>
#include <optional>
#include <string_view>

namespace tevke::transcode {
namespace {

struct AvcBytes {
  unsigned profile, constraints, level;
};

// The three bytes after the NAL header of the first sequence parameter set in a header
// of start-code-separated units.
std::optional<AvcBytes> annex_b_sps(std::string_view data) {
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::size_t nal = i + 3;
    if ((static_cast<unsigned char>(data[nal]) & 0x1F) == 7 && nal + 3 < data.size())
      return AvcBytes{static_cast<unsigned char>(data[nal + 1]), static_cast<unsigned char>(data[nal + 2]),
                      static_cast<unsigned char>(data[nal + 3])};
  }
  return std::nullopt;
}

std::optional<AvcBytes> avc_bytes(const AVCodecParameters& codec) {
  const std::string_view header(reinterpret_cast<const char*>(codec.extradata),
                                codec.extradata ? static_cast<std::size_t>(codec.extradata_size) : 0);
  // avcC: version 1, then the three bytes themselves
  if (header.size() >= 4 && header[0] == 1)
    return AvcBytes{static_cast<unsigned char>(header[1]), static_cast<unsigned char>(header[2]),
                    static_cast<unsigned char>(header[3])};
  if (auto sps = annex_b_sps(header)) return sps;
  if (codec.profile > 0 && codec.level > 0) {
    const auto profile = static_cast<unsigned>(codec.profile);
    // constraint_set1 is what FFmpeg's "constrained" marks (Constrained Baseline)
    return AvcBytes{profile & 0xFF, (profile & FF_PROFILE_H264_CONSTRAINED) ? 0x40u : 0u,
                    static_cast<unsigned>(codec.level)};
  }
  return std::nullopt;
}

}  // namespace

std::string rfc6381_name(const AVCodecParameters& codec) {
  char name[32];
  if (codec.codec_id == AV_CODEC_ID_H264) {
    const AvcBytes b = avc_bytes(codec).value_or(AvcBytes{0x64, 0x00, 0x28});
    std::snprintf(name, sizeof name, "avc1.%02X%02X%02X", b.profile & 0xFF, b.constraints & 0xFF, b.level & 0xFF);
    return name;
  }
  if (codec.codec_id == AV_CODEC_ID_AAC) {
    std::snprintf(name, sizeof name, "mp4a.40.%d", codec.profile >= 0 ? codec.profile + 1 : 2);
    return name;
  }
  return avcodec_get_name(codec.codec_id);
}

}  // namespace tevke::transcode
