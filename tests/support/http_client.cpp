// A raw HTTP client for tests.
#include "http_client.h"

#include "tevke/common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tevke::test {

// Returns the first match, so of repeated headers the later values are found only in `headers`.
std::string RawReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return {};
}

bool RawReply::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.first, name)) return true;
  return false;
}

std::vector<std::string> RawReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Incomplete or foreign input returns early with `raw` filled in and without reaching the line
// that sets `ok`.
RawReply parse_reply(const std::string& raw) {
  RawReply r;
  r.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  // The body is kept as received; a chunked one still holds its size lines.
  r.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  if (r.status_line.rfind("HTTP/", 0) != 0) return r;
  const auto sp1 = r.status_line.find(' ');
  // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which gives 404 and "Not Found".
  // Without a second space the reason is empty.
  const auto sp2 = r.status_line.find(' ', sp1 + 1);
  r.status = std::atoi(r.status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  r.reason = sp2 == std::string::npos ? "" : r.status_line.substr(sp2 + 1);
  r.ok = true;
  // `pos` stands on the line end before the next header, hence the 2 added to skip it.
  while (pos != std::string::npos) {
    const auto next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Drops one space at most, so further whitespace in the value stays visible to the test.
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return r;
}

// Takes numeric addresses only, as inet_pton looks up no names; a colon marks IPv6. The caller
// closes the returned descriptor, and -1 means no connection.
int connect_tcp(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `limit` covers the whole call, not each read. Whatever arrived is returned in any case; `closed`
// tells whether the peer ended the connection, and a receive error counts as that too.
std::string read_until_close(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  if (closed) *closed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RawReply raw_exchange(const std::string& host, int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connect_tcp(host, port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered and closed before it
    // read everything, and that answer is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw = read_until_close(fd, limit);
  ::close(fd);
  return parse_reply(raw);
}

// Sends just what is given: `headers` are whole lines such as "Name: value", and no Host or
// Connection is added. `host` only chooses where to connect.
RawReply http_request(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers, const std::string& body, const std::string& host) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // Added only for a non-empty body, so "abc" sends Content-Length 3 and an empty body sends none.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return raw_exchange(host, port, req);
}

}  // namespace tevke::test
