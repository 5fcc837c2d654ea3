// The LAN pairing listener through real sockets: Host rules, admission, connection slots,
// time-outs, the pairing page, info and push with their refusals, and closing on expiry.
#include "tevke/common/json.h"
#include "tevke/common/paths.h"
#include "tevke/common/version.h"
#include "tevke/http/guards.h"
#include "tevke/pairing/lan_server.h"
#include "tevke/pairing/pair_hub.h"

#include "support/http_client.h"
#include "support/netns.h"
#include "support/pair_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tevke;
using namespace tevke::pairing;
using tevke::test::RawReply;
using tevke::test::TestClock;

namespace {

// The listener's own text for a session that ended while a connection was open. It is shorter than
// the hub's message for a check without a session.
const std::string MSG_EXPIRED_SHORT = "Eşleştirme süresi doldu.";
const std::string MSG_BAD_SIZE = "Gönderilen veri çok büyük ya da boş.";
const std::string MSG_BAD_DATA = "Veri anlaşılamadı.";
const std::string MSG_BAD_LINK = "Bu eşleştirme bağlantısı geçersiz ya da eski. Ekrandaki yeni QR kodunu okut.";
// Contains letters that take two bytes in UTF-8, so a Content-Length counted in characters would
// not match PAGE.size().
const std::string PAGE = "<!doctype html><title>Eşleştir</title><p>Kodu gir</p>\n";

std::string wrong_code_message(int left) { return "Kod yanlış. Kalan deneme: " + std::to_string(left); }

std::filesystem::path web_dir() {
  // The process id keeps test programs running at the same time out of each other's folder. The
  // static makes later calls return the same path.
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvk_pair_web_" + std::to_string(::getpid()));
  return dir;
}

// Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
// statement, so the next request already sees the new content.
void write_page(const std::string& text) { std::ofstream(web_dir() / "pair.html", std::ios::binary) << text; }

// The web folder of these tests: a folder of their own holding only pair.html.
class WebRoot : public ::testing::Environment {
 public:
  // The folder has to exist before the page is written, because an output stream does not create
  // directories.
  void SetUp() override {
    std::filesystem::create_directories(web_dir());
    write_page(PAGE);
    set_web_root(web_dir());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot turn a finished run into a
    // failure.
    std::filesystem::remove_all(web_dir(), ec);
  }
};
// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it, so nothing here does.
const auto* const web_root_env = ::testing::AddGlobalTestEnvironment(new WebRoot);

// head_lines must end with a line break, since the length header follows directly and this
// function adds the blank line that ends the head. The length is counted in bytes, as HTTP
// requires.
std::string with_body_length(const std::string& head_lines, const std::string& body) {
  return head_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Json json_of(const RawReply& r) { return Json::parse(r.body); }

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  // Keeps the order in which the members were added, so comparing the result also checks their
  // order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A code that differs from `code` in every digit.
std::string other_code(const std::string& code) {
  std::string out = code;
  // Each digit moves up by one and 9 wraps to 0, so "190934" becomes "201045": still six digits,
  // and never the code itself.
  for (char& c : out) c = c == '9' ? '0' : static_cast<char>(c + 1);
  return out;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return. Otherwise SIGPIPE
    // would end the whole test program, and several tests here expect the listener to close first.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    // Gives up quietly, because the tests judge the outcome by what they read back. A short send
    // is handled by moving the offset on.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// SetUp opens a hub with a running session, and the helpers send raw requests to its port. Tests
// that need other options call open() again. This replaces hub, session and port together, so
// code() and token() always belong to the current hub.
class ListenerTest : public ::testing::Test {
 protected:
  TestClock clock;
  std::unique_ptr<PairHub> hub;
  Json session;
  int port = 0;

  // A hub with a running session; `tweak` adjusts the options first.
  void open(const std::function<void(PairHubOptions&)>& tweak = {}) {
    PairHubOptions o = test::test_hub_options(clock);
    if (tweak) tweak(o);
    hub = std::make_unique<PairHub>(o);
    session = hub->start("Salon", "tv", "{\"kanallar\":[\"TRT 1\"]}");
    // A failed ASSERT only leaves open(), not the test that called it.
    ASSERT_EQ(session["ok"], true) << session.dump();
    port = session["port"].get<int>();
  }
  void SetUp() override { open(); }

  std::string code() const { return session["code"]; }
  std::string token() const { return session["token"]; }

  RawReply exchange(const std::string& request) { return test::raw_exchange("127.0.0.1", port, request); }
  RawReply get(const std::string& target, const std::string& host_line = "Host: 127.0.0.1") {
    // An empty host_line leaves the Host header out altogether, which is a case of its own in the
    // Host table. The request is HTTP/1.0, so the reply ends when the connection closes.
    return exchange("GET " + target + " HTTP/1.0\r\n" + (host_line.empty() ? "" : host_line + "\r\n") + "\r\n");
  }
  // The query is passed with its leading "?", or empty for none.
  RawReply push(const std::string& query, const std::string& body) {
    return exchange(with_body_length("POST /pair/push" + query + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) + "\r\nContent-Type: application/json\r\n",
                                     body));
  }
};

}  // namespace

TEST(PairListenerRules, HostIsIp) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20:28765", true}, {"192.168.1.20", true},  {"8.8.8.8", true},
      {"  10.0.0.1  ", true},       {"[::1]", true},         {"::1", true},
      {"fe80::1%eth0", true},       {"127.0.0.1:", true},    {"[192.168.1.20]:80", true},
      {"localhost:28765", false},   {"localhost", false},    {"tv.example.com", false},
      {"", false},                  {"[::1]:28765", false},  {"1.2.3.4:80:90", false},
      {"01.2.3.4", false},          {"256.1.1.1", false},    {":28765", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(http::host_is_ip(host), ok) << host;
}

TEST(PairListenerRules, ClientAdmissible) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.9.8.7", true},   {"10.1.2.3", true},    {"172.16.0.9", true},
      {"192.168.1.50", true}, {"169.254.3.4", true}, {"100.64.1.1", false}, {"8.8.8.8", false},
      {"172.32.0.1", false},  {"::1", false},        {"", false},
  };
  for (const auto& [ip, ok] : cases) EXPECT_EQ(client_admissible(ip), ok) << ip;
}

