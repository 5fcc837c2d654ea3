// The /proxy route: relays a source to the player.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"
#include "tevke/relay/upstream_client.h"

namespace tevke::app {

// GET|HEAD /proxy?url=...[&ua=&ref=&origin=&mode=raw&gunzip=1], after the router's
// guards. A refused address: 400 "Invalid URL". A GET takes the address over in the
// server's stream registry (an older stream of it is cut) and holds it while it relays.
// An HLS playlist (unless mode=raw) comes back whole and rewritten so that every link
// leads through /proxy again; anything else is streamed as it arrives, with the
// source's status, the headers that may pass and a corrected media type. Upstream
// failures before the head become the classified status and message (failure.h); a
// source's error status is relayed with a JSON message.
void serve_proxy(http::Exchange& exchange, const RequestContext& ctx, const QueryMap& query, PlayerServer& server,
                 bool head);

// Answers with a source's error status (also for /transcode): a little of its body is
// read and dropped, then the status (502 outside 100..599), the cleaned reason phrase and
// a JSON object with `error` and `status` go to the player.
void relay_http_error(http::Exchange& exchange, const relay::HttpStatusError& error);

}  // namespace tevke::app
