// The health and settings routes.
#include "tevke/app/settings_routes.h"

namespace tevke::app {

// Both routes reply with the server's health record; the settings route first applies an accepted
// switch value and leaves the origin checks to its caller.
void serve_health(http::Exchange& exchange, const PlayerServer& server) { exchange.reply_json(server.health()); }

void serve_settings(http::Exchange& exchange, const QueryMap& query, PlayerServer& server) {
  const std::string& value = first_value(query, "insecure");
  if (value == "0" || value == "1") server.set_insecure(value == "1");
  exchange.reply_json(server.health());
}

}  // namespace tevke::app
