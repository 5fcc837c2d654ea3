// The stream registry: take-over, release and cutting of the streams under way.
#include "tevke/relay/stream_registry.h"

namespace tevke::relay {

// Keeps one map from address to response, changed in short locked sections, with cutting and
// opening done outside them. take_over enters a stream, and release with the same response pointer
// takes it out again. The pointer, not the address alone, tells whose entry it is.
std::shared_ptr<UpstreamResponse> StreamRegistry::take_over(const std::string& address, const Open& open) {
  std::shared_ptr<UpstreamResponse> older;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(address);
    if (it != streams_.end()) {
      older = std::move(it->second);
      streams_.erase(it);
    }
  }
  if (older) older->cut();
  auto response = open();
  std::lock_guard<std::mutex> lock(mu_);
  streams_[address] = response;
  return response;
}

bool StreamRegistry::release(const std::string& address, const std::shared_ptr<UpstreamResponse>& response) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(address);
  // After a take-over the entry holds another pointer, so a late release by the old stream leaves
  // the newer one registered.
  if (it == streams_.end() || it->second != response) return false;
  streams_.erase(it);
  return true;
}

void StreamRegistry::cut_all() {
  std::map<std::string, std::shared_ptr<UpstreamResponse>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The local map's pointers keep the responses alive until their cuts have returned.
    taken.swap(streams_);
  }
  for (auto& [address, response] : taken) response->cut();
}

bool StreamRegistry::holds(const std::string& address, const std::shared_ptr<UpstreamResponse>& response) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(address);
  return it != streams_.end() && it->second == response;
}

std::size_t StreamRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

}  // namespace tevke::relay
