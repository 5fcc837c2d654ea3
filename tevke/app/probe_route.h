// The /probe route: tells the player what a source serves.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// GET|HEAD /probe?url=...[&ua=&ref=&origin=], after the router's guards. Always 200 with
// a JSON object: {ok: true, status, contentType, finalUrl, kind} from the source's head
// and the first bytes of its body, or {ok: false, ...} with the refusal, the source's
// error status or the classified failure. Waits at most 12 s (or the server's shorter
// time-out) for each step; registers nothing.
void serve_probe(http::Exchange& exchange, const RequestContext& ctx, const QueryMap& query,
                 const PlayerServer& server);

}  // namespace tevke::app
