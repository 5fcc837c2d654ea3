// The router of the player's server: context, guards in their order, dispatch.
#include "tevke/app/router.h"

#include "tevke/app/guide_route.h"
#include "tevke/app/pair_routes.h"
#include "tevke/app/nowplaying_route.h"
#include "tevke/app/probe_route.h"
#include "tevke/app/proxy_route.h"
#include "tevke/app/transcode_route.h"
#include "tevke/app/settings_routes.h"
#include "tevke/common/paths.h"
#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/http/guards.h"
#include "tevke/http/static_files.h"
#include "tevke/pairing/pair_hub.h"

namespace tevke::app {
namespace {

// Turns one parsed request into one reply. The method picks the handler; for reads and POSTs a
// RequestContext is built first, the Host header is checked before the path is looked at, and the
// origin checks then depend on what the path can do. A guard that fails replies and returns at
// once, so no route code runs after it. Reads that match no named path end at the static files.
constexpr std::string_view kForeignHost = "Bu adres üzerinden erişime izin verilmiyor.";
constexpr std::string_view kForeignSite = "Başka sitelerden gelen istekler engellendi.";
constexpr std::string_view kGetOnly = "Yalnızca GET desteklenir.";
constexpr std::string_view kTooLarge = "Veri çok büyük.";

// Both origin checks take their headers from here, so they judge the same three values.
http::OriginHeaders origin_headers(const http::Exchange& ex) {
  return {ex.head().find("Host"), ex.head().find("Origin"), ex.head().find("Sec-Fetch-Site")};
}

// A request without a Host header is passed on as an empty name, so http::host_allowed decides
// that case too.
bool host_allowed(const http::Exchange& ex, const PlayerServer& server) {
  const std::string* host = ex.head().find("Host");
  return http::host_allowed(server.allowed_hosts(), host ? *host : std::string());
}

bool same_origin(const http::Exchange& ex) { return http::same_origin(origin_headers(ex)); }

bool proven_origin(const http::Exchange& ex, const RequestContext& ctx) {
  return http::proven_origin(!ctx.remote, origin_headers(ex));
}

void route_read(http::Exchange& ex, const RequestContext& ctx, PlayerServer& server, bool head) {
  if (!host_allowed(ex, server)) return ex.reply_text(403, kForeignHost);
  const auto target = http::split_target(ex.head().target);
  const QueryMap query = parse_query(target.query);

  if (target.path == "/api/health") return serve_health(ex, server);
  if (target.path == "/api/settings") {
    if (!same_origin(ex)) return ex.reply_text(403, kForeignSite);
    const std::string& value = first_value(query, "insecure");
    // Only "0" and "1" make serve_settings change the switch, so only they need the stronger
    // proof; insecure=2, or no value, merely reads the record. Keep this test in step with the one
    // there, or a change could get by on the same-origin check alone.
    if ((value == "0" || value == "1") && !proven_origin(ex, ctx)) return ex.reply_text(403, kForeignSite);
    return serve_settings(ex, query, server);
  }
  if (target.path == "/api/guide") {
    if (!same_origin(ex)) return ex.reply_text(403, kForeignSite);
    return serve_guide(ex, ctx, query, server);
  }
  if (target.path == "/proxy" || target.path == "/probe" || target.path == "/transcode" ||
      target.path == "/nowplaying") {
    if (!same_origin(ex)) return ex.reply_text(403, kForeignSite);
    if (target.path == "/probe") return serve_probe(ex, ctx, query, server);
    if (target.path == "/nowplaying") return serve_nowplaying(ex, ctx, query, server);
    // The two streaming routes are told about HEAD because their GET opens a source and takes over
    // a stream; serve_transcode, for one, answers a HEAD before doing either.
    if (target.path == "/transcode") return serve_transcode(ex, ctx, query, server, head);
    return serve_proxy(ex, ctx, query, server, head);
  }
  // An unknown /api path also lands here and is looked up as a file, with only the host check
  // behind it.
  http::reply_static_file(ex, web_root(), target.path);
}

void route_post(http::Exchange& ex, const RequestContext& ctx, PlayerServer& server) {
  if (!host_allowed(ex, server)) return ex.reply_text(403, kForeignHost);
  const auto target = http::split_target(ex.head().target);
  if (!target.path.starts_with("/api/pair/")) return ex.reply_text(405, kGetOnly);
  // Refusing here, ahead of the length and the body, means a foreign POST costs no read.
  if (!same_origin(ex) || !proven_origin(ex, ctx)) return ex.reply_text(403, kForeignSite);
  long long length = 0;
  const std::string* header = ex.head().find("Content-Length");
  // A missing or unparsable length counts as no body, and serve_pair_api then receives an empty
  // string.
  if (!header || !parse_whole_number(*header, length)) length = 0;
  // Must precede the cast to size_t below, which would turn -1 into a huge count. A length equal
  // to PAIR_MAX_BODY still passes; one byte more gets 413.
  if (length < 0 || length > static_cast<long long>(pairing::PAIR_MAX_BODY)) {
    Json obj;
    obj["ok"] = false;
    obj["error"] = kTooLarge;
    return ex.reply_json(obj, 413);
  }
  // The whole body within the request time-out, as the head: a client that trickles its
  // body a byte at a time cannot hold the thread. A time-out ends the exchange with a
  // log note.
  std::string body;
  if (length > 0) body = ex.connection().read_body(static_cast<std::size_t>(length), ctx.body_deadline());
  serve_pair_api(ex, target.path, parse_query(target.query), body, server.pair_hub());
}

// Needs neither context nor guards, since the reply is the same for every path.
void reply_options(http::Exchange& ex) {
  ex.start_reply(204);
  ex.add_header("Allow", "GET, HEAD, OPTIONS");
  ex.add_header("Content-Length", "0");
  ex.end_headers();
}

}  // namespace

RequestContext request_context(const http::Exchange& exchange, const PlayerServer& server) {
  RequestContext ctx;
  ctx.client_address = exchange.connection().client_address();
  ctx.remote = !http::client_local(ctx.client_address);
  ctx.request_timeout = server.request_timeout();
  ctx.upstream_timeout = server.upstream_timeout();
  return ctx;
}

bool route_request(http::Exchange& exchange, PlayerServer& server) {
  const std::string& method = exchange.head().method;
  if (method == "GET" || method == "HEAD") {
    route_read(exchange, request_context(exchange, server), server, method == "HEAD");
  } else if (method == "POST") {
    route_post(exchange, request_context(exchange, server), server);
  } else if (method == "OPTIONS") {
    reply_options(exchange);
  } else {
    // No reply has been started at this point, so the caller can still send its own.
    return false;
  }
  return true;
}

}  // namespace tevke::app
