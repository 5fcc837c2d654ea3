// The main local server: its settings, name sets, stream registry, upstream client and
// pairing hub, on the HTTP server facility.
#pragma once

#include "tevke/common/json.h"
#include "tevke/common/version.h"
#include "tevke/http/server.h"
#include "tevke/pairing/pair_hub.h"
#include "tevke/relay/upstream_client.h"
#include "tevke/transcode/conversion_slots.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tevke {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT_DEFAULT{30000};

// The named settings of the server, with their defaults.
struct ServerSettings {
  bool insecure = false;
  std::string user_agent = DEFAULT_UA;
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

// Thread safety: everything but `insecure`/`opener` and the stream registry is fixed
// after construction and read without locks; `opener` is swapped atomically;
// `streams` is guarded by `streams_lock`; `pair` has a lock of its own.
class TevkeServer : public http::HttpServer {
 public:
  // Binds first (a failure throws std::system_error carrying the error number, with
  // nothing else built), then sets the fields. Use create().
  TevkeServer(const std::string& host, unsigned short port, const ServerSettings& settings);
  static std::shared_ptr<TevkeServer> create(const std::string& host, unsigned short port,
                                             const ServerSettings& settings = {});

  const std::string user_agent;
  const double upstream_timeout;
  const bool verbose;
  const bool lan;
  pairing::PairHub pair;

  // The stream registry: upstream address -> the response of the GET relaying it now.
  std::mutex streams_lock;
  std::map<std::string, std::shared_ptr<relay::UpstreamResponse>> streams;  // guarded by streams_lock

  // Sets the certificate mode and builds a new upstream client for it, swapped in
  // atomically; requests under way keep the client they took.
  void set_insecure(bool insecure);
  // The mode of the current client: flag and client are one value, so that switches
  // that meet can never leave the reported mode and the client in use apart.
  bool insecure() const { return opener_.load()->options().insecure; }
  std::shared_ptr<const relay::UpstreamClient> opener() const { return opener_.load(); }

  const std::set<std::string>& allowed_hosts() const { return allowed_hosts_; }
  const std::set<std::string>& self_names() const { return self_names_; }

  // True when the address points into this server or, for a request from the network
  // (the thread's `remote` flag), into this machine.
  bool is_self_url(std::string_view url) const;

  // The bound on conversions running at once (thread-safe).
  transcode::ConversionSlots& conversions() { return conversions_; }

  // The health record, built anew from the current fields.
  Json health() const;

 protected:
  void finish_request(const std::shared_ptr<http::Connection>& conn) override;

 private:
  const std::chrono::milliseconds request_timeout_;
  std::atomic<std::shared_ptr<const relay::UpstreamClient>> opener_;
  std::set<std::string> allowed_hosts_;
  std::set<std::string> self_names_;
  transcode::ConversionSlots conversions_;
};

}  // namespace tevke
