// The per-thread record of the request being served: whether its client is another
// machine. Every connection has a thread of its own, so the flag belongs to one request.
#pragma once

namespace tevke {

// Set by the dispatcher at the start of every GET, HEAD and POST, before any guard.
void set_client_remote(bool remote);
// False on a thread that never set it.
bool client_remote();

}  // namespace tevke
