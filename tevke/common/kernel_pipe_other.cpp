// Systems without splice: no kernel pipe can be opened, so callers copy.
#if !defined(__linux__)
#include "tevke/common/kernel_pipe.h"

#include <cerrno>
#include <utility>

namespace tevke {

// Supplies the same interface where splice is not available: opening yields nothing, so callers
// take their copying path, and the remaining members exist to satisfy the shared header.
std::optional<KernelPipe> KernelPipe::open() { return std::nullopt; }
KernelPipe::~KernelPipe() = default;
KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)), write_end_(std::exchange(other.write_end_, -1)) {}
KernelPipe& KernelPipe::operator=(KernelPipe&& other) noexcept {
  read_end_ = std::exchange(other.read_end_, -1);
  write_end_ = std::exchange(other.write_end_, -1);
  return *this;
}
// Nothing to close, because open() here never hands out descriptors.
void KernelPipe::close_ends() noexcept {}
std::size_t KernelPipe::capacity() const { return 0; }
std::size_t KernelPipe::grow(std::size_t) { return 0; }

long move_bytes(int, int, std::size_t) {
  // Fails in the way the header promises, with -1 and errno set.
  errno = ENOSYS;
  return -1;
}

NoBrokenPipeSignal::NoBrokenPipeSignal() = default;
NoBrokenPipeSignal::~NoBrokenPipeSignal() = default;

}  // namespace tevke
#endif
