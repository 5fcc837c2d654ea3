// Runs a TevkeServer inside the test process: bound on a free port, accept loop on a
// thread, stopped and closed when the runner goes.
#pragma once

#include "tevke/http/tevke_server.h"

#include <memory>
#include <string>
#include <thread>

namespace tevke::test {

class ServerRunner {
 public:
  explicit ServerRunner(const ServerSettings& settings = {}, const std::string& host = "127.0.0.1",
                        unsigned short port = 0);
  ~ServerRunner();
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  int port() const { return server_->server_port(); }
  TevkeServer& server() { return *server_; }

 private:
  std::shared_ptr<TevkeServer> server_;
  std::thread loop_;
};

}  // namespace tevke::test
