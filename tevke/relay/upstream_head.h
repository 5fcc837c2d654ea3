// The head of an upstream response (status line and header lines) read line by line, as
// the HTTP client hands the lines over. Pure text processing, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevke::relay {

struct StatusLine {
  int status = 0;
  std::string reason;  // trimmed of white space at both ends; may be empty
};

// "HTTP/<version> <three digits>[ <reason>]" (the line end may still be attached), and
// "ICY <three digits>[ <reason>]", the status line of SHOUTcast radio servers, which
// otherwise speak HTTP/1.0. None for anything else, a status outside 100..999 included.
std::optional<StatusLine> parse_status_line(std::string_view line);

// "Name: value": the name as written, the value trimmed of white space at both ends. None
// for a line without a colon or with an empty name.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// True for the statuses that a redirect is followed on: 301, 302, 303, 307, 308.
bool is_redirect_status(int status);

// The address a `Location` value leads to: resolved against the current address, after
// percent-coding the bytes that cannot stand in a request line (controls, space,
// DEL and non-ASCII bytes). None when the result is not an "http" or "https" address
// with a host, which the client declines to follow.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location);

// Gathers the head of the final response from the lines of one exchange. Interim 1xx
// responses (101 excepted, which ends an exchange) are skipped; lines after the final
// head (chunked trailers) are ignored. Not thread-safe; one exchange per object (reset()
// starts over).
class HeadParser {
 public:
  // One line as delivered, line end included or not.
  void feed(std::string_view line);
  void reset();

  // The empty line after a final status line has been seen.
  bool complete() const { return complete_; }
  // 0 until a status line has been seen.
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // The first header of that name (compared without regard to case); empty when none.
  std::string header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  bool complete_ = false;
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace tevke::relay
