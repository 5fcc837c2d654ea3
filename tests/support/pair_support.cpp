// Pairing test helpers.
#include "pair_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tevke::test {

// The function captures state_, not the clock object, so a time set later through the same state
// shows in functions handed out earlier. Each call also adds one to reads.
pairing::PairClock TestClock::fn() const {
  return [state = state_] {
    state->reads.fetch_add(1);
    return state->now.load();
  };
}

pairing::PairHubOptions test_hub_options(const TestClock& clock, std::vector<std::string> ips) {
  pairing::PairHubOptions o;
  o.clock = clock.fn();
  o.addresses = [ips = std::move(ips)](const std::optional<std::string>&) { return ips; };
  o.base_port = 0;  // the system picks a free port
  o.ports = 1;
  o.bind_host = "127.0.0.1";
  return o;
}

// The cast cuts off fractions of a millisecond: 1.2345 gives 1234.
long long epoch_ms(double seconds) { return static_cast<long long>(seconds * 1000.0); }

// Makes a real connection and closes it at once, so a listening server sees a client that sends
// nothing.
bool port_accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Tries about every 50 ms. With a limit of 0 it returns false without trying the port.
bool port_closes(unsigned short port, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tevke::test
