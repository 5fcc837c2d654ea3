// The bound on conversions running at once: each one is CPU work, so past the bound a
// new one is refused rather than slowing every stream down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tevke::transcode {

// The number of processor cores (at least 1): the default bound.
int default_conversion_limit();

// Thread-safe. Must outlive every Slot it hands out.
class ConversionSlots {
 public:
  explicit ConversionSlots(int limit) : limit_(limit < 0 ? 0 : limit) {}
  ConversionSlots(const ConversionSlots&) = delete;
  ConversionSlots& operator=(const ConversionSlots&) = delete;

  // One running conversion; frees its place when it goes.
  class Slot {
   public:
    explicit Slot(ConversionSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    ConversionSlots* owner_;
  };

  // A place, or none when all are taken after waiting at most `wait` for one to free
  // (a conversion that was just cut takes a moment to end).
  std::optional<Slot> acquire(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  int limit() const { return limit_; }
  int running() const;

 private:
  const int limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int running_ = 0;  // guarded by mutex_
};

}  // namespace tevke::transcode
