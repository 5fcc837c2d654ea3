// Background threads that never keep the process alive: detached, with a modest stack.
#pragma once

#include <functional>

namespace tevke {

// Runs `fn` on a new detached thread. Throws std::system_error when no thread can be
// started. Connection threads use this, so the stack is kept small (1 MiB reserved,
// only what is touched is resident).
void spawn_detached(std::function<void()> fn);

}  // namespace tevke
