// A TCP connection's congestion control on Linux (TCP_CONGESTION).
#if defined(__linux__)
#include "tevke/http/tcp_pacing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace tevke::http {

// Sets and reads the TCP_CONGESTION option of one socket. The name is passed without its
// terminator, 4 bytes for "reno".
bool send_unpaced(NativeSocket socket) {
  static constexpr char kReno[] = "reno";
  return ::setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1) == 0;
}

std::string congestion_control(NativeSocket socket) {
  char name[64] = {};
  socklen_t size = sizeof name - 1;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, name, &size) != 0) return {};
  // The returned size may count padding after the name, so the string ends at the first zero byte.
  return std::string(name, ::strnlen(name, size));
}

}  // namespace tevke::http
#endif
