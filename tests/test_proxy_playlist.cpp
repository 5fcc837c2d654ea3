// The /proxy route through real sockets, suite ProxyPlaylist: the playlist path:
// recognition, rewriting against the final address, raw mode, codings and the size
// limit.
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

// One playlist is served in five guises (wrong labels, a partial status, byte-order mark with
// stray white space, gzip), and each must give the same rewritten body and the same three headers.
// The leading #EXTM3U decides, so a type such as text/html does not stop the rewriting.
TEST(ProxyPlaylist, RecognisedByItsFirstBytesWhateverItsLabel) {
  FixtureSource source;
  ServerRunner server;
  struct Case {
    std::string name;
    Reply reply;
  };
  // Each case is served from /live/indexN.m3u8, so seg-1.ts resolves to /live/seg-1.ts every time
  // and one expected text fits them all.
  const std::string expected_tail = "#EXTINF:2,\n" + proxy_target(source.url("/live/seg-1.ts")) + "\n";
  // The extra headers describe the source's bytes, which the rewriting changes. They are set here
  // so that the exact header list checked in the loop fails if one of them slips through.
  auto playlist = [](std::string body, std::string type) {
    Reply r = Reply::text(std::move(body), std::move(type));
    r.headers.emplace_back("ETag", "\"p\"");
    r.headers.emplace_back("Last-Modified", "Wed, 02 Dec 2026 08:00:00 GMT");
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Extra", "1");
    return r;
  };
  Reply partial = playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "application/vnd.apple.mpegurl");
  // The rewritten text goes out as a complete reply, so this 206 has to reach the player as 200 OK
  // like the others.
  partial.status = 206;
  partial.reason = "Partial Content";
  partial.headers.emplace_back("Content-Range", "bytes 0-26/27");
  Reply coded = playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "text/plain");
  coded.coding = Coding::Gzip;
  const std::vector<Case> cases = {
      {"text/plain", playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "text/plain")},
      {"octet-stream", playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "application/octet-stream")},
      {"206", partial},
      {"byte-order mark, blank lines and CR LF",
       playlist("\xEF\xBB\xBF\r\n \t\r\n#EXTM3U\r\n\r\n#EXTINF:2,\r\n\r\n  seg-1.ts  \r\n\r\n", "text/html")},
      {"gzip", coded},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case, index0 to index4, keeps one case's reply from answering
    // another's request. The directory must stay /live/, because the expected link depends on it.
    const std::string path = "/live/index" + std::to_string(n++) + ".m3u8";
    source.on(path, c.reply);
    const RawReply got = get(server, source.url(path));
    EXPECT_EQ(got.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(relayed_names(got), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(got.header("Content-Type"), kMpegurl);
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
    // The length has to be that of the rewritten body. The proxy link is longer than seg-1.ts, so
    // passing on the source's own length would cut the playlist short.
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.body, "#EXTM3U\n" + expected_tail);
  }
}

// Two sources are used so that a link resolved against the first address would carry the wrong
// host and directory, and so fail the comparison.
TEST(ProxyPlaylist, ReferencesResolveAgainstTheAddressAfterRedirects) {
  FixtureSource entry, origin;
  // The query belongs to the playlist's own address. Relative references replace it, so token=7
  // must not turn up in the expected links.
  const std::string base = origin.url("/live/ch1/index.m3u8?token=7");
  entry.on("/start.m3u8", Reply::redirect(302, base));
  origin.on(
      "/live/ch1/index.m3u8",
      Reply::text("#EXTM3U\n"
                  "#EXT-X-KEY:METHOD=AES-128,URI=\" key.bin \",IV=0x1\n"
                  "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://kimlik\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                  "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Türkçe\",URI=\"audio/tr.m3u8\"\n"
                  "#EXTINF:2,\n"
                  "seg-42.ts\n"
                  "/other/low.m3u8\n"
                  "//127.0.0.1:9/a.ts\n"
                  "http://cdn.example/p/x.ts?sig=a%2Fb&e=1\n"
                  "rtmp://yayin.example/live\n"
                  "#EXT-X-ENDLIST\n",
                  "application/x-mpegURL"));
  ServerRunner server;
  // Raw channel values travel in the suffix; they are cleaned when the links come back.
  const std::string extra = "&ua=" + percent_encode_unreserved("Tevke Test/1.0 (ç)") +
                            "&ref=" + percent_encode_unreserved("http://site.example/izle?kanal=1") +
                            "&origin=" + percent_encode_unreserved("http://site.example") + "&mode=&gunzip=1";
  // This is what every rewritten link must carry: ua, ref and origin, encoded again from the
  // decoded values. The empty mode and gunzip=1 from the request are not passed on.
  const std::string suffix =
      "&ua=Tevke%20Test%2F1.0%20%28%C3%A7%29&ref=http%3A%2F%2Fsite.example%2Fizle%3Fkanal%3D1"
      "&origin=http%3A%2F%2Fsite.example";
  const RawReply got = get(server, entry.url("/start.m3u8"), extra);
  const std::string dir = origin.origin() + "/live/ch1/";
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            "#EXTM3U\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                proxy_target(dir + "key.bin", suffix) +
                "\",IV=0x1\n"
                "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://kimlik\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                "#EXT-X-MAP:URI=\"" +
                proxy_target(dir + "init.mp4", suffix) +
                "\",BYTERANGE=\"720@0\"\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Türkçe\",URI=\"" +
                proxy_target(dir + "audio/tr.m3u8", suffix) +
                "\"\n"
                "#EXTINF:2,\n" +
                proxy_target(dir + "seg-42.ts", suffix) + "\n" + proxy_target(origin.origin() + "/other/low.m3u8", suffix) + "\n" +
                proxy_target("http://127.0.0.1:9/a.ts", suffix) + "\n" +
                proxy_target("http://cdn.example/p/x.ts?sig=a%2Fb&e=1", suffix) + "\n" +
                "rtmp://yayin.example/live\n"
                "#EXT-X-ENDLIST\n");
  // The links lead back through the relay to the final host, with the channel's headers.
  origin.on("/live/ch1/seg-42.ts", Reply::text(binary_body(500), "video/mp2t"));
  const RawReply seg = http_request(server.port(), "GET", proxy_target(dir + "seg-42.ts", suffix));
  EXPECT_EQ(seg.body, binary_body(500));
  const auto asked = origin.requests_for("/live/ch1/seg-42.ts");
  // An ASSERT, because the next lines index asked[0]. The count also shows that one player request
  // caused exactly one source request.
  ASSERT_EQ(asked.size(), 1u);
  // The link carried %C3%A7, yet the source must see a plain c: the value is reduced to ASCII on
  // the way out, not when the link is written.
  EXPECT_EQ(asked[0].header("User-Agent"), "Tevke Test/1.0 (c)");
  EXPECT_EQ(asked[0].header("Referer"), "http://site.example/izle?kanal=1");
  EXPECT_EQ(asked[0].header("Origin"), "http://site.example");
}

