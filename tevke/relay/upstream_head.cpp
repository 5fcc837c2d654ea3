// Parsing of an upstream response head: status line, header lines, interim responses.
#include "tevke/relay/upstream_head.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"

namespace tevke::relay {
namespace {

// Turns the lines of an upstream response into a status, a reason and a header list, and works out
// where a redirect leads. HeadParser::feed drives the parsing: it strips the line end, tries
// parse_status_line first and parse_header_line last, and keeps the result in the object. Once the
// empty line after a final status has set complete_, further lines change nothing until reset().
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<StatusLine> parse_status_line(std::string_view line) {
  line = strip_line_end(line);
  if (!starts_with_icase(line, "HTTP/") && !starts_with_icase(line, "ICY ")) return std::nullopt;
  const auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2])) return std::nullopt;
  // The code must end after three digits: "HTTP/1.1 404 Not Found" leaves "404 Not Found" and
  // passes, while "2000" is refused at its fourth character.
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\t') return std::nullopt;
  StatusLine out;
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (out.status < 100) return std::nullopt;
  out.reason = std::string(trim_ascii(rest.substr(3)));
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  line = strip_line_end(line);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_ascii(line.substr(0, colon));
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::string(name), std::string(trim_ascii(line.substr(colon + 1))));
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> redirect_target(std::string_view current, std::string_view location) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string coded;
  coded.reserve(location.size());
  for (const char ch : trim_ascii(location)) {
    // Where char is signed, a byte such as 0xC3 would be negative and index HEX out of range. "%"
    // itself is passed through, so an address that is already coded is not coded twice.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= 0x20 || byte >= 0x7F) {
      coded += '%';
      coded += HEX[byte >> 4];
      coded += HEX[byte & 0x0F];
    } else {
      coded += ch;
    }
  }
  std::string target = resolve_reference(current, coded);
  const auto split = split_url(target);
  if (!split || (split->scheme != "http" && split->scheme != "https") || split->hostname().empty()) {
    return std::nullopt;
  }
  return target;
}

void HeadParser::reset() { *this = HeadParser(); }

void HeadParser::feed(std::string_view line) {
  if (complete_) return;  // trailers of a chunked body
  line = strip_line_end(line);
  if (line.empty()) {
    // The end of a head: final unless it was an interim 1xx, after which the next status
    // line follows. 101 ends the exchange, so it counts as final.
    if (status_ == 0) return;
    if (status_ >= 200 || status_ == 101) {
      complete_ = true;
    } else {
      // Status 0 makes the parser wait again: header lines are dropped until the next status line
      // arrives.
      status_ = 0;
      reason_.clear();
      headers_.clear();
    }
    return;
  }
  // Tried on each non-empty line, so a new status line discards the headers gathered so far.
  // "icy-name: x" is not mistaken for one, because "ICY " needs the space.
  if (auto status = parse_status_line(line)) {
    status_ = status->status;
    reason_ = std::move(status->reason);
    headers_.clear();
    return;
  }
  if (status_ == 0) return;
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // An obsolete folded continuation of the previous header's value.
    const std::string_view more = trim_ascii(line);
    if (!more.empty()) {
      // The fold is joined with one space: "a" continued by a tab and "b" becomes "a b".
      std::string& value = headers_.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  if (auto header = parse_header_line(line)) headers_.push_back(std::move(*header));
}

// A missing header and one with an empty value both give the empty text; headers() tells them
// apart.
std::string HeadParser::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals_ascii(key, name)) return value;
  }
  return {};
}

}  // namespace tevke::relay
