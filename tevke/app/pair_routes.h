// The pairing API of the player's server: POST /api/pair/* mapped onto the hub.
#pragma once

#include "tevke/common/query.h"
#include "tevke/http/exchange.h"
#include "tevke/pairing/pair_hub.h"

#include <string>
#include <string_view>

namespace tevke::app {

// `path` begins with "/api/pair/" (compared exactly as sent); `body` is the request's
// whole body (at most PAIR_MAX_BODY bytes, checked by the router). start, poll and stop
// go to the hub; send and probe are forwarded to another installation's pairing
// listener (the peer's status, or 502 outside 200..599); any other path: 404.
void serve_pair_api(http::Exchange& exchange, std::string_view path, const QueryMap& query, const std::string& body,
                    pairing::PairHub& hub);

}  // namespace tevke::app