// The body must be valid UTF-8 JSON whose outermost value is an object with a "tevke" member equal
// to the number 1. The spellings 1.0 and 1e0 are the same number, while true and "1" are other
// types. A nested member does not count, and text after the object makes the whole body invalid.
TEST(PairListenerRules, PushBodyAcceptable) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"tevke":1})", true},
      {R"({"tevke":1.0})", true},
      {R"({"tevke":1e0})", true},
      {" \n{\"tevke\": 1, \"kanallar\": [1, {\"tevke\": 0}], \"ad\": \"Çağrı\"}\n ", true},
      {R"({"tevke":2,"tevke":1})", true},  // the last of repeated members counts
      {R"({"tevke":1,"tevke":2})", false},
      {R"({"tevke":"1"})", false},
      {R"({"tevke":true})", false},
      {R"({"tevke":[1]})", false},
      {R"({"tevke":{"v":1}})", false},
      {R"({"tevke":null})", false},
      {R"({"tevke":-1})", false},
      {R"({"x":{"tevke":1}})", false},
      {R"({})", false},
      {R"([{"tevke":1}])", false},
      {R"(1)", false},
      {R"("tevke")", false},
      {R"({"tevke":1} x)", false},
      {R"({"tevke":1)", false},
      {"", false},
      {"\xEF\xBB\xBF{\"tevke\":1}", false},               // byte-order mark
      {"{\"tevke\":1,\"x\":\"\xFF\"}", false},            // not UTF-8
      {"{\"tevke\":1,\"x\":\"\xC0\xAF\"}", false},        // overlong form
      {"{\"tev\\u006be\":1}", true},                      // escapes in keys are decoded
  };
  for (const auto& [body, ok] : cases) EXPECT_EQ(push_body_acceptable(body), ok) << body;
}

