// The LAN pairing listener: a small HTTP server, open only while a pairing session is,
// that serves the pairing page, the session's public facts and the push address to the
// devices of the local network.
#pragma once

#include "tevke/common/json.h"
#include "tevke/http/exchange.h"
#include "tevke/http/listener.h"
#include "tevke/pairing/pair_hub.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

namespace tevke::pairing {

inline constexpr int PAIR_MAX_CONN = 8;  // connections served at the same time

// Whether a push body is acceptable: strict UTF-8 without a byte-order mark, JSON text of
// an object whose last `tevke` member is the number 1 (1, 1.0 and 1e0 alike; the boolean
// true and the text "1" are not numbers). The document is checked without being built.
bool push_body_acceptable(std::string_view body);

// Whether a client address may be served: a private IPv4 address (is_private_v4) or
// anything beginning with "127.".
bool client_admissible(std::string_view ip);

// Owned through std::shared_ptr (use create); the hub holds the running listener, each
// connection thread holds it while it serves. Thread safety: as http::Listener; `slots` is a
// semaphore, everything else is fixed after construction.
class PairLanServer : public http::Listener {
 public:
  // Binds and listens on `host`:`port`; a failure throws std::system_error with the
  // system's error number. `io_timeout` bounds each read and write of a connection,
  // `deadline` the whole connection.
  PairLanServer(const std::string& host, unsigned short port, std::shared_ptr<HubCore> hub,
                std::chrono::milliseconds io_timeout = PAIR_IO_TIMEOUT,
                std::chrono::milliseconds deadline = PAIR_CONN_DEADLINE);
  static std::shared_ptr<PairLanServer> create(const std::string& host, unsigned short port,
                                               std::shared_ptr<HubCore> hub,
                                               std::chrono::milliseconds io_timeout = PAIR_IO_TIMEOUT,
                                               std::chrono::milliseconds deadline = PAIR_CONN_DEADLINE);

  HubCore& hub() const { return *hub_; }
  std::chrono::milliseconds io_timeout() const { return io_timeout_; }
  std::chrono::milliseconds deadline() const { return deadline_; }

 protected:
  // Admits clients from the private IPv4 networks and 127.0.0.0/8 while a connection slot
  // is free (taken without waiting); everyone else is closed without a reply.
  bool admit(const http::Connection& conn) override;
  // Returns the connection's slot at once when its thread cannot start.
  void start_connection(std::shared_ptr<http::Connection> conn) override;
  // Serves and closes the connection, then returns its slot, exactly once.
  void run_connection(std::shared_ptr<http::Connection> conn) override;
  void serve(const std::shared_ptr<http::Connection>& conn) override;
  // Ends a session that nobody asks about: when the hub has no live session and still
  // holds this listener, a background thread ends it and closes the listener.
  void after_poll() override;

 private:
  std::shared_ptr<HubCore> hub_;
  std::counting_semaphore<PAIR_MAX_CONN> slots_{PAIR_MAX_CONN};
  const std::chrono::milliseconds io_timeout_;
  const std::chrono::milliseconds deadline_;
  std::atomic<bool> ending_{false};  // an end_idle_listener thread is under way
};

// Serves the one request of a LAN connection. Lives on the connection's thread.
class PairLanHandler {
 public:
  PairLanHandler(std::shared_ptr<http::Connection> conn, PairLanServer& server);
  ~PairLanHandler();
  PairLanHandler(const PairLanHandler&) = delete;
  PairLanHandler& operator=(const PairLanHandler&) = delete;

  // Sets the read and write time-outs and starts the deadline timer, answers the
  // request, then cancels the timer whatever happened.
  void serve();

 private:
  class Deadline;
  // Shuts the connection down in both directions (the deadline's action; a failure is
  // ignored). Every read then sees the end and every write fails, so the handler ends.
  static void cut_connection(const std::shared_ptr<http::Connection>& conn);
  bool respond(http::Exchange& exchange);
  void answer_get(http::Exchange& exchange);
  void answer_push(http::Exchange& exchange);
  void reply_page(http::Exchange& exchange);

  std::shared_ptr<http::Connection> conn_;
  PairLanServer& server_;
  std::unique_ptr<Deadline> deadline_;
};

}  // namespace tevke::pairing
