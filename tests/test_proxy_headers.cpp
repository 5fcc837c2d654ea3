// The /proxy route through real sockets, suite ProxyHeaders: what the source sees: the
// cleaned channel headers in their order, also after redirects.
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

// Sends player requests through the server and reads back, from the request the fixture source
// recorded, what went out upstream. The channel's user agent, referer and origin travel as query
// values of the proxy address, are cleaned, and then become request headers; of the player's own
// headers only Range is carried over. Each test compares the complete list of header names as well
// as the values, so an extra, missing or misplaced header fails. The request just made is read
// with requests().back(), so the requests have to run one after another.
TEST(ProxyHeaders, TheSourceSeesOnlyTheCleanedChannelHeadersInOrder) {
  FixtureSource source;
  source.on("/h.ts", Reply::text(binary_body(10), "video/mp2t"));
  app::ServerSettings settings;
  // Must not show up in this test, since the channel brings its own ua; the next test shows when
  // it does.
  settings.user_agent = "Varsayilan/2.0";
  ServerRunner server(settings);
  const std::vector<std::string> player_headers = {
      "User-Agent: Mozilla/5.0 Tarayici", "Accept-Encoding: gzip, br",          "Cookie: oturum=1",
      "X-Forwarded-For: 10.1.2.3",        "Referer: http://127.0.0.1/oynatici", "Range: bytes=0-99"};
  // The user agent loses its outer blanks and has its letters replaced (Çılgın becomes Cilgin). In
  // the referer the CR and LF vanish, so "a b", CR, LF, "c" becomes "a bc" and can't start a
  // header line of its own; ö becomes %C3%B6, while the %20 already there isn't encoded again.
  const std::string extra = "&ua=" + percent_encode_unreserved("  Çılgın Tv/1.0 é\t") +
                            "&ref=" + percent_encode_unreserved("http://site.example/a b\r\nc/ö?x=%20") +
                            "&origin=" + percent_encode_unreserved("http://site.example");
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const std::size_t before = source.request_count();
    http_request(server.port(), method, proxy_target(source.url("/h.ts?q=1"), extra), player_headers);
    // Asserted before back() is read, which would otherwise give an older request or be called on
    // an empty list.
    ASSERT_EQ(source.request_count(), before + 1);
    const RecordedRequest r = source.requests().back();
    EXPECT_EQ(r.request_line, method + " /h.ts?q=1 HTTP/1.1");
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection", "Referer", "Origin", "Range"}));
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(source.port()));
    EXPECT_EQ(r.header("User-Agent"), "Cilgin Tv/1.0 e");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Referer"), "http://site.example/a bc/%C3%B6?x=%20");
    EXPECT_EQ(r.header("Origin"), "http://site.example");
    EXPECT_EQ(r.header("Range"), "bytes=0-99");
  }
}

TEST(ProxyHeaders, ValuesThatCleanToNothingCountAsAbsent) {
  FixtureSource source;
  source.on("/h.ts", Reply::text(binary_body(10), "video/mp2t"));
  app::ServerSettings settings;
  settings.user_agent = "Varsayilan/2.0";
  ServerRunner server(settings);
  struct Case {
    std::string extra;
    std::vector<std::string> player_headers;
    // Tells an absent Range from an empty one: the range field is "" in both cases.
    std::vector<std::string> names;
    std::string user_agent;
    std::string range;
  };
  // Letters with no counterpart and blanks, Unicode ones included, leave an empty value, and the
  // default user agent steps in; an empty referer or origin is left out. Of two ua values the
  // first counts.
  const std::vector<Case> cases = {
      {"", {}, {"Host", "User-Agent", "Accept", "Connection"}, "Varsayilan/2.0", ""},
      {"&ua=" + percent_encode_unreserved("Привет мир") + "&ref=&origin=" + percent_encode_unreserved(" \t "),
       {},
       {"Host", "User-Agent", "Accept", "Connection"},
       "Varsayilan/2.0",
       ""},
      {"&ua=" + percent_encode_unreserved("\xC2\xA0 \xE3\x80\x80"),
       {},
       {"Host", "User-Agent", "Accept", "Connection"},
       "Varsayilan/2.0",
       ""},
      // The Range header is set even when its cleaning leaves nothing.
      {"", {"Range: Ж"}, {"Host", "User-Agent", "Accept", "Connection", "Range"}, "Varsayilan/2.0", ""},
      {"",
       {"Range: bytes=0-ı"},
       {"Host", "User-Agent", "Accept", "Connection", "Range"},
       "Varsayilan/2.0",
       "bytes=0-i"},
      {"&ua=a&ua=b", {}, {"Host", "User-Agent", "Accept", "Connection"}, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.player_headers.empty() ? "" : " " + c.player_headers[0]));
    const std::size_t before = source.request_count();
    get(server, source.url("/h.ts"), c.extra, c.player_headers);
    ASSERT_EQ(source.request_count(), before + 1);
    const RecordedRequest r = source.requests().back();
    EXPECT_EQ(r.header_names(), c.names);
    EXPECT_EQ(r.header("User-Agent"), c.user_agent);
    EXPECT_EQ(r.header("Range"), c.range);
  }
}

TEST(ProxyHeaders, RedirectsKeepTheHeadersAndTheMethod) {
  // Two sources mean two ports, so the second hop's Host header has to differ.
  FixtureSource first, second;
  first.on("/r", Reply::redirect(301, second.url("/m.ts")));
  second.on("/m.ts", Reply::text(binary_body(50), "video/mp2t"));
  ServerRunner server;
  const std::string extra = "&ua=Kanal%2F1&ref=http%3A%2F%2Fa.example%2F&origin=http%3A%2F%2Fa.example";
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http_request(server.port(), method, proxy_target(first.url("/r"), extra), {"Range: bytes=5-"});
    // Both hops are checked alike: a 301 must not turn HEAD into GET, nor lose the Range or the
    // channel headers.
    const RecordedRequest a = first.requests().back(), b = second.requests().back();
    for (const RecordedRequest& r : {a, b}) {
      EXPECT_EQ(r.method, method);
      EXPECT_EQ(r.header_names(),
                (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection", "Referer", "Origin", "Range"}));
      EXPECT_EQ(r.header("User-Agent"), "Kanal/1");
      EXPECT_EQ(r.header("Referer"), "http://a.example/");
      EXPECT_EQ(r.header("Origin"), "http://a.example");
      EXPECT_EQ(r.header("Range"), "bytes=5-");
    }
    EXPECT_EQ(b.header("Host"), "127.0.0.1:" + std::to_string(second.port()));
  }
}

}  // namespace
}  // namespace tevke
