// A long run of mixed requests through the real server in this process, in rounds:
// static files, health and settings, the relay against a local source (media, ranges,
// gzip, playlists, HEAD), the probe, and pairing (start and poll on the main server,
// page, info and push on the LAN listener), with faults mixed in (players and sources
// that go away, malformed and refused requests). Every request must get its expected
// answer, and after every round the process's descriptors and threads are back at the
// first baseline and its memory has not grown round by round.
//
// SOAK_REQUESTS sets the number of requests over all rounds (20000 when unset).
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/relay_support.h"
#include "support/resources.h"
#include "support/server_runner.h"

#include "tevke/common/json.h"
#include "tevke/common/paths.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::FixtureSource;
using test::RawReply;
using test::Reply;
using test::Resources;
using test::Script;
using test::registry_size;
using test::ServerRunner;
using test::binary_body;
using test::text_body;

constexpr int kRounds = 3;
constexpr int kClients = 16;
constexpr int kLanAtOnce = 4;  // the LAN listener serves eight connections at a time
#ifdef TEVKE_SANITIZED
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif
constexpr long kHeapSlackKib = 2 * 1024;
constexpr long kRssSlackKib = 16 * 1024;

const std::string kIndex = "<!doctype html><title>Tevke</title><p>uzun sure</p>\n";
const std::string kPairPage = "<!doctype html><title>Eşleştir</title>\n";

long requested_total() {
  const char* v = std::getenv("SOAK_REQUESTS");
  if (!v || !*v) return 20000;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : 20000;
}

std::filesystem::path soak_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvk_soak_" + std::to_string(::getpid()));
  return dir;
}

class SoakWebRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::create_directories(soak_dir());
    std::ofstream(soak_dir() / "index.html", std::ios::binary) << kIndex;
    std::ofstream(soak_dir() / "pair.html", std::ios::binary) << kPairPage;
    set_web_root(std::filesystem::canonical(soak_dir()));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(soak_dir(), ec);
  }
};
const auto* const soak_web_root_env = ::testing::AddGlobalTestEnvironment(new SoakWebRoot);

// The kinds of request, in the order of their share of the mix. Faults are marked.
enum class Kind {
  Static,
  Health,
  Settings,
  ProxySmall,
  ProxyBig,
  ProxyRange,
  ProxyGzip,
  ProxyPlaylist,
  ProxyHead,
  Probe,
  PairPoll,
  LanPage,
  LanInfo,
  LanPush,
  // Faults
  PlayerGoesAway,
  PlayerResetsMidway,
  SourceResetsMidway,
  SourceClosesAtOnce,
  SourceErrorStatus,
  MalformedRequest,
  OversizedBody,
  ForeignHost,
  ForeignSite,
  SelfAddress,
  WrongToken,
  Count
};

constexpr std::array<const char*, static_cast<int>(Kind::Count)> kKindNames = {
    "static",        "health",          "settings",        "proxy small",     "proxy big",
    "proxy range",   "proxy gzip",      "proxy playlist",  "proxy head",      "probe",
    "pair poll",     "lan page",        "lan info",        "lan push",        "player goes away",
    "player resets", "source resets",   "source closes",   "source 404",      "malformed request",
    "oversized body", "foreign host",   "foreign site",    "self address",    "wrong token"};

bool is_fault(Kind k) { return k >= Kind::PlayerGoesAway; }

// A fixed, evenly spread choice: every 20 requests hold 14 ordinary ones and 6 faults.
Kind kind_of(long i) {
  static constexpr Kind cycle[] = {
      Kind::Static,        Kind::Health,        Kind::ProxySmall,        Kind::ProxyBig,       Kind::PlayerGoesAway,
      Kind::ProxyRange,    Kind::ProxyGzip,     Kind::SourceResetsMidway, Kind::ProxyPlaylist, Kind::ProxyHead,
      Kind::Probe,         Kind::MalformedRequest, Kind::PairPoll,       Kind::LanInfo,        Kind::LanPush,
      Kind::Settings,      Kind::LanPage,       Kind::PlayerResetsMidway, Kind::SourceErrorStatus, Kind::ProxySmall};
  static constexpr Kind rare[] = {Kind::SourceClosesAtOnce, Kind::OversizedBody, Kind::ForeignHost,
                                  Kind::ForeignSite,        Kind::SelfAddress,   Kind::WrongToken};
  // Every seventh request takes one of the rarer faults in turn instead.
  if (i % 7 == 3) return rare[(i / 7) % std::size(rare)];
  return cycle[i % std::size(cycle)];
}

