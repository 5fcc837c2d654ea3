// Fuzzes the playlist test, the probe's kind detection and the media type guess from an
// address's extension.
//
// Input: the content type (first line), the final address (second line) and the first
// bytes of the body (the rest).
//
// Invariants:
//   - detect_kind gives one of "hls", "ts", "mp4", "mkv", "flv", "audio", "unknown", the
//     same on every call, and the kind that the ordered rule table gives (byte signatures
//     first, then the content type and the path's ending, then a first byte 47 hex);
//   - looks_like_m3u holds exactly when the bytes, after any run of EF BB BF 20 09 0D 0A,
//     begin with "#EXTM3U", and then the kind is "hls";
//   - ext_type_guess gives a type only for the extension of the last path segment (from
//     its last dot, not a name made of dots alone), and the type of that extension.
#include "support.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/relay/kind.h"

#include <optional>
#include <string>

namespace {

bool plain_m3u(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && std::string_view("\xEF\xBB\xBF\x20\x09\x0D\x0A", 7).find(b[i]) != std::string_view::npos) ++i;
  return b.substr(i, 7) == "#EXTM3U";
}

std::string_view plain_kind(std::string_view b, std::string_view content_type, std::string_view url) {
  const std::string type = tevke::ascii_lower(content_type);
  const auto parts = tevke::split_url(url);
  const std::string path = parts ? tevke::ascii_lower(parts->path) : std::string();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (plain_m3u(b)) return "hls";
  if (b.size() > 188 && at(0) == 0x47 && at(188) == 0x47) return "ts";
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "mp4";
  if (b.substr(0, 4) == "\x1A\x45\xDF\xA3") return "mkv";
  if (b.substr(0, 3) == "FLV") return "flv";
  if (b.substr(0, 3) == "ID3" || (b.size() >= 2 && at(0) == 0xFF && (at(1) & 0xE0) == 0xE0)) return "audio";
  if (has("mpegurl") || path.ends_with(".m3u8")) return "hls";
  if (has("mp2t") || path.ends_with(".ts")) return "ts";
  if (has("mp4")) return "mp4";
  if (type.starts_with("audio/")) return "audio";
  if (has("flv")) return "flv";
  if (!b.empty() && at(0) == 0x47) return "ts";
  return "unknown";
}

std::optional<std::string_view> plain_guess(std::string_view url) {
  const auto parts = tevke::split_url(url);
  if (!parts) return std::nullopt;
  const std::string& path = parts->path;
  const std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string::npos || segment.find_first_not_of('.') >= dot) return std::nullopt;
  const std::string ext = tevke::ascii_lower(segment.substr(dot));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".ts", "video/mp2t"},   {".m2ts", "video/mp2t"},     {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},   {".m4s", "video/iso.segment"}, {".mkv", "video/x-matroska"},
      {".webm", "video/webm"}, {".mp3", "audio/mpeg"},      {".aac", "audio/aac"},
      {".m3u8", "application/vnd.apple.mpegurl"},           {".vtt", "text/vtt"},
      {".flv", "video/x-flv"}, {".avi", "video/x-msvideo"},
  };
  for (const auto& [key, type] : table)
    if (ext == key) return type;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevke::fuzz::Input in(data, size);
  const std::string_view content_type = in.line();
  const std::string_view url = in.line();
  const std::string_view bytes = in.rest();
  using namespace tevke::relay;

  const std::string_view kind = detect_kind(bytes, content_type, url);
  FUZZ_CHECK(kind == "hls" || kind == "ts" || kind == "mp4" || kind == "mkv" || kind == "flv" || kind == "audio" ||
             kind == "unknown");
  FUZZ_CHECK(detect_kind(bytes, content_type, url) == kind);
  FUZZ_CHECK_WITH(kind == plain_kind(bytes, content_type, url), std::string(kind));

  const bool m3u = looks_like_m3u(bytes);
  FUZZ_CHECK(m3u == plain_m3u(bytes));
  FUZZ_CHECK(!m3u || kind == "hls");

  FUZZ_CHECK_WITH(ext_type_guess(url) == plain_guess(url), std::string(url));
  return 0;
}
