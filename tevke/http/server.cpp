// The HTTP/1.0 server facility: listener, accept loop, connection threads, base handler.
#include "tevke/http/server.h"

#include "tevke/common/thread.h"

#include <asio/ip/address_v4.hpp>

#include <cstdio>
#include <ctime>
#include <iostream>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#endif

namespace tevke::http {
namespace {

// True when poll reports any event, errors included, since the returned events are not examined;
// the accept that follows finds out which it was. A timeout (0) and a failed poll (-1) both give
// false, and the loop simply makes another pass.
bool wait_readable(asio::ip::tcp::acceptor& acceptor, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD pfd{};
  pfd.fd = acceptor.native_handle();
  pfd.events = POLLRDNORM;
  return WSAPoll(&pfd, 1, timeout_ms) > 0;
#else
  pollfd pfd{};
  pfd.fd = acceptor.native_handle();
  pfd.events = POLLIN;
  return ::poll(&pfd, 1, timeout_ms) > 0;
#endif
}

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
  // F_SETFD replaces the whole flag set, hence the OR with the flags just read.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
  (void)socket;
#endif
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // send_response() then writes a status line that ends in a space after the number, as in
    // "HTTP/1.0 299 ".
    default: return "";
  }
}

std::string http_date() {
  // Fixed English names, as HTTP dates require; the names strftime() gives would follow the
  // locale. The tables are indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  // The variant that fills the caller's struct: connection threads may ask for the date at the
  // same time, and gmtime() would share one buffer between them.
  gmtime_r(&now, &tm);
#endif
  char buf[64];
  // tm_year counts from 1900, so 126 prints as 2026. The result has 29 characters, well within the
  // buffer.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---------------------------------------------------------------------------------------
// HttpServer

HttpServer::HttpServer(const std::string& host, unsigned short port) : acceptor_(io_) {
  const auto endpoint = resolve_v4(io_, host, port);
  acceptor_.open(endpoint.protocol());
  // Done as soon as the descriptor exists, to keep short the time in which a program started by
  // another thread could inherit it.
  keep_from_children(acceptor_);
#ifndef _WIN32
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // serve_forever() accepts while holding close_mu_. If the waiting client has vanished by then,
  // the accept must return an error at once, or server_close() would block until the next client
  // came.
  acceptor_.non_blocking(true);
  // With port 0 the system picks the port, so server_port() has to report what was really bound.
  const auto local = acceptor_.local_endpoint();
  bound_host_ = local.address().to_string();
  bound_port_ = local.port();
}

HttpServer::~HttpServer() {
  // The error is taken and dropped because a destructor must not throw; closing a socket that
  // server_close() already closed does no harm.
  std::error_code ec;
  acceptor_.close(ec);
}

// Each pass waits for a client at most one interval, accepts at most one connection, hands it to
// its own thread and runs service_actions(). The loop ends on a stop request or when it finds the
// acceptor closed; both ways go through the reset below, which wakes shutdown().
void HttpServer::serve_forever(double poll_interval) {
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    loop_running_ = true;
  }
  // A long interval delays shutdown() and service_actions() alike: 0.5 means up to 500 ms on an
  // idle server.
  const int timeout_ms = static_cast<int>(poll_interval * 1000);
  while (!stop_requested_.load()) {
    bool readable;
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      if (!acceptor_.is_open()) break;
    }
    readable = wait_readable(acceptor_, timeout_ms);
    if (stop_requested_.load()) break;
    if (readable) {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      {
        std::lock_guard<std::mutex> lock(close_mu_);
        // server_close() may have run during the wait, so the state is checked again under the
        // lock that also covers the accept.
        if (!acceptor_.is_open()) break;
        acceptor_.accept(socket, ec);
      }
      // A failed accept, such as a client that left early, only skips this connection.
      if (!ec) {
        keep_from_children(socket);
        auto conn = std::make_shared<Connection>(std::move(socket));
        bool admitted = false;
        try {
          // Runs on the loop's thread, so a slow check holds up every other client waiting to be
          // accepted.
          admitted = verify_request(*conn);
          if (admitted) process_request(conn);
        } catch (const std::exception& e) {
          // A failure in admission or in starting the thread costs this one connection; the loop
          // goes on.
          handle_error(*conn, e);
        }
        if (!admitted) conn->close();
      }
    }
    service_actions();
  }
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    loop_running_ = false;
    // Resets the request so that the server can be run again. Both flags change under one lock, so
    // shutdown() cannot see one without the other.
    stop_requested_ = false;
  }
  loop_cv_.notify_all();
}

// Waits for the loop's end, so calling it from verify_request() or service_actions(), which run
// inside that loop, would block forever. Connection threads are not waited for.
void HttpServer::shutdown() {
  std::unique_lock<std::mutex> lock(loop_mu_);
  // A request made before the loop starts makes that loop end at once.
  stop_requested_ = true;
  if (!loop_running_) return;
  // The condition guards against spurious wake-ups and against a loop that ended before the wait
  // began.
  loop_cv_.wait(lock, [this] { return !loop_running_; });
}

// Does not stop the loop by itself at once: the loop notices the closed acceptor at its next check
// under close_mu_. Connections already accepted keep running.
void HttpServer::server_close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  std::error_code ec;
  acceptor_.close(ec);
}

bool HttpServer::verify_request(const Connection&) { return true; }

void HttpServer::process_request(std::shared_ptr<Connection> conn) {
  // Needs a server owned by a std::shared_ptr; otherwise this throws std::bad_weak_ptr. The copy
  // captured by the thread lets it outlive the owner's own reference.
  auto self = shared_from_this();
  spawn_detached([self, conn]() mutable { self->process_request_thread(std::move(conn)); });
}

