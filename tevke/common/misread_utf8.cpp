// Writing text back in the bytes of a single-byte set to see whether they were UTF-8.
#include "tevke/common/misread_utf8.h"

#include "tevke/common/utf8.h"

#include <algorithm>

namespace tevke {

MisreadUtf8::MisreadUtf8(const ByteCharacters& set) {
  for (std::size_t b = 0x80; b < set.size(); ++b)
    if (set[b] >= 0x80) bytes_.emplace(static_cast<char32_t>(set[b]), static_cast<unsigned char>(b));
}

std::optional<std::string> MisreadUtf8::recover(std::string_view text, bool cut_short) const {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return std::nullopt;
  std::string bytes(text.substr(0, i));
  bytes.reserve(text.size());
  for (const char32_t cp : utf8_to_u32(text.substr(i))) {
    if (cp < 0x80) {
      bytes.push_back(static_cast<char>(cp));
      continue;
    }
    const auto found = bytes_.find(cp);
    if (found == bytes_.end()) return std::nullopt;
    bytes.push_back(static_cast<char>(found->second));
  }
  if (cut_short) {
    // the start of a character whose other bytes were cut off: a lead byte and fewer
    // continuation bytes than it announces
    std::size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 3 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(bytes[lead - 1]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (length > 1 && bytes.size() - (lead - 1) < length) bytes.resize(lead - 1);
    }
  }
  // Still a character beyond ASCII after the cut, or nothing shows that it was UTF-8.
  const bool beyond_ascii = std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!beyond_ascii || !utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tevke
