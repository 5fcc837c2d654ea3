// Interrupt delivery on Windows: the console control handler runs on its own thread.
#if defined(_WIN32)
#include "tevke/common/interrupt.h"

#include <windows.h>

#include <atomic>

namespace tevke {
namespace {
std::function<void()>* g_callback = nullptr;
std::atomic<bool> g_fired{false};

BOOL WINAPI console_handler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  if (!g_fired.exchange(true) && g_callback) (*g_callback)();
  return TRUE;
}
}  // namespace

void handle_interrupts(std::function<void()> on_interrupt) {
  g_callback = new std::function<void()>(std::move(on_interrupt));
  SetConsoleCtrlHandler(console_handler, TRUE);
}

}  // namespace tevke
#endif
