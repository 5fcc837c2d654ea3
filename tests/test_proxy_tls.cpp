// The /proxy route through real sockets, suite ProxyTls: the certificate mode, switched
// while requests run.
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

RawReply set_insecure(ServerRunner& server, bool on) {
  return http_request(server.port(), "GET", std::string("/api/settings?insecure=") + (on ? "1" : "0"));
}

TEST(ProxyTls, SelfSignedRefusedUntilVerificationIsSwitchedOff) {
  FixtureSource source(FixtureSource::Transport::Tls);
  source.on("/a.ts", Reply::text(binary_body(1000), "video/mp2t"));
  ServerRunner server;
  const RawReply refused = get(server, source.url("/a.ts"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.reason, "SSL Certificate Error");
  EXPECT_EQ(refused.body, message_json(kCertificate));

  const RawReply switched = set_insecure(server, true);
  EXPECT_EQ(switched.status, 200);
  EXPECT_TRUE(test::json_body(switched).value("insecure", false));
  const RawReply ok = get(server, source.url("/a.ts"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, binary_body(1000));

  set_insecure(server, false);
  EXPECT_EQ(get(server, source.url("/a.ts")).reason, "SSL Certificate Error");
}

TEST(ProxyTls, ARequestUnderWayKeepsItsClient) {
  Gate release;
  FixtureSource source(FixtureSource::Transport::Tls);
  source.on("/live.ts", Script()
                            .send(kStreamHead + std::string(100, 'A'))
                            .call([&] { release.wait(20s); })
                            .send(std::string(100, 'B'))
                            .close());
  source.on("/other.ts", Reply::text("x", "video/mp2t"));
  app::ServerSettings settings;
  settings.insecure = true;
  ServerRunner server(settings);
  StreamClient stream(server.port(), "GET", proxy_target(source.url("/live.ts")));
  ASSERT_TRUE(stream.read_body_bytes(100));
  EXPECT_FALSE(test::json_body(set_insecure(server, false)).value("insecure", true));
  // A new request takes the verifying client ...
  EXPECT_EQ(get(server, source.url("/other.ts")).reason, "SSL Certificate Error");
  // ... while the stream goes on with the one it started with.
  release.open();
  EXPECT_TRUE(stream.read_to_close());
  EXPECT_EQ(stream.body(), std::string(100, 'A') + std::string(100, 'B'));
}

TEST(ProxyTls, RedirectsFollowTheClientTheRequestStartedWith) {
  Gate release;
  FixtureSource secure(FixtureSource::Transport::Tls);
  secure.on("/target.ts", Reply::text(binary_body(300), "video/mp2t"));
  FixtureSource plain;
  plain.on("/hop", Script()
                       .call([&] { release.wait(20s); })
                       .send(head_of("HTTP/1.1 302 Found", {"Location: " + secure.url("/target.ts"),
                                                            "Content-Length: 0", "Connection: close"})));
  app::ServerSettings settings;
  settings.insecure = true;
  ServerRunner server(settings);
  auto reply = std::async(std::launch::async, [&] { return get(server, plain.url("/hop")); });
  ASSERT_TRUE(plain.wait_for_requests(1));
  set_insecure(server, false);
  release.open();
  const RawReply got = reply.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, binary_body(300));
  EXPECT_EQ(get(server, plain.url("/hop")).reason, "SSL Certificate Error");
}

TEST(ProxyTls, SwitchingWhileStreamsRunIsSafe) {
  FixtureSource source(FixtureSource::Transport::Tls);
  Reply trickle = Reply::text(binary_body(40000), "video/mp2t");
  trickle.trickle_bytes = 1000;
  trickle.trickle_every = 3ms;
  source.on("/s.ts", trickle);
  app::ServerSettings settings;
  settings.insecure = true;
  ServerRunner server(settings);
  std::atomic<bool> streaming{true};
  std::thread toggler([&] {
    for (int i = 0; i < 200 && streaming.load(); ++i) {
      set_insecure(server, i % 2 == 1);
      http_request(server.port(), "GET", "/api/health");
    }
  });
  std::vector<std::future<RawReply>> streams;
  for (int i = 0; i < 4; ++i) {
    // Addresses of their own, so that no stream supersedes another.
    streams.push_back(std::async(std::launch::async, [&, i] {
      // Retries until a request starts while verification is off.
      RawReply r;
      for (int attempt = 0; attempt < 200; ++attempt) {
        r = get(server, source.url("/s.ts?n=" + std::to_string(i)));
        if (r.status == 200) break;
      }
      return r;
    }));
  }
  std::vector<RawReply> done;
  for (auto& s : streams) done.push_back(s.get());
  streaming = false;
  toggler.join();
  for (const auto& r : done) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == binary_body(40000)) << r.body.size();
  }
}

}  // namespace
}  // namespace tevke