// Nothing derived from std::exception that finish_request() throws leaves this function, so one
// failing request does not end the process. The connection is closed on success, on a departed
// client and after a reported failure alike.
void HttpServer::process_request_thread(std::shared_ptr<Connection> conn) {
  try {
    finish_request(conn);
  } catch (const ClientGone&) {
    // A client that went away is no failure worth a report.
  } catch (const std::exception& e) {
    handle_error(*conn, e);
  }
  conn->shutdown_both();
  conn->close();
}

void HttpServer::handle_error(const Connection& conn, const std::exception& error) {
  std::string report(40, '-');
  report += "\nİstek işlenirken hata oluştu (istemci ";
  report += conn.client_address() + ":" + std::to_string(conn.client_port()) + ")\n";
  report += error.what();
  report += "\n" + std::string(40, '-') + "\n";
  // One write for the whole report keeps it in one piece when several connection threads fail
  // together.
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------
// RequestHandler

RequestHandler::RequestHandler(std::shared_ptr<Connection> conn, std::string server_version)
    : conn_(std::move(conn)), server_version_(std::move(server_version)) {}

void RequestHandler::handle(std::optional<std::chrono::milliseconds> head_deadline) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Turned into a fixed point in time, so a client that sends its head in small pieces gets no
  // extra time with each piece. The steady clock is unaffected by changes to the system time.
  if (head_deadline) deadline = std::chrono::steady_clock::now() + *head_deadline;
  HeadStatus status;
  try {
    status = conn_->read_head(head_, deadline);
  } catch (const IoTimeout&) {
    // No reply is sent; returning lets the server close the connection.
    log_error("Request timed out");
    return;
  }
  switch (status) {
    case HeadStatus::Complete: break;
    case HeadStatus::Incomplete:
    case HeadStatus::Empty: return;
    case HeadStatus::BadRequest:
      // head_.method is still empty for all of these refusals, so send_error() includes the body.
      send_error(400, "Geçersiz istek.");
      return;
    case HeadStatus::UriTooLong:
      send_error(414, "İstek satırı çok uzun.");
      return;
    case HeadStatus::HeaderTooLarge:
      send_error(431, "İstek başlıkları çok büyük.");
      return;
    case HeadStatus::VersionNotSupported:
      send_error(505, "Desteklenmeyen HTTP sürümü.");
      return;
  }
  const std::string& m = head_.method;
  bool handled = false;
  try {
    // Methods are compared exactly, so "get" ends in the 501 below. An operation that returns
    // false must not have written anything, because that 501 reply would then follow its output.
    if (m == "GET") handled = do_GET();
    else if (m == "HEAD") handled = do_HEAD();
    else if (m == "POST") handled = do_POST();
    else if (m == "OPTIONS") handled = do_OPTIONS();
  } catch (const IoTimeout&) {
    // A body that stopped coming, or a write that could not go out: a note for the
    // request log, not a failure report.
    log_error("Request timed out");
    return;
  }
  if (!handled) send_error(501, "Desteklenmeyen yöntem.");
}

void RequestHandler::log_request(int status) {
  // Gives lines such as "GET / HTTP/1.0" 200 - with the quotes included.
  log_message("\"" + head_.request_line + "\" " + std::to_string(status) + " -");
}

void RequestHandler::log_error(const std::string& message) { log_message(message); }

// Starts a new reply and discards anything still buffered, so it has to come before the first
// send_header(). The status is logged here, before any byte is written; a log line is therefore no
// proof that the reply arrived.
void RequestHandler::send_response(int status, std::string_view reason) {
  log_request(status);
  if (reason.empty()) reason = reason_phrase(status);
  out_.clear();
  out_ += "HTTP/1.0 ";
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += reason;
  out_ += "\r\n";
  send_header("Server", server_version_);
  send_header("Date", http_date());
}

// Only adds to the buffer; nothing reaches the client until end_headers().
void RequestHandler::send_header(std::string_view name, std::string_view value) {
  out_ += name;
  out_ += ": ";
  out_ += value;
  out_ += "\r\n";
}

void RequestHandler::end_headers(std::string_view body) {
  out_ += "\r\n";
  // Up to 262144 bytes, the body is copied behind the headers and leaves with them in a single
  // write. A body of 300000 bytes is not copied and goes out in a second write.
  if (!body.empty() && body.size() <= (256u << 10)) {
    out_ += body;
    body = {};
  }
  std::string data;
  // Empties the buffer before writing, so it holds no old headers even when the write throws.
  data.swap(out_);
  conn_->write_all(data);
  if (!body.empty()) conn_->write_all(body);
}

// Bypasses the header buffer, so it belongs after end_headers(); called earlier, its data would go
// out ahead of the headers.
void RequestHandler::write(std::string_view data) { conn_->write_all(data); }

void RequestHandler::send_error(int status, std::string_view message) {
  log_error("code " + std::to_string(status) + ", message " + std::string(message));
  // After a head that was too large, the parser has left the request line empty; the dash keeps
  // the log line readable.
  if (head_.request_line.empty()) head_.request_line = "-";
  send_response(status);
  const std::string body = std::string(message) + "\n";
  send_header("Content-Type", "text/plain; charset=utf-8");
  send_header("Connection", "close");
  // The length is in bytes, not letters: "Geçersiz istek." with its newline has 16 characters but
  // 17 bytes in UTF-8.
  send_header("Content-Length", std::to_string(body.size()));
  // A reply to HEAD keeps the Content-Length of the text but must not carry the text itself.
  end_headers(head_.method == "HEAD" ? std::string_view() : std::string_view(body));
}

}  // namespace tevke::http
