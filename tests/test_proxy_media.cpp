// The /proxy route through real sockets, suite ProxyMedia: the media path: relayed
// headers, type correction, ranges, content codings, and the body streamed as it
// arrives (silences and cuts included).
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/relay_support.h"
#include "support/proxy_support.h"
#include "support/server_runner.h"

#include "tevke/common/json.h"
#include "tevke/common/url.h"
#include "tevke/relay/icy_metadata.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using namespace test;

using Handler = FixtureSource::Handler;
using Behaviour = FixtureSource::Behaviour;

// Checks what becomes of a source's answer on its way to the player. A fixture source is given a
// reply or a script, the server relays it, and the tests compare status, header names in order,
// and the exact body bytes. Two tables drive the type correction and the content codings. The
// streaming tests use gates or a source that hangs, so that a relay which waited for the whole
// body would fail. Radio titles are tested twice: first the block reader on its own, then through
// /nowplaying with a scripted station.
TEST(ProxyMedia, OnlyTheRelayedHeadersInTheirOrder) {
  FixtureSource source;
  Reply r;
  r.body = binary_body(3000);
  // Out of order and mixed with headers that must not get through: Server, Set-Cookie, X-Custom,
  // Access-Control-Allow-Origin and Content-Disposition. The relay puts the rest in its own order,
  // and on GET max-age=60 gives way to the relay's no-store.
  r.headers = {{"ETag", "\"v1\""},
               {"Server", "kaynak/1.0"},
               {"Set-Cookie", "a=b"},
               {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"},
               {"X-Custom", "1"},
               {"Cache-Control", "max-age=60"},
               {"Accept-Ranges", "bytes"},
               {"Access-Control-Allow-Origin", "*"},
               {"Content-Type", "video/mp2t"},
               {"Content-Disposition", "inline"}};
  source.on("/ch/7.ts", r);
  ServerRunner server;
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const RawReply got = http_request(server.port(), method, proxy_target(source.url("/ch/7.ts")));
    EXPECT_EQ(got.status_line, "HTTP/1.0 200 OK");
    // The server's own header, not the source's "kaynak/1.0"; relayed_names() below leaves it out
    // of its list.
    EXPECT_EQ(got.header_names().front(), "Server");
    EXPECT_EQ(got.header("Server").rfind("Tevke/", 0), 0u);
    const std::vector<std::string> expected =
        method == "GET"
            ? std::vector<std::string>{"Content-Type",  "Content-Length", "Accept-Ranges",
                                       "Last-Modified", "ETag",           "Cache-Control"}
            : std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges", "Last-Modified", "ETag"};
    EXPECT_EQ(relayed_names(got), expected);
    EXPECT_EQ(got.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(got.header("Content-Length"), "3000");
    EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(got.header("Last-Modified"), "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(got.header("ETag"), "\"v1\"");
    if (method == "GET") {
      EXPECT_EQ(got.header("Cache-Control"), "no-store");
      EXPECT_EQ(got.body, r.body);
    } else {
      EXPECT_EQ(got.body, "");
    }
  }
}

// A success status other than 200 keeps its code, phrase and body, unlike an error status, whose
// body is replaced by JSON.
TEST(ProxyMedia, SourceStatusPassesThrough) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(100), "video/mp4");
  r.status = 203;
  r.reason = "Non-Authoritative Information";
  source.on("/a.mp4", r);
  ServerRunner server;
  const RawReply got = get(server, source.url("/a.mp4"));
  EXPECT_EQ(got.status_line, "HTTP/1.0 203 Non-Authoritative Information");
  EXPECT_EQ(got.body, r.body);
}

// One row of the type correction. A missing type makes the source send no Content-Type at all, and
// a missing relayed value means that the player must not get one either, which is different from
// an empty one.
struct TypeCase {
  std::string path;                 // where the player asks
  std::optional<std::string> type;  // what the source labels it
  std::optional<std::string> relayed;
  std::string redirect_to;  // a path the source redirects to, or empty
};

