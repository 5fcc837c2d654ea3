// Shared pieces of the fuzz targets: the invariant check that stops the run with the
// values involved, and a reader that cuts an input into the fields a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tevke::fuzz {

// Prints what broke (control and non-ASCII bytes as \xNN) and traps, so that libFuzzer
// records the input as a crash.
[[noreturn]] inline void broken(const char* what, const char* file, int line, std::string_view detail = {}) {
  std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) {
    std::string shown;
    for (unsigned char c : detail.substr(0, 2000)) {
      if (c >= 32 && c < 127 && c != '\\') {
        shown.push_back(static_cast<char>(c));
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        shown += buf;
      }
    }
    std::fprintf(stderr, "  with: %s\n", shown.c_str());
  }
  std::fflush(stderr);
  __builtin_trap();
}

// An input read front to back: fields end at LF (the LF is not part of them); a missing
// field is empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string_view line() {
    const auto lf = rest_.find('\n');
    std::string_view field = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    return field;
  }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

// A small deterministic generator for choices derived from the input (split points).
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // A number in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + static_cast<std::size_t>(next() % (hi - lo + 1)); }

 private:
  std::uint64_t state_;
};

}  // namespace tevke::fuzz

#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) ::tevke::fuzz::broken(#cond, __FILE__, __LINE__);            \
  } while (0)
#define FUZZ_CHECK_WITH(cond, detail)                                         \
  do {                                                                        \
    if (!(cond)) ::tevke::fuzz::broken(#cond, __FILE__, __LINE__, (detail));  \
  } while (0)
