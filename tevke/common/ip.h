// IP address text: the plain parsing shared by the guards, the self-address test and
// pairing, the private IPv4 test and the machine's LAN address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevke {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen, network order.
  std::array<std::uint8_t, 16> bytes{};

  bool is_loopback() const;     // 127.0.0.0/8 or ::1
  bool is_unspecified() const;  // 0.0.0.0 or ::
  // Canonical text: dotted decimal, or the compressed lower-case IPv6 form.
  std::string to_string() const;
};

// Strict dotted decimal: four parts 0..255, no leading zeros, nothing around them.
std::optional<IpAddress> parse_ipv4(std::string_view text);
// An IPv6 literal; a zone suffix after "%" is accepted and dropped. No brackets.
std::optional<IpAddress> parse_ipv6(std::string_view text);
// The plain IP parsing: strips enclosing square brackets, cuts at the first "%",
// parses IPv4 or IPv6; an IPv4-mapped IPv6 address yields its IPv4 address.
std::optional<IpAddress> parse_plain_ip(std::string_view text);

// True only for IPv4 text inside 10/8, 172.16/12, 192.168/16 or 169.254/16.
bool is_private_v4(std::string_view text);

// The local address the system picks for a UDP socket connected to 10.255.255.255
// port 1 (connecting sends nothing); none on any failure.
std::optional<std::string> lan_address();

}  // namespace tevke
