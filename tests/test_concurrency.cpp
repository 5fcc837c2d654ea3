// Storms against the server's shared state, through real sockets where the state is
// reached that way: the stream registry under a hundred superseding GETs at once, the
// certificate mode swapped by many threads while streams run, the pairing hub under
// pushes, polls, wrong codes and session churn from many threads (directly and through
// the LAN listener), and listeners that expire while their connections are still busy.
// Every loop is bounded in count and time. The ThreadSanitizer build runs these too.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/pair_support.h"
#include "support/relay_support.h"
#include "support/server_runner.h"

#include "tevke/common/json.h"
#include "tevke/pairing/pair_hub.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using pairing::PairHub;
using test::FixtureSource;
using test::RawReply;
using test::Reply;
using test::registry_size;
using test::ServerRunner;
using test::binary_body;
using test::TestClock;

constexpr const char* kCertificateReason = "SSL Certificate Error";
const std::string kExpiredShort = "Eşleştirme süresi doldu.";
const std::string kLocked = "Çok fazla yanlış kod girildi. Diğer cihazda eşleştirmeyi yeniden başlat.";
const std::string kBadLink = "Bu eşleştirme bağlantısı geçersiz ya da eski. Ekrandaki yeni QR kodunu okut.";

// Threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

RawReply proxy_get(ServerRunner& server, const std::string& url) {
  return test::http_request(server.port(), "GET", test::proxy_target(url));
}

RawReply set_insecure(ServerRunner& server, bool on) {
  return test::http_request(server.port(), "GET", std::string("/api/settings?insecure=") + (on ? "1" : "0"));
}

// =====================================================================================
// Stream registry

TEST(ConcurrencyRelay, AHundredSupersedingGetsLeaveAHealthyServerAndAnEmptyRegistry) {
  // About 0.6 s of stream, longer than the waves below take to arrive (0.5 s).
  const std::string body = binary_body(128 * 1024);
  Reply trickle = Reply::text(body, "video/mp2t");
  trickle.trickle_bytes = 2048;
  trickle.trickle_every = 10ms;
  FixtureSource source;
  source.on("/live.ts", trickle);
  ServerRunner server;
  const std::string url = source.url("/live.ts");
  const std::size_t threads_before = thread_count();

  constexpr int kClients = 100;
  std::vector<RawReply> replies(kClients);
  {
    test::StderrCapture capture;
    std::latch go(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        go.arrive_and_wait();
        // Twenty-five waves of four, each while the streams of the waves before still
        // trickle, so that GETs both meet before registering and cut running streams.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 25)));
        replies[i] = test::raw_exchange("127.0.0.1", server.port(),
                                        "GET " + test::proxy_target(url) + " HTTP/1.0\r\n\r\n", 60s);
      });
    }
    for (auto& t : clients) t.join();
    // Superseded streams end silently: no failure report of any connection.
    EXPECT_EQ(capture.text(), "");
  }

  // Every reply either streamed to the end, or ended cleanly: a 200 whose body is the
  // beginning of the stream, or (cut before anything was sent) no reply at all.
  int full = 0, cut = 0, silent = 0;
  for (const RawReply& r : replies) {
    if (!r.ok) {
      EXPECT_EQ(r.raw, "") << "a reply that is not HTTP";
      ++silent;
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.status_line << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
    EXPECT_TRUE(body.compare(0, r.body.size(), r.body) == 0 && r.body.size() <= body.size())
        << "a body that is not the beginning of the stream, " << r.body.size() << " bytes";
    (r.body.size() == body.size() ? full : cut)++;
  }
  // The GET that registered last is cut by nobody.
  EXPECT_GE(full, 1) << cut << " cut, " << silent << " without a reply";
  RecordProperty("full", full);
  RecordProperty("cut", cut);
  RecordProperty("silent", silent);

  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, 15s));
  EXPECT_TRUE(source.wait_open_connections(0, 15s)) << source.open_connections() << " upstream connections left";
  // Connection threads end with their connections.
  EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before + 4; }, 15s))
      << thread_count() << " threads, " << threads_before << " before";

  // Still healthy: health answers and a new stream runs to its end.
  EXPECT_EQ(test::http_request(server.port(), "GET", "/api/health").status, 200);
  const RawReply after = proxy_get(server, url);
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == body) << after.body.size();
  EXPECT_EQ(registry_size(server.server()), 0u);
}

