// The LAN pairing listener: admission, connection slots, the deadline of each connection,
// and the pairing page, info and push requests.
#include "tevke/pairing/lan_server.h"

#include "tevke/common/ip.h"
#include "tevke/common/paths.h"
#include "tevke/common/query.h"
#include "tevke/common/secret_mask.h"
#include "tevke/common/text.h"
#include "tevke/common/thread.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"
#include "tevke/common/version.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

namespace tevke::pairing {
namespace {

constexpr const char* MSG_FORBIDDEN = "forbidden";
constexpr const char* MSG_EXPIRED = "Eşleştirme süresi doldu.";
constexpr const char* MSG_BAD_SIZE = "Gönderilen veri çok büyük ya da boş.";
constexpr const char* MSG_BAD_DATA = "Veri anlaşılamadı.";

// Follows the document's events and notes the value of the top-level object's `tevke`
// member (the last one, as duplicate keys go), without building anything.
class TevkeProbe : public nlohmann::json_sax<Json> {
 public:
  bool top_is_object = false;
  bool tevke_is_one = false;

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t v) override { return scalar(v == 1); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v == 1); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v == 1.0); }
  bool string(string_t&) override { return scalar(false); }
  bool binary(binary_t&) override { return scalar(false); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (depth_ == 1) at_tevke_ = (k == "tevke");
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  void member_value(bool is_one) {
    if (depth_ == 1 && at_tevke_) tevke_is_one = is_one;
    at_tevke_ = false;
  }
  bool scalar(bool is_one) {
    if (depth_ == 0) top_is_object = false;
    member_value(is_one);
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object = object;
    member_value(false);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool at_tevke_ = false;
};

// The path of a request target, as sent (nothing decoded); the query and fragment go.
struct Target {
  std::string path;
  std::string query;
};

Target split_target(const std::string& target) {
  if (auto url = split_url(target)) return {url->path, url->query};
  // Brackets that do not form an address: keep the plain reading of the target.
  const auto cut = target.find_first_of("?#");
  Target t{target.substr(0, cut), ""};
  if (cut != std::string::npos && target[cut] == '?') {
    const auto end = target.find('#', cut);
    t.query = target.substr(cut + 1, end == std::string::npos ? std::string::npos : end - cut - 1);
  }
  return t;
}

// The first non-empty value of `key`, or the empty text.
std::string first_non_empty(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return {};
  for (const auto& v : it->second)
    if (!v.empty()) return v;
  return {};
}

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

}  // namespace

bool push_body_acceptable(std::string_view body) {
  if (!utf8_valid(body)) return false;
  // The JSON reader would skip a byte-order mark; a pushed body must not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  TevkeProbe probe;
  const bool parsed = Json::sax_parse(body.data(), body.data() + body.size(), &probe);
  return parsed && probe.top_is_object && probe.tevke_is_one;
}

bool client_admissible(std::string_view ip) { return is_private_v4(ip) || ip.starts_with("127."); }

bool host_is_ip(std::string_view host) {
  std::string_view h = trim_ascii(host);
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return false;
  return parse_ipv4(h).has_value() || parse_ipv6(h).has_value();
}

// ---------------------------------------------------------------------------------------
// PairLanServer

PairLanServer::PairLanServer(const std::string& host, unsigned short port, std::shared_ptr<HubCore> hub,
                             std::chrono::milliseconds io_timeout, std::chrono::milliseconds deadline)
    : HttpServer(host, port), hub_(std::move(hub)), io_timeout_(io_timeout), deadline_(deadline) {}

std::shared_ptr<PairLanServer> PairLanServer::create(const std::string& host, unsigned short port,
                                                     std::shared_ptr<HubCore> hub,
                                                     std::chrono::milliseconds io_timeout,
                                                     std::chrono::milliseconds deadline) {
  return std::make_shared<PairLanServer>(host, port, std::move(hub), io_timeout, deadline);
}

bool PairLanServer::verify_request(const http::Connection& conn) {
  if (!client_admissible(conn.client_address())) return false;
  return slots_.try_acquire();
}

void PairLanServer::process_request(std::shared_ptr<http::Connection> conn) {
  try {
    HttpServer::process_request(std::move(conn));
  } catch (...) {
    slots_.release();  // the thread that would have returned it never ran
    throw;
  }
}

void PairLanServer::process_request_thread(std::shared_ptr<http::Connection> conn) {
  struct ReturnSlot {
    std::counting_semaphore<PAIR_MAX_CONN>& slots;
    ~ReturnSlot() { slots.release(); }
  } slot{slots_};
  HttpServer::process_request_thread(std::move(conn));
}

void PairLanServer::finish_request(const std::shared_ptr<http::Connection>& conn) {
  PairLanHandler handler(conn, *this);
  handler.serve();
}

void PairLanServer::service_actions() {
  if (ending_.load()) return;
  if (!hub_->listener_idle(this)) return;
  ending_ = true;
  auto self = std::static_pointer_cast<PairLanServer>(shared_from_this());
  try {
    spawn_detached([self] {
      self->hub_->end_idle_listener(self.get());
      self->ending_ = false;
    });
  } catch (const std::exception&) {
    ending_ = false;  // tried again after the next pass
  }
}

// ---------------------------------------------------------------------------------------
// PairLanHandler

