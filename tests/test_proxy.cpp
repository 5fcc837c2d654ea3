// The stream relay's /proxy route through real sockets: refused addresses, every kind of
// upstream failure from a real failing source, the media path (relayed headers, type
// correction, ranges, decoding, streaming as bytes arrive, silence), the playlist path
// (recognition, rewriting against the final address, raw mode, the size limit), the
// headers that reach the source, superseding of streams, players that go away, and the
// certificate mode switched while requests run.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/relay_support.h"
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

using test::Coding;
using test::FixtureSource;
using test::Gate;
using test::http_request;
using test::proxy_target;
using test::RawReply;
using test::RecordedRequest;
using test::Reply;
using test::Script;
using test::registry_size;
using test::ServerRunner;
using test::StreamClient;

using Handler = FixtureSource::Handler;
using Behaviour = FixtureSource::Behaviour;

// The complete body for addresses turned down by the check on the url parameter itself. It is
// easily confused with kAddressInvalid below, a bare sentence that message_json wraps and that
// belongs to addresses failing later, while the relay connects or follows a redirect. Both arrive
// with status 400 and reason "Invalid URL", so the body is what tells the two stages apart.
constexpr const char* kInvalidAddress = "{\"error\": \"Geçersiz adres.\"}";
constexpr const char* kConnectionReset = "Kaynak sunucu bağlantıyı kesti.";
constexpr const char* kBadResponse = "Kaynak sunucu geçersiz bir yanıt verdi.";
constexpr const char* kTimeout = "Kaynak sunucu zamanında yanıt vermedi.";
constexpr const char* kRefused = "Kaynak sunucu bağlantıyı reddetti. Adres veya port yanlış olabilir.";
constexpr const char* kAddressInvalid = "Adres geçersiz.";
// Expected as the whole message when a look-up fails, unlike the "Upstream Error" row of the
// namespace test, where the text given is a prefix and the system's own description follows it.
constexpr const char* kDns = "Kaynak sunucunun adresi bulunamadı. Adresi ve internet bağlantını kontrol et.";
constexpr const char* kCertificate =
    "Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL doğrulamasını kapatmayı dene.";
constexpr const char* kTls = "Kaynakla güvenli bağlantı kurulamadı (SSL).";
constexpr const char* kMpegurl = "application/vnd.apple.mpegurl";

// 16 MiB (16 * 1024 * 1024) and 64 KiB. GatheringStopsAtTheLimit builds its playlist around both
// numbers: the first is where gathering must end, the second is the most that a single read may
// carry past it.
constexpr std::size_t PLAYLIST_LIMIT = 16777216;
constexpr std::size_t CHUNK = 65536;

// The JSON of a relayed error status.
std::string status_json(int code) {
  // The code appears twice, in the sentence and as a JSON number: status_json(404) ends in
  // "status": 404. The argument is the status the player receives, so the rows whose source sends
  // 999 or 600 pass 502 here.
  return "{\"error\": \"Kaynak sunucu HTTP " + std::to_string(code) +
         " döndürdü.\", \"status\": " + std::to_string(code) + "}";
}

// The JSON of a classified failure.
std::string message_json(std::string_view message) { return "{\"error\": \"" + std::string(message) + "\"}"; }

// The remaining settings keep their defaults. Tests with a source that falls silent pass 1, so
// that the relay gives up after about a second instead of after its normal timeout.
app::ServerSettings with_timeout(double seconds) {
  app::ServerSettings s;
  s.timeout = seconds;
  return s;
}

// The header names of a reply without the two that open every reply.
std::vector<std::string> relayed_names(const RawReply& reply) {
  // Order and repetitions are kept, so comparing the result with a vector checks three things at
  // once: which headers came, in what order, and that none came twice.
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers)
    if (name != "Server" && name != "Date") names.push_back(name);
  return names;
}

// Builds a raw reply head for scripted sources. The status line and the headers are passed without
// line ends; the last CR LF added here is the blank line that closes the head, so a body can be
// appended directly to the result.
std::string head_of(std::string_view status_line, std::vector<std::string> headers) {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// A body that no byte rule or playlist test takes for anything: bytes of every value.
std::string binary_body(std::size_t n) {
  // The values are 13, 20, 27 and so on, staying within 0 to 250 and repeating after 251 bytes
  // because 7 and 251 share no factor. The same n gives the same bytes, which lets tests call this
  // again for the expected body instead of keeping a copy.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 13) % 251);
  return s;
}

// Compressible text of about `n` bytes.
std::string text_body(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "satir " + std::to_string(i) + " akis verisi\n";
  return s;
}

// Callers pass `extra` as finished query text with its leading "&", already percent-encoded, and
// `headers` as whole "Name: value" lines. The call returns once the reply is complete, so tests
// that must act in the middle of a stream use StreamClient instead.
RawReply get(ServerRunner& server, const std::string& url, const std::string& extra = {},
             const std::vector<std::string>& headers = {}) {
  return http_request(server.port(), "GET", proxy_target(url, extra), headers);
}

// Takes the same arguments as get and builds the same target, so that the two replies for one
// address can be compared line by line.
RawReply head(ServerRunner& server, const std::string& url, const std::string& extra = {},
              const std::vector<std::string>& headers = {}) {
  return http_request(server.port(), "HEAD", proxy_target(url, extra), headers);
}

// =====================================================================================
// Refused addresses

TEST(ProxyRefused, AddressesThatAreNotPlainWebAddressesOrPointIntoTheServer) {
  ServerRunner server;
  // The address would switch certificate checking off if the relay fetched it. That makes a leak
  // visible: the check of insecure() at the end of the test fails if one of the requests got
  // through to the settings route.
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/settings?insecure=1";
  // The last row repeats the url key with the server itself first and a foreign address second.
  // Since the first value counts, the harmless second one must not rescue the request.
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

    // HEAD has to announce the length of the JSON that GET would have sent, although no body
    // follows. Comparing with the GET reply keeps the two methods from drifting apart.
    const RawReply h = http_request(server.port(), "HEAD", target);
    EXPECT_EQ(h.status_line, r.status_line);
    EXPECT_EQ(relayed_names(h), relayed_names(r));
    EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
    EXPECT_EQ(h.body, "");
  }
  EXPECT_FALSE(server.server().insecure());
}

TEST(ProxyRefused, SchemeInCapitalsAndFirstUrlCount) {
  FixtureSource source;
  source.on("/a", Reply::text("first"));
  source.on("/b", Reply::text("second"));
  ServerRunner server;
  // Written out by hand because the scheme must be in capitals. The reply "first" shows that
  // scheme matching ignores case and that such an address is relayed like a lowercase one.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(source.port()) + "/a";
  EXPECT_EQ(get(server, upper).body, "first");
  // The second address is percent-encoded before it is appended, so that its own punctuation
  // cannot be taken for query syntax. The body "first" shows that a repeated url key does not
  // override the earlier one.
  const RawReply twice = http_request(
      server.port(), "GET", proxy_target(source.url("/a"), "&url=" + percent_encode_unreserved(source.url("/b"))));
  EXPECT_EQ(twice.body, "first");
}

