// The main server through real sockets: health and settings, guards in route order,
// OPTIONS, POST rules, the facility's own replies, time-outs, the request log, a client
// on another machine (a network namespace), and how each is sent to.
#include "tevke/common/paths.h"
#include "tevke/http/tcp_pacing.h"

#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_runner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

using namespace tevke;
using tevke::test::http_request;
using tevke::test::RawReply;

namespace {

// Each test starts a server of its own inside the test process, talks to it over TCP and compares
// status, headers and body with fixed expectations. Because the server shares the process, a test
// can also read its live state through server(), capture what it writes to standard error, or find
// the very socket it serves a client on. Settings go in before the server starts, and within a
// test the requests run in order, so a later one may rely on what an earlier one switched. The
// tests with a network client are skipped where a namespace cannot be made.
const char* kHealth =
    "{\"app\": \"tevke\", \"version\": \"1.7.0\", \"platform\": \"desktop\", \"insecure\": false, \"lan\": false, "
    "\"userAgent\": \"VLC/3.0.21 LibVLC/3.0.21\", \"settable\": true, \"pair\": 1}";

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  // Descriptor 2 itself is redirected, so output that bypasses stdio is caught too. The flush
  // comes first so that text already buffered goes to the old target. The path holds only the
  // process id, so two captures alive at once in one process would share and truncate the same
  // file.
  StderrCapture() {
    std::fflush(stderr);
    path_ = "/tmp/tevke-stderr-" + std::to_string(::getpid()) + ".txt";
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); ::unlink(path_.c_str()); }
  // Reading ends the capture: standard error is put back first, which also flushes the last text
  // into the file. Whatever is written afterwards is not captured. A file that cannot be opened
  // gives an empty string.
  std::string text() {
    restore();
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    std::string s;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    if (f) std::fclose(f);
    return s;
  }

 private:
  // The flush must happen while descriptor 2 still points at the file, or buffered text would land
  // on the real standard error. Setting saved_ to -1 makes a second call do nothing, as when the
  // destructor runs after text().
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace

TEST(Server, HealthRecordAndHead) {
  test::ServerRunner s;
  // The query must not affect which route is matched.
  auto r = http_request(s.port(), "GET", "/api/health?x=1", {"Host: localhost:" + std::to_string(s.port())});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealth);
  // The whole list is compared, so an added, missing or reordered header fails the test.
  const std::vector<std::string> order = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"};
  EXPECT_EQ(r.header_names(), order);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(r.header("Date"), std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));

  auto head = http_request(s.port(), "HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would send, although no body follows.
  EXPECT_EQ(head.header("Content-Length"), r.header("Content-Length"));
  EXPECT_EQ(head.body, "");
}

