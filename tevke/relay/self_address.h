// The self-address test: whether an address leads back into this server or, for a
// request from the network, into this machine.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tevke::relay {

// True when a host name or address means the machine itself (loopback or unspecified).
// Names are resolved with the system resolver (all families); a failure gives false, and
// a name that cannot be encoded for resolution (resolvable_name) is not looked up.
bool internal_host(std::string_view host);

// `self_names`: lower-case names and addresses that mean this server; `listen_port`: the
// server's bound port; `remote`: the request comes from another machine. For local
// requests only the server's own port is protected (names and literal addresses, no
// resolution); for remote ones every port of loopback, unspecified and own names, with
// resolution. The address is judged both as split literally and as libcurl reads it
// (curl_address: the port by its number, percent escapes decoded, numeric, IPv6 and
// international forms normalised), a final dot of the host dropped; either reading
// makes it self. An address that neither reading can take is not self.
bool is_self_url(std::string_view url, const std::set<std::string>& self_names, int listen_port, bool remote);

}  // namespace tevke::relay
