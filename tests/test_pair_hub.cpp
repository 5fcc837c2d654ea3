// The pairing hub's rules: codes, tokens, locking, the inbox, snapshots, expiry and the
// listener's port, with a clock the tests move and an address source they choose.
#include "tevke/pairing/pair_hub.h"

#include "support/pair_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

using namespace tevke;
using namespace tevke::pairing;

namespace {

// The moment at which each test clock starts. Expected times are written as offsets from it, such
// as T0 + 600 for the end of a new session.
constexpr double T0 = test::PAIR_T0;

// Compared whole with what the hub returns, so a wording change in the hub needs the same change
// here.
const std::string MSG_EXPIRED = "Eşleştirme süresi doldu. Diğer cihazda eşleştirmeyi yeniden başlat.";
const std::string MSG_LOCKED = "Çok fazla yanlış kod girildi. Diğer cihazda eşleştirmeyi yeniden başlat.";
const std::string MSG_BAD_LINK = "Bu eşleştirme bağlantısı geçersiz ya da eski. Ekrandaki yeni QR kodunu okut.";
const std::string MSG_CODE_NEEDED = "Eşleştirme kodu gerekli.";
const std::string MSG_NO_NETWORK = "Bu cihaz bir Wi-Fi ya da yerel ağa bağlı görünmüyor.";
const std::string MSG_NO_PORT = "Eşleştirme için yerel ağda port açılamadı.";

// The number is what remains after the failed try has been counted, so the first wrong code of a
// session says 4.
std::string wrong_code_message(int left) { return "Kod yanlış. Kalan deneme: " + std::to_string(left); }

using test::TestClock;
using test::port_closes;
const auto test_options = [](const TestClock& clock) { return test::test_hub_options(clock); };
const auto ms = test::epoch_ms;
const auto port_open = test::port_accepts;

// A code that differs from `code` in every digit.
std::string other_code(const std::string& code) {
  std::string out = code;
  // Adding one and wrapping 9 to 0 changes each digit, so "190000" becomes "201111". The result
  // keeps six digits and can never equal the input.
  for (char& c : out) c = c == '9' ? '0' : static_cast<char>(c + 1);
  return out;
}

// Scripted random bytes: hands out the given bytes in order.
RandomBytes scripted(std::vector<unsigned char> bytes) {
  // The bytes sit behind a shared pointer so that copies of the returned function draw from one
  // pool. With a pool of its own, a copy would hand out the same bytes again.
  auto pool = std::make_shared<std::deque<unsigned char>>(bytes.begin(), bytes.end());
  return [pool](unsigned char* buf, std::size_t n) {
    // A draw beyond the script throws, so code that asks for more random bytes than expected fails
    // the test instead of getting made-up values.
    if (pool->size() < n) throw std::runtime_error("script ran out");
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = pool->front();
      pool->pop_front();
    }
  };
}

// GoogleTest builds a new fixture for each test, so no session, count of tries or clock position
// carries over from one test to the next.
class HubTest : public ::testing::Test {
 protected:
  // Must stay above hub: members are initialised in order of declaration, and the hub's options
  // are made from this clock.
  TestClock clock;
  PairHub hub{test_options(clock)};

  Json start(std::string_view name = "Salon", std::string_view kind = "tv", std::string_view snapshot = "{\"a\":1}") {
    Json r = hub.start(name, kind, snapshot);
    // Not an ASSERT, because those can only be used in functions that return void.
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r;
  }
};

}  // namespace

// A code is made from four random bytes read as a big-endian number, reduced modulo 1000000. Of
// the 4294967296 possible values, those from 4294000000 up are drawn again, because they would
// make the codes below 967296 slightly more likely than the rest. In the last row 0xFFFFFFFF is
// dropped and the next four bytes, 0x000186A0, give 100000.
TEST(PairRandom, CodesAreSixDigitsWithoutBias) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* code;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x2A}, "000042"},                          // leading zeros kept
      {{0x00, 0x00, 0x00, 0x00}, "000000"},
      {{0x00, 0x0F, 0x42, 0x3F}, "999999"},                          // 999999
      {{0xFF, 0xF1, 0x3D, 0x7F}, "999999"},                          // 4293999999: last accepted
      {{0xFF, 0xF1, 0x3D, 0x80, 0x00, 0x00, 0x00, 0x07}, "000007"},  // 4294000000: drawn again
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x86, 0xA0}, "100000"},  // the top value: drawn again
  };
  for (const auto& c : cases) EXPECT_EQ(draw_code(scripted(c.bytes)), c.code);
}