TEST(ProxyMedia, TypeCorrectionFromTheExtension) {
  // A label that says little about the medium (octet-stream, text/plain, text/html) or none at all
  // yields to a known extension; a media label stays as it was spelled, such as video/MP2T. Only
  // the last path segment counts: a query ending in .php doesn't matter, /dir.ts/file has no
  // extension, and /..ts isn't taken for one. After a redirect /chan becomes video/mp2t through
  // /final/seg.ts, while /chan.ts leading to /play.php keeps octet-stream.
  const std::vector<TypeCase> cases = {
      {"/seg-1.ts", "application/octet-stream", "video/mp2t", ""},
      {"/seg-1.ts", "text/html", "video/mp2t", ""},
      {"/seg-1.ts", "video/MP2T", "video/MP2T", ""},
      {"/seg-1.ts", std::nullopt, "video/mp2t", ""},
      {"/SEG-1.TS", "text/plain", "video/mp2t", ""},
      {"/seg-1.ts?x=a.php", "text/plain", "video/mp2t", ""},
      {"/seg-1.m2ts", "application/octet-stream", "video/mp2t", ""},
      {"/film.mp4", "application/octet-stream", "video/mp4", ""},
      {"/film.m4v", std::nullopt, "video/mp4", ""},
      {"/part.m4s", "application/octet-stream", "video/iso.segment", ""},
      {"/film.mkv", "text/plain", "video/x-matroska", ""},
      {"/film.webm", "binary/octet-stream", "video/webm", ""},
      {"/song.mp3", "application/octet-stream", "audio/mpeg", ""},
      {"/song.aac", "text/plain", "audio/aac", ""},
      {"/sub.vtt", "text/plain", "text/vtt", ""},
      {"/clip.flv", "application/octet-stream", "video/x-flv", ""},
      {"/clip.avi", "application/octet-stream", "video/x-msvideo", ""},
      {"/list.m3u8", "text/plain", kMpegurl, ""},
      {"/list.m3u8", "audio/x-mpegURL", "audio/x-mpegURL", ""},
      {"/list.m3u8", "application/X-MPEGURL", "application/X-MPEGURL", ""},
      {"/song.mp3", "audio/mp3", "audio/mp3", ""},
      {"/live.php", "application/octet-stream", "application/octet-stream", ""},
      {"/live.php", std::nullopt, std::nullopt, ""},
      {"/stream", "text/html", "text/html", ""},
      {"/..ts", "text/plain", "text/plain", ""},
      {"/dir.ts/file", "text/plain", "text/plain", ""},
      // The guess reads the address after redirects.
      {"/chan", "application/octet-stream", "video/mp2t", "/final/seg.ts"},
      {"/chan.ts", "application/octet-stream", "application/octet-stream", "/play.php"},
  };
  FixtureSource source;
  ServerRunner server;
  const std::string body = binary_body(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type.value_or("(none)") + (c.redirect_to.empty() ? "" : " -> " + c.redirect_to));
    // The source is registered by path alone, while the player's address keeps the query. Without
    // a "?" find returns npos and substr takes the whole path.
    const std::string path = c.path.substr(0, c.path.find('?'));
    Reply r;
    r.body = body;
    if (c.type) r.headers.emplace_back("Content-Type", *c.type);
    if (c.redirect_to.empty()) {
      source.on(path, r);
    } else {
      source.on(path, Reply::redirect(302, c.redirect_to));
      source.on(c.redirect_to, r);
    }
    const RawReply got = get(server, source.url(c.path));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
    if (c.relayed) {
      EXPECT_EQ(got.header("Content-Type"), *c.relayed);
      // Exactly once: in the source's place, or after the relayed headers when the
      // source sent none.
      EXPECT_EQ(relayed_names(got),
                c.type ? (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"})
                       : (std::vector<std::string>{"Content-Length", "Content-Type", "Cache-Control"}));
    } else {
      EXPECT_FALSE(got.has_header("Content-Type"));
    }
  }
}

