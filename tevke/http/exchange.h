// One request and its reply on an accepted connection: the head is read (bounded, with
// malformed heads answered here), the request is handed to a responder function, and
// the reply goes out in HTTP/1.0 through the helpers below. The main server and the
// pairing listener both answer through it.
#pragma once

#include "tevke/common/json.h"
#include "tevke/http/connection.h"
#include "tevke/http/request_head.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::http {

// Thread safety: an exchange lives on its connection's thread and is used by that
// thread only.
class Exchange {
 public:
  // One log line (status lines and the facility's own notes); may do nothing.
  using Log = std::function<void(const std::string&)>;
  // Answers the request whose head has been read; false when its method is not
  // supported (the exchange then answers 501 itself).
  using Responder = std::function<bool(Exchange&)>;

  Exchange(std::shared_ptr<Connection> conn, std::string server_version, Log log);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Reads the head, at most `head_limit` in all (none: only the connection's own
  // time-outs), answers a malformed head itself (400, 414, 431, 505) and hands a
  // complete one to `respond`. A time-out of the head or of anything the responder
  // reads or writes is a log note, not a failure. Other failures propagate.
  void run(std::optional<std::chrono::milliseconds> head_limit, const Responder& respond);

  const RequestHead& head() const { return head_; }
  Connection& connection() { return *conn_; }
  const Connection& connection() const { return *conn_; }
  const std::shared_ptr<Connection>& connection_ptr() const { return conn_; }

  // A line for the log.
  void log(const std::string& message) const;

  // Status line with `reason` (or the standard phrase), then Server and Date; logs it.
  void start_reply(int status, std::string_view reason = {});
  void add_header(std::string_view name, std::string_view value);
  // Ends the headers and writes them (with `body` appended, when given, in one write).
  void end_headers(std::string_view body = {});
  // Writes body bytes after end_headers. Throws ClientGone, IoTimeout or std::system_error.
  void write(std::string_view data);
  // The same for `n` bytes waiting in `pipe`, moved to the client without passing
  // through this process (see Connection::write_from).
  void write_from(KernelPipe& pipe, std::size_t n);

  // A whole reply: status line, Server, Date, then Content-Type, Content-Length and
  // Cache-Control "no-store"; no body under HEAD.
  void reply(int status, std::string_view data, std::string_view content_type, std::string_view reason = {});
  // The head of reply() for a body of `length` bytes that the caller then sends in
  // pieces: the first with end_headers(), the rest with write().
  void start_sized_reply(int status, std::size_t length, std::string_view content_type,
                         std::string_view reason = {});
  void reply_json(const Json& obj, int status = 200, std::string_view reason = {});
  void reply_text(int status, std::string_view text, std::string_view reason = {});
  // A file of the application: 200, Content-Type, Content-Length, `cache_control`,
  // "X-Content-Type-Options: nosniff" and "Referrer-Policy: no-referrer"; no body under HEAD.
  void reply_file(std::string_view data, std::string_view content_type, std::string_view cache_control);
  // The facility's own error reply: status, plain text body, connection closed.
  void reply_error(int status, std::string_view message);

 private:
  bool head_only() const { return head_.method == "HEAD"; }

  std::shared_ptr<Connection> conn_;
  std::string server_version_;
  Log log_;
  RequestHead head_;
  std::string out_;  // headers not yet written
};

}  // namespace tevke::http
