// The pairing API of the main server: POST /api/pair/* mapped onto the hub.
#include "tevke/http/tevke_handler.h"

#include "tevke/common/utf8.h"

namespace tevke {

void TevkeHandler::handle_pair(const std::string& path, const QueryMap& query, const std::string& body) {
  pairing::PairHub& hub = server_->pair;
  const std::string text = utf8_lossy(body);
  if (path == "/api/pair/start") {
    return send_json(hub.start(first_value(query, "name"), first_value(query, "kind"), text));
  }
  if (path == "/api/pair/poll") {
    return send_json(hub.poll(text.empty() ? std::nullopt : std::optional<std::string>(text)));
  }
  if (path == "/api/pair/stop") return send_json(hub.stop());
  Json obj;
  obj["ok"] = false;
  obj["error"] = "Bilinmeyen istek.";
  send_json(obj, 404);
}

}  // namespace tevke
