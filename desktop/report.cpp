// Error reports of the desktop launcher, with the chain of calls they passed through.
#include "desktop/report.h"

#include <cstdio>
#include <vector>

namespace tevke::desktop {

std::string error_report(const std::exception_ptr& error) {
  std::vector<std::string> frames;
  std::vector<std::string> failures;  // the failure, then what it was nested around
  std::exception_ptr current = error;
  // Bounded: a nesting chain is finite, but a cycle must not hang a dying process.
  for (int depth = 0; current && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const CallFrame& frame) {
      frames.emplace_back(frame.what());
      try {
        std::rethrow_if_nested(frame);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      failures.emplace_back("bilinmeyen hata");
    }
    current = next;
  }
  // Neutral wording: a failed window is reported too, and the launcher goes on then.
  std::string out = "Çağrı zinciri (en dıştaki önce):\n";
  for (const auto& f : frames) out += "  " + f + "\n";
  if (failures.empty()) failures.emplace_back("bilinmeyen hata");
  out += "Hata: " + failures.front() + "\n";
  for (std::size_t i = 1; i < failures.size(); ++i) out += "Nedeni: " + failures[i] + "\n";
  return out;
}

void report_error(const std::exception_ptr& error) noexcept {
  try {
    const std::string text = error_report(error);
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    std::fputs("Hata\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace tevke::desktop
