// The pairing API and peer forwarding: peer address rules as a table, the exchange with
// a peer through real sockets (statuses, sizes, time-outs, no redirects), and two
// installations exchanging data across a veth pair.
#include "tevke/pairing/forward.h"

#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/process.h"
#include "support/server_runner.h"

#include <gtest/gtest.h>

using namespace tevke;
using namespace tevke::pairing;
using tevke::test::FixtureSource;
using tevke::test::Reply;

namespace {

// These texts are compared whole with the "error" member of the replies, so a wording change in
// the forwarding code has to be made here too.
const char* kAddressMsg = "Adres geçersiz. Diğer cihazın ekranında yazan adresi gir (örn. 192.168.1.50:28765).";
const char* kTimeoutMsg = "Diğer cihaz yanıt vermedi. İki cihazın da aynı Wi-Fi ağında olduğundan emin ol.";
const char* kUnreachableMsg =
    "Diğer cihaza ulaşılamadı. Adresi, aynı Wi-Fi ağında olduğunuzu ve eşleştirme ekranının açık olduğunu kontrol et.";
const char* kNotPeerMsg = "Bu adresteki cihaz Tevke eşleştirmesine yanıt vermiyor.";

// Builds the target directly instead of through lan_target(), which refuses 127.0.0.1. That is why
// the socket tests below call forward_to() with a ready target, not forward() with an address
// string.
LanTarget loopback(int port) { return LanTarget{"127.0.0.1", port}; }

}  // namespace

// A null second member means the text must be refused. The rows pin the edges: ports 1 and 65535
// pass while 0 and 65536 do not, a missing port is not filled in, an octet may not have a leading
// zero, and spaces around the value are ignored.
TEST(PairForward, LanTargetTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.50:28765", "192.168.1.50"},
      {"  10.0.0.2:1  ", "10.0.0.2"},
      {"169.254.3.4:65535", "169.254.3.4"},
      {"127.0.0.1:28765", nullptr},
      {"8.8.8.8:28765", nullptr},
      {"192.168.1.50", nullptr},
      {"192.168.1.50:0", nullptr},
      {"192.168.1.50:65536", nullptr},
      {"192.168.1.256:28765", nullptr},
      {"192.168.01.50:28765", nullptr},
      {"192.168.1.50:123456", nullptr},
      {"host.lan:28765", nullptr},
      {"[fd00::1]:28765", nullptr},
      {"", nullptr},
  };
  for (const auto& [value, address] : cases) {
    auto t = lan_target(value);
    if (address) {
      // This must stop the test on a refusal, because the next line dereferences the optional.
      ASSERT_TRUE(t) << value;
      EXPECT_EQ(t->address, address) << value;
    } else {
      EXPECT_FALSE(t) << value;
    }
  }
  // forward() applies the same address rule before anything else: loopback gives 400 with the
  // address message, where a failed connection would have given 502.
  relay::UpstreamClient client(peer_client_options());
  auto [status, obj] = forward(client, "127.0.0.1:1", "/pair/info", std::nullopt);
  EXPECT_EQ(status, 400);
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(obj.dump(), Json({{"ok", false}, {"error", kAddressMsg}}).dump());
}

TEST(PairForward, PushQuery) {
  // The query is form coded, so a space becomes "+" and "/" becomes "%2F". An empty token or code
  // is left out altogether rather than sent as "t=" or "c=".
  EXPECT_EQ(push_query("abc", "12 34"), "t=abc&c=12+34");
  EXPECT_EQ(push_query("", "1/2"), "c=1%2F2");
  EXPECT_EQ(push_query("", ""), "");
}

