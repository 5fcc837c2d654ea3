// The programmable test source: plain and TLS listeners, scripts, simple responses.
#include "fixture_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tevke::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds a hang step and hang_after, so a peer that never closes cannot hold a connection's thread
// for ever.
constexpr auto HANG_LIMIT = 60s;
constexpr auto CLOSE_WAIT_LIMIT = 30s;
// Checked before each further read, so a head may run over by up to one 4096-byte buffer before
// the request is given up.
constexpr std::size_t HEAD_LIMIT = 65536;

// Touches only A to Z, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check must come first: std::equal takes no end for `b` and would read past a shorter
// one.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Returns a view into the caller's text, so the result must be copied before that text goes away.
// A carriage return is stripped at the back only.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// `window_bits` picks the container as well as the window: 15 gives the zlib format, and 16 added
// to it gives gzip.
std::string compress(std::string_view plain, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound covers the worst case for these settings, so the single Z_FINISH call below can
  // take all the input and end the stream without a loop to grow the output.
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read while the stream is still set up. deflateEnd then runs before the result is
  // checked, so a throw leaks no zlib state.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// ---- TLS material, made once per process ----------------------------------------

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// The static local is built once, even when several threads ask at the same time. Key and
// certificate are never freed, since each TLS fixture in the process uses the same pair.
const TlsIdentity& tls_identity() {
  static const TlsIdentity identity = [] {
    TlsIdentity id;
    id.key = EVP_EC_gen("P-256");
    if (!id.key) throw std::runtime_error("EVP_EC_gen failed");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the first version that allows
    // extensions such as the alternative names below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()));
    // Valid from an hour ago, so a clock that is slightly behind still accepts the certificate; it
    // runs out after seven days.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
    X509_set_pubkey(x, id.key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate: a client has to
    // trust this very certificate to accept it.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all fields set above; a later change would
    // invalidate it.
    if (!X509_sign(x, id.key, EVP_sha256())) throw std::runtime_error("X509_sign failed");
    id.certificate = x;
    return id;
  }();
  return identity;
}

// ---- one connection's byte stream, plain or TLS ---------------------------------

class Stream {
 public:
  // Takes over `ssl` and frees it in the destructor, but only borrows the two descriptors: serve()
  // closes `fd`, and `wake` belongs to the fixture.
  Stream(int fd, SSL* ssl, int wake) : fd_(fd), ssl_(ssl), wake_(wake) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }

  // Loops because a send may take only part of the bytes. False means the connection is of no more
  // use; some of the bytes may have gone out already. Empty input succeeds without a call.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      long n;
      if (ssl_) {
        // SSL_write takes an int length, so one call is capped at 1 MiB and the loop sends the
        // rest.
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // > 0 bytes; 0 at the peer's end or on any failure.
  long read(char* out, std::size_t n) {
    while (true) {
      long got = ssl_ ? SSL_read(ssl_, out, static_cast<int>(n)) : ::recv(fd_, out, n, 0);
      if (got < 0 && !ssl_ && errno == EINTR) continue;
      return got > 0 ? got : 0;
    }
  }

  // Waits up to `limit` for bytes; false when the fixture stops first or time ran out.
  enum class Wait { Data, Stop, Time };
  Wait wait_readable(std::chrono::milliseconds limit) {
    // Bytes that OpenSSL has already decrypted sit in its own buffer and no longer make the socket
    // readable, so poll alone could wait for data that is already here.
    if (ssl_ && SSL_pending(ssl_) > 0) return Wait::Data;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(limit.count()));
    // The stop is looked at before the data, so a peer that keeps sending cannot delay the
    // fixture's end.
    if (rc > 0 && (fds[1].revents & POLLIN)) return Wait::Stop;
    // A hang-up or socket error counts as data too; the read that follows then reports the end.
    if (rc > 0) return Wait::Data;
    return Wait::Time;
  }

  // Sleeps; false when the fixture stops first.
  bool sleep(std::chrono::milliseconds pause) {
    pollfd fd{wake_, POLLIN, 0};
    // Only the wake pipe is polled, so a peer that closes does not cut the pause short. poll
    // returns 0 only when the whole time has passed.
    return ::poll(&fd, 1, static_cast<int>(pause.count())) == 0;
  }

  // Reads and drops everything until the peer closes, the fixture stops or `limit`.
  void until_peer_closes(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char sink[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return;
      // Waits in slices of at most 250 ms. A slice that runs out only leads back to the deadline
      // check above.
      const Wait w = wait_readable(std::min<std::chrono::milliseconds>(left, 250ms));
      if (w == Wait::Stop) return;
      if (w == Wait::Data && read(sink, sizeof sink) == 0) return;
    }
  }

  // Sends the TLS close_notify first, as nothing can follow the FIN. Only the write side is shut,
  // so the peer can still send while this waits for its close. The descriptor itself stays open
  // until serve() closes it.
  void close_orderly() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    until_peer_closes(CLOSE_WAIT_LIMIT);
  }

  // Sends nothing by itself: with linger on and a time of zero, the reset goes out when serve()
  // closes the descriptor. No orderly shutdown may come in between.
  void make_reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  int fd_;
  SSL* ssl_;
  int wake_;
};

