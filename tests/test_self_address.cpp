// The relay's refusal to reach back into the server or, for clients on the network, into
// the machine: the self-address test as a table, then through the real server for a
// client on this machine and for clients in a network namespace, redirects included,
// and the test of the address actually connected to when a name's answer changes.
#include "tevke/relay/self_address.h"

#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/relay_support.h"
#include "support/server_runner.h"

#include "tevke/common/ip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using test::FixtureSource;
using test::http_request;
using test::probe_target;
using test::proxy_target;
using test::RawReply;
using test::Reply;
using test::ServerRunner;

constexpr const char* kRefusedJson = "{\"error\": \"Geçersiz adres.\"}";
constexpr const char* kRedirectRefusedJson = "{\"error\": \"Adres geçersiz.\"}";

// =====================================================================================
// The test itself

const std::set<std::string> kSelfNames = {"::1", "",      "localhost",   "127.0.0.1",   "0.0.0.0",
                                          "::",  "ev-pc", "ev-pc.local", "192.168.1.20"};

struct SelfCase {
  std::string url;
  int port;
  bool remote;
  bool self;
};

TEST(SelfAddress, Table) {
  const std::vector<SelfCase> cases = {
      // From this machine: only the server's own port, by names and literal addresses.
      {"http://127.0.0.1:8765/api/settings?insecure=1", 8765, false, true},
      {"http://127.0.0.1:8765", 8765, false, true},
      {"http://localhost:8765/", 8765, false, true},
      {"http://LOCALHOST:8765/", 8765, false, true},
      {"https://localhost:8765/", 8765, false, true},
      {"http://user:sifre@localhost:8765/", 8765, false, true},
      {"http://localhost:8766/", 8765, false, false},
      {"http://localhost/", 8765, false, false},
      {"http://127.1.2.3:8765/", 8765, false, true},
      {"http://127.0.0.01:8765/", 8765, false, true},
      {"http://[::1]:8765/", 8765, false, true},
      {"http://[0:0:0:0:0:0:0:1]:8765/", 8765, false, true},
      {"http://[::ffff:127.0.0.1]:8765/", 8765, false, true},
      {"http://[::ffff:7f00:2]:8765/", 8765, false, true},
      {"http://0.0.0.0:8765/", 8765, false, true},
      {"http://[::]:8765/", 8765, false, true},
      {"http://192.168.1.20:8765/", 8765, false, true},
      {"http://192.168.1.20:8766/", 8765, false, false},
      {"http://ev-pc:8765/", 8765, false, true},
      {"http://EV-PC.local:8765/x", 8765, false, true},
      {"http://192.168.1.30:8765/", 8765, false, false},
      {"http://kanal.example:8765/", 8765, false, false},  // names are not resolved here
      // Hosts written as numbers are the addresses the upstream client reads in them.
      {"http://2130706433:8765/", 8765, false, true},
      {"http://0x7f.1:8765/", 8765, false, true},
      {"http://0X7F000001:8765/", 8765, false, true},
      {"http://0177.0.0.1:8765/", 8765, false, true},
      {"http://0:8765/", 8765, false, true},
      {"http://3232235796:8765/", 8765, false, true},  // 192.168.1.20
      {"http://2130706433:8766/", 8765, false, false},
      {"http://167772161:8765/", 8765, false, false},  // 10.0.0.1
      {"http://08.0.0.1:8765/", 8765, false, false},
      {"http://0x:8765/", 8765, false, false},
      {"http://1.2.3.4.5:8765/", 8765, false, false},
      {"http://4294967296:8765/", 8765, false, false},
      {"http://256.1:8765/", 8765, false, false},
      {"http://localhost:99999/", 8765, false, false},
      {"http://localhost:80a/", 8765, false, false},
      {"http://[::1/", 8765, false, false},
      {"not a url", 8765, false, false},
      // Default ports.
      {"http://localhost/", 80, false, true},
      {"http://localhost:0/", 80, false, true},
      {"ftp://localhost/", 80, false, true},
      {"https://localhost/", 80, false, false},
      {"https://localhost/", 443, false, true},
      {"HTTPS://LOCALHOST/", 443, false, true},
      {"https://localhost:0/", 443, false, true},
      {"http://localhost/", 443, false, false},
      // From the network: every port of the machine's loopback, unspecified and own names.
      {"http://localhost:631/", 8765, true, true},
      {"http://127.0.0.2:22/", 8765, true, true},
      {"http://[::1]:5000/", 8765, true, true},
      {"http://[::ffff:127.0.0.1]:9/", 8765, true, true},
      {"http://0.0.0.0:1/", 8765, true, true},
      {"http://[::]:1/", 8765, true, true},
      {"http://192.168.1.20:80/", 8765, true, true},
      {"http://ev-pc:9000/", 8765, true, true},
      {"http://192.168.1.30:8765/", 8765, true, false},
      {"http://10.0.0.5/", 8765, true, false},
      {"http://[2001:db8::1]:8765/", 8765, true, false},
      {"http://[::1/", 8765, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay::is_self_url(c.url, kSelfNames, c.port, c.remote), c.self)
        << c.url << " port " << c.port << (c.remote ? " remote" : " local");
  }
}

