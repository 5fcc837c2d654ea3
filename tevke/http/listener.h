// The HTTP server facility's listener: an IPv4 listening socket, an accept loop that
// another thread can stop, per-connection admission and one detached thread per
// connection. The main server and the pairing listener are both built on it; they say
// how a connection is served (serve) and may refine admission and the loop's pass.
#pragma once

#include "tevke/http/connection.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace tevke::http {

// Owned through std::shared_ptr (create subclasses with std::make_shared): connection
// threads keep the listener alive while they run. Thread safety: run() runs on one
// thread; stop_running() and close() may be called from any other.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Resolves `host` (IPv4 only), sets address reuse (not on Windows), binds and listens.
  // A failure throws std::system_error carrying the system's error number; the socket is
  // closed again.
  Listener(const std::string& host, unsigned short port);
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts connections until stop_running() is called, waking every `poll_interval`
  // seconds and calling after_poll() after every pass.
  void run(double poll_interval);
  // Asks the loop to stop and returns when it has ended; when it is not running, returns
  // at once and the next run() ends at once.
  void stop_running();
  // Closes the listening socket.
  void close();

  // The address actually bound.
  const std::string& host() const { return bound_host_; }
  unsigned short port() const { return bound_port_; }

 protected:
  // Admission of an accepted connection, on the accept loop's thread; false closes it
  // at once without a reply.
  virtual bool admit(const Connection& conn);
  // Hands an admitted connection to a new background thread; throws when none starts.
  virtual void start_connection(std::shared_ptr<Connection> conn);
  // The body of a connection's thread: serve, report failures, close.
  virtual void run_connection(std::shared_ptr<Connection> conn);
  // Serves the requests of one connection.
  virtual void serve(const std::shared_ptr<Connection>& conn) = 0;
  // Runs after every pass of the accept loop.
  virtual void after_poll() {}
  // The default failure report: an unexpected failure while serving `conn`, on standard
  // error.
  virtual void report_failure(const Connection& conn, const std::exception& error);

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

}  // namespace tevke::http
