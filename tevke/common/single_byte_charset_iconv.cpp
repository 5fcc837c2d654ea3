// Single-byte character sets through the system's iconv, one byte at a time.
#if !defined(_WIN32)
#include "tevke/common/single_byte_charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace tevke {

std::optional<ByteCharacters> single_byte_charset(std::string_view name) {
  // iconv names are short printable ASCII; anything else is no name of a set.
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (const char c : name)
    if (c <= ' ' || c > '~') return std::nullopt;
  const std::string from(name);
  const iconv_t cd = ::iconv_open("UTF-32LE", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  ByteCharacters table{};
  bool single = true;
  for (int b = 0; b < 256 && single; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8] = {};
    char* in_at = &in;
    char* out_at = reinterpret_cast<char*>(out);
    std::size_t in_left = 1, out_left = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    const std::size_t done = ::iconv(cd, &in_at, &in_left, &out_at, &out_left);
    if (done == static_cast<std::size_t>(-1)) {
      // EINVAL: the byte begins a longer sequence, so the set is not single-byte.
      if (errno == EINVAL) single = false;
      table[static_cast<std::size_t>(b)] = -1;
      continue;
    }
    if (sizeof out - out_left != 4) {  // a byte that is no character, or several
      table[static_cast<std::size_t>(b)] = -1;
      continue;
    }
    table[static_cast<std::size_t>(b)] =
        static_cast<std::int32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
  }
  ::iconv_close(cd);
  if (!single) return std::nullopt;
  return table;
}

}  // namespace tevke
#endif