// =====================================================================================
// Upstream failures, each from a real failing source

struct Stage {
  // Everything a failure row needs to keep failing is owned here and lives until the row is done,
  // through both its GET and its HEAD. The sources are held by pointer so that the references
  // handed out by fresh() stay valid when the vector grows.
  std::vector<std::unique_ptr<FixtureSource>> sources;
  std::unique_ptr<test::FullBacklog> backlog;
  // Must be filled in before a row's setup runs, because the two rows that redirect into the
  // server read it while they build their Location.
  int server_port = 0;
  FixtureSource& fresh(FixtureSource::Transport t = FixtureSource::Transport::Plain) {
    sources.push_back(std::make_unique<FixtureSource>(t));
    return *sources.back();
  }
};

struct FailureCase {
  std::string name;
  // Runs after the table has been built, once per row. For that reason the setups keep their state
  // in the Stage they are given or capture by value, not by reference to locals of failure_cases.
  std::function<std::string(Stage&)> setup;  // returns the address to relay
  // What the player must receive, which is not always what the source sent: the source of the
  // "status 999" row sends 999 and this field holds 502.
  int status;
  std::string reason;
  std::string body;
};

std::vector<FailureCase> failure_cases() {
  // Longer than the relay passes on. The row that uses it expects the first 60 characters of the
  // 80.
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
         // An empty phrase alone might still leave a blank after the code, so the status line is
         // replaced as a whole and ends right after 404. With no phrase to relay, the fallback
         // "Upstream HTTP Error" is expected.
         Reply r = Reply::status_only(404, "");
         r.status_line = "HTTP/1.1 404";
         src.on("/x", r);
         return src.url("/x");
       },
       404, "Upstream HTTP Error", status_json(404)},
      {"reason phrase with Turkish letters",
       [](Stage& s) {
         auto& src = s.fresh();
         // The final dotless i is dropped from the phrase and not replaced by a plain i:
         // "Bulunamadı" becomes "Bulunamad". Request headers are treated differently, as
         // ValuesThatCleanToNothingCountAsAbsent shows, where the same letter turns into "i".
         src.on("/x", Reply::status_only(410, "Sayfa Bulunamadı"));
         return src.url("/x");
       },
       410, "Sayfa Bulunamad", status_json(410)},
      {"reason phrase of non-ASCII letters only",
       [](Stage& s) {
         auto& src = s.fresh();
         // Dropping the non-ASCII letters leaves nothing at all here, so the fallback phrase must
         // take over just as it does for a status line without one.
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
         // A source's error body is not passed on, whatever its size; the player gets the short
         // JSON instead. 100000 bytes make sure that the relay can answer without having read the
         // body to its end.
         r.body = std::string(100000, 'e');
         src.on("/x", r);
         return src.url("/x");
       },
       503, "Service Unavailable", status_json(503)},
      {"status 999",
       [](Stage& s) {
         auto& src = s.fresh();
         // Three digits make this a readable status, so the source's phrase is kept, but the code
         // is replaced by 502 in the status line and in the JSON alike. The 600 row does the same
         // just above the 5xx class, while 503 in the row before passes unchanged.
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
         // Without an address to follow, the redirect is itself the outcome: it is relayed like an
         // error status, with its own code 302 and the JSON body.
         src.on("/x", Reply::redirect(302, ""));
         return src.url("/x");
       },
       302, "Redirect", status_json(302)},
      {"a redirect that the client declines (endless loop)",
       [](Stage& s) {
         auto& src = s.fresh();
         // The path redirects to itself, so following it has no end. Once the relay stops, the
         // last 307 is reported as an error status; how many hops were made is not checked.
         src.on("/loop", Reply::redirect(307, "/loop"));
         return src.url("/loop");
       },
       307, "Redirect", status_json(307)},
      {"closed before a byte",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().close());
         return src.url("/x");
       },
       502, "Connection Reset", message_json(kConnectionReset)},
      {"reset before a byte",
       [](Stage& s) {
         auto& src = s.fresh();
         // An abortive reset and an orderly close before the first reply byte must look the same
         // to the player, so this row and the one above it expect the same status, reason and
         // message.
         src.on_connect(Script().reset());
         return src.url("/x");
       },
       502, "Connection Reset", message_json(kConnectionReset)},
      {"another protocol's greeting",
       [](Stage& s) {
         auto& src = s.fresh();
         // The source closes here too, but after sending something. Bytes that are no HTTP reply
         // count as a bad response and not as a cut connection, which is the difference from the
         // two rows above.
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
         // Has three digits but lies below 100. Together with "2x0" and 1000 it marks out what
         // counts as a readable status: these three give "Bad Upstream Response", whereas 600 and
         // 999 are read, keep their phrase and merely have the code replaced.
         src.on_connect(Script().send("HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a status of four digits",
       [](Stage& s) {
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 1000 High\r\nContent-Length: 0\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"another protocol's status line",
       [](Stage& s) {
         auto& src = s.fresh();
         // Code and phrase are well formed, so the protocol name alone must be enough to refuse
         // the reply.
         src.on_connect(Script().send("ICY 200 OK\r\nicy-name: radyo\r\n\r\nmp3").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"a header line without a colon",
       [](Stage& s) {
         auto& src = s.fresh();
         // The status line is a good 200, yet one damaged header line spoils the whole reply.
         // Nothing has been sent to the player at that point, so a proper 502 is still possible.
         src.on_connect(Script().send("HTTP/1.1 200 OK\r\nbozuk satir\r\n\r\n").close());
         return src.url("/x");
       },
       502, "Bad Upstream Response", message_json(kBadResponse)},
      {"connection attempt that gets no answer",
       [](Stage& s) {
         // Kept in the Stage because the port must go on ignoring connection attempts for the HEAD
         // request as well. The attempt itself runs into the timeout here; in the next two rows
         // the connection stands and the reply is what is missing.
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
         // Part of the head has arrived, but a reply without a complete head is still a timeout
         // with status 504. Once the head is complete the player gets no error reply any more, see
         // SourceSilentAfterItsHeadersClosesWithoutAReply.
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
         // The source itself is an ordinary one; the refused address turns up in its Location. The
         // test that loops over the rows checks afterwards that the setting named in that address
         // has not changed.
         auto& src = s.fresh();
         src.on("/x",
                Reply::redirect(302, "http://127.0.0.1:" + std::to_string(s.server_port) + "/api/settings?insecure=1"));
         return src.url("/x");
       },
       400, "Invalid URL", message_json(kAddressInvalid)},
      {"redirect into the server by [::1]",
       [](Stage& s) {
         // The same server reached through the IPv6 loopback address. The self-address test has to
         // recognise it although the text differs from the address used by the client.
         auto& src = s.fresh();
         src.on("/x", Reply::redirect(301, "http://[::1]:" + std::to_string(s.server_port) + "/"));
         return src.url("/x");
       },
       400, "Invalid URL", message_json(kAddressInvalid)},
      {"self-signed certificate",
       [](Stage& s) {
         // Verification is on by default, so the handshake ends at the certificate and the body
         // "secret" must not reach the player. A failed certificate has a reason and a message of
         // its own because the user can act on it in the settings.
         auto& src = s.fresh(FixtureSource::Transport::Tls);
         src.on("/x", Reply::text("secret"));
         return src.url("/x");
       },
       502, "SSL Certificate Error", message_json(kCertificate)},
      {"TLS spoken to a source that answers in plain HTTP",
       [](Stage& s) {
         // A plain source addressed with https: the bytes it sends are no TLS, so the handshake
         // fails before any certificate is seen. Hence "SSL Error" and not the certificate
         // message.
         auto& src = s.fresh();
         src.on_connect(Script().send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n").close());
         return "https://127.0.0.1:" + std::to_string(src.port()) + "/x";
       },
       502, "SSL Error", message_json(kTls)},
  };
}

TEST(ProxyFailures, EveryRowFromARealSource) {
  // One server handles all the rows, so anything a failed request leaves behind would show up in a
  // later row. The one-second timeout keeps the three silent rows, each asked twice, at roughly
  // six seconds in total.
  ServerRunner server(with_timeout(1));
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    // Created anew for each row and destroyed at the end of it, which takes the row's sources
    // down. Setup and both requests therefore have to stay inside this scope.
    Stage stage;
    stage.server_port = server.port();
    const std::string url = c.setup(stage);
    const RawReply r = get(server, url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.body);
    // The list is exact: even where the source did send a complete head, as in the 404 rows, none
    // of its own headers may join the error reply.
    EXPECT_EQ(relayed_names(r), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD: the same status line and headers, no body.
    const RawReply h = head(server, url);
    EXPECT_EQ(h.status_line, r.status_line);
    EXPECT_EQ(relayed_names(h), relayed_names(r));
    EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
    EXPECT_EQ(h.body, "");
    // Checked without waiting, unlike in the streaming tests, so a failed request must have given
    // up its registry entry by the time its reply has been read.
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
  // This message, and not kInvalidAddress, shows that the request was accepted at first and
  // refused at the redirect. The server's port matters in the target: loopback addresses on other
  // ports are relayed normally, and the sources of these tests depend on it.
  EXPECT_EQ(r.body, message_json(kAddressInvalid));
  EXPECT_EQ(source.request_count(), 1u);
}

// A namespace with no route outward and a resolver address where nothing answers: name
// look-ups fail and other networks are unreachable, without a packet leaving it.
TEST(ProxyFailures, NameLookupAndUnreachableNetworkInsideANamespace) {
  test::NetNs ns;
  // Network namespaces need rights that not every machine grants, so the test is skipped with the
  // reason instead of failing there.
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  test::NsTevke tevke(ns, 2);
  ASSERT_TRUE(tevke.ok()) << tevke.output();

  struct Case {
    std::string url;
    int status;
    std::string reason;
    // For the failed look-up this is the entire message. For the unreachable network it is the
    // fixed beginning, since the rest is the description of the failure.
    std::string message_prefix;
  };
  // The top-level name "invalid" is reserved and does not resolve, and the numeric address comes
  // from a range set aside for documentation. Both failures thus stay the same on every machine.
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
    // An empty optional means that the exchange inside the namespace produced no result, so there
    // would be nothing to parse below.
    ASSERT_TRUE(local.has_value());
    const RawReply remote = test::raw_exchange(ns.inside_address(), tevke.port(), request);
    for (const RawReply& r : {test::parse_reply(*local), remote}) {
      EXPECT_EQ(r.status, c.status) << r.raw;
      EXPECT_EQ(r.reason, c.reason);
      const Json body = test::json_body(r);
      ASSERT_TRUE(body.is_object());
      // A single key: "error" stands alone for failures the relay has classified, while the
      // "status" key is added for statuses that came from a source.
      EXPECT_EQ(body.size(), 1u);
      const std::string message = body.value("error", "");
      // A position of 0 from rfind with start 0 means that the message begins with the prefix; the
      // search does not look any further into the text.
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

// =====================================================================================
// Media path: headers

TEST(ProxyMedia, OnlyTheRelayedHeadersInTheirOrder) {
  FixtureSource source;
  Reply r;
  r.body = binary_body(3000);
  // The source's order differs on purpose from the one expected below, so a relay that copied
  // headers as they came would fail. Among them are headers that must vanish (the cookie, the
  // custom one, the disposition) and two, Server and Cache-Control, that the relay replaces with
  // its own.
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
    EXPECT_EQ(got.header_names().front(), "Server");
    EXPECT_EQ(got.header("Server").rfind("Tevke/", 0), 0u);
    // Cache-Control is the one difference between the methods: the relay adds no-store to a media
    // GET, in place of the source's max-age=60, and leaves it out of the HEAD reply.
    const std::vector<std::string> expected =
        method == "GET"
            ? std::vector<std::string>{"Content-Type",  "Content-Length", "Accept-Ranges",
                                       "Last-Modified", "ETag",           "Cache-Control"}
            : std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges", "Last-Modified", "ETag"};
    EXPECT_EQ(relayed_names(got), expected);
    EXPECT_EQ(got.header("Content-Type"), "video/mp2t");
    // Also holds for HEAD, where the length of the source's body is relayed although no body
    // follows.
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

TEST(ProxyMedia, SourceStatusPassesThrough) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(100), "video/mp4");
  r.status = 203;
  r.reason = "Non-Authoritative Information";
  source.on("/a.mp4", r);
  ServerRunner server;
  const RawReply got = get(server, source.url("/a.mp4"));
  // Code and phrase are the source's. The protocol version is the relay's own, which answers as
  // HTTP/1.0.
  EXPECT_EQ(got.status_line, "HTTP/1.0 203 Non-Authoritative Information");
  EXPECT_EQ(got.body, r.body);
}

struct TypeCase {
  std::string path;                 // where the player asks
  // Without a value the source sends no Content-Type at all. In the next field, no value means
  // that the player must not see one either.
  std::optional<std::string> type;  // what the source labels it
  std::optional<std::string> relayed;
  std::string redirect_to;  // a path the source redirects to, or empty
};

TEST(ProxyMedia, TypeCorrectionFromTheExtension) {
  // The rows pin one rule: a missing or generic label (octet-stream, text/plain, text/html) gives
  // way to the type guessed from the extension, while a specific label stays with its own
  // spelling, as "video/MP2T" does. Without a known extension the source's label stays, or its
  // absence. The extension is read from the last path segment regardless of case; the query and
  // directory names do not count, so "/dir.ts/file" keeps text/plain.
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
  // Opaque bytes keep the playlist path out of this test. Even the .m3u8 rows are relayed
  // unchanged, because a playlist is recognised by its content; for them the extension affects the
  // label alone.
  const std::string body = binary_body(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type.value_or("(none)") + (c.redirect_to.empty() ? "" : " -> " + c.redirect_to));
    // The source is set up by path alone, so the query is cut off here and sent only with the
    // request: "/seg-1.ts?x=a.php" is registered as "/seg-1.ts". Without a "?" the whole string
    // remains. Several rows share a path and depend on the newest registration taking effect.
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
  // A GET for this label and extension would be relayed as video/mp2t, as the first row of the
  // correction test shows. HEAD passes the source's own label on.
  const RawReply got = head(server, source.url("/seg.ts"));
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(got.has_header("Cache-Control"));
  EXPECT_EQ(got.body, "");
  ASSERT_EQ(source.requests().size(), 1u);
  // The relay asks the source with HEAD as well and makes a single request, so no media is fetched
  // merely to answer a HEAD.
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
    // Range ends are inclusive: 100-199 covers 100 bytes, from offset 100 of the source's body.
    EXPECT_EQ(got.body, method == "GET" ? r.body.substr(100, 100) : "");
    // Stops the test before back() is called on an empty list, which would be undefined behaviour.
    ASSERT_FALSE(source.requests().empty());
    EXPECT_EQ(source.requests().back().header("Range"), "bytes=100-199");
  }
  // An unsatisfiable range: the source's 416 is relayed as an error status.
  const RawReply bad =
      http_request(server.port(), "GET", proxy_target(source.url("/film.mp4")), {"Range: bytes=5000-"});
  EXPECT_EQ(bad.status, 416);
  // The body has 1000 bytes, so a range that starts at 5000 cannot be met. 416 is handled like any
  // other error status, with the JSON body and not the source's.
  EXPECT_EQ(bad.body, status_json(416));
}

// =====================================================================================
// Media path: content codings

struct CodingCase {
  std::string name;
  Reply reply;
  std::string query;          // extra query keys
  std::string expected_body;  // what the player gets
  // False where the relay decodes the body. Length and range then describe the coded bytes and
  // would be wrong for what the player receives, so they have to go.
  bool length_relayed;        // Content-Length (and the range headers) reach the player
};

std::vector<CodingCase> coding_cases() {
  // Far larger than one 64 KiB read once decoded, so the decoder has to hand out its result in
  // several pieces. The small body covers the opposite end, where everything fits into the first
  // one.
  const std::string plain = text_body(300000);
  const std::string small = "kucuk govde";
  const std::string opaque = binary_body(4000);
  // `announce` decides whether the source names the coding in its headers; the body is coded
  // either way. Range headers are attached to every reply so that the test can see whether they
  // were dropped. Their numbers do not describe the body, and only their presence is checked.
  auto coded = [&](Coding coding, bool announce, const std::string& body) {
    Reply r;
    r.body = body;
    r.coding = coding;
    r.announce_coding = announce;
    r.headers = {{"Content-Type", "video/mp2t"}, {"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-9/10"}};
    return r;
  };
  // The automatic announcement is off so that the header can be written by hand in an unusual
  // spelling. The same is done below with capitals and surrounding blanks, and both spellings have
  // to be understood as gzip.
  Reply x_gzip = coded(Coding::Gzip, false, plain);
  x_gzip.headers.emplace_back("Content-Encoding", "x-gzip");
  Reply upper_gzip = coded(Coding::Gzip, false, small);
  upper_gzip.headers.emplace_back("Content-Encoding", " GZIP ");
  // The bytes are not really br data. They need not be, because the relay does not decode this
  // coding and the expected body is the same bytes, with length and range headers intact.
  Reply br = coded(Coding::Identity, true, opaque);
  br.headers.emplace_back("Content-Encoding", "br");
  // Pieces of 7000 bytes put the boundaries at arbitrary places of the compressed stream, so the
  // decoder has to carry its state from one read to the next.
  Reply chunked_gzip = coded(Coding::Gzip, true, plain);
  chunked_gzip.chunked = true;
  chunked_gzip.trickle_bytes = 7000;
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
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not several hundred
    // thousand bytes of body.
    EXPECT_TRUE(got.body == c.expected_body)
        << "body of " << got.body.size() << " bytes, expected " << c.expected_body.size();
    EXPECT_FALSE(got.has_header("Content-Encoding"));
    EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    EXPECT_EQ(got.header("Content-Type"), "video/mp2t");
    // A chunked source reply carries no length that could be relayed, hence the second condition.
    // The one chunked row is also decoded, so for it both conditions already say no.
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
  // GET drops the range headers of a body it decodes, whereas HEAD relays them as the source sent
  // them. The length is left out in both cases, since it would count the coded bytes.
  const RawReply got = head(server, source.url("/z.ts"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(relayed_names(got), (std::vector<std::string>{"Content-Type", "Content-Range", "Accept-Ranges"}));
  EXPECT_EQ(got.header("Content-Range"), "bytes 0-99/5000");
  EXPECT_EQ(got.body, "");
}

TEST(ProxyMedia, CorruptCodedBodyEndsTheReplyWithoutAnotherReply) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(5000), "video/mp2t");
  // The first byte of the body is 13. Its low four bits are not the 8 with which a zlib header
  // names the deflate method, so decoding fails at the very start, before the relay has sent
  // anything.
  r.headers.emplace_back("Content-Encoding", "deflate");  // announced, but not zlib data
  source.on("/bad.ts", r);
  ServerRunner server;
  // Has to be in place before the request, because the report checked at the end is written while
  // the request is handled.
  test::StderrCapture capture;
  const RawReply got = get(server, source.url("/bad.ts"));
  // The player sees nothing but the connection's end; the failure goes to the server's
  // per-connection report.
  EXPECT_EQ(got.raw, "");
  // The player's connection can end slightly before the handler has finished, so the empty
  // registry is polled for and not expected at once.
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
  EXPECT_NE(capture.text().find("İstek işlenirken hata oluştu"), std::string::npos);
}

// =====================================================================================
// Media path: the body as it arrives

TEST(ProxyMedia, ShortAndEmptyBodies) {
  FixtureSource source;
  // Three bytes are fewer than the relay would like to see before it decides between playlist and
  // media. The end of the body has to settle the question, or a short reply would be lost.
  source.on("/short.ts", Reply::text("abc", "video/mp2t"));
  source.on("/empty.ts", Reply::text("", "video/mp2t"));
  Reply unannounced = Reply::text("kısa", "audio/mpeg");
  // Without a length the source's body ends when its connection closes. The relay cannot know the
  // size in advance and must leave Content-Length out instead of making one up.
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

TEST(ProxyMedia, BytesReachThePlayerBeforeTheSourceSendsMore) {
  // The gates are declared before the source because its script uses them by reference: locals are
  // destroyed in reverse order, so the source goes first. The other gated tests follow the same
  // order.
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
  // Has to succeed while the source is still waiting at the gate. A relay that collected a full 64
  // KiB before passing anything on would get stuck here; the 20-second limit of the wait keeps
  // such a failure from hanging for ever.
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
  // Zeroed so that zlib finds null allocator pointers and uses its default ones.
  z_stream z{};
  // Window bits of 15 + 16 = 31 ask zlib for a gzip wrapper instead of its own format.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The calls share `z`, so their outputs are consecutive pieces of one gzip stream and the second
  // cannot be decoded without the first. A single deflate call is enough because the buffer has
  // 1024 bytes to spare for these small inputs; what remains in avail_out is cut off again.
  auto deflate_part = [&](const std::string& in, int flush) {
    std::string out(in.size() + 1024, '\0');
    // The cast is needed because zlib declares its input pointer without const; deflate does not
    // write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // The sync flush pushes out everything compressed so far, so all 200 bytes of the first part can
  // be decoded from this piece. Without it zlib could hold them back until more input came, and
  // the test would wait for bytes that were never sent.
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
  // The gate is still closed, so the decoder must have handed on the first part without waiting
  // for the end of the gzip stream.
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
  EXPECT_TRUE(client.read_to_close(15s));
  // Not even a status line arrives. The relay holds its own head back until it has seen the first
  // body bytes, and the source's head was complete, so the failure is not turned into the 504 of
  // the earlier timeout rows.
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
  // The announced length had already gone out when the source fell silent. Ending the connection
  // after 300 of 1000 bytes is how the player learns that the rest is missing.
  EXPECT_EQ(client.reply().header("Content-Length"), "1000");
  EXPECT_EQ(client.body(), first);
}

TEST(ProxyMedia, BodyCutShortEndsWhereItBroke) {
  FixtureSource source;
  Reply r = Reply::text(binary_body(2000), "video/mp2t");
  // The source announces 2500 bytes, sends 2000 and closes. The relayed length stays 2500, so the
  // player can tell that the body is incomplete.
  r.missing_bytes = 500;
  source.on("/cut.ts", r);
  Reply c = Reply::text(binary_body(3000), "video/mp2t");
  c.chunked = true;
  c.trickle_bytes = 1000;
  // Each byte of the body arrives, but not the final chunk that marks a proper end. The player
  // still gets all 3000 bytes.
  c.drop_last_chunk = true;
  source.on("/chunks.ts", c);
  ServerRunner server;
  test::StderrCapture capture;
  const RawReply a = get(server, source.url("/cut.ts"));
  EXPECT_EQ(a.header("Content-Length"), "2500");
  EXPECT_EQ(a.body, r.body);
  const RawReply b = get(server, source.url("/chunks.ts"));
  EXPECT_EQ(b.body, c.body);
  // A body that breaks off is treated as a normal end of a stream and leaves no report, unlike the
  // corrupt coded body tested above.
  EXPECT_EQ(capture.text(), "");
}

// =====================================================================================
// Playlist path

std::string link(const std::string& absolute, const std::string& suffix = {}) {
  // The form in which rewritten references are expected. The address is encoded completely, ":" as
  // %3A and "/" as %2F, so its own query cannot mix with the relay's. The suffix is appended
  // unchanged and must already be encoded.
  return "/proxy?url=" + percent_encode_unreserved(absolute) + suffix;
}

TEST(ProxyPlaylist, RecognisedByItsFirstBytesWhateverItsLabel) {
  FixtureSource source;
  ServerRunner server;
  struct Case {
    std::string name;
    Reply reply;
  };
  // Shared by all rows: each playlist lies under /live/ and names the same segment, so the
  // reference has to resolve to the same address despite the different file names.
  const std::string expected_tail = "#EXTINF:2,\n" + link(source.url("/live/seg-1.ts")) + "\n";
  // The extra headers would be relayed on the media path. Here they serve to show that a rewritten
  // playlist drops them, since they describe the source's bytes and not the new text.
  auto playlist = [](std::string body, std::string type) {
    Reply r = Reply::text(std::move(body), std::move(type));
    r.headers.emplace_back("ETag", "\"p\"");
    r.headers.emplace_back("Last-Modified", "Wed, 02 Dec 2026 08:00:00 GMT");
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Extra", "1");
    return r;
  };
  Reply partial = playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "application/vnd.apple.mpegurl");
  partial.status = 206;
  partial.reason = "Partial Content";
  partial.headers.emplace_back("Content-Range", "bytes 0-26/27");
  Reply coded = playlist("#EXTM3U\n#EXTINF:2,\nseg-1.ts\n", "text/plain");
  coded.coding = Coding::Gzip;
  // The byte-order-mark row shows what rewriting normalises: the mark, blank lines, carriage
  // returns and the blanks around a reference all disappear, so its output equals that of the
  // plain rows. The gzip row shows that decoding comes before recognition.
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
    const std::string path = "/live/index" + std::to_string(n++) + ".m3u8";
    source.on(path, c.reply);
    const RawReply got = get(server, source.url(path));
    // Also expected for the 206 row: the rewritten text is a complete body of its own, so neither
    // the partial status nor the Content-Range survives.
    EXPECT_EQ(got.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(relayed_names(got), (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(got.header("Content-Type"), kMpegurl);
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.body, "#EXTM3U\n" + expected_tail);
  }
}

TEST(ProxyPlaylist, ReferencesResolveAgainstTheAddressAfterRedirects) {
  // Two sources on different ports. Every relative reference must point to the second one; links
  // to the first would mean that the playlist was resolved against the address the player asked
  // for.
  FixtureSource entry, origin;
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
  // The channel's three header values are repeated in every link, still uncleaned: the "ç" travels
  // as %C3%A7. The mode and gunzip keys of the request are not carried over.
  const std::string suffix =
      "&ua=Tevke%20Test%2F1.0%20%28%C3%A7%29&ref=http%3A%2F%2Fsite.example%2Fizle%3Fkanal%3D1"
      "&origin=http%3A%2F%2Fsite.example";
  const RawReply got = get(server, entry.url("/start.m3u8"), extra);
  // The directory of the final address without its query: "?token=7" plays no part in resolving
  // relative references.
  const std::string dir = origin.origin() + "/live/ch1/";
  EXPECT_EQ(got.status, 200);
  // Key, map, media and plain references become links. The blanks around key.bin are trimmed,
  // "/other/low.m3u8" replaces the whole path, and the reference that begins with "//" takes over
  // the scheme. Addresses that the relay cannot fetch, skd and rtmp, stay as they are.
  EXPECT_EQ(got.body,
            "#EXTM3U\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                link(dir + "key.bin", suffix) +
                "\",IV=0x1\n"
                "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://kimlik\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                "#EXT-X-MAP:URI=\"" +
                link(dir + "init.mp4", suffix) +
                "\",BYTERANGE=\"720@0\"\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Türkçe\",URI=\"" +
                link(dir + "audio/tr.m3u8", suffix) +
                "\"\n"
                "#EXTINF:2,\n" +
                link(dir + "seg-42.ts", suffix) + "\n" + link(origin.origin() + "/other/low.m3u8", suffix) + "\n" +
                link("http://127.0.0.1:9/a.ts", suffix) + "\n" +
                link("http://cdn.example/p/x.ts?sig=a%2Fb&e=1", suffix) + "\n" +
                "rtmp://yayin.example/live\n"
                "#EXT-X-ENDLIST\n");
  // The links lead back through the relay to the final host, with the channel's headers.
  origin.on("/live/ch1/seg-42.ts", Reply::text(binary_body(500), "video/mp2t"));
  const RawReply seg = http_request(server.port(), "GET", link(dir + "seg-42.ts", suffix));
  EXPECT_EQ(seg.body, binary_body(500));
  const auto asked = origin.requests_for("/live/ch1/seg-42.ts");
  ASSERT_EQ(asked.size(), 1u);
  // Cleaning happens when the link comes back: the encoded "ç" of the suffix reaches the source as
  // a plain "c".
  EXPECT_EQ(asked[0].header("User-Agent"), "Tevke Test/1.0 (c)");
  EXPECT_EQ(asked[0].header("Referer"), "http://site.example/izle?kanal=1");
  EXPECT_EQ(asked[0].header("Origin"), "http://site.example");
}

TEST(ProxyPlaylist, InvalidTextBecomesReplacementCharacters) {
  FixtureSource source;
  // The two invalid bytes must become one replacement character each, not one for both. The
  // literal is split before the "b" because a hex escape takes every hex digit that follows, and
  // "b" would become part of it.
  source.on("/p.m3u8", Reply::text("#EXTM3U\n#EXT-X-TITLE:a\xFF\xFE"
                                   "b\n",
                                   "text/plain"));
  ServerRunner server;
  EXPECT_EQ(get(server, source.url("/p.m3u8")).body,
            "#EXTM3U\n#EXT-X-TITLE:a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\n");
}

TEST(ProxyPlaylist, RawModeRelaysBytesAndHeaders) {
  // The byte-order mark, the carriage returns and the blank line are exactly what rewriting would
  // remove, so an unchanged body proves that raw mode left the text alone.
  const std::string text = "\xEF\xBB\xBF#EXTM3U\r\n\r\n#EXTINF:2,\r\nseg-1.ts\r\n";
  struct Case {
    std::string path;
    std::string type;
    int status;
    std::string relayed_type;
  };
  // Raw mode turns the text into ordinary media: the label is still corrected by the extension,
  // the 206 stays a 206, and "/list" without an extension keeps text/plain.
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
    source.on(c.path, r);
    const RawReply got = get(server, source.url(c.path), "&mode=raw");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, text);
    EXPECT_EQ(got.header("Content-Type"), c.relayed_type);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(text.size()));
    // Relayed because the bytes are the source's own; a rewritten playlist would have lost it.
    EXPECT_EQ(got.header("ETag"), "\"e\"");
  }
  // Only the exact value "raw" turns the playlist test off.
  source.on("/c.m3u8", Reply::text(text, "text/plain"));
  EXPECT_EQ(get(server, source.url("/c.m3u8"), "&mode=RAW").body,
            "#EXTM3U\n#EXTINF:2,\n" + link(source.url("/seg-1.ts")) + "\n");
}

TEST(ProxyPlaylist, CodedPlaylists) {
  const std::string text = "#EXTM3U\n#EXTINF:2,\nseg-1.ts\n";
  FixtureSource source;
  Reply unannounced = Reply::text(text, "text/plain");
  unannounced.coding = Coding::Gzip;
  // The source does not say that the body is gzip. Whether it is taken for a playlist then depends
  // on gunzip=1, which makes the relay look at the bytes themselves before the playlist test.
  unannounced.announce_coding = false;
  source.on("/u.m3u8", unannounced);
  Reply deflated = Reply::text(text, "text/plain");
  deflated.coding = Coding::Deflate;
  source.on("/d.m3u8", deflated);
  ServerRunner server;
  const std::string rewritten = "#EXTM3U\n#EXTINF:2,\n" + link(source.url("/seg-1.ts")) + "\n";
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
  // "#PAD:" has 5 characters, so 5 + 1018 + 1 makes 1024 bytes. A line that starts with "#" and
  // holds no reference passes through rewriting unchanged, which keeps sizes countable in the
  // output.
  const std::string pad = "#PAD:" + std::string(1018, 'p') + "\n";  // 1024 bytes
  std::size_t pads = 0;
  // The 2 keeps room for the "#" and the line end of the filler line below. Starting from 28
  // bytes, the loop adds 16383 pads and stops at 16776220 bytes; the filler then takes 993 times
  // "q", which gives 16777215, one less than the limit.
  for (; before.size() + pad.size() + 2 < PLAYLIST_LIMIT - 1; ++pads) before += pad;
  before += "#" + std::string(PLAYLIST_LIMIT - 1 - before.size() - 2, 'q') + "\n";
  ASSERT_EQ(before.size(), PLAYLIST_LIMIT - 1);
  // Filled to exactly 3 * 65536 = 196608 bytes, 3072 lines of 64. That is more than one read can
  // take, so most of it must be missing from the result.
  std::string crossing;
  while (crossing.size() < 3 * CHUNK) crossing += "#CROSS:" + std::string(56, 'c') + "\n";  // 64 bytes a line
  const std::string after = "#AFTER\nnever.ts\n";

  Gate release;
  // Atomic because the source's thread writes it while the test's thread reads it.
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
  // Read before the gate is opened, since the value says nothing about the time of the reply
  // afterwards. Opening the gate then lets the source's script finish instead of sitting out its
  // 60 seconds.
  const bool source_still_waiting = !released_by_test.load();
  release.open();
  EXPECT_TRUE(source_still_waiting) << "the relay waited for the end of the playlist";
  ASSERT_EQ(got.status, 200);
  const std::string& body = got.body;
  EXPECT_EQ(body.rfind("#EXTM3U\n#EXTINF:2,\n" + link(source.url("/seg-0.ts")) + "\n", 0), 0u);
  // Everything before the limit, then at most one read past it, and nothing after.
  std::size_t seen = 0;
  for (std::size_t at = body.find("#PAD:"); at != std::string::npos; at = body.find("#PAD:", at + 1)) ++seen;
  // All 16383 pad lines must be there, so nothing that arrived before the limit has been lost.
  EXPECT_EQ(seen, pads);
  const std::size_t q_line = body.find("#qq");
  ASSERT_NE(q_line, std::string::npos);
  // The filler of "q" is the last line before the limit, so whatever follows its line end comes
  // from the crossing part.
  const std::size_t crossing_start = body.find('\n', q_line) + 1;
  const std::size_t crossing_bytes = body.size() - crossing_start;
  // With 16777215 bytes gathered the limit is not yet reached, so the relay reads once more and
  // keeps what that read brings instead of trimming it to the limit.
  EXPECT_GT(crossing_bytes, 0u);
  EXPECT_LE(crossing_bytes, CHUNK + 1);  // one read, and the line end that the rewriting adds
  EXPECT_EQ(body.find("#AFTER"), std::string::npos);
  EXPECT_EQ(body.find("never.ts"), std::string::npos);
}

// =====================================================================================
// What the source sees

TEST(ProxyHeaders, TheSourceSeesOnlyTheCleanedChannelHeadersInOrder) {
  FixtureSource source;
  source.on("/h.ts", Reply::text(binary_body(10), "video/mp2t"));
  app::ServerSettings settings;
  settings.user_agent = "Varsayilan/2.0";
  ServerRunner server(settings);
  // Of all these headers only Range may reach the source. The player's User-Agent and Referer are
  // replaced by the channel's values, and the cookie, the forwarding header and the accepted
  // codings are dropped.
  const std::vector<std::string> player_headers = {
      "User-Agent: Mozilla/5.0 Tarayici", "Accept-Encoding: gzip, br",          "Cookie: oturum=1",
      "X-Forwarded-For: 10.1.2.3",        "Referer: http://127.0.0.1/oynatici", "Range: bytes=0-99"};
  // Each value exercises a part of the cleaning. The agent is trimmed and its Turkish letters
  // become plain ones. In the referer the line break is removed, which keeps the value on one
  // line, "ö" is encoded as %C3%B6, and the existing %20 is not encoded a second time.
  const std::string extra = "&ua=" + percent_encode_unreserved("  Çılgın Tv/1.0 é\t") +
                            "&ref=" + percent_encode_unreserved("http://site.example/a b\r\nc/ö?x=%20") +
                            "&origin=" + percent_encode_unreserved("http://site.example");
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const std::size_t before = source.request_count();
    http_request(server.port(), method, proxy_target(source.url("/h.ts?q=1"), extra), player_headers);
    ASSERT_EQ(source.request_count(), before + 1);
    const RecordedRequest r = source.requests().back();
    EXPECT_EQ(r.request_line, method + " /h.ts?q=1 HTTP/1.1");
    // An exact list in order: one header more, less or in another place fails. The channel's ua
    // also wins over the server's configured agent, which does not appear.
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
    std::vector<std::string> names;
    std::string user_agent;
    std::string range;
  };
  // Values of foreign letters or of mere blanks, including the no-break and the ideographic space,
  // clean to nothing. The agent then falls back to the configured one, while an empty referer or
  // origin is not sent. The last row repeats ua, and the first value counts.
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
    // The list of names is needed next to the value check: an absent header and an empty one both
    // read as "" here, and the row with the Cyrillic range expects the header to be present but
    // empty.
    EXPECT_EQ(r.header_names(), c.names);
    EXPECT_EQ(r.header("User-Agent"), c.user_agent);
    EXPECT_EQ(r.header("Range"), c.range);
  }
}

TEST(ProxyHeaders, RedirectsKeepTheHeadersAndTheMethod) {
  FixtureSource first, second;
  // The target is a different source, on another port. The channel's headers must therefore go
  // along to a new host, and a 301 must not turn HEAD into GET.
  first.on("/r", Reply::redirect(301, second.url("/m.ts")));
  second.on("/m.ts", Reply::text(binary_body(50), "video/mp2t"));
  ServerRunner server;
  const std::string extra = "&ua=Kanal%2F1&ref=http%3A%2F%2Fa.example%2F&origin=http%3A%2F%2Fa.example";
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http_request(server.port(), method, proxy_target(first.url("/r"), extra), {"Range: bytes=5-"});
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
    // The one header that has to change on the way: Host names the new source, not the one that
    // redirected.
    EXPECT_EQ(b.header("Host"), "127.0.0.1:" + std::to_string(second.port()));
  }
}

// =====================================================================================
// Superseding, and players that go away

const std::string kStreamHead = head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Connection: close"});

TEST(ProxyStreams, ASecondGetSupersedesTheFirst) {
  Gate release_second;
  // Handlers run on the source's threads, so the count of served requests is atomic. The first
  // request gets the endless reply and later ones the other.
  std::atomic<int> served{0};
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest&) -> Behaviour {
              // After its 100 bytes this reply neither ends nor breaks, so within the test it is
              // the second request that can bring it to an end.
              if (served++ == 0) return Script().send(kStreamHead + std::string(100, 'A')).hang();
              return Script()
                  .send(kStreamHead + std::string(100, 'B'))
                  .call([&] { release_second.wait(20s); })
                  .send(std::string(50, 'b'))
                  .close();
            }));
  ServerRunner server;
  // Both players must ask for the identical address, since that is what makes the second request
  // replace the first. Streams of different addresses run side by side, which
  // SwitchingWhileStreamsRunIsSafe relies on.
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient first(server.port(), "GET", target);
  ASSERT_TRUE(first.read_body_bytes(100));
  EXPECT_EQ(registry_size(server.server()), 1u);

  StreamClient second(server.port(), "GET", target);
  ASSERT_TRUE(second.read_body_bytes(100));
  // The first reply ends, with what it had and without an error reply.
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.reply().status, 200);
  EXPECT_EQ(first.body(), std::string(100, 'A'));
  // The second streams on to its end.
  EXPECT_EQ(second.body(), std::string(100, 'B'));
  // The remaining entry is the second stream's. When the first one ends it must not take away the
  // entry that has replaced its own, or a third request would find nothing to cut.
  EXPECT_EQ(registry_size(server.server()), 1u);
  release_second.open();
  EXPECT_TRUE(second.read_to_close());
  EXPECT_EQ(second.body(), std::string(100, 'B') + std::string(50, 'b'));

  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
  EXPECT_EQ(source.accepted_connections(), 2);
}

