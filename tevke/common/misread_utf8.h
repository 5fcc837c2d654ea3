// UTF-8 text that a reader took for a single-byte set, recovered: a document that
// declares "ISO-8859-1" or "windows-1254" but is written in UTF-8, as some generators make.
#pragma once

#include "tevke/common/single_byte_charset.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tevke {

// Knows which byte of one single-byte set stands for each of its characters. Immutable
// once made; thread-safe.
class MisreadUtf8 {
 public:
  // `set`: the characters of the bytes, as single_byte_charset gives them (-1 for none).
  explicit MisreadUtf8(const ByteCharacters& set);

  // `text` (valid UTF-8, read from the set) written back in the set's bytes, when those
  // bytes are themselves valid UTF-8 with at least one character beyond ASCII: then the
  // text was UTF-8 all along. None otherwise (plain ASCII, a character the set has no
  // byte for, or bytes that are not UTF-8): the text stands as read. Real text in these
  // sets almost never makes valid UTF-8, whose bytes after a lead byte must all be
  // 0x80-0xBF (in Latin-1 "Ã©" rather than "é").
  // `cut_short`: the text was cut at a length limit, so its last character may be a
  // part of one; that part is dropped.
  std::optional<std::string> recover(std::string_view text, bool cut_short = false) const;

 private:
  std::unordered_map<char32_t, unsigned char> bytes_;  // characters beyond ASCII only
};

}  // namespace tevke