TEST(ProxyMedia, HeadRelaysTheSourceTypeUncorrected) {
  FixtureSource source;
  source.on("/seg.ts", Reply::text(binary_body(10), "application/octet-stream"));
  ServerRunner server;
  // A GET of this address would be corrected to video/mp2t. HEAD passes the source's label on and
  // adds no Cache-Control.
  const RawReply got = head(server, source.url("/seg.ts"));
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(got.has_header("Cache-Control"));
  EXPECT_EQ(got.body, "");
  ASSERT_EQ(source.requests().size(), 1u);
  EXPECT_EQ(source.requests()[0].method, "HEAD");
}

TEST(ProxyMedia, RangeAnsweredWithPartialContent) {
  FixtureSource source;
  Reply r;
  r.body = binary_body(1000);
  r.ranges = true;
  r.headers = {
      {"Content-Type", "video/mp4"}, {"Last-Modified", "Wed, 02 Dec 2026 08:00:00 GMT"}, {"ETag", "\"film-1\""}};
  source.on("/film.mp4", r);
  ServerRunner server;
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const RawReply got =
        http_request(server.port(), method, proxy_target(source.url("/film.mp4")), {"Range: bytes=100-199"});
    EXPECT_EQ(got.status_line, "HTTP/1.0 206 Partial Content");
    EXPECT_EQ(got.header("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(got.header("Content-Length"), "100");
    EXPECT_EQ(got.header("Last-Modified"), "Wed, 02 Dec 2026 08:00:00 GMT");
    EXPECT_EQ(got.header("ETag"), "\"film-1\"");
    EXPECT_EQ(got.header("Content-Type"), "video/mp4");
    // Both ends of a range are included, so 100-199 is 100 bytes starting at offset 100.
    EXPECT_EQ(got.body, method == "GET" ? r.body.substr(100, 100) : "");
    ASSERT_FALSE(source.requests().empty());
    EXPECT_EQ(source.requests().back().header("Range"), "bytes=100-199");
  }
  // An unsatisfiable range: the source's 416 is relayed as an error status.
  const RawReply bad =
      http_request(server.port(), "GET", proxy_target(source.url("/film.mp4")), {"Range: bytes=5000-"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, status_json(416));
}

// =====================================================================================
// Media path: content codings

struct CodingCase {
  std::string name;
  Reply reply;
  std::string query;          // extra query keys
  std::string expected_body;  // what the player gets
  // False when the relay decodes: the announced length and range describe the coded bytes, not the
  // ones the player gets.
  bool length_relayed;        // Content-Length (and the range headers) reach the player
};

std::vector<CodingCase> coding_cases() {
  const std::string plain = text_body(300000);
  const std::string small = "kucuk govde";
  const std::string opaque = binary_body(4000);
  // The range headers are only markers: "bytes 0-9/10" fits none of the bodies and is there to
  // show whether the relay passes or drops it.
  auto coded = [&](Coding coding, bool announce, const std::string& body) {
    Reply r;
    r.body = body;
    r.coding = coding;
    r.announce_coding = announce;
    r.headers = {{"Content-Type", "video/mp2t"}, {"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-9/10"}};
    return r;
  };
  Reply x_gzip = coded(Coding::Gzip, false, plain);
  x_gzip.headers.emplace_back("Content-Encoding", "x-gzip");
  Reply upper_gzip = coded(Coding::Gzip, false, small);
  upper_gzip.headers.emplace_back("Content-Encoding", " GZIP ");
  // Identity plus a br label: the bytes aren't real br data, which is enough since the relay hands
  // them on without decoding.
  Reply br = coded(Coding::Identity, true, opaque);
  br.headers.emplace_back("Content-Encoding", "br");
  Reply chunked_gzip = coded(Coding::Gzip, true, plain);
  chunked_gzip.chunked = true;
  chunked_gzip.trickle_bytes = 7000;
  // Without a Content-Encoding the relay decodes only if the query says gunzip=1; the value yes
  // doesn't count, and the player gets the gzip bytes as they are. Even with gunzip=1 the bytes
  // themselves decide: a body that isn't gzip passes through with its length.
  return {
      {"gzip", coded(Coding::Gzip, true, plain), "", plain, false},
      {"gzip, small", coded(Coding::Gzip, true, small), "", small, false},
      {"deflate (zlib format)", coded(Coding::Deflate, true, plain), "", plain, false},
      {"gzip of several members, decoded whole", coded(Coding::GzipMembers, true, plain), "", plain, false},
      {"x-gzip", x_gzip, "", plain, false},
      {"GZIP in capitals with blanks", upper_gzip, "", small, false},
      {"gzip in chunks", chunked_gzip, "", plain, false},
      {"br passes encoded", br, "", opaque, true},
      {"unannounced gzip with gunzip=1", coded(Coding::Gzip, false, plain), "&gunzip=1", plain, false},
      {"unannounced gzip without gunzip", coded(Coding::Gzip, false, plain), "", test::gzip_bytes(plain), true},
      {"unannounced gzip with gunzip=yes", coded(Coding::Gzip, false, plain), "&gunzip=yes", test::gzip_bytes(plain),
       true},
      {"ordinary body with gunzip=1", coded(Coding::Identity, false, opaque), "&gunzip=1", opaque, true},
  };
}

TEST(ProxyMedia, ContentCodings) {
  FixtureSource source;
  ServerRunner server;
  int n = 0;
  for (const auto& c : coding_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = "/c" + std::to_string(n++) + ".ts";
    source.on(path, c.reply);
    const RawReply got = get(server, source.url(path), c.query);
    EXPECT_EQ(got.status, 200);
    // Compared as a bool so that a mismatch prints two sizes and not 300000 bytes of text.
    EXPECT_TRUE(got.body == c.expected_body)
        << "body of " << got.body.size() << " bytes, expected " << c.expected_body.size();
    EXPECT_FALSE(got.has_header("Content-Encoding"));
    EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    EXPECT_EQ(got.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(got.has_header("Content-Length"), c.length_relayed && !c.reply.chunked);
    EXPECT_EQ(got.has_header("Content-Range"), c.length_relayed);
    EXPECT_EQ(got.has_header("Accept-Ranges"), c.length_relayed);
    if (got.has_header("Content-Length")) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    }
  }
}

TEST(ProxyMedia, HeadOfACodedBodyKeepsTheRangeHeadersButNotTheLength) {
  FixtureSource source;
  Reply r;
  r.body = text_body(5000);
  r.coding = Coding::Gzip;
  r.headers = {{"Content-Type", "video/mp2t"}, {"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-99/5000"}};
  source.on("/z.ts", r);
  ServerRunner server;
  const RawReply got = head(server, source.url("/z.ts"));
  EXPECT_EQ(got.status, 200);
  // Content-Length is gone, since it would give the size of the coded body. The range headers stay
  // here, whereas GET drops them when it decodes.
  EXPECT_EQ(relayed_names(got), (std::vector<std::string>{"Content-Type", "Content-Range", "Accept-Ranges"}));
  EXPECT_EQ(got.header("Content-Range"), "bytes 0-99/5000");
  EXPECT_EQ(got.body, "");
}

TEST(ProxyMedia, CorruptCodedBodyEndsTheReplyWithoutAnotherReply) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(5000), "video/mp2t");
  r.headers.emplace_back("Content-Encoding", "deflate");  // announced, but not zlib data
  source.on("/bad.ts", r);
  ServerRunner server;
  test::StderrCapture capture;
  const RawReply got = get(server, source.url("/bad.ts"));
  // The player sees nothing but the connection's end; the failure goes to the server's
  // per-connection report.
  EXPECT_EQ(got.raw, "");
  // The player can see the end of the connection before the server has tidied up, so the checks
  // wait instead of looking once.
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
  EXPECT_NE(capture.text().find("İstek işlenirken hata oluştu"), std::string::npos);
}

