// What the test process holds, read from /proc/self: open descriptors, threads and
// resident memory. Tests that run the server in-process compare these before and after
// a fault to show that nothing was left behind.
#pragma once

#include <chrono>
#include <string>

namespace tevke::test {

struct Resources {
  int fds = 0;        // entries of /proc/self/fd (the reading's own descriptor excluded)
  int threads = 0;    // entries of /proc/self/task
  long rss_kib = 0;   // VmRSS of /proc/self/status
  long heap_kib = 0;  // bytes handed out by malloc and not freed (all arenas), in KiB

  std::string text() const;  // "fds 12, threads 3, rss 8120 KiB, heap 2100 KiB"
};

// One reading. Thread-safe (reads /proc only).
Resources resources_now();

// The peak resident memory (VmHWM) since the process began or since reset_peak_rss(),
// which sets it back to the current resident memory (Linux: /proc/self/clear_refs).
void reset_peak_rss();
long peak_rss_kib();

// Waits, bounded by `limit`, until descriptors and threads are at most those of
// `baseline` plus the given slack; returns the last reading either way. Memory is not
// waited for (it need not shrink); callers compare it themselves.
Resources settle_to(const Resources& baseline, std::chrono::milliseconds limit, int fd_slack = 0,
                    int thread_slack = 0);

// True when `now` is within `baseline` plus the slack, descriptors and threads.
bool within(const Resources& now, const Resources& baseline, int fd_slack = 0, int thread_slack = 0);

}  // namespace tevke::test
