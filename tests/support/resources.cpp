// Readings of the test process's descriptors, threads and resident memory from /proc.
#include "resources.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tevke::test {
namespace {

// Entries of a /proc directory, "." and ".." excluded; -1 when it cannot be read.
int count_entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(dir);
  return n;
}

// A "Name:   123 kB" line of /proc/self/status; -1 when missing.
long status_kib(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  const std::size_t length = std::strlen(name);
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, length) == 0) {
      kib = std::strtol(line + length, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

long vm_rss_kib() { return status_kib("VmRSS:"); }

}  // namespace

void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

long peak_rss_kib() { return status_kib("VmHWM:"); }

std::string Resources::text() const {
  return "fds " + std::to_string(fds) + ", threads " + std::to_string(threads) + ", rss " + std::to_string(rss_kib) +
         " KiB, heap " + std::to_string(heap_kib) + " KiB";
}

Resources resources_now() {
  Resources r;
  // The directory stream of the reading itself is one open descriptor.
  r.fds = count_entries("/proc/self/fd") - 1;
  r.threads = count_entries("/proc/self/task");
  r.rss_kib = vm_rss_kib();
  const struct mallinfo2 heap = ::mallinfo2();
  r.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  return r;
}

bool within(const Resources& now, const Resources& baseline, int fd_slack, int thread_slack) {
  return now.fds <= baseline.fds + fd_slack && now.threads <= baseline.threads + thread_slack;
}

Resources settle_to(const Resources& baseline, std::chrono::milliseconds limit, int fd_slack, int thread_slack) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Resources now = resources_now();
  while (!within(now, baseline, fd_slack, thread_slack) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = resources_now();
  }
  return now;
}

}  // namespace tevke::test
