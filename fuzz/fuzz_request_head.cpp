// Fuzzes the request-head parser of the HTTP server facility.
//
// Invariants, for any bytes:
//   - no crash, no memory error; `consumed` <= the data's size;
//   - Complete: the head re-parses identically from its own bytes alone and with body
//     bytes after it; every proper prefix of it is Incomplete (the connection reads
//     incrementally, so a shorter read must never be judged); no line of it is longer
//     than MAX_LINE, it holds at most MAX_HEADERS headers; method, target and version are
//     single words, the version "HTTP/x.y" below 2; header names hold no colon and no
//     line end, values no line end, neither has white space at its ends;
//   - BadRequest and VersionNotSupported are decided on a whole head: extra bytes after
//     it change neither the status nor `consumed`;
//   - Empty consumes exactly a first line that holds only blanks.
//
// Inputs whose first byte has its top bit set have every 0x01 byte stretched to a run of
// about MAX_LINE bytes, so that the line limits are reached with small inputs.
#include "support.h"

#include "tevke/common/text.h"
#include "tevke/http/request_head.h"

#include <string>

using tevke::http::HeadResult;
using tevke::http::HeadStatus;
using tevke::http::MAX_HEADERS;
using tevke::http::MAX_LINE;
using tevke::http::parse_request_head;
using tevke::http::RequestHead;

namespace {

bool same_head(const RequestHead& a, const RequestHead& b) {
  if (a.request_line != b.request_line || a.method != b.method || a.target != b.target || a.version != b.version ||
      a.headers.size() != b.headers.size())
    return false;
  for (std::size_t i = 0; i < a.headers.size(); ++i)
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  return true;
}

bool is_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return false;
  return true;
}

bool trimmed(std::string_view s) { return tevke::trim_ascii(s).size() == s.size(); }

std::string stretched(std::string_view raw) {
  if (raw.empty() || !(static_cast<unsigned char>(raw.front()) & 0x80)) return std::string(raw);
  const std::size_t run = MAX_LINE - 80 + (static_cast<unsigned char>(raw.front()) & 0x7F);
  std::string out;
  int runs = 0;
  for (char c : raw.substr(1)) {
    if (c == '\x01' && runs < 4) {
      out.append(run, 'a');
      ++runs;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void check_complete(std::string_view data, const HeadResult& r, const RequestHead& head) {
  const std::string_view bytes = data.substr(0, r.consumed);

  RequestHead again;
  const HeadResult alone = parse_request_head(bytes, again);
  FUZZ_CHECK(alone.status == HeadStatus::Complete && alone.consumed == r.consumed);
  FUZZ_CHECK(same_head(head, again));
  const std::string with_body = std::string(bytes) + "BODY\r\n\r\nGET / HTTP/1.0\r\n\r\n";
  RequestHead third;
  const HeadResult followed = parse_request_head(with_body, third);
  FUZZ_CHECK(followed.status == HeadStatus::Complete && followed.consumed == r.consumed);
  FUZZ_CHECK(same_head(head, third));

  // Prefixes: the byte before the end, the middle, and a few more spread over the head.
  for (std::size_t cut : {r.consumed - 1, r.consumed / 2, r.consumed / 3, r.consumed * 7 / 8, std::size_t{0}}) {
    if (cut >= r.consumed) continue;
    RequestHead partial;
    FUZZ_CHECK_WITH(parse_request_head(bytes.substr(0, cut), partial).status == HeadStatus::Incomplete,
                    bytes.substr(0, cut));
  }

  // Bounds.
  std::size_t lines = 0, start = 0;
  while (start < bytes.size()) {
    const auto lf = bytes.find('\n', start);
    FUZZ_CHECK(lf != std::string_view::npos);  // a complete head ends with its line end
    FUZZ_CHECK(lf + 1 - start <= MAX_LINE);
    ++lines;
    start = lf + 1;
  }
  FUZZ_CHECK(lines >= 2);
  FUZZ_CHECK(lines - 2 <= MAX_HEADERS);  // request line and the empty line excluded
  FUZZ_CHECK(head.headers.size() <= MAX_HEADERS);
  FUZZ_CHECK(head.request_line.size() < MAX_LINE);

  // Shape.
  FUZZ_CHECK(is_word(head.method) && is_word(head.target) && is_word(head.version));
  FUZZ_CHECK(head.version.starts_with("HTTP/"));
  const std::string major = head.version.substr(5, head.version.find('.') - 5);
  FUZZ_CHECK(!major.empty() && major.size() <= 10 && std::stoll(major) < 2);
  FUZZ_CHECK(head.request_line.find('\n') == std::string::npos);
  for (const auto& h : head.headers) {
    FUZZ_CHECK(h.name.find(':') == std::string::npos && h.name.find('\n') == std::string::npos);
    FUZZ_CHECK(h.value.find('\n') == std::string::npos);
    FUZZ_CHECK(trimmed(h.name) && trimmed(h.value));
    FUZZ_CHECK(head.find(h.name) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = stretched(std::string_view(reinterpret_cast<const char*>(data), size));
  RequestHead head;
  const HeadResult r = parse_request_head(input, head);
  FUZZ_CHECK(r.consumed <= input.size());

  switch (r.status) {
    case HeadStatus::Complete:
      check_complete(input, r, head);
      break;
    case HeadStatus::BadRequest:
    case HeadStatus::VersionNotSupported: {
      FUZZ_CHECK(r.consumed > 0);
      RequestHead again;
      const HeadResult more = parse_request_head(input + "X: y\r\n\r\n", again);
      FUZZ_CHECK(more.status == r.status && more.consumed == r.consumed);
      break;
    }
    case HeadStatus::Empty: {
      const auto lf = input.find('\n');
      FUZZ_CHECK(lf != std::string::npos && r.consumed == lf + 1);
      for (char c : std::string_view(input).substr(0, lf))
        FUZZ_CHECK(c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f');
      break;
    }
    case HeadStatus::Incomplete:
    case HeadStatus::UriTooLong:
    case HeadStatus::HeaderTooLarge:
      break;
  }
  return 0;
}
