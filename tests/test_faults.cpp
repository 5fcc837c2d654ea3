// Faults of sources crossed with faults of players, through the real server in this
// process: after every pair the server still answers, the source's connections are
// closed, the stream registry is empty, and the process's descriptors and threads are
// back where they were before the pair ran.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/relay_support.h"
#include "support/resources.h"
#include "support/server_runner.h"

#include "tevke/common/json.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::FixtureSource;
using test::Reply;
using test::Resources;
using test::Script;
using test::registry_size;
using test::ServerRunner;
using test::binary_body;
using test::text_body;

constexpr double kUpstreamTimeout = 1.0;  // seconds; every stall below ends after it
constexpr auto kSettle = 20s;             // how long leftovers may take to go (a loaded machine)

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";

// A source that keeps sending `line` every `gap` for about `span` after `first`.
Script endless(const std::string& first, const std::string& line, std::chrono::milliseconds gap,
               std::chrono::milliseconds span) {
  Script s;
  s.send(first);
  const long steps = std::max<long>(1, span / std::max(gap, 1ms));
  for (long i = 0; i < steps; ++i) {
    s.send(line);
    if (gap.count() > 0) s.sleep(gap);
  }
  return s;
}

// Valid header lines, about `n` bytes of them.
std::string header_lines(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "X-Dolgu-" + std::to_string(i) + ": deger\r\n";
  return s;
}

// A gzip body that breaks after `plain`: the member header, `plain` in stored blocks
// that are not the last, then a block of the reserved type, which no decoder accepts.
std::string corrupt_gzip(const std::string& plain) {
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (std::size_t at = 0; at < plain.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, plain.size() - at);
    out += '\x00';  // not the last block, stored
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(plain, at, n);
  }
  out += '\x07';  // the last block, of the reserved type 3
  out += std::string(64, '\x5A');
  return out;
}

// =====================================================================================
// Players

