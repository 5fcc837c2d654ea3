// The health and settings routes: the server's record, and the certificate switch.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// GET|HEAD /api/health: 200 with the health record (the query is ignored).
void serve_health(http::Exchange& exchange, const PlayerServer& server);

// GET|HEAD /api/settings, after the router's guards (a change of `insecure` needs a
// proven origin, which the router has checked): `insecure` "1" or "0" switches
// certificate verification off or on; any other value changes nothing. Answers 200 with
// the health record as it stands afterwards.
void serve_settings(http::Exchange& exchange, const QueryMap& query, PlayerServer& server);

}  // namespace tevke::app