// Runs a script to its end; a script without a closing step closes orderly.
void run_script(Stream& stream, const Script& script) {
  for (const auto& step : script.steps()) {
    switch (step.kind) {
      case Script::Step::Kind::Send:
        if (!stream.write_all(step.bytes)) return;
        break;
      case Script::Step::Kind::Sleep:
        if (!stream.sleep(step.pause)) return;
        break;
      case Script::Step::Kind::Close:
        stream.close_orderly();
        return;
      case Script::Step::Kind::Reset:
        stream.make_reset();
        return;
      case Script::Step::Kind::Hang:
        stream.until_peer_closes(HANG_LIMIT);
        return;
      case Script::Step::Kind::Call:
        step.call();
        break;
    }
  }
  stream.close_orderly();
}

// Gives none when the peer ends before the blank line, the head grows too long or Content-Length
// is not a number. serve() then records nothing and closes without a response.
std::optional<RecordedRequest> read_request(Stream& stream) {
  std::string data;
  char buf[4096];
  std::size_t head_end;
  // Searches the whole buffer after each read, so a blank line split over two reads is still
  // found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > HEAD_LIMIT) return std::nullopt;
    const long n = stream.read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest r;
  // `head` and the views cut from it point into `data`, which must not change while the headers
  // are parsed. What the request keeps is copied into strings.
  std::string_view head(data.data(), head_end);
  auto eol = head.find("\r\n");
  r.request_line = std::string(head.substr(0, eol));
  {
    std::string_view line = r.request_line;
    const auto s1 = line.find(' ');
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?b=1", and the path is "/a". Without a second space the target runs to the end of the
    // line.
    const auto s2 = line.find(' ', s1 == std::string_view::npos ? s1 : s1 + 1);
    r.method = std::string(line.substr(0, s1));
    if (s1 != std::string_view::npos) r.target = std::string(line.substr(s1 + 1, s2 == std::string_view::npos ? s2 : s2 - s1 - 1));
    r.path = r.target.substr(0, r.target.find('?'));
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const auto colon = line.find(':');
    // A line without a colon is skipped, not treated as an error.
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  // The reads for the head may have brought part of the body along; only the rest is read below.
  r.body = data.substr(head_end + 4);
  const std::string length = r.header("Content-Length");
  std::size_t want = 0;
  try {
    want = length.empty() ? 0 : std::stoul(length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (want > 0) {
    while (r.body.size() < want) {
      const long n = stream.read(buf, std::min(sizeof buf, want - r.body.size()));
      // A peer that ends early leaves a shorter body, and the request is still recorded.
      if (n == 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    // Cuts what came in beyond the announced length: with Content-Length 5 and 8 bytes already
    // read along with the head, 5 remain.
    r.body.resize(std::min(r.body.size(), want));
  }
  return r;
}

std::string coded(const Reply& reply) {
  switch (reply.coding) {
    case Coding::Identity: return reply.body;
    case Coding::Gzip: return gzip_bytes(reply.body);
    case Coding::Deflate: return zlib_bytes(reply.body);
    case Coding::GzipMembers: return gzip_members_bytes(reply.body);
  }
  return reply.body;
}

// Null for Identity, so callers must rule that coding out before they make a string of the result,
// as run_reply does.
const char* coding_name(Coding coding) {
  switch (coding) {
    case Coding::Gzip:
    case Coding::GzipMembers: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Identity: break;
  }
  return nullptr;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" over `size` bytes: first and last, or none.
std::optional<std::pair<std::size_t, std::size_t>> byte_range(std::string_view spec, std::size_t size) {
  // An empty body has no last byte; without this check `size - 1` below would wrap around.
  if (spec.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
  spec.remove_prefix(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::string a(spec.substr(0, dash)), b(spec.substr(dash + 1));
  try {
    if (a.empty()) {
      const std::size_t n = std::stoul(b);
      if (n == 0) return std::nullopt;
      // A suffix longer than the body means all of it: "bytes=-20" over 10 bytes gives 0 and 9.
      return std::make_pair(size - std::min(n, size), size - 1);
    }
    const std::size_t first = std::stoul(a);
    std::size_t last = b.empty() ? size - 1 : std::stoul(b);
    if (first >= size || last < first) return std::nullopt;
    return std::make_pair(first, std::min(last, size - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The size is in hex: 26 bytes start with "1a". An empty piece would come out as the last chunk
// and end the body, so run_reply passes only non-empty ones.
std::string chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size) + std::string(piece) + "\r\n";
}

// Order matters here: the body is coded first, then cut to the range, then measured for
// Content-Length. Generated headers follow those of the reply and do not replace them, so a name
// the test also sets is sent twice.
void run_reply(Stream& stream, const Reply& reply, const RecordedRequest& request) {
  std::string body = coded(reply);
  int status = reply.status;
  std::string reason = reply.reason;
  std::vector<std::pair<std::string, std::string>> headers = reply.headers;
  if (reply.coding != Coding::Identity && reply.announce_coding) headers.emplace_back("Content-Encoding", coding_name(reply.coding));
  if (reply.ranges) {
    headers.emplace_back("Accept-Ranges", "bytes");
    const std::string spec = request.header("Range");
    if (!spec.empty()) {
      // The total is taken before the cut, as Content-Range needs the full size: "bytes=2-5" over
      // 10 bytes sends "bytes 2-5/10" and 4 bytes of body.
      const std::size_t total = body.size();
      if (const auto range = byte_range(spec, total)) {
        status = 206;
        reason = "Partial Content";
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->second) + "/" + std::to_string(total));
        body = body.substr(range->first, range->second - range->first + 1);
      } else {
        status = 416;
        reason = "Range Not Satisfiable";
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        body.clear();
      }
    }
  }
  // A HEAD response keeps the headers of the full one, Content-Length included; only the body is
  // left out.
  const bool head_only = request.method == "HEAD";
  std::size_t send_size = body.size();
  if (reply.chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
  } else if (reply.length) {
    // With a body of 10 and missing_bytes 5 this announces 15, and the peer sees the connection
    // end 5 bytes early.
    headers.emplace_back("Content-Length", std::to_string(body.size() + reply.missing_bytes));
  }
  headers.emplace_back("Connection", "close");

  // A status line of its own changes only the text sent; whether a body follows still depends on
  // `status`.
  std::string head = reply.status_line ? *reply.status_line
                                       : "HTTP/1.1 " + std::to_string(status) + " " + reason;
  head += "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!stream.write_all(head)) return;

  if (!head_only && status != 204 && status != 304) {
    // Without trickling the whole body is one piece. The minimum of 1 keeps the loop's step from
    // being zero.
    const std::size_t piece = reply.trickle_bytes > 0 ? reply.trickle_bytes : std::max<std::size_t>(send_size, 1);
    for (std::size_t at = 0; at < send_size; at += piece) {
      // Pauses between pieces only: 10 bytes in pieces of 4 go out as 4, 4 and 2, with two pauses.
      if (at > 0 && reply.trickle_every > 0ms && !stream.sleep(reply.trickle_every)) return;
      const std::string_view part = std::string_view(body).substr(at, piece);
      if (!stream.write_all(reply.chunked ? chunk(part) : std::string(part))) return;
    }
    if (reply.chunked && !reply.drop_last_chunk && !stream.write_all("0\r\n\r\n")) return;
  }
  if (reply.hang_after) {
    stream.until_peer_closes(HANG_LIMIT);
    return;
  }
  stream.close_orderly();
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// ---- Script and Reply -----------------------------------------------------------

Script& Script::send(std::string bytes) {
  steps_.push_back({Step::Kind::Send, std::move(bytes), 0ms, {}});
  return *this;
}
Script& Script::sleep(std::chrono::milliseconds pause) {
  steps_.push_back({Step::Kind::Sleep, {}, pause, {}});
  return *this;
}
Script& Script::close() {
  steps_.push_back({Step::Kind::Close, {}, 0ms, {}});
  return *this;
}
Script& Script::reset() {
  steps_.push_back({Step::Kind::Reset, {}, 0ms, {}});
  return *this;
}
Script& Script::hang() {
  steps_.push_back({Step::Kind::Hang, {}, 0ms, {}});
  return *this;
}
Script& Script::call(std::function<void()> fn) {
  steps_.push_back({Step::Kind::Call, {}, 0ms, std::move(fn)});
  return *this;
}

// Appends even when the name is already there, so a test can send a header twice.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply Reply::text(std::string body, std::string type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// The body stays empty, and as `length` is on by default the response announces Content-Length 0.
Reply Reply::status_only(int status, std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.reason = "Redirect";
  if (!location.empty()) r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

std::string gzip_bytes(std::string_view plain) { return compress(plain, 15 + 16); }
std::string zlib_bytes(std::string_view plain) { return compress(plain, 15); }
// "abcde" becomes the members "ab" and "cde". A decoder that stops after the first member returns
// only the first half.
std::string gzip_members_bytes(std::string_view plain) {
  const std::size_t half = plain.size() / 2;
  return gzip_bytes(plain.substr(0, half)) + gzip_bytes(plain.substr(half));
}

// ---- FixtureSource --------------------------------------------------------------

FixtureSource::FixtureSource(Transport transport) : FixtureSource(transport, "127.0.0.1") {}

FixtureSource::FixtureSource(Transport transport, std::string bind_address)
    : transport_(transport), bind_address_(std::move(bind_address)) {
  // A peer that goes away while a TLS write runs must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  // The write end must not block, as the destructor writes to it. The byte is never read, so the
  // pipe stays readable and wakes each thread that polls it.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + bind_address_);
  }
  // Port 0 lets the kernel choose a free port, so fixtures can run side by side; getsockname below
  // finds out which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  if (transport_ == Transport::Tls) {
    const TlsIdentity& id = tls_identity();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, id.certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
      throw std::runtime_error("TLS context failed");
    }
    tls_context_ = ctx;
  }
  // Starts last, because the thread uses the sockets and the TLS context without a lock. Clients
  // that connect earlier wait in the listen backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureSource::~FixtureSource() {
  {
    // Flag and shutdowns share one lock with accept_loop and serve(). A new connection is thus
    // either in the set and shut down here, or sees `stopping_`, and no descriptor can be closed
    // and its number reused during the loop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_write_, &byte, 1);
  // The acceptor is joined first; after that no thread can be added to `threads_`.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joins happen without the lock, since each serve() takes it at its end and would otherwise
    // deadlock with this thread.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  // Freed only after the joins, because connection threads create their SSL objects from it.
  if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string FixtureSource::origin() const {
  return std::string(transport_ == Transport::Tls ? "https" : "http") + "://" + bind_address_ + ":" + std::to_string(port_);
}

std::string FixtureSource::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

void FixtureSource::on(std::string path, Reply reply) {
  // The reply is kept in the handler and copied for each request, so one registration answers any
  // number of them.
  on(std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) -> Behaviour { return reply; }));
}

void FixtureSource::on(std::string path, Script script) {
  on(std::move(path), Handler([script = std::move(script)](const RecordedRequest&) -> Behaviour { return script; }));
}

void FixtureSource::on(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A second registration for the same path replaces the first.
  handlers_[std::move(path)] = std::move(handler);
}

void FixtureSource::on_connect(Script script) {
  std::lock_guard lock(mutex_);
  connect_script_ = std::move(script);
}

std::vector<RecordedRequest> FixtureSource::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FixtureSource::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<RecordedRequest> FixtureSource::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FixtureSource::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Woken when a request is recorded, which is before its response is sent, so a true result does
  // not mean that the client has its answer.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

int FixtureSource::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int FixtureSource::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_fds_.size());
}

bool FixtureSource::wait_open_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Waits for the exact number; a count that is reached and left again before this thread wakes
  // can be missed.
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(open_fds_.size()) == count; });
}

std::optional<FixtureSource::Behaviour> FixtureSource::behaviour_for(const RecordedRequest& request) const {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(request.path);
    if (it == handlers_.end()) return std::nullopt;
    // The handler is copied and called without the lock, so it may call on() or requests() itself,
    // and a slow one does not hold up other connections.
    handler = it->second;
  }
  return handler(request);
}

void FixtureSource::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // An interrupted poll leaves both revents at zero, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Counted before any TLS handshake, so connections whose handshake fails are included. The
    // descriptor enters the set before its thread starts, so serve() always finds it there to
    // remove.
    ++accepted_;
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
    changed_.notify_all();
  }
}

