// One upstream response on libcurl: the exchange, the pull-style body and the cut.
#include "tevke/relay/curl_response.h"

#include "tevke/common/text.h"
#include "tevke/relay/curl_address.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tevke::relay {
namespace {

constexpr auto POLL_SLICE = std::chrono::milliseconds(1000);
// The most bytes of head lines that one exchange may deliver, interim responses
// included: a source that sends header lines without end fails instead of growing the
// head (libcurl's own bound, where it has one, lies above this).
constexpr std::size_t HEAD_LIMIT = 256 * 1024;

UpstreamFailure make_failure(UpstreamFailure::Cause cause, std::string description, int curl_code = 0,
                             int os_errno = 0) {
  UpstreamFailure f;
  f.cause = cause;
  f.curl_code = curl_code;
  f.os_errno = os_errno;
  f.description = std::move(description);
  return f;
}

[[noreturn]] void fail(UpstreamFailure::Cause cause, std::string description, int curl_code = 0) {
  throw UpstreamError(make_failure(cause, std::move(description), curl_code));
}

// The address a socket is about to connect to; IPv4-mapped IPv6 reads as IPv4.
std::optional<IpAddress> socket_address(const curl_sockaddr& address) {
  IpAddress ip;
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, &address.addr, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address.addr, sizeof in6);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
    static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, MAPPED, 12) == 0) {
      std::memcpy(ip.bytes.data(), b + 12, 4);
    } else {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), b, 16);
    }
    return ip;
  }
  return std::nullopt;
}

// Puts a socket in blocking mode with `timeout` seconds (<= 0: none) as the bound of
// each receive. False, with the socket as it was, when that cannot be done.
bool make_blocking(int fd, double timeout) {
  timeval limit{};
  if (timeout > 0) {
    const double bounded = std::min(timeout, 1e6);
    limit.tv_sec = static_cast<time_t>(bounded);
    limit.tv_usec = static_cast<suseconds_t>((bounded - static_cast<double>(limit.tv_sec)) * 1e6);
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool forbidden_in_header(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool has_header(const UpstreamRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return iequals_ascii(h.first, name); });
}

// SHOUTcast radio servers answer "ICY 200 OK" and otherwise speak HTTP/1.0; browsers
// and players take it, so the relay does too. Other "ICY" statuses stay malformed. One
// list for every transfer: curl reads it and never changes it, and it lives to the end.
curl_slist* status_aliases() {
  static curl_slist* const aliases = curl_slist_append(nullptr, "ICY 200");
  return aliases;
}

}  // namespace

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlResponse::CurlResponse(double timeout, std::function<bool(const IpAddress&)> connect_refused)
    : timeout_(timeout), connect_refused_(std::move(connect_refused)) {
  ensure_curl_initialised();
  multi_ = curl_multi_init();
  if (!multi_) fail(UpstreamFailure::Cause::Other, "curl_multi_init failed");
  std::lock_guard lock(socket_mutex_);
  wake_multi_ = multi_;
}

CurlResponse::~CurlResponse() { close(); }

void CurlResponse::drop_exchange() noexcept {
  if (direct_fd_ != CURL_SOCKET_BAD) {
    // Under the lock, so that cut() never shuts down a number handed out again.
    std::lock_guard lock(socket_mutex_);
    std::erase(sockets_, direct_fd_);
    taken_ = CURL_SOCKET_BAD;
    ::close(direct_fd_);
    direct_fd_ = CURL_SOCKET_BAD;
  }
  direct_left_.reset();
  may_take_ = false;
  body_received_ = 0;
  if (easy_) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_list_) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  head_.reset();
  buffer_.clear();
  pos_ = 0;
  paused_ = false;
  done_ = false;
  result_ = CURLE_OK;
  failure_.reset();
  connected_ = false;
  connect_was_refused_ = false;
  uploaded_ = 0;
  head_started_.reset();
  head_bytes_ = 0;
  head_too_large_ = false;
}

