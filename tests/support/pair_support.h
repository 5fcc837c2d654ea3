// Pairing test helpers: a clock that tests set by hand and hub options that keep a hub
// on 127.0.0.1 with fixed private addresses, off the machine's real network.
#pragma once

#include "tevke/pairing/pair_hub.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tevke::test {

inline constexpr double PAIR_T0 = 1700000000.25;  // a start time with a fraction, epoch seconds

// Thread-safe: the hub's listener reads it from its own threads. Counts its reads, so a
// test can tell that the hub has looked at the time.
class TestClock {
 public:
  void set(double v) { state_->now.store(v); }
  void advance(double seconds) { set(now() + seconds); }
  double now() const { return state_->now.load(); }
  long reads() const { return state_->reads.load(); }
  pairing::PairClock fn() const;

 private:
  struct State {
    std::atomic<double> now{PAIR_T0};
    std::atomic<long> reads{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Options for a hub on `clock`, listening on 127.0.0.1 on one ephemeral port, whose
// address source always gives `ips`.
pairing::PairHubOptions test_hub_options(const TestClock& clock,
                                         std::vector<std::string> ips = {"192.168.1.20", "10.0.0.5"});

// Whole milliseconds of a time in seconds, as the hub reports them.
long long epoch_ms(double seconds);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);
// Waits, bounded by `limit_ms`, until 127.0.0.1:port stops accepting connections.
bool port_closes(unsigned short port, int limit_ms = 5000);

}  // namespace tevke::test