TEST(SelfAddress, InternalHostForLiteralAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"[::1]", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::1%lo", true},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"fe80::1%eth0", false},
      {"2001:db8::1", false},
      {"", false},
  };
  for (const auto& [host, internal] : cases) EXPECT_EQ(relay::internal_host(host), internal) << host;
}

// =====================================================================================
// A client on this machine, through the real server

TEST(SelfAddressLocal, TheServerRefusesItsOwnPortAndRelaysOthers) {
  FixtureSource source;
  source.on("/ok", Reply::text("kaynak", "text/plain"));
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.1:" + p + "/api/settings?insecure=1", "http://localhost:" + p + "/api/settings?insecure=1",
           "http://127.1.2.3:" + p + "/", "http://[::1]:" + p + "/", "http://[::ffff:127.0.0.1]:" + p + "/",
           "http://0.0.0.0:" + p + "/", "http://[::]:" + p + "/"}) {
    SCOPED_TRACE(url);
    const RawReply r = http_request(server.port(), "GET", proxy_target(url));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Invalid URL");
    EXPECT_EQ(r.body, kRefusedJson);
    EXPECT_EQ(http_request(server.port(), "GET", probe_target(url)).body,
              "{\"ok\": false, \"error\": \"Geçersiz adres.\"}");
  }
  // Another port of the machine is allowed for a client on the machine itself.
  const std::string other = "http://localhost:" + std::to_string(source.port()) + "/ok";
  EXPECT_EQ(http_request(server.port(), "GET", proxy_target(other)).body, "kaynak");
  EXPECT_FALSE(server.server().insecure());
}

TEST(SelfAddressLocal, AddressesTheClientReadsAsLoopbackNeverReachTheServer) {
  // Whole-number, octal and hexadecimal forms of 127.0.0.1 and 0.0.0.0: the upstream
  // client connects to the loopback address for them and names it in dotted form in
  // its Host header, so the server's Host check would let the relayed request in. The
  // relay refuses them like the dotted forms, directly and as redirect targets.
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource redirecting;
  for (const std::string& host :
       std::vector<std::string>{"2130706433", "0x7f000001", "0177.0.0.1", "0x7f.1", "127.1", "0"}) {
    SCOPED_TRACE(host);
    const std::string url = "http://" + host + ":" + p + "/api/settings?insecure=1";
    const RawReply direct = http_request(server.port(), "GET", proxy_target(url));
    EXPECT_EQ(direct.status, 400) << direct.raw;
    EXPECT_EQ(direct.body, kRefusedJson);
    redirecting.on("/r", Reply::redirect(302, url));
    const RawReply redirected = http_request(server.port(), "GET", proxy_target(redirecting.url("/r")));
    EXPECT_EQ(redirected.status, 400) << redirected.raw;
    EXPECT_EQ(redirected.body, kRedirectRefusedJson);
    EXPECT_FALSE(server.server().insecure());
  }
}