void CurlResponse::start(const UpstreamRequest& request, const std::string& url,
                         const ExchangeSettings& settings) {
  drop_exchange();
  if (closed_ || !multi_) fail(UpstreamFailure::Cause::Closed, "response closed");
  url_ = url;

  // The request's own headers, in order. A header with an empty value is written
  // "Name;" (curl's form for sending it empty); "Name:" removes one of curl's own.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos ||
        std::any_of(name.begin(), name.end(), forbidden_in_header) ||
        std::any_of(value.begin(), value.end(), forbidden_in_header)) {
      fail(UpstreamFailure::Cause::Other, "Invalid header: " + name);
    }
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // Nothing but what the request names: no Accept, Expect or form type of curl's own.
  const bool post = request.method == "POST";
  if (!has_header(request, "Accept")) header_list_ = curl_slist_append(header_list_, "Accept:");
  if (!has_header(request, "Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
  if (post && !has_header(request, "Content-Type")) header_list_ = curl_slist_append(header_list_, "Content-Type:");

  easy_ = curl_easy_init();
  if (!easy_ || !header_list_) fail(UpstreamFailure::Cause::Other, "curl_easy_init failed");
  error_text_[0] = '\0';
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(e, CURLOPT_HTTP200ALIASES, status_aliases());
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(CHUNK));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (timeout_ > 0) {
    const double ms = std::ceil(timeout_ * 1000.0);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::clamp(ms, 1.0, 2147483647.0)));
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (post) {
    const std::string body = request.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (settings.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // The proxy is always named explicitly ("" for none), so that curl never consults
  // the environment behind our back and the connect-time test knows whom it sees.
  if (settings.use_proxy && !settings.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  const bool direct = !settings.use_proxy || settings.proxy.empty();
  check_connect_ = static_cast<bool>(connect_refused_) && direct;
  may_take_ = direct && request.method != "HEAD" && url.size() > 7 && iequals_ascii(std::string_view(url).substr(0, 7), "http://");

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlResponse::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlResponse::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlResponse::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  const CURLcode url_result = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (url_result != CURLE_OK) {
    fail(UpstreamFailure::Cause::Curl, error_text_[0] ? error_text_ : curl_easy_strerror(url_result), url_result);
  }
  // A host name that cannot be encoded for resolution (an empty label, one longer than
  // 63 bytes, more than 253 in all) is an invalid address, answered without any lookup.
  if (const auto address = curl_address(url); address && !address->ip_literal && !resolvable_name(address->host)) {
    fail(UpstreamFailure::Cause::Curl, "Invalid host name: " + address->host, CURLE_URL_MALFORMAT);
  }
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) fail(UpstreamFailure::Cause::Other, "curl_multi_add_handle failed");
  activity_ = Clock::now();
}

void CurlResponse::wait_for_head() {
  drive([this] { return head_.complete(); });
  if (head_.complete()) return;
  if (was_cut()) fail(UpstreamFailure::Cause::Closed, "response closed");
  if (done_ && result_ != CURLE_OK) throw UpstreamError(failure_of(result_));
  fail(UpstreamFailure::Cause::Other, "the source sent no response");
}

template <typename Ready>
void CurlResponse::drive(Ready ready) {
  activity_ = Clock::now();
  // Bounded so that the sum below cannot overflow; a million seconds is "no bound" too.
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(timeout_, 1e6)));
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) fail(UpstreamFailure::Cause::Other, curl_multi_strerror(mc));
    collect_done();
    if (ready() || done_ || was_cut()) return;
    auto wait = POLL_SLICE;
    if (timeout_ > 0) {
      auto left = activity_ + limit - Clock::now();
      // Once a head has begun, all of it must come within the time-out: a source that
      // trickles header lines or interim responses without end never finishes one.
      if (head_started_ && !head_.complete()) left = std::min(left, *head_started_ + limit - Clock::now());
      if (left <= Clock::duration::zero()) fail(UpstreamFailure::Cause::Timeout, "timed out");
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }
}

void CurlResponse::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

std::size_t CurlResponse::take(char* out, std::size_t n) {
  const std::size_t count = std::min(n, buffer_.size() - pos_);
  std::memcpy(out, buffer_.data() + pos_, count);
  pos_ += count;
  if (pos_ == buffer_.size()) {
    std::string().swap(buffer_);
    pos_ = 0;
  }
  return count;
}

