// Counting the conversions that run.
#include "tevke/transcode/conversion_slots.h"

#include <thread>

namespace tevke::transcode {

// Counts running conversions under one mutex: acquire() takes a place or gives up once its wait is
// over, and a Slot's destructor returns the place and wakes the waiters.
int default_conversion_limit() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

ConversionSlots::Slot::~Slot() {
  // A moved-from Slot has no owner, so each place is returned only once.
  if (!owner_) return;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    --owner_->running_;
  }
  owner_->freed_.notify_all();
}

std::optional<ConversionSlots::Slot> ConversionSlots::acquire(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_for(lock, wait, [this] { return running_ < limit_; })) return std::nullopt;
  ++running_;
  return std::optional<Slot>(std::in_place, this);
}

int ConversionSlots::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace tevke::transcode
