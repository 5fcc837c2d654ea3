// One accepted TCP connection of the HTTP server facility: blocking reads and writes
// with optional time-outs, and a shutdown that any thread may call.
#pragma once

#include "tevke/common/kernel_pipe.h"
#include "tevke/http/request_head.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tevke::http {

// The client went away: broken pipe, connection reset or connection aborted. Handlers
// end such a request silently.
class ClientGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read or write waited longer than the connection's time-out.
class IoTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for the errors of a client that went away.
bool is_client_gone(const std::error_code& ec);

// Thread safety: one thread reads and writes; `shutdown_both` may be called from any
// other thread while the connection object lives (callers hold a shared_ptr).
class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The client's address text and port as the connection reports them.
  const std::string& client_address() const { return client_address_; }
  unsigned short client_port() const { return client_port_; }

  // The longest single wait of a read, and of a write; none waits for ever.
  void set_timeouts(std::optional<std::chrono::milliseconds> read, std::optional<std::chrono::milliseconds> write) {
    read_timeout_ = read;
    write_timeout_ = write;
  }
  std::optional<std::chrono::milliseconds> read_timeout() const { return read_timeout_; }

  // Reads the request head, waiting at most until `deadline` in all (and at most the
  // time-out per read). Bytes past the head stay for the body. Throws IoTimeout,
  // ClientGone or std::system_error; returns the parser's status, Incomplete when the
  // client closed before the head was complete.
  HeadStatus read_head(RequestHead& head, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Reads up to `n` bytes (bytes left over from the head first); 0 at the end.
  std::size_t read_some(char* buf, std::size_t n);
  // Reads `n` bytes, or fewer when the client ends its side first, waiting at most until
  // `deadline` in all (and at most the time-out per read); throws IoTimeout after it.
  std::string read_body(std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Writes everything; throws ClientGone, IoTimeout or std::system_error.
  void write_all(std::string_view data);
  // Moves `n` bytes that wait in `pipe` to the client without copying them through this
  // process, with the same waits, time-out and failures as write_all. A client that has
  // gone fails the move with ClientGone; no SIGPIPE is raised (see NoBrokenPipeSignal,
  // which the caller holds while it moves bytes).
  void write_from(KernelPipe& pipe, std::size_t n);

  // Waits at most `limit` for the client to close or reset its side; true when it did.
  // Reads nothing. For a reply that takes long to produce while the client sends
  // nothing more (HTTP/1.0: one request per connection); may run on another thread
  // than the one writing, while the connection lives.
  bool peer_gone(std::chrono::milliseconds limit) const;

  // Shuts the socket down in both directions: every blocked read sees the end and every
  // write fails. Failures are ignored.
  void shutdown_both() noexcept;
  // Closes the socket (the destructor does it too).
  void close() noexcept;

 private:
  enum class Wait { Ready, TimedOut };
  Wait wait_ready(bool for_write, std::optional<std::chrono::milliseconds> limit);
  std::size_t recv_some(char* buf, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline);
  // One recv_some of at most `n` bytes appended to `to`; returns how many came. Reads go
  // straight into heap memory rather than through a buffer on the stack: every
  // connection has a new thread, and each fresh stack page it touches is a page fault.
  std::size_t append_received(std::string& to, std::size_t n,
                              std::optional<std::chrono::steady_clock::time_point> deadline);

  static constexpr std::size_t kHeadRead = 16384;
  static constexpr std::size_t kBodyRead = 65536;

  asio::ip::tcp::socket socket_;
  std::mutex close_mu_;  // guards closing against a concurrent shutdown_both
  bool closed_ = false;  // guarded by close_mu_
  std::string client_address_;
  unsigned short client_port_ = 0;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::optional<std::chrono::milliseconds> write_timeout_;
  std::string pending_;  // bytes read beyond the head
};

}  // namespace tevke::http