std::size_t CurlResponse::read_some(char* out, std::size_t n) {
  if (closed_ || was_cut() || n == 0) return 0;
  const auto receive = [&](std::size_t count) { return ::recv(direct_fd_, out, count, 0); };
  if (direct_fd_ != CURL_SOCKET_BAD) return buffered() ? take(out, n) : read_direct(n, receive);
  if (!easy_) return 0;
  if (buffered()) return take(out, n);
  if (failure_) throw UpstreamError(*failure_);
  if (done_) return finish_body();
  if (may_take_ && take_connection()) return buffered() ? take(out, n) : read_direct(n, receive);
  // While this read drives curl, the write callback copies straight into `out`.
  struct Target {
    CurlResponse& r;
    Target(CurlResponse& response, char* out, std::size_t n) : r(response) {
      r.out_ = out;
      r.out_size_ = n;
      r.out_filled_ = 0;
    }
    ~Target() {
      r.out_ = nullptr;
      r.out_size_ = 0;
    }
  } target(*this, out, n);
  if (paused_) {
    // Curl hands the bytes it held back to the write callback right here.
    paused_ = false;
    const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (rc != CURLE_OK) {
      failure_ = failure_of(rc);
      throw UpstreamError(*failure_);
    }
    if (out_filled_ > 0) return out_filled_;
    if (buffered()) return take(out, n);
  }
  try {
    drive([this] { return out_filled_ > 0; });
  } catch (const UpstreamError& e) {
    if (was_cut()) return 0;
    throw;
  }
  if (was_cut()) return 0;
  if (out_filled_ > 0) return out_filled_;
  if (buffered()) return take(out, n);
  return finish_body();
}

bool CurlResponse::take_connection() {
  may_take_ = false;  // decided once per exchange
  const int status = head_.status();
  if (!head_.complete() || status < 200 || status > 299 || status == 204) return false;
  if (!head_.header("Transfer-Encoding").empty()) return false;
  std::optional<unsigned long long> length;
  int lengths = 0;
  for (const auto& [name, value] : head_.headers()) {
    if (!iequals_ascii(name, "Content-Length")) continue;
    long long v = 0;
    if (++lengths > 1 || !parse_whole_number(value, v) || v < 0) return false;
    length = static_cast<unsigned long long>(v);
  }
  // Bytes that curl holds back for a paused transfer come out now, into `buffer_`; no
  // receive is made, so the socket stands right after the last byte delivered.
  if (paused_) {
    paused_ = false;
    if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) return false;
  }
  if (done_ || (length && *length < body_received_)) return false;
  // The connection is the one socket open: curl closes the other attempts of a name
  // once one connects (and names no socket of a transfer under way).
  curl_socket_t fd = CURL_SOCKET_BAD;
  {
    std::lock_guard lock(socket_mutex_);
    if (cut_ || sockets_.size() != 1) return false;
    fd = sockets_.front();
    // From here on the socket blocks, with the time-out as its receive limit, so that a
    // read is one receive that waits by itself: no poll before it, none that finds
    // nothing. A cut still wakes it (the shutdown ends the wait).
    if (!make_blocking(fd, timeout_)) return false;
    taken_ = fd;  // from here on curl's close leaves the descriptor to us
    wake_multi_ = nullptr;
  }
  direct_fd_ = fd;
  if (length) direct_left_ = *length - body_received_;
  paused_ = false;
  // The transfer ends unfinished, so curl drops its connection instead of keeping it.
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  return true;
}

std::optional<std::size_t> CurlResponse::read_into(KernelPipe& pipe, std::size_t n) {
  if (closed_ || was_cut() || n == 0) return 0;
  if (direct_fd_ == CURL_SOCKET_BAD) {
    if (!easy_ || failure_ || done_ || !may_take_ || !take_connection()) return std::nullopt;
  }
  if (buffered()) {
    // What came with the head goes in first; the caller's pipe is empty, so it takes
    // this much at once.
    const ssize_t put = ::write(pipe.write_end(), buffer_.data() + pos_, std::min(n, buffer_.size() - pos_));
    if (put <= 0) fail(UpstreamFailure::Cause::Other, "the pipe took no bytes");
    pos_ += static_cast<std::size_t>(put);
    if (pos_ == buffer_.size()) {
      std::string().swap(buffer_);
      pos_ = 0;
    }
    return static_cast<std::size_t>(put);
  }
  return read_direct(n, [&](std::size_t count) { return move_bytes(direct_fd_, pipe.write_end(), count); });
}