// =====================================================================================
// Certificate mode

TEST(ConcurrencyRelay, CertificateModeSwitchedByManyThreadsWhileStreamsRun) {
  const std::string body = binary_body(40000);
  Reply trickle = Reply::text(body, "video/mp2t");
  trickle.trickle_bytes = 1000;
  trickle.trickle_every = 3ms;
  FixtureSource plain;
  plain.on("/s.ts", trickle);
  FixtureSource secure(FixtureSource::Transport::Tls);
  secure.on("/k.ts", Reply::text("tls-body", "video/mp2t"));
  ServerRunner server;

  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  std::atomic<int> settings_bad{0}, secure_bad{0}, secure_ok{0}, secure_refused{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40 && running.load(); ++i) {
        const RawReply r = set_insecure(server, (i + t) % 2 == 1);
        const Json j = Json::parse(r.body, nullptr, false);
        if (r.status != 200 || j.is_discarded() || !j.contains("insecure") || !j["insecure"].is_boolean())
          ++settings_bad;
      }
    });
  }
  // Each fetching thread has an address of its own: two GETs for one address may
  // supersede each other, and a superseded reply ends early by design.
  std::mutex bad_mutex;
  std::string first_bad;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const std::string address = secure.url("/k.ts?t=" + std::to_string(t));
      for (int i = 0; i < 30 && running.load(); ++i) {
        const RawReply r = proxy_get(server, address);
        if (r.status == 200 && r.body == "tls-body") {
          ++secure_ok;
        } else if (r.status == 502 && r.reason == kCertificateReason) {
          ++secure_refused;
        } else {
          ++secure_bad;
          const std::lock_guard lock(bad_mutex);
          if (first_bad.empty()) first_bad = r.ok ? r.status_line + " " + r.body.substr(0, 200) : "no reply";
        }
      }
    });
  }
  // Streams with addresses of their own, so that none supersedes another; the plain
  // source does not care about the mode, so every one of them must arrive whole.
  std::vector<std::vector<RawReply>> streamed(6);
  std::vector<std::thread> streamers;
  for (int s = 0; s < 6; ++s) {
    streamers.emplace_back([&, s] {
      for (int round = 0; round < 3; ++round)
        streamed[s].push_back(proxy_get(server, plain.url("/s.ts?n=" + std::to_string(s))));
    });
  }
  for (auto& t : streamers) t.join();
  running = false;
  for (auto& t : threads) t.join();

  for (const auto& list : streamed) {
    for (const RawReply& r : list) {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == body) << r.body.size();
    }
  }
  EXPECT_EQ(settings_bad.load(), 0);
  EXPECT_EQ(secure_bad.load(), 0) << secure_ok.load() << " served, " << secure_refused.load() << " refused; first: "
                                  << first_bad;
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));

  // Whatever order the switches ran in, the mode reported and the client in use agree.
  const bool reported =
      Json::parse(test::http_request(server.port(), "GET", "/api/health").body)["insecure"].get<bool>();
  const RawReply probe = proxy_get(server, secure.url("/k.ts"));
  EXPECT_EQ(probe.status, reported ? 200 : 502) << "reported insecure=" << reported;
  // And both ways still work.
  set_insecure(server, true);
  EXPECT_EQ(proxy_get(server, secure.url("/k.ts")).status, 200);
  set_insecure(server, false);
  EXPECT_EQ(proxy_get(server, secure.url("/k.ts")).reason, kCertificateReason);
}

TEST(ConcurrencyRelay, SwitchesThatMeetLeaveTheFlagAndTheClientInAgreement) {
  ServerRunner server;
  app::PlayerServer& s = server.server();
  constexpr int kRounds = 3000;
  std::atomic<int> disagreements{0};
  // Two threads switch to opposite modes at the same moment, round after round; after
  // each round the flag that is reported and the client that requests take must agree.
  std::barrier start(3), done(3);
  std::vector<std::thread> switchers;
  for (int t = 0; t < 2; ++t) {
    switchers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        start.arrive_and_wait();
        s.set_insecure((i + t) % 2 == 0);
        done.arrive_and_wait();
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    if (s.insecure() != s.upstream_client()->options().insecure) ++disagreements;
  }
  for (auto& t : switchers) t.join();
  EXPECT_EQ(disagreements.load(), 0) << "of " << kRounds << " rounds";
}

