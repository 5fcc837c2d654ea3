// The request handler of the main server: guards, routes and response helpers.
#include "tevke/http/tevke_handler.h"

#include "tevke/common/client_context.h"
#include "tevke/common/paths.h"
#include "tevke/common/text.h"
#include "tevke/http/guards.h"
#include "tevke/http/static_files.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tevke {
namespace {

// Answers one request on the main server. GET and HEAD share one router, while POST serves only
// the pairing paths. Both ways first record whether the client is this machine, then check the
// Host header, and check the origin before settings, relay or pairing work is done; health and
// static files need the host check alone. The guards pass this request's headers to the free
// functions of the same names, and short replies are built by send_bytes.
constexpr std::string_view kForeignHost = "Bu adres üzerinden erişime izin verilmiyor.";
constexpr std::string_view kForeignSite = "Başka sitelerden gelen istekler engellendi.";
constexpr std::string_view kGetOnly = "Yalnızca GET desteklenir.";
constexpr std::string_view kNotFound = "Bulunamadı";

// "[17/Dec/2026 00:48:28] " in local time.
std::string log_stamp() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[40];
  // tm_mon counts from 0 and indexes the table directly; tm_year counts from 1900, so 126 prints
  // as 2026. The table keeps the month names independent of the locale.
  std::snprintf(buf, sizeof buf, "[%02d/%s/%04d %02d:%02d:%02d] ", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Splits a request target into path and query; a fragment is dropped.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  // The fragment is cut before the query is looked for, so "/a#b?c=1" gives path "/a" and an empty
  // query. Only the first "?" splits: "/a?x=1?y" gives the query "x=1?y". Both results are views
  // into the target, which must outlive them.
  const auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace

TevkeHandler::TevkeHandler(std::shared_ptr<http::Connection> conn, std::shared_ptr<TevkeServer> server)
    : http::RequestHandler(std::move(conn), std::string("Tevke/") + VERSION), server_(std::move(server)) {}

void TevkeHandler::log_message(const std::string& message) {
  if (!server_->verbose) return;
  const std::string line = log_stamp() + message + "\n";
  // The whole line goes out in one call, so that lines of handlers on other threads do not mix
  // with it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool TevkeHandler::do_GET() {
  route(false);
  return true;
}

bool TevkeHandler::do_HEAD() {
  route(true);
  return true;
}

bool TevkeHandler::do_OPTIONS() {
  send_response(204);
  send_header("Allow", "GET, HEAD, OPTIONS");
  send_header("Content-Length", "0");
  end_headers();
  return true;
}

void TevkeHandler::route(bool head) {
  // This comes before any address is tested, since the server's self-address test and its client's
  // connect check both read this flag. It belongs to the thread, so each request routed here sets
  // it anew.
  set_client_remote(!client_local());
  if (!host_allowed()) return send_plain(403, kForeignHost);
  // The parameter hides the member function of the same name, hence the explicit this.
  const auto [path, query_text] = split_target(this->head().target);
  const QueryMap query = parse_query(query_text);

  if (path == "/api/health") return send_json(server_->health());
  if (path == "/api/settings") {
    if (!same_origin()) return send_plain(403, kForeignSite);
    const std::string& value = first_value(query, "insecure");
    // Only the exact values "0" and "1" switch the mode, and they need the stronger origin proof.
    // Any other value just reads the settings. The reply is built after the switch and so reports
    // the new mode.
    if (value == "0" || value == "1") {
      if (!proven_origin()) return send_plain(403, kForeignSite);
      server_->set_insecure(value == "1");
    }
    return send_json(server_->health());
  }
  if (path == "/proxy" || path == "/probe" || path == "/transcode") {
    if (!same_origin()) return send_plain(403, kForeignSite);
    if (path == "/probe") return handle_probe(query);
    if (path == "/transcode") return handle_transcode(query, head);
    return handle_proxy(query, head);
  }
  serve_static(path, head);
}

bool TevkeHandler::do_POST() {
  set_client_remote(!client_local());
  if (!host_allowed()) {
    send_plain(403, kForeignHost);
    return true;
  }
  const auto [path, query_text] = split_target(head().target);
  // The path is tested before the origin, so a POST elsewhere gets 405 wherever it comes from.
  if (path.rfind("/api/pair/", 0) != 0) {
    send_plain(405, kGetOnly);
    return true;
  }
  if (!same_origin() || !proven_origin()) {
    send_plain(403, kForeignSite);
    return true;
  }
  long long length = 0;
  const std::string* header = head().find("Content-Length");
  // A missing or unreadable length counts as 0 and leaves the body empty. A negative number that
  // does parse is refused below together with the oversized ones, which keeps the later cast to an
  // unsigned size valid.
  if (!header || !parse_whole_number(*header, length)) length = 0;
  if (length < 0 || length > static_cast<long long>(PAIR_MAX_BODY)) {
    Json obj;
    obj["ok"] = false;
    obj["error"] = "Veri çok büyük.";
    send_json(obj, 413);
    return true;
  }
  // The whole body within the request time-out (the connection's read time-out), as the
  // head: a client that trickles its body a byte at a time cannot hold the thread.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (const auto limit = connection().read_timeout()) deadline = std::chrono::steady_clock::now() + *limit;
  std::string body;
  try {
    if (length > 0) body = connection().read_body(static_cast<std::size_t>(length), deadline);
  } catch (const http::IoTimeout&) {
    // A body that comes too late is logged and gets no reply, and the pairing code is not reached.
    log_error("Request timed out");
    return true;
  }
  handle_pair(std::string(path), parse_query(query_text), body);
  return true;
}

// ---------------------------------------------------------------------------------------
// Guards

bool TevkeHandler::host_allowed() const {
  const std::string* host = head().find("Host");
  // The qualifier is needed because the member hides the free function of the same name. A missing
  // Host header is passed on as an empty string.
  return http::host_allowed(server_->allowed_hosts(), host ? *host : std::string());
}

bool TevkeHandler::client_local() const {
  return http::client_local(connection().client_address());
}

bool TevkeHandler::same_origin() const {
  // The headers go as pointers, so an absent header stays distinct from an empty one.
  return http::same_origin({head().find("Host"), head().find("Origin"), head().find("Sec-Fetch-Site")});
}

bool TevkeHandler::proven_origin() const {
  return http::proven_origin(client_local(), {head().find("Host"), head().find("Origin"), head().find("Sec-Fetch-Site")});
}

// ---------------------------------------------------------------------------------------
// Response helpers

void TevkeHandler::send_bytes(int status, std::string_view data, std::string_view ctype, std::string_view reason) {
  send_response(status, reason);
  send_header("Content-Type", ctype);
  send_header("Content-Length", std::to_string(data.size()));
  send_header("Cache-Control", "no-store");
  // Under HEAD the body is withheld, but Content-Length above still gives the size a GET would
  // have.
  end_headers(head().method == "HEAD" ? std::string_view() : data);
}

void TevkeHandler::send_json(const Json& obj, int status, std::string_view reason) {
  send_bytes(status, json_text(obj), "application/json; charset=utf-8", reason);
}

void TevkeHandler::send_plain(int status, std::string_view text, std::string_view reason) {
  send_bytes(status, text, "text/plain; charset=utf-8", reason);
}

// ---------------------------------------------------------------------------------------
// Static files

void TevkeHandler::serve_static(std::string_view path, bool head) {
  auto file = http::static_file_path(web_root(), path);
  if (!file) return send_plain(404, kNotFound);
  // The file is read whole before the status line is sent, so a failure to open or read it throws
  // while no reply has begun, and Content-Length matches the bytes that follow.
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw std::runtime_error("web file cannot be opened: " + file->string());
  std::ostringstream content;
  content << in.rdbuf();
  // Copying an empty file sets the fail bit of the target stream, not the bad bit of the source,
  // so such a file is served with length 0.
  if (in.bad()) throw std::runtime_error("web file cannot be read: " + file->string());
  const std::string data = std::move(content).str();
  send_response(200);
  send_header("Content-Type", http::static_content_type(file->filename().string()));
  send_header("Content-Length", std::to_string(data.size()));
  send_header("Cache-Control", "no-cache");
  send_header("X-Content-Type-Options", "nosniff");
  send_header("Referrer-Policy", "no-referrer");
  end_headers(head ? std::string_view() : std::string_view(data));
}

}  // namespace tevke
