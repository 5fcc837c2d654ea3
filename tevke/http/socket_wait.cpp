// Socket readiness through poll (WSAPoll on Windows).
#include "tevke/http/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
#endif

namespace tevke::http {

// Polls one socket and maps the result: negative is Failed, zero TimedOut, anything else Ready.
// Poll also reports errors and hang-ups unasked, so Ready can mean that the next read or write
// fails.
SocketWait wait_socket(NativeSocket socket, bool for_write, std::optional<std::chrono::milliseconds> limit) {
  // A negative time-out makes poll wait without limit.
  const int timeout_ms = limit ? static_cast<int>(limit->count()) : -1;
#ifdef _WIN32
  WSAPOLLFD pfd{};
  pfd.fd = socket;
  pfd.events = for_write ? POLLWRNORM : POLLRDNORM;
  const int rc = WSAPoll(&pfd, 1, timeout_ms);
#else
  pollfd pfd{};
  pfd.fd = socket;
  pfd.events = for_write ? POLLOUT : POLLIN;
  int rc;
  do {
    rc = ::poll(&pfd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
#endif
  if (rc < 0) return SocketWait::Failed;
  return rc == 0 ? SocketWait::TimedOut : SocketWait::Ready;
}

}  // namespace tevke::http
