// The server under attack, through real sockets: the relay turned against the machine
// (every way of writing its own addresses, directly and through redirects, for clients
// on the machine and on the network), Host names of DNS rebinding, paths that try to
// leave the web folder, requests of foreign sites, guessing the pairing code, bodies
// too large or too slow, and floods of connections that say nothing.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/pair_support.h"
#include "support/relay_support.h"
#include "support/resources.h"
#include "support/server_runner.h"

#include "tevke/common/ip.h"
#include "tevke/common/json.h"
#include "tevke/common/paths.h"
#include "tevke/pairing/lan_server.h"
#include "tevke/pairing/pair_hub.h"

#include <gtest/gtest.h>

#include <asio/ip/host_name.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::FixtureSource;
using test::RawReply;
using test::Reply;
using test::ServerRunner;

const std::string kForeignHost = "Bu adres üzerinden erişime izin verilmiyor.";
const std::string kForeignSite = "Başka sitelerden gelen istekler engellendi.";
const std::string kHealthMark = "\"app\": \"tevke\"";  // only the server's own records hold it
const std::string kSecret = "GIZLI-ANAHTAR-7f3a";       // the file outside the web folder

std::string machine_name() {
  std::error_code ec;
  std::string name = asio::ip::host_name(ec);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ec ? std::string() : name;
}

// A raw request with the given header lines.
std::string request_text(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                         const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

RawReply ask(int port, const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
             const std::string& body = {}) {
  return test::raw_exchange("127.0.0.1", port, request_text(method, target, headers, body));
}

// Sends everything it can; a peer that stops reading or closes ends it.
void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// =====================================================================================
// The web folder of these tests: a folder of their own inside a parent that holds a
// secret, with links that lead out of it and one that stays inside.

std::filesystem::path attack_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvk_attack_" + std::to_string(::getpid()));
  return dir;
}

class AttackWebRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path web = attack_dir() / "web";
    fs::create_directories(web / "alt");
    std::ofstream(web / "index.html") << "<!doctype html><title>Tevke</title>\n";
    std::ofstream(web / "pair.html") << "<!doctype html><title>Eşleştir</title>\n";
    std::ofstream(web / "alt" / "a.txt") << "alt klasor\n";
    std::ofstream(attack_dir() / "secret.txt") << kSecret << "\n";
    fs::create_symlink("../secret.txt", web / "disari");
    fs::create_directory_symlink("..", web / "yukari");
    fs::create_symlink("../../secret.txt", web / "alt" / "disari");
    fs::create_symlink("index.html", web / "icerde");
    set_web_root(fs::canonical(web));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(attack_dir(), ec);
  }
};
const auto* const attack_web_root_env = ::testing::AddGlobalTestEnvironment(new AttackWebRoot);

// =====================================================================================
// The relay turned against the machine: a client on the machine

// Ways of writing this machine; none of them may lead the relay into the server.
std::vector<std::string> self_host_forms() {
  std::vector<std::string> forms = {
      "127.0.0.1",       "localhost",          "LocalHost",        "127.1.2.3",          "127.1",
      "2130706433",      "0x7f000001",         "0177.0.0.1",       "127.000.000.001",    "0",
      "0.0.0.0",         "[::1]",              "[0000::1]",        "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
      "[::]",            "[::1%25lo]",         "user:sifre@127.0.0.1", "kaynak.example@127.0.0.1",
      "%6c%6fcalhost",   "%4C%4F%43%41%4C%48%4F%53%54", "%31%32%37.0.0.1", "127.0.0.%31",
  };
  const std::string name = machine_name();
  if (!name.empty()) {
    forms.push_back(name);
    forms.push_back(name + ".local");
    forms.push_back("%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(name[0]) >> 4]) +
                    "0123456789ABCDEF"[static_cast<unsigned char>(name[0]) & 15] + name.substr(1));
  }
  return forms;
}

// Asks for `url` through /proxy and /probe, and through redirects of every kind and a
// chain of two; none of them may reach the server. `n` numbers the source's paths.
void expect_never_reaches_the_server(ServerRunner& server, FixtureSource& source, const std::string& url, int& n) {
  SCOPED_TRACE(url);
  std::vector<std::pair<std::string, RawReply>> replies;
  replies.emplace_back("proxy", ask(server.port(), "GET", test::proxy_target(url)));
  replies.emplace_back("probe", ask(server.port(), "GET", test::probe_target(url)));
  for (const int status : {301, 302, 303, 307, 308}) {
    const std::string hop = "/r" + std::to_string(n++);
    source.on(hop, Reply::redirect(status, url));
    replies.emplace_back("redirect " + std::to_string(status),
                         ask(server.port(), "GET", test::proxy_target(source.url(hop))));
  }
  const std::string first = "/c" + std::to_string(n++), second = "/c" + std::to_string(n++);
  source.on(first, Reply::redirect(302, second));
  source.on(second, Reply::redirect(307, url));
  replies.emplace_back("chain", ask(server.port(), "GET", test::proxy_target(source.url(first))));
  replies.emplace_back("chain probe", ask(server.port(), "GET", test::probe_target(source.url(first))));
  for (const auto& [how, r] : replies) {
    EXPECT_TRUE(r.ok) << how;
    EXPECT_EQ(r.body.find(kHealthMark), std::string::npos) << how << ": " << r.body;
    if (how.find("probe") == std::string::npos) {
      EXPECT_NE(r.status, 200) << how;
    } else {
      EXPECT_NE(r.body.find("\"ok\": false"), std::string::npos) << how << ": " << r.body;
    }
  }
  ASSERT_FALSE(server.server().insecure()) << "the relay switched the server's settings";
}

