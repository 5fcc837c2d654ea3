// The /probe route through real sockets: the kind read from a source's real first bytes
// and headers, reading that stops as soon as a playlist shows or enough was seen, every
// failure shape, the probe's own time-out, and what the source is (and is not) sent.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/relay_support.h"
#include "support/server_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using test::FixtureSource;
using test::Gate;
using test::http_request;
using test::probe_target;
using test::proxy_target;
using test::RawReply;
using test::Reply;
using test::Script;
using test::ServerRunner;
using test::head_of;
using test::with_timeout;
using test::StreamClient;

// The request goes through the relay's own port, so what comes back is the relay's JSON answer and
// not the source's reply. The extra headers are those of the client's request to the relay.
RawReply probe(ServerRunner& server, const std::string& url, const std::vector<std::string>& headers = {}) {
  return http_request(server.port(), "GET", probe_target(url), headers);
}

// Tests compare this with the whole body, so key order and spacing are part of what they pin. The
// values go in without JSON escaping, so a type or address holding a quote or backslash would not
// match a properly escaped answer. A source that sends no Content-Type is expected to yield an
// empty contentType.
std::string success_json(int status, const std::string& type, const std::string& final_url, const std::string& kind) {
  return "{\"ok\": true, \"status\": " + std::to_string(status) + ", \"contentType\": \"" + type +
         "\", \"finalUrl\": \"" + final_url + "\", \"kind\": \"" + kind + "\"}";
}

// The status here is a field of the JSON; the HTTP status line of the probe's own answer stays 200
// even for failures. Refused addresses and error statuses of the source carry no reason, so their
// tests spell out shorter bodies instead of using this.
std::string failure_json(int status, const std::string& reason, const std::string& message) {
  return "{\"ok\": false, \"status\": " + std::to_string(status) + ", \"reason\": \"" + reason + "\", \"error\": \"" +
         message + "\"}";
}

// MPEG-TS packets: 188 bytes each, the sync byte first.
std::string ts_packets(std::size_t count) {
  std::string s;
  // Sync bytes land at offsets 0, 188, 376 and so on. The filler is 0xFF, so no other byte of a
  // packet can pass for a sync byte.
  for (std::size_t i = 0; i < count; ++i) {
    std::string packet(188, '\xFF');
    packet[0] = '\x47';
    packet[1] = '\x40';
    s += packet;
  }
  return s;
}

// TEVKE_FIXTURE_DIR must be defined as a string literal by the build; the path is relative to it.
std::string fixture(const std::string& relative) {
  return test::read_file(std::string(TEVKE_FIXTURE_DIR) + "/" + relative);
}

// Bytes that no byte rule takes for anything.
const std::string kHtml = "<!DOCTYPE html><html><body>bir sayfa</body></html>";

struct KindCase {
  std::string name;
  std::string path;
  // Without a value the reply gets no Content-Type header from the test, which is a different case
  // from a type that matches no rule.
  std::optional<std::string> type;
  std::string body;
  std::string kind;
};

