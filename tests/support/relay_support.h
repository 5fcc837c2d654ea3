// Helpers for the relay tests through the real server: relay targets, a client that
// reads a streamed reply piece by piece, sockets that refuse or never accept, source
// bodies and heads, and a capture of standard error.
#pragma once

#include "http_client.h"

#include "tevke/common/json.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tevke::test {

// "/proxy?url=<url coded whole>" followed by `extra` (which begins with "&" or is empty).
std::string proxy_target(std::string_view url, std::string_view extra = {});
// The same for "/probe".
std::string probe_target(std::string_view url, std::string_view extra = {});
// The same for "/transcode".
std::string transcode_target(std::string_view url, std::string_view extra = {});

// The JSON body of a reply; a null value (with a test failure) when it does not parse.
Json json_body(const RawReply& reply);

// One client connection to the server, read step by step. Closes in its destructor.
class StreamClient {
 public:
  // Connects to host:port and sends the request for `target` with `headers`.
  StreamClient(int port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers = {}, const std::string& host = "127.0.0.1");
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Reads until `done(received)` holds, the server closes or `limit` passes; true when
  // `done` held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the received body (after the head) holds at least `n` bytes.
  bool read_body_bytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the server closes; true when it did within `limit`.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool closed_by_server() const { return closed_; }

  const std::string& received() const { return received_; }
  // The body received so far (empty before the head is complete).
  std::string body() const;
  RawReply reply() const { return parse_reply(received_); }

  // Goes away: an orderly close, or an abortive one (the server sees a reset).
  void close();
  void reset();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A TCP port on 127.0.0.1 where nothing listens.
int closed_port();

// A listening socket on 127.0.0.1 whose backlog is full and that never accepts, so
// that a further connection attempt gets no answer at all.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
  bool ok_ = false;
};

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Stops capturing and returns what was written.
  std::string text();

 private:
  void restore();
  std::string path_;
  int saved_ = -1;
};

// A body that no byte rule or playlist test takes for anything: bytes of every value.
std::string binary_body(std::size_t n);
// Compressible text of about `n` bytes.
std::string text_body(std::size_t n);
// A source's response head: the status line, the header lines, the empty line.
std::string head_of(std::string_view status_line, const std::vector<std::string>& headers);
// The header names of a reply without the two that open every reply (Server, Date).
std::vector<std::string> relayed_names(const RawReply& reply);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace tevke::test