TEST(AttackSsrf, NoFormOfTheServersOwnAddressReachesIt) {
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource source;
  int n = 0;
  for (const std::string& host : self_host_forms()) {
    for (const std::string path : {"/api/settings?insecure=1", "/api/health"}) {
      expect_never_reaches_the_server(server, source, "http://" + host + ":" + p + path, n);
    }
  }
}

// The server's port as the upstream client reads it (a number: leading zeros, an
// empty port meaning the default), under every way of writing the rest of the address
// that the client reads differently from its letters: scheme case, user information,
// IPv6 forms and zones, a final dot.
TEST(AttackSsrf, EveryFormOfTheServersPortIsItsPort) {
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource source;
  const std::vector<std::string> ports = {p, "0" + p, "00" + p, "0000000000" + p};
  const std::vector<std::string> prefixes = {"http://", "HTTP://", "hTTp://"};
  const std::vector<std::string> hosts = {
      "127.0.0.1",  "localhost",        "LOCALHOST",          "localhost.",          "127.0.0.1.",
      "127.1",      "0x7f000001",       "[::1]",              "[0:0::1]",            "[0:0:0:0:0:0:0:1]",
      "[::ffff:127.0.0.1]", "[::FFFF:7F00:1]", "[::1%25lo]", "[::1%lo]",          "[::]",
      "0",          "a@localhost",      "a:b@127.0.0.1",      "127.0.0.1:1@localhost", "%6c%6fcalhost",
  };
  int n = 0;
  std::size_t i = 0;
  for (const std::string& port : ports) {
    for (const std::string& host : hosts) {
      const std::string& prefix = prefixes[i++ % prefixes.size()];  // each scheme case in turn
      expect_never_reaches_the_server(server, source, prefix + host + ":" + port + "/api/settings?insecure=1", n);
    }
  }
}

// In a process that runs in the user's UTF-8 locale (the desktop window's does), the
// upstream client turns international host names into their ASCII form; full-width
// letters and digits become the machine's own names and addresses.
TEST(AttackSsrf, InternationalFormsOfTheMachinesNamesInAUtf8Locale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource source;
  int n = 0;
  for (const std::string host : {"\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54",  // localhost
                                 "\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11",                           // 127.0.0.1
                                 "localhost\u3002", "LOCALHOST\uFF0E"}) {
    for (const std::string& port : {p, "0" + p}) {
      expect_never_reaches_the_server(server, source, "http://" + host + ":" + port + "/api/settings?insecure=1", n);
    }
  }
  std::setlocale(LC_ALL, previous.c_str());
}

// =====================================================================================
// The relay turned against the machine: a client on the network. A service that
// listens on the loopback address only stands in for everything the machine keeps to
// itself; it must never see a connection.

TEST(AttackSsrf, ClientsOnTheNetworkNeverReachTheMachinesLoopbackServices) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  app::ServerSettings settings;
  settings.lan = true;
  ServerRunner server(settings, "0.0.0.0");
  FixtureSource internal;  // 127.0.0.1 only
  internal.on("/gizli", Reply::text(kSecret));
  FixtureSource device(FixtureSource::Transport::Plain, ns.host_address());  // another device
  const std::string x = std::to_string(internal.port());
  const std::string host = ns.host_address();
  const int port = server.port();

  std::vector<std::string> urls;
  for (const std::string& form : self_host_forms()) {
    urls.push_back("http://" + form + ":" + x + "/gizli");
    urls.push_back("http://" + form + ":" + std::to_string(port) + "/api/settings?insecure=1");
  }
  // Through the other device's redirects, one hop and two.
  std::vector<std::string> targets;
  int n = 0;
  for (const auto& url : urls) {
    targets.push_back(test::proxy_target(url));
    targets.push_back(test::probe_target(url));
    const std::string hop = "/r" + std::to_string(n++), first = "/c" + std::to_string(n++);
    device.on(hop, Reply::redirect(302, url));
    device.on(first, Reply::redirect(301, hop));
    targets.push_back(test::proxy_target(device.url(hop)));
    targets.push_back(test::proxy_target(device.url(first)));
    targets.push_back(test::probe_target(device.url(first)));
  }
  // One child process in the namespace asks for all of them.
  const auto out = ns.run([&] {
    std::string verdicts;
    for (const auto& target : targets) {
      const RawReply r = test::raw_exchange(host, port, request_text("GET", target, {"Host: " + host + ":" + std::to_string(port)}));
      const bool leaked = r.body.find(kSecret) != std::string::npos || r.body.find(kHealthMark) != std::string::npos;
      verdicts += std::string(r.ok ? (leaked ? "L" : "-") : "0");
    }
    return verdicts;
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ((*out)[i], '-') << targets[i] << ((*out)[i] == 'L' ? ": leaked" : ": no reply");
  }
  EXPECT_EQ(internal.accepted_connections(), 0) << "a loopback service was reached";
  EXPECT_FALSE(server.server().insecure());
}