std::vector<KindCase> kind_cases() {
  const std::string ts_file = fixture("hls/v0/seg0.ts");
  const std::string mp4_file = fixture("hls/fmp4/init.mp4");
  const std::string flv_file = fixture("media/clip.flv");
  std::string mkv = std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01", 13) + "\x42\x82\x88matroska";
  // The length is given because the literal holds zero bytes: built from the pointer alone, the
  // string would end after the first four bytes. The header's last byte, 0x0A, announces the ten
  // bytes of tag data that follow.
  std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x0A", 10) + std::string(10, '\0');
  std::string mpeg_audio = std::string("\xFF\xFB\x90\x64", 4) + std::string(400, '\x55');
  std::string ts188 = ts_packets(1);
  // One byte past a full packet is the shortest body with sync bytes at both 0 and 188. The
  // 188-byte variant has only the first one, so the two sit on either side of that boundary.
  std::string ts189 = ts_packets(1) + "\x47";
  // Rows with real media or playlist bytes show content winning over a wrong type, such as a
  // playlist sent as text/html. Rows with kHtml as body leave only the type or the path to decide.
  // Mixed case in video/MP2T and index.M3U8 pins that both are matched without regard to case. GET
  // READY counts as ts because G is 0x47, the sync byte.
  return {
      {"TS segment", "/live/stream", "application/octet-stream", ts_file, "ts"},
      {"TS under a wrong type", "/live/stream", "text/html", ts_packets(3), "ts"},
      {"189 bytes with two sync bytes", "/x", "audio/mpeg", ts189, "ts"},
      {"exactly 188 bytes, no type, unknown ending", "/x", std::nullopt, ts188, "ts"},
      {"fMP4 init section", "/v/init", "application/octet-stream", mp4_file, "mp4"},
      {"Matroska header", "/film", "application/octet-stream", mkv, "mkv"},
      {"FLV file", "/clip", "application/octet-stream", flv_file, "flv"},
      {"ID3 tag", "/radio", "application/octet-stream", id3, "audio"},
      {"MPEG audio frame", "/radio", std::nullopt, mpeg_audio, "audio"},
      {"playlist", "/p", "text/plain", "#EXTM3U\n#EXTINF:2,\na.ts\n", "hls"},
      {"playlist with a byte-order mark and blank lines", "/p", "text/html",
       "\xEF\xBB\xBF\r\n\r\n \t#EXTM3U\r\n#EXTINF:2,\r\na.ts\r\n", "hls"},
      {"mpegurl type before audio type", "/p", "audio/x-mpegurl", kHtml, "hls"},
      {"path ending .m3u8 serving HTML", "/kanal/index.M3U8", "text/html", kHtml, "hls"},
      {"mp2t type", "/x", "video/MP2T", kHtml, "ts"},
      {"path ending .ts", "/seg.ts", std::nullopt, kHtml, "ts"},
      {"mp4 type", "/x", "video/mp4", kHtml, "mp4"},
      {"Matroska type has no rule", "/x", "video/x-matroska", kHtml, "unknown"},
      {"audio type", "/x", "audio/aac", kHtml, "audio"},
      {"flv type", "/x", "video/x-flv", kHtml, "flv"},
      {"first byte G", "/x", "text/plain", "GET READY", "ts"},
      {"nothing known", "/x", "text/html", kHtml, "unknown"},
      {"empty body", "/x", std::nullopt, "", "unknown"},
  };
}

TEST(Probe, KindsFromRealFirstBytesAndHeaders) {
  FixtureSource source;
  ServerRunner server;
  int n = 0;
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    // The rfind call is a prefix test on the case name. A segment under 1000 bytes means the
    // fixture was not read properly, and the assertion then ends the test instead of letting a
    // misleading kind mismatch be reported.
    ASSERT_FALSE(c.name.rfind("TS segment", 0) == 0 && c.body.size() < 1000) << "fixture media missing";
    // A path of its own per case, ending as the case needs.
    const std::string path = "/k" + std::to_string(n++) + c.path;
    Reply r;
    r.body = c.body;
    if (c.type) r.headers.emplace_back("Content-Type", *c.type);
    source.on(path, r);
    const RawReply got = probe(server, source.url(path));
    EXPECT_EQ(got.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
    // The type is expected back exactly as the source sent it, so video/MP2T keeps its capitals
    // although the rule that matched it ignores case.
    EXPECT_EQ(got.body, success_json(200, c.type.value_or(""), source.url(path), c.kind));
  }
}

TEST(Probe, CodedBodiesAreJudgedByTypeAndPath) {
  // Sent uncoded, this text would be recognised as hls from its first bytes, so the unknown
  // expected for /a shows that a gzip-coded body is not judged by its content.
  const std::string playlist = "#EXTM3U\n#EXTINF:2,\na.ts\n";
  FixtureSource source;
  struct Case {
    std::string path;
    std::string type;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"/a", "application/octet-stream", "unknown"},
      {"/b.m3u8", "application/octet-stream", "hls"},
      {"/c", "video/mp2t", "ts"},
  };
  ServerRunner server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Reply::text(playlist, c.type);
    r.coding = test::Coding::Gzip;
    source.on(c.path, r);
    EXPECT_EQ(probe(server, source.url(c.path)).body, success_json(200, c.type, source.url(c.path), c.kind));
  }
}

TEST(Probe, ReportsTheFinalStatusAndAddress) {
  FixtureSource first, second;
  // The two sources listen on different ports, so the expected finalUrl differs from the requested
  // one in port, path and query. The kind must come from the final path too: /kanal has no telling
  // ending, the body is HTML, and .m3u8 has to be found although ?t=1 follows it.
  first.on("/kanal", Reply::redirect(302, second.url("/yayin/index.m3u8?t=1")));
  Reply partial = Reply::text("<html></html>", "text/html");
  // A status of 206 counts as success and is reported as it is, not turned into 200.
  partial.status = 206;
  partial.reason = "Partial Content";
  second.on("/yayin/index.m3u8", partial);
  ServerRunner server;
  EXPECT_EQ(probe(server, first.url("/kanal")).body,
            success_json(206, "text/html", second.url("/yayin/index.m3u8?t=1"), "hls"));
}