// =====================================================================================
// Media path: the body as it arrives

TEST(ProxyMedia, ShortAndEmptyBodies) {
  FixtureSource source;
  // The end of the body has to release what the relay holds back at the start, even if that is
  // only three bytes or none.
  source.on("/short.ts", Reply::text("abc", "video/mp2t"));
  source.on("/empty.ts", Reply::text("", "video/mp2t"));
  Reply unannounced = Reply::text("kısa", "audio/mpeg");
  // No Content-Length from the source, so only the closing marks the end of the body, and the
  // player must not be given a made-up length.
  unannounced.length = false;
  source.on("/radio", unannounced);
  ServerRunner server;

  const RawReply s = get(server, source.url("/short.ts"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "abc");
  EXPECT_EQ(s.header("Content-Length"), "3");

  const RawReply e = get(server, source.url("/empty.ts"));
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.header("Content-Length"), "0");
  EXPECT_EQ(relayed_names(e), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));

  const RawReply u = get(server, source.url("/radio"));
  EXPECT_EQ(u.body, "kısa");
  EXPECT_FALSE(u.has_header("Content-Length"));
}

// SHOUTcast radio servers answer "ICY 200 OK" and otherwise HTTP/1.0: the relay plays
// them as a 200 stream with their type, and the probe finds sound.
TEST(ProxyMedia, RadioServersThatAnswerIcy) {
  std::string mp3(4000, '\0');
  // Writes the same four-byte header at 0, 418, 836 and so on up to 3762, which gives the probe
  // something to recognise as sound. The condition i + 4 <= size keeps the last replacement from
  // growing the 4000-byte body.
  for (std::size_t i = 0; i + 4 <= mp3.size(); i += 418) mp3.replace(i, 4, std::string("\xff\xfb\x90\x64", 4));
  FixtureSource source;
  source.on("/;stream.mp3", Script().send("ICY 200 OK\r\nicy-name: Radyo Deneme\r\nicy-br: 128\r\n"
                                          "Content-Type: audio/mpeg\r\n\r\n" + mp3).close());
  ServerRunner server;
  const RawReply r = get(server, source.url("/;stream.mp3"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(r.body == mp3) << r.body.size();
  const RawReply probe = test::http_request(server.port(), "GET", test::probe_target(source.url("/;stream.mp3")));
  const Json j = Json::parse(probe.body);
  EXPECT_EQ(j.value("ok", false), true) << probe.body;
  EXPECT_EQ(j.value("kind", ""), "audio") << probe.body;
}

// A station's body with titles woven in: `blocks` after each `interval` bytes of sound
// (each padded to a multiple of 16 and led by its length byte; "" for an empty block).
std::string icy_body(std::size_t interval, const std::vector<std::string>& blocks) {
  std::string body;
  for (const std::string& block : blocks) {
    body += std::string(interval, '\x55');
    // Rounds up to whole units of 16. "StreamTitle='x';" has 16 bytes, so it gives 1 unit and no
    // padding; "StreamTitle='Bir';" has 18, so 2 units and 14 zero bytes. An empty block gives 0,
    // a length byte with nothing after it.
    const std::size_t units = (block.size() + 15) / 16;
    body += static_cast<char>(units);
    body += block + std::string(units * 16 - block.size(), '\0');
  }
  return body + std::string(interval, '\x55');
}

TEST(IcyMetadata, TitlesAreFoundBetweenTheSoundInAnyPieces) {
  // A title may hold quotes and even the pair ';, so the first such pair isn't taken for the end:
  // A';B is read whole. A block cut off before the closing quote gives what is there.
  // StreamTitle='' is an empty title, while a block without the key gives no value.
  const struct {
    std::string block;
    std::optional<std::string> title;
  } titles[] = {
      {"StreamTitle='Sezen Aksu - Gülümse';StreamUrl='';", "Sezen Aksu - Gülümse"},
      {"StreamTitle='Rock'n'Roll Radyo - Tutti Frutti';", "Rock'n'Roll Radyo - Tutti Frutti"},
      {"StreamTitle='A';B';StreamUrl='http://x/';", "A';B"},
      {"StreamTitle='';", ""},
      {"StreamTitle='Cut off", "Cut off"},
      {"StreamUrl='http://x/';", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : titles) EXPECT_EQ(relay::icy_stream_title(row.block), row.title) << row.block;

  // The reader: the newest title, whatever pieces the body comes in.
  const struct {
    // Empty blocks and blocks with other keys are passed over, and blanks around a title are
    // trimmed.
    std::vector<std::string> blocks;
    std::string title;  // "" when none is found
  } streams[] = {
      {{"StreamTitle='Bir';", "StreamTitle='İki';"}, "İki"},
      {{"", "", "StreamTitle='Üçüncü blokta';"}, "Üçüncü blokta"},
      {{"StreamUrl='x';", "StreamTitle='  Boşluklu  ';"}, "Boşluklu"},
      {{"StreamTitle='Bar\xFD\xFE Man\xE7o - Da\xF0lar';"}, "Barış Manço - Dağlar"},  // windows-1254
      {{"", ""}, ""},
  };
  for (const auto& row : streams) {
    const std::string body = icy_body(100, row.blocks);
    // Single bytes cut through everything, 7 puts the cuts at odd places, 100 equals the interval
    // but drifts against it because the blocks take up room too, and the last size feeds the body
    // at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, body.size()}) {
      SCOPED_TRACE(row.title + " in pieces of " + std::to_string(piece));
      // Must equal the interval given to icy_body, or the reader takes sound for a length byte.
      relay::IcyMetadataReader reader(100);
      bool found = false;
      // feed() stands on the left of ||, so it runs for each piece even after a title was found;
      // the other way round the rest of the body would be skipped.
      for (std::size_t i = 0; i < body.size(); i += piece) found = reader.feed(body.substr(i, piece)) || found;
      EXPECT_EQ(found, !row.title.empty());
      EXPECT_EQ(reader.title(), row.title);
      EXPECT_EQ(reader.blocks(), row.blocks.size());
    }
  }
}

// /nowplaying listens to the station with titles asked for and answers the first one;
// the stream the player plays through /proxy asks for none.
TEST(ProxyMedia, NowPlayingTellsTheStationsTitle) {
  // Has no blank line at its end, so that a row can add icy-metaint before closing the head.
  const std::string head = "ICY 200 OK\r\nicy-name: Radyo Deneme\r\nContent-Type: audio/mpeg\r\n";
  const struct {
    const char* name;
    std::string reply;
    // False where the source gives no usable interval, either none or the word "yok". True says
    // only that titles can come, as in the row where none does.
    bool titles;  // the station weaves titles in
    std::string title;
  } rows[] = {
      {"title", head + "icy-metaint: 1000\r\n\r\n" + icy_body(1000, {"", "StreamTitle='Tarkan - Şımarık';"}), true, "Tarkan - Şımarık"},
      {"http", "HTTP/1.0 200 OK\r\nContent-Type: audio/aacp\r\nicy-metaint: 16000\r\n\r\n" +
                   icy_body(16000, {"StreamTitle='Haberler';"}), true, "Haberler"},
      {"no titles", head + "\r\n" + std::string(5000, '\x55'), false, ""},
      // empty blocks, and the station goes on: answered after three
      {"never a title", head + "icy-metaint: 500\r\n\r\n" + icy_body(500, {"", "", ""}), true, ""},
      {"bad interval", head + "icy-metaint: yok\r\n\r\n" + std::string(5000, '\x55'), false, ""},
  };
  ServerRunner server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureSource source;
    // The script hangs after the last byte, so /nowplaying has to answer from what it has read and
    // can't wait for the end of the stream.
    source.on("/radyo", Script().send(row.reply).hang());
    const RawReply r = http_request(server.port(), "GET", "/nowplaying?url=" + percent_encode_unreserved(source.url("/radyo")));
    ASSERT_EQ(r.status, 200);
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j.value("ok", false), true) << r.body;
    // The defaults here and in the next check are values the row doesn't expect, so a missing key
    // fails instead of passing for an empty title.
    EXPECT_EQ(j.value("title", "?"), row.title) << r.body;
    EXPECT_EQ(j.value("titles", !row.titles), row.titles) << r.body;
    ASSERT_EQ(source.requests_for("/radyo").size(), 1u);
    EXPECT_EQ(source.requests_for("/radyo")[0].header("Icy-MetaData"), "1");
  }

  FixtureSource source;
  source.on("/radyo", Script().send(head + "icy-metaint: 100\r\n\r\n" + icy_body(100, {"StreamTitle='x';"})).close());
  source.on("/yok", Reply::status_only(404, "Not Found"));
  get(server, source.url("/radyo"));
  ASSERT_EQ(source.requests_for("/radyo").size(), 1u);
  EXPECT_FALSE(source.requests_for("/radyo")[0].has_header("Icy-MetaData")) << "the relayed stream keeps its sound whole";
  const Json missing = Json::parse(http_request(server.port(), "GET", "/nowplaying?url=" + percent_encode_unreserved(source.url("/yok"))).body);
  // A source's refusal isn't a failure of the request itself: the reply is still JSON, with ok
  // false and the source's status.
  EXPECT_EQ(missing.value("ok", true), false);
  EXPECT_EQ(missing.value("status", 0), 404);
  // the relay's own refusals: not a stream address, or the server itself
  for (const std::string& url : {std::string("ftp://x/"), "http://127.0.0.1:" + std::to_string(server.port()) + "/api/settings?insecure=1"}) {
    const Json refused = Json::parse(http_request(server.port(), "GET", "/nowplaying?url=" + percent_encode_unreserved(url)).body);
    EXPECT_EQ(refused.value("error", ""), "Geçersiz adres.") << url;
  }
  EXPECT_FALSE(server.server().insecure());
}