struct Tally {
  std::array<std::atomic<long>, static_cast<int>(Kind::Count)> done{};
  std::array<std::atomic<long>, static_cast<int>(Kind::Count)> wrong{};
  std::atomic<long> lan_retries{0};
  std::mutex mu;
  std::vector<std::string> first_wrong;  // guarded by mu: a few examples

  void note_wrong(Kind k, const std::string& what) {
    ++wrong[static_cast<int>(k)];
    std::lock_guard<std::mutex> lock(mu);
    if (first_wrong.size() < 10) first_wrong.push_back(std::string(kKindNames[static_cast<int>(k)]) + ": " + what);
  }
};

std::string request_text(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                         const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Asks for `target` and goes away once `bytes` of the reply are in (0: at once),
// abortively when `reset`.
void ask_and_leave(int port, const std::string& target, std::size_t bytes, bool reset) {
  const int fd = test::connect_tcp("127.0.0.1", port);
  if (fd < 0) return;
  send_all(fd, request_text("GET", target, {}));
  std::size_t got = 0;
  char buf[16384];
  const auto end = Clock::now() + 10s;
  while (got < bytes && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

app::ServerSettings soak_settings() {
  app::ServerSettings settings;
  settings.timeout = 5;
  settings.request_timeout = 10s;
  settings.pair_ip = "192.168.77.20";
  return settings;
}

struct Session {
  int lan_port = 0;
  std::string token;
};

class Soak {
 public:
  Soak() : server_(std::make_unique<ServerRunner>(soak_settings())) {
    small_ = binary_body(2048);
    big_ = binary_body(96 << 10);
    gz_plain_ = text_body(32 << 10);
    media_ = binary_body(64 << 10);
    new_source();
  }

  void drop_source() { source_.reset(); }

  // A fresh source. The source keeps a finished connection's thread (and its stack)
  // until it goes, so each round has one of its own: what grows with it is the test's,
  // not the server's.
  void new_source() {
    source_.reset();
    source_ = std::make_unique<FixtureSource>();
    FixtureSource& src = *source_;
    src.on("/small.ts", Reply::text(small_, "video/mp2t"));
    src.on("/big.ts", Reply::text(big_, "application/octet-stream"));
    Reply range = Reply::text(media_, "video/mp4");
    range.ranges = true;
    src.on("/film.mp4", range);
    Reply gz = Reply::text(gz_plain_, "video/mp2t");
    gz.coding = test::Coding::Gzip;
    src.on("/gz.ts", gz);
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 20; ++i) playlist += "#EXTINF:2,\nseg-" + std::to_string(i) + ".ts\n";
    src.on("/list.m3u8", Reply::text(playlist, "application/vnd.apple.mpegurl"));
    src.on("/reset.ts", Script()
                            .send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000000\r\n\r\n")
                            .send(binary_body(32 << 10))
                            .reset());
    src.on("/closed.ts", Script().close());
  }

  int port() const { return server_->port(); }
  ServerRunner& server() { return *server_; }
  FixtureSource& source() { return *source_; }

  // Starts (or restarts) the pairing session; the LAN listener and its port stay.
  Session start_pairing() {
    const RawReply r = test::raw_exchange("127.0.0.1", port(),
                                          request_text("POST", "/api/pair/start?name=Soak&kind=pc", {}, "{\"tevke\": 1}"));
    const Json s = Json::parse(r.body.empty() ? "{}" : r.body);
    Session out;
    if (s.value("ok", false)) {
      out.lan_port = s["port"];
      out.token = s["token"];
    }
    session_ = out;
    return out;
  }

  // One request of kind `k`, counted in `tally`, with a note when its answer was not the
  // expected one.
  void run(Kind k, long i, Tally& tally) {
    std::string wrong;
    switch (k) {
      case Kind::Static: {
        const RawReply r = ask("GET", "/", {});
        if (r.status != 200 || r.body != kIndex) wrong = "status " + std::to_string(r.status);
        break;
      }
      case Kind::Health: {
        const RawReply r = ask("GET", "/api/health", {});
        if (r.status != 200 || r.body.find("\"app\": \"tevke\"") == std::string::npos) wrong = r.status_line;
        break;
      }
      case Kind::Settings: {
        const RawReply r = ask("GET", "/api/settings", {"Sec-Fetch-Site: same-origin"});
        if (r.status != 200 || r.body.find("\"insecure\": false") == std::string::npos) wrong = r.status_line;
        break;
      }
      case Kind::ProxySmall: wrong = expect_body(proxy("/small.ts", i), 200, small_); break;
      case Kind::ProxyBig: wrong = expect_body(proxy("/big.ts", i), 200, big_); break;
      case Kind::ProxyRange: {
        const std::size_t from = static_cast<std::size_t>(i % 1000) * 7;
        const RawReply r = ask("GET", test::proxy_target(unique("/film.mp4", i)),
                               {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + 99)});
        wrong = expect_body(r, 206, media_.substr(from, 100));
        break;
      }
      case Kind::ProxyGzip: wrong = expect_body(proxy("/gz.ts", i), 200, gz_plain_); break;
      case Kind::ProxyPlaylist: {
        const RawReply r = proxy("/list.m3u8", i);
        if (r.status != 200 || r.header("Content-Type") != "application/vnd.apple.mpegurl" ||
            r.body.find("/proxy?url=") == std::string::npos)
          wrong = r.status_line;
        break;
      }
      case Kind::ProxyHead: {
        const RawReply r = ask("HEAD", test::proxy_target(unique("/big.ts", i)), {});
        if (r.status != 200 || r.header("Content-Length") != std::to_string(big_.size()) || !r.body.empty())
          wrong = r.status_line;
        break;
      }
      case Kind::Probe: {
        const RawReply r = ask("GET", test::probe_target(unique("/list.m3u8", i)), {});
        if (r.status != 200 || r.body.find("\"kind\": \"hls\"") == std::string::npos) wrong = r.body.substr(0, 200);
        break;
      }
      case Kind::PairPoll: {
        const RawReply r = ask("POST", "/api/pair/poll", {});
        if (r.status != 200 || r.body.find("\"active\": true") == std::string::npos) wrong = r.body.substr(0, 200);
        break;
      }
      case Kind::LanPage: {
        const RawReply r = lan("GET", "/pair", {}, tally);
        if (r.status != 200 || r.body != kPairPage) wrong = r.status_line;
        break;
      }
      case Kind::LanInfo: {
        const RawReply r = lan("GET", "/pair/info", {}, tally);
        if (r.status != 200 || r.body.find("\"name\": \"Soak\"") == std::string::npos) wrong = r.status_line;
        break;
      }
      case Kind::LanPush: {
        const RawReply r = lan("POST", "/pair/push?t=" + session_.token, "{\"tevke\": 1, \"n\": " + std::to_string(i) + "}", tally);
        if (r.status != 200 || r.body.find("\"snapshot\": \"{\\\"tevke\\\": 1}\"") == std::string::npos)
          wrong = r.status_line + " " + r.body.substr(0, 200);
        break;
      }
      case Kind::PlayerGoesAway: ask_and_leave(port(), test::proxy_target(unique("/big.ts", i)), 0, false); break;
      case Kind::PlayerResetsMidway:
        ask_and_leave(port(), test::proxy_target(unique("/big.ts", i)), 4096, true);
        break;
      case Kind::SourceResetsMidway: {
        const RawReply r = proxy("/reset.ts", i);
        // The reset may overtake the body's first bytes: then it is the source's failure.
        if (r.ok && !(r.status == 200 && r.body.size() <= (32u << 10)) &&
            !(r.status == 502 && r.reason == "Connection Reset"))
          wrong = r.status_line;
        break;
      }
      case Kind::SourceClosesAtOnce: {
        const RawReply r = proxy("/closed.ts", i);
        if (r.status != 502 || r.reason != "Connection Reset") wrong = r.status_line;
        break;
      }
      case Kind::SourceErrorStatus: {
        const RawReply r = proxy("/yok.ts", i);
        if (r.status != 404 || r.body != "{\"error\": \"Kaynak sunucu HTTP 404 döndürdü.\", \"status\": 404}")
          wrong = r.status_line;
        break;
      }
      case Kind::MalformedRequest: {
        const RawReply r = test::raw_exchange("127.0.0.1", port(), "GARBAGE\r\n\r\n");
        if (r.status != 400) wrong = r.status_line;
        break;
      }
      case Kind::OversizedBody: {
        const RawReply r =
            test::raw_exchange("127.0.0.1", port(), "POST /api/pair/poll HTTP/1.0\r\nContent-Length: 8388609\r\n\r\n");
        if (r.status != 413) wrong = r.status_line;
        break;
      }
      case Kind::ForeignHost: {
        const RawReply r = ask("GET", "/api/health", {"Host: kaynak.example"});
        if (r.status != 403) wrong = r.status_line;
        break;
      }
      case Kind::ForeignSite: {
        const RawReply r = ask("POST", "/api/pair/stop", {"Sec-Fetch-Site: cross-site"});
        if (r.status != 403) wrong = r.status_line;
        break;
      }
      case Kind::SelfAddress: {
        const RawReply r = ask("GET", test::proxy_target("http://127.0.0.1:" + std::to_string(port()) + "/api/settings?insecure=1"), {});
        if (r.status != 400) wrong = r.status_line;
        break;
      }
      case Kind::WrongToken: {
        const RawReply r = lan("POST", "/pair/push?t=" + std::string(32, 'f'), "{\"tevke\": 1}", tally);
        if (r.status != 403) wrong = r.status_line;
        break;
      }
      case Kind::Count: break;
    }
    ++tally.done[static_cast<int>(k)];
    if (!wrong.empty()) tally.note_wrong(k, wrong + " (request " + std::to_string(i) + ")");
  }

 private:
  RawReply ask(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
               const std::string& body = {}) {
    return test::raw_exchange("127.0.0.1", port(), request_text(method, target, headers, body), 30s);
  }
  // Each request relays an address of its own: a second GET for an address that is still
  // streaming cuts the first one, as players expect, which is no loss here.
  std::string unique(const std::string& path, long i) const { return source_->url(path + "?n=" + std::to_string(i)); }
  RawReply proxy(const std::string& path, long i) { return ask("GET", test::proxy_target(unique(path, i)), {}); }

  // A request to the LAN listener, a few at a time; one that the listener closes for want
  // of a free connection slot (a slot comes back just after its connection closed) is
  // tried again.
  RawReply lan(const std::string& method, const std::string& target, const std::string& body, Tally& tally) {
    lan_slots_.acquire();
    RawReply r;
    for (int attempt = 0; attempt < 200 && !r.ok; ++attempt) {
      if (attempt > 0) {
        ++tally.lan_retries;
        std::this_thread::sleep_for(5ms);
      }
      std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(session_.lan_port) + "\r\n";
      if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      r = test::raw_exchange("127.0.0.1", session_.lan_port, request + "\r\n" + body, 30s);
    }
    lan_slots_.release();
    return r;
  }

  static std::string expect_body(const RawReply& r, int status, const std::string& body) {
    if (r.status != status) return r.status_line.empty() ? "no reply" : r.status_line;
    if (r.body != body) return "body of " + std::to_string(r.body.size()) + " bytes, not " + std::to_string(body.size());
    return {};
  }

  std::unique_ptr<ServerRunner> server_;
  std::unique_ptr<FixtureSource> source_;
  std::string small_, big_, gz_plain_, media_;
  Session session_;
  std::counting_semaphore<kLanAtOnce> lan_slots_{kLanAtOnce};
};

}  // namespace

