// The machine's private IPv4 addresses for a pairing session, best first, and the Linux
// interface list that is one of their sources.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevke::pairing {

// Interface-name prefixes that never count (compared with the lower-cased name):
// container bridges and their cable ends, virtual-machine networks, VPN and tunnel
// interfaces, and loopback.
inline constexpr std::array<std::string_view, 13> VIRTUAL_IFACES = {
    "docker", "br-", "veth", "virbr", "vmnet", "vbox", "tun",
    "tap",    "wg",  "zt",   "tailscale", "utun", "lo"};

// One entry of the interface list: the interface's name and its IPv4 address text.
using InterfaceEntry = std::pair<std::string, std::string>;

// The IPv4 interfaces as the kernel's SIOCGIFCONF request lists them, in its order.
// Empty on systems other than Linux and on any failure (a failure part-way gives an
// empty list too). Never throws.
std::vector<InterfaceEntry> linux_interfaces();

// The machine's host name resolved for IPv4 only, in the resolver's order; empty when
// the name cannot be read or resolved. May wait on the system's resolver. Never throws.
std::vector<std::string> host_name_addresses();

// The private IPv4 addresses at which this machine may be reached, best first, without
// repeats: `fixed` (when private) first, then the LAN address, the interfaces whose names
// are not virtual, and the host name's addresses. Absent or empty `fixed` means none; a
// `fixed` that is not private is ignored. Queries the system afresh on every call, takes
// no lock, never throws; an empty list means no local network.
std::vector<std::string> pair_addresses(const std::optional<std::string>& fixed);

// The pure ordering behind pair_addresses, given what each source found.
std::vector<std::string> merge_pair_addresses(const std::optional<std::string>& fixed,
                                              const std::optional<std::string>& lan,
                                              const std::vector<InterfaceEntry>& interfaces,
                                              const std::vector<std::string>& resolved);

// True when an interface name (any case) begins with one of VIRTUAL_IFACES.
bool is_virtual_interface(std::string_view name);

}  // namespace tevke::pairing