TEST(Probe, AHeadRequestGetsTheHeadersOnly) {
  FixtureSource source;
  source.on("/s.ts", Reply::text("x", "video/mp2t"));
  ServerRunner server;
  const RawReply g = probe(server, source.url("/s.ts"));
  const RawReply h = http_request(server.port(), "HEAD", probe_target(source.url("/s.ts")));
  EXPECT_EQ(h.status_line, g.status_line);
  // The length describes the JSON that GET would return, so HEAD has to do the whole probe. That
  // is why the source sees two requests at the end.
  EXPECT_EQ(h.header("Content-Length"), g.header("Content-Length"));
  EXPECT_EQ(h.header("Content-Type"), g.header("Content-Type"));
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(source.request_count(), 2u);
}

// The source holds back the rest of its body until the test lets it go on; a probe that
// read on would have to wait for that.
struct HeldSource {
  // Members are destroyed in reverse order, so the source goes first, while the gate and the flag
  // its script uses through the captured pointer still exist. Keep source declared last.
  Gate release;
  // Becomes true only if the gate stayed shut for the full 20 seconds. It is atomic because the
  // script sets it on the source's side while the test thread reads it.
  std::atomic<bool> waited_out{false};
  FixtureSource source;
  explicit HeldSource(const std::string& first_bytes) {
    source.on("/held",
              Script()
                  .send(head_of("HTTP/1.1 200 OK", {"Content-Type: application/octet-stream", "Connection: close"}) +
                        first_bytes)
                  .call([this] { waited_out = !release.wait(20s); })
                  .send(std::string(5000, 'z'))
                  .close());
  }
  // Runs before any member is destroyed, so a test that leaves early does not keep the script
  // waiting for the rest of its 20 seconds. Tests also open the gate themselves, so a second open
  // must do no harm.
  ~HeldSource() { release.open(); }
};

TEST(Probe, StopsReadingOnceAPlaylistShows) {
  // The second start puts a byte-order mark, blank lines, a tab and a space before the tag;
  // reading must stop just as early there.
  for (const std::string start : {"#EXTM3U\n#EXT-X-VERSION:3\n", "\xEF\xBB\xBF\r\n\r\n\t #EXTM3U\r\n"}) {
    SCOPED_TRACE(start);
    HeldSource held(start);
    // Set above the gate's 20 seconds, so the server's own time-out cannot be what ends a read
    // that runs on.
    ServerRunner server(with_timeout(30));
    const RawReply got = probe(server, held.source.url("/held"));
    // Checked while the gate is still shut: false means the answer came before the wait ran out,
    // and so without the 5000 bytes behind the gate.
    EXPECT_FALSE(held.waited_out.load());
    held.release.open();
    EXPECT_EQ(got.body, success_json(200, "application/octet-stream", held.source.url("/held"), "hls"));
  }
}

// No playlist tag ever shows here, so the amount read has to end the reading. The 12 packets make
// 12 x 188 = 2256 bytes, which means the probe must be content with that many or fewer.
TEST(Probe, ReadsAFewKilobytesAtMost) {
  // More than the probe wants arrives at once; it answers without waiting for the rest.
  HeldSource held(ts_packets(12));  // 2256 bytes
  ServerRunner server(with_timeout(30));
  const RawReply got = probe(server, held.source.url("/held"));
  EXPECT_FALSE(held.waited_out.load());
  held.release.open();
  EXPECT_EQ(got.body, success_json(200, "application/octet-stream", held.source.url("/held"), "ts"));
}

