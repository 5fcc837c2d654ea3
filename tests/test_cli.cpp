// The `tevke` program as a user meets it: help, usage errors, the start checks in their
// order, the port search, the banner, the browser opener and the farewell on Ctrl+C.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using tevke::test::Process;

namespace {

const std::string kTevke = TEVKE_BINARY;

// Holds a listening socket on 127.0.0.1:port.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A base port with `n` free ports after it (best effort on a shared machine).
int free_range(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = 20000 + (::getpid() * 7 + attempt * 97) % 30000;
    bool all = true;
    for (int p = base; p < base + n && all; ++p) all = PortHolder(p).fd >= 0;
    if (all) return base;
  }
  return 0;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

TEST(Cli, HelpListsEveryOption) {
  Process p({kTevke, "-h"});
  ASSERT_EQ(p.wait(std::chrono::seconds(10)), 0);
  const std::string out = p.out();
  for (const char* text : {"Tevke - yerel IPTV oynatıcı", "dinlenecek port (varsayılan 8765)",
                           "aynı ağdaki cihazların (telefon, tablet, TV) erişimine izin ver",
                           "dinlenecek adres (ileri düzey)", "kaynak sunucuların SSL sertifikalarını doğrulama",
                           "yayın isteklerinde kullanılacak User-Agent", "kaynak sunucu zaman aşımı (sn)",
                           "tarayıcıyı otomatik açma", "tüm istekleri kaydet",
                           "cihaz eşleştirmede gösterilecek yerel ağ adresi (otomatik bulunan yanlışsa, örn. 192.168.1.20)",
                           "aynı anda en çok kaç yayın dönüştürülsün (varsayılan: işlemci çekirdeği sayısı; 0: hiç)"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

TEST(Cli, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--port", "abc"}, {"--timeout", "soon"}, {"--port"}, {"extra"},
      {"--port", "0"}, {"--port", "65517"}, {"--timeout", "0"}, {"--timeout", "-3"},
      {"--conversions", "-1"}, {"--conversions", "iki"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kTevke};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 2) << args[0];
    EXPECT_NE(p.err().find("kullanım"), std::string::npos) << args[0];
    EXPECT_EQ(p.out(), "") << args[0];
  }
}

TEST(Cli, StartChecksInOrder) {
  // A copy of the program without a web folder beside it.
  const fs::path dir = fs::temp_directory_path() / ("tevke-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(kTevke, dir / "tevke", fs::copy_options::overwrite_existing);
  const std::string lonely = (dir / "tevke").string();

  Process bad_ip({lonely, "--pair-ip", "8.8.8.8"});
  EXPECT_EQ(bad_ip.wait(std::chrono::seconds(10)), 1);
  EXPECT_EQ(bad_ip.out(), "--pair-ip yerel ağ adresi olmalı (10.x, 172.16-31.x ya da 192.168.x).\n");

  Process name_ip({lonely, "--pair-ip", "my.host"});
  EXPECT_EQ(name_ip.wait(std::chrono::seconds(10)), 1);

  // The web check comes before any port: with the port held, the message is still this one.
  const int port = tevke::test::free_port();
  PortHolder held(port);
  Process no_web({lonely, "--pair-ip", "169.254.10.20", "--port", std::to_string(port)});
  EXPECT_EQ(no_web.wait(std::chrono::seconds(10)), 1);
  EXPECT_EQ(no_web.out(), "web/index.html bulunamadı. tevke dosyasını web klasörüyle aynı yerde çalıştır.\n");
  fs::remove_all(dir);
}

TEST(Cli, PortSearchBannerAndFarewell) {
  const int base = free_range(20);
  ASSERT_NE(base, 0);
  PortHolder a(base), b(base + 1);
  Process p({kTevke, "--port", std::to_string(base), "--no-browser", "--insecure"});
  ASSERT_TRUE(p.wait_for_output("Durdurmak için Ctrl+C", std::chrono::seconds(10))) << p.out() << p.err();
  const int port = base + 2;
  const std::vector<std::string> expected = {
      "",
      "  Tevke 1.7.0 çalışıyor",
      "  Bu bilgisayarda : http://localhost:" + std::to_string(port) + "/",
      "  Telefon/TV için : " + kTevke + " --port " + std::to_string(base) + " --no-browser --insecure --lan",
      "  Uyarı           : SSL sertifika doğrulaması kapalı (--insecure)",
      "  Durdurmak için Ctrl+C",
      "",
  };
  auto r = tevke::test::http_request(port, "GET", "/api/health");
  EXPECT_NE(r.body.find("\"insecure\": true"), std::string::npos);
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(std::chrono::seconds(10)), 0);
  auto lines = lines_of(p.out());
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  const std::string farewell = "\n\n  Tevke kapatıldı.\n";  // the banner's last empty line, then the break
  ASSERT_GE(p.out().size(), farewell.size());
  EXPECT_EQ(p.out().substr(p.out().size() - farewell.size()), farewell);
  EXPECT_EQ(p.err(), "");
  // The socket is closed: nothing answers there now.
  EXPECT_LT(tevke::test::connect_tcp("127.0.0.1", port), 0);
}

TEST(Cli, PlayersThatLeaveMidStreamLeaveTheProgramRunning) {
  // Streams whose player closes its connection while bytes still flow, at several
  // moments: the program, as a shell starts it (SIGPIPE not ignored), stays up, reports
  // nothing, and serves the next player.
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 >> 4);
  tevke::test::FixtureSource source;
  tevke::test::Reply reply = tevke::test::Reply::text(body, "video/mp2t");
  reply.trickle_bytes = 256 * 1024;
  reply.trickle_every = std::chrono::milliseconds(5);
  source.on("/live.ts", reply);
  const int port = tevke::test::free_port();
  Process p({kTevke, "--port", std::to_string(port), "--no-browser"});
  ASSERT_TRUE(p.wait_for_output("Durdurmak için Ctrl+C", std::chrono::seconds(10))) << p.out() << p.err();
  const std::string target = "/proxy?url=" + source.url("/live.ts");
  for (const std::size_t keep : {std::size_t{0}, std::size_t{1000}, std::size_t{300000}, std::size_t{3000000}}) {
    SCOPED_TRACE("player reads " + std::to_string(keep) + " bytes");
    const int fd = tevke::test::connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::size_t got = 0;
    char buf[65536];
    while (got < keep) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_GE(got, keep);
    ::close(fd);  // unread bytes make this a reset
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(p.running()) << "the program ended: " << p.err();
    EXPECT_EQ(tevke::test::http_request(port, "GET", "/api/health").status, 200);
  }
  const auto whole = tevke::test::http_request(port, "GET", target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == body) << whole.body.size() << " bytes";
  EXPECT_EQ(p.err(), "");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
}

TEST(Cli, AllPortsBusy) {
  const int base = free_range(20);
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = base; p < base + 20; ++p) held.push_back(std::make_unique<PortHolder>(p));
  Process p({kTevke, "--port", std::to_string(base), "--no-browser"});
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_EQ(p.out(), "Boş port bulunamadı (" + std::to_string(base) + "-" + std::to_string(base + 19) +
                         "). --port ile başka bir port dene.\n");
}

