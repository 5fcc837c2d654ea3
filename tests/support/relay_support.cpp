// Helpers for the relay tests through the real server.
#include "relay_support.h"

#include "tevke/common/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace tevke::test {

using Clock = std::chrono::steady_clock;

// The url is encoded but `extra` is not, so an "&" inside the url stays part of its value while
// one in `extra` starts a new parameter.
std::string proxy_target(std::string_view url, std::string_view extra) {
  return "/proxy?url=" + percent_encode_unreserved(url) + std::string(extra);
}

std::string probe_target(std::string_view url, std::string_view extra) {
  return "/probe?url=" + percent_encode_unreserved(url) + std::string(extra);
}

std::string transcode_target(std::string_view url, std::string_view extra) {
  return "/transcode?url=" + percent_encode_unreserved(url) + std::string(extra);
}

Json json_body(const RawReply& reply) {
  try {
    return Json::parse(reply.body);
  } catch (const std::exception& e) {
    // Records the failure without leaving the function, so the caller still gets a value and the
    // test goes on.
    ADD_FAILURE() << "not JSON: " << reply.body << " (" << e.what() << ")";
    return Json();
  }
}

// ---- StreamClient ---------------------------------------------------------------

StreamClient::StreamClient(int port, const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers, const std::string& host) {
  fd_ = connect_tcp(host, port);
  // fd_ stays negative, so connected() is false and the reading methods return without waiting.
  if (fd_ < 0) return;
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  // Only the caller's header lines are sent. No Host line is added; `host` serves the connection
  // alone.
  for (const auto& h : headers) request += h + "\r\n";
  request += "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that could end the test process.
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

StreamClient::~StreamClient() { close(); }

bool StreamClient::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  while (true) {
    // Checked before the socket and the deadline, so bytes kept from an earlier call can satisfy
    // `done` even after the server has closed.
    if (done(received_)) return true;
    if (fd_ < 0 || closed_) return false;
    // The remaining time is worked out anew each round, so a server that trickles bytes cannot
    // stretch the limit. A timed-out or interrupted poll comes back here too.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed by the server.
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

bool StreamClient::read_body_bytes(std::size_t n, std::chrono::milliseconds limit) {
  return read_until(
      [n](const std::string& got) {
        const auto end = got.find("\r\n\r\n");
        // The 4 is the length of the blank-line marker: found at 100 in 114 received bytes, it
        // leaves 10 body bytes. Any chunk framing is counted as well.
        return end != std::string::npos && got.size() - end - 4 >= n;
      },
      limit);
}

bool StreamClient::read_to_close(std::chrono::milliseconds limit) {
  // The condition never holds, so reading ends only at the close or the limit, and closed_ tells
  // which.
  read_until([](const std::string&) { return false; }, limit);
  return closed_;
}

std::string StreamClient::body() const {
  const auto end = received_.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received_.substr(end + 4);
}

void StreamClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, such as the destructor's after an explicit close. closed_ is
  // left alone because it records only the server's side.
  fd_ = -1;
}

void StreamClient::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close() drop the connection with a reset
  // instead of the normal shutdown.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

// ---- sockets --------------------------------------------------------------------

int closed_port() {
  // The port number is left at zero, so the system picks a free one. The socket never listens and
  // is closed before returning, but nothing reserves the port afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

FullBacklog::FullBacklog() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0) {
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the queue with connections that are never accepted; the first attempt that
  // cannot complete at once shows that the queue is full.
  for (int i = 0; i < 8 && !ok_; ++i) {
    // Non-blocking, because a blocking connect would hang here once the queue is full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Kept open until the destructor so that the connections go on holding their places in the
    // queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    // Zero means that 200 ms passed with the attempt neither completed nor failed. Any other
    // result moves on to the next filler; if all eight are used up, ok() stays false.
    if (::poll(&p, 1, 200) == 0) ok_ = true;
  }
}

FullBacklog::~FullBacklog() {
  for (const int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ---- standard error ---------------------------------------------------------------

StderrCapture::StderrCapture() {
  static std::atomic<int> counter{0};
  // Text buffered before the capture goes to the real standard error, not into the file.
  std::fflush(stderr);
  path_ = "/tmp/tevke-relay-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt";
  // Descriptor 2 itself is redirected, so output of every thread is caught, including writes that
  // bypass stdio. This duplicate is the way back.
  saved_ = ::dup(2);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  restore();
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() {
  // Restoring first flushes the remaining text into the file. A second call returns the same text
  // again.
  restore();
  return read_file(path_);
}

void StderrCapture::restore() {
  // text() and the destructor both come here; -1 marks that the descriptor is already back.
  if (saved_ < 0) return;
  // Must precede the switch back, or buffered text would miss the file.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- bodies and heads ----------------------------------------------------------------

std::string binary_body(std::size_t n) {
  std::string s(n, '\0');
  // Repeatable content: it starts 13, 20, 27, reaches 0 at index 34 and repeats every 251 bytes,
  // with values from 0 to 250.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 13) % 251);
  return s;
}

std::string text_body(std::size_t n) {
  std::string s;
  // Adds whole lines, so the result can exceed `n`: 30 gives two lines of 20 bytes, 40 in all.
  for (int i = 0; s.size() < n; ++i) s += "satir " + std::to_string(i) + " akis verisi\n";
  return s;
}

std::string head_of(std::string_view status_line, const std::vector<std::string>& headers) {
  std::string out(status_line);
  out += "\r\n";
  // Header lines must come without their line ends, which are added here.
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

std::vector<std::string> relayed_names(const RawReply& reply) {
  std::vector<std::string> names;
  // Keeps the order and any repeats of reply.headers; the two names are matched with exact case.
  for (const auto& [name, value] : reply.headers)
    if (name != "Server" && name != "Date") names.push_back(name);
  return names;
}

}  // namespace tevke::test
