// UTF-8 decoding helpers: lossy decoding, strict validation, code-point access.
#include "tevke/common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tevke {
namespace {

// Length of the well-formed sequence at s[i], 0 when the byte at i starts no valid
// sequence; `sub` gets the length of the maximal invalid subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& sub) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  sub = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) return 0;
    sub = k + 1;
  }
  return need;
}

// The first byte at or after `i` that is not ASCII (s.size() when none), eight bytes at
// a time: playlists of many megabytes are mostly ASCII.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The first byte at or after `i` that starts no valid sequence (s.size() when none).
std::size_t valid_run_end(std::string_view s, std::size_t i) {
  while ((i = ascii_run_end(s, i)) < s.size()) {
    std::size_t sub;
    const std::size_t n = sequence_length(s, i, sub);
    if (!n) break;
    i += n;
  }
  return i;
}

// Appends the lossy decoding of bytes[from..] to `out`; bytes[from] starts no valid
// sequence. Valid runs are copied whole; only an invalid subpart interrupts them.
void append_lossy(std::string& out, std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (i < bytes.size()) {
    std::size_t sub;
    sequence_length(bytes, i, sub);
    out.append("\xEF\xBF\xBD");
    i += sub;
    const std::size_t end = valid_run_end(bytes, i);
    out.append(bytes.substr(i, end - i));
    i = end;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t valid = valid_run_end(bytes, 0);
  std::string out;
  out.reserve(bytes.size() + (valid < bytes.size() ? 16 : 0));
  out.append(bytes.substr(0, valid));
  append_lossy(out, bytes, valid);
  return out;
}

void make_utf8_valid(std::string& text) {
  const std::size_t valid = valid_run_end(text, 0);
  if (valid == text.size()) return;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, valid);
  append_lossy(out, text, valid);
  text = std::move(out);
}

bool utf8_valid(std::string_view bytes) { return valid_run_end(bytes, 0) == bytes.size(); }

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sub;
    std::size_t n = sequence_length(text, i, sub);
    if (!n) {
      out.push_back(0xFFFD);
      i += sub;
      continue;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    char32_t cp;
    switch (n) {
      case 1: cp = b(0); break;
      case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
      case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      default:
        cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    std::size_t sub;
    std::size_t len = sequence_length(text, i, sub);
    i += len ? len : sub;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tevke
