// The pairing hub: sessions, the token-or-code check, the inbox and the listener's life.
#include "tevke/pairing/pair_hub.h"

#include "tevke/common/thread.h"
#include "tevke/common/utf8.h"
#include "tevke/pairing/lan_addresses.h"
#include "tevke/pairing/lan_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tevke::pairing {
namespace {

constexpr const char* MSG_NO_NETWORK = "Bu cihaz bir Wi-Fi ya da yerel ağa bağlı görünmüyor.";
constexpr const char* MSG_NO_PORT = "Eşleştirme için yerel ağda port açılamadı.";
constexpr const char* MSG_EXPIRED = "Eşleştirme süresi doldu. Diğer cihazda eşleştirmeyi yeniden başlat.";
constexpr const char* MSG_LOCKED = "Çok fazla yanlış kod girildi. Diğer cihazda eşleştirmeyi yeniden başlat.";
constexpr const char* MSG_BAD_LINK = "Bu eşleştirme bağlantısı geçersiz ya da eski. Ekrandaki yeni QR kodunu okut.";
constexpr const char* MSG_CODE_NEEDED = "Eşleştirme kodu gerekli.";
// Ends in a space because check appends the number of tries left.
constexpr const char* MSG_WRONG_CODE = "Kod yanlış. Kalan deneme: ";

constexpr std::size_t NAME_CHARS = 60;
constexpr std::size_t KIND_CHARS = 12;

// start adds PAIR_TTL to this reading and millis turns the sum into the epoch milliseconds sent to
// clients, so a replacement clock must also count seconds from the epoch.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void openssl_random(unsigned char* buf, std::size_t n) {
  // RAND_bytes reports success only with 1. Throwing on anything else keeps an unfilled buffer
  // from becoming a token or a code.
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

// Whole milliseconds, fraction dropped.
long long millis(double seconds) { return static_cast<long long>(seconds * 1000.0); }

// Valid UTF-8 as given, or with invalid sequences replaced.
std::string clean_text(std::string_view text) {
  return utf8_valid(text) ? std::string(text) : utf8_lossy(text);
}

}  // namespace

