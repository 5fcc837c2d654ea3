// Request admission guards as pure functions.
#include "tevke/http/guards.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"

#include <algorithm>

namespace tevke::http {
namespace {

// A header that was not sent (null) and one sent empty count alike as absent.
bool present(const std::string* v) { return v && !v->empty(); }

}  // namespace

std::string host_header_name(std::string_view host_header) {
  std::string value = ascii_lower(trim_ascii(host_header));
  // "[x:y]:80" gives "x:y", without brackets or port. When the closing bracket is missing, the
  // rest is taken whole.
  if (!value.empty() && value.front() == '[') {
    const auto rb = value.find(']');
    return value.substr(1, rb == std::string::npos ? std::string::npos : rb - 1);
  }
  // Exactly one colon marks a port: "TV:8080" gives "tv". More colons mean a bare IPv6 address,
  // which is kept whole.
  if (std::count(value.begin(), value.end(), ':') == 1) return value.substr(0, value.find(':'));
  return value;
}

bool is_ip_literal(std::string_view name) { return parse_ipv4(name) || parse_ipv6(name); }

bool host_is_ip(std::string_view host_header) {
  std::string_view h = trim_ascii(host_header);
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return !h.empty() && is_ip_literal(h);
}

bool host_allowed(const std::set<std::string>& allowed_hosts, std::string_view host_header) {
  const std::string name = host_header_name(host_header);
  // The name is already lower case, so the set's entries must be too. An IP literal passes
  // whatever the set holds.
  return allowed_hosts.count(name) > 0 || is_ip_literal(name);
}

bool client_local(std::string_view client_address) {
  auto ip = parse_plain_ip(client_address);
  // Text that does not parse, such as an empty address, counts as not local.
  return ip && ip->is_loopback();
}

std::optional<std::string> origin_authority(std::string_view origin) {
  auto url = split_url(origin);
  if (!url) return std::nullopt;
  // The port stays in, so the same host on another port is another origin.
  return ascii_lower(url->authority);
}

// Refuses only on contradiction: a request with neither header passes.
bool same_origin(const OriginHeaders& h) {
  if (present(h.sec_fetch_site) && *h.sec_fetch_site != "same-origin" && *h.sec_fetch_site != "none") return false;
  if (present(h.origin) && *h.origin != "null") {
    auto authority = origin_authority(*h.origin);
    if (!authority) return false;  // an Origin that cannot be split is no proof of anything
    const std::string host = h.host ? ascii_lower(*h.host) : std::string();
    if (*authority != host) return false;
  }
  return true;
}

// The stricter counterpart of same_origin: missing headers give false, and "none" is not enough.
bool proven_origin(bool client_is_local, const OriginHeaders& h) {
  if (client_is_local) return true;
  if (h.sec_fetch_site && *h.sec_fetch_site == "same-origin") return true;
  if (present(h.origin) && *h.origin != "null" && present(h.host)) {
    auto authority = origin_authority(*h.origin);
    return authority && *authority == ascii_lower(*h.host);
  }
  return false;
}

}  // namespace tevke::http
