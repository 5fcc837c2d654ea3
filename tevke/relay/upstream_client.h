// The upstream HTTP/HTTPS client on libcurl: one immutable client per certificate mode,
// pull-style responses, redirects followed hop by hop by our own code so that a policy
// decides before the target is contacted. It knows nothing of the proxy handler's reply.
#pragma once

#include "tevke/common/ip.h"
#include "tevke/common/kernel_pipe.h"

#include <algorithm>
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
//
// How libcurl's results show here (for an "http"/"https" address):
// - Cause::Curl with `curl_code` and `os_errno` (CURLINFO_OS_ERRNO, 0 when unknown) and
//   curl's error-buffer text. Notably: 7 connection refused (os_errno ECONNREFUSED) or
//   unreachable; 6 name resolution; 35 TLS handshake; 60 certificate verification
//   ("SSL certificate problem: ..."); 52 the source closed before any byte ("Empty
//   reply from server"); 56 with ECONNRESET a reset; 1 and 8 a reply that is not HTTP
//   (another protocol's greeting, a malformed status line or version, a status outside
//   100..999); 3 an address that curl refuses (a port that is not a number, ...) or
//   whose host name cannot be encoded for resolution (checked before any lookup).
// - Cause::Timeout: our own wait ran out (description "timed out", curl_code 0) or
//   curl's connection time-out fired (curl_code 28; curl's text, prefixed with
//   "timed out: " when it does not say so itself).
// - Cause::SelfRedirect: the redirect policy refused a hop; description
//   "Tevke'nin kendi adresine yönlendirme".
// - Cause::SelfAddress: `connect_refused` refused an address and no connection came
//   up; curl_code is curl's code for it (usually 7). An address that was refused while
//   another one of the name connected is no failure.
// - Cause::Other: a request the client cannot send (a header name or value with a line
//   break or NUL byte) or a failure inside libcurl's own machinery.
// - Cause::Closed is not reported by reads (a read after cut() or close() returns the
//   end); only an exchange started on a closed response reports it.
struct UpstreamFailure {
  enum class Cause {
    Curl,          // `curl_code` (and `os_errno`) tell
    Timeout,       // no data within the time-out
    SelfRedirect,  // a redirect into the server, refused before it was followed
    SelfAddress,   // a connection to this machine, refused at connect
    Closed,        // the response was closed
    Other
  };
  Cause cause = Cause::Other;
  int curl_code = 0;        // CURLcode (for Curl; also set for SelfAddress and curl's time-out)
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

// One upstream response whose headers have arrived. Thread safety: one thread reads
// (read_some, close); cut() may be called from any other thread at any time. Owned
// through shared_ptr so that a cutting thread and the reader both keep it valid; the
// last owner's release closes it, on whichever thread that happens.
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
  // bytes, as soon as any are there. 0 means the end of the body; a body cut short (a
  // length-delimited or chunked body that the source closes early after its head)
  // returns what arrived and then the end, but a reset of the connection (ECONNRESET,
  // ECONNABORTED) is a failure, before or after body bytes (Cause::Curl, 56, its
  // os_errno). After cut() or close() every read returns 0 at once, bytes still
  // buffered included. Throws UpstreamError on a failure (Cause::Timeout after the
  // time-out; the transfer may be read again).
  // Memory stays bounded: a read takes at most one receive of curl's (<= CHUNK) straight
  // into `out`; only what does not fit there waits here, and curl stops receiving until
  // it is asked for.
  virtual std::size_t read_some(char* out, std::size_t n) = 0;
  // The same read, its bytes moved into `pipe` (which the caller keeps empty between
  // reads) without passing through this process, for a body that the response reads
  // from its connection itself with nothing to decode (see the client's notes).
  // nullopt, with nothing read, when this body cannot be read that way; read_some then
  // serves it as before. Once a read here has given bytes, the rest goes through here.
  virtual std::optional<std::size_t> read_into(KernelPipe& pipe, std::size_t n) {
    (void)pipe;
    (void)n;
    return std::nullopt;
  }
  // Bytes of the body that have arrived and that the next read would take at once, as
  // far as the response can tell without reading them; 0 when it cannot tell. Called by
  // the reading thread, between reads.
  virtual std::size_t waiting() const { return 0; }
  // Convenience form of read_some; the empty result is the end.
  std::string read_some(std::size_t n = CHUNK);
  // Reads until the end or until `limit` bytes are in; failures propagate.
  std::string read_up_to(std::size_t limit);

