// The /api/guide route: the query read, each guide taken from the store (read through the
// upstream client when missing or stale), the window answered.
#include "tevke/app/guide_route.h"

#include "tevke/common/text.h"
#include "tevke/guide/guide_query.h"

#include <algorithm>
#include <chrono>

namespace tevke::app {
namespace {

// Answers one guide request in a single pass: the number of `src` values is checked first, then
// each source becomes an upstream request that is looked up in the server's guide store, and the
// collected loads are cut to the asked channels and window. A refused address takes its place in
// the list as a failed load, so there is one entry per `src`, in the order given. The client is
// taken once, before the loop, so a switch of the certificate mode meanwhile does not change it
// for the later guides.
constexpr std::size_t MAX_GUIDES = 8;
constexpr std::size_t MAX_CHANNELS = 1000;
constexpr long long HOUR_MS = 3600LL * 1000;
constexpr long long MAX_WINDOW_MS = 15 * 24 * HOUR_MS;

// Text that does not parse gives the fallback, so a malformed bound never fails the request.
long long number_or(const QueryMap& query, std::string_view key, long long fallback) {
  long long value = 0;
  return parse_whole_number(first_value(query, key), value) ? value : fallback;
}

guide::WindowAsk window_ask(const QueryMap& query) {
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  guide::WindowAsk ask;
  const long long from = number_or(query, "from", now_ms - HOUR_MS);
  // An end before the start becomes the start, and one too far off is cut to 15 days after it.
  // With neither bound sent, the window runs from now - 1 h to now + 6 h.
  const long long to = std::clamp(number_or(query, "to", from + 7 * HOUR_MS), from, from + MAX_WINDOW_MS);
  // Milliseconds become whole seconds, the start rounded down and the end up, so that no part of
  // the window is lost: 1999 to 2001 ms becomes 1 to 3 s.
  ask.from = from / 1000;
  ask.to = (to + 999) / 1000;
  ask.with_desc = first_value(query, "desc") != "0";
  if (const auto it = query.find("ch"); it != query.end()) {
    for (const std::string& ch : it->second) {
      if (ask.channels.size() == MAX_CHANNELS) break;
      ask.channels.push_back(guide::parse_channel_ask(ch));
    }
  }
  return ask;
}

}  // namespace

void serve_guide(http::Exchange& ex, const RequestContext& ctx, const QueryMap& query, PlayerServer& server) {
  const auto sources = query.find("src");
  // Nine sources are refused outright, not cut to eight, whereas channels past their limit are
  // dropped silently.
  if (sources == query.end() || sources->second.empty() || sources->second.size() > MAX_GUIDES) {
    Json obj;
    obj["ok"] = false;
    obj["error"] = "Bir ile sekiz arasında rehber adresi gerekli.";
    return ex.reply_json(obj, 400);
  }
  const bool refresh = first_value(query, "refresh") == "1";
  const auto client = server.upstream_client();
  const relay::RequestOptions options = ctx.upstream();
  const guide::GuideStore::Open open = [&](const relay::UpstreamRequest& request) {
    return client->open(request, options);
  };
  std::vector<std::shared_ptr<const guide::GuideLoad>> guides;
  for (const std::string& src : sources->second) {
    QueryMap one;
    one["url"] = {src};
    // The builder sees a query holding only `url`, so no other parameter of the guide request can
    // shape the upstream one.
    const auto request = server.upstream_request(one, "GET", false, nullptr, ctx.remote);
    if (!request) {
      guides.push_back(guide::failed_load(src, "Geçersiz rehber adresi."));
      continue;
    }
    guides.push_back(server.guides().get(*request, open, refresh));
  }
  ex.reply_json(guide::guide_window(guides, window_ask(query)));
}

}  // namespace tevke::app
