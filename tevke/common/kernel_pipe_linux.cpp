// Kernel pipes and splice on Linux.
#if defined(__linux__)
#include "tevke/common/kernel_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace tevke {

// Wraps a Linux pipe and splice so that a stream can pass between sockets through the kernel. A
// descriptor of -1 means not owned, which lets moves and closing work without double closes. The
// signal guard belongs around moves into a socket, since splice can raise SIGPIPE there.
std::optional<KernelPipe> KernelPipe::open() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return KernelPipe(ends[0], ends[1]);
}

KernelPipe::~KernelPipe() { close_ends(); }

KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)), write_end_(std::exchange(other.write_end_, -1)) {}

KernelPipe& KernelPipe::operator=(KernelPipe&& other) noexcept {
  if (this != &other) {
    // Close the pipe held so far before taking the other's, or its descriptors would leak.
    close_ends();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
  }
  return *this;
}

void KernelPipe::close_ends() noexcept {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
}

std::size_t KernelPipe::capacity() const {
  const int size = ::fcntl(write_end_, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// A refused resize is not an error: the capacity read back is then simply the old one.
std::size_t KernelPipe::grow(std::size_t bytes) {
  ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(bytes));
  return capacity();
}

long move_bytes(int from, int to, std::size_t n) {
  return static_cast<long>(::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
}

NoBrokenPipeSignal::NoBrokenPipeSignal() {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // If the mask cannot be changed, was_blocked_ stays true and the destructor leaves everything
  // alone.
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0) was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

NoBrokenPipeSignal::~NoBrokenPipeSignal() {
  if (was_blocked_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec now{0, 0};
  const int saved = errno;
  // Take pending signals before unblocking, or one would be delivered at that moment. The zero
  // time-out only polls, and its failure sets errno, hence the saved copy for a caller still
  // checking its move.
  while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  errno = saved;
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace tevke
#endif