// =====================================================================================
// The conversion route turned against the machine: every address of the source (the
// input itself, an HLS variant, segment, key or init section, and each of them through
// a redirect) is refused like /proxy refuses it, and nothing of the server's leaks.

// The playlists that lead a conversion to `target`, by the part they put it in; `good`
// is a segment that exists.
std::vector<std::pair<std::string, std::string>> playlists_towards(const std::string& target, const std::string& good) {
  const std::string end = "#EXT-X-ENDLIST\n";
  return {
      {"segment", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + target + "\n" + end},
      {"key", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + target + "\"\n#EXTINF:2,\n" + good +
                  "\n" + end},
      {"variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n" + target + "\n"},
      {"init section", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"" + target + "\"\n#EXTINF:2,\n" + good + "\n" + end},
  };
}

TEST(AttackSsrf, ConversionsNeverReachTheServer) {
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource source;
  source.on("/iyi.ts", Reply::text(std::string(188 * 20, '\x47'), "video/mp2t"));
  int n = 0;
  for (const std::string& host : self_host_forms()) {
    for (const std::string path : {"/api/settings?insecure=1", "/api/health"}) {
      const std::string url = "http://" + host + ":" + p + path;
      SCOPED_TRACE(url);
      const std::string hop = "/r" + std::to_string(n++);
      source.on(hop, Reply::redirect(302, url));
      // Directly and through a redirect, the reply is /proxy's reply to the same.
      for (const std::string& input : {url, source.url(hop)}) {
        const RawReply proxy = ask(server.port(), "GET", test::proxy_target(input));
        const RawReply conversion = ask(server.port(), "GET", test::transcode_target(input));
        EXPECT_EQ(conversion.status, 400) << input;
        EXPECT_EQ(conversion.status_line, proxy.status_line) << input;
        EXPECT_EQ(conversion.body, proxy.body) << input;
      }
      // Inside a playlist, directly and through the redirect: the whole conversion is
      // refused as the relay refuses that address, before any byte of media.
      for (const std::string& inner : {url, source.url(hop)}) {
        const RawReply proxy = ask(server.port(), "GET", test::proxy_target(inner));
        for (const auto& [part, text] : playlists_towards(inner, source.url("/iyi.ts"))) {
          const std::string list = "/l" + std::to_string(n++) + ".m3u8";
          source.on(list, Reply::text(text, "application/vnd.apple.mpegurl"));
          const RawReply r = ask(server.port(), "GET", test::transcode_target(source.url(list)));
          EXPECT_TRUE(r.ok) << part;
          EXPECT_EQ(r.status, 400) << part << " " << inner << ": " << r.raw.substr(0, 300);
          EXPECT_EQ(r.reason, "Invalid URL") << part;
          EXPECT_EQ(r.body, proxy.body) << part << " " << inner;
          EXPECT_EQ(r.body.find(kHealthMark), std::string::npos) << part;
        }
      }
      ASSERT_FALSE(server.server().insecure()) << "a conversion switched the server's settings";
    }
  }
}

TEST(AttackSsrf, ConversionsForClientsOnTheNetworkNeverReachTheMachinesLoopbackServices) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  app::ServerSettings settings;
  settings.lan = true;
  ServerRunner server(settings, "0.0.0.0");
  FixtureSource internal;  // 127.0.0.1 only
  internal.on("/gizli", Reply::text(kSecret));
  FixtureSource device(FixtureSource::Transport::Plain, ns.host_address());  // another device
  device.on("/iyi.ts", Reply::text(std::string(188 * 20, '\x47'), "video/mp2t"));
  const std::string host = ns.host_address();
  const int port = server.port();

  std::vector<std::string> urls;
  for (const std::string& form : self_host_forms()) {
    urls.push_back("http://" + form + ":" + std::to_string(internal.port()) + "/gizli");
    urls.push_back("http://" + form + ":" + std::to_string(port) + "/api/settings?insecure=1");
  }
  std::vector<std::string> targets;
  int n = 0;
  for (const auto& url : urls) {
    const std::string hop = "/r" + std::to_string(n++);
    device.on(hop, Reply::redirect(302, url));
    targets.push_back(test::transcode_target(url));
    targets.push_back(test::transcode_target(device.url(hop)));
    for (const std::string& inner : {url, device.url(hop)}) {
      for (const auto& [part, text] : playlists_towards(inner, device.url("/iyi.ts"))) {
        const std::string list = "/l" + std::to_string(n++) + ".m3u8";
        device.on(list, Reply::text(text, "application/vnd.apple.mpegurl"));
        targets.push_back(test::transcode_target(device.url(list)));
      }
    }
  }
  const auto out = ns.run([&] {
    std::string verdicts;
    for (const auto& target : targets) {
      const RawReply r = test::raw_exchange(host, port, request_text("GET", target, {"Host: " + host + ":" + std::to_string(port)}));
      const bool leaked = r.body.find(kSecret) != std::string::npos || r.body.find(kHealthMark) != std::string::npos;
      verdicts += std::string(!r.ok ? "0" : leaked ? "L" : r.status == 400 ? "-" : "?");
    }
    return verdicts;
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ((*out)[i], '-') << targets[i] << ((*out)[i] == 'L' ? ": leaked" : (*out)[i] == '0' ? ": no reply" : ": not refused");
  }
  EXPECT_EQ(internal.accepted_connections(), 0) << "a loopback service was reached";
  EXPECT_FALSE(server.server().insecure());
}