// One player connection, read (or not) in the ways players fail. Closes in its
// destructor.
class Player {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer before connecting, so that
  // a slow reader really holds the server back.
  Player(int port, const std::string& target, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~Player() { close(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool closed_by_server() const { return closed_; }
  // The first MiB of what arrived.
  const std::string& received() const { return received_; }

  // Reads whatever arrives until `enough` bytes are in, the server closes or `limit`
  // passes; `piece` bytes at most per read with `gap` between reads.
  void read(std::size_t enough, std::chrono::milliseconds limit, std::size_t piece = 65536,
            std::chrono::milliseconds gap = 0ms) {
    const auto end = Clock::now() + limit;
    std::string buf(piece, '\0');
    while (fd_ >= 0 && !closed_ && total_ < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      // Beyond the first MiB only the count is kept: the reply's status is what is
      // judged, and the test process's memory is measured while the server runs in it.
      total_ += static_cast<std::size_t>(n);
      if (received_.size() < kKeep) received_.append(buf.data(), std::min(static_cast<std::size_t>(n), kKeep - received_.size()));
      if (gap > 0ms) std::this_thread::sleep_for(gap);
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  static constexpr std::size_t kKeep = 1 << 20;
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;  // the first kKeep bytes
  std::size_t total_ = 0;
};

enum class PlayerFault { ReadsAll, GoesAwayAtOnce, ResetsMidway, NeverReads, ReadsSlowly };

const char* name_of(PlayerFault p) {
  switch (p) {
    case PlayerFault::ReadsAll: return "reads everything";
    case PlayerFault::GoesAwayAtOnce: return "goes away after asking";
    case PlayerFault::ResetsMidway: return "resets after the first bytes";
    case PlayerFault::NeverReads: return "never reads, then goes";
    case PlayerFault::ReadsSlowly: return "reads slowly, then goes";
  }
  return "";
}

// Plays one player fault against `target`; for ReadsAll, returns the whole reply.
test::RawReply play(PlayerFault fault, int port, const std::string& target, bool* closed_in_time) {
  *closed_in_time = true;
  switch (fault) {
    case PlayerFault::ReadsAll: {
      Player p(port, target);
      p.read(SIZE_MAX, 30s);
      *closed_in_time = p.closed_by_server();
      return test::parse_reply(p.received());
    }
    case PlayerFault::GoesAwayAtOnce: {
      Player p(port, target);
      std::this_thread::sleep_for(20ms);
      return {};
    }
    case PlayerFault::ResetsMidway: {
      Player p(port, target);
      p.read(1, 3s);
      p.reset();
      return {};
    }
    case PlayerFault::NeverReads: {
      Player p(port, target, 4096);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kUpstreamTimeout * 1500)));
      return {};
    }
    case PlayerFault::ReadsSlowly: {
      Player p(port, target, 4096);
      p.read(SIZE_MAX, 2s, 1024, 10ms);
      return {};
    }
  }
  return {};
}

// =====================================================================================
// Source faults

enum class Route { Proxy, Probe };

struct SourceFault {
  std::string name;
  // Registers the behaviour on a fresh source; returns the path to relay.
  std::function<std::string(FixtureSource&)> setup;
  // What a player that reads everything gets from /proxy: one of these statuses (0: the
  // connection closes without a reply).
  std::set<int> proxy_statuses;
  // Its reason phrase, when it matters (empty: not looked at).
  std::string proxy_reason;
  // From /probe (always 200): whether `ok` is true, and the `status` when it is false.
  bool probe_ok;
  int probe_status;
  // Bound on the growth of resident memory while a player reads the whole reply (the
  // server runs in the test process); 0: not measured.
  long peak_growth_kib = 0;
};

std::vector<SourceFault> source_faults() {
  return {
      {"a healthy stream of 8 MiB (for comparison)",
       [](FixtureSource& s) {
         Reply r;
         r.headers = {{"Content-Type", "video/mp2t"}};
         r.body = binary_body(8 << 20);
         r.length = false;
         r.trickle_bytes = 256 << 10;
         r.trickle_every = 40ms;
         s.on("/f.ts", r);
         return "/f.ts";
       },
       {200}, "", true, 0},
      {"reset in the middle of the body",
       [](FixtureSource& s) {
         s.on("/f.ts", Script()
                           .send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 4194304\r\n\r\n")
                           .send(binary_body(256 << 10))
                           .sleep(200ms)
                           .reset());
         return "/f.ts";
       },
       {200}, "", true, 0},
      {"head and 10 bytes, then a reset",
       [](FixtureSource& s) {
         s.on("/f.ts", Script()
                           .send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000\r\n\r\n")
                           .send(std::string(1, '\x47') + "123456789")
                           .sleep(200ms)
                           .reset());
         return "/f.ts";
       },
       // Fewer bytes than the playlist decision needs came before the reset: nothing
       // had been sent, and the player's connection closes without a reply.
       {0}, "", false, 502},
      {"part of a playlist, then a reset",
       [](FixtureSource& s) {
         s.on("/f.m3u8", Script()
                             .send("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n")
                             .send("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nparca1.ts\n#EXTINF:4,\npar")
                             .sleep(200ms)
                             .reset());
         return "/f.m3u8";
       },
       {0}, "", true, 0},
      {"closed before the status line",
       [](FixtureSource& s) {
         s.on("/f.ts", Script().close());
         return "/f.ts";
       },
       {502}, "Connection Reset", false, 502},
      {"reset before the status line",
       [](FixtureSource& s) {
         s.on("/f.ts", Script().reset());
         return "/f.ts";
       },
       {502}, "Connection Reset", false, 502},
      {"silent after its head",
       [](FixtureSource& s) {
         s.on("/f.ts", Script().send(kStreamHead).hang());
         return "/f.ts";
       },
       {0}, "", false, 504},
      {"silent in the middle of the body",
       [](FixtureSource& s) {
         s.on("/f.ts", Script().send(kStreamHead).send(binary_body(4096)).hang());
         return "/f.ts";
       },
       {200}, "", true, 0},
      {"header lines without end, as fast as they go",
       [](FixtureSource& s) {
         s.on("/f.ts", endless("HTTP/1.1 200 OK\r\n", header_lines(64 << 10), 0ms, 64ms)
                           .hang());
         return "/f.ts";
       },
       {502}, "Bad Upstream Response", false, 502},
      {"header lines without end, one every 50 ms",
       [](FixtureSource& s) {
         s.on("/f.ts", endless("HTTP/1.1 200 OK\r\n", "X-Dolgu: satir\r\n", 50ms, 60s));
         return "/f.ts";
       },
       {504}, "Upstream Timeout", false, 504},
      {"interim responses without end",
       [](FixtureSource& s) {
         s.on("/f.ts", endless("", "HTTP/1.1 100 Continue\r\n\r\n", 50ms, 60s));
         return "/f.ts";
       },
       {504}, "Upstream Timeout", false, 504},
      {"a header line of 1 MiB",
       [](FixtureSource& s) {
         s.on("/f.ts", Script()
                           .send("HTTP/1.1 200 OK\r\nX-Buyuk: " + std::string(1 << 20, 'x') +
                                 "\r\nContent-Length: 2\r\n\r\nok")
                           .hang());
         return "/f.ts";
       },
       {502}, "Bad Upstream Response", false, 502},
      {"a gzip body that turns corrupt",
       [](FixtureSource& s) {
         Reply r;
         r.headers = {{"Content-Type", "video/mp2t"}, {"Content-Encoding", "gzip"}};
         r.body = corrupt_gzip(text_body(1 << 20));
         s.on("/f.ts", r);
         return "/f.ts";
       },
       {200}, "", true, 0},
      {"a gzip bomb: 128 MiB of one letter in about 128 KiB",
       [](FixtureSource& s) {
         static const std::string bomb = test::gzip_bytes(std::string(128u << 20, 'a'));
         Reply r;
         r.headers = {{"Content-Type", "video/mp2t"}, {"Content-Encoding", "gzip"}};
         r.body = bomb;
         s.on("/f.ts", r);
         return "/f.ts";
       },
       {200}, "", true, 0, 16 << 10},
      {"a gzip playlist that turns corrupt",
       [](FixtureSource& s) {
         Reply r;
         r.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}, {"Content-Encoding", "gzip"}};
         r.body = corrupt_gzip("#EXTM3U\n" + text_body(1 << 20));
         s.on("/f.m3u8", r);
         return "/f.m3u8";
       },
       {0}, "", true, 0},
      {"a redirect to itself",
       [](FixtureSource& s) {
         s.on("/f.ts", Reply::redirect(302, "/f.ts"));
         return "/f.ts";
       },
       {302}, "", false, 302},
      {"redirects between two addresses",
       [](FixtureSource& s) {
         s.on("/a.ts", Reply::redirect(301, "/b.ts"));
         s.on("/b.ts", Reply::redirect(307, s.url("/a.ts")));
         return "/a.ts";
       },
       {301, 307}, "", false, 0},
      {"accepts the request and never answers",
       [](FixtureSource& s) {
         s.on("/f.ts", Script().hang());
         return "/f.ts";
       },
       {504}, "Upstream Timeout", false, 504},
      {"never reads the request",
       [](FixtureSource& s) {
         s.on_connect(Script().hang());
         return "/f.ts";
       },
       {504}, "Upstream Timeout", false, 504},
  };
}

