// The LAN pairing listener: a small HTTP server, open only while a pairing session is,
// that serves the pairing page, the session's public facts and the push address to the
// devices of the local network.
#pragma once

#include "tevke/common/json.h"
#include "tevke/http/server.h"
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

// The rule against DNS rebinding: whether a `Host` header value names a machine by an IP
// address (IPv4 or IPv6, any address). A value with exactly one colon loses its port;
// square brackets at both ends are dropped.
bool host_is_ip(std::string_view host);

// Whether a client address may be served: a private IPv4 address (is_private_v4) or
// anything beginning with "127.".
bool client_admissible(std::string_view ip);

// Owned through std::shared_ptr (use create); the hub holds the running listener, each
// connection thread holds it while it serves. Thread safety: as HttpServer; `slots` is a
// semaphore, everything else is fixed after construction.
class PairLanServer : public http::HttpServer {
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
  bool verify_request(const http::Connection& conn) override;
  // Returns the connection's slot at once when its thread cannot start.
  void process_request(std::shared_ptr<http::Connection> conn) override;
  // Serves and closes the connection, then returns its slot, exactly once.
  void process_request_thread(std::shared_ptr<http::Connection> conn) override;
  void finish_request(const std::shared_ptr<http::Connection>& conn) override;
  // Ends a session that nobody asks about: when the hub has no live session and still
  // holds this listener, a background thread ends it and closes the listener.
  void service_actions() override;

 private:
  std::shared_ptr<HubCore> hub_;
  std::counting_semaphore<PAIR_MAX_CONN> slots_{PAIR_MAX_CONN};
  const std::chrono::milliseconds io_timeout_;
  const std::chrono::milliseconds deadline_;
  std::atomic<bool> ending_{false};  // an end_idle_listener thread is under way
};

// Serves the one request of a LAN connection. Lives on the connection's thread.
class PairLanHandler : public http::RequestHandler {
 public:
  PairLanHandler(std::shared_ptr<http::Connection> conn, PairLanServer& server);
  ~PairLanHandler() override;

  // setup, the request, finish (the deadline timer is cancelled whatever happened).
  void serve();

 protected:
  // Sets the read and write time-outs and starts the deadline timer.
  void setup();
  // Shuts the connection down in both directions (the deadline's action; a failure is
  // ignored). Every read then sees the end and every write fails, so the handler ends.
  static void _abort(const std::shared_ptr<http::Connection>& conn);
  // Cancels the deadline timer.
  void finish();
  // "[eşleştirme] " and the message on standard error, only when the hub is verbose.
  void log_message(const std::string& message) override;
  // A JSON reply with Content-Type, Content-Length and Cache-Control "no-store".
  void reply(int status, const Json& obj);
  bool ip_host() const;
  bool do_GET() override;
  bool do_POST() override;

 private:
  class Deadline;
  void send_page();

  PairLanServer& server_;
  std::unique_ptr<Deadline> deadline_;
};

}  // namespace tevke::pairing
