// The /probe route: what a source serves (status, type, final address, kind), read from
// the first bytes of its body.
#include "tevke/app/probe_route.h"

#include "tevke/app/source_answer.h"
#include "tevke/common/utf8.h"
#include "tevke/relay/kind.h"

#include <algorithm>

namespace tevke::app {
namespace {

using relay::UpstreamError;
using relay::UpstreamResponse;

// The amount of a source's body that the probe looks at, and its longest wait.
constexpr std::size_t PROBE_BYTES = 2048;
constexpr double PROBE_TIMEOUT_MAX = 12.0;

}  // namespace

void serve_probe(http::Exchange& ex, const RequestContext& ctx, const QueryMap& query, const PlayerServer& server) {
  const auto request = server.upstream_request(query, "GET", false, nullptr, ctx.remote);
  const std::string& url = first_value(query, "url");
  Json obj;
  if (!request) {
    obj["ok"] = false;
    obj["error"] = "Geçersiz adres.";
    return ex.reply_json(obj);
  }
  OpenedSource opened = open_for_answer(*server.upstream_client(), *request,
                                        ctx.upstream(std::min(ctx.upstream_timeout, PROBE_TIMEOUT_MAX)));
  if (!opened.response) return ex.reply_json(opened.failure);
  const std::shared_ptr<UpstreamResponse>& response = opened.response;

  try {
    std::string data;
    char buf[PROBE_BYTES];
    while (data.size() < PROBE_BYTES) {
      const std::size_t n = response->read_some(buf, PROBE_BYTES);
      if (n == 0) break;
      data.append(buf, n);
      if (relay::looks_like_m3u(data)) break;
    }
    const std::string ctype = response->header("Content-Type");
    const std::string final_url = response->url().empty() ? url : response->url();
    obj["ok"] = true;
    obj["status"] = response->status();
    obj["contentType"] = utf8_lossy(ctype);
    obj["finalUrl"] = utf8_lossy(final_url);
    obj["kind"] = relay::detect_kind(data, ctype, final_url);
  } catch (const UpstreamError& e) {
    obj = failure_object(e.failure());
  }
  response->close();
  ex.reply_json(obj);
}

}  // namespace tevke::app
