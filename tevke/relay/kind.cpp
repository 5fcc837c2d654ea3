// Source kind detection: the playlist test, the probe's kind rules and the extension
// table.
#include "tevke/relay/kind.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tevke::relay {
namespace {

// Keys are lower case and keep their dot, because ext_type_guess compares them for equality with a
// lower-cased suffix that starts at the dot.
constexpr std::pair<std::string_view, std::string_view> EXT_TYPES[] = {
    {".ts", "video/mp2t"},
    {".m2ts", "video/mp2t"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".m4s", "video/iso.segment"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".aac", "audio/aac"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".vtt", "text/vtt"},
    {".flv", "video/x-flv"},
    {".avi", "video/x-msvideo"},
};

bool is_bom_ws(unsigned char c) { return std::find(BOM_WS.begin(), BOM_WS.end(), c) != BOM_WS.end(); }

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The lower-cased path of an address; empty when it cannot be split.
std::string lower_path(std::string_view url) {
  const auto parts = split_url(url);
  return parts ? ascii_lower(parts->path) : std::string();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool looks_like_m3u(std::string_view bytes) {
  // Bytes are tested one at a time, so members of BOM_WS are skipped in any number and order.
  std::size_t i = 0;
  while (i < bytes.size() && is_bom_ws(byte_at(bytes, i))) ++i;
  // When everything was skipped, i equals the size, which substr accepts, and the empty rest fails
  // the test.
  return bytes.substr(i).starts_with("#EXTM3U");
}

std::string_view detect_kind(std::string_view bytes, std::string_view content_type, std::string_view final_url) {
  const std::string type = ascii_lower(content_type);
  const std::string path = lower_path(final_url);
  const std::size_t n = bytes.size();

  // The tests on the bytes come before those on the type and address, so recognisable content
  // overrides a wrong header or extension.
  if (looks_like_m3u(bytes)) return "hls";
  // Transport stream packets are 188 bytes long and start with 0x47. Seeing the second packet's
  // start takes at least 189 bytes.
  if (n > 188 && byte_at(bytes, 0) == 0x47 && byte_at(bytes, 188) == 0x47) return "ts";
  // An MP4 box starts with a four-byte size, so its type is at offset 4.
  if (n >= 8 && bytes.substr(4, 4) == "ftyp") return "mp4";
  // This is the EBML signature, which WebM shares, so WebM is reported as "mkv" too.
  if (bytes.starts_with("\x1A\x45\xDF\xA3")) return "mkv";
  if (bytes.starts_with("FLV")) return "flv";
  // The mask checks the last three of the eleven sync bits of an MPEG audio frame: FF FB passes,
  // as FB & E0 is E0.
  if (bytes.starts_with("ID3") || (n >= 2 && byte_at(bytes, 0) == 0xFF && (byte_at(bytes, 1) & 0xE0) == 0xE0))
    return "audio";
  // Must precede the "audio/" test, or "audio/mpegurl" would be reported as "audio".
  if (contains(type, "mpegurl") || path.ends_with(".m3u8")) return "hls";
  if (contains(type, "mp2t") || path.ends_with(".ts")) return "ts";
  if (contains(type, "mp4")) return "mp4";
  if (type.starts_with("audio/")) return "audio";
  if (contains(type, "flv")) return "flv";
  // One 0x47 is also just the letter "G", so it counts only after everything else has failed.
  if (n >= 1 && byte_at(bytes, 0) == 0x47) return "ts";
  return "unknown";
}

std::optional<std::string_view> ext_type_guess(std::string_view final_url) {
  const auto parts = split_url(final_url);
  if (!parts) return std::nullopt;
  std::string_view segment = parts->path;
  if (const auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // ".ts", "..ts": a name made only of leading dots has no extension.
  if (segment.find_first_not_of('.') >= dot) return std::nullopt;
  // "/live/a.b.TS" gives ".ts": only the last dot of the last segment counts.
  const std::string ext = ascii_lower(segment.substr(dot));
  for (const auto& [key, type] : EXT_TYPES)
    if (ext == key) return type;
  return std::nullopt;
}

}  // namespace tevke::relay
