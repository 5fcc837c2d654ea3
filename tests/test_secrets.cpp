// Account secrets and the log: the masking of addresses and targets, and the real
// program's verbose log carrying no user name or password of a relayed account.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/relay_support.h"

#include "tevke/common/secret_mask.h"
#include "tevke/common/url.h"

#include <gtest/gtest.h>

#include <thread>

namespace tevke {
namespace {

using test::FixtureSource;
using test::http_request;
using test::Process;
using test::Reply;

TEST(SecretMask, Addresses) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://h:8080/live/ali/s3cr3t/123.ts", "http://h:8080/live/***/***/123.ts"},
      {"http://h/movie/ali/s3cr3t/9.mkv", "http://h/movie/***/***/9.mkv"},
      {"http://h/series/ali/s3cr3t/77.mp4", "http://h/series/***/***/77.mp4"},
      {"http://h/timeshift/ali/s3cr3t/60/2026-12-17:10-00/5.ts", "http://h/timeshift/***/***/60/2026-12-17:10-00/5.ts"},
      {"http://h/ali/s3cr3t/123", "http://h/***/***/123"},
      {"http://h/hlsr/tok3n/ali/s3cr3t/5/1.ts", "http://h/hlsr/tok3n/***/***/5/1.ts"},
      {"http://h/LIVE/ali/s3cr3t/1.m3u8", "http://h/LIVE/***/***/1.m3u8"},
      {"http://h/player_api.php?username=ali&password=s3cr3t&action=get_live_streams",
       "http://h/player_api.php?username=***&password=***&action=get_live_streams"},
      {"http://h/xmltv.php?Username=ali&PASSWORD=s3cr3t", "http://h/xmltv.php?Username=***&PASSWORD=***"},
      {"http://ali:s3cr3t@h/list.m3u", "http://***@h/list.m3u"},
      {"http://h/get.php?token=abc#x", "http://h/get.php?token=***#x"},
      // Untouched: nothing secret.
      {"http://h/a/b/index.m3u8", "http://h/a/b/index.m3u8"},
      {"/api/health", "/api/health"},
      {"http://h/live/index.m3u8", "http://h/live/index.m3u8"},
      {"/proxy?url=http%3A%2F%2Fh%2Fa.ts&ua=VLC", "/proxy?url=http%3A%2F%2Fh%2Fa.ts&ua=VLC"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(mask_secrets(in), want) << in;

  // Nested in a relay target, percent-coded once or twice.
  const std::string inner = "http://h/live/ali/s3cr3t/123.ts";
  const std::string once = "/proxy?url=" + percent_encode_unreserved(inner) + "&ua=VLC";
  const std::string twice =
      "/proxy?url=" + percent_encode_unreserved("http://relay/x?u=" + percent_encode_unreserved(inner));
  const std::string guide = "/api/guide?src=" + percent_encode_unreserved("http://h/xmltv.php?username=ali&password=s3cr3t") +
                            "&ch=trt1";
  for (const std::string& target : {once, twice, guide}) {
    const std::string masked = mask_secrets(target);
    EXPECT_EQ(masked.find("ali"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << masked;
    // "***" coded once or twice
    EXPECT_TRUE(masked.find("%2A%2A%2A") != std::string::npos || masked.find("%252A%252A%252A") != std::string::npos)
        << masked;
  }
  EXPECT_EQ(mask_log_line("\"GET " + once + " HTTP/1.1\" 200 -"),
            "\"GET /proxy?url=" + percent_encode_unreserved("http://h/live/***/***/123.ts") + "&ua=VLC HTTP/1.1\" 200 -");
}

// The real program with --verbose: an account's requests of every form leave no user
// name or password in any log line, while the lines themselves are there.
TEST(SecretLog, CredentialsInNoLogLine) {
  FixtureSource source;
  source.on("/player_api.php", Reply::text("{\"user_info\": {\"auth\": 1}}", "application/json"));
  source.on("/live/kullanici9/Gizli-Parola7/101.ts", Reply::text(std::string(4096, 'G'), "video/mp2t"));
  source.on("/xmltv.php", Reply::text("<tv></tv>", "text/xml"));
  source.on("/kullanici9/Gizli-Parola7/102", Reply::text("#EXTM3U\n#EXTINF:-1,x\n103.ts\n", "application/x-mpegurl"));

  const int port = test::free_port();
  Process tevke({TEVKE_BINARY, "--port", std::to_string(port), "--no-browser", "--verbose"});
  ASSERT_TRUE(tevke.wait_for_output("Ctrl+C", std::chrono::seconds(10))) << tevke.err();

  const std::string user = "kullanici9";
  const std::string pass = "Gizli-Parola7";
  const std::string api = source.url("/player_api.php?username=" + user + "&password=" + pass);
  const std::string targets[] = {
      test::proxy_target(api),
      test::proxy_target(api + "&action=get_live_categories"),
      test::proxy_target(source.url("/live/" + user + "/" + pass + "/101.ts")),
      test::proxy_target(source.url("/" + user + "/" + pass + "/102")),
      test::probe_target(source.url("/live/" + user + "/" + pass + "/101.ts")),
      "/api/guide?ch=a&src=" + percent_encode_unreserved(source.url("/xmltv.php?username=" + user + "&password=" + pass)),
      // A failing one: the refused and the missing are logged too.
      test::proxy_target(source.url("/live/" + user + "/" + pass + "/404.ts")),
  };
  for (const std::string& target : targets) {
    const auto reply = http_request(port, "GET", target);
    EXPECT_TRUE(reply.ok) << target;
  }
  // The relayed playlist's rewritten links carry the account too; fetch one of them.
  const auto playlist = http_request(port, "GET", targets[3]);
  const auto link = playlist.body.find("/proxy?");
  ASSERT_NE(link, std::string::npos) << playlist.body;
  http_request(port, "GET", playlist.body.substr(link, playlist.body.find('\n', link) - link));

  tevke.signal(SIGINT);
  tevke.wait(std::chrono::seconds(10));
  const std::string log = tevke.err();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("\" 200 -", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 6u) << log;
  EXPECT_EQ(log.find(user), std::string::npos) << log;
  EXPECT_EQ(log.find(pass), std::string::npos) << log;
  EXPECT_EQ(log.find("Gizli"), std::string::npos) << log;
  EXPECT_NE(log.find("%2A%2A%2A"), std::string::npos) << log;
}

}  // namespace
}  // namespace tevke
