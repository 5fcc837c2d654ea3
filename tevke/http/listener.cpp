// The HTTP server facility's listener: bind, accept loop, connection threads.
#include "tevke/http/listener.h"

#include "tevke/common/thread.h"
#include "tevke/http/socket_wait.h"

#include <asio/ip/address_v4.hpp>

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace tevke::http {
namespace {

asio::ip::tcp::endpoint resolve_v4(asio::io_context& io, const std::string& host, unsigned short port) {
  std::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (!ec) return {addr, port};
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(asio::ip::tcp::v4(), host, std::to_string(port));
  return *results.begin();
}

// Sockets must not leak into programs we start (the browser, a web view's helpers): they
// would hold the port open after we are gone.
template <typename Socket>
void keep_from_children(Socket& socket) {
#ifndef _WIN32
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  // Keeps the flags already set and adds close-on-exec; when they cannot be read, the descriptor
  // is left as it is.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
  (void)socket;
#endif
}

}  // namespace

Listener::Listener(const std::string& host, unsigned short port) : acceptor_(io_) {
  const auto endpoint = resolve_v4(io_, host, port);
  acceptor_.open(endpoint.protocol());
  keep_from_children(acceptor_);
#ifndef _WIN32
  // Has to come before bind() to have an effect: it lets a restarted program bind while old
  // connections on the port are still in TIME_WAIT.
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // A client can give up between the poll and the accept. A blocking accept would then sit there
  // holding close_mu_, and close() would hang with it.
  acceptor_.non_blocking(true);
  // Read back from the socket because port 0 makes the system choose one.
  const auto local = acceptor_.local_endpoint();
  bound_host_ = local.address().to_string();
  bound_port_ = local.port();
}

Listener::~Listener() {
  std::error_code ec;
  acceptor_.close(ec);
}

void Listener::run(double poll_interval) {
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    loop_running_ = true;
  }
  // Seconds to milliseconds: 0.5 gives 500. This also bounds how long stop_running() waits for an
  // idle loop.
  const int timeout_ms = static_cast<int>(poll_interval * 1000);
  while (!stop_requested_.load()) {
    bool readable;
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      if (!acceptor_.is_open()) break;
    }
    readable = wait_socket(acceptor_.native_handle(), false, std::chrono::milliseconds(timeout_ms)) == SocketWait::Ready;
    // Checked again because the wait may have taken a whole interval; a connection arriving during
    // a stop is not accepted.
    if (stop_requested_.load()) break;
    if (readable) {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      {
        std::lock_guard<std::mutex> lock(close_mu_);
        if (!acceptor_.is_open()) break;
        acceptor_.accept(socket, ec);
      }
      if (!ec) {
        // An accepted socket does not inherit close-on-exec from the listening one, so it is set
        // again here.
        keep_from_children(socket);
        auto conn = std::make_shared<Connection>(std::move(socket));
        bool admitted = false;
        try {
          admitted = admit(*conn);
          if (admitted) start_connection(conn);
        } catch (const std::exception& e) {
          report_failure(*conn, e);
        }
        if (!admitted) conn->close();
      }
    }
    after_poll();
  }
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    loop_running_ = false;
    // Cleared under the same lock as loop_running_, so a later stop_running() finds no loop and
    // its request stays for the next run().
    stop_requested_ = false;
  }
  loop_cv_.notify_all();
}

// Must not be called from admit() or after_poll(): they run inside the loop, which could then
// never end.
void Listener::stop_running() {
  std::unique_lock<std::mutex> lock(loop_mu_);
  // A request made before the loop starts makes that loop end at once.
  stop_requested_ = true;
  if (!loop_running_) return;
  loop_cv_.wait(lock, [this] { return !loop_running_; });
}

void Listener::close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  std::error_code ec;
  acceptor_.close(ec);
}

bool Listener::admit(const Connection&) { return true; }

void Listener::start_connection(std::shared_ptr<Connection> conn) {
  // The thread is detached, so this reference is what keeps the listener alive until the
  // connection is done.
  auto self = shared_from_this();
  spawn_detached([self, conn]() mutable { self->run_connection(std::move(conn)); });
}

void Listener::run_connection(std::shared_ptr<Connection> conn) {
  try {
    serve(conn);
  } catch (const ClientGone&) {
    // A client that went away is no failure worth a report.
  } catch (const std::exception& e) {
    report_failure(*conn, e);
  }
  conn->shutdown_both();
  conn->close();
}

void Listener::report_failure(const Connection& conn, const std::exception& error) {
  std::string report(40, '-');
  report += "\nİstek işlenirken hata oluştu (istemci ";
  report += conn.client_address() + ":" + std::to_string(conn.client_port()) + ")\n";
  report += error.what();
  report += "\n" + std::string(40, '-') + "\n";
  // The report is built first and written in one call, so that reports from several threads do not
  // mix line by line.
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tevke::http
