// One request and its reply: head reading, malformed-head answers, reply helpers.
#include "tevke/http/exchange.h"

#include "tevke/common/time_text.h"
#include "tevke/http/reason_phrase.h"

namespace tevke::http {

Exchange::Exchange(std::shared_ptr<Connection> conn, std::string server_version, Log log)
    : conn_(std::move(conn)), server_version_(std::move(server_version)), log_(std::move(log)) {}

void Exchange::run(std::optional<std::chrono::milliseconds> head_limit, const Responder& respond) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed once before the first read, so a head that trickles in byte by byte cannot extend it.
  if (head_limit) deadline = std::chrono::steady_clock::now() + *head_limit;
  HeadStatus status;
  try {
    status = conn_->read_head(head_, deadline);
  } catch (const IoTimeout&) {
    // No reply is sent for a head that came too late; the log note is all that remains of it.
    log("Request timed out");
    return;
  }
  switch (status) {
    case HeadStatus::Complete: break;
    case HeadStatus::Incomplete:
    // Without a full request there is nothing to answer, so the exchange ends with neither reply
    // nor log line.
    case HeadStatus::Empty: return;
    case HeadStatus::BadRequest:
      reply_error(400, "Geçersiz istek.");
      return;
    case HeadStatus::UriTooLong:
      reply_error(414, "İstek satırı çok uzun.");
      return;
    case HeadStatus::HeaderTooLarge:
      reply_error(431, "İstek başlıkları çok büyük.");
      return;
    case HeadStatus::VersionNotSupported:
      reply_error(505, "Desteklenmeyen HTTP sürümü.");
      return;
  }
  bool handled = false;
  try {
    // A responder that returns false must not have written anything, because the 501 below starts
    // a reply of its own.
    handled = respond(*this);
  } catch (const IoTimeout&) {
    // A body that stopped coming, or a write that could not go out: a note for the
    // request log, not a failure report.
    log("Request timed out");
    return;
  }
  if (!handled) reply_error(501, "Desteklenmeyen yöntem.");
}

void Exchange::log(const std::string& message) const {
  // Calling an empty std::function would throw, so a missing log is skipped.
  if (log_) log_(message);
}

void Exchange::start_reply(int status, std::string_view reason) {
  // Logged before anything is sent, so the line appears even when the write then fails.
  log("\"" + head_.request_line + "\" " + std::to_string(status) + " -");
  if (reason.empty()) reason = reason_phrase(status);
  // Drops headers of a reply that was begun but never ended, so a new reply can replace it.
  out_.clear();
  out_ += "HTTP/1.0 ";
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += reason;
  out_ += "\r\n";
  add_header("Server", server_version_);
  add_header("Date", http_date());
}

// Only gathers text in out_; it belongs between start_reply and end_headers, which does the
// sending.
void Exchange::add_header(std::string_view name, std::string_view value) {
  out_ += name;
  out_ += ": ";
  out_ += value;
  out_ += "\r\n";
}

void Exchange::end_headers(std::string_view body) {
  out_ += "\r\n";
  // A body of up to 256 KiB is copied behind the headers and goes out in one write. A 300 KiB body
  // is not copied: the headers go first and the body follows in a second write.
  if (!body.empty() && body.size() <= (256u << 10)) {
    out_ += body;
    body = {};
  }
  std::string data;
  // Empties out_ before the write, so nothing of this reply remains there even if write_all
  // throws.
  data.swap(out_);
  conn_->write_all(data);
  if (!body.empty()) conn_->write_all(body);
}

void Exchange::write(std::string_view data) { conn_->write_all(data); }

void Exchange::write_from(KernelPipe& pipe, std::size_t n) { conn_->write_from(pipe, n); }

void Exchange::reply(int status, std::string_view data, std::string_view content_type, std::string_view reason) {
  start_sized_reply(status, data.size(), content_type, reason);
  // Under HEAD the Content-Length still tells the full size, though no body follows.
  end_headers(head_only() ? std::string_view() : data);
}

// The caller must send exactly `length` bytes, since the header has already promised them. It must
// also leave them out under HEAD, which is not checked here.
void Exchange::start_sized_reply(int status, std::size_t length, std::string_view content_type,
                                 std::string_view reason) {
  start_reply(status, reason);
  add_header("Content-Type", content_type);
  add_header("Content-Length", std::to_string(length));
  add_header("Cache-Control", "no-store");
}

void Exchange::reply_json(const Json& obj, int status, std::string_view reason) {
  // The text is written before reply() returns, so it need not live longer than this call.
  reply(status, json_text(obj), "application/json; charset=utf-8", reason);
}

void Exchange::reply_text(int status, std::string_view text, std::string_view reason) {
  reply(status, text, "text/plain; charset=utf-8", reason);
}

void Exchange::reply_file(std::string_view data, std::string_view content_type, std::string_view cache_control) {
  start_reply(200);
  add_header("Content-Type", content_type);
  add_header("Content-Length", std::to_string(data.size()));
  add_header("Cache-Control", cache_control);
  add_header("X-Content-Type-Options", "nosniff");
  add_header("Referrer-Policy", "no-referrer");
  end_headers(head_only() ? std::string_view() : data);
}

void Exchange::reply_error(int status, std::string_view message) {
  log("code " + std::to_string(status) + ", message " + std::string(message));
  // A malformed head may leave no request line. The dash stands in for it, so the log reads "-"
  // 400 -.
  if (head_.request_line.empty()) head_.request_line.assign(1, '-');
  start_reply(status);
  // The line break is added before the length is taken, so a 3-byte message announces 4. The count
  // is in bytes, not letters.
  const std::string body = std::string(message) + "\n";
  add_header("Content-Type", "text/plain; charset=utf-8");
  add_header("Connection", "close");
  add_header("Content-Length", std::to_string(body.size()));
  end_headers(head_only() ? std::string_view() : std::string_view(body));
}

}  // namespace tevke::http
