// Runs a TevkeServer inside the test process.
#include "server_runner.h"

namespace tevke::test {

ServerRunner::ServerRunner(const ServerSettings& settings, const std::string& host, unsigned short port)
    : server_(TevkeServer::create(host, port, settings)) {
  loop_ = std::thread([s = server_] { s->serve_forever(0.05); });
}

ServerRunner::~ServerRunner() {
  server_->shutdown();
  loop_.join();
  server_->pair.stop();
  server_->server_close();
}

}  // namespace tevke::test
