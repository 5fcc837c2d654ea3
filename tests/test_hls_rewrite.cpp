// HLS playlist rewriting: single references and whole playlists.
#include "tevke/common/query.h"
#include "tevke/common/url.h"
#include "tevke/relay/hls_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tevke;
using namespace tevke::relay;

namespace {

// Checks how the references in HLS playlists become relay links, from the smallest unit to the
// largest. The first tests pin down proxify on single references, partly with links spelled out in
// full. The next ones feed whole texts to rewrite_hls and build what they expect with link() or
// proxify. The last ones take rewrite_hls itself as the measure for PlaylistRewrite, which
// delivers the same text in pieces. The base address and suffix below are shared constants and no
// test leaves state behind, so the tests can run in any order.
const std::string kBase = "https://src/live/ch1/index.m3u8?id=7";
// Already percent-encoded and beginning with "&", because it goes verbatim behind the url value;
// encoding it again would turn %2F into %252F.
const std::string kSuffix = "&ua=VLC%2F3.0";

std::string link(std::string_view absolute) {
  return "/proxy?url=" + percent_encode_unreserved(absolute) + kSuffix;
}

}  // namespace

// Rows with the link written out do not depend on link(), so a mistake in the shared encoder
// cannot hide in them. Dot segments are worked off against /live/ch1/: in "a/../../x.ts" the first
// ".." cancels "a" and the second leaves ch1, which gives /live/x.ts. A "%" in the reference is
// encoded again, so a%2Fb becomes a%252Fb.
TEST(Proxify, Table) {
  struct Case { std::string ref, out; };
  const Case cases[] = {
      // The base's query is not carried over.
      {"seg-42.ts", "/proxy?url=https%3A%2F%2Fsrc%2Flive%2Fch1%2Fseg-42.ts&ua=VLC%2F3.0"},
      {"/other/low.m3u8", "/proxy?url=https%3A%2F%2Fsrc%2Fother%2Flow.m3u8&ua=VLC%2F3.0"},
      {"//alt/a.ts", "/proxy?url=https%3A%2F%2Falt%2Fa.ts&ua=VLC%2F3.0"},
      {"http://cdn.example/x/seg.ts?token=a%2Fb&t=1#f",
       "/proxy?url=http%3A%2F%2Fcdn.example%2Fx%2Fseg.ts%3Ftoken%3Da%252Fb%26t%3D1%23f&ua=VLC%2F3.0"},
      {"  \tseg-1.ts\xC2\xA0 ", link("https://src/live/ch1/seg-1.ts")},
      {"../ch2/seg.ts", link("https://src/live/ch2/seg.ts")},
      {"./seg.ts", link("https://src/live/ch1/seg.ts")},
      {"a/../../x.ts", link("https://src/live/x.ts")},
      {"seg.ts?x=1", link("https://src/live/ch1/seg.ts?x=1")},
      {"?only=query", link("https://src/live/ch1/index.m3u8?only=query")},
      {"", link("https://src/live/ch1/index.m3u8?id=7")},
      {"HTTPS://Other.Host/Seg.ts", link("HTTPS://Other.Host/Seg.ts")},  // absolute: as written
      {"sëg.ts", "/proxy?url=https%3A%2F%2Fsrc%2Flive%2Fch1%2Fs%C3%ABg.ts&ua=VLC%2F3.0"},
      // Other schemes stay as written (trimmed).
      {"skd://key-id-1", "skd://key-id-1"},
      {" data:text/plain;base64,AAAA ", "data:text/plain;base64,AAAA"},
      {"rtmp://host/live/stream", "rtmp://host/live/stream"},
      {"ftp://host/a.ts", "ftp://host/a.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxify(c.ref, kBase, kSuffix), c.out) << c.ref;
  // With an empty suffix the link ends right after the url value, with no "&" left over.
  EXPECT_EQ(proxify("seg.ts", kBase, ""), "/proxy?url=https%3A%2F%2Fsrc%2Flive%2Fch1%2Fseg.ts");
}

// The address carries its own escapes and "&" signs. Its %2B has to travel as %252B to come back
// as %2B, and a bare "&" would cut the url value off before "e=".
TEST(Proxify, EscapesSurviveOneDecoding) {
  // The link's url value, decoded once as the relay decodes its query, is the address.
  const std::string address = "http://cdn.example/p%20q/seg.ts?sig=a%2Bb%3D&e=%25&u=%C3%B6";
  const std::string out = proxify(address, kBase, kSuffix);
  // An ASSERT, because the next line cuts off these seven characters without looking at them.
  ASSERT_EQ(out.rfind("/proxy?", 0), 0u);
  const auto q = parse_query(out.substr(std::string("/proxy?").size()));
  EXPECT_EQ(first_value(q, "url"), address);
  // The suffix has to arrive as a parameter of its own and not as the tail of the address.
  EXPECT_EQ(first_value(q, "ua"), "VLC/3.0");
}

// Runs every base with every reference and computes the expected result through resolve_reference,
// so the table needs no hand-written answers. Any change to what counts as a plain reference has
// to keep this agreement.
TEST(Proxify, AgreesWithGeneralResolution) {
  // Plain relative references take a shortcut; it must give what full resolution gives.
  const char* bases[] = {
      "https://src/live/ch1/index.m3u8?id=7", "http://h", "http://h?x=1", "http://h/a/./b/../c/idx.m3u8",
      "HTTP://User@H:8080/p/", "https://h/a//b/c.m3u8#frag", "http://[::1]:9/x/y", "https://h/dir/",
      "https://h/a/b/..", "https://h/a/b/.", "http://h/\xC3\xB6/list.m3u8", "file:///x/y", "rtmp://h/app/x",
      "not a url", "",
  };
  // Many of these sit on the edge of being plain: "x:y" reads as a scheme, "a/.." ends in a dot
  // segment, and "seg.ts?x=/./y" has dots and slashes only in its query. None has white space at
  // its ends, so the untrimmed reference can serve as the expected value below.
  const char* refs[] = {
      "seg.ts", "a/b/c.ts", "a//b.ts", "seg.ts?x=/./y", "seg.ts#f", "a/", "s%20t.ts", "x:y", "./a", "a/../b",
      "...ts", ".hidden", "a;p=1", "\xC3\xB6.ts", "a/.", "a/..", "seg.ts?q=a:b", "a\tb.ts", "\x01seg.ts",
      "[::1]/x", "@x", "~u/v", "1.ts",
  };
  for (const char* base : bases) {
    for (const char* ref : refs) {
      const std::string resolved = resolve_reference(base, ref);
      const bool http = resolved.rfind("http://", 0) == 0 || resolved.rfind("https://", 0) == 0 ||
                        resolved.rfind("HTTP://", 0) == 0 || resolved.rfind("HTTPS://", 0) == 0;
      const std::string expected = http ? "/proxy?url=" + percent_encode_unreserved(resolved) + "&s=1" : ref;
      EXPECT_EQ(proxify(ref, base, "&s=1"), expected) << "base " << base << " ref " << ref;
    }
  }
}

// Mixes master and media tags in one text so that the line kinds are tested side by side.
TEST(RewriteHls, MasterAndMediaPlaylist) {
  const std::string in =
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:6\r\n"
      "\r\n"
      "   #EXT-X-INDEPENDENT-SEGMENTS   \r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Türkçe\",LANGUAGE=\"tr\",URI=\"audio/tr.m3u8\",DEFAULT=YES\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,AUDIO=\"aud\"\r\n"
      "  /other/low.m3u8\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1234\r\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\" skd://key-id \",KEYFORMAT=\"com.apple.streamingkeydelivery\"\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\r\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\r\n"
      "#EXT-X-I-FRAME-STREAM-INF:URI=\"a.m3u8\",X-OTHER-URI=\"b.m3u8\"\r\n"
      "#EXTINF:10.0,\r\n"
      "seg-42.ts\r\n"
      "\t\t#EXTINF:10.0, title\r\n"
      "//alt/a.ts\r\n"
      "http://cdn.example/x/seg.ts?token=a%2Fb\r\n"
      "rtmp://host/live/stream   \r\n"
      "#EXT-X-ENDLIST\r\n"
      "\r\n";
  // Blank lines are gone, outer white space is trimmed and each CRLF has become LF. X-OTHER-URI is
  // rewritten too, since the text URI=" is matched even at the end of a longer name. Other quoted
  // values such as BYTERANGE keep their bytes, and the skd value is only trimmed.
  const std::string expected =
      "#EXTM3U\n"
      "#EXT-X-VERSION:6\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Türkçe\",LANGUAGE=\"tr\",URI=\"" +
      link("https://src/live/ch1/audio/tr.m3u8") + "\",DEFAULT=YES\n" +
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,AUDIO=\"aud\"\n" +
      link("https://src/other/low.m3u8") + "\n" +
      "#EXT-X-KEY:METHOD=AES-128,URI=\"" + link("https://src/live/ch1/key.bin") + "\",IV=0x1234\n" +
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n" +
      "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n" +
      "#EXT-X-MAP:URI=\"" + link("https://src/live/ch1/init.mp4") + "\",BYTERANGE=\"720@0\"\n" +
      "#EXT-X-I-FRAME-STREAM-INF:URI=\"" + link("https://src/live/ch1/a.m3u8") + "\",X-OTHER-URI=\"" +
      link("https://src/live/ch1/b.m3u8") + "\"\n" +
      "#EXTINF:10.0,\n" +
      "/proxy?url=https%3A%2F%2Fsrc%2Flive%2Fch1%2Fseg-42.ts&ua=VLC%2F3.0\n" +
      "#EXTINF:10.0, title\n" +
      link("https://alt/a.ts") + "\n" +
      link("http://cdn.example/x/seg.ts?token=a%2Fb") + "\n" +
      "rtmp://host/live/stream\n" +
      "#EXT-X-ENDLIST\n";
  EXPECT_EQ(rewrite_hls(in, kBase, kSuffix), expected);
}

// The final check uses near misses: \xC2\xA9 shares its first byte with the break \xC2\x85, and
// \xE2\x80\xA7 is one below \xE2\x80\xA8, so a break must match in all its bytes. Its literals are
// split because "\xA9B" would be read as one hex escape.
TEST(RewriteHls, EveryLineBreak) {
  const std::string expected = "#EXTM3U\n" + link("https://src/live/ch1/a.ts") + "\n" +
                               link("https://src/live/ch1/b.ts") + "\n";
  // The last two entries are runs of several breaks. The empty lines between them are dropped, so
  // they share the expected text of the single breaks.
  const char* breaks[] = {"\n", "\r\n", "\r", "\x0B", "\x0C", "\x1C", "\x1D", "\x1E",
                          "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n\r", "\r\r\n\n"};
  for (const char* br : breaks) {
    // Ends without a break; the second check below appends one, and both must give the same single
    // line feed at the end.
    const std::string in = std::string("#EXTM3U") + br + "a.ts" + br + "b.ts";
    EXPECT_EQ(rewrite_hls(in, kBase, kSuffix), expected) << "break bytes " << testing::PrintToString(br);
    EXPECT_EQ(rewrite_hls(in + br, kBase, kSuffix), expected) << "break bytes " << testing::PrintToString(br);
  }
  // Look-alike bytes that are no line break stay inside the line.
  EXPECT_EQ(rewrite_hls("#A\xC2\xA9" "B\xE2\x80\xA7" "C", kBase, kSuffix), "#A\xC2\xA9" "B\xE2\x80\xA7" "C\n");
}

// Trimming has to come before a line is classed as tag or reference: with the no-break space still
// in front, the first line would not begin with "#" and would be turned into a link.
TEST(RewriteHls, TrimsUnicodeWhiteSpace) {
  const std::string in =
      "\xC2\xA0#EXTM3U\xE3\x80\x80\n"
      "\xE2\x80\x83\xE2\x80\xAF#EXTINF:4,\x1F\n"
      " \t\xE1\x9A\x80seg.ts\xE2\x81\x9F\xC2\xA0\n"
      "\xE2\x80\x8Bzw.ts\n";  // the zero-width space is part of the reference
  const std::string expected = "#EXTM3U\n#EXTINF:4,\n" + link("https://src/live/ch1/seg.ts") + "\n" +
                               link("https://src/live/ch1/\xE2\x80\x8Bzw.ts") + "\n";
  EXPECT_EQ(rewrite_hls(in, kBase, kSuffix), expected);
}

// The result is never empty: input without content gives a lone "\n", and trailing blank lines add
// nothing to the one final line feed.
TEST(RewriteHls, OutputEndsWithOneLineFeed) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", "\n"},
      {"\n\n  \r\n\t", "\n"},
      {"#EXTM3U", "#EXTM3U\n"},
      {"#EXTM3U\n\n\n", "#EXTM3U\n"},
      {"\n\n#EXTM3U\n  \n#EXT-X-ENDLIST", "#EXTM3U\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_hls(c.in, kBase, kSuffix), c.out) << testing::PrintToString(c.in);
}

// Marks and blanks may be mixed at the head, even over several lines. Further down, a mark keeps
// its line from beginning with "#", so the #EXTINF line there counts as a reference and becomes a
// link.
TEST(RewriteHls, ByteOrderMarkDropped) {
  const std::string body = "#EXTM3U\n" + link("https://src/live/ch1/seg.ts") + "\n";
  const char* heads[] = {"\xEF\xBB\xBF", " \xEF\xBB\xBF", "\xEF\xBB\xBF \xEF\xBB\xBF", "\r\n\xEF\xBB\xBF",
                         "\xEF\xBB\xBF\n"};
  for (const char* head : heads)
    EXPECT_EQ(rewrite_hls(std::string(head) + "#EXTM3U\nseg.ts\n", kBase, kSuffix), body)
        << testing::PrintToString(head);
  // Only at the start: a mark further down belongs to its line.
  EXPECT_EQ(rewrite_hls("#EXTM3U\n\xEF\xBB\xBF#EXTINF:1,\n", kBase, kSuffix),
            "#EXTM3U\n" + link("https://src/live/ch1/\xEF\xBB\xBF#EXTINF:1,") + "\n");
}

// An empty value resolves to the base with its query, hence link(kBase). A value without a closing
// quote is left alone, while a closed one before it is still rewritten. In URI="URI="k" the first
// value ends at the next quote and is "URI="; the search goes on behind that quote, where only k"
// is left.
TEST(RewriteHls, UriAttributes) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"#EXT-X-KEY:URI=\"k1\",URI=\"k2\"",
       "#EXT-X-KEY:URI=\"" + link("https://src/live/ch1/k1") + "\",URI=\"" + link("https://src/live/ch1/k2") + "\""},
      {"#EXT-X-KEY:URI=\"\"", "#EXT-X-KEY:URI=\"" + link(kBase) + "\""},
      {"#EXT-X-KEY:URI=\"unclosed", "#EXT-X-KEY:URI=\"unclosed"},
      {"#EXT-X-KEY:URI=\"k1\",URI=\"unclosed", "#EXT-X-KEY:URI=\"" + link("https://src/live/ch1/k1") + "\",URI=\"unclosed"},
      {"#EXT-X-KEY:uri=\"k\"", "#EXT-X-KEY:uri=\"k\""},  // the name is case-sensitive
      {"#EXT-X-KEY:URI= \"k\"", "#EXT-X-KEY:URI= \"k\""},
      {"#EXT-X-KEY:URI=k", "#EXT-X-KEY:URI=k"},
      {"#X:URI=\"URI=\"k\"", "#X:URI=\"" + link("https://src/live/ch1/URI=") + "\"k\""},  // no overlap
      {"# comment with seg.ts", "# comment with seg.ts"},
      {"#EXT-X-SESSION-DATA:DATA-ID=\"x\",URI=\"/d.json\"",
       "#EXT-X-SESSION-DATA:DATA-ID=\"x\",URI=\"" + link("https://src/d.json") + "\""},
  };
  // The cases are written without the line feed that the rewrite puts after each line.
  for (const auto& c : cases) EXPECT_EQ(rewrite_hls(c.in, kBase, kSuffix), c.out + "\n") << c.in;
}

