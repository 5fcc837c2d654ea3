// The relay routes of the main server: /proxy and /probe (transfer code lands next).
#include "tevke/http/tevke_handler.h"

namespace tevke {

std::pair<std::optional<relay::UpstreamRequest>, std::string> TevkeHandler::upstream_request(
    const QueryMap& query, std::string_view, bool) const {
  return {std::nullopt, first_value(query, "url")};
}

std::string TevkeHandler::passthrough_query(const QueryMap&) const { return {}; }

void TevkeHandler::relay_http_error(const relay::HttpStatusError&) {}

void TevkeHandler::handle_proxy(const QueryMap&, bool) {
  Json obj;
  obj["error"] = "Geçersiz adres.";
  send_json(obj, 400, "Invalid URL");
}

void TevkeHandler::handle_probe(const QueryMap&) {
  Json obj;
  obj["ok"] = false;
  obj["error"] = "Geçersiz adres.";
  send_json(obj);
}

}  // namespace tevke
