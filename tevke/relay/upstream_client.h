// The upstream HTTP/HTTPS client on libcurl: one immutable client per certificate mode,
// pull-style responses, redirects followed hop by hop by our own code so that a policy
// decides before the target is contacted. It knows nothing of the proxy handler's reply.
#pragma once

#include "tevke/common/ip.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevke::relay {

// The most bytes taken from the upstream in one read.
inline constexpr std::size_t CHUNK = 65536;

struct UpstreamRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // POST only
};

// Why an open or a read failed, in the terms that the failure classification reads.
struct UpstreamFailure {
  enum class Cause {
    Curl,          // `curl_code` (and `os_errno`) tell
    Timeout,       // no data within the time-out (our own wait)
    SelfRedirect,  // a redirect into the server, refused before it was followed
    SelfAddress,   // a network client's connection to this machine, refused at connect
    Closed,        // the response was cut from another thread
    Other
  };
  Cause cause = Cause::Other;
  int curl_code = 0;        // CURLcode when cause is Curl
  int os_errno = 0;         // the system error number behind it, when known
  std::string description;  // curl's or our own text
};

class UpstreamError : public std::runtime_error {
 public:
  explicit UpstreamError(UpstreamFailure failure)
      : std::runtime_error(failure.description), failure_(std::move(failure)) {}
  const UpstreamFailure& failure() const { return failure_; }

 private:
  UpstreamFailure failure_;
};

// One upstream response whose headers have arrived. Thread safety: one thread reads;
// cut() may be called from any other thread at any time. Owned through shared_ptr so
// that a cutting thread and the reader both keep it valid.
class UpstreamResponse {
 public:
  virtual ~UpstreamResponse() = default;

  virtual int status() const = 0;
  // The reason phrase of the final status line as the source sent it (may be empty).
  virtual const std::string& reason() const = 0;
  // The address after redirects.
  virtual const std::string& url() const = 0;
  // The first occurrence of a header, name compared without regard to case; empty when
  // missing.
  virtual std::string header(std::string_view name) const = 0;

  // One read: bytes already buffered are returned without touching the network,
  // otherwise it waits for the next data (at most the time-out) and returns at most `n`
  // bytes. 0 means the end of the body; a body cut short returns what arrived and then
  // the end. Throws UpstreamError on a failure (Cause::Timeout after the time-out).
  virtual std::size_t read_some(char* out, std::size_t n) = 0;
  // Convenience form of read_some; the empty result is the end.
  std::string read_some(std::size_t n = CHUNK);

  // cut_upstream: shuts the connection down in both directions and marks the response
  // closed; a reader blocked in read_some wakes at once with the end or a failure.
  // Safe from any thread; never shuts down a descriptor that was already closed.
  virtual void cut() noexcept = 0;
  // Releases the transfer (the reader's side). Never fails.
  virtual void close() noexcept = 0;
};

// A final status outside 200..299: carries the response, whose body is still unread.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(std::shared_ptr<UpstreamResponse> response);
  const std::shared_ptr<UpstreamResponse>& response() const { return response_; }

 private:
  std::shared_ptr<UpstreamResponse> response_;
};

struct ClientOptions {
  bool insecure = false;          // verify neither certificate nor host name
  bool follow_redirects = true;   // 301, 302, 303, 307, 308 on GET and HEAD
  bool use_proxy = true;          // the system's proxy settings (environment)
  int max_redirects = 10;         // past that, the 3xx is delivered as an HTTP error
  // Consulted before every redirect hop with the resolved target; true refuses the
  // hop (UpstreamFailure::Cause::SelfRedirect). Runs on the requesting thread.
  std::function<bool(std::string_view)> redirect_refused;
  // Consulted when a socket is about to connect; true refuses it
  // (UpstreamFailure::Cause::SelfAddress). Not consulted when a proxy does the
  // connecting. Runs on the requesting thread.
  std::function<bool(const IpAddress&)> connect_refused;
};

// Immutable once built; shared by every request that took it.
class UpstreamClient {
 public:
  explicit UpstreamClient(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // Sends the request and returns once the headers of the final response are in. The
  // connection attempt and every wait for data are bounded by `timeout` seconds; a
  // transfer that keeps receiving never times out. Throws HttpStatusError for a final
  // status outside 200..299 and UpstreamError for every other failure.
  std::shared_ptr<UpstreamResponse> open(const UpstreamRequest& request, double timeout) const;

 private:
  ClientOptions options_;
};

}  // namespace tevke::relay
