// The request-head parser of the HTTP server facility.
#include "tevke/http/request_head.h"

#include "tevke/common/text.h"

namespace tevke::http {
namespace {

// Removes at most one LF and then one CR, so "a\r\r\n" becomes "a\r". The result is a view into
// the caller's buffer.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Runs of white space count as one separator and give no empty words: " GET  /a " yields "GET" and
// "/a". The words are views into `s`.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (is_blank(s[i]) || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < s.size() && !(is_blank(s[i]) || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// "HTTP/" then two groups of 1 to 10 digits around one dot.
bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  // Splits at the first dot, so "1.1.1" leaves "1.1" as the second group, which the digit check
  // refuses.
  std::string_view a = v.substr(0, dot), b = v.substr(dot + 1);
  auto digits = [](std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(a) || !digits(b)) return false;
  major = std::stoi(std::string(a));
  minor = std::stoi(std::string(b));
  return true;
}

}  // namespace

// The pointer leads into `headers` and is valid only while that vector is unchanged.
const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return &h.value;
  return nullptr;
}

// Returns a copy. A missing header and one with an empty value look the same here; find() tells
// them apart.
std::string RequestHead::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

// Keeps no state between calls: after Incomplete, the caller passes the whole head again with more
// bytes. `head` is untouched on Incomplete and on both size errors, holds only the request line on
// the other refusals, and is filled on Complete. For "GET / HTTP/1.0\r\nHost: a\r\n\r\n" the lines
// end at 16, 25 and 27, so 27 bytes are consumed.
HeadResult parse_request_head(std::string_view data, RequestHead& head) {
  // Request line.
  const auto first_lf = data.find('\n');
  if (first_lf == std::string_view::npos) {
    return {data.size() > MAX_LINE ? HeadStatus::UriTooLong : HeadStatus::Incomplete, 0};
  }
  // The limit includes the line end: an LF at index 65535 passes, one at 65536 does not.
  if (first_lf + 1 > MAX_LINE) return {HeadStatus::UriTooLong, 0};
  std::string_view request_line = strip_line_end(data.substr(0, first_lf + 1));

  // Header lines, up to the empty line.
  std::vector<Header> headers;
  std::size_t pos = first_lf + 1;
  std::size_t lines = 0;
  // A line of only white space counts as empty too; no header lines are then read.
  const bool empty_request = split_words(request_line).empty();
  while (!empty_request) {
    const auto lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      if (data.size() - pos > MAX_LINE) return {HeadStatus::HeaderTooLarge, 0};
      return {HeadStatus::Incomplete, 0};
    }
    if (lf + 1 - pos > MAX_LINE) return {HeadStatus::HeaderTooLarge, 0};
    std::string_view line = strip_line_end(data.substr(pos, lf + 1 - pos));
    pos = lf + 1;
    if (line.empty()) break;
    // Continuation lines and lines without a colon count as well; the 101st line is refused.
    if (++lines > MAX_HEADERS) return {HeadStatus::HeaderTooLarge, 0};
    if (is_blank(line.front())) {
      if (!headers.empty()) {
        std::string_view more = trim_ascii(line);
        if (!more.empty()) {
          // Continuations are joined by one space: "X: a" followed by "  b" gives "a b". An empty
          // value gets no leading space.
          if (!headers.back().value.empty()) headers.back().value += ' ';
          headers.back().value += more;
        }
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Only the first colon separates, so "Host: localhost:8080" keeps its port in the value.
    headers.push_back({std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  }

  head = RequestHead{};
  head.request_line = std::string(request_line);
  if (empty_request) return {HeadStatus::Empty, first_lf + 1};
  auto words = split_words(request_line);
  // The version is required, so a bare "GET /" is refused.
  if (words.size() != 3) return {HeadStatus::BadRequest, pos};
  int major = 0, minor = 0;
  if (!parse_version(words[2], major, minor)) return {HeadStatus::BadRequest, pos};
  // Only the major number decides: "HTTP/1.9" passes, "HTTP/2.0" does not.
  if (major >= 2) return {HeadStatus::VersionNotSupported, pos};
  head.method = std::string(words[0]);
  head.target = std::string(words[1]);
  head.version = std::string(words[2]);
  head.headers = std::move(headers);
  return {HeadStatus::Complete, pos};
}

// The fragment goes first, so a "?" inside it starts no query: "/a#b?c" gives path "/a" and an
// empty query. Later question marks stay in the query: "/a?x=1?y" gives "x=1?y". Both parts are
// views into the caller's text.
RequestTarget split_target(std::string_view target) {
  const auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace tevke::http
