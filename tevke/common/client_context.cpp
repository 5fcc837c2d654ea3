// The per-thread `remote` flag (see client_context.h).
#include "tevke/common/client_context.h"

namespace tevke {
namespace {
thread_local bool t_remote = false;
}

void set_client_remote(bool remote) { t_remote = remote; }
bool client_remote() { return t_remote; }

}  // namespace tevke
