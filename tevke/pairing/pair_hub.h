// The pairing hub: at most one pairing session of this server, with its token, code,
// wrong-code count and inbox, and the LAN pairing listener that serves it.
#pragma once

#include "tevke/common/json.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevke::pairing {

class PairLanServer;

inline constexpr unsigned short PAIR_BASE_PORT = 28765;  // first listener port tried
inline constexpr int PAIR_PORTS = 20;                    // ports tried: 28765..28784
inline constexpr double PAIR_TTL = 600;                  // lifetime of a new session, seconds
inline constexpr int PAIR_MAX_TRIES = 5;                 // wrong codes that lock a session
inline constexpr std::size_t PAIR_INBOX = 8;             // inbox capacity, items
inline constexpr double PAIR_PUSH_GRACE = 120;           // a push keeps the session this long
// Largest body of the pairing API's requests, of a push to the pairing listener and of a
// reply read from another installation.
inline constexpr std::size_t PAIR_MAX_BODY = 8388608;

// The listener's limits: the longest single read or write wait on a LAN connection, and
// the time after which a LAN connection is cut whatever it is doing.
inline constexpr std::chrono::milliseconds PAIR_IO_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds PAIR_CONN_DEADLINE{60000};
inline constexpr double PAIR_POLL_INTERVAL = 0.5;  // the listener's accept-loop wake-up, seconds

// Seconds since the Unix epoch, as a real number.
using PairClock = std::function<double()>;
// The address gathering of `start` (pair_addresses unless replaced).
using PairAddressSource = std::function<std::vector<std::string>(const std::optional<std::string>&)>;
// Fills a buffer with cryptographically random bytes; throws when it cannot.
using RandomBytes = std::function<void(unsigned char*, std::size_t)>;

// Everything a hub is built from. The defaults are the server's; tests replace the clock,
// the address source, the random source, the ports and the listener's limits.
struct PairHubOptions {
  bool verbose = false;                     // the listener logs its replies only when true
  std::optional<std::string> fixed_ip;      // handed to the address source as `fixed`
  PairClock clock;                          // empty: the wall clock
  PairAddressSource addresses;              // empty: pair_addresses
  RandomBytes random;                       // empty: OpenSSL's RAND_bytes
  unsigned short base_port = PAIR_BASE_PORT;
  int ports = PAIR_PORTS;
  std::string bind_host = "0.0.0.0";        // all IPv4 interfaces
  std::chrono::milliseconds io_timeout = PAIR_IO_TIMEOUT;
  std::chrono::milliseconds conn_deadline = PAIR_CONN_DEADLINE;
  double poll_interval = PAIR_POLL_INTERVAL;
};

// What `check` decided: valid, the HTTP status to answer with, and the Turkish message
// (empty when valid).
struct CheckResult {
  bool valid = false;
  int status = 0;
  std::string message;
};

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string draw_token(const RandomBytes& random);
// A number drawn uniformly from 0..999999 (rejection sampling, no modulo bias), written
// with six digits.
std::string draw_code(const RandomBytes& random);
// `code` with every character that is not a Unicode decimal digit (category Nd) removed.
std::string decimal_digits_only(std::string_view code);
// Equality of two byte strings without an early exit on the first difference; only
// whether the lengths differ is learnt from the time taken.
bool constant_time_equal(std::string_view a, std::string_view b);

// The hub's state and operations, shared between the hub and its listener: the listener
// (and each of its connections) keeps the core alive, so a connection that outlives the
// hub finds no session rather than freed memory.
//
// Thread safety: every operation may be called from any thread. `mu_` (a plain,
// non-re-entrant mutex) guards `session_` with every field of the session record, and
// `lan_`. It is never held while names are resolved (start gathers addresses first), while
// a push body is read (the listener reads it between check and receive), or while a
// listener's accept loop is waited for (closing happens on a thread of its own).
class HubCore : public std::enable_shared_from_this<HubCore> {
 public:
  explicit HubCore(PairHubOptions options);
  HubCore(const HubCore&) = delete;
  HubCore& operator=(const HubCore&) = delete;

  Json start(std::string_view name, std::string_view kind, std::string_view snapshot);
  Json poll(const std::optional<std::string>& snapshot);
  Json stop();
  std::optional<Json> info();
  CheckResult check(std::string_view token, std::string_view code);
  std::optional<Json> receive(std::string text, std::string peer);

