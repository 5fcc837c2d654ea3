// The request-head parser of the HTTP server facility: pure, incremental, bounded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevke::http {

inline constexpr std::size_t MAX_LINE = 65536;   // request line and each header line
inline constexpr std::size_t MAX_HEADERS = 100;

struct Header {
  std::string name;
  std::string value;  // white space at both ends removed
};

struct RequestHead {
  std::string request_line;  // as received, without its line end
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;

  // The first occurrence of a header, name compared without regard to case; null when
  // the request does not carry it.
  const std::string* find(std::string_view name) const;
  // The first occurrence, or the empty text.
  std::string get(std::string_view name) const;
};

enum class HeadStatus {
  Complete,            // `head` is filled; `consumed` bytes belong to the head
  Incomplete,          // more bytes are needed
  Empty,               // the client sent only a line end: close without a reply
  BadRequest,          // 400: request line not "METHOD TARGET HTTP/x.y"
  UriTooLong,          // 414: request line above MAX_LINE
  HeaderTooLarge,      // 431: a header line above MAX_LINE, or more than MAX_HEADERS
  VersionNotSupported  // 505: HTTP/2.0 or later
};

struct HeadResult {
  HeadStatus status = HeadStatus::Incomplete;
  std::size_t consumed = 0;
};

// Parses the head at the start of `data`. Lines end with LF or CR LF; the head ends with
// an empty line. Header lines without a colon are skipped; a line that begins with a
// blank continues the previous header. `data` may hold body bytes after the head.
HeadResult parse_request_head(std::string_view data, RequestHead& head);

// The parts of a request target, as sent (nothing decoded).
struct RequestTarget {
  std::string_view path;
  std::string_view query;
};

// Splits a request target at the first "?" into path and query; a fragment ("#" on) is
// dropped first.
RequestTarget split_target(std::string_view target);

}  // namespace tevke::http
