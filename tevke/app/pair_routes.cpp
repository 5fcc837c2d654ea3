// The pairing API of the player's server.
#include "tevke/app/pair_routes.h"

#include "tevke/common/utf8.h"
#include "tevke/pairing/forward.h"

namespace tevke::app {

// Maps each exact path to one hub call and replies with the JSON it returns. Start and poll get
// the body as repaired UTF-8 text, while send hands over the bytes as they came. A path that
// matches nothing falls through to the 404 at the end.
void serve_pair_api(http::Exchange& exchange, std::string_view path, const QueryMap& query, const std::string& body,
                    pairing::PairHub& hub) {
  const std::string text = utf8_lossy(body);
  if (path == "/api/pair/start") {
    return exchange.reply_json(hub.start(first_value(query, "name"), first_value(query, "kind"), text));
  }
  if (path == "/api/pair/poll") {
    // An empty body reaches the hub as no value, which is distinct from an empty string.
    return exchange.reply_json(hub.poll(text.empty() ? std::nullopt : std::optional<std::string>(text)));
  }
  if (path == "/api/pair/stop") return exchange.reply_json(hub.stop());
  if (path == "/api/pair/send" || path == "/api/pair/probe") {
    std::pair<int, Json> result;
    if (path == "/api/pair/send") {
      const std::string query_text = pairing::push_query(first_value(query, "t"), first_value(query, "c"));
      const std::string peer_path = query_text.empty() ? "/pair/push" : "/pair/push?" + query_text;
      result = hub.forward(first_value(query, "to"), peer_path, body);
    } else {
      result = hub.forward(first_value(query, "to"), "/pair/info", std::nullopt);
    }
    // A result of 0 or 101 is answered as 502, while 404 passes through; the JSON is sent either
    // way.
    const int status = (result.first >= 200 && result.first <= 599) ? result.first : 502;
    return exchange.reply_json(result.second, status);
  }
  Json obj;
  obj["ok"] = false;
  obj["error"] = "Bilinmeyen istek.";
  exchange.reply_json(obj, 404);
}

}  // namespace tevke::app