// The rows are raw header lines, so they also cover a lower-case header name and a missing header.
TEST_F(ListenerTest, HostRules) {
  const std::string p = std::to_string(port);
  const std::pair<std::string, int> cases[] = {
      {"Host: 192.168.1.20:" + p, 200}, {"Host: 192.168.1.20", 200},  {"Host: 8.8.8.8", 200},
      {"Host: [::1]", 200},             {"Host: ::1", 200},           {"host: 127.0.0.1:" + p, 200},
      {"Host: localhost:" + p, 403},    {"Host: localhost", 403},     {"Host: tv.example.com", 403},
      {"", 403},                        {"Host: [::1]:" + p, 403},    {"Host: 192.168.1.20:80:90", 403},
  };
  for (const auto& [line, status] : cases) {
    const RawReply r = get("/pair/info", line);
    ASSERT_TRUE(r.ok) << line;
    EXPECT_EQ(r.status, status) << line;
    if (status == 403) {
      EXPECT_EQ(r.body, R"({"ok": false, "error": "forbidden"})") << line;
    }
  }
  // The Host rule comes before everything else, for the page and for pushes alike.
  EXPECT_EQ(get("/pair", "Host: localhost").status, 403);
  // The code is right and there is no Content-Length. A 403 instead of 413 shows that the Host
  // rule comes before the size check as well.
  const RawReply post = exchange("POST /pair/push?c=" + code() + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, R"({"ok": false, "error": "forbidden"})");
}

TEST_F(ListenerTest, InfoRecord) {
  const RawReply r = get("/pair/info");
  EXPECT_EQ(r.status, 200);
  // Header order is pinned along with the names, so a header that is added or moved shows up here.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test;
  // more text may follow the version.
  EXPECT_EQ(r.header("Server").rfind("Tevke/1.7.0", 0), 0u);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // The body is compared as text, which pins the space after each colon and comma as well as the
  // order of the members.
  EXPECT_EQ(r.body, R"({"ok": true, "app": "tevke", "name": "Salon", "kind": "tv", "expires": )" +
                        std::to_string(test::epoch_ms(test::PAIR_T0 + 600)) + "}");
  // A locked session still answers.
  for (int i = 0; i < 5; ++i) hub->check("", other_code(code()));
  // The lock stops pushes only, so another device can still find out whom it is talking to.
  EXPECT_EQ(get("/pair/info").status, 200);
}

TEST_F(ListenerTest, Page) {
  // Both paths give the page, and the query is not looked at: neither a token nor a meaningless
  // "?x" changes the answer.
  for (const std::string target : {"/", "/pair", "/pair?t=0123abcd", "/?x"}) {
    const RawReply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                        "X-Content-Type-Options", "Referrer-Policy"}));
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(PAGE.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.body, PAGE);
  }
  // Read afresh for every request.
  write_page("<p>yeni</p>");
  // The page changed while the listener was running, so a copy kept in memory would fail here.
  EXPECT_EQ(get("/pair").body, "<p>yeni</p>");
  // Missing: 404 with ok false alone; the other paths keep working.
  std::filesystem::remove(web_dir() / "pair.html");
  const RawReply gone = get("/pair");
  EXPECT_EQ(gone.status, 404);
  // There is no "error" member, unlike the refusals that carry a text for the user.
  EXPECT_EQ(gone.body, R"({"ok": false})");
  EXPECT_EQ(get("/pair/info").status, 200);
  std::filesystem::create_directory(web_dir() / "pair.html");  // a folder cannot be read as the page
  EXPECT_EQ(get("/pair").status, 404);
  std::filesystem::remove(web_dir() / "pair.html");
  // The folder is shared by all tests in this program, so the page has to be put back. The checks
  // above are EXPECTs, which lets this line run even after one of them has failed.
  write_page(PAGE);
}

