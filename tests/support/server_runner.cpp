// Runs the player's server inside the test process.
#include "server_runner.h"

namespace tevke::test {

ServerRunner::ServerRunner(const app::ServerSettings& settings, const std::string& host, unsigned short port)
    : server_(app::PlayerServer::create(host, port, settings)) {
  loop_ = std::thread([s = server_] { s->run(0.05); });
}

ServerRunner::~ServerRunner() {
  server_->stop();
  loop_.join();
}

}  // namespace tevke::test