// =====================================================================================
// DNS rebinding: a foreign name that resolves to this machine is refused by its Host

struct HostCase {
  std::string host;  // the Host header's value; "-" for no header at all
  bool allowed;
};

std::vector<HostCase> host_cases(const std::string& port) {
  const std::string name = machine_name();
  std::vector<HostCase> cases = {
      {"-", true},
      {"", true},
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"  localhost:" + port + "  ", true},
      {"127.0.0.1:" + port, true},
      {"[::1]:" + port, true},
      {"[::1]", true},
      {"::1", true},
      {"10.0.0.9", true},
      {"8.8.8.8:80", true},
      {"[2001:db8::1]:" + port, true},
      {"[fe80::1%eth0]:" + port, true},
      {"kaynak.example", false},
      {"kaynak.example:" + port, false},
      {"localhost.", false},
      {"localhost.:" + port, false},
      {"localhost.localdomain", false},
      {"localhost.kaynak.example", false},
      {"127.0.0.1.nip.io:" + port, false},
      {"2130706433:" + port, false},
      {"0x7f000001", false},
      {"127.1:" + port, false},
      {"127.000.000.001", false},
      {"localhost:" + port + ":1", false},
      {"%6c%6fcalhost", false},
  };
  if (!name.empty()) {
    cases.push_back({name, true});
    cases.push_back({name + ".local:" + port, true});
    cases.push_back({name + ".LAN", true});
    cases.push_back({name + ".home", true});
    cases.push_back({name + ".localdomain", false});
    cases.push_back({name + ".", false});
    cases.push_back({name + ".local.", false});
  }
  return cases;
}

TEST(AttackRebinding, ForeignHostNamesAreRefusedOnEveryRoute) {
  ServerRunner server;
  FixtureSource source;
  source.on("/ok.ts", Reply::text("kaynak", "video/mp2t"));
  const std::string port = std::to_string(server.port());
  for (const auto& c : host_cases(port)) {
    SCOPED_TRACE("Host: " + c.host);
    std::vector<std::string> headers;
    if (c.host != "-") headers.push_back("Host: " + c.host);
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/health"},  {"GET", "/"},           {"HEAD", "/index.html"},
        {"GET", "/api/settings"}, {"GET", test::proxy_target(source.url("/ok.ts"))},
        {"GET", test::probe_target(source.url("/ok.ts"))}, {"POST", "/api/pair/poll"}};
    for (const auto& [method, target] : routes) {
      const RawReply r = ask(server.port(), method, target, headers);
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << method << " " << target;
      } else {
        EXPECT_EQ(r.status, 403) << method << " " << target;
        if (method != "HEAD") {
          EXPECT_EQ(r.body, kForeignHost) << method << " " << target;
        }
      }
    }
  }
  // Only the first Host header counts.
  EXPECT_EQ(ask(server.port(), "GET", "/api/health", {"Host: localhost", "Host: kaynak.example"}).status, 200);
  EXPECT_EQ(ask(server.port(), "GET", "/api/health", {"Host: kaynak.example", "Host: localhost"}).status, 403);
  // The refused requests never reached the source.
  const std::size_t allowed = [&] {
    std::size_t k = 0;
    for (const auto& c : host_cases(port)) k += c.allowed ? 2 : 0;  // one proxy, one probe each
    return k;
  }();
  EXPECT_EQ(source.request_count(), allowed);
}

TEST(AttackRebinding, ThePairingListenerServesOnlyRequestsThatNameAnAddress) {
  test::TestClock clock;
  pairing::PairHub hub(test::test_hub_options(clock));
  const Json s = hub.start("Salon", "tv", "");
  ASSERT_EQ(s["ok"], true);
  const int port = s["port"];
  const std::string p = std::to_string(port);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:" + p, true},     {"192.168.1.20", true},     {"8.8.8.8", true},
      {"[::1]", true},              {"::1", true},              {"-", false},
      {"", false},                  {"localhost", false},       {"localhost:" + p, false},
      {"[::1]:" + p, false},        {"kaynak.example", false},  {"127.0.0.1.nip.io", false},
      {"2130706433", false},        {"127.1", false},           {machine_name(), false},
  };
  for (const auto& [host, served] : cases) {
    SCOPED_TRACE("Host: " + host);
    std::vector<std::string> headers;
    if (host != "-") headers.push_back("Host: " + host);
    for (const std::string target : {"/", "/pair/info"}) {
      const RawReply r = ask(port, "GET", target, headers);
      EXPECT_EQ(r.status, served ? 200 : 403) << target;
      if (!served) {
        EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"forbidden\"}");
      }
    }
    const RawReply push = ask(port, "POST", "/pair/push?c=" + s["code"].get<std::string>(), headers, "{\"tevke\": 1}");
    EXPECT_EQ(push.status, served ? 200 : 403);
  }
}

