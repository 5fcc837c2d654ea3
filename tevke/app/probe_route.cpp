// The /probe route: what a source serves (status, type, final address, kind), read from
// the first bytes of its body.
#include "tevke/app/probe_route.h"

#include "tevke/common/utf8.h"
#include "tevke/relay/failure.h"
#include "tevke/relay/kind.h"

#include <algorithm>

namespace tevke::app {
namespace {

using relay::UpstreamError;
using relay::UpstreamFailure;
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
  const auto failure_object = [](const UpstreamFailure& failure) {
    const auto triple = relay::classify_error(failure);
    Json o;
    o["ok"] = false;
    o["status"] = triple.status;
    o["reason"] = triple.reason;
    o["error"] = triple.message;
    return o;
  };

  std::shared_ptr<UpstreamResponse> response;
  try {
    response = server.upstream_client()->open(*request, ctx.upstream(std::min(ctx.upstream_timeout, PROBE_TIMEOUT_MAX)));
  } catch (const relay::HttpStatusError& e) {
    const int code = e.response()->status();
    e.response()->close();
    obj["ok"] = false;
    obj["status"] = code;
    obj["error"] = relay::http_error_message(code);
    return ex.reply_json(obj);
  } catch (const UpstreamError& e) {
    return ex.reply_json(failure_object(e.failure()));
  }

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