TEST(PairRandom, TokenIsLowerHex) {
  std::vector<unsigned char> bytes;
  // Multiples of 17 run from 0x00 to 0xFF with both hex digits equal. The expected text therefore
  // shows each digit twice, which pins byte order, leading zeros and lower-case letters in one go.
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<unsigned char>(i * 17));
  EXPECT_EQ(draw_token(scripted(bytes)), "00112233445566778899aabbccddeeff");
}

// Digits of other scripts are kept as they are, neither dropped nor converted. A code typed with
// them then counts as a wrong code, not as a missing one. The superscript row splits its literal
// in two, since "\xB21" would be read as a single escape.
TEST(PairText, DecimalDigitsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"123456", "123456"},
      {"123 456", "123456"},
      {"12-34-56", "123456"},
      {" 1 2 3 4 5 6 ", "123456"},
      {"abc", ""},
      {"", ""},
      {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA1\xD9\xA2\xD9\xA3"},  // Arabic-Indic digits stay
      {"\xEF\xBC\x91\xEF\xBC\x92", "\xEF\xBC\x91\xEF\xBC\x92"},  // full-width digits stay
      {"\xC2\xB2" "1", "1"},                                      // a superscript is no decimal digit
      {"1\xFF" "2", "12"},                                        // invalid bytes are dropped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decimal_digits_only(in), out) << in;
}

// Equality needs the same length as well as the same bytes, and a shorter prefix is not enough.
// Two empty strings count as equal.
TEST(PairText, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("123456", "123456"));
  EXPECT_FALSE(constant_time_equal("123456", "123457"));
  EXPECT_FALSE(constant_time_equal("12345", "123456"));
  EXPECT_FALSE(constant_time_equal("", "0"));
}

TEST(PairHubDefaults, ServerValues) {
  // The other tests run with test_hub_options, so the values a plain options object starts with
  // are pinned here. Base port 28765 with 20 ports covers 28765 to 28784.
  const PairHubOptions o;
  EXPECT_EQ(o.base_port, 28765);
  EXPECT_EQ(o.ports, 20);
  EXPECT_EQ(o.bind_host, "0.0.0.0");
  EXPECT_EQ(o.io_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.conn_deadline, std::chrono::seconds(60));
  EXPECT_EQ(o.poll_interval, 0.5);
  PairHub hub(true, std::string("192.168.1.30"));
  EXPECT_TRUE(hub.verbose());
  EXPECT_EQ(hub.fixed_ip(), "192.168.1.30");
  EXPECT_EQ(hub.stop(), (Json{{"ok", true}}));
}

