// How the upstream client (libcurl) reads an address: the host it connects to and the
// port it uses, taken from libcurl's own URL parser so that a test made on the address
// cannot read it differently from the client that then fetches it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevke::relay {

struct CurlAddress {
  std::string scheme;  // lower-case
  // Lower-case; percent escapes decoded, a numeric IPv4 form (127.1, 0x7f000001) in
  // dotted decimal, an IPv6 literal without brackets and zone, an international name in
  // the ASCII form that name resolution gets.
  std::string host;
  bool ip_literal = false;  // the host is an IPv4 or IPv6 address, not a name
  int port = 0;             // the number libcurl uses: leading zeros read away, the
                            // scheme's default when none (or an empty one) is written
};

// libcurl's reading of `url`, parsed as the client's transfers parse it. None when
// libcurl refuses the address, or cannot convert its international host name (which
// depends on the process's locale, as in the transfer); the client then cannot fetch
// it either. Thread-safe.
std::optional<CurlAddress> curl_address(std::string_view url);

// True when a host name can be encoded for name resolution: ASCII, at most 253 bytes
// (one final dot not counted), every label 1 to 63 bytes. "a..b.test", a label of 64
// bytes and the empty name cannot.
bool resolvable_name(std::string_view host);

}  // namespace tevke::relay