std::string draw_token(const RandomBytes& random) {
  unsigned char bytes[16];
  random(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  // Two characters per byte, high half first: 0xA7 becomes "a7", so 16 bytes fill the 32 reserved
  // characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

std::string draw_code(const RandomBytes& random) {
  // Values from the top, incomplete block of a million are drawn again, so that every
  // code is equally likely.
  constexpr std::uint32_t kRange = 1000000;
  // UINT32_MAX / 1000000 is 4294, so draws from 4294000000 up are repeated, about one in 4440.
  // Without that, the codes 000000 to 967295 would come up slightly more often than the rest.
  constexpr std::uint32_t kLimit = (UINT32_MAX / kRange) * kRange;  // 4294000000
  std::uint32_t value;
  do {
    unsigned char b[4];
    random(b, sizeof b);
    // Each byte is widened to 32 unsigned bits before its shift, since a top byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  } while (value >= kLimit);
  const std::string digits = std::to_string(value % kRange);
  // Restores leading zeros: a draw of 3000000042 leaves 42, which becomes "000042".
  return std::string(6 - digits.size(), '0') + digits;
}

// Lets people type the code with separators: "123 456" and "123-456" both give "123456". Text
// without digits gives an empty string, which check treats as no code at all.
std::string decimal_digits_only(std::string_view code) {
  std::string out;
  for (char32_t cp : utf8_to_u32(clean_text(code))) {
    if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND) append_utf8(out, cp);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before CRYPTO_memcmp sees it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------------------
// HubCore

HubCore::HubCore(PairHubOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so the gaps are filled once here and the other methods
  // call these members without testing them.
  if (!options_.clock) options_.clock = wall_clock;
  if (!options_.addresses) options_.addresses = pair_addresses;
  if (!options_.random) options_.random = openssl_random;
}

double HubCore::now() const { return options_.clock(); }

HubCore::Session* HubCore::live_session() {
  // The comparison is strict: a session is still live at the exact second of its expiry. The
  // pointer returned below is valid only while the caller keeps holding mu_.
  if (session_ && now() > session_->expires) {
    session_.reset();
    close_listener();
  }
  return session_ ? &*session_ : nullptr;
}

void HubCore::close_listener() {
  // Emptying lan_ first means a later start opens a new listener instead of reusing one that is
  // shutting down.
  std::shared_ptr<PairLanServer> old = std::move(lan_);
  lan_.reset();
  if (!old) return;
  try {
    // The caller holds mu_, which listener_idle and end_idle_listener also take. Waiting here for
    // a loop that is inside one of them would deadlock, so the wait moves to another thread, whose
    // copy of the pointer keeps the server alive.
    spawn_detached([old] {
      old->stop_running();
      old->close();
    });
  } catch (const std::exception&) {
    // No thread to wait on the loop: closing the socket alone ends it at its next pass.
    old->close();
  }
}

std::shared_ptr<PairLanServer> HubCore::open_listener() {
  for (int i = 0; i < options_.ports; ++i) {
    const int port = options_.base_port + i;
    // Checked before the cast below, which would turn 65536 into 0. With a base of 65530 only six
    // ports are tried.
    if (port > 65535) break;
    std::shared_ptr<PairLanServer> server;
    try {
      // shared_from_this needs a core already owned by a shared_ptr, which PairHub's constructor
      // provides through make_shared.
      server = PairLanServer::create(options_.bind_host, static_cast<unsigned short>(port), shared_from_this(),
                                     options_.io_timeout, options_.conn_deadline);
    } catch (const std::system_error&) {
      continue;  // in use, not permitted, or any other system error: the next port
    }
    try {
      const double interval = options_.poll_interval;
      // The lambda owns the server and a copy of the interval, and touches nothing of the core
      // directly. An exception leaving a detached thread would end the process, hence the catch
      // inside.
      spawn_detached([server, interval] {
        try {
          server->run(interval);
        } catch (const std::exception&) {
          server->close();
        }
      });
    } catch (const std::exception&) {
      // A failure to start a thread has nothing to do with the port, so no further port is tried.
      server->close();
      return nullptr;
    }
    return server;
  }
  return nullptr;
}

Json HubCore::start(std::string_view name, std::string_view kind, std::string_view snapshot) {
  // Addresses first: resolving the host name may wait, and no lock is held meanwhile.
  const std::vector<std::string> ips = options_.addresses(options_.fixed_ip);
  if (ips.empty()) return Json{{"ok", false}, {"error", MSG_NO_NETWORK}};

  // Built completely before the lock is taken. If the random source throws, the running session is
  // left untouched.
  Session fresh;
  fresh.token = draw_token(options_.random);
  fresh.code = draw_code(options_.random);
  fresh.name = utf8_prefix(name.empty() ? std::string("Tevke") : clean_text(name), NAME_CHARS);
  fresh.kind = utf8_prefix(clean_text(kind), KIND_CHARS);
  fresh.snapshot = snapshot.empty() ? std::string("{}") : clean_text(snapshot);

  std::lock_guard<std::mutex> guard(mu_);
  // A listener still open from an earlier session is reused, so its port does not change.
  if (!lan_) lan_ = open_listener();
  if (!lan_) return Json{{"ok", false}, {"error", MSG_NO_PORT}};
  // Set only now, so that time spent gathering addresses or opening a port does not shorten the
  // session.
  fresh.expires = now() + PAIR_TTL;
  // Replacing the whole record also clears the wrong-code count, the lock and the inbox of the
  // previous session.
  session_ = std::move(fresh);
  Json result;
  result["ok"] = true;
  result["ip"] = ips.front();
  result["ips"] = ips;
  result["port"] = lan_->port();
  result["token"] = session_->token;
  result["code"] = session_->code;
  result["expires"] = millis(session_->expires);
  return result;
}

Json HubCore::poll(const std::optional<std::string>& snapshot) {
  std::vector<InboxItem> taken;
  double expires;
  {
    std::lock_guard<std::mutex> guard(mu_);
    Session* s = live_session();
    if (!s) return Json{{"ok", true}, {"active", false}, {"inbox", Json::array()}};
    if (snapshot && !snapshot->empty()) s->snapshot = clean_text(*snapshot);
    // The swap empties the inbox under the lock, so each item is handed to one poll only. The JSON
    // is built after the lock is released, which is why the expiry is copied out too.
    taken.swap(s->inbox);
    expires = s->expires;
  }
  Json inbox = Json::array();
  for (auto& item : taken) {
    Json entry;
    entry["at"] = item.at;
    entry["from"] = std::move(item.from);
    entry["data"] = std::move(item.data);
    inbox.push_back(std::move(entry));
  }
  Json result;
  result["ok"] = true;
  result["active"] = true;
  result["expires"] = millis(expires);
  result["inbox"] = std::move(inbox);
  return result;
}

Json HubCore::stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Harmless to repeat: without a session or listener both steps do nothing.
    session_.reset();
    close_listener();
  }
  return Json{{"ok", true}};
}

std::optional<Json> HubCore::info() {
  std::lock_guard<std::mutex> guard(mu_);
  Session* s = live_session();
  if (!s) return std::nullopt;
  Json result;
  result["ok"] = true;
  result["app"] = "tevke";
  result["name"] = s->name;
  result["kind"] = s->kind;
  result["expires"] = millis(s->expires);
  return result;
}

// The order of the tests decides the answer: no live session gives 410, then a locked one 423,
// even for the right token. A non-empty token is judged alone and the code beside it is ignored.
// Success changes nothing, so the same token or code works again while the session lives.
CheckResult HubCore::check(std::string_view token, std::string_view code) {
  // Digits are picked out before the lock: it is pure work on the caller's text.
  const std::string digits = token.empty() ? decimal_digits_only(code) : std::string();
  std::lock_guard<std::mutex> guard(mu_);
  Session* s = live_session();
  if (!s) return {false, 410, MSG_EXPIRED};
  if (s->locked) return {false, 423, MSG_LOCKED};
  if (!token.empty()) {
    // A wrong token is a stale link, not a guess: it does not count as a try.
    if (constant_time_equal(token, s->token)) return {true, 200, ""};
    return {false, 403, MSG_BAD_LINK};
  }
  // An empty entry is answered before the count below, so it costs no try.
  if (digits.empty()) return {false, 401, MSG_CODE_NEEDED};
  if (constant_time_equal(digits, s->code)) return {true, 200, ""};
  // Counts every non-matching entry, including one of the wrong length. The first leaves 5 - 1 = 4
  // tries; the fifth reaches the limit and locks the session until start replaces it.
  s->tries += 1;
  if (s->tries >= PAIR_MAX_TRIES) {
    s->locked = true;
    return {false, 423, MSG_LOCKED};
  }
  return {false, 403, MSG_WRONG_CODE + std::to_string(PAIR_MAX_TRIES - s->tries)};
}

std::optional<Json> HubCore::receive(std::string text, std::string peer) {
  std::lock_guard<std::mutex> guard(mu_);
  Session* s = live_session();
  // Looked up afresh because the lock was free since check, and the session may have ended
  // meanwhile.
  if (!s) return std::nullopt;
  const double t = now();
  if (s->inbox.size() >= PAIR_INBOX) s->inbox.erase(s->inbox.begin());
  s->inbox.push_back(InboxItem{millis(t), std::move(peer), std::move(text)});
  // Only ever lengthens the session: with 30 seconds left it now has 120, with 400 left it keeps
  // 400.
  if (t + PAIR_PUSH_GRACE > s->expires) s->expires = t + PAIR_PUSH_GRACE;
  Json result;
  result["ok"] = true;
  result["name"] = s->name;
  result["kind"] = s->kind;
  result["snapshot"] = s->snapshot;
  return result;
}

bool HubCore::listener_idle(const PairLanServer* listener) {
  std::lock_guard<std::mutex> guard(mu_);
  // Tests the expiry by hand because live_session would end the session and close the listener,
  // and this method must only look.
  const bool no_session = !session_ || now() > session_->expires;
  return no_session && lan_.get() == listener;
}

void HubCore::end_idle_listener(const PairLanServer* listener) {
  std::lock_guard<std::mutex> guard(mu_);
  // A listener that has already been replaced must not close its successor.
  if (lan_.get() != listener) return;
  // Asked again under this lock, since a start may have opened a session after listener_idle
  // answered.
  if (live_session()) return;
  session_.reset();
  // Needed when there was no session at all. If live_session has just ended an expired one, lan_
  // is already empty and this returns at once.
  close_listener();
}

std::optional<unsigned short> HubCore::lan_port() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!lan_) return std::nullopt;
  return lan_->port();
}