TEST(PairForward, ExchangeTable) {
  FixtureSource peer;
  // The wrapper takes 9 bytes, 7 before the padding and 2 after it, so the object is exactly
  // PAIR_MAX_BODY bytes long. The assertion below guards this sum should the wrapper change.
  const std::string big_object = "{\"a\": \"" + std::string(PAIR_MAX_BODY - 9, 'x') + "\"}";
  ASSERT_EQ(big_object.size(), PAIR_MAX_BODY);
  peer.on("/json", Reply::text("{\"ok\": true, \"name\": \"Salon\"}", "application/json"));
  // A refusal that carries a JSON object belongs to the peer, so its status and text have to come
  // back unchanged.
  peer.on("/refused", Reply{403, "Forbidden", std::nullopt, {{"Content-Type", "application/json"}},
                            "{\"ok\": false, \"error\": \"Kod yanlış. Kalan deneme: 4\"}"});
  peer.on("/html", Reply::text("<html>hi</html>", "text/html"));
  peer.on("/array", Reply::text("[1, 2]", "application/json"));
  // What follows the byte-order mark is a valid object, so only the mark can cause the refusal.
  peer.on("/bom", Reply::text("\xEF\xBB\xBF{\"ok\": true}", "application/json"));
  peer.on("/redirect", Reply::redirect(302, "/json"));
  peer.on("/exact", Reply::text(big_object, "application/json"));
  // One trailing space is still valid JSON; the extra byte alone pushes the reply over the limit.
  peer.on("/too-big", Reply::text(big_object + " ", "application/json"));
  // An error reply of more than 70000 bytes is not passed on although its object is valid and
  // PAIR_MAX_BODY is far larger. It ends as 502 with the not-a-peer text.
  peer.on("/long-refusal", Reply{500, "Oops", std::nullopt, {}, "{\"ok\": false, \"pad\": \"" + std::string(70000, 'y') + "\"}"});
  peer.on("/odd-status", Reply{999, "Odd", std::nullopt, {}, "{\"ok\": false}"});

  relay::UpstreamClient client(peer_client_options());
  struct Case {
    const char* path;
    int status;
    const char* error;  // null: the peer's object comes back
  };
  const Case cases[] = {
      {"/json", 200, nullptr},          {"/refused", 403, nullptr},      {"/html", 502, kNotPeerMsg},
      {"/array", 502, kNotPeerMsg},     {"/bom", 502, kNotPeerMsg},      {"/redirect", 502, kNotPeerMsg},
      {"/exact", 200, nullptr},         {"/too-big", 502, "Diğer cihazdan gelen yanıt çok büyük."},
      {"/long-refusal", 502, kNotPeerMsg}, {"/odd-status", 999, nullptr},
  };
  for (const auto& c : cases) {
    // Without a body this is a plain fetch. A string body, even an empty one, makes it a push, as
    // the call after the table shows.
    auto [status, obj] = forward_to(client, loopback(peer.port()), c.path, std::nullopt, 5.0);
    EXPECT_EQ(status, c.status) << c.path;
    if (c.error) {
      EXPECT_EQ(obj.value("error", ""), c.error) << c.path;
      // The fallback is true on purpose: a reply without an "ok" member then fails here instead of
      // passing as false.
      EXPECT_EQ(obj.value("ok", true), false) << c.path;
    }
  }
  // The redirect was not followed: its target saw one request only (the direct one).
  EXPECT_EQ(peer.requests_for("/json").size(), 1u);

  // A push is a POST with the JSON type; an empty body still goes out.
  forward_to(client, loopback(peer.port()), "/json", std::string(), 5.0);
  auto pushes = peer.requests_for("/json");
  // Entry 0 is the fetch made by the table and entry 1 is the push, so the count has to be right
  // before indexing.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].method, "POST");
  EXPECT_EQ(pushes[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(pushes[1].header("Content-Length"), "0");
  EXPECT_EQ(pushes[1].header("User-Agent"), "Tevke/1.7.0");
  EXPECT_EQ(pushes[1].header("Accept"), "application/json");
}

// Both failures end as 502, and only the text tells the user whether the peer could not be reached
// or did not answer in time.
TEST(PairForward, UnreachableAndSilentPeers) {
  relay::UpstreamClient client(peer_client_options());
  // Nothing listens on a port that was just free.
  auto [status, obj] = forward_to(client, loopback(test::free_port()), "/pair/info", std::nullopt, 2.0);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(obj.value("error", ""), kUnreachableMsg);

  FixtureSource silent;
  // The script never replies, so the 0.5 second limit passed below is what ends the exchange.
  silent.on("/pair/info", tevke::test::Script().hang());
  auto [s2, o2] = forward_to(client, loopback(silent.port()), "/pair/info", std::nullopt, 0.5);
  EXPECT_EQ(s2, 502);
  EXPECT_EQ(o2.value("error", ""), kTimeoutMsg);
}

// Installation A runs inside a namespace; installation B runs here. They meet over the
// veth pair's private addresses.
TEST(PairApi, TwoInstallationsExchange) {
  test::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  // Declared after ns, so it is destroyed first and the namespace outlives the installation
  // running in it.
  test::NsTevke a(ns, 5.0);
  ASSERT_TRUE(a.ok()) << a.output();
  // The request is made from inside the namespace so that it reaches A and not a port on this
  // side. If the run yields nothing, an empty text is parsed and the status checks fail.
  auto ask_a = [&](const std::string& target, const std::string& body) {
    auto raw = ns.run([&] { return test::http_request(a.port(), "POST", target, {}, body).raw; });
    return test::parse_reply(raw.value_or(""));
  };
  auto started = ask_a("/api/pair/start?name=Salon&kind=tv", "{\"tevke\": 1, \"lists\": [\"A\"]}");
  ASSERT_EQ(started.status, 200) << started.raw;
  const Json s = Json::parse(started.body);
  ASSERT_TRUE(s["ok"].get<bool>()) << started.body;
  EXPECT_EQ(s["ip"], ns.inside_address());
  // Address and port come from A's own answer, since the port is chosen when pairing starts.
  const std::string to = ns.inside_address() + ":" + std::to_string(s["port"].get<int>());
  const std::string code = s["code"];

  test::ServerRunner b;
  auto ask_b = [&](const std::string& target, const std::string& body = {}) {
    return test::http_request(b.port(), "POST", target, {}, body);
  };
  auto probe = ask_b("/api/pair/probe?to=" + to);
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(Json::parse(probe.body)["name"], "Salon");

  // Falls back to a second value in case the drawn code happens to be 000000, which would make the
  // "wrong" code right.
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto refused = ask_b("/api/pair/send?to=" + to + "&c=" + wrong, "{\"tevke\": 1}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Kod yanlış. Kalan deneme: 4");
  auto no_code = ask_b("/api/pair/send?to=" + to, "{\"tevke\": 1}");
  EXPECT_EQ(no_code.status, 401);
  EXPECT_EQ(Json::parse(no_code.body)["error"], "Eşleştirme kodu gerekli.");
  // The code is right here, so the empty body is the reason for the refusal.
  auto empty = ask_b("/api/pair/send?to=" + to + "&c=" + code, "");
  EXPECT_EQ(empty.status, 413);

  // The code is sent in the form "123-456"; the separator is dropped before the comparison.
  auto sent = ask_b("/api/pair/send?to=" + to + "&c=" + code.substr(0, 3) + "-" + code.substr(3),
                    "{\"tevke\": 1, \"lists\": [\"B\"]}");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json back = Json::parse(sent.body);
  EXPECT_EQ(back["name"], "Salon");
  EXPECT_EQ(back["kind"], "tv");
  // The snapshot travels as a string, not as a nested object, so its spacing survives unchanged.
  EXPECT_EQ(back["snapshot"], "{\"tevke\": 1, \"lists\": [\"A\"]}");

  auto polled = ask_a("/api/pair/poll", "");
  const Json p = Json::parse(polled.body);
  // Only the accepted push is in the inbox; the three refused ones before it left nothing.
  ASSERT_EQ(p["inbox"].size(), 1u) << polled.body;
  EXPECT_EQ(p["inbox"][0]["from"], ns.host_address());
  EXPECT_EQ(p["inbox"][0]["data"], "{\"tevke\": 1, \"lists\": [\"B\"]}");

  // Four more wrong codes lock the session; the lock is relayed too.
  for (int i = 0; i < 4; ++i) ask_b("/api/pair/send?to=" + to + "&c=" + wrong, "{\"tevke\": 1}");
  // One wrong code above and four in the loop make five, so even the right code is now answered
  // with 423.
  auto locked = ask_b("/api/pair/send?to=" + to + "&c=" + code, "{\"tevke\": 1}");
  EXPECT_EQ(locked.status, 423);

  // After stop the listener is gone: nothing answers there any more.
  ask_a("/api/pair/stop", "");
  // Gives the listener time to close its socket, since a probe sent too early could still find it
  // open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto gone = ask_b("/api/pair/probe?to=" + to);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(Json::parse(gone.body)["error"], kUnreachableMsg);

  // A public address is refused with 400 by the address rule, whatever code comes with it.
  auto bad = ask_b("/api/pair/send?to=8.8.8.8:28765&c=1", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"], kAddressMsg);
}