// =====================================================================================
// Pairing hub, called directly

std::string wrong_code_message(int left) { return "Kod yanlış. Kalan deneme: " + std::to_string(left); }

// A code that differs from `code` in every digit.
std::string other_code(const std::string& code) {
  std::string out = code;
  for (char& c : out) c = c == '9' ? '0' : static_cast<char>(c + 1);
  return out;
}

TEST(ConcurrencyPairing, WrongCodesFromManyThreadsLockAfterExactlyFive) {
  TestClock clock;
  PairHub hub(test::test_hub_options(clock));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Json started = hub.start("Salon", "tv", "{}");
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string code = started["code"], token = started["token"];
    const std::string wrong = other_code(code);

    constexpr int kThreads = 8, kEach = 4;
    std::vector<pairing::CheckResult> results(kThreads * kEach);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) results[t * kEach + i] = hub.check("", wrong);
      });
    }
    for (auto& t : threads) t.join();

    std::multiset<std::string> counted;
    int locked = 0;
    for (const auto& r : results) {
      EXPECT_FALSE(r.valid);
      if (r.status == 403) {
        counted.insert(r.message);
      } else {
        EXPECT_EQ(r.status, 423);
        EXPECT_EQ(r.message, kLocked);
        ++locked;
      }
    }
    // Four wrong codes are counted down one by one, each remaining count told once; the
    // fifth locks, and every later one finds the session locked.
    const std::multiset<std::string> expected = {wrong_code_message(4), wrong_code_message(3), wrong_code_message(2),
                                                 wrong_code_message(1)};
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(locked, kThreads * kEach - 4);
    EXPECT_EQ(hub.check("", code).status, 423);
    EXPECT_EQ(hub.check(token, "").status, 423);
  }
}

// What the pollers collected, checked against what the pushers sent.
struct Collected {
  std::mutex mutex;
  std::vector<Json> items;  // guarded by mutex

  // One poll's inbox: each pusher's items in it stand in the order it pushed them. (Two
  // pollers may add their inboxes here in either order, so order is judged per poll.)
  void add(const Json& inbox) {
    std::map<int, int> last;
    for (const auto& item : inbox) {
      const Json data = Json::parse(item["data"].get<std::string>(), nullptr, false);
      if (data.is_discarded()) continue;
      const int p = data["p"].get<int>(), n = data["n"].get<int>();
      const auto it = last.find(p);
      EXPECT_TRUE(it == last.end() || it->second < n) << "out of order: " << item.dump();
      last[p] = n;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& item : inbox) items.push_back(item);
  }

  // Every item is one that was pushed, and none twice. Returns the number of items.
  std::size_t check(int pushers, int each) {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::pair<int, int>> seen;
    for (const auto& item : items) {
      const Json data = Json::parse(item["data"].get<std::string>(), nullptr, false);
      EXPECT_FALSE(data.is_discarded()) << item.dump();
      if (data.is_discarded()) continue;
      const int p = data["p"].get<int>(), n = data["n"].get<int>();
      EXPECT_TRUE(p >= 0 && p < pushers && n >= 0 && n < each) << item.dump();
      EXPECT_TRUE(seen.insert({p, n}).second) << "delivered twice: " << item.dump();
    }
    return items.size();
  }
};

std::string pushed_body(int p, int n) {
  return "{\"tevke\":1,\"p\":" + std::to_string(p) + ",\"n\":" + std::to_string(n) + ",\"ad\":\"Çağlayan\"}";
}

