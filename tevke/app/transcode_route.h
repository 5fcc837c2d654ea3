// The /transcode route: a source converted on the fly into what the browser decodes.
#pragma once

#include "tevke/app/player_server.h"
#include "tevke/app/request_context.h"
#include "tevke/common/query.h"
#include "tevke/http/exchange.h"

namespace tevke::app {

// GET|HEAD /transcode?url=...[&ua=&ref=&origin=][&to=mp4][&start=SECONDS], after the
// router's guards (those of /proxy). A GET converts the source (tevke/transcode) into a
// live MPEG-TS stream with H.264 and AAC, fetching every address of it like /proxy; with
// "to=mp4" into fragmented MP4 on the source's own timeline for a film, with the headers
// "X-Tevke-Duration" (seconds, when the source has a length) and "X-Tevke-Codecs" (RFC
// 6381 names); "start" begins at the key frame at or before that second. A HEAD answers
// the headers without touching the source. A refused address: 400 "Invalid URL"; a
// "to" other than "ts" or "mp4": 400 "Invalid Form"; a "start" that is not a number of
// seconds: 400 "Invalid Start". Failures before the
// first byte are /proxy's (a source's error status relayed, the classified failure);
// a source that is not media: 415 "Not Media"; all of the server's conversion places
// taken: 503 "Conversions Busy". A GET takes the address over in the stream registry
// like /proxy, and the conversion stops at once when the player leaves.
void serve_transcode(http::Exchange& exchange, const RequestContext& ctx, const QueryMap& query, PlayerServer& server,
                     bool head);

}  // namespace tevke::app
