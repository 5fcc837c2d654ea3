// The /nowplaying route: the song a radio station is playing now, from its ICY titles.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// GET|HEAD /nowplaying?url=...[&ua=&ref=&origin=], after the router's guards (those of
// /probe). Opens the station like /probe, with "Icy-MetaData: 1" beside the channel's
// headers, and reads its sound until the first title block. Always 200 with a JSON
// object: {ok: true, titles, title} (titles: whether the station weaves titles into its
// sound at all; title "" when it does not, or none came within three blocks or 10 s),
// or {ok: false, error} with the refusal, the source's error
// status or the classified failure. Registers nothing, so the stream that plays is left
// alone; nothing of the sound is kept.
void serve_nowplaying(http::Exchange& exchange, const RequestContext& ctx, const QueryMap& query,
                      const PlayerServer& server);

}  // namespace tevke::app