TEST_F(ListenerTest, OtherPathsAndMethods) {
  // Paths must match exactly, including case and a trailing slash, and belong to one method, so
  // GET /pair/push is 404. Methods other than GET and POST are answered with 501 even on a known
  // path.
  const std::pair<std::string, int> cases[] = {
      {"GET /PAIR HTTP/1.0", 404},        {"GET /pair/ HTTP/1.0", 404},     {"GET /pair.html HTTP/1.0", 404},
      {"GET /index.html HTTP/1.0", 404},  {"GET /pair/push HTTP/1.0", 404}, {"POST /pair/info HTTP/1.0", 404},
      {"POST /pair/push/ HTTP/1.0", 404}, {"POST / HTTP/1.0", 404},         {"HEAD / HTTP/1.0", 501},
      {"HEAD /pair/info HTTP/1.0", 501},  {"PUT /pair/push HTTP/1.0", 501}, {"OPTIONS / HTTP/1.0", 501},
  };
  for (const auto& [line, status] : cases) {
    // The body is 11 bytes long, as announced, and would be a valid push. Only the request line
    // can therefore cause the refusal.
    const RawReply r = exchange(line + "\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n{\"tevke\":1}");
    EXPECT_EQ(r.status, status) << line;
    if (status == 404) {
      EXPECT_EQ(r.body, R"({"ok": false})") << line;
    }
  }
}

TEST_F(ListenerTest, PushByCodeAndByToken) {
  // The apostrophe, the non-ASCII letters and the final newline are there to show that the text is
  // stored without being parsed and written out again.
  const std::string body1 = "{\"tevke\": 1, \"ad\": \"Çağrı'nın telefonu\"}\n";
  const std::string spaced = code().substr(0, 3) + "+" + code().substr(3);  // "123 456" in form coding
  const RawReply r1 = push("?c=" + spaced, body1);
  EXPECT_EQ(r1.status, 200);
  // The snapshot comes back as a string with its quotes escaped, not as a nested object.
  EXPECT_EQ(r1.body, R"({"ok": true, "name": "Salon", "kind": "tv", "snapshot": "{\"kanallar\":[\"TRT 1\"]}"})");
  EXPECT_EQ(keys_of(json_of(r1)), (std::vector<std::string>{"ok", "name", "kind", "snapshot"}));
  const std::string body2 = R"({"tevke":1.0,"n":2})";
  // The code "000" could never match, but it is not looked at because a token is given, and no try
  // is lost.
  EXPECT_EQ(push("?t=" + token() + "&c=000", body2).status, 200);  // the token decides
  EXPECT_EQ(push("?t=&t=" + token(), body2).status, 200);          // empty values are dropped

  const Json p = hub->poll(std::nullopt);
  // All three pushes landed in one session: an accepted push does not end it.
  ASSERT_EQ(p["inbox"].size(), 3u);
  EXPECT_EQ(p["inbox"][0]["from"], "127.0.0.1");
  EXPECT_EQ(p["inbox"][0]["data"], body1);  // exactly as sent
  // The test clock stands still unless moved, so the item carries the starting time.
  EXPECT_EQ(p["inbox"][0]["at"].get<long long>(), test::epoch_ms(test::PAIR_T0));
  EXPECT_EQ(p["inbox"][1]["data"], body2);
}

TEST_F(ListenerTest, CheckRefusalsReachThePusher) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  std::string bad_token = token();
  // Alters one character and keeps the length, so the token is still well formed but wrong. The
  // row pairs it with the right code, which must not rescue it.
  bad_token[0] = bad_token[0] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"", 401, "Eşleştirme kodu gerekli."},
      {"?c=&t=", 401, "Eşleştirme kodu gerekli."},
      {"?t=" + bad_token + "&c=" + code(), 403, MSG_BAD_LINK},
      {"?c=" + other_code(code()), 403, wrong_code_message(4)},
  };
  for (const auto& c : cases) {
    const RawReply r = push(c.query, R"({"tevke":1})");
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", c.error}})) << c.query;
  }
  // A refused push must leave nothing for the receiving side to collect.
  EXPECT_EQ(hub->poll(std::nullopt)["inbox"], Json::array());
}