// A one-shot timer on a background thread of its own; cancelling wakes and ends it.
class PairLanHandler::Deadline {
 public:
  Deadline(std::chrono::milliseconds after, std::function<void()> action) : state_(std::make_shared<State>()) {
    spawn_detached([state = state_, after, action = std::move(action)] {
      std::unique_lock<std::mutex> guard(state->mu);
      if (state->cv.wait_for(guard, after, [&] { return state->cancelled; })) return;
      state->fired = true;
      guard.unlock();
      action();
    });
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel() {
    {
      std::lock_guard<std::mutex> guard(state_->mu);
      state_->cancelled = true;
    }
    state_->cv.notify_all();
  }
  bool fired() const {
    std::lock_guard<std::mutex> guard(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
    bool fired = false;      // guarded by mu
  };
  std::shared_ptr<State> state_;
};

PairLanHandler::PairLanHandler(std::shared_ptr<http::Connection> conn, PairLanServer& server)
    : RequestHandler(std::move(conn), std::string("Tevke/") + VERSION), server_(server) {}

PairLanHandler::~PairLanHandler() = default;

void PairLanHandler::serve() {
  setup();
  struct Finish {
    PairLanHandler& handler;
    ~Finish() { handler.finish(); }
  } finish_guard{*this};
  try {
    handle(std::nullopt);
  } catch (const http::IoTimeout&) {
    log_error("Request timed out");
  }
}

void PairLanHandler::setup() {
  connection().set_timeouts(server_.io_timeout(), server_.io_timeout());
  // The timer holds the connection, not the handler: it may fire while the handler ends.
  deadline_ = std::make_unique<Deadline>(server_.deadline(), [conn = connection_ptr()] { _abort(conn); });
}

void PairLanHandler::_abort(const std::shared_ptr<http::Connection>& conn) { conn->shutdown_both(); }

void PairLanHandler::finish() {
  if (deadline_) deadline_->cancel();
}

void PairLanHandler::log_message(const std::string& message) {
  if (!server_.hub().verbose()) return;
  const std::string line = "[eşleştirme] " + mask_log_line(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void PairLanHandler::reply(int status, const Json& obj) {
  const std::string body = json_text(obj);
  send_response(status);
  send_header("Content-Type", "application/json; charset=utf-8");
  send_header("Content-Length", std::to_string(body.size()));
  send_header("Cache-Control", "no-store");
  end_headers(body);
}

bool PairLanHandler::ip_host() const { return host_is_ip(head().get("Host")); }

void PairLanHandler::send_page() {
  // Read afresh on every request, so a changed page shows at once.
  const auto page = read_whole_file(web_root() / "pair.html");
  if (!page) {
    reply(404, Json{{"ok", false}});
    return;
  }
  send_response(200);
  send_header("Content-Type", "text/html; charset=utf-8");
  send_header("Content-Length", std::to_string(page->size()));
  send_header("Cache-Control", "no-store");
  send_header("X-Content-Type-Options", "nosniff");
  send_header("Referrer-Policy", "no-referrer");
  end_headers(*page);
}

bool PairLanHandler::do_GET() {
  if (!ip_host()) {
    reply(403, Json{{"ok", false}, {"error", MSG_FORBIDDEN}});
    return true;
  }
  const Target target = split_target(head().target);
  if (target.path == "/" || target.path == "/pair") {
    send_page();
  } else if (target.path == "/pair/info") {
    if (auto record = server_.hub().info()) reply(200, *record);
    else reply(410, Json{{"ok", false}, {"error", MSG_EXPIRED}});
  } else {
    reply(404, Json{{"ok", false}});
  }
  return true;
}

bool PairLanHandler::do_POST() {
  if (!ip_host()) {
    reply(403, Json{{"ok", false}, {"error", MSG_FORBIDDEN}});
    return true;
  }
  const Target target = split_target(head().target);
  if (target.path != "/pair/push") {
    reply(404, Json{{"ok", false}});
    return true;
  }
  const QueryMap query = parse_query(target.query);
  const std::string token = first_non_empty(query, "t");
  const std::string code = first_non_empty(query, "c");

  long long length = 0;
  if (!parse_whole_number(head().get("Content-Length"), length)) length = 0;
  if (length <= 0 || length > static_cast<long long>(PAIR_MAX_BODY)) {
    reply(413, Json{{"ok", false}, {"error", MSG_BAD_SIZE}});
    return true;
  }

  // The token or code is checked before a single body byte is read: a wrong guess never
  // costs the reading of a large body.
  const CheckResult verdict = server_.hub().check(token, code);
  if (!verdict.valid) {
    reply(verdict.status, Json{{"ok", false}, {"error", verdict.message}});
    return true;
  }

  std::string body = connection().read_body(static_cast<std::size_t>(length));
  // Cut by the deadline: what was read is not the whole push, and nothing may be answered.
  if (deadline_ && deadline_->fired()) return true;
  if (!push_body_acceptable(body)) {
    reply(400, Json{{"ok", false}, {"error", MSG_BAD_DATA}});
    return true;
  }
  auto record = server_.hub().receive(std::move(body), connection().client_address());
  if (!record) {
    reply(410, Json{{"ok", false}, {"error", MSG_EXPIRED}});
    return true;
  }
  reply(200, *record);
  return true;
}

}  // namespace tevke::pairing