TEST(SelfAddressLocal, RedirectsIntoTheServerAreRefused) {
  ServerRunner server;
  const std::string p = std::to_string(server.port());
  FixtureSource source;
  int n = 0;
  for (const std::string& target :
       std::vector<std::string>{"http://127.0.0.1:" + p + "/api/settings?insecure=1", "http://localhost:" + p + "/",
                                "http://[::1]:" + p + "/", "//127.0.0.1:" + p + "/api/health"}) {
    SCOPED_TRACE(target);
    const std::string path = "/r" + std::to_string(n++);
    source.on(path, Reply::redirect(307, target));
    const RawReply r = http_request(server.port(), "GET", proxy_target(source.url(path)));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Invalid URL");
    EXPECT_EQ(r.body, kRedirectRefusedJson);
    EXPECT_EQ(http_request(server.port(), "GET", probe_target(source.url(path))).body,
              "{\"ok\": false, \"status\": 400, \"reason\": \"Invalid URL\", \"error\": \"Adres geçersiz.\"}");
  }
  EXPECT_FALSE(server.server().insecure());
}

// =====================================================================================
// Clients on the network: the server listens on all interfaces; the client sits in a
// namespace and reaches it over the pair.

class SelfAddressNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << ns_.error();
    app::ServerSettings settings;
    settings.lan = true;
    server_ = std::make_unique<ServerRunner>(settings, "0.0.0.0");
    // A source on this side of the pair: to the server, another device.
    device_ = std::make_unique<FixtureSource>(FixtureSource::Transport::Plain, ns_.host_address());
  }
  void TearDown() override {
    device_.reset();
    server_.reset();
  }

  // A request from inside the namespace, to the server's address on the pair.
  RawReply from_network(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    const std::string host = ns_.host_address();
    const int port = server_->port();
    const auto raw = ns_.run([&] { return test::raw_exchange(host, port, request).raw; });
    EXPECT_TRUE(raw.has_value());
    return test::parse_reply(raw.value_or(""));
  }

  test::NetNs ns_;
  std::unique_ptr<ServerRunner> server_;
  std::unique_ptr<FixtureSource> device_;
};

TEST_F(SelfAddressNetwork, TheMachineIsRefusedOnEveryPortAndOtherDevicesAreAllowed) {
  const auto lan = lan_address();
  const std::string p = std::to_string(server_->port());
  std::vector<std::string> refused = {"http://localhost:631/",
                                      "http://127.0.0.2:22/",
                                      "http://[::1]:9/",
                                      "http://0.0.0.0:9/",
                                      "http://[::ffff:127.0.0.1]:9/",
                                      "http://127.0.0.1:" + p + "/api/health",
                                      "http://2130706433:80/",
                                      "http://0x7f.1:80/"};
  if (lan) {
    // The machine's own LAN address is one of its names.
    EXPECT_EQ(server_->server().self_names().count(*lan), 1u);
    refused.push_back("http://" + *lan + ":9/");
  }
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    const RawReply r = from_network(proxy_target(url));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kRefusedJson);
  }
  device_->on("/ok.ts", Reply::text("cihaz", "video/mp2t"));
  const RawReply ok = from_network(proxy_target(device_->url("/ok.ts")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "cihaz");
}

