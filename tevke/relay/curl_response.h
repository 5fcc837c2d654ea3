// One upstream response on libcurl: a multi handle of its own, driven from the calling
// thread (no background threads), and one easy handle per exchange (one per redirect
// hop). Used by UpstreamClient; not meant to be built elsewhere.
#pragma once

#include "tevke/relay/upstream_client.h"
#include "tevke/relay/upstream_head.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevke::relay {

// How one exchange is made.
struct ExchangeSettings {
  bool insecure = false;
  // The proxy for this address; empty: direct. With `use_proxy` false no proxy at all.
  std::string proxy;
  bool use_proxy = true;
};

// A plain-HTTP body that curl does not have to decode (no proxy, no TLS, no chunked
// coding) is read by the response itself once its head is in: curl's transfer is
// dropped and the connection's socket is read directly, one wait and one receive per
// read, with no buffer of curl's in between. Everything else stays with curl.
//
// Thread safety: everything but cut() belongs to one thread at a time (the one that
// opens, then the one that reads; close() and the destructor on the reading side or
// once nobody reads). cut() may run on any thread concurrently with the rest.
//
// Reads after cut() return 0 (the end), buffered bytes included; reads after close()
// return 0 as well. Cause::Closed is therefore never reported.
class CurlResponse final : public UpstreamResponse {
 public:
  // `timeout` in seconds bounds the connection attempt and every wait for data (a
  // value <= 0 waits without limit). `connect_refused` may be empty.
  CurlResponse(double timeout, std::function<bool(const IpAddress&)> connect_refused);
  ~CurlResponse() override;
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Starts an exchange with `url`, dropping the previous one (and its unread body).
  // Throws UpstreamError when the request cannot be set up.
  void start(const UpstreamRequest& request, const std::string& url, const ExchangeSettings& settings);
  // Drives the exchange until the head of its final response is in. Throws UpstreamError
  // on failure, Cause::Timeout when nothing arrives within the time-out or when a head,
  // once begun, is not complete within it (interim responses count as part of it), and
  // Cause::Curl with CURLE_WEIRD_SERVER_REPLY when the head grows past 256 KiB.
  void wait_for_head();

  int status() const override { return head_.status(); }
  const std::string& reason() const override { return head_.reason(); }
  const std::string& url() const override { return url_; }
  std::string header(std::string_view name) const override { return head_.header(name); }
  std::size_t read_some(char* out, std::size_t n) override;
  using UpstreamResponse::read_some;
  std::optional<std::size_t> read_into(KernelPipe& pipe, std::size_t n) override;
  std::size_t waiting() const override;
  void cut() noexcept override;
  void close() noexcept override;

 private:
  using Clock = std::chrono::steady_clock;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_prereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                       int conn_local_port);
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t fd);

  // Runs the transfer until `ready` holds, the exchange ends or the response is cut.
  // Throws UpstreamError(Cause::Timeout) after the time-out without progress.
  template <typename Ready>
  void drive(Ready ready);
  void collect_done();
  void drop_exchange() noexcept;
  std::size_t take(char* out, std::size_t n);
  bool buffered() const { return pos_ < buffer_.size(); }
  // Takes the connection of a final response over from curl when its body may be read
  // directly (see the class comment); false leaves everything with curl.
  bool take_connection();
  // One read of the taken-over connection: `receive(n)` makes one receive of at most n
  // bytes, which waits as the socket does (recv's results and errno).
  template <typename Receive>
  std::size_t read_direct(std::size_t n, Receive receive);
  // The end of the body, or the failure that ended it.
  std::size_t finish_body();
  UpstreamFailure failure_of(CURLcode code) const;
  bool was_cut() const { return cut_flag_.load(std::memory_order_acquire); }

  const double timeout_;
  const std::function<bool(const IpAddress&)> connect_refused_;

  // Reader's side (one thread at a time).
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string url_;
  HeadParser head_;
  // Body bytes taken from curl and not yet read: only those that came with the head or
  // did not fit into a read's buffer; released once read.
  std::string buffer_;
  // The buffer of the read that drives curl (null while nobody reads), its size, and
  // how much of it the write callback has filled.
  char* out_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t out_filled_ = 0;
  std::size_t pos_ = 0;
  bool paused_ = false;  // the transfer is paused until the next read
  bool done_ = false;    // the exchange ended with `result_`
  CURLcode result_ = CURLE_OK;
  std::optional<UpstreamFailure> failure_;  // a failure already reported by a read
  bool closed_ = false;
  bool may_take_ = false;         // this exchange's body may be read directly
  std::size_t body_received_ = 0;  // body bytes that curl delivered in this exchange
  // The taken-over connection (CURL_SOCKET_BAD while curl reads) and the body bytes
  // still due on it (nullopt: up to its close).
  curl_socket_t direct_fd_ = CURL_SOCKET_BAD;
  std::optional<unsigned long long> direct_left_;
  bool connected_ = false;      // the connection of this exchange is up
  bool check_connect_ = false;  // apply connect_refused_ to this exchange's sockets
  bool connect_was_refused_ = false;
  curl_off_t uploaded_ = 0;
  Clock::time_point activity_;  // the last progress of the exchange
  // The head of this exchange: when its first line came, and how many bytes of head
  // lines (interim responses included) came; the whole head must come within the
  // time-out and within HEAD_LIMIT bytes.
  std::optional<Clock::time_point> head_started_;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  char error_text_[CURL_ERROR_SIZE] = {};

  // Shared with cut().
  std::mutex socket_mutex_;
  std::vector<curl_socket_t> sockets_;  // guarded by socket_mutex_: open, not yet closed
  curl_socket_t taken_ = CURL_SOCKET_BAD;  // guarded by socket_mutex_: ours, curl must not close it
  CURLM* wake_multi_ = nullptr;         // guarded by socket_mutex_: null once released
  bool cut_ = false;                    // guarded by socket_mutex_
  std::atomic<bool> cut_flag_{false};   // the same as cut_, readable without the lock
};

// curl_global_init, once per process; thread-safe.
void ensure_curl_initialised();

}  // namespace tevke::relay
