// The HTTP/1.0 server facility: an IPv4 listener, an accept loop that another thread can
// stop, per-connection admission, one detached thread per connection, and the base
// request handler with its reply and logging helpers. The main server and the pairing
// listener are both built on it.
#pragma once

#include "tevke/http/connection.h"
#include "tevke/http/request_head.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tevke::http {

// The standard reason phrase of a status code ("" for unknown codes).
std::string_view reason_phrase(int status);
// The current time in HTTP date form: "Thu, 17 Dec 2026 00:48:28 GMT".
std::string http_date();

// Owned through std::shared_ptr (create subclasses with std::make_shared): connection
// threads keep the server alive while they run. Thread safety: serve_forever runs on one
// thread; shutdown and server_close may be called from any other.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Resolves `host` (IPv4 only), sets address reuse (not on Windows), binds and listens.
  // A failure throws std::system_error carrying the system's error number; the socket is
  // closed again.
  HttpServer(const std::string& host, unsigned short port);
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until shutdown() is called, waking every `poll_interval` seconds
  // and calling service_actions() after every pass.
  void serve_forever(double poll_interval);
  // Asks the loop to stop and returns when it has ended; when it is not running, returns
  // at once and the next serve_forever ends at once.
  void shutdown();
  // Closes the listening socket.
  void server_close();

  // The address actually bound.
  const std::string& server_host() const { return bound_host_; }
  unsigned short server_port() const { return bound_port_; }

 protected:
  // Admission of an accepted connection, on the accept loop's thread; false closes it
  // at once without a reply.
  virtual bool verify_request(const Connection& conn);
  // Hands an admitted connection to a new background thread; throws when none starts.
  virtual void process_request(std::shared_ptr<Connection> conn);
  // The body of a connection's thread: serve, report failures, close.
  virtual void process_request_thread(std::shared_ptr<Connection> conn);
  // Serves the one request of a connection (builds the handler and runs it).
  virtual void finish_request(const std::shared_ptr<Connection>& conn) = 0;
  // Runs after every pass of the accept loop.
  virtual void service_actions() {}
  // The default error report: an unexpected failure while serving `conn`, on standard
  // error.
  virtual void handle_error(const Connection& conn, const std::exception& error);

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string bound_host_;
  unsigned short bound_port_ = 0;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_running_ = false;               // guarded by loop_mu_
  std::atomic<bool> stop_requested_{false};
  std::mutex close_mu_;                     // guards closing the acceptor against the loop
};

// The per-connection request handler: reads one request, dispatches it by method and
// answers in HTTP/1.0. Subclasses override the do_* operations they support.
class RequestHandler {
 public:
  RequestHandler(std::shared_ptr<Connection> conn, std::string server_version);
  virtual ~RequestHandler() = default;

  // Reads the head (bounded by `head_deadline` in all), answers malformed heads itself,
  // dispatches. Failures other than those it answers propagate to the server.
  void handle(std::optional<std::chrono::milliseconds> head_deadline);

 protected:
  virtual bool do_GET() { return false; }
  virtual bool do_HEAD() { return false; }
  virtual bool do_POST() { return false; }
  virtual bool do_OPTIONS() { return false; }

  // One log line; the facility calls it for every status line and its own notes.
  virtual void log_message(const std::string& message) = 0;
  void log_request(int status);
  void log_error(const std::string& message);

  // Status line with `reason` (or the standard phrase), then Server and Date; logs it.
  void send_response(int status, std::string_view reason = {});
  void send_header(std::string_view name, std::string_view value);
  // Ends the headers and writes them (with `body` appended, when given, in one write).
  void end_headers(std::string_view body = {});
  void write(std::string_view data);
  // The facility's own error reply: status, plain text body, connection closed.
  void send_error(int status, std::string_view message);

  const RequestHead& head() const { return head_; }
  Connection& connection() { return *conn_; }
  const Connection& connection() const { return *conn_; }
  const std::shared_ptr<Connection>& connection_ptr() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::string server_version_;
  RequestHead head_;
  std::string out_;  // headers not yet written
};

}  // namespace tevke::http