TEST(ProxyStreams, AHeadCutsNothing) {
  Gate release;
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest& request) -> Behaviour {
              // HEAD is answered without the gate, so the request can finish while the stream is
              // still held open.
              if (request.method == "HEAD") return Reply::text("", "video/mp2t");
              return Script()
                  .send(kStreamHead + std::string(100, 'A'))
                  .call([&] { release.wait(20s); })
                  .send(std::string(50, 'a'))
                  .close();
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient stream(server.port(), "GET", target);
  ASSERT_TRUE(stream.read_body_bytes(100));
  const RawReply h = http_request(server.port(), "HEAD", target);
  EXPECT_EQ(h.status, 200);
  // The HEAD neither replaced the stream's entry nor left one of its own behind.
  EXPECT_EQ(registry_size(server.server()), 1u);
  release.open();
  EXPECT_TRUE(stream.read_to_close());
  EXPECT_EQ(stream.body(), std::string(100, 'A') + std::string(50, 'a'));
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
}

TEST(ProxyStreams, ASupersedingGetThatFailsLeavesNoEntry) {
  std::atomic<int> served{0};
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest&) -> Behaviour {
              if (served++ == 0) return Script().send(kStreamHead + std::string(100, 'A')).hang();
              // The first stream is cut although its successor turns out to fail. After that the
              // registry must be empty: neither the cut stream nor the failed request may leave an
              // entry.
              return Reply::status_only(404, "Not Found");
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient first(server.port(), "GET", target);
  ASSERT_TRUE(first.read_body_bytes(100));
  const RawReply second = http_request(server.port(), "GET", target);
  EXPECT_EQ(second.status, 404);
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.body(), std::string(100, 'A'));
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
}

