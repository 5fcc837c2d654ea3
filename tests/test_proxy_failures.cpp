// The /proxy route through real sockets, suite ProxyFailures: every kind of upstream
// failure, each from a real failing source, and name lookup and unreachable networks
// inside a namespace.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/relay_support.h"
#include "support/proxy_support.h"
#include "support/server_runner.h"

#include "tevke/common/url.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using namespace test;

using Handler = FixtureSource::Handler;
using Behaviour = FixtureSource::Behaviour;

// Drives failing upstreams through a running server and checks the status line, headers and JSON
// body that the player gets. A table row pairs a setup step, which builds the failing source and
// returns its address, with the expected reply. The table test gives each row a new stage, fills
// in the server's port, runs the setup and then asks for the address by GET and by HEAD. The stage
// owns what the setup made, so it has to outlive both requests. Two further tests cover a redirect
// to another loopback address and failures that need a network namespace.
struct Stage {
  // Held by pointer so that a reference handed out by fresh() stays valid when a later call grows
  // the vector.
  std::vector<std::unique_ptr<FixtureSource>> sources;
  std::unique_ptr<test::FullBacklog> backlog;
  // Has to be set before setup runs, because the rows that redirect into the server build their
  // target from it.
  int server_port = 0;
  FixtureSource& fresh(FixtureSource::Transport t = FixtureSource::Transport::Plain) {
    sources.push_back(std::make_unique<FixtureSource>(t));
    return *sources.back();
  }
};

struct FailureCase {
  std::string name;
  std::function<std::string(Stage&)> setup;  // returns the address to relay
  int status;
  std::string reason;
  std::string body;
};

