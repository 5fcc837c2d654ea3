// What a source serves, told from its first bytes, its content type and its address:
// the playlist test of the stream proxy, the kind guess of the probe, and the media type
// guessed from an address's file extension. Pure functions; thread-safe; never fail.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tevke::relay {

// Bytes skipped, in any number and order, before the playlist test: the UTF-8
// byte-order mark's three bytes, space, tab, CR and LF.
inline constexpr std::array<unsigned char, 7> BOM_WS = {0xEF, 0xBB, 0xBF, 0x20, 0x09, 0x0D, 0x0A};

// True when, after skipping BOM_WS bytes, the data begins with "#EXTM3U" (case as
// written). Nothing else of the data is examined.
bool looks_like_m3u(std::string_view bytes);

// The kind of a source: "hls", "ts", "mp4", "mkv", "flv", "audio" or "unknown". Byte
// signatures decide first, then the content type (lower-cased; pass the empty text when
// the source sent none) and the ending of the address's path (lower-cased, query and
// fragment excluded).
std::string_view detect_kind(std::string_view bytes, std::string_view content_type, std::string_view final_url);

// The media type for the extension of the address's path: the last path segment from
// its last "." on, lower-cased; a segment with nothing but dots before that dot has
// none; query and fragment do not count. None for extensions outside the table
// (.ts .m2ts .mp4 .m4v .m4s .mkv .webm .mp3 .aac .m3u8 .vtt .flv .avi).
std::optional<std::string_view> ext_type_guess(std::string_view final_url);

}  // namespace tevke::relay
