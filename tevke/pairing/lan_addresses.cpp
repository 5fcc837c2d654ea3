// Gathering the machine's private IPv4 addresses for pairing, from four sources.
#include "tevke/pairing/lan_addresses.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"

#include <algorithm>
#include <cstring>

#ifdef __linux__
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#endif

namespace tevke::pairing {
namespace {

// The interface list buffer; records beyond it are not seen.
constexpr std::size_t IFCONF_BUFFER = 8192;

// The name bytes of a record, cut at the first zero byte; bytes outside ASCII become
// U+FFFD, as a strict ASCII decoding with replacement would give.
std::string record_name(const unsigned char* rec) {
  std::string name;
  // The name field is 16 bytes wide, and the bound stops the loop even if no zero byte is found in
  // it.
  for (int i = 0; i < 16 && rec[i] != 0; ++i) {
    if (rec[i] < 0x80) name += static_cast<char>(rec[i]);
    else name += "\xEF\xBF\xBD";
  }
  return name;
}

}  // namespace

bool is_virtual_interface(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // Matching is by prefix, not whole name: "Docker0" and "lo" are virtual, "eth0" is not, and any
  // other name starting with "lo" is left out as well.
  return std::any_of(VIRTUAL_IFACES.begin(), VIRTUAL_IFACES.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::vector<InterfaceEntry> linux_interfaces() {
#ifdef __linux__
  // The record is the system's ifreq: 40 bytes with 8-byte pointers, 32 with 4-byte ones.
  constexpr std::size_t record = sizeof(void*) == 8 ? 40 : 32;
  // The loop below steps by this size and reads fixed offsets, so a different layout must stop the
  // build rather than yield wrong addresses.
  static_assert(sizeof(struct ifreq) == record, "unexpected ifreq layout");
  // The socket is only a handle for the ioctl; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  std::vector<InterfaceEntry> out;
  bool ok = false;
  try {
    std::vector<unsigned char> buf(IFCONF_BUFFER, 0);
    struct ifconf ifc {};
    ifc.ifc_len = static_cast<int>(buf.size());
    ifc.ifc_buf = reinterpret_cast<char*>(buf.data());
    if (::ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
      // ifc_len held the buffer's capacity before the call and holds the bytes filled in after it.
      // A negative value is raised to 0 first, as the cast would make it huge.
      const std::size_t n = static_cast<std::size_t>(std::max(ifc.ifc_len, 0));
      // Only whole records are read: with 40-byte records, a length of 80 gives offsets 0 and 40,
      // and the full 8192 bytes hold at most 204.
      for (std::size_t i = 0; i + record <= n && i + record <= buf.size(); i += record) {
        const unsigned char* rec = buf.data() + i;
        const std::string addr = std::to_string(rec[20]) + "." + std::to_string(rec[21]) + "." +
                                 std::to_string(rec[22]) + "." + std::to_string(rec[23]);
        out.emplace_back(record_name(rec), addr);
      }
      ok = true;
    }
  } catch (...) {
    ok = false;
  }
  ::close(fd);
  if (!ok) return {};
  return out;
#else
  return {};
#endif
}

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> out;
  try {
    char name[256] = {};
    // The last byte stays zero because it is never offered to gethostname, so even a cut name is
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return out;
    addrinfo hints{};
    // With no socket type given, the resolver may list one address several times;
    // merge_pair_addresses drops the repeats.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (const addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET || !p->ai_addr) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<std::string> merge_pair_addresses(const std::optional<std::string>& fixed,
                                              const std::optional<std::string>& lan,
                                              const std::vector<InterfaceEntry>& interfaces,
                                              const std::vector<std::string>& resolved) {
  std::vector<std::string> list;
  // Every source passes through here, so absent, empty, non-private and repeated addresses are
  // dropped in one place, and the first source to name an address fixes its position.
  auto add = [&list](const std::optional<std::string>& ip, bool front = false) {
    if (!ip || ip->empty() || !is_private_v4(*ip)) return;
    if (std::find(list.begin(), list.end(), *ip) != list.end()) return;
    if (front) list.insert(list.begin(), *ip);
    else list.push_back(*ip);
  };
  if (fixed) add(fixed, true);
  add(lan);
  for (const auto& [name, addr] : interfaces) {
    if (is_virtual_interface(name)) continue;
    add(addr);
  }
  for (const auto& addr : resolved) add(addr);
  return list;
}

std::vector<std::string> pair_addresses(const std::optional<std::string>& fixed) {
  const auto lan = lan_address();
  const auto interfaces = linux_interfaces();
  return merge_pair_addresses(fixed, lan, interfaces, host_name_addresses());
}

}  // namespace tevke::pairing
