// The stream registry: which upstream response relays each address to a player now, so
// that a newer request for the same address can end the older stream (a player that
// switches channels must not leave the source's connection behind).
#pragma once

#include "tevke/relay/upstream_client.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tevke::relay {

// Thread safety: every operation may be called from any thread. The lock is held only to
// look up and change the map, never while a response is cut or opened.
class StreamRegistry {
 public:
  using Open = std::function<std::shared_ptr<UpstreamResponse>()>;

  // Takes `address` over for a new stream: the stream relaying it now, if any, is
  // removed and cut first (so the source sees that connection end before the new one
  // is made), then `open` runs and its response becomes the address's stream. When
  // `open` throws, nothing is registered and the exception passes through.
  std::shared_ptr<UpstreamResponse> take_over(const std::string& address, const Open& open);
  // Removes the entry of `address` if it is still `response` (a newer stream may have
  // taken the address over meanwhile); true when it was.
  bool release(const std::string& address, const std::shared_ptr<UpstreamResponse>& response);
  // Cuts every registered stream and empties the registry.
  void cut_all();

  // Whether `address` is still relayed by `response`.
  bool holds(const std::string& address, const std::shared_ptr<UpstreamResponse>& response) const;
  // The number of streams registered now.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<UpstreamResponse>> streams_;  // guarded by mu_
};

}  // namespace tevke::relay
