// One accepted TCP connection: blocking I/O with time-outs over a non-blocking socket,
// so that every wait is a poll with a limit and a shutdown from another thread wakes it.
#include "tevke/http/connection.h"

#include "tevke/http/socket_wait.h"
#include "tevke/http/tcp_pacing.h"

#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tevke::http {
namespace {

// Read this straight after the failing call, before another call can overwrite the code. Winsock
// keeps its own error and does not set errno.
int last_socket_error() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

// On a non-blocking socket this means "not now" rather than failure, so the read and write loops
// answer it with a wait. POSIX lets the two codes differ, hence both tests.
bool would_block(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

// Does not return, so a caller's loop goes on only for errors it has already handled. A client
// that left becomes ClientGone, and other codes keep their number in a system_error.
[[noreturn]] void throw_io_error(int err, const char* what) {
  std::error_code ec(err, std::system_category());
  if (is_client_gone(ec)) throw ClientGone(what);
  throw std::system_error(ec, what);
}

}  // namespace

bool is_client_gone(const std::error_code& ec) {
  const int v = ec.value();
#ifdef _WIN32
  return v == WSAECONNRESET || v == WSAECONNABORTED || v == WSAESHUTDOWN;
#else
  return v == EPIPE || v == ECONNRESET || v == ECONNABORTED;
#endif
}

// When the peer's endpoint cannot be read, construction still succeeds, with an empty address text
// and port 0.
Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    // An IPv4 client on an IPv6 socket arrives in mapped form. Unwrapping it gives the plain IPv4
    // text and lets is_loopback() below recognise IPv4 loopback, which the mapped form would not
    // pass.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    client_address_ = addr.to_string();
    client_port_ = ep.port();
    // A player on this machine gets its bytes over loopback, where pacing them costs
    // timers and throughput and spares no link. Peers on the network keep the system's
    // congestion control.
    if (addr.is_loopback()) send_unpaced(socket_.native_handle());
  }
  // The time-outs rest on this: recv and send must return at once when they cannot proceed, so
  // that waiting happens in wait_ready, where a limit applies.
  socket_.native_non_blocking(true, ec);
}

Connection::Wait Connection::wait_ready(bool for_write, std::optional<std::chrono::milliseconds> limit) {
  const SocketWait result = wait_socket(socket_.native_handle(), for_write, limit);
  if (result == SocketWait::Failed) throw_io_error(last_socket_error(), "poll");
  return result == SocketWait::TimedOut ? Wait::TimedOut : Wait::Ready;
}

bool Connection::peer_gone(std::chrono::milliseconds limit) const {
  // native_handle() is not const in asio, so the cast is needed although the socket's state is not
  // changed.
  auto& socket = const_cast<asio::ip::tcp::socket&>(socket_);
#ifdef _WIN32
  WSAPOLLFD pfd{};
  pfd.fd = socket.native_handle();
  pfd.events = POLLRDNORM;
  const int rc = WSAPoll(&pfd, 1, static_cast<int>(limit.count()));
  // A time-out and a failed poll both count as "not gone".
  if (rc <= 0) return false;
  if (pfd.revents & (POLLHUP | POLLERR)) return true;
  char probe;
  // MSG_PEEK leaves the byte for the real reader. Zero is an orderly close, and an error also
  // counts as gone.
  return ::recv(socket.native_handle(), &probe, 1, MSG_PEEK) <= 0;
#else
  pollfd pfd{};
  pfd.fd = socket.native_handle();
  // POLLRDHUP must be asked for, while the other three flags tested below are reported unasked.
  // POLLIN is left out so that unread request bytes do not end the wait early.
  pfd.events = POLLRDHUP;
  const int rc = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  return rc > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

// Tries the read first and waits only when nothing is there. Returns 0 when the client has ended
// its side.
std::size_t Connection::recv_some(char* buf, std::size_t n,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
#ifdef _WIN32
    const int got = ::recv(socket_.native_handle(), buf, static_cast<int>(n), 0);
#else
    const ssize_t got = ::recv(socket_.native_handle(), buf, n, 0);
#endif
    if (got >= 0) return static_cast<std::size_t>(got);
    const int err = last_socket_error();
#ifndef _WIN32
    if (err == EINTR) continue;
#endif
    if (!would_block(err)) throw_io_error(err, "recv");
    // The shorter limit wins: with a 30 s time-out and 5 s left to the deadline, this waits 5 s.
    // The remainder is worked out anew each round, so repeated wake-ups cannot stretch the
    // deadline.
    std::optional<std::chrono::milliseconds> limit = read_timeout_;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A negative time-out means waiting without end to poll, so a passed deadline becomes zero.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      if (!limit || left < *limit) limit = left;
    }
    if (wait_ready(false, limit) == Wait::TimedOut) throw IoTimeout("read timed out");
  }
}