TEST(ProxyStreams, SupersedingAGatheringPlaylistSendsWhatItHad) {
  std::atomic<int> served{0};
  FixtureSource source;
  // The list is complete as text, but the script hangs after it, so the relay goes on gathering
  // and cannot know that this was all.
  const std::string start = "#EXTM3U\n#EXTINF:2,\nseg-1.ts\n#EXTINF:2,\nseg-2.ts\n#EXTINF:2,\nseg-3.ts\n";
  source.on("/list.m3u8", Handler([&](const RecordedRequest&) -> Behaviour {
              if (served++ == 0) return Script().send(kStreamHead + start).hang();
              return Reply::text("#EXTM3U\n#EXTINF:2,\nyeni.ts\n", "application/vnd.apple.mpegurl");
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/list.m3u8"));
  StreamClient first(server.port(), "GET", target);
  // While a playlist is gathered the player receives nothing, so the test cannot wait for body
  // bytes as the others do. It waits for the source's request and the registry entry instead,
  // which makes sure that the second GET arrives as the later one.
  ASSERT_TRUE(source.wait_for_requests(1));
  ASSERT_TRUE(test::eventually([&] { return registry_size(server.server()) == 1; }));
  const RawReply second = http_request(server.port(), "GET", target);
  EXPECT_EQ(second.body, "#EXTM3U\n#EXTINF:2,\n" + link(source.url("/yeni.ts")) + "\n");
  // The first reply ends without an error reply. Its playlist is what it had gathered
  // when it was cut; in the rare case that the cut came before its first read took the
  // bytes, nothing was gathered and the reply is an empty media reply.
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.reply().status, 200);
  const std::string gathered = "#EXTM3U\n#EXTINF:2,\n" + link(source.url("/seg-1.ts")) + "\n#EXTINF:2,\n" +
                               link(source.url("/seg-2.ts")) + "\n#EXTINF:2,\n" + link(source.url("/seg-3.ts")) + "\n";
  EXPECT_TRUE(first.body() == gathered || first.body().empty()) << first.body();
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
}

TEST(ProxyStreams, APlayerThatGoesAwayLeavesNothingBehind) {
  // An orderly close and a reset show up differently when the relay writes to the player, and both
  // have to lead to the same quiet cleanup.
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "reset" : "orderly close");
    Gate more;
    FixtureSource source;
    // The 4 MiB after the gate keep the relay writing to a connection that no longer exists. The
    // hang afterwards means that the source will not end the stream, so the relay has to stop
    // because of the player.
    source.on("/live.ts", Script()
                              .send(kStreamHead + std::string(100, 'A'))
                              .call([&] { more.wait(20s); })
                              .send(std::string(4 << 20, 'x'))
                              .hang());
    ServerRunner server;
    test::StderrCapture capture;
    {
      StreamClient client(server.port(), "GET", proxy_target(source.url("/live.ts")));
      ASSERT_TRUE(client.read_body_bytes(100));
      if (abortive) {
        client.reset();
      } else {
        client.close();
      }
    }
    // Opened after the player is gone, so the large part is not sent while somebody is still
    // reading.
    more.open();
    EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, 10s));
    EXPECT_TRUE(source.wait_open_connections(0, 10s));
    // A player that leaves is an everyday event and must not produce an error report on the
    // server.
    EXPECT_EQ(capture.text(), "");
  }
}