TEST_F(HubTest, StartResult) {
  const Json r = start();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Iterating gives the members in the order they were added, so this pins the order of the answer
  // as well as its contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ip", "ips", "port", "token", "code", "expires"}));
  EXPECT_EQ(r["ip"], "192.168.1.20");
  EXPECT_EQ(r["ips"], (Json{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(r["port"].get<unsigned>(), hub.lan_port().value());
  const std::string token = r["token"];
  // The token is 16 random bytes written as 32 hex digits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string code = r["code"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // Expiry is given in milliseconds since the epoch, 600 seconds after the start.
  EXPECT_EQ(r["expires"].get<long long>(), ms(T0 + 600));
  EXPECT_TRUE(port_open(r["port"].get<unsigned short>()));
}

// Each wrong code uses up one of five tries. The first four are answered with 403 and the tries
// left, the fifth with 423 and no number. From then on the lock is looked at before the code or
// the token.
TEST_F(HubTest, FiveWrongCodesLockTheSession) {
  const Json r = start();
  const std::string code = r["code"], token = r["token"], wrong = other_code(code);
  for (int left : {4, 3, 2, 1}) {
    const CheckResult c = hub.check("", wrong);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(c.status, 403);
    EXPECT_EQ(c.message, wrong_code_message(left));
  }
  const CheckResult fifth = hub.check("", wrong);
  EXPECT_EQ(fifth.status, 423);
  EXPECT_EQ(fifth.message, MSG_LOCKED);
  // Locked: even the right code or token is refused, until a new start.
  for (const auto& [t, c] : {std::pair{std::string(), code}, std::pair{token, std::string()}}) {
    // The loop tries the right code without a token, then the right token without a code, so
    // neither way gets around the lock.
    const CheckResult after = hub.check(t, c);
    EXPECT_FALSE(after.valid);
    EXPECT_EQ(after.status, 423);
    EXPECT_EQ(after.message, MSG_LOCKED);
  }
  // poll and info keep working while locked, and the inbox can still be collected.
  EXPECT_TRUE(hub.info().has_value());
  EXPECT_EQ(hub.poll(std::nullopt)["active"], true);
  // A new start brings a new code and a new set of tries, which is the way out of the lock.
  const Json again = start();
  EXPECT_TRUE(hub.check("", again["code"].get<std::string>()).valid);
}

// When a token is given it alone decides, and a code sent with it is neither compared nor counted.
// Only wrong codes use up tries.
TEST_F(HubTest, TokenDecidesAndWrongTokensDoNotCount) {
  const Json r = start();
  const std::string code = r["code"], token = r["token"], wrong = other_code(code);
  std::string bad_token = token;
  // Changes one character and keeps the length and the hex alphabet, so nothing but the comparison
  // can tell the two apart. Both branches matter, as the real token may itself begin with 'a'.
  bad_token[0] = bad_token[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string token, code;
    bool valid;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {token, "", true, 200, ""},
      {token, wrong, true, 200, ""},            // the code is not looked at
      {bad_token, code, false, 403, MSG_BAD_LINK},  // a wrong token with the right code
      {token.substr(0, 31), "", false, 403, MSG_BAD_LINK},
      {token + "0", "", false, 403, MSG_BAD_LINK},
      {"x", "", false, 403, MSG_BAD_LINK},
  };
  for (const auto& c : cases) {
    const CheckResult got = hub.check(c.token, c.code);
    EXPECT_EQ(got.valid, c.valid) << c.token << " " << c.code;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
  }
  // Twenty is well over the five tries allowed for codes, so a counted token would show up as a
  // lock.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hub.check("deadbeef", "").status, 403);
  // No try was counted by any of them.
  EXPECT_EQ(hub.check("", wrong).message, wrong_code_message(4));
}

TEST_F(HubTest, CodeForms) {
  const Json r = start();
  const std::string code = r["code"];
  // Arabic-Indic digits of the same number: digits, but never a match.
  std::string arabic;
  // Arabic-Indic digits U+0660 to U+0669 are the UTF-8 bytes D9 A0 to D9 A9, so the digit 7
  // becomes D9 A7.
  for (char d : code) arabic += std::string("\xD9") + static_cast<char>(0xA0 + (d - '0'));
  struct Case {
    std::string code;
    bool valid;
    int status;
    std::string message;
  };
  // The rows share one session and their order matters: the three refused with 403 use up tries,
  // so they read 4, 3 and 2. Another counted row would shift the numbers after it, and two more
  // would lock the session.
  const Case cases[] = {
      {code, true, 200, ""},
      {code.substr(0, 3) + " " + code.substr(3), true, 200, ""},
      {code.substr(0, 2) + "-" + code.substr(2, 2) + "-" + code.substr(4), true, 200, ""},
      {" " + code + "\t", true, 200, ""},
      {"", false, 401, MSG_CODE_NEEDED},         // no try counted
      {"abc -", false, 401, MSG_CODE_NEEDED},    // no try counted
      {arabic, false, 403, wrong_code_message(4)},
      {code.substr(0, 5), false, 403, wrong_code_message(3)},
      {code + "0", false, 403, wrong_code_message(2)},
  };
  for (const auto& c : cases) {
    const CheckResult got = hub.check("", c.code);
    EXPECT_EQ(got.valid, c.valid) << c.code;
    EXPECT_EQ(got.status, c.status) << c.code;
    EXPECT_EQ(got.message, c.message) << c.code;
  }
}

// With no session, poll still succeeds but has no "expires" member, info and receive return
// nothing, and a check is answered like an expired session with 410.
TEST_F(HubTest, NoSessionRefusesEverything) {
  EXPECT_EQ(hub.poll(std::nullopt), (Json{{"ok", true}, {"active", false}, {"inbox", Json::array()}}));
  EXPECT_FALSE(hub.info());
  EXPECT_FALSE(hub.receive("{\"tevke\":1}", "192.168.1.5"));
  const CheckResult c = hub.check("", "123456");
  EXPECT_EQ(c.status, 410);
  EXPECT_EQ(c.message, MSG_EXPIRED);
  // stop without a session changes nothing.
  EXPECT_EQ(hub.stop(), (Json{{"ok", true}}));
  EXPECT_FALSE(hub.lan_port());
}

// Nine pushes meet room for eight, so the oldest is dropped. What stays is in order of arrival:
// index 0 holds push 2 and index 7 holds push 9, hence the i + 2 below.
TEST_F(HubTest, InboxKeepsTheEightNewest) {
  start();
  for (int i = 1; i <= 9; ++i) {
    // Moving the clock before each push gives each item its own time, so push n is stamped T0 + n.
    clock.advance(1);
    auto rec = hub.receive("{\"tevke\":1,\"n\":" + std::to_string(i) + "}", "192.168.1." + std::to_string(i));
    ASSERT_TRUE(rec);
  }
  const Json p = hub.poll(std::nullopt);
  ASSERT_EQ(p["inbox"].size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const Json& item = p["inbox"][i];
    std::vector<std::string> keys;
    for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "from", "data"}));
    EXPECT_EQ(item["data"], "{\"tevke\":1,\"n\":" + std::to_string(i + 2) + "}");
    EXPECT_EQ(item["from"], "192.168.1." + std::to_string(i + 2));
    EXPECT_EQ(item["at"].get<long long>(), ms(T0 + i + 2));
  }
  // Handed over: the next poll finds the session with an empty inbox.
  const Json q = hub.poll(std::nullopt);
  EXPECT_EQ(q["active"], true);
  EXPECT_EQ(q["inbox"], Json::array());
  std::vector<std::string> keys;
  for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "active", "expires", "inbox"}));
}