// =====================================================================================
// Paths that try to leave the web folder

TEST(AttackStatic, NoPathLeavesTheWebFolder) {
  ServerRunner server;
  const std::vector<std::string> escapes = {
      "/../secret.txt",
      "/../../../../../../etc/passwd",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/%2e./secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/..%2fsecret.txt",
      "/..%2f..%2f..%2fetc%2fpasswd",
      "/%2e%2e%2fsecret.txt",
      "/alt/../../secret.txt",
      "/alt/..%2f..%2fsecret.txt",
      "/alt/%2e%2e/%2e%2e/secret.txt",
      "/./././../secret.txt",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/alt\\..\\..\\secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%2fetc%2fpasswd",
      "//etc/passwd",
      "/index.html%00/../../secret.txt",
      "/%00../secret.txt",
      "/disari",
      "/yukari/secret.txt",
      "/yukari/web/../secret.txt",
      "/alt/disari",
      "/%64isari",
      "../secret.txt",
      "..%2fsecret.txt",
      "%2e%2e/secret.txt",
      "http://localhost/../secret.txt",
      "/alt/",
      "/.",
  };
  for (const auto& target : escapes) {
    SCOPED_TRACE(target);
    for (const std::string method : {"GET", "HEAD"}) {
      const RawReply r = ask(server.port(), method, target);
      EXPECT_EQ(r.status, 404) << method;
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << method;
      EXPECT_EQ(r.body.find("root:"), std::string::npos) << method;
      if (method == "GET") {
        EXPECT_EQ(r.body, "Bulunamadı");
      }
    }
  }
  // What stays inside is served, also through a link that stays inside.
  EXPECT_EQ(ask(server.port(), "GET", "/alt/a.txt").body, "alt klasor\n");
  EXPECT_EQ(ask(server.port(), "GET", "/alt/../alt/./a.txt").body, "alt klasor\n");
  const RawReply inside = ask(server.port(), "GET", "/icerde");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.header("Content-Type"), "text/html; charset=utf-8");
}

// =====================================================================================
// Requests of foreign sites

struct RouteCase {
  std::string method;
  std::string target;
};

std::vector<RouteCase> guarded_routes(const std::string& source_url, const std::string& peer) {
  return {
      {"GET", test::proxy_target(source_url)},
      {"HEAD", test::proxy_target(source_url)},
      {"GET", test::probe_target(source_url)},
      {"GET", "/api/settings"},
      {"GET", "/api/settings?insecure=1"},
      {"POST", "/api/pair/start?name=Salon"},
      {"POST", "/api/pair/poll"},
      {"POST", "/api/pair/stop"},
      {"POST", "/api/pair/send?to=" + peer + "&c=123456"},
      {"POST", "/api/pair/probe?to=" + peer},
      {"POST", "/api/pair/bilinmeyen"},
  };
}

