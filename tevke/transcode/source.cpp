// Opening the addresses of a conversion's source, keeping the first failure, and
// cancelling.
#include "tevke/transcode/source.h"

namespace tevke::transcode {
namespace {

// Opens upstream responses through the fetcher and holds them in a set until release(), so that
// cancel() can cut those still open. The first open failure and the first read failure are kept
// apart, and first_failure() prefers the open one even if it came later. A refused address, or a
// redirect or address classed as the server's own, cancels the whole source.
bool is_security_refusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AddressRefused&) {
    return true;
  } catch (const relay::UpstreamError& e) {
    const auto cause = e.failure().cause;
    return cause == relay::UpstreamFailure::Cause::SelfRedirect || cause == relay::UpstreamFailure::Cause::SelfAddress;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<relay::UpstreamResponse> Source::open(const std::string& url, const std::optional<ByteRange>& range) {
  // Thrown outside the try block, so a cancellation is not recorded as the source's failure.
  if (cancelled()) throw relay::UpstreamError({relay::UpstreamFailure::Cause::Closed, 0, 0, "cancelled"});
  std::shared_ptr<relay::UpstreamResponse> response;
  try {
    response = fetch_(url, range);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_failure_) open_failure_ = failure;
    }
    // Runs after the lock above is released, because cancel() takes the same mutex.
    if (is_security_refusal(failure)) cancel();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(response);
  }
  // A cancel() that ran while the fetch was under way did not see this response.
  if (cancelled()) response->cut();
  return response;
}

void Source::record_read_failure(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_failure_) read_failure_ = std::move(failure);
}

void Source::release(const std::shared_ptr<relay::UpstreamResponse>& response) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(response);
}

void Source::cancel() noexcept {
  // Set before the set is copied: a response inserted too late for the copy is cut by open(),
  // which checks the flag after inserting.
  cancelled_.store(true, std::memory_order_release);
  std::set<std::shared_ptr<relay::UpstreamResponse>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open_;
  }
  for (const auto& response : open) response->cut();
}

std::exception_ptr Source::first_failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_failure_ ? open_failure_ : read_failure_;
}

}  // namespace tevke::transcode
