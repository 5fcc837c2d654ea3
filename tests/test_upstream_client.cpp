// The upstream client through real sockets on loopback, and its pure parts as tables.
#include "tevke/common/kernel_pipe.h"
#include "tevke/relay/proxy_env.h"
#include "tevke/relay/upstream_client.h"
#include "tevke/relay/upstream_head.h"

#include "support/fixture_source.h"
#include "support/relay_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

namespace tevke::relay {
namespace {

using namespace std::chrono_literals;
using test::Coding;
using test::FixtureSource;
using test::Gate;
using test::Reply;
using test::Script;
using Cause = UpstreamFailure::Cause;

constexpr double QUICK = 0.5;  // seconds: the time-out of tests that expect one
constexpr double PATIENT = 5;  // seconds: the time-out of tests that expect none

// The method stays at the request's default, which goes out as GET; tests that need HEAD or POST
// set `method` and `body` on the returned value.
UpstreamRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  UpstreamRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// An empty piece is how `read_some` reports the end, so the loop stops there. The cap turns a body
// that never ends into a test failure instead of a hang; the smallest reads used here, 7 bytes
// over 300000, take 42858 rounds and stay under it. An UpstreamError from a read passes through to
// the caller.
std::string read_all(UpstreamResponse& response, std::size_t n = CHUNK) {
  std::string body;
  for (int i = 0; i < 100000; ++i) {
    const std::string part = response.read_some(n);
    if (part.empty()) return body;
    body += part;
  }
  ADD_FAILURE() << "body did not end";
  return body;
}

// Runs an open that must fail without an HTTP status and hands back the failure for inspection.
// ADD_FAILURE records a wrong outcome but does not leave the function, so a default failure is
// returned and the caller's own checks go on with it.
UpstreamFailure open_failure(const UpstreamClient& client, const UpstreamRequest& request, double timeout) {
  try {
    client.open(request, timeout);
  } catch (const UpstreamError& e) {
    return e.failure();
  } catch (const HttpStatusError& e) {
    ADD_FAILURE() << "HTTP status " << e.response()->status();
    return {};
  }
  ADD_FAILURE() << "the open succeeded";
  return {};
}

// The status error of an open that must deliver one.
std::shared_ptr<UpstreamResponse> status_error(const UpstreamClient& client, const UpstreamRequest& request,
                                               double timeout = PATIENT) {
  // The response is shared out of the exception, so it can still be read after the exception
  // object is gone. The other two outcomes give null, which is why callers assert on the pointer
  // before they use it.
  try {
    client.open(request, timeout);
  } catch (const HttpStatusError& e) {
    return e.response();
  } catch (const UpstreamError& e) {
    ADD_FAILURE() << "failure: " << e.what();
    return nullptr;
  }
  ADD_FAILURE() << "the open succeeded";
  return nullptr;
}

// Sets environment variables for the life of the object, restoring them afterwards.
class EnvOverride {
 public:
  // A null value means "unset this name". List a name once: the destructor restores in listing
  // order, so a second entry for the same name would put back the value that the first entry had
  // just set.
  EnvOverride(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied before the variable is changed, because the pointer from getenv
      // may not survive setenv. The optional keeps "was unset" apart from "was set to an empty
      // string", two states that the proxy rules treat differently.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable unset, so that the machine's own settings stay out of the tests.
EnvOverride no_proxy_env() {
  // The object is built directly in the caller's variable, with no temporary in between. That
  // matters because a destroyed temporary would restore the variables at once and leave the test
  // with the machine's settings.
  return EnvOverride{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                     {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                     {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
}

// Member order counts. The proxy variables are cleared before the source and the client are made,
// and put back after both are gone. GoogleTest builds a new fixture for each test, so registered
// paths and request counts start from nothing.
class UpstreamClientTest : public ::testing::Test {
 protected:
  EnvOverride env_ = no_proxy_env();
  FixtureSource source_;
  UpstreamClient client_{ClientOptions{}};
};

// ---- pure parts ------------------------------------------------------------------

TEST(StatusLine, Table) {
  struct Row {
    const char* line;
    std::optional<int> status;
    const char* reason;
  };
  // Rows with no status expect the line to be rejected, and their reason is not compared. A status
  // needs exactly three digits, so 99 and 2000 fail while 999 passes. Spaces around the reason are
  // trimmed and those inside it kept; bytes beyond ASCII come through unchanged. The parser takes
  // an ICY line with another status, such as 404, although an open through curl fails on one.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "OK"},
      {"HTTP/1.0 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 200\r\n", 200, ""},
      {"HTTP/1.1 200 \r\n", 200, ""},
      {"HTTP/1.1 999 Whatever It Is", 999, "Whatever It Is"},
      {"HTTP/1.1 302  spaced  reason  ", 302, "spaced  reason"},
      {"HTTP/1.1 200 \xC3\x87ok \xC4\xB0yi", 200, "\xC3\x87ok \xC4\xB0yi"},
      {"http/1.1 204 No Content", 204, "No Content"},
      {"HTTP/1.1 99 Low", std::nullopt, ""},
      {"HTTP/1.1 2000 Long", std::nullopt, ""},
      {"HTTP/1.1 abc", std::nullopt, ""},
      {"SSH-2.0-OpenSSH_9.2", std::nullopt, ""},
      {"ICY 200 OK", 200, "OK"},  // SHOUTcast radio
      {"ICY 404 Resource Not Found", 404, "Resource Not Found"},
      {"ICYX 200 OK", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_status_line(row.line);
    // The assertion has to come before the dereferences below: once both sides agree on having a
    // value, a parsed line also guarantees that `row.status` holds one.
    ASSERT_EQ(parsed.has_value(), row.status.has_value()) << row.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, *row.status) << row.line;
    EXPECT_EQ(parsed->reason, row.reason) << row.line;
  }
}

// Feeds one response line by line, as the parser would see it from the network: two interim heads,
// the final head, then a trailer after the head has ended.
TEST(HeadParser, InterimResponsesFoldingTrailersAndFirstOccurrence) {
  HeadParser head;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
                           "\r\n", "HTTP/1.1 200 Fine\r\n", "X-Twice: first\r\n", "x-twice: second\r\n",
                           "X-Folded: one\r\n", "  two\r\n", "Empty:\r\n", "\r\n", "X-Trailer: late\r\n"}) {
    // Three blank lines are fed, and the parser must not be complete when one of them is about to
    // go in. An interim head that still counted as complete at the next blank line would fail
    // here; the third blank line is the one that ends the real head.
    EXPECT_FALSE(head.complete() && std::string_view(line) == "\r\n");
    head.feed(line);
  }
  EXPECT_TRUE(head.complete());
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.reason(), "Fine");
  // Lookup ignores case and returns the first of two equal names, so "first" wins over "second".
  // The folded line is joined to its header with a single space, giving "one two".
  EXPECT_EQ(head.header("X-TWICE"), "first");
  EXPECT_EQ(head.header("x-folded"), "one two");
  EXPECT_EQ(head.header("Link"), "");  // belonged to the interim response
  EXPECT_EQ(head.header("X-Trailer"), "");
  EXPECT_EQ(head.header("Missing"), "");
  // The four are X-Twice, x-twice, X-Folded and Empty: duplicates stay in the list even though
  // lookup returns the first. Link went away with its interim head, and the trailer came after the
  // head was complete.
  EXPECT_EQ(head.headers().size(), 4u);
  head.reset();
  EXPECT_FALSE(head.complete());
  EXPECT_EQ(head.status(), 0);
}

TEST(RedirectTarget, Table) {
  struct Row {
    const char* current;
    const char* location;
    const char* target;  // null: not followed
  };
  // A relative location is resolved against the current address: from /dir/page?q=1, "other" gives
  // /dir/other and drops the old query. Spaces around the location are trimmed, while inner spaces
  // and non-ASCII bytes are percent-encoded, so the two bytes C3 B6 become %C3%B6. An absolute
  // location keeps its letter case. Schemes other than http and https, and an address without a
  // host, give no target.
  const Row rows[] = {
      {"http://a.example/dir/page?q=1", "other", "http://a.example/dir/other"},
      {"http://a.example/dir/page", "../up/x?y=2", "http://a.example/up/x?y=2"},
      {"http://a.example/dir/page", "/root", "http://a.example/root"},
      {"http://a.example/dir/page", "//b.example/p", "http://b.example/p"},
      {"https://a.example/x", "HTTP://B.example/p", "HTTP://B.example/p"},
      {"http://a.example/x", "/with space/\xC3\xB6", "http://a.example/with%20space/%C3%B6"},
      {"http://a.example/x", "  /trimmed  ", "http://a.example/trimmed"},
      {"http://a.example/x", "ftp://b.example/file", nullptr},
      {"http://a.example/x", "javascript:alert(1)", nullptr},
      {"http://a.example/x", "http:///nohost", nullptr},
  };
  for (const auto& row : rows) {
    const auto target = redirect_target(row.current, row.location);
    if (!row.target) {
      EXPECT_FALSE(target.has_value()) << row.location;
    } else {
      ASSERT_TRUE(target.has_value()) << row.location;
      EXPECT_EQ(*target, row.target);
    }
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status));
  // Some 3xx codes are not redirects to follow; 304, for one, answers a conditional request and
  // has no new address to go to.
  for (int status : {300, 304, 305, 306, 200, 404}) EXPECT_FALSE(is_redirect_status(status));
}

TEST(ProxyEnv, ChoiceTable) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    Env env;
    const char* url;
    const char* proxy;
  };
  // The rows fix the order of precedence. The variable for the address's own scheme comes before
  // all_proxy, and lower case before upper case. A variable that is set but empty still counts as
  // found: an empty http_proxy keeps all_proxy from applying, and an empty no_proxy hides
  // NO_PROXY=*, so the proxy is used in that row.
  const Row rows[] = {
      {{}, "http://a.example/", ""},
      {{{"http_proxy", "http://p:3128"}}, "http://a.example/", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://a.example/", ""},  // never read
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://a.example/", "http://p:3128"},
      {{{"https_proxy", "http://lower"}, {"HTTPS_PROXY", "http://upper"}}, "https://a.example/", "http://lower"},
      {{{"http_proxy", "http://p:3128"}}, "https://a.example/", ""},
      {{{"all_proxy", "socks5://s:1080"}}, "https://a.example/", "socks5://s:1080"},
      {{{"ALL_PROXY", "socks5://s:1080"}}, "http://a.example/", "socks5://s:1080"},
      {{{"http_proxy", ""}, {"all_proxy", "http://all"}}, "http://a.example/", ""},
      {{{"http_proxy", "http://p"}, {"no_proxy", "a.example"}}, "http://a.example/", ""},
      {{{"http_proxy", "http://p"}, {"no_proxy", ".example"}}, "http://www.a.example/", ""},
      {{{"http_proxy", "http://p"}, {"no_proxy", "a.example"}}, "http://nota.example/", "http://p"},
      {{{"http_proxy", "http://p"}, {"NO_PROXY", "*"}}, "http://a.example/", ""},
      {{{"http_proxy", "http://p"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "http://a.example/", "http://p"},
      {{{"http_proxy", "http://p"}, {"no_proxy", "10.0.0.0/8, localhost"}}, "http://10.1.2.3:8080/", ""},
      {{{"http_proxy", "http://p"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p"},
      {{{"http_proxy", "http://p"}, {"no_proxy", "::1"}}, "http://[::1]:99/", ""},
      {{{"http_proxy", "http://p"}}, "not a url", ""},
  };
  for (const auto& row : rows) {
    // Stands in for the process environment, so the table needs no setenv. Null means "not set"
    // and must differ from an empty string, which some rows depend on. The returned pointer refers
    // to the row's own map and stays valid during the call.
    const EnvLookup env = [&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(proxy_for(row.url, env), row.proxy) << row.url;
  }
}

TEST(ProxyEnv, NoProxyTable) {
  struct Row {
    const char* host;
    const char* list;
    bool match;
  };
  const Row rows[] = {
      {"a.example", "*", true},
      {"a.example", " * ", true},
      {"a.example", "b.example,a.example", true},
      {"a.example", "b.example a.example", true},
      {"A.Example", "a.EXAMPLE.", true},
      {"a.example.", "a.example", true},
      {"x.a.example", "a.example", true},
      {"xa.example", "a.example", false},
      {"example", "a.example", false},
      {"a.example", "", false},
      {"a.example", "*.example", false},
      {"192.168.1.5", "192.168.0.0/16", true},
      {"192.169.1.5", "192.168.0.0/16", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"127.0.0.1", "localhost", false},
      {"fe80::1", "fe80::/10", true},
      {"::1", "[::1]", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.1", "10.0.0.0/40", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(no_proxy_matches(row.host, row.list), row.match) << row.host << " in " << row.list;
  }
}

// ---- status line, headers and body -------------------------------------------------

TEST_F(UpstreamClientTest, StatusAndReasonAsTheSourceSentThem) {
  struct Row {
    const char* status_line;
    int status;
    const char* reason;
  };
  // The same rules as in the parser's table, this time through a real connection. They show that
  // the reason reaches the caller as the source sent it, apart from the trimmed spaces at its
  // ends.
  const Row rows[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.0 203 Non-Authoritative   Information  ", 203, "Non-Authoritative   Information"},
      {"HTTP/1.1 206 \xC4\xB0yi K\xC4\xB1smi", 206, "\xC4\xB0yi K\xC4\xB1smi"},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 500 ", 500, ""},
      {"HTTP/1.1 999 Beyond", 999, "Beyond"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status_line);
    Reply reply = Reply::text("body");
    reply.status_line = row.status_line;
    source_.on("/s", reply);
    std::shared_ptr<UpstreamResponse> response;
    // Statuses 200 to 299 come back from `open` itself. The others arrive as an HttpStatusError
    // that carries the response, so the two groups need different ways to get hold of it; the
    // checks afterwards are shared.
    if (row.status >= 200 && row.status <= 299) {
      response = client_.open(get(source_.url("/s")), PATIENT);
    } else {
      response = status_error(client_, get(source_.url("/s")));
      ASSERT_TRUE(response);
    }
    EXPECT_EQ(response->status(), row.status);
    EXPECT_EQ(response->reason(), row.reason);
    EXPECT_EQ(response->url(), source_.url("/s"));
    // An error status keeps its body unread for the caller.
    EXPECT_EQ(read_all(*response), "body");
    response->close();
  }
}

// Both interim heads travel in one send and the final head in the next. The Link header belongs to
// the 103 and must not show up among the headers of the 200.
TEST_F(UpstreamClientTest, InterimResponsesAreSkipped) {
  source_.on("/i", Script()
                       .send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n")
                       .send("HTTP/1.1 200 Done\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok")
                       .close());
  auto response = client_.open(get(source_.url("/i")), PATIENT);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->reason(), "Done");
  EXPECT_EQ(response->header("x-final"), "yes");
  EXPECT_EQ(response->header("Link"), "");
  EXPECT_EQ(read_all(*response), "ok");
}

// Names are matched without regard to case, and of several equal headers the first one is
// returned: "one" for X-Dup and a=1 for Set-Cookie.
TEST_F(UpstreamClientTest, HeadersByNameFirstOccurrence) {
  source_.on("/h", Reply::text("x")
                       .header("X-Dup", "one")
                       .header("x-dup", "two")
                       .header("Set-Cookie", "a=1")
                       .header("Set-Cookie", "b=2"));
  auto response = client_.open(get(source_.url("/h")), PATIENT);
  EXPECT_EQ(response->header("X-Dup"), "one");
  EXPECT_EQ(response->header("X-DUP"), "one");
  EXPECT_EQ(response->header("set-cookie"), "a=1");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  EXPECT_EQ(response->header("Content-Length"), "1");
  EXPECT_EQ(response->header("X-Missing"), "");
}

TEST_F(UpstreamClientTest, BodiesChunkedRemovedCodingsKept) {
  std::string plain;
  // The lines add up to 18890 bytes, so with pieces of 1000 bytes the uncoded body reaches the
  // client in 19 parts.
  for (int i = 0; i < 2000; ++i) plain += "line " + std::to_string(i) + "\n";
  struct Row {
    const char* name;
    Coding coding;
    bool chunked;
    // No row sets both `chunked` and `length`. With neither, the body has no announced end and
    // finishes when the source closes the connection.
    bool length;
    std::string expected;
    const char* encoding;
  };
  // Chunked framing belongs to the transfer and is taken off; gzip and deflate belong to the
  // content and are left as they are. For coded rows the expected bytes are therefore the
  // compressed ones, and Content-Encoding must still be there to tell the reader how to decode
  // them.
  const Row rows[] = {
      {"identity", Coding::Identity, false, true, plain, ""},
      {"chunked", Coding::Identity, true, false, plain, ""},
      {"close-delimited", Coding::Identity, false, false, plain, ""},
      {"gzip", Coding::Gzip, false, true, test::gzip_bytes(plain), "gzip"},
      {"gzip chunked", Coding::Gzip, true, false, test::gzip_bytes(plain), "gzip"},
      {"deflate", Coding::Deflate, false, true, test::zlib_bytes(plain), "deflate"},
      {"gzip members", Coding::GzipMembers, true, false, test::gzip_members_bytes(plain), "gzip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply = Reply::text(plain);
    reply.coding = row.coding;
    reply.chunked = row.chunked;
    reply.length = row.length;
    reply.trickle_bytes = 1000;  // several chunks
    source_.on("/b", reply);
    auto response = client_.open(get(source_.url("/b")), PATIENT);
    EXPECT_EQ(response->header("Content-Encoding"), row.encoding);
    EXPECT_EQ(read_all(*response), row.expected);
    EXPECT_EQ(response->read_some(), "");  // the end stays the end
  }
}

TEST_F(UpstreamClientTest, LargeBodyThroughSmallReadsArrivesIntact) {
  std::string plain(3 << 20, '\0');
  // The content changes along its length, so a lost, repeated or swapped part would show in the
  // comparison, which a body of one repeated byte would not reveal.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) >> 5);
  Reply reply;
  reply.body = plain;
  reply.chunked = true;
  reply.trickle_bytes = 100000;
  source_.on("/big", reply);
  auto response = client_.open(get(source_.url("/big")), PATIENT);
  std::string body;
  std::size_t largest = 0;
  for (int i = 0; i < 1000000; ++i) {
    // Alternates between a full CHUNK and 1000 bytes, so that reads end at places unrelated to the
    // source's pieces of 100000 bytes and leftovers have to be carried from one read to the next.
    const std::string part = response->read_some(i % 2 ? 1000 : CHUNK);
    if (part.empty()) break;
    largest = std::max(largest, part.size());
    body += part;
  }
  EXPECT_LE(largest, CHUNK);
  // Compared as a plain truth value so that a mismatch prints the size and not two bodies of 3
  // MiB.
  EXPECT_TRUE(body == plain) << "body differs; size " << body.size();
}

// The source must see Host first and then the caller's headers in the caller's order, with nothing
// added. The query's %20 and the raw space in Referer must arrive unaltered.
TEST_F(UpstreamClientTest, SendsExactlyTheRequestHeaders) {
  source_.on("/r", Reply::text("ok"));
  auto response = client_.open(get(source_.url("/r?x=1&y=%20"), {{"User-Agent", "VLC/3.0.21 LibVLC/3.0.21"},
                                                                   {"Accept", "*/*"},
                                                                   {"Connection", "close"},
                                                                   {"Referer", "http://ref.example/a b"},
                                                                   {"Range", ""}}),
                               PATIENT);
  read_all(*response);
  ASSERT_EQ(source_.request_count(), 1u);
  const auto request = source_.requests()[0];
  EXPECT_EQ(request.request_line, "GET /r?x=1&y=%20 HTTP/1.1");
  EXPECT_EQ(request.header_names(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection", "Referer", "Range"}));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(source_.port()));
  EXPECT_EQ(request.header("User-Agent"), "VLC/3.0.21 LibVLC/3.0.21");
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header("Referer"), "http://ref.example/a b");
  // An empty value is still a header to send. libcurl reads a plain "Range:" line as an order to
  // leave the header out, so an empty one has to be passed to it in its special form with a
  // semicolon.
  EXPECT_TRUE(request.has_header("Range"));
  EXPECT_EQ(request.header("Range"), "");
}

TEST_F(UpstreamClientTest, AddsNoAcceptOrAcceptEncodingOfItsOwn) {
  source_.on("/r", Reply::text("ok"));
  read_all(*client_.open(get(source_.url("/r"), {{"User-Agent", "t"}}), PATIENT));
  ASSERT_EQ(source_.request_count(), 1u);
  EXPECT_EQ(source_.requests()[0].header_names(), (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(UpstreamClientTest, HeadAndPost) {
  source_.on("/head", Reply::text("a body that HEAD never sees"));
  UpstreamRequest head = get(source_.url("/head"));
  head.method = "HEAD";
  auto response = client_.open(head, PATIENT);
  EXPECT_EQ(response->status(), 200);
  // The announced 27 is the length of the text a GET would have received. The read after it must
  // report the end at once and not wait for those 27 bytes.
  EXPECT_EQ(response->header("Content-Length"), "27");
  EXPECT_EQ(response->read_some(), "");

  source_.on("/post", Reply::text("{\"ok\":true}", "application/json"));
  // Three sizes with different risks: an empty body must still announce a length of 0, a short one
  // must arrive byte for byte, and a large one must go out without waiting for the server's
  // consent.
  for (const std::string& body : {std::string(), std::string("{\"a\":1}"), std::string(200000, 'p')}) {
    UpstreamRequest post = get(source_.url("/post"), {{"User-Agent", "Tevke/1"}, {"Accept", "application/json"},
                                                       {"Content-Type", "application/json; charset=utf-8"}});
    post.method = "POST";
    post.body = body;
    EXPECT_EQ(read_all(*client_.open(post, PATIENT)), "{\"ok\":true}");
  }
  const auto posts = source_.requests_for("/post");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Content-Length"), "0");
  EXPECT_EQ(posts[1].body, "{\"a\":1}");
  EXPECT_EQ(posts[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(posts[2].body.size(), 200000u);
  // libcurl can add "Expect: 100-continue" to a large POST and then hold the body back until the
  // server answers, so its absence is checked on the body of 200000 bytes.
  EXPECT_FALSE(posts[2].has_header("Expect"));

  // Without a type of its own, a POST carries none.
  UpstreamRequest bare = get(source_.url("/post"));
  bare.method = "POST";
  bare.body = "x";
  read_all(*client_.open(bare, PATIENT));
  const auto last = source_.requests_for("/post").back();
  // libcurl labels a POST as form data when no Content-Type is given, and adds its own Accept.
  // Both defaults have to be switched off for a request that brings neither header.
  EXPECT_FALSE(last.has_header("Content-Type"));
  EXPECT_FALSE(last.has_header("Accept"));
}

TEST_F(UpstreamClientTest, RangeRequestGets206) {
  Reply reply = Reply::text("0123456789", "video/mp4");
  reply.ranges = true;
  source_.on("/v.mp4", reply);
  struct Row {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  // The body has ten bytes, numbered 0 to 9. "bytes=7-" runs from 7 to the end and "bytes=-3" asks
  // for the last three, so both give 789 and the same Content-Range.
  const Row rows[] = {
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
  };
  for (const auto& row : rows) {
    auto response = client_.open(get(source_.url("/v.mp4"), {{"Range", row.range}}), PATIENT);
    EXPECT_EQ(response->status(), row.status);
    EXPECT_EQ(response->header("Content-Range"), row.content_range);
    EXPECT_EQ(response->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(read_all(*response), row.body);
  }
  auto refused = status_error(client_, get(source_.url("/v.mp4"), {{"Range", "bytes=50-"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 416);
  EXPECT_EQ(refused->header("Content-Range"), "bytes */10");
}

// ---- reads as data arrives, ends and time-outs -----------------------------------

TEST_F(UpstreamClientTest, ReadReturnsWhatArrivedWithoutWaitingForMore) {
  // Shared between the test and the script's callback, so the gate exists for as long as either of
  // them holds it.
  auto gate = std::make_shared<Gate>();
  source_.on("/slow", Script()
                          .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst")
                          .call([gate] { gate->wait(); })
                          .send("later")
                          .close());
  auto response = client_.open(get(source_.url("/slow")), PATIENT);
  // The source sends the rest only after this read has returned.
  EXPECT_EQ(response->read_some(), "first");
  // The first read asked for up to CHUNK bytes while five were there. Had it waited for the
  // announced ten, the gate would have stayed shut and the read would have run into the time-out.
  gate->open();
  EXPECT_EQ(read_all(*response), "later");
}

TEST_F(UpstreamClientTest, ChunkedTrickleReadPieceByPiece) {
  auto gates = std::make_shared<std::vector<Gate>>(3);
  Script script;
  script.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    // Sends a chunk of three bytes ("ab0", "ab1", "ab2") and then stops at that chunk's own gate,
    // which the test opens after it has read the chunk. Two chunks can therefore not merge into
    // one read.
    script.send("3\r\nab" + std::to_string(i) + "\r\n").call([gates, i] { (*gates)[i].wait(); });
  }
  script.send("0\r\n\r\n").close();
  source_.on("/radio", script);
  auto response = client_.open(get(source_.url("/radio")), PATIENT);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(response->read_some(), "ab" + std::to_string(i));
    (*gates)[i].open();
  }
  EXPECT_EQ(response->read_some(), "");
}

TEST_F(UpstreamClientTest, ATransferThatKeepsReceivingNeverTimesOut) {
  Reply reply;
  reply.body = std::string(24, 'r');
  reply.trickle_bytes = 2;
  reply.trickle_every = 60ms;  // 12 pieces: together far longer than the time-out
  source_.on("/steady", reply);
  auto response = client_.open(get(source_.url("/steady")), 0.3);
  EXPECT_EQ(read_all(*response), reply.body);
}

TEST_F(UpstreamClientTest, SilenceTimesOut) {
  // After the head: the read fails.
  source_.on("/quiet", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n").hang());
  // The head arrives, so the open succeeds within the same short time-out; the silence begins
  // afterwards and has to surface from the read as an exception, not as an empty end of data.
  auto response = client_.open(get(source_.url("/quiet")), QUICK);
  try {
    response->read_some();
    FAIL() << "no time-out";
  } catch (const UpstreamError& e) {
    EXPECT_EQ(e.failure().cause, Cause::Timeout);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }

  // Before the head (the request is never even read): the open fails.
  FixtureSource mute;
  // Here the connection is accepted but no head ever comes, so the time-out has to cover the wait
  // for the response as well as the connect.
  mute.on_connect(Script().hang());
  const auto failure = open_failure(client_, get(mute.url("/")), QUICK);
  EXPECT_EQ(failure.cause, Cause::Timeout);
  EXPECT_NE(failure.description.find("timed out"), std::string::npos);
}

TEST_F(UpstreamClientTest, ConnectAttemptTimesOut) {
  // A listener that never accepts, with its queue filled: further SYNs go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one; getsockname below reads it back for
  // the fillers and for the address to open.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because connect would otherwise hold up the test itself once the queue is
    // full. The results are ignored: some attempts are meant to stay unfinished.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to take up the queue before the client tries its own
  // connection.
  std::this_thread::sleep_for(100ms);
  // The limit has to end the connect attempt itself, since the system would go on repeating an
  // unanswered SYN for far longer than 0.4 s.
  const auto failure = open_failure(client_, get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), 0.4);
  EXPECT_EQ(failure.cause, Cause::Timeout) << failure.description;
  EXPECT_NE(failure.description.find("timed out"), std::string::npos) << failure.description;
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

// An orderly close counts as the end of the body even when the framing promised more, be it a
// longer announced length or a missing last chunk. The reader gets the ten bytes and no exception.
// A reset is treated differently: that one is a failure.
TEST_F(UpstreamClientTest, BodyCutShortEndsWithWhatArrived) {
  Reply short_length = Reply::text("0123456789");
  short_length.missing_bytes = 90;
  source_.on("/length", short_length);
  Reply no_last_chunk = Reply::text("0123456789");
  no_last_chunk.chunked = true;
  no_last_chunk.drop_last_chunk = true;
  source_.on("/chunked", no_last_chunk);
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    auto response = client_.open(get(source_.url(path)), PATIENT);
    EXPECT_EQ(read_all(*response), "0123456789");
  }
}

TEST_F(UpstreamClientTest, BodiesThatCameWithTheHeadAndAfterIt) {
  // The head and the first part of the body in one send, the rest in a second: whatever
  // came along with the head (also more than one receive's worth, which curl holds back
  // while the transfer waits for the reader) comes before the rest, nothing twice,
  // nothing past an announced length.
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  struct Framing {
    const char* name;
    bool length;
    std::string after;  // sent after the body, before the close
  };
  // Extra bytes are tried only with an announced length. In a body that ends with the connection
  // they would be part of the body.
  const Framing framings[] = {
      {"length", true, ""}, {"length, then bytes past it", true, "JUNK JUNK"}, {"close-delimited", false, ""}};
  int n = 0;
  // 16383 and 16385 lie on either side of 16384, libcurl's default receive buffer size. The small
  // sizes include an empty body and one byte, and the large ones need several receives.
  for (const std::size_t size : {0u, 1u, 100u, 16383u, 16385u, 70000u, 300000u}) {
    // None, half or all of the body goes out with the head. For 16383 bytes the half is 8191; for
    // one byte it is 0, the same split as "none".
    for (const std::size_t with_head : {std::size_t{0}, size / 2, size}) {
      for (const auto& framing : framings) {
        // Reads of seven bytes cross the border between the held-back part and the rest at odd
        // places, while reads of CHUNK can take a part whole.
        for (const std::size_t read_size : {std::size_t{7}, CHUNK}) {
          SCOPED_TRACE(std::string(framing.name) + ", " + std::to_string(size) + " bytes, " +
                       std::to_string(with_head) + " with the head, reads of " + std::to_string(read_size));
          const std::string body = bytes.substr(0, size);
          // A new path for each of the 126 combinations, so that no run is answered by a script
          // registered for another.
          const std::string path = "/split" + std::to_string(n++);
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n";
          if (framing.length) head += "Content-Length: " + std::to_string(size) + "\r\n";
          source_.on(path, Script()
                               .send(head + "\r\n" + body.substr(0, with_head))
                               .sleep(20ms)
                               .send(body.substr(with_head) + framing.after)
                               .close());
          auto response = client_.open(get(source_.url(path)), PATIENT);
          const std::string got = read_all(*response, read_size);
          EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << size;
          EXPECT_EQ(response->read_some(), "");  // the end stays the end
        }
      }
    }
  }
}

TEST_F(UpstreamClientTest, WhatHasArrivedAndWaitsToBeRead) {
  // The body sits partly with the response (what came with the head) and partly in its
  // socket (what came after); `waiting` counts both, and never bytes past an announced
  // length. Read through a pipe, as the relay does, while the source keeps its
  // connection open.
  auto pipe = KernelPipe::open();
  if (!pipe) GTEST_SKIP() << "no kernel pipes on this system";
  struct Row {
    const char* name;
    std::size_t size;
    bool length;
    std::string after;  // sent right after the body
  };
  const Row rows[] = {
      {"small, length", 10, true, ""},
      {"small, length, then bytes past it", 10, true, std::string(3000, 'J')},
      {"small, close-delimited", 10, false, ""},
      {"several receives, length", 60000, true, ""},
      {"several receives, length, then bytes past it", 60000, true, std::string(3000, 'J')},
      {"several receives, close-delimited", 60000, false, ""},
  };
  // Polls for up to five seconds and returns the last value either way, so that the comparison at
  // the call shows the real number when the bytes never arrive.
  const auto settled = [](UpstreamResponse& response, std::size_t expected) {
    // The bytes were sent in one write but may still be on their way.
    for (int i = 0; i < 500 && response.waiting() < expected; ++i) std::this_thread::sleep_for(10ms);
    return response.waiting();
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body(row.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n";
    if (row.length) head += "Content-Length: " + std::to_string(row.size) + "\r\n";
    const std::string path = "/waiting" + std::to_string(n++);
    // Half of the body goes with the head: 5 of 10 bytes, or 30000 of 60000. That puts something
    // in both places that `waiting` has to add up.
    const std::size_t with_head = row.size / 2;
    source_.on(path, Script()
                         .send(head + "\r\n" + body.substr(0, with_head))
                         .sleep(50ms)
                         .send(body.substr(with_head) + row.after)
                         .hang());
    auto response = client_.open(get(source_.url(path)), PATIENT);

    std::string got;
    // Moves up to `want` bytes into the pipe and drains them at once, so the pipe is empty before
    // the next move. An empty optional means the body could not go through the pipe. The result is
    // true only when bytes were moved, which lets it steer the loop below.
    const auto read_piece = [&](std::size_t want) {
      const std::optional<std::size_t> moved = response->read_into(*pipe, want);
      if (!moved) return false;
      std::string piece(*moved, '\0');
      EXPECT_EQ(::read(pipe->read_end(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      got += piece;
      return *moved > 0;
    };
    ASSERT_TRUE(read_piece(5)) << "the body did not go through the pipe";
    // Uses the size actually read, since a read may move fewer bytes than asked. In the small rows
    // a full first read leaves 10 - 5 = 5; the 3000 extra bytes must not be counted even when they
    // already sit in the socket.
    EXPECT_EQ(settled(*response, row.size - got.size()), row.size - got.size());
    // The size is tested first because the source keeps its connection open: in the
    // close-delimited rows one more read would find no end and would wait until the time-out.
    while (got.size() < row.size && read_piece(CHUNK)) {
    }
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << row.size;
    EXPECT_EQ(response->waiting(), 0u);
    response->cut();
    EXPECT_EQ(response->waiting(), 0u);
  }
}

TEST_F(UpstreamClientTest, AResetAfterBodyBytesIsAFailureAfterThem) {
  // Whatever the framing: a reset is no end of the body, and the bytes before it still
  // come first.
  const std::string ten = "0123456789";
  // Each framing still expects more when the reset comes: 90 bytes of an announced 100, the close
  // that would end an unframed body, or a further chunk. The "a" is the chunk's length in
  // hexadecimal, ten.
  const std::vector<std::pair<std::string, std::string>> framings = {
      {"Content-Length: 100\r\n", ten}, {"", ten}, {"Transfer-Encoding: chunked\r\n", "a\r\n" + ten + "\r\n"}};
  int n = 0;
  for (const auto& [header, body] : framings) {
    SCOPED_TRACE(header + body);
    const std::string path = "/reset" + std::to_string(n++);
    // The pause lets the ten bytes reach the client first, because a reset can discard data that
    // has not been read yet.
    source_.on(path, Script().send("HTTP/1.1 200 OK\r\n" + header + "\r\n" + body).sleep(100ms).reset());
    auto response = client_.open(get(source_.url(path)), PATIENT);
    std::string got;
    try {
      // An empty piece would mean a normal end, so leaving the loop that way is the failing case;
      // the expected way out is the exception.
      for (std::string piece = response->read_some(); !piece.empty(); piece = response->read_some()) got += piece;
      ADD_FAILURE() << "the reset read as the end of the body";
    } catch (const UpstreamError& e) {
      EXPECT_EQ(e.failure().cause, UpstreamFailure::Cause::Curl);
      EXPECT_EQ(e.failure().curl_code, CURLE_RECV_ERROR);
      EXPECT_EQ(e.failure().os_errno, ECONNRESET);
    }
    // Checked after the handler, so the bytes delivered before the failure are compared whichever
    // way the loop ended.
    EXPECT_EQ(got, ten);
  }
}

// ---- failures before a response ---------------------------------------------------

TEST_F(UpstreamClientTest, FailuresBeforeAResponse) {
  struct Row {
    const char* name;
    Script on_connect;
    std::vector<int> curl_codes;  // any of these
    int os_errno;                 // 0: not checked
  };
  // What curl says about replies that are not HTTP: code 1 ("Received HTTP/0.9 when
  // not allowed", "Unsupported HTTP version in response") or 8 (a weird reply).
  const std::vector<int> not_http = {CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY};
  const Row rows[] = {
      {"closed before any byte", Script().close(), {CURLE_GOT_NOTHING}, 0},
      // A reset that lands before curl has checked its connection is a failed connect
      // (code 7) with the same ECONNRESET: on a busy machine either can come first.
      {"reset before any byte", Script().reset(), {CURLE_RECV_ERROR, CURLE_COULDNT_CONNECT}, ECONNRESET},
      {"greeting of another protocol", Script().send("SSH-2.0-OpenSSH_9.2p1\r\n").close(), not_http, 0},
      {"short greeting", Script().send("hi\n").close(), not_http, 0},
      {"status not a number", Script().send("HTTP/1.1 abc nonsense\r\n\r\n").close(), not_http, 0},
      {"status of two digits", Script().send("HTTP/1.1 99 Low\r\n\r\n").close(), not_http, 0},
      {"status of four digits", Script().send("HTTP/1.1 2000 Long\r\n\r\n").close(), not_http, 0},
      {"unknown version", Script().send("HTTP/3.7 200 OK\r\n\r\n").close(), not_http, 0},
      // SHOUTcast's "ICY 200 OK" is HTTP/1.0 200; any other ICY status is not HTTP
      {"ICY status other than 200", Script().send("ICY 401 Unauthorized\r\n\r\n").close(), not_http, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A source of its own for each row, since `on_connect` sets what happens to a connection
    // before any request or path is known.
    FixtureSource source;
    source.on_connect(row.on_connect);
    const auto failure = open_failure(client_, get(source.url("/")), PATIENT);
    EXPECT_EQ(failure.cause, Cause::Curl);
    // Membership instead of equality, because several rows accept more than one curl code for the
    // same event.
    EXPECT_NE(std::find(row.curl_codes.begin(), row.curl_codes.end(), failure.curl_code), row.curl_codes.end())
        << failure.curl_code << " " << failure.description;
    if (row.os_errno) {
      EXPECT_EQ(failure.os_errno, row.os_errno);
    }
    EXPECT_FALSE(failure.description.empty());
  }

  // Nothing listens on this port, so the system answers the connect with a refusal, and its errno
  // has to reach the caller next to curl's code.
  const auto refused = open_failure(client_, get("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"), PATIENT);
  EXPECT_EQ(refused.cause, Cause::Curl);
  EXPECT_EQ(refused.curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused.os_errno, ECONNREFUSED);

  // The port is not a number, so the address fails to parse and no connection is attempted.
  const auto bad_port = open_failure(client_, get("http://127.0.0.1:port/"), PATIENT);
  EXPECT_EQ(bad_port.curl_code, CURLE_URL_MALFORMAT);
}

// ---- redirects --------------------------------------------------------------------

TEST_F(UpstreamClientTest, RedirectsFollowedHopByHop) {
  source_.on("/a/start", Reply::redirect(301, "../b/next?x=1"));
  source_.on("/b/next", Reply::redirect(302, "/c/then"));
  source_.on("/c/then", Reply::redirect(303, source_.url("/d/more")));
  source_.on("/d/more", Reply::redirect(307, "final"));
  source_.on("/d/final", Reply::redirect(308, "//127.0.0.1:" + std::to_string(source_.port()) + "/end"));
  source_.on("/end", Reply::text("arrived"));
  std::vector<std::string> consulted;
  ClientOptions options;
  // Asked about each target after it has been resolved to a full address and before it is
  // contacted; false lets the hop go ahead. The first address is not passed to it, so five
  // redirects give five entries.
  options.redirect_refused = [&](std::string_view target, const relay::RequestOptions&) {
    consulted.emplace_back(target);
    return false;
  };
  UpstreamClient client(options);
  auto response = client.open(get(source_.url("/a/start")), PATIENT);
  EXPECT_EQ(response->status(), 200);
  // The response reports the address it finally came from, not the one that was requested.
  EXPECT_EQ(response->url(), source_.url("/end"));
  EXPECT_EQ(read_all(*response), "arrived");
  EXPECT_EQ(consulted, (std::vector<std::string>{source_.url("/b/next?x=1"), source_.url("/c/then"),
                                                 source_.url("/d/more"), source_.url("/d/final"),
                                                 source_.url("/end")}));
}

TEST_F(UpstreamClientTest, RedirectKeepsMethodAndHeaders) {
  FixtureSource target;
  target.on("/t", Reply::text("target body"));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", "Agent/1"}, {"Accept", "*/*"}, {"Referer", "http://r.example/"},
      {"Origin", "http://o.example"}, {"Range", "bytes=0-"}};
  // Browsers often turn a 303, or a POST after 301 or 302, into a plain GET. Here GET and HEAD
  // both keep their method across all five codes, and the headers go along even though the target
  // is another origin with its own port.
  for (const int code : {301, 302, 303, 307, 308}) {
    source_.on("/go", Reply::redirect(code, target.url("/t")));
    for (const char* method : {"GET", "HEAD"}) {
      UpstreamRequest request = get(source_.url("/go"), headers);
      request.method = method;
      auto response = client_.open(request, PATIENT);
      EXPECT_EQ(response->url(), target.url("/t"));
      read_all(*response);
    }
  }
  const auto requests = target.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // For each code GET runs before HEAD, so even positions hold GET and odd ones HEAD; five codes
    // times two methods give the ten requests.
    EXPECT_EQ(requests[i].method, i % 2 ? "HEAD" : "GET");
    for (const auto& [name, value] : headers) EXPECT_EQ(requests[i].header(name), value) << name;
  }
}

TEST_F(UpstreamClientTest, RedirectsDeliveredAsStatusErrors) {
  source_.on("/loop", Reply::redirect(302, "/loop"));
  source_.on("/nowhere", Reply::redirect(302, ""));
  source_.on("/ftp", Reply::redirect(301, "ftp://127.0.0.1/file"));
  source_.on("/once", Reply::redirect(301, "/end"));
  source_.on("/end", Reply::text("end"));

  ClientOptions bounded;
  bounded.max_redirects = 3;
  // The client is a temporary that is gone after this statement. The response has to stand on its
  // own, because its body is read below.
  auto loop = status_error(UpstreamClient(bounded), get(source_.url("/loop")));
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->status(), 302);
  EXPECT_EQ(loop->reason(), "Redirect");
  EXPECT_EQ(read_all(*loop), "moved");
  EXPECT_EQ(source_.requests_for("/loop").size(), 4u);  // the first and three hops

  // An empty Location and a scheme that is not followed leave nothing to go to, so the redirect
  // itself is handed to the caller: 302 for the first path and 301 for the second.
  for (const char* path : {"/nowhere", "/ftp"}) {
    auto response = status_error(client_, get(source_.url(path)));
    ASSERT_TRUE(response);
    EXPECT_GE(response->status(), 301);
  }

  ClientOptions still;
  still.follow_redirects = false;
  auto kept = status_error(UpstreamClient(still), get(source_.url("/once")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status(), 301);
  EXPECT_EQ(kept->header("Location"), "/end");

  // A POST is never redirected.
  UpstreamRequest post = get(source_.url("/once"));
  post.method = "POST";
  post.body = "x";
  auto posted = status_error(client_, post);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status(), 301);
  // Covers both cases above, the client that does not follow and the POST: neither of them may
  // have requested the target.
  EXPECT_TRUE(source_.requests_for("/end").empty());
}

TEST_F(UpstreamClientTest, RefusedRedirectNeverContactsTheTarget) {
  FixtureSource target;
  target.on("/settings", Reply::text("must not be reached"));
  source_.on("/evil", Reply::redirect(302, target.url("/settings")));
  ClientOptions options;
  options.redirect_refused = [&](std::string_view url, const relay::RequestOptions&) { return url == target.url("/settings"); };
  const auto failure = open_failure(UpstreamClient(options), get(source_.url("/evil")), PATIENT);
  EXPECT_EQ(failure.cause, Cause::SelfRedirect);
  // Compared word for word, so a change to this message in the client needs the same change here.
  EXPECT_EQ(failure.description, "Tevke'nin kendi adresine yönlendirme");
  // Stricter than counting requests: a connection opened and dropped before sending anything would
  // also show up here.
  EXPECT_EQ(target.accepted_connections(), 0);
  EXPECT_EQ(target.request_count(), 0u);
}

// ---- cut and close ------------------------------------------------------------------

TEST_F(UpstreamClientTest, CutWakesABlockedReader) {
  source_.on("/live", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhello").hang());
  // The time-out of 30 seconds is much longer than the waits below, so a reader that wakes within
  // ten seconds was woken by the cut and not by the time-out.
  auto response = client_.open(get(source_.url("/live")), 30);
  EXPECT_EQ(response->read_some(), "hello");
  // The lambda holds its own reference, which keeps the response alive for the reading thread
  // whatever the test does with its copy.
  auto blocked = std::async(std::launch::async, [response] { return response->read_some(); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // really blocked
  std::thread cutter([response] { response->cut(); });
  cutter.join();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // A cut reads as a plain end of data, not as an exception, so the reading side can leave its
  // loop in the normal way.
  EXPECT_EQ(blocked.get(), "");  // the end of data
  EXPECT_EQ(response->read_some(), "");
  response->cut();  // a second cut changes nothing
  // The source sees its connection closed.
  EXPECT_TRUE(source_.wait_open_connections(0));
  response->close();
  EXPECT_EQ(response->read_some(), "");
}

TEST_F(UpstreamClientTest, CutWhileNobodyReadsAndCloseAfterward) {
  Reply endless;
  endless.body = std::string(1 << 20, 'z');
  endless.hang_after = true;
  source_.on("/paused", endless);
  auto response = client_.open(get(source_.url("/paused")), PATIENT);
  // Takes 100 bytes of 1 MiB, so there is more data buffered or on its way when the cut comes.
  EXPECT_FALSE(response->read_some(100).empty());
  response->cut();
  EXPECT_EQ(response->read_some(), "");  // buffered bytes are not handed out after a cut
  EXPECT_TRUE(source_.wait_open_connections(0));
  response->close();
  // Closing again, here after a cut as well, must have no further effect.
  response->close();
}

TEST_F(UpstreamClientTest, CutFromAnotherThreadOwningTheLastReference) {
  source_.on("/live", Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n").hang());
  // Repeated because the cut races with the reads, and a single round would exercise just one of
  // the possible orders.
  for (int i = 0; i < 20; ++i) {
    auto response = client_.open(get(source_.url("/live")), 30);
    std::thread cutter([keep = response] { keep->cut(); });
    std::string got;
    for (int reads = 0; reads < 10; ++reads) {
      const std::string part = response->read_some();
      if (part.empty()) break;
      got += part;
    }
    // Both results are right: nothing when the cut came before the first read, "ab" when it came
    // after.
    EXPECT_TRUE(got.empty() || got == "ab");
    response->close();
    response.reset();  // the cutter may hold the last reference now
    cutter.join();
  }
  EXPECT_TRUE(source_.wait_open_connections(0));
}

TEST_F(UpstreamClientTest, ClosingReleasesTheConnection) {
  Reply endless;
  endless.body = std::string(1 << 20, 'z');
  endless.hang_after = true;
  source_.on("/big", endless);
  auto response = client_.open(get(source_.url("/big")), PATIENT);
  response->read_some();
  response->close();
  EXPECT_EQ(response->read_some(), "");
  EXPECT_TRUE(source_.wait_open_connections(0));

  // Dropping the last reference without a close does the same.
  client_.open(get(source_.url("/big")), PATIENT)->read_some();
  EXPECT_TRUE(source_.wait_open_connections(0));
}

TEST_F(UpstreamClientTest, ResponsesReadConcurrently) {
  Reply reply;
  reply.body = std::string(200000, 'c');
  reply.chunked = true;
  reply.trickle_bytes = 7000;
  reply.trickle_every = 2ms;
  source_.on("/c", reply);
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 6; ++i) {
    // All six threads open through the same client, so `open` must be usable from several threads
    // at once. Each response is read by the thread that opened it. Capturing by reference works
    // because the futures are collected before the locals go away.
    readers.push_back(std::async(std::launch::async, [&] {
      auto response = client_.open(get(source_.url("/c")), PATIENT);
      return read_all(*response, 4096);
    }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), reply.body);
}

// ---- self-address protection and proxies -------------------------------------------

TEST_F(UpstreamClientTest, ConnectRefusedStopsTheConnection) {
  source_.on("/x", Reply::text("x"));
  std::vector<std::string> seen;
  ClientOptions options;
  // Called with the address that is about to be connected to. Returning true stops the attempt
  // before the socket connects, which is why the source counts no connection, and a single entry
  // shows that it was asked once.
  options.connect_refused = [&](const IpAddress& address, const relay::RequestOptions&) {
    seen.push_back(address.to_string());
    return address.is_loopback();
  };
  const auto failure = open_failure(UpstreamClient(options), get(source_.url("/x")), PATIENT);
  EXPECT_EQ(failure.cause, Cause::SelfAddress);
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(source_.accepted_connections(), 0);

  // The same address passes when the test lets it.
  options.connect_refused = [](const IpAddress&, const relay::RequestOptions&) { return false; };
  // A new client is built because the options are handed over at construction.
  EXPECT_EQ(read_all(*UpstreamClient(options).open(get(source_.url("/x")), PATIENT)), "x");
}

TEST_F(UpstreamClientTest, ProxyFromTheEnvironment) {
  // The proxy receives the absolute address as its request target.
  FixtureSource proxy;
  proxy.on("http://upstream.test/clip", Reply::text("via proxy"));
  // Set on top of the fixture's cleared variables. As a local it is destroyed before the fixture,
  // so the variable is first unset again and the machine's own value comes back last.
  EnvOverride env{{"http_proxy", proxy.origin().c_str()}};

  // The proxy does the connecting, so the address test is not asked about it.
  ClientOptions options;
  // Refuses every address, so a successful open proves that the check was not consulted for the
  // connection to the proxy. The same options serve again below to show that it is consulted once
  // no_proxy makes the connection direct.
  options.connect_refused = [](const IpAddress&, const relay::RequestOptions&) { return true; };
  auto response = UpstreamClient(options).open(get("http://upstream.test/clip", {{"User-Agent", "p"}}), PATIENT);
  EXPECT_EQ(read_all(*response), "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].request_line, "GET http://upstream.test/clip HTTP/1.1");

  // Without proxy use the same environment changes nothing: straight to the source.
  source_.on("/direct", Reply::text("direct"));
  ClientOptions direct;
  direct.use_proxy = false;
  EXPECT_EQ(read_all(*UpstreamClient(direct).open(get(source_.url("/direct")), PATIENT)), "direct");
  {
    // Exempted by no_proxy: direct again, and the address test applies.
    EnvOverride exempt{{"no_proxy", "127.0.0.1"}};
    EXPECT_EQ(read_all(*client_.open(get(source_.url("/direct")), PATIENT)), "direct");
    EXPECT_EQ(open_failure(UpstreamClient(options), get(source_.url("/direct")), PATIENT).cause,
              Cause::SelfAddress);
  }
  EXPECT_EQ(proxy.request_count(), 1u);
  // Two of the three opens for this path reached the source; the refused one stopped before it
  // connected.
  EXPECT_EQ(source_.requests_for("/direct").size(), 2u);
}

// ---- TLS ---------------------------------------------------------------------------

TEST_F(UpstreamClientTest, TlsVerificationAndInsecureMode) {
  FixtureSource tls(FixtureSource::Transport::Tls);
  Reply reply = Reply::text("secret");
  reply.chunked = true;
  tls.on("/s", reply);
  // Tried with an address and with a name, since a certificate is also checked against the host.
  // Both must fail by default and both must work in insecure mode.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string url = "https://" + std::string(host) + ":" + std::to_string(tls.port()) + "/s";
    const auto failure = open_failure(client_, get(url), PATIENT);
    EXPECT_EQ(failure.cause, Cause::Curl);
    EXPECT_EQ(failure.curl_code, CURLE_PEER_FAILED_VERIFICATION) << failure.description;
    EXPECT_NE(failure.description.find("certificate"), std::string::npos) << failure.description;

    ClientOptions insecure;
    insecure.insecure = true;
    auto response = UpstreamClient(insecure).open(get(url), PATIENT);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(read_all(*response), "secret");
  }
  // One request per host, from the insecure client. The verifying client gave up during the
  // handshake and so never sent its request.
  EXPECT_EQ(tls.request_count(), 2u);
}

TEST_F(UpstreamClientTest, TlsRedirectAndCut) {
  FixtureSource tls(FixtureSource::Transport::Tls);
  tls.on("/from", Reply::redirect(302, "/to"));
  tls.on("/to", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsecure").hang());
  ClientOptions insecure;
  insecure.insecure = true;
  auto response = UpstreamClient(insecure).open(get(tls.url("/from")), 30);
  EXPECT_EQ(response->url(), tls.url("/to"));
  EXPECT_EQ(response->read_some(), "secure");
  auto blocked = std::async(std::launch::async, [response] { return response->read_some(); });
  // Gives the reader time to block inside the TLS read. Should the cut come first, the read still
  // has to return an empty piece, so the checks hold in either order.
  std::this_thread::sleep_for(50ms);
  response->cut();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "");
  EXPECT_TRUE(tls.wait_open_connections(0));
}

}  // namespace
}  // namespace tevke::relay