TEST(Probe, TheProbeTakesNoPartInTheStreamRegistry) {
  Gate release;
  // Tells the stream's request (0) from the probe's (1), and at the end proves that the probe
  // opened a connection of its own instead of joining the running stream.
  std::atomic<int> served{0};
  FixtureSource source;
  // The stream is held after its first bytes; the probe of the same address gets a
  // short body of its own.
  source.on(
      "/live.ts", FixtureSource::Handler([&](const test::RecordedRequest&) -> FixtureSource::Behaviour {
        if (served++ > 0) return Reply::text(std::string(300, 'p'), "video/mp2t");
        return Script()
            .send(head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Connection: close"}) + std::string(100, 'A'))
            .call([&] { release.wait(20s); })
            .send(std::string(50, 'a'))
            .close();
      }));
  ServerRunner server;
  StreamClient stream(server.port(), "GET", proxy_target(source.url("/live.ts")));
  // Waiting for the 100 bytes makes sure the stream's request has been served first. Without this
  // the probe could take the held script and the stream the short body.
  ASSERT_TRUE(stream.read_body_bytes(100));
  const RawReply p = probe(server, source.url("/live.ts"));
  EXPECT_EQ(p.body, success_json(200, "video/mp2t", source.url("/live.ts"), "ts"));
  EXPECT_EQ(served.load(), 2);
  // The one entry is the held stream, counted while the gate is still shut so that it cannot have
  // ended yet.
  EXPECT_EQ(test::registry_size(server.server()), 1u);
  release.open();
  EXPECT_TRUE(stream.read_to_close());
  // None of the 300 p bytes meant for the probe may turn up in the stream.
  EXPECT_EQ(stream.body(), std::string(100, 'A') + std::string(50, 'a'));
}

TEST(Probe, NeverSendsRange) {
  FixtureSource source;
  source.on("/f.mp4", Reply::text("....ftypisom", "video/mp4"));
  ServerRunner server;
  // Already percent-encoded and given to probe_target as it stands; ua=Kanal%2F1 has to reach the
  // source decoded, as Kanal/1.
  const std::string extra = "&ua=Kanal%2F1&ref=http%3A%2F%2Fa.example%2F&origin=http%3A%2F%2Fa.example";
  http_request(server.port(), "GET", probe_target(source.url("/f.mp4"), extra), {"Range: bytes=100-"});
  // Asserted, not just expected, because the next line takes the first request and must not index
  // an empty list.
  ASSERT_EQ(source.request_count(), 1u);
  const auto r = source.requests()[0];
  EXPECT_EQ(r.method, "GET");
  // The list is compared whole and in order, so one more header sent to the source, or a changed
  // order, fails here. Referer and Origin are present because the query carried ref and origin.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection", "Referer", "Origin"}));
  EXPECT_EQ(r.header("User-Agent"), "Kanal/1");
  EXPECT_FALSE(r.has_header("Range"));
}

// ---- failures ---------------------------------------------------------------------

TEST(Probe, RefusedAddresses) {
  ServerRunner server;
  // In turn: no address at all, a scheme other than http, no scheme, an empty host, and the
  // relay's own port by IPv4 and by IPv6. The settings address would have a visible effect if the
  // relay did call itself, which the check after the loop looks for.
  const std::vector<std::string> targets = {
      "/probe",
      probe_target("ftp://127.0.0.1/a"),
      probe_target("127.0.0.1/a"),
      probe_target("http:///a"),
      probe_target("http://127.0.0.1:" + std::to_string(server.port()) + "/api/settings?insecure=1"),
      probe_target("http://[::1]:" + std::to_string(server.port()) + "/"),
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    const RawReply r = http_request(server.port(), "GET", t);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"Geçersiz adres.\"}");
  }
  EXPECT_FALSE(server.server().insecure());
}

TEST(Probe, ErrorStatusesOfTheSource) {
  FixtureSource source;
  source.on("/404", Reply::status_only(404, "Not Found"));
  source.on("/999", Reply::status_only(999, "Garip"));
  // With an empty target there is nothing to follow, so the 302 itself is reported as the source's
  // error status.
  source.on("/302", Reply::redirect(302, ""));
  ServerRunner server;
  // 999 lies outside the standard status classes and must still be passed on unchanged.
  for (const int code : {404, 999, 302}) {
    SCOPED_TRACE(code);
    const RawReply r = probe(server, source.url("/" + std::to_string(code)));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "{\"ok\": false, \"status\": " + std::to_string(code) + ", \"error\": \"Kaynak sunucu HTTP " +
                          std::to_string(code) + " döndürdü.\"}");
  }
}