  // Shuts the connection down in both directions (SHUT_RDWR) and marks
  // the response cut; a reader blocked in read_some wakes at once and returns 0 (the
  // end). Safe from any thread, any number of times; never shuts down a descriptor
  // that was already closed (the descriptors are tracked under the response's own
  // lock). Releases nothing: that stays with close() or the last owner.
  virtual void cut() noexcept = 0;
  // Releases the transfer and its connections; later reads return 0. The reader's
  // side: call it on the reading thread (or when no read runs). Idempotent, never fails.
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

// What one open knows of the request it serves; passed by value to the policies below.
struct RequestOptions {
  // Seconds: the connection attempt and every wait for data (fractions count; <= 0: no
  // bound).
  double timeout = 0;
  // The request being served comes from another machine (not this one's loopback).
  bool remote = false;
};

struct ClientOptions {
  bool insecure = false;          // verify neither certificate nor host name
  // 301, 302, 303, 307, 308 on GET and HEAD (never on POST), method and headers kept.
  // Not followed (the 3xx is delivered as an HTTP error): a 3xx without Location, or
  // whose target is not an "http"/"https" address with a host.
  bool follow_redirects = true;
  // The proxy that the environment names (see proxy_env.h); false: never a proxy.
  bool use_proxy = true;
  int max_redirects = 10;         // past that, the 3xx is delivered as an HTTP error
  // Consulted before every redirect hop with the resolved target and the open's
  // options; true refuses the hop (UpstreamFailure::Cause::SelfRedirect). Asked before
  // the hop bound is tested, so a refused target fails the open even where the 3xx
  // would otherwise be delivered for having too many hops. Runs on the requesting thread.
  std::function<bool(std::string_view, const RequestOptions&)> redirect_refused;
  // Consulted when a socket is about to connect, with the address (IPv4-mapped IPv6
  // read as IPv4) and the open's options; true refuses it
  // (UpstreamFailure::Cause::SelfAddress), and so does an exception. Not consulted when a
  // proxy does the connecting (also a SOCKS proxy that is handed an address curl
  // resolved). Runs on the requesting thread.
  std::function<bool(const IpAddress&, const RequestOptions&)> connect_refused;
};

// Immutable once built; shared by every request that took it.
class UpstreamClient {
 public:
  explicit UpstreamClient(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // Sends the request and returns once the headers of the final response are in. The
  // connection attempt and every wait for data are bounded by `options.timeout`; a transfer that keeps receiving never times out,
  // but a response head, once begun, must be complete within `timeout` (Cause::Timeout)
  // and within 256 KiB, interim responses included (Cause::Curl, CURLE_WEIRD_SERVER_REPLY).
  // HTTP/1.1; the request's headers go out in order and nothing else but Host and, for
  // POST, Content-Length (no Accept, Accept-Encoding, Expect or form type of curl's
  // own); a header with an empty value goes out empty. Throws HttpStatusError for a
  // final status outside 200..299 (999 included) and UpstreamError for every other
  // failure. Runs entirely on the calling thread.
  std::shared_ptr<UpstreamResponse> open(const UpstreamRequest& request, const RequestOptions& options) const;
  // The same for a request that no client stands behind (remote false).
  std::shared_ptr<UpstreamResponse> open(const UpstreamRequest& request, double timeout) const {
    return open(request, RequestOptions{timeout, false});
  }

 private:
  ClientOptions options_;
};

}  // namespace tevke::relay
