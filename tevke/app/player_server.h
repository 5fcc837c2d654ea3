// The player's server: the application's files, the relay (/proxy, /probe), the guide
// route, health and settings, and the pairing API, on the HTTP facility's listener. It
// holds the settings, the names that mean this machine, the upstream client of the current
// certificate mode, the stream registry, the guides read and the pairing hub; the routes
// (router.h) answer requests with them.
#pragma once

#include "tevke/common/json.h"
#include "tevke/guide/guide_store.h"
#include "tevke/http/listener.h"
#include "tevke/pairing/pair_hub.h"
#include "tevke/relay/stream_registry.h"
#include "tevke/relay/upstream_client.h"
#include "tevke/relay/upstream_request.h"
#include "tevke/transcode/conversion_slots.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tevke::app {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT_DEFAULT{30000};

// The named settings of the server, with their defaults.
struct ServerSettings {
  bool insecure = false;
  std::string user_agent = std::string(relay::DEFAULT_UA);
  double timeout = 20.0;  // upstream time-out, seconds
  bool verbose = false;
  bool lan = false;
  std::optional<std::string> pair_ip;
  // How long the server waits for a request head in all, and for an announced POST body
  // in all, so that silent or trickling clients cannot pile up threads.
  std::chrono::milliseconds request_timeout{REQUEST_TIMEOUT_DEFAULT};
  // Conversions (/transcode) running at once; 0 turns conversion off.
  int max_conversions = transcode::default_conversion_limit();
};

// Consecutive ports to try, from `first` on.
struct PortRange {
  unsigned short first = 0;
  int count = 1;
  int last() const { return first + count - 1; }
};

// Which bind failures move the port search on to the next port. The command line stops
// at an unexpected failure; the desktop launcher tries every port whatever the error.
enum class PortSkip { TakenOrDenied, AnySystemError };

// Owned through std::shared_ptr (use create or create_on_free_port). Thread safety: the
// settings, name sets and hub are fixed after construction and read without locks; the
// upstream client is swapped atomically (set_insecure); the stream registry, the guide
// store and the hub have locks of their own.
class PlayerServer : public http::Listener {
 public:
  // Binds first (a failure throws std::system_error carrying the error number, with
  // nothing else built), then sets the fields. Use create().
  PlayerServer(const std::string& host, unsigned short port, const ServerSettings& settings);
  static std::shared_ptr<PlayerServer> create(const std::string& host, unsigned short port,
                                              const ServerSettings& settings = {});
  // Binds on the first port of `ports` that is free: a port in use or denied moves on to
  // the next (with PortSkip::AnySystemError, any system error does); another failure
  // throws std::system_error. Null when every port failed in a way that moves on.
  // The port listens on return; nothing serves it until run().
  static std::shared_ptr<PlayerServer> create_on_free_port(const std::string& host, PortRange ports,
                                                           const ServerSettings& settings = {},
                                                           PortSkip skip = PortSkip::TakenOrDenied);

  // Stops the pairing hub, then the accept loop (waiting for it to end), closes the
  // listening socket and cuts the streams still relayed. Never throws: a failure ends
  // the stop there (after a failed stop of the loop the socket is left open).
  void stop() noexcept;

  const std::string& user_agent() const { return settings_.user_agent; }
  double upstream_timeout() const { return settings_.timeout; }
  bool verbose() const { return settings_.verbose; }
  bool lan() const { return settings_.lan; }
  std::chrono::milliseconds request_timeout() const { return settings_.request_timeout; }

  pairing::PairHub& pair_hub() { return pair_hub_; }
  relay::StreamRegistry& streams() { return streams_; }
  guide::GuideStore& guides() { return guides_; }
  // The bound on conversions running at once (thread-safe).
  transcode::ConversionSlots& conversions() { return conversions_; }

  // Sets the certificate mode and builds a new upstream client for it, swapped in
  // atomically; requests under way keep the client they took.
  void set_insecure(bool insecure);
  // The mode of the current client: flag and client are one value, so that switches
  // that meet can never leave the reported mode and the client in use apart.
  bool insecure() const { return upstream_client_.load()->options().insecure; }
  std::shared_ptr<const relay::UpstreamClient> upstream_client() const { return upstream_client_.load(); }

  const std::set<std::string>& allowed_hosts() const { return allowed_hosts_; }
  const std::set<std::string>& self_names() const { return self_names_; }

  // True when the address points into this server or, for a request from another
  // machine (`remote`), into this machine.
  bool is_self_url(std::string_view url, bool remote) const;

  // The upstream request for a relay query (relay::build_upstream_request with this
  // server's User-Agent and self-address test), or none when the address is refused.
  std::optional<relay::UpstreamRequest> upstream_request(const QueryMap& query, std::string_view method,
                                                         bool with_range, const std::string* player_range,
                                                         bool remote) const;

  // The health record, built anew from the current fields.
  Json health() const;

 protected:
  // One request per connection, answered by the router.
  void serve(const std::shared_ptr<http::Connection>& conn) override;

 private:
  const ServerSettings settings_;
  pairing::PairHub pair_hub_;
  relay::StreamRegistry streams_;
  guide::GuideStore guides_;
  transcode::ConversionSlots conversions_;
  std::atomic<std::shared_ptr<const relay::UpstreamClient>> upstream_client_;
  std::set<std::string> allowed_hosts_;
  std::set<std::string> self_names_;
};

}  // namespace tevke::app
