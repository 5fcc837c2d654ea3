// The router of the player's server: for each request it builds the request context,
// applies the admission guards in a fixed order and hands the request to its route:
//
//   GET|HEAD /api/health        settings_routes.h  serve_health
//   GET|HEAD /api/settings      settings_routes.h  serve_settings
//   GET|HEAD /proxy             proxy_route.h      serve_proxy
//   GET|HEAD /probe             probe_route.h      serve_probe
//   GET|HEAD /nowplaying        nowplaying_route.h serve_nowplaying
//   GET|HEAD /api/guide         guide_route.h      serve_guide
//   GET|HEAD /transcode         transcode_route.h  serve_transcode
//   POST     /api/pair/*        pair_routes.h      serve_pair_api
//   OPTIONS  any                here               (204, Allow)
//   GET|HEAD anything else      http/static_files.h reply_static_file (the `web` folder)
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// The context of the request on `exchange`: its client, whether that client is another
// machine, and the server's time-outs.
RequestContext request_context(const http::Exchange& exchange, const PlayerServer& server);

// Answers the request on `exchange`; false for a method the server does not support.
bool route_request(http::Exchange& exchange, PlayerServer& server);

}  // namespace tevke::app