TEST_F(HubTest, SnapshotsAndTheReceiveRecord) {
  start("Salon", "tv", "");
  // The stored snapshot can only be seen through the answer to a push, so each call also leaves an
  // item in the inbox. Dereferencing relies on the session being live.
  auto snapshot_now = [&] { return (*hub.receive("{\"tevke\":1}", "10.0.0.9"))["snapshot"].get<std::string>(); };
  EXPECT_EQ(snapshot_now(), "{}");  // empty is stored as "{}"
  // A poll with a non-empty text replaces the snapshot that later pushes will receive.
  hub.poll(std::string("{\"v\":2}"));
  EXPECT_EQ(snapshot_now(), "{\"v\":2}");
  hub.poll(std::string());  // empty keeps the stored one
  EXPECT_EQ(snapshot_now(), "{\"v\":2}");
  hub.poll(std::nullopt);
  EXPECT_EQ(snapshot_now(), "{\"v\":2}");
  const Json rec = *hub.receive("{\"tevke\":1}", "10.0.0.9");
  EXPECT_EQ(rec, (Json{{"ok", true}, {"name", "Salon"}, {"kind", "tv"}, {"snapshot", "{\"v\":2}"}}));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "name", "kind", "snapshot"}));
}

// Limits are 60 characters for the name and 12 for the kind, counted in characters and not bytes.
// Sixty "ş" take 120 bytes in UTF-8, so a cut by bytes would leave only 30 of them.
// "tabletçğüöışİ" has 13 characters and loses the last. An empty name becomes "Tevke", while an
// empty kind stays empty.
TEST_F(HubTest, NamesAndKindsAreCutByCharacters) {
  struct Case {
    std::string name, kind, want_name, want_kind;
  };
  std::string long_name, want_name;
  for (int i = 0; i < 100; ++i) long_name += "ş";
  for (int i = 0; i < 60; ++i) want_name += "ş";
  const Case cases[] = {
      {"", "", "Tevke", ""},
      {long_name, std::string(20, 'k'), want_name, std::string(12, 'k')},
      {std::string(60, 'a'), "telefonçğüöı", std::string(60, 'a'), "telefonçğüöı"},
      {"Oturma odası", "tabletçğüöışİ", "Oturma odası", "tabletçğüöış"},
  };
  for (const auto& c : cases) {
    // Starting again on the same hub replaces the previous session, so no stop is needed between
    // the rows.
    start(c.name, c.kind, "");
    const Json info = *hub.info();
    EXPECT_EQ(info["name"], c.want_name);
    EXPECT_EQ(info["kind"], c.want_kind);
    EXPECT_EQ(info, (Json{{"ok", true}, {"app", "tevke"}, {"name", c.want_name}, {"kind", c.want_kind},
                          {"expires", ms(clock.now() + 600)}}));
  }
}