TEST(ProxyMedia, BytesReachThePlayerBeforeTheSourceSendsMore) {
  // Declared before the source, so they are destroyed after it; its script waits on them by
  // reference.
  Gate second, third;
  FixtureSource source;
  const std::string first(100, 'f');  // more than the first bytes held for the decision
  source.on("/radio.mp3",
            Script()
                .send(head_of("HTTP/1.1 200 OK", {"Content-Type: audio/mpeg", "Connection: close"}) + first)
                .call([&] { second.wait(20s); })
                .send("ikinci")
                .call([&] { third.wait(20s); })
                .send("ucuncu")
                .close());
  ServerRunner server;
  StreamClient client(server.port(), "GET", proxy_target(source.url("/radio.mp3")));
  // The second gate is still shut, so these 100 bytes can only have come through without the relay
  // waiting for more.
  ASSERT_TRUE(client.read_body_bytes(first.size()));
  EXPECT_EQ(client.body(), first);
  EXPECT_EQ(client.reply().header("Content-Type"), "audio/mpeg");
  second.open();
  ASSERT_TRUE(client.read_body_bytes(first.size() + 6));
  EXPECT_EQ(client.body(), first + "ikinci");
  third.open();
  EXPECT_TRUE(client.read_to_close());
  EXPECT_EQ(client.body(), first + "ikinci" + "ucuncu");
}