TEST(ProxyPlaylist, InvalidTextBecomesReplacementCharacters) {
  FixtureSource source;
  // The literal is split before b because a hex escape takes in every hex digit that follows, so
  // \xFEb would be read as one escape. The same split is needed in the expected text.
  source.on("/p.m3u8", Reply::text("#EXTM3U\n#EXT-X-TITLE:a\xFF\xFE"
                                   "b\n",
                                   "text/plain"));
  ServerRunner server;
  // Each bad byte gets its own U+FFFD (EF BF BD), so two bad bytes give two marks and the text
  // around them is kept.
  EXPECT_EQ(get(server, source.url("/p.m3u8")).body,
            "#EXTM3U\n#EXT-X-TITLE:a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\n");
}

TEST(ProxyPlaylist, RawModeRelaysBytesAndHeaders) {
  // The byte-order mark, the CR LF ends and the blank line are all things that rewriting removes,
  // so any of them missing from the reply shows that raw mode touched the body.
  const std::string text = "\xEF\xBB\xBF#EXTM3U\r\n\r\n#EXTINF:2,\r\nseg-1.ts\r\n";
  struct Case {
    std::string path;
    std::string type;
    int status;
    std::string relayed_type;
  };
  // A generic type is corrected only when the path ends in .m3u8: text/plain becomes kMpegurl for
  // /a.m3u8 but stays for /list. A type that already names a playlist is kept. The 206 must
  // survive, unlike in the rewriting path.
  const std::vector<Case> cases = {
      {"/a.m3u8", "text/plain", 200, kMpegurl},
      {"/a.m3u8", "audio/x-mpegurl", 200, "audio/x-mpegurl"},
      {"/list", "text/plain", 200, "text/plain"},
      {"/b.m3u8", "application/octet-stream", 206, kMpegurl},
  };
  FixtureSource source;
  ServerRunner server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    Reply r = Reply::text(text, c.type);
    r.status = c.status;
    r.headers.emplace_back("ETag", "\"e\"");
    // /a.m3u8 is registered twice with different types, so the second case relies on the later
    // registration replacing the earlier one.
    source.on(c.path, r);
    const RawReply got = get(server, source.url(c.path), "&mode=raw");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, text);
    EXPECT_EQ(got.header("Content-Type"), c.relayed_type);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(text.size()));
    EXPECT_EQ(got.header("ETag"), "\"e\"");
  }
  // Only the exact value "raw" turns the playlist test off.
  source.on("/c.m3u8", Reply::text(text, "text/plain"));
  EXPECT_EQ(get(server, source.url("/c.m3u8"), "&mode=RAW").body,
            "#EXTM3U\n#EXTINF:2,\n" + proxy_target(source.url("/seg-1.ts")) + "\n");
}