TEST(Soak, MixedRequestsInRoundsLeaveNothingBehind) {
  const long total = requested_total();
  Soak soak;
  test::StderrCapture reports;  // nothing in the mix may end with a failure report

  // Warm-up: one of each kind, so that what is made once per process is there.
  Session session = soak.start_pairing();
  ASSERT_GT(session.lan_port, 0) << "pairing could not start";
  {
    Tally warm;
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k) soak.run(static_cast<Kind>(k), k, warm);
  }
  ASSERT_TRUE(soak.source().wait_open_connections(0, 20s));
  soak.drop_source();
  std::this_thread::sleep_for(1s);  // the warm-up's connection threads end
  const Resources baseline = test::resources_now();

  Tally tally;
  std::vector<Resources> after_round;
  std::vector<double> seconds;
  std::vector<long> counts;
  long next_index = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long count = total / kRounds + (round < total % kRounds ? 1 : 0);
    const long first = next_index;
    counts.push_back(count);
    next_index += count;
    session = soak.start_pairing();
    ASSERT_GT(session.lan_port, 0);
    soak.new_source();
    std::atomic<long> next{first};
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (long i; (i = next++) < first + count;) soak.run(kind_of(i), i, tally);
      });
    }
    for (auto& t : clients) t.join();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());

    // A last push of the round is in the inbox.
    const std::string marker = "{\"tevke\": 1, \"tur\": " + std::to_string(round) + "}";
    const RawReply pushed = test::raw_exchange(
        "127.0.0.1", session.lan_port,
        "POST /pair/push?t=" + session.token + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(marker.size()) + "\r\n\r\n" + marker);
    EXPECT_EQ(pushed.status, 200);
    const RawReply polled = test::raw_exchange("127.0.0.1", soak.port(), "POST /api/pair/poll HTTP/1.0\r\n\r\n");
    const Json inbox = Json::parse(polled.body.empty() ? "{}" : polled.body).value("inbox", Json::array());
    EXPECT_TRUE(!inbox.empty() && inbox.back()["data"] == marker) << polled.body.substr(0, 300);

    // Everything of the round is gone again: the source's connections (then the source
    // itself, with the threads it kept), the registry's entries, the server's
    // connection threads and descriptors.
    EXPECT_TRUE(soak.source().wait_open_connections(0, 30s)) << "round " << round;
    soak.drop_source();
    EXPECT_TRUE(test::eventually([&] { return registry_size(soak.server().server()) == 0; }, 30s));
    test::settle_to(baseline, 30s);
    // Free memory that the C library keeps in its per-thread arenas is handed back
    // first, so that the resident size shows what is still in use.
    ::malloc_trim(0);
    const Resources now = test::resources_now();
    EXPECT_TRUE(test::within(now, baseline)) << "round " << round << ": " << baseline.text() << " -> " << now.text();
    after_round.push_back(now);
  }
  const std::string report_text = reports.text();

  // Nothing lost: every request got its expected answer.
  long done = 0, faults = 0, wrong = 0;
  for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
    done += tally.done[k];
    wrong += tally.wrong[k];
    if (is_fault(static_cast<Kind>(k))) faults += tally.done[k];
    EXPECT_EQ(tally.wrong[k].load(), 0) << kKindNames[k];
  }
  for (const auto& w : tally.first_wrong) ADD_FAILURE() << w;
  EXPECT_EQ(report_text, "") << "failure reports on standard error";
  EXPECT_EQ(done, total);
  // Memory: no growth from round to round beyond a small slack, in what the heap holds
  // and in what the process keeps resident (thread stacks the C library caches, heap
  // arenas it keeps, included).
  // Under the sanitizers the allocator is theirs (freed memory waits in a quarantine),
  // so memory is not compared there.
  for (int round = 1; round < kRounds && kMemoryComparable; ++round) {
    EXPECT_LE(after_round[round].heap_kib, after_round[0].heap_kib + kHeapSlackKib)
        << "round " << round + 1 << ": " << after_round[0].text() << " -> " << after_round[round].text();
    EXPECT_LE(after_round[round].rss_kib, after_round[0].rss_kib + kRssSlackKib)
        << "round " << round + 1 << ": " << after_round[0].text() << " -> " << after_round[round].text();
  }

  // The figures.
  std::cout << "soak: " << done << " requests (" << faults << " with a fault injected) by " << kClients
            << " clients in " << kRounds << " rounds; " << wrong << " unexpected answers; " << tally.lan_retries
            << " LAN connections retried after the listener's slot limit closed them\n";
  std::cout << "soak: baseline " << baseline.text() << "\n";
  for (int round = 0; round < kRounds; ++round) {
    std::cout << "soak: round " << round + 1 << ": " << counts[round] << " requests in " << seconds[round]
              << " s; after it " << after_round[round].text() << "\n";
  }
  std::cout << "soak: by kind:";
  for (int k = 0; k < static_cast<int>(Kind::Count); ++k) std::cout << " " << kKindNames[k] << " " << tally.done[k];
  std::cout << "\n" << std::flush;
  ::testing::Test::RecordProperty("requests", static_cast<int>(done));
  ::testing::Test::RecordProperty("faults_injected", static_cast<int>(faults));
  ::testing::Test::RecordProperty("unexpected_answers", static_cast<int>(wrong));
  ::testing::Test::RecordProperty("rounds", kRounds);
  ::testing::Test::RecordProperty("baseline", baseline.text());
  for (int round = 0; round < kRounds; ++round) {
    ::testing::Test::RecordProperty("round_" + std::to_string(round + 1), after_round[round].text());
  }
}

}  // namespace tevke
