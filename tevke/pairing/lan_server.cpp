// The LAN pairing listener: admission, connection slots, the deadline of each connection,
// and the pairing page, info and push requests.
#include "tevke/pairing/lan_server.h"

#include "tevke/common/ip.h"
#include "tevke/common/paths.h"
#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/thread.h"
#include "tevke/common/utf8.h"
#include "tevke/common/version.h"
#include "tevke/http/guards.h"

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

// The first non-empty value of `key`, or the empty text.
std::string first_non_empty(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return {};
  for (const auto& v : it->second)
    if (!v.empty()) return v;
  return {};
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

// ---------------------------------------------------------------------------------------
// PairLanServer

PairLanServer::PairLanServer(const std::string& host, unsigned short port, std::shared_ptr<HubCore> hub,
                             std::chrono::milliseconds io_timeout, std::chrono::milliseconds deadline)
    : Listener(host, port), hub_(std::move(hub)), io_timeout_(io_timeout), deadline_(deadline) {}

std::shared_ptr<PairLanServer> PairLanServer::create(const std::string& host, unsigned short port,
                                                     std::shared_ptr<HubCore> hub,
                                                     std::chrono::milliseconds io_timeout,
                                                     std::chrono::milliseconds deadline) {
  return std::make_shared<PairLanServer>(host, port, std::move(hub), io_timeout, deadline);
}

bool PairLanServer::admit(const http::Connection& conn) {
  if (!client_admissible(conn.client_address())) return false;
  return slots_.try_acquire();
}

void PairLanServer::start_connection(std::shared_ptr<http::Connection> conn) {
  try {
    Listener::start_connection(std::move(conn));
  } catch (...) {
    slots_.release();  // the thread that would have returned it never ran
    throw;
  }
}

void PairLanServer::run_connection(std::shared_ptr<http::Connection> conn) {
  struct ReturnSlot {
    std::counting_semaphore<PAIR_MAX_CONN>& slots;
    ~ReturnSlot() { slots.release(); }
  } slot{slots_};
  Listener::run_connection(std::move(conn));
}

void PairLanServer::serve(const std::shared_ptr<http::Connection>& conn) {
  PairLanHandler handler(conn, *this);
  handler.serve();
}

void PairLanServer::after_poll() {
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
    : conn_(std::move(conn)), server_(server) {}

PairLanHandler::~PairLanHandler() = default;

void PairLanHandler::serve() {
  conn_->set_timeouts(server_.io_timeout(), server_.io_timeout());
  // The timer holds the connection, not the handler: it may fire while the handler ends.
  deadline_ = std::make_unique<Deadline>(server_.deadline(), [conn = conn_] { cut_connection(conn); });
  struct CancelDeadline {
    Deadline& deadline;
    ~CancelDeadline() { deadline.cancel(); }
  } cancel{*deadline_};
  // "[eşleştirme] " and the message on standard error, only when the hub is verbose.
  http::Exchange::Log log;
  if (server_.hub().verbose()) {
    log = [](const std::string& message) {
      const std::string line = "[eşleştirme] " + message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  http::Exchange exchange(conn_, std::string("Tevke/") + VERSION, std::move(log));
  exchange.run(std::nullopt, [this](http::Exchange& ex) { return respond(ex); });
}

void PairLanHandler::cut_connection(const std::shared_ptr<http::Connection>& conn) { conn->shutdown_both(); }

bool PairLanHandler::respond(http::Exchange& ex) {
  const std::string& method = ex.head().method;
  if (method != "GET" && method != "POST") return false;
  if (!http::host_is_ip(ex.head().get("Host"))) {
    ex.reply_json(Json{{"ok", false}, {"error", MSG_FORBIDDEN}}, 403);
  } else if (method == "GET") {
    answer_get(ex);
  } else {
    answer_push(ex);
  }
  return true;
}

void PairLanHandler::reply_page(http::Exchange& ex) {
  // Read afresh on every request, so a changed page shows at once.
  const auto page = read_whole_file(web_root() / "pair.html");
  if (!page) return ex.reply_json(Json{{"ok", false}}, 404);
  ex.reply_file(*page, "text/html; charset=utf-8", "no-store");
}

void PairLanHandler::answer_get(http::Exchange& ex) {
  const auto target = http::split_target(ex.head().target);
  if (target.path == "/" || target.path == "/pair") {
    reply_page(ex);
  } else if (target.path == "/pair/info") {
    if (auto record = server_.hub().info()) ex.reply_json(*record);
    else ex.reply_json(Json{{"ok", false}, {"error", MSG_EXPIRED}}, 410);
  } else {
    ex.reply_json(Json{{"ok", false}}, 404);
  }
}

void PairLanHandler::answer_push(http::Exchange& ex) {
  const auto target = http::split_target(ex.head().target);
  if (target.path != "/pair/push") return ex.reply_json(Json{{"ok", false}}, 404);
  const QueryMap query = parse_query(target.query);
  const std::string token = first_non_empty(query, "t");
  const std::string code = first_non_empty(query, "c");

  long long length = 0;
  if (!parse_whole_number(ex.head().get("Content-Length"), length)) length = 0;
  if (length <= 0 || length > static_cast<long long>(PAIR_MAX_BODY))
    return ex.reply_json(Json{{"ok", false}, {"error", MSG_BAD_SIZE}}, 413);

  // The token or code is checked before a single body byte is read: a wrong guess never
  // costs the reading of a large body.
  const CheckResult verdict = server_.hub().check(token, code);
  if (!verdict.valid) return ex.reply_json(Json{{"ok", false}, {"error", verdict.message}}, verdict.status);

  std::string body = ex.connection().read_body(static_cast<std::size_t>(length));
  // Cut by the deadline: what was read is not the whole push, and nothing may be answered.
  if (deadline_ && deadline_->fired()) return;
  if (!push_body_acceptable(body)) return ex.reply_json(Json{{"ok", false}, {"error", MSG_BAD_DATA}}, 400);
  auto record = server_.hub().receive(std::move(body), ex.connection().client_address());
  if (!record) return ex.reply_json(Json{{"ok", false}, {"error", MSG_EXPIRED}}, 410);
  ex.reply_json(*record);
}

}  // namespace tevke::pairing