void FixtureSource::serve(int fd) {
  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_context_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) usable = false;  // the client refused the certificate, or went away
    ERR_clear_error();
  }
  {
    // The inner scope frees the SSL object before the descriptor is closed below. The stream is
    // also made after a failed handshake, just so that `ssl` is freed.
    Stream stream(fd, ssl, wake_read_);
    if (usable) {
      std::optional<Script> on_connect;
      {
        std::lock_guard lock(mutex_);
        // Works on a copy, as the script may run long and must not hold the lock.
        on_connect = connect_script_;
      }
      try {
        if (on_connect) {
          run_script(stream, *on_connect);
        } else if (auto request = read_request(stream)) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            changed_.notify_all();
          }
          const auto behaviour = behaviour_for(*request);
          if (!behaviour) {
            run_reply(stream, Reply::status_only(404, "Not Found"), *request);
          } else if (const auto* reply = std::get_if<Reply>(&*behaviour)) {
            run_reply(stream, *reply, *request);
          } else {
            run_script(stream, std::get<Script>(*behaviour));
          }
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole test program, so it is
        // reported as a test failure instead.
        ADD_FAILURE() << "fixture source: " << e.what();
      }
    }
    if (ssl) ERR_clear_error();
  }
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock, so the destructor never shuts down a number that
  // already belongs to another descriptor.
  open_fds_.erase(fd);
  ::close(fd);
  changed_.notify_all();
}

// There is no way to close it again: later calls to wait() return true at once.
void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate checks the flag first, so an open() that came before the wait is not lost.
  return opened_.wait_for(lock, limit, [&] { return open_; });
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    // Checked before the time, so the condition is tried at least once even with a limit of zero.
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace tevke::test
