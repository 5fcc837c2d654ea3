// The self-address test.
#include "tevke/relay/self_address.h"

#include "tevke/common/ip.h"
#include "tevke/common/url.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tevke::relay {

bool internal_host(std::string_view host) {
  if (auto ip = parse_plain_ip(host)) return ip->is_loopback() || ip->is_unspecified();
  if (host.empty()) return false;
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
  auto parts = split_url(url);
  if (!parts) return false;
  std::optional<int> explicit_port;
  if (!parts->port(explicit_port)) return false;
  const int port = (explicit_port && *explicit_port != 0) ? *explicit_port : (parts->scheme == "https" ? 443 : 80);
  const std::string host = parts->hostname();

  if (remote && (self_names.count(host) || internal_host(host))) return true;
  if (port != listen_port) return false;
  if (host.rfind("127.", 0) == 0 || self_names.count(host)) return true;
  auto ip = parse_plain_ip(host);
  return ip && (ip->is_loopback() || ip->is_unspecified() || self_names.count(ip->to_string()));
}

}  // namespace tevke::relay