TEST_F(SelfAddressNetwork, RedirectsIntoTheMachineAreRefused) {
  const std::string p = std::to_string(server_->port());
  int n = 0;
  for (const std::string& target :
       std::vector<std::string>{"http://localhost:22/", "http://127.0.0.1:" + p + "/api/settings?insecure=1",
                                "http://[::1]:631/", "http://0.0.0.0:80/"}) {
    SCOPED_TRACE(target);
    const std::string path = "/r" + std::to_string(n++);
    device_->on(path, Reply::redirect(302, target));
    const RawReply r = from_network(proxy_target(device_->url(path)));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Invalid URL");
    EXPECT_EQ(r.body, kRedirectRefusedJson);
    EXPECT_EQ(from_network(probe_target(device_->url(path))).body,
              "{\"ok\": false, \"status\": 400, \"reason\": \"Invalid URL\", \"error\": \"Adres geçersiz.\"}");
  }
  EXPECT_FALSE(server_->server().insecure());
}

// =====================================================================================
// Names, inside a namespace with its own resolver: the real program runs there, a DNS
// responder of the test answers there, and clients come from this side of the pair.

class SelfAddressNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << ns_.error();
    device_ = std::make_unique<FixtureSource>(FixtureSource::Transport::Plain, ns_.host_address());
    const auto device_ip = parse_plain_ip(ns_.host_address());
    ASSERT_TRUE(device_ip);
    const IpAddress loopback = *parse_plain_ip("127.0.0.1");
    const IpAddress loopback6 = *parse_plain_ip("::1");
    const IpAddress device = *device_ip;
    dns_ = std::make_unique<test::DnsStub>(ns_, [=](const std::string& name, int, int nth) {
      test::DnsStub::Answer a;
      if (name == "kaynak.test")
        a.addresses = {device};
      else if (name == "yerel.test")
        a.addresses = {loopback};
      else if (name == "alti.test")
        a.addresses = {loopback6};
      else if (name == "donen.test")
        a.addresses = {nth == 0 ? device : loopback};  // changes after the check
      else
        a.exists = false;
      return a;
    });
    ASSERT_TRUE(dns_->ok());
    tevke_ = std::make_unique<test::NsTevke>(ns_, 3);
    ASSERT_TRUE(tevke_->ok()) << tevke_->output();
  }
  void TearDown() override {
    tevke_.reset();
    dns_.reset();
    device_.reset();
  }

  // From this side of the pair: a client on the network.
  RawReply from_network(const std::string& target) {
    return test::raw_exchange(ns_.inside_address(), tevke_->port(), "GET " + target + " HTTP/1.1\r\n\r\n");
  }
  // From inside the namespace: a client on the server's own machine.
  RawReply from_machine(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    const int port = tevke_->port();
    const auto raw = ns_.run([&] { return test::raw_exchange("127.0.0.1", port, request).raw; });
    EXPECT_TRUE(raw.has_value());
    return test::parse_reply(raw.value_or(""));
  }

  test::NetNs ns_;
  std::unique_ptr<FixtureSource> device_;
  std::unique_ptr<test::DnsStub> dns_;
  std::unique_ptr<test::NsTevke> tevke_;
};

TEST_F(SelfAddressNames, NamesAreResolvedForClientsOnTheNetwork) {
  device_->on("/ok.ts", Reply::text("cihaz", "video/mp2t"));
  const std::string fp = std::to_string(device_->port());
  // A name of another device is relayed.
  const RawReply ok = from_network(proxy_target("http://kaynak.test:" + fp + "/ok.ts"));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, "cihaz");
  ASSERT_FALSE(device_->requests().empty());
  EXPECT_EQ(device_->requests().back().header("Host"), "kaynak.test:" + fp);
  // Names of the machine are refused whatever the port.
  for (const std::string& url :
       std::vector<std::string>{"http://yerel.test:" + fp + "/", "http://alti.test:22/", "http://localhost:631/"}) {
    SCOPED_TRACE(url);
    const RawReply r = from_network(proxy_target(url));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kRefusedJson);
  }
  // A name that does not resolve is not the machine; the open reports it.
  const RawReply missing = from_network(proxy_target("http://yok.test:" + fp + "/"));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.reason, "DNS Lookup Failed");
  // A redirect to a name of the machine.
  device_->on("/r", Reply::redirect(302, "http://yerel.test:22/"));
  const RawReply redirected = from_network(proxy_target(device_->url("/r")));
  EXPECT_EQ(redirected.status, 400);
  EXPECT_EQ(redirected.body, kRedirectRefusedJson);
}

