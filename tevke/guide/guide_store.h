// The guides the server holds: each address read once through the upstream client into a
// compact index, kept for some hours, shared by every request that asks for it.
#pragma once

#include "tevke/guide/guide_index.h"
#include "tevke/relay/upstream_client.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tevke::guide {

// Bounds of one guide, so that a hostile or broken source cannot exhaust memory.
struct GuideLimits {
  std::size_t max_body_bytes = std::size_t{2} << 30;  // decoded XML
  std::size_t max_programmes = 8'000'000;
};

// One read of one guide address and what it gave. Immutable once made.
struct GuideLoad {
  std::string url;
  std::shared_ptr<const GuideIndex> index;  // never null; empty when nothing was read
  bool ok = false;       // the guide could be read (wholly or in part)
  bool partial = false;  // something was left unread: cut off, broken, too large
  std::string message;   // Turkish, for the user; empty when all went well
  std::size_t bytes = 0;  // decoded bytes read
  std::chrono::system_clock::time_point loaded_at;
  double seconds = 0;  // time the read took
};

// A load that read nothing, with this message.
std::shared_ptr<const GuideLoad> failed_load(std::string url, std::string message);

// Reads a guide body from an open response: decoded by its Content-Encoding or, failing
// that, by the gzip magic at its start, parsed as it arrives. Upstream failures during the
// read end it like a cut. Runs on the calling thread; never throws for bad input.
GuideLoad read_guide(relay::UpstreamResponse& response, std::string url, const GuideLimits& limits = {});

// Thread safety: every member function may be called from any thread; the table is
// guarded by `lock_`. A guide is read by the first request that needs it, on that
// request's thread; others asking for the same address meanwhile wait for that read.
class GuideStore {
 public:
  // Opens the request through the server's upstream client (its policies and time-out).
  // Throws as UpstreamClient::open does.
  using Open = std::function<std::shared_ptr<relay::UpstreamResponse>(const relay::UpstreamRequest&)>;

  // `refresh_after`: age after which a guide is read again; failures are retried after a
  // minute. At most `max_guides` addresses are kept, the least recently asked leaving.
  explicit GuideStore(std::chrono::seconds refresh_after = std::chrono::hours(6), std::size_t max_guides = 16,
                      GuideLimits limits = {});

  // The guide at the request's address: the one held when fresh (and `refresh` is
  // false), otherwise read now. Never null, never throws for upstream failures: they
  // become a GuideLoad with ok false and a Turkish message.
  std::shared_ptr<const GuideLoad> get(const relay::UpstreamRequest& request, const Open& open, bool refresh);

  // Drops every guide held.
  void clear();

 private:
  struct Slot {
    std::shared_ptr<const GuideLoad> load;
    bool loading = false;
    std::chrono::steady_clock::time_point used;
    std::chrono::steady_clock::time_point loaded;
  };
  std::shared_ptr<const GuideLoad> fetch(const relay::UpstreamRequest& request, const Open& open) const;
  void evict_locked();

  const std::chrono::seconds refresh_after_;
  const std::size_t max_guides_;
  const GuideLimits limits_;
  std::mutex lock_;
  std::condition_variable done_;
  std::map<std::string, Slot> slots_;  // guarded by lock_
};

}  // namespace tevke::guide