  // The listener's per-pass check. `listener_idle`: whether the hub has no session or one
  // past its expiry while `lan` is `listener` (only noted, nothing ended).
  // `end_idle_listener`: ends the session and closes the listener as `stop` does, but only
  // if `lan` is still `listener` and no session is live.
  bool listener_idle(const PairLanServer* listener);
  void end_idle_listener(const PairLanServer* listener);

  bool verbose() const { return options_.verbose; }
  const std::optional<std::string>& fixed_ip() const { return options_.fixed_ip; }
  const PairHubOptions& options() const { return options_; }
  // The running listener's port, none when no listener runs.
  std::optional<unsigned short> lan_port();
  // Now, from the hub's clock.
  double now() const;

 private:
  struct InboxItem {
    long long at;       // milliseconds since the epoch
    std::string from;   // the pusher's IPv4 address
    std::string data;   // the body as received
  };
  struct Session {
    std::string token;
    std::string code;
    double expires = 0;  // seconds since the epoch
    int tries = 0;
    bool locked = false;
    std::string name;
    std::string kind;
    std::string snapshot;
    std::vector<InboxItem> inbox;  // oldest first
  };

  // The live session, or null; a session past its expiry is ended (and the listener
  // closed) on the spot. Lock held.
  Session* live_session();
  // Detaches the listener and closes it on a background thread. Lock held.
  void close_listener();
  // Opens a listener on the first free port and starts its accept loop; null when every
  // port fails. Lock held.
  std::shared_ptr<PairLanServer> open_listener();

  PairHubOptions options_;
  std::mutex mu_;
  std::optional<Session> session_;       // guarded by mu_
  std::shared_ptr<PairLanServer> lan_;   // guarded by mu_
};

// The pairing hub of one server. Results are JSON objects with their keys in a fixed
// order; times in them (`expires`, `at`) are whole milliseconds since the epoch.
// Refusals are results, never exceptions (`start` throws only when the random source
// fails). Thread safety: as HubCore. Destroying the hub stops it.
class PairHub {
 public:
  explicit PairHub(bool verbose = false, std::optional<std::string> fixed_ip = std::nullopt);
  explicit PairHub(PairHubOptions options);
  ~PairHub();
  PairHub(const PairHub&) = delete;
  PairHub& operator=(const PairHub&) = delete;

  // Opens a new session (replacing any previous one whole; a running listener and its
  // port stay): {ok: true, ip, ips, port, token, code, expires}, or {ok: false, error}
  // when the machine has no private address or no listener port could be opened.
  // Texts are UTF-8 (invalid sequences are replaced); `name` defaults to "Tevke" and is
  // cut to 60 characters, `kind` to 12; an empty `snapshot` is stored as "{}".
  Json start(std::string_view name, std::string_view kind, std::string_view snapshot);
  // {ok: true, active: false, inbox: []} without a live session; otherwise hands over and
  // empties the inbox, replaces the snapshot when `snapshot` is given and not empty, and
  // gives {ok: true, active: true, expires, inbox: [{at, from, data}...]}.
  Json poll(const std::optional<std::string>& snapshot);
  // Ends the session, if any, and closes the listener (without waiting for it): {ok: true}.
  Json stop();
  // {ok: true, app: "tevke", name, kind, expires}, or none without a live session.
  std::optional<Json> info();
  // Whether a push may proceed, by token or else by code (wrong codes count; the fifth
  // locks the session).
  CheckResult check(std::string_view token, std::string_view code);
  // Stores a pushed body from `peer` (dropping the oldest item of a full inbox), keeps the
  // session alive at least PAIR_PUSH_GRACE seconds more, and gives
  // {ok: true, name, kind, snapshot}; none without a live session.
  std::optional<Json> receive(std::string text, std::string peer);
  // Sends `body` (POST; none: GET) of `path` to another installation's LAN pairing
  // listener at `target` ("address:port") through the hub's own client (no proxy, no
  // redirects) and gives the peer's status and object or a refusal (forward.h). Takes no
  // lock; several may run at once.
  std::pair<int, Json> forward(std::string_view target, std::string_view path,
                               const std::optional<std::string>& body) const;

  bool verbose() const { return core_->verbose(); }
  const std::optional<std::string>& fixed_ip() const { return core_->fixed_ip(); }
  // The running listener's port, none when no listener runs.
  std::optional<unsigned short> lan_port() { return core_->lan_port(); }
  const std::shared_ptr<HubCore>& core() const { return core_; }

 private:
  std::shared_ptr<HubCore> core_;
};

}  // namespace tevke::pairing