// Everything that one fault pair may leave behind is gone again.
void expect_nothing_left(ServerRunner& server, FixtureSource* source, const Resources& baseline) {
  if (source) {
    EXPECT_TRUE(source->wait_open_connections(0, kSettle)) << "the source still has connections";
  }
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, kSettle));
  const test::RawReply health = test::http_request(server.port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200) << "the server no longer answers";
  const Resources now = test::settle_to(baseline, kSettle);
  EXPECT_TRUE(test::within(now, baseline)) << "before: " << baseline.text() << "; after: " << now.text();
}

// A request of each kind once, so that what is made once per process (the HTTP client
// library's global state, TLS tables) is there before the first baseline.
void warm_up(ServerRunner& server) {
  FixtureSource source;
  source.on("/w.ts", Reply::text("isinma", "video/mp2t"));
  test::http_request(server.port(), "GET", test::proxy_target(source.url("/w.ts")));
  test::http_request(server.port(), "GET", test::probe_target(source.url("/w.ts")));
  test::http_request(server.port(), "GET", "/api/health");
}

app::ServerSettings fault_settings() {
  app::ServerSettings s;
  s.timeout = kUpstreamTimeout;
  s.request_timeout = 5s;
  return s;
}

}  // namespace

TEST(Faults, EverySourceFaultWithEveryPlayerFault) {
  ServerRunner server(fault_settings());
  warm_up(server);
  // The corrupt bodies end their connections with a failure report; keep it off the
  // test's output.
  test::StderrCapture capture;
  const PlayerFault players[] = {PlayerFault::ReadsAll, PlayerFault::GoesAwayAtOnce, PlayerFault::ResetsMidway,
                                 PlayerFault::NeverReads, PlayerFault::ReadsSlowly};
  for (const auto& fault : source_faults()) {
    for (const PlayerFault player : players) {
      SCOPED_TRACE(fault.name + " / " + name_of(player));
      auto source = std::make_unique<FixtureSource>();
      const std::string path = fault.setup(*source);
      const Resources baseline = test::resources_now();
      bool closed_in_time = true;
      const bool measure = fault.peak_growth_kib > 0 && player == PlayerFault::ReadsAll;
      if (measure) test::reset_peak_rss();
      const long rss_before = test::resources_now().rss_kib;
      const auto started = Clock::now();
      const test::RawReply reply = play(player, server.port(), test::proxy_target(source->url(path)), &closed_in_time);
      if (measure) {
        EXPECT_LT(test::peak_rss_kib() - rss_before, fault.peak_growth_kib) << "resident memory grew too far";
      }
      if (player == PlayerFault::ReadsAll) {
        EXPECT_TRUE(closed_in_time) << "no end within 30 s";
        EXPECT_TRUE(fault.proxy_statuses.count(reply.status)) << "status " << reply.status << ": " << reply.raw.substr(0, 300);
        if (!fault.proxy_reason.empty()) {
          EXPECT_EQ(reply.reason, fault.proxy_reason);
        }
        EXPECT_LT(Clock::now() - started, 30s);
      }
      expect_nothing_left(server, source.get(), baseline);
    }
  }
}