TEST(Probe, OtherFailuresAreClassified) {
  // One second keeps the two hanging cases short. Certificate checking stays at its default, which
  // the TLS case depends on.
  ServerRunner server(with_timeout(1));
  FixtureSource redirecting, closing, hanging, silent;
  FixtureSource tls(FixtureSource::Transport::Tls);
  // The first address is acceptable and only the redirect leads back to the relay. The refusal
  // then has a status and a reason, unlike the short answer a client gets for asking for the
  // relay's address directly.
  redirecting.on("/r", Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/health"));
  closing.on_connect(Script().close());
  hanging.on("/h", Script().hang());
  // The head arrives complete with a 200, but none of the 999 promised bytes follow. The answer
  // must still be the time-out, not a success built from the headers.
  silent.on("/s",
            Script().send(head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Content-Length: 999"})).hang());
  tls.on("/t", Reply::text("x"));
  struct Case {
    std::string url;
    std::string expected;
  };
  // The address with port 80x gets the classified 400 answer, not the short one for refused
  // addresses. The closed connection of /c, which never yields a response, is reported in the same
  // words as a reset.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/",
       failure_json(502, "Connection Refused", "Kaynak sunucu bağlantıyı reddetti. Adres veya port yanlış olabilir.")},
      {redirecting.url("/r"), failure_json(400, "Invalid URL", "Adres geçersiz.")},
      {closing.url("/c"), failure_json(502, "Connection Reset", "Kaynak sunucu bağlantıyı kesti.")},
      {hanging.url("/h"), failure_json(504, "Upstream Timeout", "Kaynak sunucu zamanında yanıt vermedi.")},
      {silent.url("/s"), failure_json(504, "Upstream Timeout", "Kaynak sunucu zamanında yanıt vermedi.")},
      {"http://127.0.0.1:80x/", failure_json(400, "Invalid URL", "Adres geçersiz.")},
      {tls.url("/t"), failure_json(502, "SSL Certificate Error",
                                   "Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL "
                                   "doğrulamasını kapatmayı dene.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const RawReply r = probe(server, c.url);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, c.expected);
  }
}

// A source that sends its head and 10 bytes and then goes: a reset (RST) is a failure of
// the transfer, whatever framing the body had; an orderly close is the end of the body.
TEST(Probe, AResetWhileReadingIsAFailureAndACloseIsTheEnd) {
  ServerRunner server;
  FixtureSource source;
  // The sync byte is built apart from the digits because a hex escape takes every hex digit after
  // it, so one joined literal would not give these ten bytes.
  const std::string ten = std::string(1, '\x47') + "123456789";
  struct Framing {
    std::string name;
    std::vector<std::string> headers;
    std::string body;  // the 10 bytes as framed
  };
  // In the chunked form, a is ten in hexadecimal, and no final zero-size chunk follows. With a
  // length of 1000 only 10 bytes ever come. An orderly close must count as the end even for these
  // two unfinished bodies.
  const std::vector<Framing> framings = {
      {"length", {"Content-Type: video/mp2t", "Content-Length: 1000"}, ten},
      {"close-delimited", {"Content-Type: video/mp2t"}, ten},
      {"chunked", {"Content-Type: video/mp2t", "Transfer-Encoding: chunked"}, "a\r\n" + ten + "\r\n"},
  };
  int n = 0;
  for (const auto& framing : framings) {
    for (const bool reset : {true, false}) {
      SCOPED_TRACE(framing.name + (reset ? ", reset" : ", closed"));
      Script script;
      // The pause lets the relay read the ten bytes before the connection ends. A reset can
      // discard data the receiver has not read yet, so without it the two endings could differ in
      // more than how they close.
      script.send(head_of("HTTP/1.1 200 OK", framing.headers)).send(framing.body).sleep(200ms);
      if (reset) {
        script.reset();
      } else {
        script.close();
      }
      const std::string path = "/s" + std::to_string(n++);
      source.on(path, script);
      const RawReply r = probe(server, source.url(path));
      EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
      EXPECT_EQ(r.body, reset ? failure_json(502, "Connection Reset", "Kaynak sunucu bağlantıyı kesti.")
                              : success_json(200, "video/mp2t", source.url(path), "ts"));
    }
  }
}

TEST(Probe, WaitsNoLongerThanTwelveSecondsWhateverTheServerTimeOut) {
  FixtureSource source;
  source.on("/s", Script().send(head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t"})).hang());
  // Well above the probe's twelve seconds, so only the probe's own limit can explain an answer at
  // about that time.
  ServerRunner server(with_timeout(20));
  const auto start = std::chrono::steady_clock::now();
  const RawReply r = http_request(server.port(), "GET", probe_target(source.url("/s")));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.body, failure_json(504, "Upstream Timeout", "Kaynak sunucu zamanında yanıt vermedi."));
  // The lower bound leaves half a second for timer slack; the upper one stays below the server's
  // 20 seconds, so the two limits cannot be confused. This test therefore takes about twelve
  // seconds to run.
  EXPECT_GE(waited, 11.5);
  EXPECT_LT(waited, 19.0);
}

}  // namespace
}  // namespace tevke