std::size_t Connection::append_received(std::string& to, std::size_t n,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::size_t old = to.size();
  // The string is grown first and then cut to what came: 100 bytes held, n of 16384 and 500
  // received gives 16484, then 600.
  to.resize(old + n);
  std::size_t got = 0;
  try {
    got = recv_some(to.data() + old, n, deadline);
  } catch (...) {
    // Without this, the zero bytes of the unused room would later pass for received data.
    to.resize(old);
    throw;
  }
  to.resize(old + got);
  return got;
}

HeadStatus Connection::read_head(RequestHead& head,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    // Parsing comes before reading, so a head already buffered needs no recv. Each round parses
    // pending_ from its start, and all rounds share one deadline.
    if (!pending_.empty()) {
      HeadResult r = parse_request_head(pending_, head);
      if (r.status != HeadStatus::Incomplete) {
        // Only the parsed part goes. What follows is the start of the body, which read_some and
        // read_body take first.
        pending_.erase(0, r.consumed);
        return r.status;
      }
    }
    if (append_received(pending_, kHeadRead, deadline) == 0) return HeadStatus::Incomplete;
  }
}

std::size_t Connection::read_some(char* buf, std::size_t n) {
  // Buffered bytes are returned alone, without topping up from the socket, so a short count is not
  // the end of the body.
  if (!pending_.empty()) {
    const std::size_t take = std::min(n, pending_.size());
    pending_.copy(buf, take);
    pending_.erase(0, take);
    return take;
  }
  return recv_some(buf, n, std::nullopt);
}

std::string Connection::read_body(std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string body;
  // The reservation stops at 1 MiB, so a large n does not claim its memory before the bytes
  // arrive.
  body.reserve(std::min<std::size_t>(n, 1u << 20));
  if (!pending_.empty()) {
    // With n of 10 and 25 bytes pending, 10 are taken and 15 stay for the next read.
    body = pending_.substr(0, n);
    pending_.erase(0, body.size());
  }
  while (body.size() < n) {
    // Asks for no more than is still missing, so bytes after the body stay in the socket.
    if (append_received(body, std::min(kBodyRead, n - body.size()), deadline) == 0) break;
  }
  return body;
}

void Connection::write_from(KernelPipe& pipe, std::size_t n) {
  while (n > 0) {
    const long moved = move_bytes(pipe.read_end(), socket_.native_handle(), n);
    if (moved > 0) {
      n -= static_cast<std::size_t>(moved);
      continue;
    }
    // The caller must have n bytes ready in the pipe. Without this throw, a move of nothing would
    // repeat for ever.
    if (moved == 0) throw std::runtime_error("the pipe held fewer bytes than announced");
    const int err = last_socket_error();
    if (err == EINTR) continue;
    if (!would_block(err)) throw_io_error(err, "splice");
    if (wait_ready(true, write_timeout_) == Wait::TimedOut) throw IoTimeout("write timed out");
  }
}

// A send may take only part of the data, so the view shrinks until it is empty. The time-out
// applies to each wait, not to the whole write: a slow client that keeps reading is not cut off.
void Connection::write_all(std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    const int sent = ::send(socket_.native_handle(), data.data(), static_cast<int>(data.size()), 0);
#else
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, and so ClientGone, instead of
    // a SIGPIPE that would by default end the process.
    const ssize_t sent = ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
#endif
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int err = last_socket_error();
#ifndef _WIN32
    if (err == EINTR) continue;
#endif
    if (!would_block(err)) throw_io_error(err, "send");
    if (wait_ready(true, write_timeout_) == Wait::TimedOut) throw IoTimeout("write timed out");
  }
}

void Connection::shutdown_both() noexcept {
  // Held across the check and the shutdown, so close() cannot release the descriptor between them.
  // Shutdown wakes a blocked read or write but leaves the descriptor open.
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return;  // the descriptor may already belong to someone else
#ifdef _WIN32
  ::shutdown(socket_.native_handle(), SD_BOTH);
#else
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
#endif
}

void Connection::close() noexcept {
  std::lock_guard<std::mutex> lock(close_mu_);
  // Set under the lock before the descriptor is released, so a later shutdown_both does nothing.
  closed_ = true;
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace tevke::http