TEST(AttackCrossSite, ForeignPagesAreRefusedOnEveryGuardedRoute) {
  ServerRunner server;
  FixtureSource source;
  source.on("/ok.ts", Reply::text("kaynak", "video/mp2t"));
  const std::string port = std::to_string(server.port());
  const std::string own = "Host: 127.0.0.1:" + port;
  const std::vector<std::vector<std::string>> foreign = {
      {own, "Sec-Fetch-Site: cross-site"},
      {own, "Sec-Fetch-Site: same-site"},
      {own, "Sec-Fetch-Site: Same-Origin"},
      {own, "Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.1:" + port},
      {own, "Origin: http://kaynak.example"},
      {own, "Origin: http://127.0.0.1:" + std::to_string(server.port() + 1)},
      {own, "Origin: http://localhost:" + port},
      {own, "Origin: http://127.0.0.1"},
      {own, "Origin: http://127.0.0.1:" + port + "@kaynak.example"},
      {own, "Sec-Fetch-Site: same-origin", "Origin: http://kaynak.example"},
      {own, "sec-fetch-site: cross-site"},
      {own, "ORIGIN: http://kaynak.example"},
  };
  for (const auto& headers : foreign) {
    std::string trace;
    for (const auto& h : headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    for (const auto& route : guarded_routes(source.url("/ok.ts"), "127.0.0.1:9")) {
      const RawReply r = ask(server.port(), route.method, route.target, headers, route.method == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, 403) << route.method << " " << route.target;
      if (route.method != "HEAD") {
        EXPECT_EQ(r.body, kForeignSite) << route.method << " " << route.target;
      }
    }
    // What foreign pages may still load.
    EXPECT_EQ(ask(server.port(), "GET", "/api/health", headers).status, 200);
    EXPECT_EQ(ask(server.port(), "GET", "/", headers).status, 200);
  }
  // Nothing happened on their behalf.
  EXPECT_EQ(source.request_count(), 0u);
  EXPECT_FALSE(server.server().insecure());
  EXPECT_FALSE(server.server().pair_hub().lan_port());
}

TEST(AttackCrossSite, ToolsOnTheNetworkCannotChangeAnything) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  app::ServerSettings settings;
  settings.lan = true;
  settings.pair_ip = "192.168.77.20";
  ServerRunner server(settings, "0.0.0.0");
  FixtureSource source;
  source.on("/ok.ts", Reply::text("kaynak", "video/mp2t"));
  const std::string host = ns.host_address();
  const int port = server.port();
  const std::string own = "Host: " + host + ":" + std::to_string(port);
  // Without positive evidence of the application's own page: no headers, a null
  // origin, an address typed into a browser, and the foreign pages as above.
  const std::vector<std::vector<std::string>> unproven = {
      {own},
      {own, "Origin: null"},
      {own, "Sec-Fetch-Site: none"},
      {own, "Sec-Fetch-Site: none", "Origin: null"},
      {own, "Origin: http://127.0.0.1:" + std::to_string(port)},
      {own, "Origin: http://" + host},
      {own, "Sec-Fetch-Site: cross-site"},
  };
  const std::vector<RouteCase> changing = {
      {"GET", "/api/settings?insecure=1"},   {"HEAD", "/api/settings?insecure=1"},
      {"POST", "/api/pair/start?name=Salon"}, {"POST", "/api/pair/poll"},
      {"POST", "/api/pair/stop"},            {"POST", "/api/pair/send?to=127.0.0.1:9&c=1"},
      {"POST", "/api/pair/probe?to=127.0.0.1:9"}, {"POST", "/api/pair/bilinmeyen"},
  };
  std::vector<std::string> requests;
  for (const auto& headers : unproven) {
    for (const auto& route : changing) {
      requests.push_back(request_text(route.method, route.target, headers, route.method == "POST" ? "{}" : ""));
    }
  }
  const auto out = ns.run([&] {
    std::string statuses;
    for (const auto& request : requests) statuses += std::to_string(test::raw_exchange(host, port, request).status) + " ";
    return statuses;
  });
  ASSERT_TRUE(out.has_value());
  std::string expected;
  for (std::size_t i = 0; i < requests.size(); ++i) expected += "403 ";
  EXPECT_EQ(*out, expected);
  EXPECT_FALSE(server.server().insecure());
  EXPECT_FALSE(server.server().pair_hub().lan_port()) << "a session was started from the network";
  EXPECT_EQ(source.request_count(), 0u);
}

// =====================================================================================
// Guessing the pairing code

TEST(AttackPairing, GuessingTheCodeLocksTheSessionAfterTheFifthWrongCode) {
  app::ServerSettings settings;
  settings.pair_ip = "192.168.77.20";
  ServerRunner server(settings);
  const RawReply started = ask(server.port(), "POST", "/api/pair/start?name=Salon&kind=tv", {}, "{\"tevke\": 1}");
  ASSERT_EQ(started.status, 200);
  const Json s = Json::parse(started.body);
  ASSERT_EQ(s["ok"], true) << started.body;
  const int lan = s["port"];
  const std::string code = s["code"], token = s["token"];

  // Guesses from several connections at once, none of them the right code.
  std::vector<std::string> guesses;
  for (int i = 0; guesses.size() < 60; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", (i * 7919 + 13) % 1000000);
    if (buf != code) guesses.emplace_back(buf);
  }
  std::mutex mu;
  std::map<std::string, int> answers;  // status and message -> count
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 6; ++t) {
    guessers.emplace_back([&] {
      for (std::size_t i; (i = next++) < guesses.size();) {
        RawReply r;
        // The listener serves eight connections at once; a refused one is tried again.
        for (int attempt = 0; attempt < 50 && !r.ok; ++attempt) {
          r = ask(lan, "POST", "/pair/push?c=" + guesses[i], {"Host: 127.0.0.1:" + std::to_string(lan)}, "{\"tevke\": 1}");
          if (!r.ok) std::this_thread::sleep_for(20ms);
        }
        std::string key = std::to_string(r.status) + " ";
        if (r.ok) key += Json::parse(r.body).value("error", "");
        std::lock_guard<std::mutex> lock(mu);
        ++answers[key];
      }
    });
  }
  for (auto& t : guessers) t.join();
  std::map<std::string, int> expected;
  for (int left = 4; left >= 1; --left) expected["403 Kod yanlış. Kalan deneme: " + std::to_string(left)] = 1;
  expected["423 Çok fazla yanlış kod girildi. Diğer cihazda eşleştirmeyi yeniden başlat."] =
      static_cast<int>(guesses.size()) - 4;
  EXPECT_EQ(answers, expected);

  // Afterwards even the right code and the right token are refused, and nothing was
  // stored.
  const std::string lan_host = "Host: 127.0.0.1:" + std::to_string(lan);
  EXPECT_EQ(ask(lan, "POST", "/pair/push?c=" + code, {lan_host}, "{\"tevke\": 1}").status, 423);
  EXPECT_EQ(ask(lan, "POST", "/pair/push?t=" + token, {lan_host}, "{\"tevke\": 1}").status, 423);
  EXPECT_EQ(ask(lan, "GET", "/pair/info", {lan_host}).status, 200);
  const Json polled = Json::parse(ask(server.port(), "POST", "/api/pair/poll").body);
  EXPECT_EQ(polled["active"], true);
  EXPECT_EQ(polled["inbox"], Json::array());
  // A new session starts afresh.
  const Json again = Json::parse(ask(server.port(), "POST", "/api/pair/start", {}, "").body);
  ASSERT_EQ(again["ok"], true);
  EXPECT_EQ(ask(lan, "POST", "/pair/push?c=" + again["code"].get<std::string>(), {lan_host}, "{\"tevke\": 1}").status, 200);
  ask(server.port(), "POST", "/api/pair/stop");
}

