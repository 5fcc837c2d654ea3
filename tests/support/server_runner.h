// Runs the player's server inside the test process: bound on a free port, accept loop on a
// thread, stopped and closed when the runner goes.
#pragma once

#include "tevke/app/player_server.h"

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace tevke::test {

class ServerRunner {
 public:
  explicit ServerRunner(const app::ServerSettings& settings = {}, const std::string& host = "127.0.0.1",
                        unsigned short port = 0);
  ~ServerRunner();
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  int port() const { return server_->port(); }
  app::PlayerServer& server() { return *server_; }

 private:
  std::shared_ptr<app::PlayerServer> server_;
  std::thread loop_;
};

// The default settings with an upstream time-out of `seconds`.
inline app::ServerSettings with_timeout(double seconds) {
  app::ServerSettings settings;
  settings.timeout = seconds;
  return settings;
}

// The number of streams the server's registry holds now.
inline std::size_t registry_size(app::PlayerServer& server) { return server.streams().size(); }

}  // namespace tevke::test