TEST_F(ListenerTest, SizeRefusalsComeBeforeTheCheck) {
  const std::string wrong = other_code(code());
  // The code is wrong on purpose: an answer of 413 instead of 403 shows that the size is judged
  // first.
  const std::string head = "POST /pair/push?c=" + wrong + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  // In order: no header, zero, negative, not a number, one byte more than 8388608 (8 MiB), and a
  // number too large for 64 bits, which must not wrap round to an acceptable length.
  const std::string lengths[] = {"", "Content-Length: 0\r\n", "Content-Length: -5\r\n", "Content-Length: abc\r\n",
                                 "Content-Length: 8388609\r\n", "Content-Length: 99999999999999999999999\r\n"};
  for (const auto& len : lengths) {
    const RawReply r = exchange(head + len + "\r\n{\"tevke\":1}");
    EXPECT_EQ(r.status, 413) << len;
    EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", MSG_BAD_SIZE}})) << len;
  }
  // None of them counted as a try.
  EXPECT_EQ(json_of(push("?c=" + wrong, R"({"tevke":1})"))["error"], wrong_code_message(4));
}

TEST_F(ListenerTest, LargestBodyIsTaken) {
  std::string body = R"({"tevke":1,"pad":")";
  // The argument is computed before anything is appended, so body.size() is still the length of
  // the opening part, 18 bytes. The 2 leaves room for the closing quote and brace, which makes the
  // total exactly PAIR_MAX_BODY.
  body += std::string(PAIR_MAX_BODY - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), PAIR_MAX_BODY);
  const RawReply r = push("?c=" + code(), body);
  EXPECT_EQ(r.status, 200);
  const Json p = hub->poll(std::nullopt);
  ASSERT_EQ(p["inbox"].size(), 1u);
  EXPECT_EQ(p["inbox"][0]["data"].get<std::string>().size(), PAIR_MAX_BODY);
}

// A wrong code is refused from the request head alone, so the sender need not upload megabytes
// first. The announced 6000000 bytes are within the size limit, otherwise the answer would be 413.
TEST_F(ListenerTest, WrongCodeIsAnsweredWithoutReadingTheBody) {
  // Several megabytes announced and none sent: an answer can only come without reading.
  const RawReply r = test::raw_exchange(
      "127.0.0.1", port,
      "POST /pair/push?c=" + other_code(code()) + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 6000000\r\n\r\n",
      std::chrono::seconds(5));
  ASSERT_TRUE(r.ok) << "no answer while the body was outstanding";
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r)["error"], wrong_code_message(4));
}

