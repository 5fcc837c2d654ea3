// The query map: each key of a query string with the list of its values.
#include "tevke/common/query.h"

#include "tevke/common/utf8.h"

namespace tevke {
namespace {

// Turns a query string into a map from key to values and looks values up in it. parse_query cuts
// the text into raw fields first and decodes afterwards, so an escaped "&" or "=" stays inside its
// key or value. Decoding goes through percent_decode, which works on bytes, and then through the
// UTF-8 clean-up.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view raw) {
  std::string plus(raw);
  // Done before percent-decoding, so an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  for (char& c : plus)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode(plus));
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; the "%" in "100%" or "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

QueryMap parse_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = (amp == std::string_view::npos) ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    const auto eq = field.find('=');
    std::string key = decode_component(field.substr(0, eq));
    std::string value = (eq == std::string_view::npos) ? std::string() : decode_component(field.substr(eq + 1));
    map[std::move(key)].push_back(std::move(value));
  }
  return map;
}

const std::string& first_value(const QueryMap& query, std::string_view key) {
  // Static, because the function returns a reference and a missing key has no stored text to refer
  // to. A found value lives in the map and is valid as long as its entry.
  static const std::string kEmpty;
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

}  // namespace tevke