// ---------------------------------------------------------------------------------------
// PairHub

namespace {
PairHubOptions server_options(bool verbose, std::optional<std::string> fixed_ip) {
  PairHubOptions options;
  options.verbose = verbose;
  options.fixed_ip = std::move(fixed_ip);
  return options;
}
}  // namespace

PairHub::PairHub(bool verbose, std::optional<std::string> fixed_ip)
    : PairHub(server_options(verbose, std::move(fixed_ip))) {}

// The core must be held by a shared_ptr, since open_listener shares it with the listener.
PairHub::PairHub(PairHubOptions options) : core_(std::make_shared<HubCore>(std::move(options))) {}

// Stopping breaks the link between the core and its listener, so neither outlives the
// hub for longer than the connections still being served.
PairHub::~PairHub() { core_->stop(); }

Json PairHub::start(std::string_view name, std::string_view kind, std::string_view snapshot) {
  return core_->start(name, kind, snapshot);
}
Json PairHub::poll(const std::optional<std::string>& snapshot) { return core_->poll(snapshot); }
Json PairHub::stop() { return core_->stop(); }
std::optional<Json> PairHub::info() { return core_->info(); }
CheckResult PairHub::check(std::string_view token, std::string_view code) { return core_->check(token, code); }
std::optional<Json> PairHub::receive(std::string text, std::string peer) {
  return core_->receive(std::move(text), std::move(peer));
}

}  // namespace tevke::pairing