TEST(ConcurrencyPairing, PushesPollsAndInfoFromManyThreads) {
  TestClock clock;
  PairHub hub(test::test_hub_options(clock));
  const Json started = hub.start("Salon", "tv", "{\"s\":0}");
  ASSERT_EQ(started["ok"], true);
  const std::string token = started["token"];

  constexpr int kPushers = 6, kEach = 400;
  std::atomic<int> pushers_left{kPushers};
  std::atomic<int> refused{0}, pushed{0}, odd_snapshot{0}, lost_session{0};
  Collected collected;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) {
        if (!hub.check(token, "").valid) {
          ++refused;
          continue;
        }
        const auto got = hub.receive(pushed_body(p, n), "192.168.1." + std::to_string(30 + p));
        if (!got) {
          ++lost_session;
          continue;
        }
        ++pushed;
        const std::string snapshot = (*got)["snapshot"];
        if (snapshot.rfind("{\"s\":", 0) != 0) ++odd_snapshot;
      }
      --pushers_left;
    });
  }
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      for (int i = 0; i < 100000 && pushers_left.load() > 0; ++i) {
        const Json r = hub.poll(i % 3 == 0 ? std::optional<std::string>("{\"s\":" + std::to_string(q * 10000 + i) + "}")
                                           : std::nullopt);
        EXPECT_EQ(r["active"], true);
        collected.add(r["inbox"]);
        std::this_thread::sleep_for(50us);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000 && pushers_left.load() > 0; ++i) {
      EXPECT_TRUE(hub.info().has_value());
      // A wrong token is refused and never counts as a try.
      EXPECT_EQ(hub.check(std::string(32, 'f'), "").message, kBadLink);
    }
  });
  for (auto& t : threads) t.join();
  collected.add(hub.poll(std::nullopt)["inbox"]);

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(lost_session.load(), 0);
  EXPECT_EQ(odd_snapshot.load(), 0);
  EXPECT_EQ(pushed.load(), kPushers * kEach);
  const std::size_t got = collected.check(kPushers, kEach);
  // The inbox holds 8: items may be dropped when the pollers fall behind, never added.
  EXPECT_LE(got, static_cast<std::size_t>(pushed.load()));
  EXPECT_GT(got, 0u);
  // The session is still open to codes: no try was counted by the wrong tokens.
  EXPECT_TRUE(hub.check("", started["code"].get<std::string>()).valid);
}

TEST(ConcurrencyPairing, SessionChurnWhilePushersRun) {
  TestClock clock;
  PairHub hub(test::test_hub_options(clock));
  std::mutex ports_mutex;
  std::set<int> ports;  // guarded by ports_mutex
  std::mutex token_mutex;
  std::string token;  // guarded by token_mutex

  std::atomic<bool> churning{true};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      const Json r = hub.start("Salon", "tv", "{}");
      if (r["ok"] != true) {
        ++unexpected;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(ports_mutex);
        ports.insert(r["port"].get<int>());
      }
      {
        std::lock_guard<std::mutex> lock(token_mutex);
        token = r["token"];
      }
      std::this_thread::sleep_for(2ms);
      if (i % 4 == 3) hub.stop();
    }
    churning = false;
  });
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < 3000 && churning.load(); ++n) {
        std::string t;
        {
          std::lock_guard<std::mutex> lock(token_mutex);
          t = token;
        }
        const auto verdict = hub.check(t, t.empty() ? "000000" : "");
        // Live with this token, an older token, no session, or (no token yet) a code.
        if (!(verdict.status == 200 || verdict.status == 403 || verdict.status == 410 || verdict.status == 423))
          ++unexpected;
        if (verdict.valid) (void)hub.receive(pushed_body(p, n), "192.168.1.40");
        if (n % 7 == 0) (void)hub.poll(std::nullopt);
        if (n % 11 == 0) (void)hub.info();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  hub.stop();
  EXPECT_FALSE(hub.lan_port().has_value());
  EXPECT_FALSE(hub.info().has_value());
  // Every listener that was opened on the way is closed again.
  std::lock_guard<std::mutex> lock(ports_mutex);
  EXPECT_FALSE(ports.empty());
  for (int port : ports) EXPECT_TRUE(test::port_closes(static_cast<unsigned short>(port), 10000)) << port;
}

// =====================================================================================
// Pairing through the LAN listener

RawReply lan_push(int port, const std::string& token, const std::string& body) {
  return test::raw_exchange("127.0.0.1", port,
                            "POST /pair/push?t=" + token + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body,
                            20s);
}