TEST(ProxyMedia, DecodedBytesReachThePlayerAsTheyArrive) {
  // A gzip stream whose parts are flushed one by one, as a live source would send them.
  const std::string part1(200, 'a'), part2 = "ikinci parca";
  z_stream z{};
  // 15 + 16 asks zlib for the largest window and a gzip wrapper instead of the zlib one.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  auto deflate_part = [&](const std::string& in, int flush) {
    // Room for the input plus 1024 bytes for wrapper and flush, enough for one deflate() call to
    // finish with inputs this small; avail_out then tells how much was left unused.
    std::string out(in.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // The sync flush pushes out all that part 1 produced, so a decoder can give back its 200 bytes
  // before part 2 exists. Without it zlib could keep them in its buffer and the first read below
  // would wait for the gate.
  const std::string coded1 = deflate_part(part1, Z_SYNC_FLUSH);
  const std::string coded2 = deflate_part(part2, Z_FINISH);
  deflateEnd(&z);

  Gate more;
  FixtureSource source;
  source.on("/live.ts", Script()
                            .send(head_of("HTTP/1.1 200 OK",
                                          {"Content-Type: video/mp2t", "Content-Encoding: gzip", "Connection: close"}) +
                                  coded1)
                            .call([&] { more.wait(20s); })
                            .send(coded2)
                            .close());
  ServerRunner server;
  StreamClient client(server.port(), "GET", proxy_target(source.url("/live.ts")));
  ASSERT_TRUE(client.read_body_bytes(part1.size()));
  EXPECT_EQ(client.body(), part1);
  more.open();
  EXPECT_TRUE(client.read_to_close());
  EXPECT_EQ(client.body(), part1 + part2);
}

TEST(ProxyMedia, SourceSilentAfterItsHeadersClosesWithoutAReply) {
  FixtureSource source;
  source.on("/silent.ts",
            Script().send(head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Content-Length: 1000"})).hang());
  ServerRunner server(with_timeout(1));
  StreamClient client(server.port(), "GET", proxy_target(source.url("/silent.ts")));
  // The server gives up after its timeout of 1; the 15 seconds only bound the wait if it doesn't.
  EXPECT_TRUE(client.read_to_close(15s));
  // The 200 and its headers had reached the server, but the relay holds its own head back until
  // the body has begun or ended, so nothing was sent.
  EXPECT_EQ(client.received(), "");
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
}

TEST(ProxyMedia, SourceSilentInTheMiddleEndsTheBodyEarly) {
  FixtureSource source;
  const std::string first = binary_body(300);
  source.on(
      "/stall.ts",
      Script().send(head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Content-Length: 1000"}) + first).hang());
  ServerRunner server(with_timeout(1));
  StreamClient client(server.port(), "GET", proxy_target(source.url("/stall.ts")));
  EXPECT_TRUE(client.read_to_close(15s));
  EXPECT_EQ(client.reply().status, 200);
  // Once the head is out it can't be taken back, so the player learns of the break from 300 bytes
  // where 1000 were announced.
  EXPECT_EQ(client.reply().header("Content-Length"), "1000");
  EXPECT_EQ(client.body(), first);
}

TEST(ProxyMedia, BodyCutShortEndsWhereItBroke) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(2000), "video/mp2t");
  // Adds 500 to the announced length without sending them: 2500 announced, 2000 sent.
  r.missing_bytes = 500;
  source.on("/cut.ts", r);
  Reply c = Reply::text(binary_body(3000), "video/mp2t");
  c.chunked = true;
  c.trickle_bytes = 1000;
  // Leaves out the closing chunk, which is the sign by which a chunked body can be told to be
  // complete.
  c.drop_last_chunk = true;
  source.on("/chunks.ts", c);
  ServerRunner server;
  test::StderrCapture capture;
  const RawReply a = get(server, source.url("/cut.ts"));
  EXPECT_EQ(a.header("Content-Length"), "2500");
  EXPECT_EQ(a.body, r.body);
  const RawReply b = get(server, source.url("/chunks.ts"));
  EXPECT_EQ(b.body, c.body);
  // A body cut short goes unreported, unlike the corrupt coding above, which does write to the
  // error output.
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace tevke
