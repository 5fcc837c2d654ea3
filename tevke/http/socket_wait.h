// The one wait on a socket of the HTTP facility: poll for readiness with a limit, on
// POSIX and on Windows.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

namespace tevke::http {

using NativeSocket = asio::ip::tcp::socket::native_handle_type;

enum class SocketWait { Ready, TimedOut, Failed };

// Waits until `socket` is readable (or writable, with `for_write`), at most `limit` (none:
// without limit). An interrupted wait is resumed. Failed leaves the system's error number
// in errno (WSAGetLastError on Windows).
SocketWait wait_socket(NativeSocket socket, bool for_write, std::optional<std::chrono::milliseconds> limit);

}  // namespace tevke::http