TEST_F(ListenerTest, BodiesThatAreNotAPush) {
  // Each body is sent with the right code and an acceptable size, so the content is the only thing
  // left to refuse. Such a refusal uses up no try; otherwise the later rows would meet a locked
  // session.
  const std::string bodies[] = {
      R"({"tevke":"1"})",
      R"([{"tevke":1}])",
      "{\"tevke\":1,\"ad\":\"\xFF\xFE\"}",
      "\xEF\xBB\xBF{\"tevke\":1}",
      R"({"tevke":2})",
      R"({"ad":"x"})",
      "tevke=1",
      R"({"tevke":true})",
  };
  for (const auto& body : bodies) {
    const RawReply r = push("?c=" + code(), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", MSG_BAD_DATA}})) << body;
  }
  EXPECT_EQ(hub->poll(std::nullopt)["inbox"], Json::array());
}

TEST_F(ListenerTest, ABodyCutShortByTheClientIsTakenAsItIs) {
  const int fd = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // Announces 100 bytes but sends 11. Shutting down only the sending side then tells the listener
  // that no more will come, while the answer can still be read on the same socket.
  send_all(fd, "POST /pair/push?c=" + code() + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" +
                   R"({"tevke":1})");
  ::shutdown(fd, SHUT_WR);
  const RawReply r = test::parse_reply(test::read_until_close(fd, std::chrono::seconds(10)));
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  // What had arrived is a complete push by itself, so it is stored as received.
  EXPECT_EQ(hub->poll(std::nullopt)["inbox"][0]["data"], R"({"tevke":1})");
}

TEST_F(ListenerTest, SessionEndingBetweenCheckAndStore) {
  // A long poll interval, so that the hub reads the clock only for this connection.
  open([](PairHubOptions& o) { o.poll_interval = 30; });
  // Taken before connecting, as the accept itself leads to a reading that has to be included in
  // the count.
  const long before = clock.reads();
  const int fd = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // The head announces 11 bytes but no body follows yet. The connection passes the code check and
  // then waits, which opens the gap this test needs.
  send_all(fd, "POST /pair/push?c=" + code() + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n");
  // One read after the accept (the per-pass check) and one by the code check.
  for (int i = 0; i < 200 && clock.reads() < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Makes sure the code has been checked. Stopping the hub earlier would have the check itself
  // refuse the push, with the hub's longer message.
  ASSERT_GE(clock.reads(), before + 2);
  hub->stop();
  // The rest arrives after the session is gone, so storing it fails and the sender hears 410
  // instead of a false success.
  send_all(fd, R"({"tevke":1})");
  const RawReply r = test::parse_reply(test::read_until_close(fd, std::chrono::seconds(10)));
  ::close(fd);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", MSG_EXPIRED_SHORT}}));
}

// A connection accepted while the session was live still gets a proper answer after it has
// expired, not just a closed socket.
TEST_F(ListenerTest, InfoAfterExpiryOnAnOpenConnection) {
  const int fd = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the loop accept it
  // The clock may move only after the accept. Before that, the listener could notice the expiry
  // and close without ever taking the connection.
  clock.advance(601);
  send_all(fd, "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const RawReply r = test::parse_reply(test::read_until_close(fd, std::chrono::seconds(10)));
  ::close(fd);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "Eşleştirme süresi doldu."})");
}

TEST_F(ListenerTest, ThePortClosesSoonAfterExpiry) {
  EXPECT_TRUE(test::port_accepts(static_cast<unsigned short>(port)));
  // Half a second past the 600 seconds is enough, since a session is over as soon as the time is
  // later than its expiry.
  clock.advance(600.5);  // nobody asks: the listener's own check ends the session
  EXPECT_TRUE(test::port_closes(static_cast<unsigned short>(port), 3000));
  // Comes before the poll because poll itself ends an expired session. In this order the result
  // can only be the listener's own doing.
  EXPECT_FALSE(hub->lan_port());
  EXPECT_EQ(hub->poll(std::nullopt)["active"], false);
}

TEST_F(ListenerTest, NinthConnectionIsClosed) {
  // The long time-out keeps the idle connections from being dropped, which would free their slots
  // while the test is still counting on them.
  open([](PairHubOptions& o) { o.io_timeout = std::chrono::seconds(30); });
  std::vector<int> held;
  // Connections that have sent nothing take up a slot just like active ones.
  for (int i = 0; i < PAIR_MAX_CONN; ++i) {
    held.push_back(test::connect_tcp("127.0.0.1", port));
    ASSERT_GE(held.back(), 0);
  }
  // Connecting succeeds even with the slots full, because the kernel completes the handshake
  // before the listener sees the connection. The refusal shows as a close without a reply.
  const int ninth = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(ninth, 0);
  send_all(ninth, "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  bool closed = false;
  const std::string got = test::read_until_close(ninth, std::chrono::seconds(5), &closed);
  ::close(ninth);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // The eight are still served.
  send_all(held[0], "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(test::parse_reply(test::read_until_close(held[0], std::chrono::seconds(10))).status, 200);
  ::close(held[0]);
  // Once one has ended, the next is admitted (its slot comes back when its thread ends).
  int status = 0;
  // The slot may come back a little after the client has closed, so the request is repeated up to
  // 50 times, 100 ms apart, about 5 seconds in all.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = get("/pair/info").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  // Starts at 1 because the first descriptor is closed already and its number may be in use again.
  for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

TEST_F(ListenerTest, ASilentConnectionIsDroppedAfterTheReadTimeOut) {
  open([](PairHubOptions& o) { o.io_timeout = std::chrono::milliseconds(300); });
  const int fd = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  bool closed = false;
  // The flag tells a close by the listener from the helper giving up after 10 seconds; both would
  // return an empty text.
  const std::string got = test::read_until_close(fd, std::chrono::seconds(10), &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
}

TEST_F(ListenerTest, ATricklingConnectionIsCutAtTheDeadline) {
  // The read time-out restarts with each byte and never strikes here, because the bytes come much
  // faster than every 5 seconds. Only the limit of 1 second for the whole connection can end it.
  open([](PairHubOptions& o) {
    o.io_timeout = std::chrono::seconds(5);
    o.conn_deadline = std::chrono::seconds(1);
  });
  const int fd = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // One byte every 100 ms: never silent for long, never complete within 8 s.
  const std::string request = "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(80, 'a') + "\r\n\r\n";
  bool cut = false;
  std::string got;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    // Once the listener has closed, a send may fail before the close is seen by reading, so either
    // one counts as the cut.
    if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) cut = true;
    pollfd p{fd, POLLIN, 0};
    // The poll does two jobs: it paces the bytes at 100 ms and notices at once when the other side
    // closes.
    if (!cut && ::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the connection was closed and a negative value that it was reset. Data would be
      // kept, so that the check below could report an unexpected reply.
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else cut = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "the whole request went through";
  // The connection is cut without a word, not with an error reply.
  EXPECT_EQ(got, "");
}

TEST_F(ListenerTest, VerboseLogLines) {
  ::testing::internal::CaptureStderr();
  get("/pair/info");
  std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  // Logging is an option of the hub, so a new one is opened before the second capture begins.
  open([](PairHubOptions& o) { o.verbose = true; });
  ::testing::internal::CaptureStderr();
  get("/pair/info");
  get("/nowhere", "Host: localhost");
  const std::string loud = ::testing::internal::GetCapturedStderr();
  // Refused requests are logged as well. The second line shows 403 and not 404 because the Host
  // rule is applied before the path is looked at.
  EXPECT_EQ(loud,
            "[eşleştirme] \"GET /pair/info HTTP/1.0\" 200 -\n"
            "[eşleştirme] \"GET /nowhere HTTP/1.0\" 403 -\n");
}

TEST(PairListenerDefaults, AllInterfacesFromTheFirstPort) {
  TestClock clock;
  // Starts from the test options for the clock, then puts back the real port range and bind
  // address, which the other tests do not use together.
  PairHubOptions o = test::test_hub_options(clock);
  o.base_port = PAIR_BASE_PORT;
  o.ports = PAIR_PORTS;
  o.bind_host = "0.0.0.0";
  PairHub hub(o);
  const Json r = hub.start("", "", "");
  ASSERT_EQ(r["ok"], true);
  const int port = r["port"];
  // A range and not a fixed port, because the first ones may be in use on this machine. The last
  // of the 20 is 28765 + 19 = 28784.
  EXPECT_GE(port, 28765);
  EXPECT_LE(port, 28784);
  const RawReply info = test::raw_exchange("127.0.0.1", port, "GET /pair/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(json_of(info)["name"], "Tevke");
}

TEST(PairListenerNetwork, PrivateClientsAreServedOthersClosed) {
  test::NetNs priv;
  if (!priv.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << priv.error();
  // A second namespace whose client has an address outside the private networks
  // (100.64.0.0/10, shared address space).
  const std::string pid = std::to_string(::getpid() % 100000);
  // The process id is cut to at most five digits above, which keeps the interface names well under
  // the 15 characters Linux allows.
  const std::string ns = "tvkpub" + pid, hif = "tvph" + pid, iif = "tvpi" + pid;
  const int b = (::getpid() >> 6) & 255, c = (::getpid() & 63) * 4;
  const std::string net = "100.64." + std::to_string(b) + ".";
  const std::string host_ip = net + std::to_string(c + 1), inside_ip = net + std::to_string(c + 2);
  const std::string q = " >/dev/null 2>&1";
  // Created before the commands run, so that a setup which fails halfway is undone too: a failed
  // ASSERT returns from the test and the destructor still runs.
  struct Cleanup {
    std::string ns, hif;
    ~Cleanup() {
      test::shell("ip link del " + hif + " >/dev/null 2>&1");
      test::shell("ip netns del " + ns + " >/dev/null 2>&1");
    }
  } cleanup{ns, hif};
  // The order matters: the namespace and the pair must exist before one end is moved, and that end
  // gets its address only afterwards, since moving an interface to another namespace drops its
  // addresses. The chain stops at the first command that fails.
  ASSERT_TRUE(test::shell("ip netns add " + ns + q) == 0 &&
              test::shell("ip link add " + hif + " type veth peer name " + iif + q) == 0 &&
              test::shell("ip link set " + iif + " netns " + ns + q) == 0 &&
              test::shell("ip addr add " + host_ip + "/30 dev " + hif + q) == 0 &&
              test::shell("ip link set " + hif + " up" + q) == 0 &&
              test::shell("ip -n " + ns + " addr add " + inside_ip + "/30 dev " + iif + q) == 0 &&
              test::shell("ip -n " + ns + " link set " + iif + " up" + q) == 0);

  TestClock clock;
  PairHubOptions o = test::test_hub_options(clock);
  // Both clients arrive over veth interfaces, which a listener bound to loopback could not be
  // reached through.
  o.bind_host = "0.0.0.0";
  PairHub hub(o);
  const Json s = hub.start("Salon", "tv", "");
  ASSERT_EQ(s["ok"], true);
  const int port = s["port"];
  const std::string code = s["code"];

  // From the private namespace: served, and the pusher's address is recorded.
  const auto pushed = priv.run([&] {
    return test::raw_exchange(priv.host_address(), port,
                              with_body_length("POST /pair/push?c=" + code + " HTTP/1.0\r\nHost: " +
                                                   priv.host_address() + ":" + std::to_string(port) + "\r\n",
                                               R"({"tevke":1})"))
        .raw;
  });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(test::parse_reply(*pushed).status, 200);
  const Json p = hub.poll(std::nullopt);
  ASSERT_EQ(p["inbox"].size(), 1u);
  // The recorded sender is the client's end of the pair, taken from the connection itself.
  EXPECT_EQ(p["inbox"][0]["from"], priv.inside_address());

  // From the shared address space: closed without a reply.
  const auto verdict = test::run_in_namespace(ns, [&] {
    const int fd = test::connect_tcp(host_ip, port);
    if (fd < 0) return std::string("no-connect");
    send_all(fd, "GET /pair/info HTTP/1.0\r\nHost: " + host_ip + "\r\n\r\n");
    bool closed = false;
    const std::string got = test::read_until_close(fd, std::chrono::seconds(5), &closed);
    ::close(fd);
    // If the wait runs out with nothing received, the result is "answered:" with nothing after it.
    // A connection left open is therefore not mistaken for a close.
    return closed && got.empty() ? std::string("closed") : "answered:" + got;
  });
  // The fallback gives a run that could not enter the namespace a name of its own in the failure
  // text.
  EXPECT_EQ(verdict.value_or("no-namespace"), "closed");
}