// =====================================================================================
// Certificate mode

RawReply set_insecure(ServerRunner& server, bool on) {
  // Uses the real settings route, so the switch runs through the server like one made by a user.
  // On means that certificates are no longer verified.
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
  // The default is the opposite of the expected value, so a reply without the key fails the check
  // instead of passing by accident.
  EXPECT_TRUE(test::json_body(switched).value("insecure", false));
  const RawReply ok = get(server, source.url("/a.ts"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, binary_body(1000));

  set_insecure(server, false);
  // The same address worked a moment ago. Failing now shows that the switch applies to the next
  // request and that nothing is reused from the unverified connection.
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
  // Switched while the stream is held at the gate. The default of true makes the check fail if the
  // key is missing.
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
  // The gate sits before the redirect, so the mode can change between the start of the request and
  // its second hop, the one that needs TLS.
  plain.on("/hop", Script()
                       .call([&] { release.wait(20s); })
                       .send(head_of("HTTP/1.1 302 Found", {"Location: " + secure.url("/target.ts"),
                                                            "Content-Length: 0", "Connection: close"})));
  app::ServerSettings settings;
  settings.insecure = true;
  ServerRunner server(settings);
  // Runs on a thread of its own because the call does not return before the gate is opened, and
  // that is done further down in this thread.
  auto reply = std::async(std::launch::async, [&] { return get(server, plain.url("/hop")); });
  // The switch must come after the request has started. Seeing it arrive at the source proves that
  // the relay has already chosen its client.
  ASSERT_TRUE(plain.wait_for_requests(1));
  set_insecure(server, false);
  release.open();
  const RawReply got = reply.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, binary_body(300));
  // The gate is open by now, so the hop answers immediately. This request began with verification
  // on and therefore fails at the TLS target that the earlier one could still fetch.
  EXPECT_EQ(get(server, plain.url("/hop")).reason, "SSL Certificate Error");
}