TEST(Cli, OpensTheBrowserWithoutAShell) {
  const fs::path dir = fs::temp_directory_path() / ("tevke-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path seen = dir / "seen.txt";
  {
    std::ofstream script(dir / "xdg-open");
    // Records the address, the signals it starts with blocked, and any socket it inherited.
    script << "#!/bin/sh\n"
           << "grep SigBlk /proc/$$/status > '" << (dir / "sigblk.txt").string() << "'\n"
           << "ls -l /proc/$$/fd | grep -c socket > '" << (dir / "sockets.txt").string() << "'\n"
           << "printf '%s' \"$1\" > '" << seen.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const int port = free_range(20);
  Process::Options options;
  options.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  Process p({kTevke, "--port", std::to_string(port)}, options);
  ASSERT_TRUE(p.wait_for_output("Durdurmak", std::chrono::seconds(10)));
  for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(seen);
  std::string url;
  std::getline(in, url);
  EXPECT_EQ(url, "http://localhost:" + std::to_string(port) + "/");
  std::string sigblk, sockets;
  std::getline(std::ifstream(dir / "sigblk.txt"), sigblk);
  std::getline(std::ifstream(dir / "sockets.txt"), sockets);
#ifndef TEVKE_SANITIZED
  // (The sanitizers' own spawn interception does not honour the mask the opener asks for.)
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
#endif
  EXPECT_EQ(sockets, "0");  // the listening socket stays with the server
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
  fs::remove_all(dir);
}

TEST(Cli, LanWithoutNetworkAndHostRules) {
  tevke::test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  // Inside a namespace whose only other link has no route to the LAN probe address, no
  // LAN address is found: neither the LAN line nor the hint line is printed.
  ns.exec("ip link set " + std::string("lo") + " up");
  Process p({"/usr/sbin/ip", "netns", "exec", ns.name(), kTevke, "--lan", "--no-browser", "--port", "8765"});
  ASSERT_TRUE(p.wait_for_output("Durdurmak", std::chrono::seconds(10))) << p.err();
  const std::string out = p.out();
  EXPECT_EQ(out.find("Aynı ağdan"), std::string::npos) << out;
  EXPECT_EQ(out.find("Telefon/TV"), std::string::npos) << out;
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);

  // --host 0.0.0.0 without --lan: the health record still reports lan false.
  const int port = free_range(20);
  Process q({kTevke, "--host", "0.0.0.0", "--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(q.wait_for_output("Durdurmak", std::chrono::seconds(10)));
  EXPECT_EQ(q.out().find("Telefon/TV"), std::string::npos);
  EXPECT_NE(tevke::test::http_request(port, "GET", "/api/health").body.find("\"lan\": false"), std::string::npos);
  q.signal(SIGINT);
  EXPECT_EQ(q.wait(std::chrono::seconds(10)), 0);
}
