// The pairing API of the main server: POST /api/pair/* onto the hub.
#include "tevke/http/tevke_handler.h"

namespace tevke {

void TevkeHandler::handle_pair(const std::string& path, const QueryMap&, const std::string&) {
  if (path == "/api/pair/stop") return send_json(server_->pair.stop());
  Json obj;
  obj["ok"] = false;
  obj["error"] = "Bilinmeyen istek.";
  send_json(obj, 404);
}

}  // namespace tevke
