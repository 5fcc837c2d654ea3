// The /proxy route through real sockets, suite ProxyRefused: addresses that the relay
// refuses: not plain web addresses, or pointing into the server.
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

// Every target must get the same 400 reply with the same JSON body, whether the address is
// malformed, has another scheme or points back at the server.
TEST(ProxyRefused, AddressesThatAreNotPlainWebAddressesOrPointIntoTheServer) {
  ServerRunner server;
  // The address names this server's own settings route with a change in its query. If the relay
  // fetched it, the setting could flip, which the check after the loop looks for.
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/settings?insecure=1";
  // The last case puts a well-formed address second. The first url is the one judged, so the
  // second must not rescue the request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no url", "/proxy"},
      {"empty url", "/proxy?url="},
      {"ftp", proxy_target("ftp://127.0.0.1/a.ts")},
      {"rtmp", proxy_target("rtmp://127.0.0.1/live")},
      {"scheme only", proxy_target("http://")},
      {"path without host", proxy_target("http:/live/a.ts")},
      {"empty authority", proxy_target("http:///live/a.ts")},
      {"no scheme", proxy_target("127.0.0.1/a.ts")},
      {"unbalanced bracket", proxy_target("http://[::1/a.ts")},
      {"the server itself", proxy_target(self)},
      {"the server first, a source second", proxy_target(self, "&url=http%3A%2F%2F127.0.0.1%3A9%2F")},
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    const RawReply r = http_request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Invalid URL");
    EXPECT_EQ(r.body, kInvalidAddress);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD has to announce the same headers as GET, including the length of the body it leaves
    // out, so the two replies are compared with each other.
    const RawReply h = http_request(server.port(), "HEAD", target);
    EXPECT_EQ(h.status_line, r.status_line);
    EXPECT_EQ(relayed_names(h), relayed_names(r));
    EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
    EXPECT_EQ(h.body, "");
  }
  // A 400 alone would not show that the server was left alone, so the setting itself is read after
  // all cases have run.
  EXPECT_FALSE(server.server().insecure());
}

// Two rules for accepted addresses: the scheme is matched without regard to case, and of two url
// parameters the first is fetched.
TEST(ProxyRefused, SchemeInCapitalsAndFirstUrlCount) {
  FixtureSource source;
  source.on("/a", Reply::text("first"));
  source.on("/b", Reply::text("second"));
  ServerRunner server;
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(source.port()) + "/a";
  EXPECT_EQ(get(server, upper).body, "first");
  // The second address is percent-encoded so that it arrives as a separate url parameter of /proxy
  // and not as part of the first one's query.
  const RawReply twice = http_request(
      server.port(), "GET", proxy_target(source.url("/a"), "&url=" + percent_encode_unreserved(source.url("/b"))));
  EXPECT_EQ(twice.body, "first");
}

}  // namespace
}  // namespace tevke
