// Unicode white-space recognition on UTF-8 bytes, without decoding whole texts.
#include "tevke/relay/unicode_space.h"

namespace tevke::relay {
namespace {

// Recognises white space by its encoded bytes, one to three long, without computing code points.
// The forward and backward length functions share the same byte tests, so both ends of a text are
// trimmed by one set of characters. trim_unicode_space moves its two bounds inwards by the lengths
// they return, until each gives 0.
inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool single_byte_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// The two- and three-byte forms; `p` points at a lead byte with enough bytes behind it.
bool two_byte_space(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

bool three_byte_space(unsigned char a, unsigned char b, unsigned char c) {
  switch (a) {
    case 0xE1: return b == 0x9A && c == 0x80;                      // U+1680
    case 0xE2:
      // E2 80 8A is U+200A and passes, while E2 80 8B is U+200B and fails; A8, A9 and AF stand for
      // U+2028, U+2029 and U+202F.
      if (b == 0x80) return c <= 0x8A ? c >= 0x80 : (c == 0xA8 || c == 0xA9 || c == 0xAF);
      return b == 0x81 && c == 0x9F;                                // U+205F
    case 0xE3: return b == 0x80 && c == 0x80;                      // U+3000
    default: return false;
  }
}

}  // namespace

std::size_t space_length_at(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return 0;
  const unsigned char c = byte_at(s, i);
  if (c < 0x80) return single_byte_space(c) ? 1 : 0;
  if (c == 0xC2) return (i + 1 < s.size() && two_byte_space(c, byte_at(s, i + 1))) ? 2 : 0;
  // A character cut off by the end of the text counts as no white space.
  if (c >= 0xE1 && c <= 0xE3 && i + 2 < s.size() &&
      three_byte_space(c, byte_at(s, i + 1), byte_at(s, i + 2)))
    return 3;
  return 0;
}

std::size_t space_length_before(std::string_view s, std::size_t end) noexcept {
  if (end == 0 || end > s.size()) return 0;
  const unsigned char last = byte_at(s, end - 1);
  if (last < 0x80) return single_byte_space(last) ? 1 : 0;
  // 0xC2 is only ever a lead byte in valid UTF-8, so this pair cannot be the tail of a longer
  // character.
  if (end >= 2 && two_byte_space(byte_at(s, end - 2), last)) return 2;
  if (end >= 3 && three_byte_space(byte_at(s, end - 3), byte_at(s, end - 2), last)) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const std::size_t n = space_length_at(s, begin);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = space_length_before(s, end);
    // The second test keeps the end from passing the beginning, which would make the unsigned
    // length below wrap around.
    if (!n || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tevke::relay
