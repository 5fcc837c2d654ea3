// Background threads that never keep the process alive.
#include "tevke/common/thread.h"

#include <memory>
#include <system_error>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace tevke {

#if defined(__unix__) || defined(__APPLE__)
namespace {

#if defined(TEVKE_SANITIZED)
// Starts a callable on a detached thread. With pthreads, the callable moves to the heap because
// the caller may return before the thread runs; run_thread then owns and frees it. Elsewhere
// std::thread does the same work with its default stack size.
constexpr std::size_t kStackSize = 8u << 20;  // sanitizers need far deeper stacks
#else
constexpr std::size_t kStackSize = 1u << 20;
#endif

void* run_thread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void spawn_detached(std::function<void()> fn) {
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, run_thread, heap_fn);
  pthread_attr_destroy(&attr);
  // No thread took over the callable, so it is freed here. pthread_create returns its error code
  // directly, hence rc and not errno.
  if (rc != 0) {
    delete heap_fn;
    throw std::system_error(rc, std::generic_category(), "thread could not be started");
  }
}
#else
void spawn_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }
#endif

}  // namespace tevke
