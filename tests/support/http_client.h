// A raw HTTP client for tests: sends exact bytes, reads the whole reply until the
// server closes, and splits it into status line, headers (in order) and body.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tevke::test {

struct RawReply {
  bool ok = false;            // a status line arrived
  std::string raw;            // everything received
  std::string status_line;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // First header of that name (case-insensitive), empty when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

RawReply parse_reply(const std::string& raw);

// Connects to host:port, sends `request`, reads until the peer closes (or the time
// limit passes) and parses what came.
RawReply raw_exchange(const std::string& host, int port, const std::string& request,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// A GET (or other method) with the given extra header lines ("Name: value").
RawReply http_request(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers = {}, const std::string& body = {},
                      const std::string& host = "127.0.0.1");

// Opens a TCP connection and returns its descriptor (-1 on failure).
int connect_tcp(const std::string& host, int port);
// Reads until the peer closes or `limit` passes; `closed` tells which.
std::string read_until_close(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);

}  // namespace tevke::test