TEST(Faults, EverySourceFaultThroughTheProbe) {
  ServerRunner server(fault_settings());
  warm_up(server);
  for (const auto& fault : source_faults()) {
    for (const PlayerFault player : {PlayerFault::ReadsAll, PlayerFault::GoesAwayAtOnce}) {
      SCOPED_TRACE(fault.name + " / " + name_of(player));
      auto source = std::make_unique<FixtureSource>();
      const std::string path = fault.setup(*source);
      const Resources baseline = test::resources_now();
      bool closed_in_time = true;
      const test::RawReply reply = play(player, server.port(), test::probe_target(source->url(path)), &closed_in_time);
      if (player == PlayerFault::ReadsAll) {
        EXPECT_TRUE(closed_in_time);
        ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
        const Json record = test::json_body(reply);
        EXPECT_EQ(record.value("ok", !fault.probe_ok), fault.probe_ok) << reply.body;
        if (!fault.probe_ok && fault.probe_status != 0) {
          EXPECT_EQ(record.value("status", 0), fault.probe_status) << reply.body;
        }
      }
      expect_nothing_left(server, source.get(), baseline);
    }
  }
}

// A peer installation that accepts a push and never reads it: the forwarding request
// ends with the peer time-out, whether the application waits for it or goes away.
TEST(Faults, APeerThatNeverReadsAPush) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  ServerRunner server(fault_settings());
  warm_up(server);
  FixtureSource peer(FixtureSource::Transport::Plain, ns.host_address());
  peer.on_connect(Script().hang());
  const std::string target = "/api/pair/send?to=" + ns.host_address() + ":" + std::to_string(peer.port()) + "&c=123456";
  const std::string body = "{\"tevke\": 1, \"dolgu\": \"" + std::string((8 << 20) - 40, 'x') + "\"}";
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the application waits" : "the application goes away");
    const Resources baseline = test::resources_now();
    const auto started = Clock::now();
    const int fd = test::connect_tcp("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string request = head + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (waits) {
      bool closed = false;
      const test::RawReply r = test::parse_reply(test::read_until_close(fd, 40s, &closed));
      EXPECT_TRUE(closed);
      EXPECT_EQ(r.status, 502) << r.raw;
      EXPECT_EQ(test::json_body(r).value("error", ""),
                "Diğer cihaz yanıt vermedi. İki cihazın da aynı Wi-Fi ağında olduğundan emin ol.");
      EXPECT_LT(Clock::now() - started, 40s);
    }
    ::close(fd);
    expect_nothing_left(server, &peer, baseline);
  }
}

}  // namespace tevke
