// Error reports of the desktop launcher: the chain of calls that led to a failure.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tevke::desktop {

// One step of the call chain, nested around the failure that passed through it.
class CallFrame : public std::runtime_error {
 public:
  explicit CallFrame(const std::string& where) : std::runtime_error(where) {}
};

// Runs `fn`; a failure leaving it is rethrown nested inside CallFrame(`where`), so that
// the report can name every step it passed through.
template <class Fn>
decltype(auto) in_call(const char* where, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    std::throw_with_nested(CallFrame(where));
  }
}

// The report text: the steps from the outermost inwards, then the failure itself.
//   Çağrı zinciri (en dıştaki önce):
//     launcher_main
//     start_server
//   Hata: Boş port bulunamadı (8765-8784)
std::string error_report(const std::exception_ptr& error);

// Writes error_report to standard error and flushes it. Never throws.
void report_error(const std::exception_ptr& error) noexcept;

}  // namespace tevke::desktop