std::vector<FailureCase> failure_cases() {
  // Captured by copy in its row, because the lambda runs after this function has returned. The row
  // expects 60 of the 80 letters, which pins the cut.
  const std::string long_reason(80, 'R');
  return {
      {"404 with its reason phrase",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Reply::status_only(404, "Not Found"));
         return src.url("/x");
       },
       404, "Not Found", status_json(404)},
      {"status line without a reason phrase",
       [](Stage& s) {
         auto& src = s.fresh();
         Reply r = Reply::status_only(404, "");
         // Replaces the whole line, so that it stops right after the code. The player then gets
         // the fallback phrase.
         r.status_line = "HTTP/1.1 404";
         src.on("/x", r);
         return src.url("/x");
       },
       404, "Upstream HTTP Error", status_json(404)},
      {"reason phrase with Turkish letters",
       [](Stage& s) {
         auto& src = s.fresh();
         // The dotless ı is dropped here, so the phrase arrives as "Sayfa Bulunamad". Request
         // headers are treated differently: there ı becomes i.
         src.on("/x", Reply::status_only(410, "Sayfa Bulunamadı"));
         return src.url("/x");
       },
       410, "Sayfa Bulunamad", status_json(410)},
      {"reason phrase of non-ASCII letters only",
       [](Stage& s) {
         auto& src = s.fresh();
         // Nothing of this phrase survives the removal of non-ASCII letters, and an empty rest
         // gets the same fallback as a missing phrase.
         src.on("/x", Reply::status_only(403, "ĞÜŞİÖÇ"));
         return src.url("/x");
       },
       403, "Upstream HTTP Error", status_json(403)},
      {"reason phrase of 80 characters",
       [long_reason](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Reply::status_only(500, long_reason));
         return src.url("/x");
       },
       500, std::string(60, 'R'), status_json(500)},
      {"error body larger than what is drained",
       [](Stage& s) {
         auto& src = s.fresh();
         Reply r = Reply::status_only(503, "Service Unavailable");
         r.body = std::string(100000, 'e');
         src.on("/x", r);
         return src.url("/x");
       },
       503, "Service Unavailable", status_json(503)},
      {"status 999",
       [](Stage& s) {
         auto& src = s.fresh();
         // Three digits parse as a status, so the source counts as having answered and its phrase
         // is kept, but the player gets 502 both in the status line and in the JSON. Malformed
         // codes such as 099 or 1000 end as "Bad Upstream Response" instead.
         src.on("/x", Reply::status_only(999, "Weird"));
         return src.url("/x");
       },
       502, "Weird", status_json(502)},
      {"status 600",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Reply::status_only(600, "Odd"));
         return src.url("/x");
       },
       502, "Odd", status_json(502)},
      {"302 without Location",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Reply::redirect(302, ""));
         return src.url("/x");
       },
       302, "Redirect", status_json(302)},
      {"a redirect that the client declines (endless loop)",
       [](Stage& s) {
         auto& src = s.fresh();
         // The path points back to itself, so following it can't reach a final answer. The player
         // gets the 307 as an error instead of a wait without end.
         src.on("/loop", Reply::redirect(307, "/loop"));
         return src.url("/loop");
       },
       307, "Redirect", status_json(307)},
      {"closed before a byte",
       [](Stage& s) {
         auto& src = s.fresh();
         // Installed for the connection and not for a path, so no HTTP answer is given at all. An
         // orderly close and the reset in the next row lead to the same reply.
         src.on_connect(Script().close());
         return src.url("/x");
       },
       502, "Connection Reset", message_json(kConnectionReset)},
      {"reset before a byte",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().reset());
         return src.url("/x");
       },
       502, "Connection Reset", message_json(kConnectionReset)},
      {"another protocol's greeting",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a status that is not a number",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a status below 100",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a status of four digits",
       [](Stage& s) {
         auto& src = s.fresh();
         // One digit too many makes the line malformed; it isn't cut down to 100.
         src.on_connect(Script().send("HTTP/1.1 1000 High\r\nContent-Length: 0\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a radio server's status line other than 200",
       [](Stage& s) {
         auto& src = s.fresh();
         // The ICY form is played with status 200, as the radio test of suite ProxyMedia shows.
         // Here the code 404 isn't passed on, although it can be read.
         src.on_connect(Script().send("ICY 404 Resource Not Found\r\nicy-name: radyo\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a header line without a colon",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 200 OK\r\nbozuk satir\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"connection attempt that gets no answer",
       [](Stage& s) {
         // Belongs to the stage, not to this lambda, because the port has to stay blocked until
         // GET and HEAD have both run into the timeout.
         s.backlog = std::make_unique<test::FullBacklog>();
         EXPECT_TRUE(s.backlog->ok());
         return "http://127.0.0.1:" + std::to_string(s.backlog->port()) + "/x";
       },
       504, "Upstream Timeout", message_json(kTimeout)},
      {"accepted and never answered",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Script().hang());
         return src.url("/x");
       },
       504, "Upstream Timeout", message_json(kTimeout)},
      {"head begun and never finished",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Script().send("HTTP/1.1 200 OK\r\nContent-Ty").hang());
         return src.url("/x");
       },
       504, "Upstream Timeout", message_json(kTimeout)},
      {"refused port", [](Stage&) { return "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x"; }, 502,
       "Connection Refused", message_json(kRefused)},
      {"port that is not a number", [](Stage&) { return std::string("http://127.0.0.1:80a/x"); }, 400, "Invalid URL",
       message_json(kAddressInvalid)},
      {"port out of range", [](Stage&) { return std::string("http://127.0.0.1:70000/x"); }, 400, "Invalid URL",
       message_json(kAddressInvalid)},
      {"a blank inside the address", [](Stage&) { return std::string("http://127.0.0.1:9/canli yayin.ts"); }, 400,
       "Invalid URL", message_json(kAddressInvalid)},
      {"a host name that cannot be encoded for look-up",
       [](Stage&) { return std::string("http://\xE2\x80\x8B.example/x"); }, 400, "Invalid URL",
       message_json(kAddressInvalid)},
      {"redirect into the server",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x",
                Reply::redirect(302, "http://127.0.0.1:" + std::to_string(s.server_port) + "/api/settings?insecure=1"));
         return src.url("/x");
       },
       400, "Invalid URL", message_json(kAddressInvalid)},
      {"redirect into the server by [::1]",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on("/x", Reply::redirect(301, "http://[::1]:" + std::to_string(s.server_port) + "/"));
         return src.url("/x");
       },
       400, "Invalid URL", message_json(kAddressInvalid)},
      {"self-signed certificate",
       [](Stage& s) {
         auto& src = s.fresh(FixtureSource::Transport::Tls);
         // This text must not reach the player: the certificate is refused, and the body is
         // compared in full with the certificate message.
         src.on("/x", Reply::text("secret"));
         return src.url("/x");
       },
       502, "SSL Certificate Error", message_json(kCertificate)},
      {"TLS spoken to a source that answers in plain HTTP",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n").close());
         return "https://127.0.0.1:" + std::to_string(src.port()) + "/x";
       },
       502, "SSL Error", message_json(kTls)},
  };
}

