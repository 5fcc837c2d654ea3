// Interrupt delivery on POSIX systems: signals blocked everywhere, one sigwait thread.
#if !defined(_WIN32)
#include "tevke/common/interrupt.h"

#include "tevke/common/thread.h"

#include <csignal>
#include <pthread.h>

namespace tevke {

void handle_interrupts(std::function<void()> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  spawn_detached([set, on_interrupt = std::move(on_interrupt)] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) on_interrupt();
  });
}

}  // namespace tevke
#endif