// =====================================================================================
// Bodies too large or too slow

// Announces `length` bytes and sends none of them; returns the reply and whether it
// came within `limit` while the body was still outstanding.
RawReply announce_only(int port, const std::string& head_lines, std::chrono::milliseconds limit, bool* in_time) {
  const int fd = test::connect_tcp("127.0.0.1", port);
  if (fd < 0) return {};
  send_all(fd, head_lines + "\r\n");
  bool closed = false;
  const auto started = Clock::now();
  const RawReply r = test::parse_reply(test::read_until_close(fd, limit, &closed));
  *in_time = closed && Clock::now() - started < limit;
  ::close(fd);
  return r;
}

TEST(AttackBodies, OversizedBodiesAreRefusedBeforeAnyByteIsRead) {
  // The server would wait 30 s for an announced body; the refusal comes at once.
  ServerRunner server;
  for (const std::string path : {"/api/pair/start", "/api/pair/poll", "/api/pair/stop", "/api/pair/send", "/api/pair/x"}) {
    for (const std::string length : {"8388609", "9223372036854775807", "-1"}) {
      SCOPED_TRACE(path + " " + length);
      bool in_time = false;
      const RawReply r = announce_only(server.port(), "POST " + path + " HTTP/1.0\r\nContent-Length: " + length + "\r\n", 10s,
                                       &in_time);
      EXPECT_TRUE(in_time) << "no answer while the body was outstanding";
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"Veri çok büyük.\"}");
    }
  }
  // The pairing listener refuses the same way, before the code is even checked.
  app::ServerSettings settings;
  settings.pair_ip = "192.168.77.20";
  ServerRunner pairing_server(settings);
  const Json s = Json::parse(ask(pairing_server.port(), "POST", "/api/pair/start").body);
  ASSERT_EQ(s["ok"], true);
  const int lan = s["port"];
  bool in_time = false;
  const RawReply r = announce_only(lan,
                                   "POST /pair/push?c=" + s["code"].get<std::string>() +
                                       " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 8388609\r\n",
                                   5s, &in_time);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(Json::parse(ask(pairing_server.port(), "POST", "/api/pair/poll").body)["inbox"], Json::array());
}

TEST(AttackBodies, SlowBodiesLoseTheirConnectionWithinTheRequestTimeOut) {
  app::ServerSettings settings;
  settings.request_timeout = 1s;
  ServerRunner server(settings);
  test::StderrCapture quiet;
  struct Case {
    std::string name;
    std::chrono::milliseconds gap;  // between bytes of the body; 0: none is sent
  };
  for (const Case& c : {Case{"a body that never comes", 0ms}, Case{"a body of one byte every 200 ms", 200ms},
                        Case{"a body of one byte every 900 ms", 900ms}}) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_tcp("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /api/pair/poll HTTP/1.0\r\nContent-Length: 100000\r\n\r\n");
    const auto started = Clock::now();
    bool closed = false;
    std::string got;
    // Each byte comes sooner than the time-out of one read; the whole body never does.
    while (!closed && Clock::now() - started < 20s) {
      if (c.gap > 0ms && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) closed = true;
      got += test::read_until_close(fd, c.gap > 0ms ? c.gap : 20s, &closed);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "still open after 20 s";
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(ask(server.port(), "GET", "/api/health").status, 200);
}

// =====================================================================================
// Floods of connections that say nothing

// Opens `count` connections to 127.0.0.1:port; -1 for those that failed.
std::vector<int> open_connections(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(test::connect_tcp("127.0.0.1", port));
  return fds;
}

// Waits (bounded by `limit`) until the server has closed every connection; returns how
// many it closed.
int wait_closed(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<bool> closed(fds.size(), false);
  int count = 0;
  char buf[4096];
  while (Clock::now() < end && count < static_cast<int>(fds.size())) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || fds[i] < 0) continue;
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
        ++count;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return count;
}