TEST(Server, RouteAndGuardTable) {
  test::ServerRunner s;
  const std::string port = std::to_string(s.port());
  struct Case {
    const char* method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    // Looked for anywhere in the reply's body. An empty string is found at position 0, so the 501
    // rows check only the status and the Server header.
    std::string body_part;
  };
  // Both guards answer 403, so only these texts tell which of them refused.
  const std::string foreign_host = "Bu adres üzerinden erişime izin verilmiyor.";
  const std::string foreign_site = "Başka sitelerden gelen istekler engellendi.";
  // Several rows would break more than one rule, and the expected answer fixes which check comes
  // first. A cross-site POST to /api/health gets 405, not 403, and DELETE with a foreign Host gets
  // 501. The host check takes LOCALHOST:1, so neither letter case nor port matters there. 8388609
  // is one byte over 8 * 1024 * 1024 and is refused, as is -1, while a length that is not a number
  // still gets 200.
  const Case cases[] = {
      {"GET", "/api/health", {"Host: evil.example"}, 403, foreign_host},
      {"GET", "/index.html", {"Host: evil.example:" + port}, 403, foreign_host},
      {"POST", "/api/pair/start", {"Host: evil.example"}, 403, foreign_host},
      {"GET", "/api/health", {"Host: LOCALHOST:1"}, 200, "\"app\": \"tevke\""},
      {"GET", "/api/health", {"Sec-Fetch-Site: cross-site"}, 200, "\"app\": \"tevke\""},
      {"GET", "/api/settings", {"Sec-Fetch-Site: cross-site"}, 403, foreign_site},
      {"GET", "/proxy?url=http://x/", {"Sec-Fetch-Site: same-site"}, 403, foreign_site},
      {"GET", "/probe?url=http://x/", {"Host: localhost:" + port, "Origin: http://other:" + port}, 403, foreign_site},
      {"GET", "/nowplaying?url=http://x/", {"Sec-Fetch-Site: cross-site"}, 403, foreign_site},
      {"GET", "/proxy?url=http://x/", {"Host: localhost:" + port, "Origin: http://[::1"}, 403, foreign_site},
      {"POST", "/api/health", {"Sec-Fetch-Site: cross-site"}, 405, "Yalnızca GET desteklenir."},
      {"POST", "/api/pair/start", {"Sec-Fetch-Site: cross-site", "Content-Length: 5"}, 403, foreign_site},
      {"POST", "/api/pair/stop", {"Content-Length: 8388609"}, 413, "{\"ok\": false, \"error\": \"Veri çok büyük.\"}"},
      {"POST", "/api/pair/stop", {"Content-Length: -1"}, 413, "Veri çok büyük."},
      {"POST", "/api/pair/stop", {"Content-Length: abc"}, 200, "{\"ok\": true}"},
      {"POST", "/api/pair/start/", {}, 404, "{\"ok\": false, \"error\": \"Bilinmeyen istek.\"}"},
      {"GET", "/API/HEALTH", {}, 404, "Bulunamadı"},
      {"PUT", "/api/health", {}, 501, ""},
      {"DELETE", "/", {"Host: evil.example"}, 501, ""},
  };
  // All rows share one server. Each pair/start row is refused, so no pairing session begins that
  // could colour a later row.
  for (const auto& c : cases) {
    auto r = http_request(s.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.method << " " << c.target << " -> " << r.body;
    EXPECT_EQ(r.header("Server"), "Tevke/1.7.0");
  }
}

TEST(Server, OptionsAnswersWithoutGuards) {
  test::ServerRunner s;
  // The same Host gets 403 on a GET, so a 204 here shows that OPTIONS is answered ahead of the
  // host check.
  auto r = http_request(s.port(), "OPTIONS", "/anything", {"Host: evil.example", "Origin: http://x"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST(Server, PostBodyIsReadAtTheLimit) {
  test::ServerRunner s;
  // Exactly the largest body is read and handed on.
  const std::string body(8388608, 'x');
  auto r = http_request(s.port(), "POST", "/api/pair/poll", {}, body);
  EXPECT_EQ(r.status, 200);
  // With no session started, polling still succeeds and reports an inactive, empty state. The body
  // of x characters is not JSON, and that does not matter here.
  EXPECT_EQ(r.body, "{\"ok\": true, \"active\": false, \"inbox\": []}");
}

TEST(Server, SettingsSwitchFromThisMachine) {
  test::ServerRunner s;
  auto r = http_request(s.port(), "GET", "/api/settings?insecure=1");
  EXPECT_NE(r.body.find("\"insecure\": true"), std::string::npos);
  EXPECT_TRUE(s.server().insecure());
  r = http_request(s.port(), "GET", "/api/settings?insecure=true");
  EXPECT_NE(r.body.find("\"insecure\": true"), std::string::npos);
  // When the name is given twice the first value wins: 0 comes before 1, so the switch goes from
  // on to off.
  r = http_request(s.port(), "GET", "/api/settings?insecure=0&insecure=1");
  EXPECT_NE(r.body.find("\"insecure\": false"), std::string::npos);
  // The switch is off after the request before, so finding it on below proves that HEAD carries
  // out the change as GET does and only leaves out the body.
  r = http_request(s.port(), "HEAD", "/api/settings?insecure=1");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(s.server().insecure());
  // The setting has to reach the client that fetches from upstream, not just the server's own
  // flag.
  EXPECT_TRUE(s.server().upstream_client()->options().insecure);
}

TEST(Server, MalformedHeadsGetTheFacilityReplies) {
  test::ServerRunner s;
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.0\r\n\r\n", 505},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n", 414},
      {"GET / HTTP/1.0\r\nX: " + std::string(70000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& [request, status] : cases) {
    // The bytes go out exactly as written, which these broken heads need.
    auto r = test::raw_exchange("127.0.0.1", s.port(), request);
    // Cut to 30 characters, since two of the requests are over 70000 bytes long.
    EXPECT_EQ(r.status, status) << request.substr(0, 30);
    EXPECT_EQ(r.header("Server"), "Tevke/1.7.0");
  }
}

TEST(Server, SilentAndTricklingClientsLoseTheirConnection) {
  app::ServerSettings settings;
  // A short bound keeps the test quick; the waits below are measured against it.
  settings.request_timeout = std::chrono::milliseconds(400);
  test::ServerRunner s(settings);
  for (bool trickle : {false, true}) {
    int fd = test::connect_tcp("127.0.0.1", s.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string got;
    if (trickle) {
      // One byte every 100 ms never completes the head within the bound.
      for (int i = 0; i < 40 && !closed; ++i) {
        // Sending fails once the server has dropped the connection. MSG_NOSIGNAL turns that into
        // an error return; otherwise SIGPIPE could end the test process.
        if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) closed = true;
        // This read is also the pause between bytes. Forty rounds of 100 ms allow about 4 s
        // against a bound of 400 ms, and a bound that restarted with each byte would never run
        // out.
        got += test::read_until_close(fd, std::chrono::milliseconds(100), &closed);
      }
    } else {
      got = test::read_until_close(fd, std::chrono::seconds(10), &closed);
    }
    EXPECT_TRUE(closed) << (trickle ? "trickling" : "silent");
    EXPECT_EQ(got, "");
    // Less than the 10 s that the silent case is willing to wait, so the close has to come from
    // the server's bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ::close(fd);
  }
  // An announced body that never comes ends the same way.
  int fd = test::connect_tcp("127.0.0.1", s.port());
  // Ten bytes are announced and three sent, so the head is complete and the server is left waiting
  // for seven more.
  const std::string head = "POST /api/pair/poll HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  bool closed = false;
  test::read_until_close(fd, std::chrono::seconds(10), &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(test::http_request(s.port(), "GET", "/api/health").status, 200);
}

TEST(Server, VerboseLogLineAndQuietDrops) {
  // Declared outside both blocks, so each server is gone, with its output written, before the text
  // is read.
  StderrCapture capture;
  {
    app::ServerSettings settings;
    settings.verbose = true;
    test::ServerRunner s(settings);
    http_request(s.port(), "GET", "/api/health");
    http_request(s.port(), "GET", "/nothing-here");
  }
  {
    test::ServerRunner quiet;
    http_request(quiet.port(), "GET", "/api/health");
    // A client that goes away at once leaves nothing behind.
    int fd = test::connect_tcp("127.0.0.1", quiet.port());
    const std::string req = "GET /api/health HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Lingering switched on with zero seconds makes close send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    // Keeps the server alive long enough to run into the reset, so that a complaint about it would
    // be captured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string text = capture.text();
  const std::regex line(R"(\[\d{2}/[A-Z][a-z]{2}/\d{4} \d{2}:\d{2}:\d{2}\] "GET /api/health HTTP/1\.1" 200 -)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("\"GET /nothing-here HTTP/1.1\" 404 -"), std::string::npos) << text;
  // Exactly the two lines of the verbose server.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A client on another machine: from a network namespace joined by a veth pair.
TEST(Server, NetworkClientGuards) {
  // Making a namespace can fail on a given machine, and then the test is skipped, not failed.
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  app::ServerSettings settings;
  settings.lan = true;
  test::ServerRunner s(settings, "0.0.0.0");
  const std::string host = ns.host_address();
  const int port = s.port();
  // The exchange runs inside the namespace and hands its raw reply back as text, which is parsed
  // out here. If the run yields nothing, an empty text is parsed instead.
  auto ask = [&](const std::string& method, const std::string& target, const std::vector<std::string>& headers) {
    auto out = ns.run([&] { return test::http_request(port, method, target, headers, "", host).raw; });
    return test::parse_reply(out.value_or(""));
  };
  // The Host must name the address really used, so that the host check passes and the remaining
  // refusals come from the check on changes.
  const std::string own = "Host: " + host + ":" + std::to_string(port);
  const std::string same = "Origin: http://" + host + ":" + std::to_string(port);

  // Reading is fine, changing is not without evidence of the application's own page.
  EXPECT_EQ(ask("GET", "/api/settings", {own}).status, 200);
  EXPECT_EQ(ask("GET", "/api/settings?insecure=1", {own}).status, 403);
  EXPECT_EQ(ask("GET", "/api/settings?insecure=1", {own, "Sec-Fetch-Site: none"}).status, 403);
  // A refusal must come before the change: neither 403 above may have flipped the switch.
  EXPECT_FALSE(s.server().insecure());
  EXPECT_EQ(ask("POST", "/api/pair/stop", {own}).status, 403);
  EXPECT_EQ(ask("POST", "/api/pair/stop", {own, "Origin: null"}).status, 403);
  // The application's page in a browser proves itself.
  EXPECT_EQ(ask("POST", "/api/pair/stop", {own, "Sec-Fetch-Site: same-origin"}).status, 200);
  // An Origin that matches the Host is enough by itself, without Sec-Fetch-Site.
  EXPECT_EQ(ask("POST", "/api/pair/stop", {own, same}).status, 200);
  auto changed = ask("GET", "/api/settings?insecure=1", {own, same});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find("\"insecure\": true"), std::string::npos);
  // The health record reports the --lan setting.
  EXPECT_NE(ask("GET", "/api/health", {own}).body.find("\"lan\": true"), std::string::npos);
}

namespace {

// A client that has connected to 127.0.0.1 or `host` and sent half a request head, so
// that the server holds the connection open; `fd` and the port it sends from.
struct HalfAsked {
  int fd = -1;
  unsigned short port = 0;
};

// The blank line that ends a head is left out, so the server goes on waiting. The system picks the
// sending port, hence the question to getsockname after connecting. On failure fd stays -1 and
// port 0; otherwise the caller closes fd.
HalfAsked ask_half(const std::string& host, int port) {
  HalfAsked out;
  out.fd = test::connect_tcp(host, port);
  if (out.fd < 0) return out;
  const std::string half = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  (void)::send(out.fd, half.data(), half.size(), MSG_NOSIGNAL);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&self), &len);
  out.port = ntohs(self.sin_port);
  return out;
}

// This process's socket that serves `server_port` to the peer sending from `peer_port`
// (the server runs in this process); -1 while it has not been accepted.
int served_socket(int server_port, unsigned short peer_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    // The entries "." and ".." become 0 here and are skipped with the standard streams.
    // Descriptors that are not sockets fail getsockname, and the listening socket fails
    // getpeername because it has no peer.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof self, b = sizeof peer;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 || self.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
      continue;
    // The local client's own end is in this process too, with the ports the other way round. For a
    // server on 8080 and a client on 50000, the accepted socket has 8080 as its own port and 50000
    // as its peer's; the client's end has the reverse and does not match.
    if (ntohs(self.sin_port) == server_port && ntohs(peer.sin_port) == peer_port) found = fd;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// A player on this machine is sent to without pacing (it costs timer interrupts and
// throughput over loopback); a client on the network keeps the system's congestion
// control, pacing and all.
TEST(Server, OnlyClientsOnThisMachineAreSentUnpaced) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  app::ServerSettings settings;
  settings.lan = true;
  test::ServerRunner s(settings, "0.0.0.0");
  std::string system_choice;
  std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> system_choice;
  ASSERT_FALSE(system_choice.empty());

  const HalfAsked local = ask_half("127.0.0.1", s.port());
  ASSERT_NE(local.port, 0);
  HalfAsked remote;
  const auto made = ns.run([&] {
    // Written through the captured reference, so the callback has to run in this process's memory
    // for the port to be seen below.
    remote = ask_half(ns.host_address(), s.port());
    return std::to_string(remote.port);
  });
  ASSERT_TRUE(made.has_value());
  ASSERT_NE(remote.port, 0);

  int local_served = -1, remote_served = -1;
  // The server accepts in its own time, so both sockets are looked up again every 10 ms, for about
  // 2 s at most. The clients stay open meanwhile, since a closed connection could not be found.
  for (int i = 0; i < 200 && (local_served < 0 || remote_served < 0); ++i) {
    local_served = served_socket(s.port(), local.port);
    remote_served = served_socket(s.port(), remote.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(local_served, 0);
  ASSERT_GE(remote_served, 0);
  EXPECT_EQ(http::congestion_control(local_served), "reno");
  // Compared with the value read from the system, not a fixed name, because the default differs
  // between machines.
  EXPECT_EQ(http::congestion_control(remote_served), system_choice);
  ::close(local.fd);
  ::close(remote.fd);
}