// The session is live while the time is not later than "expires". Exactly T0 + 600 still counts,
// and one millisecond more does not.
TEST_F(HubTest, ExpiryAtAndAfterTheInstant) {
  start();
  const unsigned short port = *hub.lan_port();
  clock.set(T0 + 600);  // exactly at `expires`: still live
  EXPECT_TRUE(hub.info());
  // "x1" is reduced to "1", a wrong code. The answer 403 instead of 410 shows that the session is
  // still there.
  EXPECT_TRUE(hub.check("", "x1").status == 403);
  clock.set(T0 + 600.001);
  // This call is the one that notices the expiry and ends the session. The checks after it find no
  // session at all.
  EXPECT_FALSE(hub.info());  // ended on the spot
  EXPECT_FALSE(hub.lan_port());
  // Waits for the port instead of looking once, because the socket may close a little after the
  // session has ended.
  EXPECT_TRUE(port_closes(port));
  EXPECT_EQ(hub.check("", "123456").status, 410);
  EXPECT_FALSE(hub.receive("{}", "10.0.0.1"));
  EXPECT_EQ(hub.poll(std::nullopt)["active"], false);
}

TEST_F(HubTest, EachExpiryPathEndsTheSession) {
  // Whichever operation first notices the expiry ends the session and the listener.
  const std::vector<std::function<void()>> noticers = {
      [&] { hub.poll(std::nullopt); },
      [&] { hub.info(); },
      [&] { hub.check("", "123456"); },
      [&] { hub.receive("{}", "10.0.0.1"); },
  };
  // Each operation gets a session of its own, since the first one to notice the expiry removes the
  // session for the others.
  for (const auto& notice : noticers) {
    clock.set(T0);
    start();
    clock.set(T0 + 601);
    notice();
    EXPECT_FALSE(hub.lan_port());
    // With the clock back before the expiry, a session that was only judged by time would show up
    // again.
    clock.set(T0);
    EXPECT_FALSE(hub.info());  // gone, not merely hidden by the clock
  }
}

// An accepted push moves the expiry to 120 seconds from now, but never to an earlier time. At T0 +
// 1 that would be T0 + 121, before the existing T0 + 600, so nothing changes. At T0 + 590 it gives
// T0 + 710.
TEST_F(HubTest, PushesExtendTheSession) {
  start();
  clock.set(T0 + 1);
  hub.receive("{}", "10.0.0.1");
  EXPECT_EQ((*hub.info())["expires"].get<long long>(), ms(T0 + 600));  // unchanged
  clock.set(T0 + 590);
  hub.receive("{}", "10.0.0.1");
  EXPECT_EQ((*hub.info())["expires"].get<long long>(), ms(T0 + 590 + 120));
  EXPECT_EQ(hub.poll(std::nullopt)["expires"].get<long long>(), ms(T0 + 710));
  clock.set(T0 + 700);  // past PAIR_TTL, inside the extension
  EXPECT_TRUE(hub.info());
  clock.set(T0 + 710.5);
  EXPECT_FALSE(hub.info());
}

