// The characters of a single-byte character set named as documents name it
// ("ISO-8859-9", "windows-1254", "KOI8-R"), for readers whose parser knows only Unicode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevke {

// The Unicode code point of each of the 256 bytes; -1 for a byte the set leaves undefined.
using ByteCharacters = std::array<std::int32_t, 256>;

// The characters of the set called `name` (names as the system's converter knows them,
// in any case). None when the system does not know the set, or when it is not one byte
// per character (UTF-8, UTF-16, Shift_JIS and the like). Thread-safe.
std::optional<ByteCharacters> single_byte_charset(std::string_view name);

}  // namespace tevke
