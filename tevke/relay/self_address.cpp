// The self-address test.
#include "tevke/relay/self_address.h"

#include "tevke/common/ip.h"
#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/relay/curl_address.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tevke::relay {
namespace {

// The IPv4 address that the upstream client reads from a host written as a number: one
// to four parts separated by dots, each decimal, octal (leading 0) or hexadecimal (0x),
// the last part filling the remaining bytes (2130706433, 0x7f.1, 0177.0.0.1, 0). The
// client connects to that address and names it in its Host header in dotted form, so
// such a host must be judged as the address it stands for.
std::optional<IpAddress> numeric_ipv4(std::string_view host) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0, i = 0;
  while (true) {
    if (i >= host.size() || host[i] < '0' || host[i] > '9') return std::nullopt;
    int base = 10;
    if (host[i] == '0' && i + 1 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (host[i] == '0') {
      base = 8;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < host.size(); ++i, ++digits) {
      const char c = host[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      if (d >= base) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (base == 16 && digits == 0) return std::nullopt;
    parts[count++] = value;
    if (i == host.size()) break;
    if (host[i] != '.' || count == 4) return std::nullopt;
    ++i;
  }
  // The last part fills what the others leave: 32, 24, 16 or 8 bits.
  const int last_bits = 32 - 8 * static_cast<int>(count - 1);
  for (std::size_t k = 0; k + 1 < count; ++k)
    if (parts[k] > 0xFF) return std::nullopt;
  if (last_bits < 32 && parts[count - 1] >> last_bits) return std::nullopt;
  std::uint32_t address = static_cast<std::uint32_t>(parts[count - 1]);
  for (std::size_t k = 0; k + 1 < count; ++k) address |= static_cast<std::uint32_t>(parts[k]) << (24 - 8 * k);
  IpAddress ip;
  ip.bytes[0] = static_cast<std::uint8_t>(address >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(address >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(address >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(address);
  return ip;
}

// One reading of an address: host (lower-case), port (0 when none is written), scheme.
struct Reading {
  std::string host;
  int port;
  std::string scheme;
};

}  // namespace

bool internal_host(std::string_view host) {
  if (auto ip = parse_plain_ip(host)) return ip->is_loopback() || ip->is_unspecified();
  // A name that cannot be encoded for resolution is never looked up.
  if (!resolvable_name(host)) return false;
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    for (const auto& entry : resolver.resolve(std::string(host), "")) {
      if (auto ip = parse_plain_ip(entry.endpoint().address().to_string())) {
        if (ip->is_loopback() || ip->is_unspecified()) return true;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

bool is_self_url(std::string_view url, const std::set<std::string>& self_names, int listen_port, bool remote) {
  // Two readings of the address are judged, and either one makes it self: the plain
  // split, and libcurl's own reading, which is what the client will connect to (the
  // port as a number, 008080 being 8080; numeric and IPv6 forms normalised;
  // international names in the ASCII form it resolves).
  std::vector<Reading> readings;
  if (auto parts = split_url(url)) {
    std::optional<int> explicit_port;
    if (parts->port(explicit_port)) {
      // The upstream client decodes percent escapes in a host name before it connects
      // and names the host in its Host header (%6c%6fcalhost is localhost to it), so
      // the host is judged decoded.
      readings.push_back({ascii_lower(percent_decode(parts->hostname())), explicit_port.value_or(0), parts->scheme});
    }
  }
  if (auto address = curl_address(url)) readings.push_back({address->host, address->port, address->scheme});

  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Reading& r = readings[i];
    // Both readings usually agree; a name is then looked up once, as written.
    const bool same_host = i > 0 && r.host == readings[0].host;
    if (remote && !same_host && internal_host(r.host)) return true;
    // A final dot names the same host ("localhost." is localhost).
    std::string_view host = r.host;
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    const std::string name(host);
    if (remote && self_names.count(name)) return true;
    const int port = r.port != 0 ? r.port : (r.scheme == "https" ? 443 : 80);
    if (port != listen_port) continue;
    if (name.rfind("127.", 0) == 0 || self_names.count(name)) return true;
    auto ip = parse_plain_ip(name);
    if (!ip) ip = numeric_ipv4(name);
    if (ip && (ip->is_loopback() || ip->is_unspecified() || self_names.count(ip->to_string()))) return true;
  }
  return false;
}

}  // namespace tevke::relay