TEST(ProxyTls, SwitchingWhileStreamsRunIsSafe) {
  FixtureSource source(FixtureSource::Transport::Tls);
  Reply trickle = Reply::text(binary_body(40000), "video/mp2t");
  // 40000 bytes in pieces of 1000, 3 ms apart, stretch a reply over some 40 pieces or about 120
  // ms, long enough for switches to fall into the middle of it.
  trickle.trickle_bytes = 1000;
  trickle.trickle_every = 3ms;
  source.on("/s.ts", trickle);
  app::ServerSettings settings;
  settings.insecure = true;
  ServerRunner server(settings);
  std::atomic<bool> streaming{true};
  std::thread toggler([&] {
    for (int i = 0; i < 200 && streaming.load(); ++i) {
      // Even rounds turn verification on and odd rounds turn it off. If all 200 rounds are used
      // up, the last one has i = 199 and leaves verification off, so streams that are still
      // retrying can succeed.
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
        // A request that starts while verification is on comes back as a certificate error and is
        // tried again. Once one has started with verification off, later switches must not disturb
        // it.
        r = get(server, source.url("/s.ts?n=" + std::to_string(i)));
        if (r.status == 200) break;
      }
      return r;
    }));
  }
  std::vector<RawReply> done;
  // All streams are collected before the flag is cleared, so the switching goes on while they run.
  for (auto& s : streams) done.push_back(s.get());
  streaming = false;
  // The thread must be joined before the server it calls is destroyed; destroying a std::thread
  // that is still joinable would also end the program.
  toggler.join();
  for (const auto& r : done) {
    EXPECT_EQ(r.status, 200);
    // Every byte is compared, as a stream that changed its client halfway could still report
    // status 200; on failure only the size is printed.
    EXPECT_TRUE(r.body == binary_body(40000)) << r.body.size();
  }
}

}  // namespace
}  // namespace tevke
