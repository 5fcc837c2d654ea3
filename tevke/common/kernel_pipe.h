// A kernel pipe that moves bytes from one socket to another without copying them through
// the program (splice on Linux). Where the system has no such move, none can be opened
// and callers copy as before.
#pragma once

#include <cstddef>
#include <optional>

namespace tevke {

// Owns both ends of one non-blocking pipe. Move-only; not thread-safe (one stream's
// thread uses it). Bytes put into it are kept by the kernel, not in this process's memory.
class KernelPipe {
 public:
  // A new, empty pipe; nullopt where bytes cannot be moved this way or no pipe can be made.
  static std::optional<KernelPipe> open();
  ~KernelPipe();
  KernelPipe(KernelPipe&& other) noexcept;
  KernelPipe& operator=(KernelPipe&& other) noexcept;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;

  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  // How many bytes the pipe holds at most.
  std::size_t capacity() const;
  // Asks for room for `bytes` (the system may round up, or refuse past its limits, which
  // count every pipe's room, used or not); the capacity after it.
  std::size_t grow(std::size_t bytes);

 private:
  KernelPipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  void close_ends() noexcept;

  int read_end_ = -1;
  int write_end_ = -1;
};

// One move of at most `n` bytes from descriptor `from` to `to` (one of them a pipe's
// end): the bytes moved, 0 at the end of `from`, or -1 with errno set (EAGAIN when
// nothing can move now). The pipe's side never waits; a socket's side waits as the
// socket's own mode says (a blocking socket until bytes come or its time-out passes).
long move_bytes(int from, int to, std::size_t n);

// While it lives, a write to a connection that the peer has closed fails with EPIPE on
// this thread instead of raising SIGPIPE (moving bytes into a socket has no
// MSG_NOSIGNAL). A SIGPIPE that came meanwhile is taken before the thread's old signal
// mask returns. Construct and destroy on the same thread.
class NoBrokenPipeSignal {
 public:
  NoBrokenPipeSignal();
  ~NoBrokenPipeSignal();
  NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
  NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

 private:
  bool was_blocked_ = true;
};

}  // namespace tevke
