// IP address text: plain parsing, the private IPv4 test and the LAN address.
#include "tevke/common/ip.h"

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/io_context.hpp>

#include <cstring>

namespace tevke {

// Converts address text to a fixed byte form and back, and answers questions about it. The lenient
// parser strips brackets and zone, then tries the strict IPv4 parser before the IPv6 one; the
// private-range test goes straight to the strict IPv4 parser. Text that does not parse gives an
// empty optional, not an exception. An IPv4 address uses the first four bytes only, so code
// reading the bytes must look at the v6 flag first.
bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i]) return false;
  return bytes[15] == 1;
}

bool IpAddress::is_unspecified() const {
  const int n = v6 ? 16 : 4;
  for (int i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

std::string IpAddress::to_string() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes.data(), 16);
  return asio::ip::address_v6(b).to_string();
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  IpAddress a;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so the value cannot overflow; in "1234" the fourth digit
    // then fails as a missing dot or as trailing text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // "0" passes, but "01" is refused, as are an empty part and 256.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    a.bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return a;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  // "fe80::1%eth0" is parsed as "fe80::1"; the zone is not kept in the result.
  const auto pct = text.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;  // an empty zone is no zone
    text = text.substr(0, pct);
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto addr = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  IpAddress a;
  a.v6 = true;
  const auto b = addr.to_bytes();
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

std::optional<IpAddress> parse_plain_ip(std::string_view text) {
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  // Cutting here means that "fe80::1%" is accepted, although parse_ipv6 alone refuses an empty
  // zone.
  const auto pct = text.find('%');
  if (pct != std::string_view::npos) text = text.substr(0, pct);
  if (auto v4 = parse_ipv4(text)) return v4;
  auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6->bytes.data(), kMapped, 12) == 0) {
    IpAddress v4;
    std::memcpy(v4.bytes.data(), v6->bytes.data() + 12, 4);
    return v4;
  }
  return v6;
}

bool is_private_v4(std::string_view text) {
  auto a = parse_ipv4(text);
  if (!a) return false;
  const auto& b = a->bytes;
  // The mask keeps the high four bits, so 16 to 31 match: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::optional<std::string> lan_address() {
  try {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    // connect opens the socket itself and makes the system choose a route, which fixes the local
    // address read next. Having no route throws and ends as nullopt.
    s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("10.255.255.255"), 1));
    return s.local_endpoint().address().to_string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tevke