// Names that cannot be encoded for resolution are invalid addresses, answered without a
// single question to the resolver, for clients on the network and on the machine, and
// through a redirect. A name at the limits is still looked up.
TEST_F(SelfAddressNames, NamesThatCannotBeEncodedAreInvalidWithoutALookup) {
  const std::string fp = ":" + std::to_string(device_->port());
  const std::string label63(63, 'a'), label64(64, 'b');
  std::string long_name;  // 254 bytes: four labels of 62, one of 1
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'c') + ".";
  long_name += "t";
  ASSERT_EQ(long_name.size(), 253u);
  long_name += "x";
  const std::vector<std::string> names = {label64 + ".test", "a..b.test", "a.test..", long_name, long_name + ".",
                                          "x." + label64};
  const int asked_before = dns_->total_questions();
  int n = 0;
  for (const std::string& name : names) {
    const std::string url = "http://" + name + fp + "/kanal.ts";
    SCOPED_TRACE(url);
    const std::string path = "/r" + std::to_string(n++);
    device_->on(path, Reply::redirect(302, url));
    for (const RawReply& r : {from_network(proxy_target(url)), from_machine(proxy_target(url)),
                              from_network(proxy_target(device_->url(path)))}) {
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.reason, "Invalid URL");
      EXPECT_EQ(r.body, kRedirectRefusedJson);
    }
    for (const RawReply& r : {from_network(probe_target(url)), from_machine(probe_target(url))}) {
      EXPECT_EQ(r.body, "{\"ok\": false, \"status\": 400, \"reason\": \"Invalid URL\", \"error\": \"Adres geçersiz.\"}");
    }
  }
  EXPECT_EQ(dns_->total_questions(), asked_before) << "a name was sent to the resolver";

  // At the limits (a label of 63, 253 bytes with a final dot) the name is looked up.
  std::string longest = long_name.substr(0, 253) + ".";
  for (const std::string& name : {label63 + ".test", longest}) {
    SCOPED_TRACE(name);
    const int asked = dns_->total_questions();
    const RawReply r = from_machine(proxy_target("http://" + name + fp + "/kanal.ts"));
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(r.reason, "DNS Lookup Failed");
    EXPECT_GT(dns_->total_questions(), asked);
  }
}

TEST_F(SelfAddressNames, ANameWhoseAnswerChangesIsRefusedWhenConnecting) {
  // Something listens where the changed answer points; it must never see a connection.
  const int listener = test::socket_inside(ns_, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const RawReply r = from_network(proxy_target("http://donen.test:" + port + "/"));
  // The name test passed (first answer: another device), the connection was refused
  // (second answer: loopback): the refusal of an invalid address, not of the name.
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.reason, "Invalid URL");
  EXPECT_EQ(r.body, kRedirectRefusedJson);
  EXPECT_GE(dns_->questions("donen.test", test::DnsStub::A), 2);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

TEST_F(SelfAddressNames, AClientOnTheMachineMeetsTheHostCheckThroughANameOfTheMachine) {
  // No names are resolved for a local client: yerel.test on the server's own port is
  // allowed by the self-address test, and the relayed request meets the server's Host
  // check, whose 403 comes back as the source's error status.
  const std::string p = std::to_string(tevke_->port());
  const RawReply r = from_machine(proxy_target("http://yerel.test:" + p + "/api/settings?insecure=1"));
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.reason, "Forbidden");
  EXPECT_EQ(r.body, "{\"error\": \"Kaynak sunucu HTTP 403 döndürdü.\", \"status\": 403}");
  const RawReply health = from_machine("/api/health");
  EXPECT_NE(health.body.find("\"insecure\": false"), std::string::npos) << health.body;
}

}  // namespace
}  // namespace tevke