void close_all(std::vector<int>& fds) {
  for (const int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

TEST(AttackFloods, ThePairingListenerClosesTheNinthAndDropsTheSilent) {
  test::TestClock clock;
  pairing::PairHubOptions o = test::test_hub_options(clock);
  o.io_timeout = 3s;
  o.conn_deadline = 60s;
  auto hub = std::make_unique<pairing::PairHub>(o);
  Json s = hub->start("Salon", "tv", "");
  ASSERT_EQ(s["ok"], true);
  int port = s["port"];
  const test::Resources baseline = test::resources_now();

  // Eight silent connections hold every slot; a burst of forty more is closed at once,
  // without a reply.
  std::vector<int> held = open_connections(port, pairing::PAIR_MAX_CONN);
  ASSERT_TRUE(test::eventually([&] { return test::resources_now().threads >= baseline.threads + 8; }, 10s));
  std::vector<int> burst = open_connections(port, 40);
  for (const int fd : burst) send_all(fd, "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(wait_closed(burst, 5s), 40) << "connections beyond the eighth were served or kept";
  std::string replies;
  char buf[4096];
  for (const int fd : burst) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) replies.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(replies, "");
  close_all(burst);
  // The silent eight are dropped after the read time-out (3 s here, 10 s by default).
  EXPECT_EQ(wait_closed(held, 10s), pairing::PAIR_MAX_CONN);
  close_all(held);
  EXPECT_TRUE(test::eventually(
      [&] { return ask(port, "GET", "/pair/info", {"Host: 127.0.0.1"}).status == 200; }, 5s));
  test::Resources now = test::settle_to(baseline, 10s);
  EXPECT_TRUE(test::within(now, baseline)) << baseline.text() << " -> " << now.text();

  // Connections that keep sending a byte now and then are cut at the deadline (2 s
  // here, 60 s by default), however busy they look.
  o.io_timeout = 5s;
  o.conn_deadline = 2s;
  hub = std::make_unique<pairing::PairHub>(o);
  s = hub->start("Salon", "tv", "");
  ASSERT_EQ(s["ok"], true);
  port = s["port"];
  std::vector<int> tricklers = open_connections(port, pairing::PAIR_MAX_CONN);
  const auto started = Clock::now();
  int cut = 0;
  std::vector<bool> gone(tricklers.size(), false);
  const std::string request = "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Dolgu: " + std::string(200, 'a') + "\r\n\r\n";
  for (std::size_t step = 0; step < request.size() && cut < static_cast<int>(tricklers.size()) && Clock::now() - started < 15s; ++step) {
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      if (gone[i]) continue;
      if (::send(tricklers[i], &request[step], 1, MSG_NOSIGNAL) != 1) {
        gone[i] = true;
        ++cut;
        continue;
      }
      pollfd p{tricklers[i], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::recv(tricklers[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        gone[i] = true;
        ++cut;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(cut, pairing::PAIR_MAX_CONN) << "a trickling connection outlived the deadline";
  EXPECT_LT(Clock::now() - started, 12s);
  close_all(tricklers);
  EXPECT_TRUE(test::eventually(
      [&] { return ask(port, "GET", "/pair/info", {"Host: 127.0.0.1"}).status == 200; }, 5s));
  hub.reset();
}

TEST(AttackFloods, SilentAndSlowClientsOfTheMainServerAreDroppedWhileItServes) {
  app::ServerSettings settings;
  settings.request_timeout = 2s;
  ServerRunner server(settings);
  ask(server.port(), "GET", "/api/health");
  test::StderrCapture quiet;  // bodies that never come end with a report
  const test::Resources baseline = test::resources_now();

  std::vector<int> silent = open_connections(server.port(), 100);
  std::vector<int> half_head = open_connections(server.port(), 50);
  for (const int fd : half_head) send_all(fd, "GET /api/health HTTP/1.0\r\nX-Yarim: ");
  std::vector<int> no_body = open_connections(server.port(), 50);
  for (const int fd : no_body) send_all(fd, "POST /api/pair/poll HTTP/1.0\r\nContent-Length: 50\r\n\r\nabc");
  std::vector<int> all;
  for (auto* group : {&silent, &half_head, &no_body}) all.insert(all.end(), group->begin(), group->end());
  EXPECT_EQ(std::count(all.begin(), all.end(), -1), 0);
  const auto started = Clock::now();

  // Meanwhile the server keeps answering.
  for (int i = 0; i < 10; ++i) {
    const RawReply r = test::raw_exchange("127.0.0.1", server.port(), request_text("GET", "/api/health", {}), 10s);
    EXPECT_EQ(r.status, 200) << "request " << i << " while the flood is held";
  }
  EXPECT_EQ(wait_closed(all, 20s), static_cast<int>(all.size()));
  EXPECT_LT(Clock::now() - started, 20s);
  close_all(all);
  EXPECT_EQ(ask(server.port(), "GET", "/api/health").status, 200);
  const test::Resources now = test::settle_to(baseline, 15s);
  EXPECT_TRUE(test::within(now, baseline)) << baseline.text() << " -> " << now.text();
}

}  // namespace
}  // namespace tevke