TEST(ProxyPlaylist, CodedPlaylists) {
  const std::string text = "#EXTM3U\n#EXTINF:2,\nseg-1.ts\n";
  FixtureSource source;
  Reply unannounced = Reply::text(text, "text/plain");
  unannounced.coding = Coding::Gzip;
  // The body is gzip but the reply does not say so, which leaves the bytes themselves as the only
  // clue.
  unannounced.announce_coding = false;
  source.on("/u.m3u8", unannounced);
  Reply deflated = Reply::text(text, "text/plain");
  deflated.coding = Coding::Deflate;
  source.on("/d.m3u8", deflated);
  ServerRunner server;
  const std::string rewritten = "#EXTM3U\n#EXTINF:2,\n" + proxy_target(source.url("/seg-1.ts")) + "\n";
  // gunzip=1 asks the relay to look for gzip in the body, and the playlist test then sees the
  // decoded text. The announced deflate on the next line needs no such parameter.
  EXPECT_EQ(get(server, source.url("/u.m3u8"), "&gunzip=1").body, rewritten);
  EXPECT_EQ(get(server, source.url("/d.m3u8")).body, rewritten);
  // Without sniffing, the compressed bytes are not a playlist: they pass as they are.
  const RawReply plain = get(server, source.url("/u.m3u8"));
  EXPECT_EQ(plain.body, test::gzip_bytes(text));
  EXPECT_EQ(plain.header("Content-Type"), kMpegurl);  // text/plain corrected by the .m3u8 guess
}

TEST(ProxyPlaylist, GatheringStopsAtTheLimit) {
  // The source sends one byte less than the limit, then more than one read's worth, then
  // waits; whatever follows the wait would only be read by a relay that went on.
  std::string before = "#EXTM3U\n#EXTINF:2,\nseg-0.ts\n";
  const std::string pad = "#PAD:" + std::string(1018, 'p') + "\n";  // 1024 bytes
  std::size_t pads = 0;
  // The loop stops while there is still room for a last filler line: the 2 stands for its # and
  // line end, and the strict comparison leaves at least one q. Whatever remains is at most 1024
  // q's, so the subtraction below does not wrap.
  for (; before.size() + pad.size() + 2 < PLAYLIST_LIMIT - 1; ++pads) before += pad;
  before += "#" + std::string(PLAYLIST_LIMIT - 1 - before.size() - 2, 'q') + "\n";
  // At one byte under the limit the relay must still read once more, and that read takes it over.
  // An exact size here is what makes the bound of one read checkable below.
  ASSERT_EQ(before.size(), PLAYLIST_LIMIT - 1);
  // Three reads' worth is offered so that a relay which reads on past the limit has more to take
  // at once, and the size check can tell one read from two.
  std::string crossing;
  while (crossing.size() < 3 * CHUNK) crossing += "#CROSS:" + std::string(56, 'c') + "\n";  // 64 bytes a line
  const std::string after = "#AFTER\nnever.ts\n";

  // The gate and the flag are declared before the source because its script holds references to
  // them. Locals are destroyed in reverse order, so they outlive it.
  Gate release;
  std::atomic<bool> released_by_test{false};
  FixtureSource source;
  source.on("/big.m3u8",
            Script()
                .send(head_of("HTTP/1.1 200 OK", {"Content-Type: application/vnd.apple.mpegurl", "Connection: close"}))
                .send(before)
                .send(crossing)
                .call([&] { released_by_test = release.wait(60s); })
                .send(after)
                .close());
  ServerRunner server;
  const RawReply got = get(server, source.url("/big.m3u8"));
  const bool source_still_waiting = !released_by_test.load();
  // Opened only after the reply has been read in full, so the tail behind the gate could not have
  // been sent in time to count as gathered.
  release.open();
  EXPECT_TRUE(source_still_waiting) << "the relay waited for the end of the playlist";
  ASSERT_EQ(got.status, 200);
  const std::string& body = got.body;
  // rfind with position 0 looks only at the start of the text, so this is a prefix test: the
  // opening lines were rewritten even though the playlist was cut.
  EXPECT_EQ(body.rfind("#EXTM3U\n#EXTINF:2,\n" + proxy_target(source.url("/seg-0.ts")) + "\n", 0), 0u);
  // Everything before the limit, then at most one read past it, and nothing after.
  std::size_t seen = 0;
  for (std::size_t at = body.find("#PAD:"); at != std::string::npos; at = body.find("#PAD:", at + 1)) ++seen;
  EXPECT_EQ(seen, pads);
  // The filler line is the last one before the limit. The byte after its line end is where the
  // crossing part starts, and everything from there counts as read past the limit.
  const std::size_t q_line = body.find("#qq");
  ASSERT_NE(q_line, std::string::npos);
  const std::size_t crossing_start = body.find('\n', q_line) + 1;
  const std::size_t crossing_bytes = body.size() - crossing_start;
  EXPECT_GT(crossing_bytes, 0u);
  EXPECT_LE(crossing_bytes, CHUNK + 1);  // one read, and the line end that the rewriting adds
  EXPECT_EQ(body.find("#AFTER"), std::string::npos);
  EXPECT_EQ(body.find("never.ts"), std::string::npos);
}

}  // namespace
}  // namespace tevke
