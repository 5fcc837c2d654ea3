// Polls the client's side of a connection until it goes or the watch ends.
#include "tevke/http/peer_watch.h"

namespace tevke::http {
namespace {

// How long one poll waits; bounds how long the destructor waits for the thread.
constexpr std::chrono::milliseconds POLL_STEP{50};

}  // namespace

PeerWatch::PeerWatch(std::shared_ptr<const Connection> conn, std::function<void()> on_gone)
    : thread_([this, conn = std::move(conn), on_gone = std::move(on_gone)] {
        while (!stop_.load(std::memory_order_acquire)) {
          if (conn->peer_gone(POLL_STEP)) {
            gone_.store(true, std::memory_order_release);
            on_gone();
            return;
          }
        }
      }) {}

PeerWatch::~PeerWatch() {
  stop_.store(true, std::memory_order_release);
  thread_.join();
}

}  // namespace tevke::http