std::size_t CurlResponse::waiting() const {
  if (closed_ || was_cut()) return 0;
  const std::size_t held = buffer_.size() - pos_;
  int queued = 0;
  if (direct_fd_ == CURL_SOCKET_BAD || ::ioctl(direct_fd_, FIONREAD, &queued) != 0 || queued <= 0) return held;
  unsigned long long in_socket = static_cast<unsigned long long>(queued);
  if (direct_left_) in_socket = std::min(in_socket, *direct_left_);  // bytes past the length are not the body's
  return held + static_cast<std::size_t>(in_socket);
}

template <typename Receive>
std::size_t CurlResponse::read_direct(std::size_t n, Receive receive) {
  if (failure_) throw UpstreamError(*failure_);
  if (direct_left_) {
    if (*direct_left_ == 0) return 0;
    n = static_cast<std::size_t>(std::min<unsigned long long>(n, *direct_left_));
  }
  while (true) {
    // The socket blocks, bounded by the time-out (see take_connection), and a cut wakes
    // it: the receive is the wait.
    const auto got = receive(n);
    if (got > 0) {
      body_received_ += static_cast<std::size_t>(got);
      if (direct_left_) *direct_left_ -= static_cast<unsigned long long>(got);
      return static_cast<std::size_t>(got);
    }
    if (was_cut()) return 0;
    if (got == 0) {
      direct_left_ = 0;  // the source closed: the body ends here, cut short or not
      return 0;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) fail(UpstreamFailure::Cause::Timeout, "timed out");
    // As with curl's reads: a reset fails wherever it comes; another failure after body
    // bytes ends the body where it broke.
    if (err != ECONNRESET && err != ECONNABORTED && body_received_ > 0) {
      direct_left_ = 0;
      return 0;
    }
    failure_ = make_failure(UpstreamFailure::Cause::Curl, std::string("Recv failure: ") + std::strerror(err),
                            CURLE_RECV_ERROR, err);
    throw UpstreamError(*failure_);
  }
}

std::size_t CurlResponse::finish_body() {
  // A body that the source closes early (a length-delimited body or a chunked body
  // without its last chunk, or a TLS connection closed without its closing alert) ends
  // where it broke. A reset is no end but a failure of the transfer, wherever it comes.
  if (result_ == CURLE_OK || result_ == CURLE_PARTIAL_FILE) return 0;
  if (result_ == CURLE_RECV_ERROR && head_.complete()) {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t got = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (got > 0 && os_errno != ECONNRESET && os_errno != ECONNABORTED) return 0;
  }
  failure_ = failure_of(result_);
  throw UpstreamError(*failure_);
}

UpstreamFailure CurlResponse::failure_of(CURLcode code) const {
  long os_errno = 0;
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  if (connect_was_refused_ && !connected_) {
    return make_failure(UpstreamFailure::Cause::SelfAddress, "connection to this machine refused", code,
                        static_cast<int>(os_errno));
  }
  // Our bound on the head, or curl's on one header line (which it reports as running
  // out of memory): either way the source's reply is unusable.
  if (head_too_large_ || (code == CURLE_OUT_OF_MEMORY && !head_.complete())) {
    return make_failure(UpstreamFailure::Cause::Curl, "the response head is too large", CURLE_WEIRD_SERVER_REPLY,
                        static_cast<int>(os_errno));
  }
  std::string text = error_text_[0] ? std::string(error_text_) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Every time-out reads the same, whoever noticed it ("... Timeout was reached").
    if (text.find("timed out") == std::string::npos) text = "timed out: " + text;
    return make_failure(UpstreamFailure::Cause::Timeout, std::move(text), code, static_cast<int>(os_errno));
  }
  return make_failure(UpstreamFailure::Cause::Curl, std::move(text), code, static_cast<int>(os_errno));
}

