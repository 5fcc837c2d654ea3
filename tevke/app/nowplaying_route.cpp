// The /nowplaying route: one short listen to a station for its current title.
#include "tevke/app/nowplaying_route.h"

#include "tevke/app/source_answer.h"
#include "tevke/common/text.h"
#include "tevke/relay/icy_metadata.h"

#include <algorithm>
#include <chrono>

namespace tevke::app {
namespace {

constexpr double WAIT_MAX = 10.0;
// Stations put a title block every 8–64 KiB of sound, the title mostly in the first;
// past three blocks a station that has said nothing has no title to say.
constexpr std::size_t BLOCKS = 3;
constexpr std::size_t INTERVAL_MAX = 1 << 20;

}  // namespace

void serve_nowplaying(http::Exchange& ex, const RequestContext& ctx, const QueryMap& query,
                      const PlayerServer& server) {
  auto request = server.upstream_request(query, "GET", false, nullptr, ctx.remote);
  Json obj;
  if (!request) {
    obj["ok"] = false;
    obj["error"] = "Geçersiz adres.";
    return ex.reply_json(obj);
  }
  request->headers.emplace_back("Icy-MetaData", "1");

  OpenedSource opened = open_for_answer(*server.upstream_client(), *request,
                                        ctx.upstream(std::min(ctx.upstream_timeout, WAIT_MAX)));
  if (!opened.response) return ex.reply_json(opened.failure);
  const std::shared_ptr<relay::UpstreamResponse>& response = opened.response;

  obj["ok"] = true;
  obj["title"] = "";
  long long interval = 0;
  const bool titles = parse_whole_number(response->header("icy-metaint"), interval) && interval > 0 &&
                      interval <= static_cast<long long>(INTERVAL_MAX);
  obj["titles"] = titles;
  if (titles) {
    relay::IcyMetadataReader reader(static_cast<std::size_t>(interval));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT_MAX);
    char buf[16384];
    try {
      while (reader.blocks() < BLOCKS && std::chrono::steady_clock::now() < deadline) {
        const std::size_t n = response->read_some(buf, sizeof buf);
        if (n == 0) break;
        if (reader.feed(std::string_view(buf, n))) {
          obj["title"] = reader.title();
          break;
        }
      }
    } catch (const relay::UpstreamError&) {
      // a station that broke off before a title has none to give now
    }
  }
  response->close();
  ex.reply_json(obj);
}

}  // namespace tevke::app
