// The source of one conversion: every address it opens (the main input and each
// variant, segment, key and init section of an HLS input) goes through one fetcher that
// the caller builds on Tevke's upstream client, so the relay's rules apply to each. It
// keeps the first failure, so that a conversion that cannot start reports what went
// wrong upstream, and it stops everything at once when cancelled.
#pragma once

#include "tevke/relay/upstream_client.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace tevke::transcode {

// Bytes start..end (inclusive; open-ended without `end`) of a resource.
struct ByteRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
};

// The address is not one the relay may open ("http"/"https" with a host, not pointing
// into the server); the relay answers it like /proxy: 400 "Geçersiz adres.".
class AddressRefused : public std::runtime_error {
 public:
  explicit AddressRefused(const std::string& url) : std::runtime_error("address refused: " + url) {}
};

// Opens one address with GET (and `range` as a Range header when given) and returns the
// response whose head is in. Throws AddressRefused, relay::HttpStatusError or
// relay::UpstreamError, like the upstream client.
using Fetcher =
    std::function<std::shared_ptr<relay::UpstreamResponse>(const std::string& url, const std::optional<ByteRange>& range)>;

// Thread safety: cancel() and cancelled() from any thread; everything else on the
// conversion's thread.
class Source {
 public:
  explicit Source(Fetcher fetch) : fetch_(std::move(fetch)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens through the fetcher. A failure is recorded (the first one is kept) and
  // rethrown; a refused address, and a redirect or connection into this machine, also
  // cancel the whole conversion: it is never continued without the refused part.
  std::shared_ptr<relay::UpstreamResponse> open(const std::string& url, const std::optional<ByteRange>& range);
  // A failure met while reading an opened response; kept when none was before.
  void record_read_failure(std::exception_ptr failure);
  // The response is done with: it is no longer cut on cancel().
  void release(const std::shared_ptr<relay::UpstreamResponse>& response) noexcept;

  // Stops the conversion: every open response is cut (a blocked read ends at once) and
  // every later open or read fails.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // The first failure of an open (or, when no open failed, of a read); null when none.
  std::exception_ptr first_failure() const;

 private:
  const Fetcher fetch_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<relay::UpstreamResponse>> open_;  // guarded by mutex_
  std::exception_ptr open_failure_;                          // guarded by mutex_
  std::exception_ptr read_failure_;                          // guarded by mutex_
};

}  // namespace tevke::transcode