TEST(ProxyFailures, EveryRowFromARealSource) {
  // One server with a timeout of 1 serves all rows, which keeps the rows that end in 504 short.
  // Something left behind by one row could disturb the next ones, hence the registry check at the
  // end of each pass.
  ServerRunner server(with_timeout(1));
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    Stage stage;
    stage.server_port = server.port();
    const std::string url = c.setup(stage);
    const RawReply r = get(server, url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.body);
    // Exact names in exact order: a source header that slipped through would fail here.
    EXPECT_EQ(relayed_names(r), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD: the same status line and headers, no body.
    const RawReply h = head(server, url);
    EXPECT_EQ(h.status_line, r.status_line);
    EXPECT_EQ(relayed_names(h), relayed_names(r));
    EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(registry_size(server.server()), 0u);
  }
  // The redirect into the server reached nothing of it.
  EXPECT_FALSE(server.server().insecure());
}

TEST(ProxyFailures, RedirectIntoTheServerIsNeverFollowed) {
  FixtureSource source;
  ServerRunner server;
  // A second source stands where the redirect points, on the server's own port number
  // under another loopback address that the self-address test knows as the machine.
  source.on("/x", Reply::redirect(302, "http://127.0.0.2:" + std::to_string(server.port()) + "/api/health"));
  const RawReply r = get(server, source.url("/x"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, message_json(kAddressInvalid));
  EXPECT_EQ(source.request_count(), 1u);
}

// A namespace with no route outward and a resolver address where nothing answers: name
// look-ups fail and other networks are unreachable, without a packet leaving it.
TEST(ProxyFailures, NameLookupAndUnreachableNetworkInsideANamespace) {
  test::NetNs ns;
  // Without a namespace the test can't tell anything, so it is skipped with the reason and not
  // failed.
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  test::NsTevke tevke(ns, 2);
  ASSERT_TRUE(tevke.ok()) << tevke.output();

  struct Case {
    std::string url;
    int status;
    std::string reason;
    // The whole message for the look-up row, but only the fixed beginning for the unreachable
    // address, where a description follows.
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"http://kaynak.invalid/live.ts", 502, "DNS Lookup Failed", kDns},
      {"http://198.51.100.7:8080/live.ts", 502, "Upstream Error", "Kaynağa bağlanılamadı: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string request = "GET " + proxy_target(c.url) + " HTTP/1.1\r\n\r\n";
    // From the namespace itself (a local client) and from this side of the pair (a
    // client on the network).
    const auto local = ns.run([&] { return test::raw_exchange("127.0.0.1", tevke.port(), request).raw; });
    ASSERT_TRUE(local.has_value());
    const RawReply remote = test::raw_exchange(ns.inside_address(), tevke.port(), request);
    for (const RawReply& r : {test::parse_reply(*local), remote}) {
      EXPECT_EQ(r.status, c.status) << r.raw;
      EXPECT_EQ(r.reason, c.reason);
      const Json body = test::json_body(r);
      ASSERT_TRUE(body.is_object());
      EXPECT_EQ(body.size(), 1u);
      const std::string message = body.value("error", "");
      // With start 0, rfind matches only at the very beginning, so the result 0 means that the
      // message starts with the prefix. A missing key gives "" and fails.
      EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
      if (c.reason == "Upstream Error") {
        // The failure's own description follows, cut at 200 characters.
        EXPECT_GT(message.size(), c.message_prefix.size()) << message;
        EXPECT_NE(message.find("198.51.100.7"), std::string::npos) << message;
      } else {
        EXPECT_EQ(message, c.message_prefix);
      }
    }
  }
}

}  // namespace
}  // namespace tevke
