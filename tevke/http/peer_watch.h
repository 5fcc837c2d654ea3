// A watch over a connection's client while a long reply is produced that does not write
// for a while (a conversion that is still opening its source, or waits for it): when
// the client closes or resets its side, `on_gone` runs at once, so that the work for it
// stops without waiting for the next write to fail.
#pragma once

#include "tevke/http/connection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tevke::http {

// Owns one thread, from construction to destruction (which stops and joins it).
// `on_gone` runs at most once, on that thread; it must be safe to call concurrently with
// the work it stops.
class PeerWatch {
 public:
  PeerWatch(std::shared_ptr<const Connection> conn, std::function<void()> on_gone);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  bool gone() const { return gone_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

}  // namespace tevke::http
