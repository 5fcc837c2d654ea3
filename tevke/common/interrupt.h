// Interrupts (Ctrl+C, and a polite termination request) delivered as a callback on a
// thread of their own, so that the main thread can stay in the accept loop.
#pragma once

#include <functional>

namespace tevke {

// Call before any other thread starts: every later thread inherits the blocked signals.
// `on_interrupt` runs once, on a dedicated background thread, when the first interrupt
// arrives.
void handle_interrupts(std::function<void()> on_interrupt);

}  // namespace tevke