TEST(RewriteHls, LargePlaylistMatchesLineByLine) {
  // A big media playlist gives exactly what rewriting each line on its own gives.
  std::string in = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  // These two tags hold no URI and already end in LF, so they pass unchanged and can start both
  // texts.
  std::string expected = in;
  for (int i = 0; i < 50000; ++i) {
    // The test for 7 comes first: 0 and 35 give absolute addresses, 5 climbs with "../up/5.ts",
    // and 1 gives the plain "chunk_1.ts".
    const std::string seg = (i % 7 == 0) ? "http://cdn/abs/" + std::to_string(i) + ".ts?t=%2F"
                            : (i % 5 == 0) ? "../up/" + std::to_string(i) + ".ts"
                                           : "chunk_" + std::to_string(i) + ".ts";
    in += "#EXTINF:4.000,\r\n" + seg + "\r\n";
    // The input lines end in CRLF and the expected ones in LF.
    expected += "#EXTINF:4.000,\n" + proxify(seg, kBase, kSuffix) + "\n";
  }
  in += "#EXT-X-ENDLIST";
  expected += "#EXT-X-ENDLIST\n";
  EXPECT_EQ(rewrite_hls(in, kBase, kSuffix), expected);
}

TEST(PlaylistRewrite, PiecesMakeTheWholeRewrite) {
  // Whatever the piece size, the pieces join into rewrite_hls's text, of the size said
  // first, none empty or over the size; a reference longer than a piece (coded three
  // bytes for one) and a playlist with no content (a lone "\n") included.
  std::string big = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k/" + std::string(700, '%') + "\"\n";
  for (int i = 0; i < 300; ++i) big += "#EXTINF:4,\n" + (i % 3 ? "s/" + std::to_string(i) + ".ts?a=/" : "http://cdn/" + std::to_string(i)) + "\n";
  big += std::string(5000, '/') + "\n";
  const std::string texts[] = {big, "#EXTM3U\nseg.ts", "", " \r\n\t\n", "\xEF\xBB\xBF#EXTM3U\nx.ts\n"};
  for (const std::string& text : texts) {
    const std::string whole = rewrite_hls(text, kBase, kSuffix);
    // The sizes run from less than one coded byte up to 262144, which is more than any of these
    // texts takes when rewritten.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, std::size_t{256} << 10}) {
      const PlaylistRewrite rewrite(text, kBase, kSuffix);
      // The size must be right before anything has been written.
      EXPECT_EQ(rewrite.size(), whole.size());
      std::string joined;
      // One flag for the whole write, since a piece size of 1 would otherwise mean an expectation
      // for each of thousands of pieces.
      bool sizes_ok = true;
      rewrite.write([&](std::string_view p) {
        // The limit is never taken below 3, the length of one coded byte such as %2F, so sizes 1
        // and 2 may still bring pieces of 3.
        sizes_ok = sizes_ok && !p.empty() && p.size() <= std::max<std::size_t>(piece, 3);
        // Copies the bytes during the call, so nothing here relies on the view staying valid
        // afterwards.
        joined.append(p);
      }, piece);
      EXPECT_TRUE(sizes_ok) << "piece " << piece;
      EXPECT_EQ(joined, whole) << "piece " << piece << " text " << text.substr(0, 40);
    }
  }
}

TEST(PlaylistRewrite, SinkFailureEndsTheWriting) {
  // A player that goes away mid-playlist: the sink's exception comes out and no more
  // pieces follow.
  std::string text = "#EXTM3U\n";
  // Each segment takes at least 76 bytes when rewritten, so the text fills over seventy pieces of
  // 1024 and the second call is far from the last.
  for (int i = 0; i < 1000; ++i) text += "#EXTINF:4,\nseg" + std::to_string(i) + ".ts\n";
  const PlaylistRewrite rewrite(text, kBase, kSuffix);
  int calls = 0;
  // A type of the test's own, so that no exception from elsewhere can satisfy EXPECT_THROW.
  struct Gone {};
  // Fails on the second call, when one piece has already been accepted. The counter lives outside
  // the lambda and can still be read after the throw.
  EXPECT_THROW(rewrite.write([&](std::string_view) { if (++calls == 2) throw Gone{}; }, 1024), Gone);
  EXPECT_EQ(calls, 2);
}