void CurlResponse::cut() noexcept {
  std::lock_guard lock(socket_mutex_);
  cut_ = true;
  cut_flag_.store(true, std::memory_order_release);
  // Only descriptors still open are in the list: closing one takes this lock too, so a
  // number that the system has already handed out again is never shut down.
  for (const curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  if (wake_multi_) curl_multi_wakeup(wake_multi_);
}

void CurlResponse::close() noexcept {
  {
    std::lock_guard lock(socket_mutex_);
    wake_multi_ = nullptr;  // from here on cut() leaves the multi handle alone
  }
  closed_ = true;
  drop_exchange();
  if (multi_) {
    curl_multi_cleanup(multi_);  // closes cached connections through on_close_socket
    multi_ = nullptr;
  }
}

std::size_t CurlResponse::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const std::size_t n = size * count;
  if (!r->head_started_) r->head_started_ = Clock::now();
  r->head_bytes_ += n;
  if (r->head_bytes_ > HEAD_LIMIT) {
    r->head_too_large_ = true;
    return 0;  // curl ends the exchange
  }
  r->head_.feed(std::string_view(data, n));
  r->activity_ = Clock::now();
  return n;
}

std::size_t CurlResponse::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const std::size_t n = size * count;
  if (n == 0) return 0;
  r->activity_ = Clock::now();
  r->body_received_ += n;
  // A waiting read takes the piece straight into its buffer; what does not fit there
  // (a read smaller than a piece) or comes while nobody reads (with the head) waits in
  // `buffer_`. Curl hands one receive over in several pieces: once the reader cannot
  // take another whole receive, the transfer pauses from here, so that curl ends its
  // read loop after this receive instead of holding a copy of the next one.
  std::size_t used = 0;
  if (r->out_ && !r->buffered()) {
    used = std::min(n, r->out_size_ - r->out_filled_);
    std::memcpy(r->out_ + r->out_filled_, data, used);
    r->out_filled_ += used;
  }
  if (used < n) {
    if (r->buffered()) {
      r->buffer_.erase(0, r->pos_);
      r->buffer_.append(data + used, n - used);
    } else {
      r->buffer_.assign(data + used, n - used);
    }
    r->pos_ = 0;
  }
  if (!r->paused_ && (!r->out_ || r->out_size_ - r->out_filled_ < CHUNK)) {
    if (curl_easy_pause(r->easy_, CURLPAUSE_RECV) == CURLE_OK) r->paused_ = true;
  }
  return n;
}

int CurlResponse::on_prereq(void* self, char*, char*, int, int) {
  auto* r = static_cast<CurlResponse*>(self);
  r->connected_ = true;
  r->activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int CurlResponse::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* r = static_cast<CurlResponse*>(self);
  if (ulnow != r->uploaded_) {
    r->uploaded_ = ulnow;
    r->activity_ = Clock::now();
  }
  return 0;
}

curl_socket_t CurlResponse::on_open_socket(void* self, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* r = static_cast<CurlResponse*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN && r->check_connect_) {
    const auto ip = socket_address(*address);
    bool refused = false;
    try {
      refused = ip && r->connect_refused_(*ip);
    } catch (...) {
      refused = true;  // nothing may unwind through curl; a test that fails refuses
    }
    if (refused) {
      r->connect_was_refused_ = true;
      return CURL_SOCKET_BAD;
    }
  }
  std::lock_guard lock(r->socket_mutex_);
  if (r->cut_) return CURL_SOCKET_BAD;
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) r->sockets_.push_back(fd);
  return fd;
}

int CurlResponse::on_close_socket(void* self, curl_socket_t fd) {
  auto* r = static_cast<CurlResponse*>(self);
  std::lock_guard lock(r->socket_mutex_);
  if (fd == r->taken_) return 0;  // the response reads this connection itself now
  std::erase(r->sockets_, fd);
  return ::close(fd);
}

}  // namespace tevke::relay
