// Requests to another installation's LAN pairing listener on the application's behalf:
// which peer addresses may be reached, and the exchange itself (no proxy, no redirect,
// bounded bodies, every failure turned into a status and a Turkish message).
#pragma once

#include "tevke/common/json.h"
#include "tevke/relay/upstream_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tevke::pairing {

// Time-out of connecting to a peer and of each wait on it, seconds.
inline constexpr double PEER_TIMEOUT = 12.0;
// The most bytes of a refused (non-2xx) reply that are read.
inline constexpr std::size_t PEER_REFUSAL_LIMIT = 65536;

struct LanTarget {
  std::string address;
  int port = 0;
};

// "a.b.c.d:port" (blanks around allowed) naming a private IPv4 address (no part above
// 255, no leading zeros) and a port 1..65535; none otherwise.
std::optional<LanTarget> lan_target(std::string_view value);

// The client of the exchanges: no proxy, never follows a redirect (a 3xx is handled
// like any reply that is not 2xx), no self-address refusal (a peer may be this
// machine's own listener).
relay::ClientOptions peer_client_options();

// Sends GET (no body) or POST (a body, an empty one included) of `path` to the peer and
// gives (status, object): the peer's status and JSON object, or 502 with the time-out,
// unreachable, too-large or not-a-peer message. `timeout` is PEER_TIMEOUT except in tests.
std::pair<int, Json> forward_to(const relay::UpstreamClient& client, const LanTarget& target, std::string_view path,
                                const std::optional<std::string>& body, double timeout = PEER_TIMEOUT);

// lan_target of `target`, then forward_to; an unusable target gives 400 with the address
// message and sends nothing.
std::pair<int, Json> forward(const relay::UpstreamClient& client, std::string_view target, std::string_view path,
                             const std::optional<std::string>& body, double timeout = PEER_TIMEOUT);

// The peer query of a send: ("t", token) then ("c", code), empty values left out, in form
// encoding (UTF-8 percent-coding, a blank as "+").
std::string push_query(std::string_view token, std::string_view code);

}  // namespace tevke::pairing