RawReply lan_info(int port) {
  return test::raw_exchange("127.0.0.1", port, "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 20s);
}

// Opens PAIR_MAX_CONN connections at once and asks for the info on each: all are served
// only if every connection slot came back.
bool all_slots_free(int port) {
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(test::connect_tcp("127.0.0.1", port));
  bool all = true;
  for (int fd : fds) {
    if (fd < 0) {
      all = false;
      continue;
    }
    const std::string req = "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  for (int fd : fds) {
    if (fd < 0) continue;
    const RawReply r = test::parse_reply(test::read_until_close(fd, 10s));
    all = all && r.ok && r.status == 200;
    ::close(fd);
  }
  return all;
}

TEST(ConcurrencyPairing, LanListenerUnderPushesAndPolls) {
  TestClock clock;
  PairHub hub(test::test_hub_options(clock));
  const Json started = hub.start("Salon", "tv", "{\"s\":0}");
  ASSERT_EQ(started["ok"], true);
  const int port = started["port"];
  const std::string token = started["token"];

  constexpr int kPushers = 12, kEach = 25;
  std::atomic<int> pushers_left{kPushers};
  std::atomic<int> accepted{0}, turned_away{0}, bad{0};
  Collected collected;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) {
        const RawReply r = lan_push(port, token, pushed_body(p, n));
        if (!r.ok && r.raw.empty()) {
          ++turned_away;  // the ninth connection at a time is closed without a reply
        } else if (r.status == 200 && Json::parse(r.body, nullptr, false).value("ok", false)) {
          ++accepted;
        } else {
          ++bad;
          ADD_FAILURE() << r.raw.substr(0, 300);
        }
      }
      --pushers_left;
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000 && pushers_left.load() > 0; ++k) {
        collected.add(hub.poll(std::nullopt)["inbox"]);
        std::this_thread::sleep_for(500us);
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 100 && pushers_left.load() > 0; ++k) {
      const RawReply r = lan_info(port);
      if (r.ok && r.status != 200) ADD_FAILURE() << r.status_line;
    }
  });
  for (auto& t : threads) t.join();
  collected.add(hub.poll(std::nullopt)["inbox"]);

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(accepted.load(), 0) << turned_away.load() << " turned away";
  const std::size_t got = collected.check(kPushers, kEach);
  EXPECT_LE(got, static_cast<std::size_t>(accepted.load()));
  EXPECT_GT(got, 0u);
  // Every connection slot came back once its connection ended.
  EXPECT_TRUE(test::eventually([&] { return all_slots_free(port); }, 10s));
}

TEST(ConcurrencyPairing, ListenerExpiresWhileConnectionsRun) {
  TestClock clock;
  pairing::PairHubOptions options = test::test_hub_options(clock);
  options.io_timeout = 2000ms;  // the held connections below end within a few seconds
  PairHub hub(options);

  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const Json started = hub.start("Salon", "tv", "{}");
    ASSERT_EQ(started["ok"], true) << started.dump();
    const int port = started["port"];
    const std::string token = started["token"];

    // Connections that hold the listener busy: a push whose body never comes whole.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
      const int fd = test::connect_tcp("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      const std::string head = "POST /pair/push?t=" + token + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Length: 100\r\n\r\n{\"tevke\":1,";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }

    std::atomic<bool> running{true};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&, p] {
        for (int n = 0; n < 200 && running.load(); ++n) {
          const RawReply r = p % 2 ? lan_info(port) : lan_push(port, token, pushed_body(p, n));
          // Served, expired, or closed without a reply (no slot free, listener closing).
          if (r.ok && r.status != 200 && r.status != 410) {
            ++unexpected;
            ADD_FAILURE() << r.raw.substr(0, 300);
          }
          if (!r.ok && !r.raw.empty()) ++unexpected;
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    // The session runs out while all of this goes on: the listener's own check, or the
    // next request that reaches the hub, ends it and closes the port.
    clock.advance(pairing::PAIR_TTL + pairing::PAIR_PUSH_GRACE + 1);
    EXPECT_TRUE(test::port_closes(static_cast<unsigned short>(port), 10000));
    running = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);

    // The held connections end: a late push finds no session, or the connection closes.
    for (int fd : held) {
      const std::string rest = "\"x\":1}" + std::string(100, ' ');
      (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      bool closed = false;
      const RawReply r = test::parse_reply(test::read_until_close(fd, 20s, &closed));
      EXPECT_TRUE(closed);
      if (r.ok) {
        EXPECT_EQ(r.status, 410);
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), kExpiredShort);
      }
      ::close(fd);
    }
    EXPECT_FALSE(hub.info().has_value());
    EXPECT_EQ(hub.poll(std::nullopt)["active"], false);
    EXPECT_FALSE(hub.lan_port().has_value());
  }
}

}  // namespace
}  // namespace tevke
