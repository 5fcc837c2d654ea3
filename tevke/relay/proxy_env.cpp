// Proxy choice from the environment (http_proxy, https_proxy, all_proxy, no_proxy).
#include "tevke/relay/proxy_env.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"

#include <cstdlib>
#include <optional>

namespace tevke::relay {
namespace {

// Picks a proxy by asking the given lookup for variables in order, then drops it again when the
// exemption list covers the host. proxy_for makes the choice and no_proxy_matches cuts the list
// into entries. The host is tried as an IP address once, and the outcome sends each entry to
// either the network comparison or the domain comparison.
std::optional<IpAddress> parse_literal(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  return parse_ipv6(text);
}

// Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const IpAddress& a, const IpAddress& b, int bits) {
  // Whole bytes come first, then the leading bits of the last one: 20 bits give the masks 0xFF,
  // 0xFF and 0xF0. With 0 bits nothing is compared and the result is true.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int take = bits >= 8 ? 8 : bits;
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool ip_entry_matches(const IpAddress& host, std::string_view entry) {
  int bits = host.v6 ? 128 : 32;
  const auto slash = entry.find('/');
  if (slash != std::string_view::npos) {
    long long n = 0;
    // A bit count above the host's own width is refused, so same_prefix stays within the 4 or 16
    // bytes of the address.
    if (!parse_whole_number(entry.substr(slash + 1), n) || n < 0 || n > bits) return false;
    bits = static_cast<int>(n);
    entry = entry.substr(0, slash);
  }
  // The brackets go after the bit count is cut off, so "[fd00::]/8" is read as fd00:: with 8 bits.
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  const auto net = parse_literal(entry);
  if (!net || net->v6 != host.v6) return false;
  return same_prefix(host, *net, bits);
}

bool name_entry_matches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return iequals_ascii(host, entry);
  if (host.size() > entry.size()) {
    // The dot required before the suffix keeps to whole labels: "example.com" covers a.example.com
    // but not badexample.com.
    return host[host.size() - entry.size() - 1] == '.' && iequals_ascii(host.substr(host.size() - entry.size()), entry);
  }
  return false;
}

const char* first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = env(name)) return value;
  }
  return nullptr;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (trim_ascii(no_proxy) == "*") return true;
  const auto ip = parse_literal(host);
  if (!ip && host.back() == '.') host.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    const auto end = no_proxy.find_first_of(", \t", pos);
    const std::string_view entry =
        no_proxy.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Adjacent separators, as in "a, b", yield empty entries, which are passed over.
    if (!entry.empty() && (ip ? ip_entry_matches(*ip, entry) : name_entry_matches(host, entry))) return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

std::string proxy_for(std::string_view url, const EnvLookup& env) {
  const auto split = split_url(url);
  if (!split || split->scheme.empty()) return {};
  const std::string host = split->hostname();
  if (host.empty()) return {};

  const std::string lower = split->scheme + "_proxy";
  const char* proxy = env(lower.c_str());
  if (!proxy && split->scheme != "http") {
    std::string upper = lower;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    proxy = env(upper.c_str());
  }
  // Only null moves the search on, so an empty https_proxy gives a direct connection even when
  // all_proxy is set.
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (!proxy || !*proxy) return {};

  // A no_proxy that is set but empty hides NO_PROXY and exempts nothing.
  const char* no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  if (no_proxy && no_proxy_matches(host, no_proxy)) return {};
  return proxy;
}

}  // namespace tevke::relay
