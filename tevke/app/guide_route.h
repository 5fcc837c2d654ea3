// The /api/guide route: programme guides read by the server, answered for the channels and
// the time window the player shows.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// GET|HEAD /api/guide?src=GUIDE[&src=...]&ch=TVG-ID|NAME|...[&ch=...][&from=MS&to=MS]
// [&refresh=1][&desc=0], after the router's guards. Each `src` (one to eight, in order of
// precedence) is read through the server's upstream client under the relay's rules (the
// address refused as /proxy refuses it) into the server's guide store, or taken from it
// while fresh; `refresh=1` reads again. `from`/`to` default to the last hour and the next
// six; the window is at most 15 days; at most 1000 channels are answered. 200 with
// guide::guide_window's object; 400 without a usable number of guides.
void serve_guide(http::Exchange& exchange, const RequestContext& ctx, const QueryMap& query, PlayerServer& server);

}  // namespace tevke::app
