// Upstream failure reporting: every failure of an upstream request becomes an HTTP
// status, an English reason phrase and a Turkish message for the user. Pure functions;
// thread-safe; they never fail.
#pragma once

#include "tevke/relay/upstream_client.h"

#include <string>
#include <string_view>

namespace tevke::relay {

struct ErrorTriple {
  int status = 502;
  std::string reason;   // printable ASCII
  std::string message;  // Turkish, UTF-8

  bool operator==(const ErrorTriple&) const = default;
};

// The triple for a failure to open (or read) an upstream request other than an error
// status from the source. The first matching row decides:
//   1 time-out, or "timed out" in the description        504 Upstream Timeout
//   2 certificate verification (by curl's code)           502 SSL Certificate Error
//   3 any other TLS failure                               502 SSL Error
//   4 name resolution                                     502 DNS Lookup Failed
//   5 connection refused                                  502 Connection Refused
//   6 connection reset or aborted, nothing received       502 Connection Reset
//   7 a reply that is not HTTP                            502 Bad Upstream Response
//   8 invalid address or value, redirect or connection into the server refused
//                                                         400 Invalid URL
//   9 anything else: "Kaynağa bağlanılamadı: " + the first 200 characters of the
//     description                                         502 Upstream Error
// A failure of Cause::Other (a text of our own) can only match the time-out text and row 9.
ErrorTriple classify_error(const UpstreamFailure& failure);

// The status relayed for a source's error status: kept when 100..599, otherwise 502.
int relayed_status(int upstream_status);

// The reason phrase relayed for a source's error status: only the characters 32..126,
// the first 60 of them; "Upstream HTTP Error" when nothing is left.
std::string clean_reason(std::string_view reason);

// "Kaynak sunucu HTTP <code> döndürdü."
std::string http_error_message(int code);

}  // namespace tevke::relay