TEST_F(HubTest, RestartKeepsThePortAndReplacesTheSession) {
  const Json first = start();
  // This item and the wrong code below leave traces in the first session, so that the checks after
  // the restart can show that neither the inbox nor the count of tries was carried over.
  hub.receive("{\"old\":1}", "10.0.0.1");
  hub.check("", other_code(first["code"].get<std::string>()));
  clock.advance(30);
  const Json second = start("Yeni", "pc", "");
  EXPECT_EQ(second["port"], first["port"]);
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_EQ(second["expires"].get<long long>(), ms(T0 + 30 + 600));
  EXPECT_EQ(hub.poll(std::nullopt)["inbox"], Json::array());  // old items are gone
  EXPECT_EQ(hub.check(first["token"].get<std::string>(), "").status, 403);
  EXPECT_EQ(hub.check(first["token"].get<std::string>(), "").message, MSG_BAD_LINK);
  // Both codes are drawn at random and may, once in a million, be the same. The old code would
  // then be accepted, so the check is left out.
  if (first["code"] != second["code"]) {
    // The old code is just a wrong code, counted against a fresh allowance.
    EXPECT_EQ(hub.check("", first["code"].get<std::string>()).message, wrong_code_message(4));
  }
  EXPECT_TRUE(hub.check(second["token"].get<std::string>(), "").valid);
}

TEST(PairHubStart, WithoutAddressesNothingChanges) {
  TestClock clock;
  // Shared with the address source, so the test can make the network come and go after the hub has
  // been built.
  auto have = std::make_shared<std::atomic<bool>>(true);
  PairHubOptions o = test_options(clock);
  o.addresses = [have](const std::optional<std::string>&) {
    return *have ? std::vector<std::string>{"192.168.1.20"} : std::vector<std::string>{};
  };
  PairHub hub(o);
  *have = false;
  // A start that finds no address fails before a listener is opened.
  EXPECT_EQ(hub.start("a", "b", "c"), (Json{{"ok", false}, {"error", MSG_NO_NETWORK}}));
  EXPECT_FALSE(hub.lan_port());
  *have = true;
  const Json r = hub.start("a", "b", "c");
  *have = false;
  // The same failure while a session is running must not touch it: token, listener and port stay
  // as they were.
  EXPECT_EQ(hub.start("x", "y", "z")["error"], MSG_NO_NETWORK);
  EXPECT_TRUE(hub.check(r["token"].get<std::string>(), "").valid);  // the running session stays
  EXPECT_EQ(hub.lan_port(), r["port"].get<unsigned short>());
}

TEST(PairHubStart, TheFixedAddressReachesTheSource) {
  TestClock clock;
  auto seen = std::make_shared<std::optional<std::string>>();
  PairHubOptions o = test_options(clock);
  o.fixed_ip = "192.168.1.30";
  // Records what the hub passes in. The hub does not use the fixed address by itself but hands it
  // to the source, whose answer becomes "ip".
  o.addresses = [seen](const std::optional<std::string>& fixed) {
    *seen = fixed;
    return std::vector<std::string>{"192.168.1.30"};
  };
  PairHub hub(o);
  EXPECT_EQ(hub.start("", "", "")["ip"], "192.168.1.30");
  EXPECT_EQ(*seen, "192.168.1.30");
}

