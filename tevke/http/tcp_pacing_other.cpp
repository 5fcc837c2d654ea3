// Systems where a connection's congestion control cannot be chosen: it stays the system's.
#if !defined(__linux__)
#include "tevke/http/tcp_pacing.h"

namespace tevke::http {

bool send_unpaced(NativeSocket) { return false; }
std::string congestion_control(NativeSocket) { return {}; }

}  // namespace tevke::http
#endif
