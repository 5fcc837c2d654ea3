// Fuzzes the cleaning of the player's values before they become upstream header lines:
// clean_header, ascii_text (User-Agent, Range) and ascii_url (Referer, Origin).
//
// Invariants, for any bytes:
//   - clean_header: valid UTF-8 without any character 0..31 or 127; at most 512 code
//     points; no white space at the start; white space at the end only when the text was
//     cut at 512 code points;
//   - ascii_text: only bytes 32..126 (so never CR or LF); no blank at either end; at
//     most 512 bytes (the cut to 512 code points comes first, and no canonical
//     decomposition yields more than one ASCII character); cleaning it again changes
//     nothing;
//   - ascii_url: only bytes 32..126; the ASCII of the cleaned value stays, every other
//     byte becomes one upper-case %XX, so decoding those escapes gives the cleaned value
//     back (checked when the value holds no "%" of its own); never longer than three
//     times the cleaned value.
#include "support.h"

#include "tevke/common/utf8.h"
#include "tevke/relay/unicode_space.h"
#include "tevke/relay/upstream_request.h"

#include <string>

namespace {

bool printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

int hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  using namespace tevke::relay;

  const std::string cleaned = clean_header(value);
  FUZZ_CHECK(tevke::utf8_valid(cleaned));
  for (char c : cleaned) FUZZ_CHECK(static_cast<unsigned char>(c) > 31 && c != 127);
  const std::size_t points = code_points(cleaned);
  FUZZ_CHECK(points <= HEADER_VALUE_LIMIT);
  FUZZ_CHECK(space_length_at(cleaned, 0) == 0);
  FUZZ_CHECK(points == HEADER_VALUE_LIMIT || space_length_before(cleaned, cleaned.size()) == 0);

  const std::string text = ascii_text(value);
  FUZZ_CHECK_WITH(printable(text), text);
  FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
  FUZZ_CHECK_WITH(text.size() <= HEADER_VALUE_LIMIT, text);
  FUZZ_CHECK_WITH(ascii_text(text) == text, text);

  const std::string url = ascii_url(value);
  FUZZ_CHECK_WITH(printable(url), url);
  FUZZ_CHECK(url.size() <= 3 * cleaned.size());
  if (cleaned.find('%') == std::string::npos) {
    std::string decoded;
    for (std::size_t i = 0; i < url.size(); ++i) {
      if (url[i] == '%') {
        FUZZ_CHECK(i + 2 < url.size() && hex(url[i + 1]) >= 8 && hex(url[i + 2]) >= 0);
        decoded.push_back(static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2])));
        i += 2;
      } else {
        decoded.push_back(url[i]);
      }
    }
    FUZZ_CHECK_WITH(decoded == cleaned, url);
  }
  return 0;
}