TEST(PairHubStart, AllPortsTaken) {
  // Twenty consecutive ports that this test holds itself.
  std::vector<int> held;
  unsigned short base = 0;
  // Looks for a block of 20 free ports, moving on by a whole block after each failure. If 41005 is
  // taken, the five sockets held so far are closed at the top of the next round and 41020 to 41039
  // are tried.
  for (unsigned short candidate = 41000; candidate < 60000 && held.size() < 20; candidate += 20) {
    for (int fd : held) ::close(fd);
    held.clear();
    for (int i = 0; i < 20; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<unsigned short>(candidate + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
    // Only a full block sets the base. After a partial one the loop goes on and closes those
    // sockets first.
    if (held.size() == 20) base = candidate;
  }
  ASSERT_EQ(held.size(), 20u) << "no 20 free consecutive ports";
  TestClock clock;
  PairHubOptions o = test_options(clock);
  // The hub is limited to exactly the held block, so it has nowhere else to go.
  o.base_port = base;
  o.ports = 20;
  PairHub hub(o);
  EXPECT_EQ(hub.start("a", "b", "c"), (Json{{"ok", false}, {"error", MSG_NO_PORT}}));
  // A start that found no port must not leave a session behind.
  EXPECT_FALSE(hub.info());
  // The first port freed is the one taken.
  ::close(held[7]);
  const Json r = hub.start("a", "b", "c");
  // The seven ports below and the twelve above are still held, so this is the only port the hub
  // can get.
  EXPECT_EQ(r["port"].get<int>(), base + 7);
  // Entry 7 is skipped because it is closed already. Its descriptor number may have been reused by
  // the hub, and closing it again would close the wrong socket.
  for (std::size_t i = 0; i < held.size(); ++i)
    if (i != 7) ::close(held[i]);
}

TEST(PairHubStart, TheLockIsFreeWhileAddressesAreGathered) {
  TestClock clock;
  // Both flags are guarded by mu: the address source sets "entered" when it is reached, and the
  // test sets "release" to let it go on.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  PairHubOptions o = test_options(clock);
  o.addresses = [gate](const std::optional<std::string>&) {
    std::unique_lock<std::mutex> l(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    // The wait is bounded, so a failed test ends after 20 seconds at the latest instead of
    // hanging. The future from std::async waits for the start when it is destroyed.
    gate->cv.wait_for(l, std::chrono::seconds(20), [&] { return gate->release; });
    return std::vector<std::string>{"192.168.1.20"};
  };
  PairHub hub(o);
  auto started = std::async(std::launch::async, [&] { return hub.start("a", "b", "c"); });
  {
    std::unique_lock<std::mutex> l(gate->mu);
    // Without this the poll could run before the start had reached the address source, and would
    // then prove nothing about the lock.
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  // The gatherer is blocked; the hub answers meanwhile.
  auto polled = std::async(std::launch::async, [&] { return hub.poll(std::nullopt); });
  // The 10 seconds are shorter than the 20 the source may block. If the hub held its lock while
  // gathering, the poll could not finish in time and this would fail.
  EXPECT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The session does not exist until the addresses are known, so a poll in between sees none.
  EXPECT_EQ(polled.get()["active"], false);
  {
    // Set under the mutex so that the change cannot fall between the waiter's test of the flag and
    // its going to sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> l(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(started.get()["ok"], true);
}

TEST(PairHubStop, ClosesTheListener) {
  TestClock clock;
  PairHub hub(test_options(clock));
  const Json r = hub.start("a", "b", "c");
  const auto port = r["port"].get<unsigned short>();
  EXPECT_TRUE(port_open(port));
  EXPECT_EQ(hub.stop(), (Json{{"ok", true}}));
  EXPECT_FALSE(hub.info());
  // The port is polled until it stops accepting, as the listener may need a moment after stop
  // returns.
  EXPECT_TRUE(port_closes(port));
  // A new start opens a new listener.
  EXPECT_EQ(hub.start("a", "b", "c")["ok"], true);
  EXPECT_TRUE(hub.lan_port());
}

TEST(PairHubStop, DestroyingTheHubClosesTheListener) {
  TestClock clock;
  unsigned short port;
  {
    // The inner scope destroys the hub without a call to stop, so the destructor alone has to end
    // the listener. The port number is copied out first because it is needed afterwards.
    PairHub hub(test_options(clock));
    port = hub.start("a", "b", "c")["port"].get<unsigned short>();
  }
  EXPECT_TRUE(port_closes(port));
}
