// A programmable HTTP or HTTPS source on 127.0.0.1 for tests that go through real
// sockets: each test registers what the source does per path (a simple response or a
// raw script), and reads back the requests that arrived.
//
// Every connection is served on a thread of its own and carries one request. The
// fixture stops in its destructor: it shuts every connection down (which ends any
// sleep, silence or blocked write at once) and joins all threads. Registration and the
// accessors are thread-safe; a behaviour registered while connections run applies to
// requests read after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tevke::test {

using namespace std::chrono_literals;

// One request as the source read it.
struct RecordedRequest {
  std::string request_line;  // "GET /a?b=1 HTTP/1.1", without the line end
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;                                          // by Content-Length

  // The first header of that name (case ignored); empty when missing.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The names in the order sent.
  std::vector<std::string> header_names() const;
};

// A raw exchange, step by step. A script that does not end otherwise ends with an
// orderly close.
class Script {
 public:
  struct Step {
    enum class Kind { Send, Sleep, Close, Reset, Hang, Call };
    Kind kind;
    std::string bytes;                   // Send
    std::chrono::milliseconds pause{0};  // Sleep
    std::function<void()> call;          // Call
  };

  // Writes these bytes as they are.
  Script& send(std::string bytes);
  Script& sleep(std::chrono::milliseconds pause);
  // Orderly close: FIN, then wait (bounded) for the peer to close.
  Script& close();
  // Abortive close: SO_LINGER 0, so the peer sees a reset.
  Script& reset();
  // Sends nothing more: waits until the peer closes or the fixture stops (at most 60 s).
  Script& hang();
  // Runs `fn` on the connection's thread, e.g. to wait until the test lets the source
  // go on. It must return within a bounded time, or the fixture cannot stop.
  Script& call(std::function<void()> fn);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

enum class Coding { Identity, Gzip, Deflate, GzipMembers };

// A simple response. The body given is the plain body; `coding` compresses it and
// announces the coding unless `announce_coding` is false.
struct Reply {
  int status = 200;
  std::string reason = "OK";  // written after one space, whatever it holds
  // Replaces the whole status line (without its line end) when set.
  std::optional<std::string> status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::string body;
  Coding coding = Coding::Identity;
  bool announce_coding = true;  // Content-Encoding for the coding
  bool chunked = false;         // Transfer-Encoding: chunked
  bool length = true;           // Content-Length when not chunked; false: ends with the close
  // Chunked: stop before the last chunk (then the connection closes).
  bool drop_last_chunk = false;
  // Length-delimited: announce this many more bytes than are sent.
  std::size_t missing_bytes = 0;
  // Pieces of this size (> 0), with `trickle_every` between them; chunked sends each
  // piece as one chunk.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  // Answers "Range: bytes=..." over the coded body with 206 and Content-Range (416
  // when unsatisfiable) and announces Accept-Ranges.
  bool ranges = false;
  // After the body, stay silent instead of closing (until the peer closes).
  bool hang_after = false;

  Reply& header(std::string name, std::string value);

  static Reply text(std::string body, std::string type = "text/plain");
  static Reply status_only(int status, std::string reason);
  // A redirect with `Location`; an empty location sends no Location at all.
  static Reply redirect(int status, std::string location);
};

// The coded forms that Reply produces, for comparing in tests.
std::string gzip_bytes(std::string_view plain);
std::string zlib_bytes(std::string_view plain);  // "deflate": zlib format
// Two gzip members, the halves of `plain`.
std::string gzip_members_bytes(std::string_view plain);

class FixtureSource {
 public:
  enum class Transport { Plain, Tls };
  using Behaviour = std::variant<Reply, Script>;
  using Handler = std::function<Behaviour(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at an ephemeral port. Tls serves a self-signed certificate
  // for "localhost" and 127.0.0.1, made when the first TLS fixture starts.
  explicit FixtureSource(Transport transport = Transport::Plain);
  // The same on another local IPv4 address (e.g. this side of a test namespace's pair).
  FixtureSource(Transport transport, std::string bind_address);
  ~FixtureSource();
  FixtureSource(const FixtureSource&) = delete;
  FixtureSource& operator=(const FixtureSource&) = delete;

  int port() const { return port_; }
  // "http://<bind address>:<port>" or "https://...".
  std::string origin() const;
  // origin() followed by `path_and_query` (which begins with "/").
  std::string url(std::string_view path_and_query) const;

  // Behaviour for requests whose path (the target up to "?") equals `path`. Unknown
  // paths get 404 Not Found.
  void on(std::string path, Reply reply);
  void on(std::string path, Script script);
  void on(std::string path, Handler handler);
  // A script for every new connection, run before any request is read; the request is
  // then never read (greetings of other protocols, silence, an immediate close).
  void on_connect(Script script);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The requests for one path.
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  // Waits until at least `count` requests arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = 5s) const;

  // Connections accepted so far / still open on the source's side. A connection stays
  // open until its behaviour ends and the peer has closed (or the fixture stops).
  int accepted_connections() const;
  int open_connections() const;
  // Waits until open_connections() == count; false after `limit`.
  bool wait_open_connections(int count, std::chrono::milliseconds limit = 5s) const;

 private:
  struct Connection;
  void accept_loop();
  void serve(int fd);
  std::optional<Behaviour> behaviour_for(const RecordedRequest& request) const;

  const Transport transport_;
  const std::string bind_address_;
  int listen_fd_ = -1;
  int wake_read_ = -1;  // readable once the fixture stops
  int wake_write_ = -1;
  int port_ = 0;
  void* tls_context_ = nullptr;  // SSL_CTX*

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;  // guarded by mutex_
  std::optional<Script> connect_script_;     // guarded by mutex_
  std::vector<RecordedRequest> requests_;    // guarded by mutex_
  std::set<int> open_fds_;                   // guarded by mutex_
  int accepted_ = 0;                         // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_

  std::thread acceptor_;
};

// A one-way signal between a test and a script step (Script::call): wait() returns
// once open() was called, or false after `limit`.
class Gate {
 public:
  void open();
  bool wait(std::chrono::milliseconds limit = 5s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

}  // namespace tevke::test
